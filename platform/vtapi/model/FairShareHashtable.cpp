/*
 * Stores fair share records by key and sends or receives them as one unit: a count, then the
 * records. The public operations take the table's lock and pass the work to the do_ members, which
 * take none, so the read path can clear, look up and insert under a single write lock. References
 * decide when a record is freed: storing takes one, while replacing, clearing and destroying the
 * table give it back.
 */
#include "model/FairShareHashtable.h"

#include <string>

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/FairShareData.h"
#include "sync/Clock.h"

namespace {

const SpecificationName names[] = {{VT_FAIR_SHARE_TABLE_NAME, "table_name"}};
// The comma expression gives the call a value to initialise the constant with, so the names are
// registered during static initialisation.
const int registered = (register_specification_names(names, 1), 1);

}  // namespace

FairShareHashtable::FairShareHashtable(const char* name, int size)
    : _name(name && *name ? name : "NewTable"), _records(size, 0.75f), _lock(1, 0, 0) {
  (void)registered;
  if (Printer::enabled(D_FAIRSHARE))
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", log_escaped(_name.c_str()).c_str());
}

FairShareHashtable::~FairShareHashtable() {
  // The label shows only in the lock and reference traces.
  if (!Printer::enabled(D_LOCKING | D_REFCOUNT)) {
    clear(_name.c_str());
    return;
  }
  std::string label = std::string(_name.c_str()) + " Destructor";
  clear(label.c_str());
}

int FairShareHashtable::encode(VtStream&) { return 0; }

int FairShareHashtable::routeFastPath(VtStream& s, const char* label) {
  if (!label) label = "virtual int FairShareHashtable::routeFastPath(VtStream&, const char*)";
  if (s.encoding()) {
    readLock(label);
    int32_t n = count();
    // The count is taken under the same read lock as the walk, so it matches the number of records
    // that follow it.
    int ok = xdr_int(s.xdr(), &n);
    for (Records::iterator it = _records.begin(); ok && it != _records.end(); ++it) {
      FairShareData* d = it->value;
      d->writeLock(label);
      ok = s.route(static_cast<Element&>(*d));
      d->unlock(label);
    }
    unlock(label);
    if (!ok)
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send the records of %s.\n", label,
               log_escaped(_name.c_str()).c_str());
    return ok;
  }
  if (!s.decoding()) return 0;
  writeLock(label);
  // The old records go before anything is read, so even a count that cannot be read leaves the
  // table empty.
  do_clear(label);
  int32_t n = 0;
  const char* fault = nullptr;
  if (!xdr_int(s.xdr(), &n)) fault = "the record count is cut short";
  else if (n < 0 || n > MAX_RECORDS) fault = "the record count is out of bounds";
  // A count of 0 skips the loop and succeeds with an empty table.
  for (int32_t i = 0; !fault && i < n; ++i) {
    Element* e = nullptr;
    if (!Element::route_decode(s, e) || e == nullptr) {
      fault = "a record cannot be read";
      break;
    }
    FairShareData* d = dynamic_cast<FairShareData*>(e);
    if (!d) {
      Context::discard(e);
      fault = "an element is not a fair share record";
      break;
    }
    // do_insert would silently replace the earlier record, so a repeated key has to be caught
    // first. The new record has no reference yet, hence the plain delete.
    if (do_find(d->fs_key)) {
      delete d;
      fault = "two records have the same key";
      break;
    }
    do_insert(d->fs_key, d, label);
  }
  if (fault) {
    // Records stored before the fault have the table's reference alone, so this frees them.
    do_clear(label);
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive %s: %s.\n", label,
             log_escaped(_name.c_str()).c_str(), fault);
  }
  unlock(label);
  return fault ? 0 : 1;
}

void FairShareHashtable::clear(const char* label) {
  const char* who = label ? label : "void FairShareHashtable::clear(const char*)";
  writeLock(who);
  // Passes the caller's label, null included; the default name in who serves the lock traces.
  do_clear(label);
  unlock(who);
}

void FairShareHashtable::insert(const string& key, FairShareData* record, const char* label) {
  const char* who = label ? label : "void FairShareHashtable::insert(const string&, FairShareData*, const char*)";
  writeLock(who);
  do_insert(key, record, label);
  unlock(who);
}

FairShareData* FairShareHashtable::do_find(const string& key) {
  Records::iterator it = _records.find(key);
  return it == _records.end() ? nullptr : it->value;
}

void FairShareHashtable::do_insert(const string& key, FairShareData* record, const char* label) {
  if (!record) return;
  // The new reference comes before the old record's release. Inserting a record again under its
  // own key then goes from 1 to 2 and back to 1; the other order would reach 0 and delete the
  // record being stored.
  record->get_ref(label);
  Records::iterator it = _records.find(key);
  if (it != _records.end()) {
    FairShareData* old = it->value;
    it->value = record;
    if (old) old->rel_ref(label);
    return;
  }
  try {
    _records.insert(key, record);
  } catch (...) {
    // If the insertion throws, the table does not hold the record, so its reference is given back.
    // A record with no other holder is deleted here, and the caller must not use it after the
    // exception.
    record->rel_ref(label);
    throw;
  }
}

void FairShareHashtable::do_clear(const char* label) {
  for (Records::iterator it = _records.begin(); it != _records.end(); ++it)
    if (it->value) it->value->rel_ref(label);
  _records.clear();
}

void FairShareHashtable::update_all(const char* label, time_t time) {
  const char* who = label ? label : "void FairShareHashtable::update_all(const char*, time_t)";
  if (time == 0) time = Clock::now();
  writeLock(who);
  for (Records::iterator it = _records.begin(); it != _records.end(); ++it) {
    FairShareData* d = it->value;
    d->writeLock(who);
    d->update(static_cast<int64_t>(time));
    d->unlock(who);
  }
  unlock(who);
}

void FairShareHashtable::writeLock(const char* label) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for write, value = %d\n", label,
             log_escaped(_name.c_str()).c_str(), _lock.shared_count());
  _lock.p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable write lock, value = %d\n", label, _lock.shared_count());
}

void FairShareHashtable::readLock(const char* label) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Attempting to lock FairShareHashtable %s for read, value = %d\n", label,
             log_escaped(_name.c_str()).c_str(), _lock.shared_count());
  _lock.pr();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Got FairShareHashtable read lock, value = %d\n", label, _lock.shared_count());
}

void FairShareHashtable::unlock(const char* label) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "FAIRSHARE: %s: Releasing lock on FairShareHashtable %s , value = %d\n", label,
             log_escaped(_name.c_str()).c_str(), _lock.shared_count());
  _lock.v();
}
