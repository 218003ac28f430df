/*
 * Merges the tables that schedds send into one table of summed records and answers questions about
 * used shares from it. A merge makes two passes under the table's write lock: first the records
 * the schedd sent, then the table's own records, to drop what the schedd stopped sending. Readers
 * age a record as they read it, so results follow the clock without a timer. Queries work in two
 * stages, copying values out under the table's lock and looking up the configured shares after it
 * is released.
 */
#include "cm/fairshare/cmFairShareHashtable.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "cm/model/cmModel.h"
#include "cm/queues/UserRec.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/Machine.h"
#include "model/VtMachine.h"
#include "sync/Clock.h"

namespace {

std::atomic<cmFairShareHashtable*> the_table{nullptr};

// The cast is unchecked, so this table must hold only cmFairShareData objects, as updateOneRecord
// creates them. Null stays null, which lets a do_find result be passed straight in.
cmFairShareData* record_of(FairShareData* data) { return static_cast<cmFairShareData*>(data); }

// Ages the record when the clock has passed its time stamp and recomputes its used
// values; the caller holds the table's lock and the record's.
void bring_up_to_date(cmFairShareData* rec, time_t now) {
  // The comparison is strict: a second read within the same second does no work, and a stamp of
  // now + 100 leaves the record and its used values alone until the clock has passed it.
  if (static_cast<int64_t>(now) > rec->fs_time_stamp) rec->update_shares(now);
}

// One entry of a query, gathered under the table's lock.
struct QueryEntry {
  string name;
  int32_t type;
  int32_t used;
  int32_t used_kt;
  // Serves the look-up of the record and the trace line; it is not handed back to the querying
  // side.
  string key;
};

const char* const query_who = "cmFairShareHashtable::getQueryData";

// The allocated shares of each entry (the user's or group's record, made when there is
// none) under "Update Queues", then the entries appended to the lists.
int append_entries(const std::vector<QueryEntry>& entries, SimpleVector<string>& names, SimpleVector<int32_t>& types,
                   SimpleVector<int32_t>& allocated, SimpleVector<int32_t>& used, SimpleVector<int32_t>& used_kt) {
  // The zeros stand for entries that get no user or group record, and for all of them when there
  // is no model.
  std::vector<int32_t> shares(entries.size(), 0);
  if (cmModel* model = cmModel::themodel) {
    // The guard lives to the end of this block, so u and g are used only while "Update Queues" is
    // held. The shares are copied out, and the lists are filled after its release.
    SemaphoreGuard queues = model->lockUpdateQueues(query_who);
    for (size_t i = 0; i < entries.size(); ++i) {
      const QueryEntry& e = entries[i];
      if (e.type == FairShare::USER) {
        if (UserRec* u = model->do_get_user(e.name.c_str())) shares[i] = u->fair_shares;
      } else if (GroupRec* g = model->do_get_group(e.name.c_str())) {
        shares[i] = g->fair_shares;
      }
    }
  }
  // The five lists run in parallel: one insert into each per entry keeps an index pointing at the
  // same user or group in all of them. Earlier contents are kept, so the return value counts only
  // what was added here.
  for (size_t i = 0; i < entries.size(); ++i) {
    const QueryEntry& e = entries[i];
    names.insert(e.name);
    types.insert(e.type);
    allocated.insert(shares[i]);
    used.insert(e.used);
    used_kt.insert(e.used_kt);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_kt_shares: %d\n", query_who,
             e.key.c_str(), shares[i], e.used, e.used_kt);
  }
  return static_cast<int>(entries.size());
}

}  // namespace

cmFairShareHashtable::cmFairShareHashtable(const char* name) : FairShareHashtable(name) {}

cmFairShareHashtable::~cmFairShareHashtable() {
  cmFairShareHashtable* self = this;
  // Clears the global pointer only if it still points to this table, so destroying another table
  // leaves the installed one in place. A failed exchange overwrites its first argument, hence the
  // local self.
  the_table.compare_exchange_strong(self, nullptr);
}

cmFairShareHashtable* cmFairShareHashtable::global() { return the_table.load(); }

// Only the pointer is stored: a table installed earlier is not deleted, and the new one stays with
// its owner.
void cmFairShareHashtable::install(cmFairShareHashtable* table) { the_table.store(table); }

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* table, const char* label) {
  if (!table) return;
  if (!label) label = "void cmFairShareHashtable::receiveNewData(const string&, FairShareHashtable*, const char*)";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", label, name().c_str());
  writeLock(label);
  contributing_schedds.insert(schedd, static_cast<int>(Clock::now()));
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", label,
           schedd.c_str(), contributing_schedds.count());
  // The incoming table is walked without taking a lock on it here, so the caller must keep it from
  // changing until the call returns.
  for (auto it = table->records().begin(); it != table->records().end(); ++it)
    updateOneRecord(schedd, it->value, "cmFairShareHashtable::receiveNewData");
  // The schedd's table is all it holds: a record it no longer sends (its table was reset,
  // or a report sent before the reset came in after it) loses that schedd's contribution.
  for (auto it = _records.begin(); it != _records.end(); ++it) {
    cmFairShareData* rec = record_of(it->value);
    // Records are matched by key. If sa sent alice 960 and staff 480 and now sends staff alone,
    // USER_alice is not found and loses the 960, while a 240 from sb remains. An empty table thus
    // withdraws everything sa had contributed.
    if (table->do_find(rec->fs_key)) continue;
    // dropContribution does not lock, unlike updateExistingRecord, so the record's lock is taken
    // around it here.
    rec->writeLock(label);
    if (rec->dropContribution(schedd, label))
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s no longer sends %s: its contribution is taken out.\n", label,
               schedd.c_str(), rec->fs_key.c_str());
    rec->unlock(label);
  }
  unlock(label);
}

void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* data, const char* label) {
  if (!data) return;
  if (!label) label = "void cmFairShareHashtable::updateOneRecord(const string&, FairShareData*, const char*)";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", label, name().c_str(),
           data->fs_display_name.c_str(), schedd.c_str());
  cmFairShareData* rec = record_of(do_find(data->fs_key));
  if (rec) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", label, data->fs_key.c_str(),
             name().c_str());
    // Takes the record's lock itself, so that lock must not be held at this point.
    rec->updateExistingRecord(schedd, data, "cmFairShareHashtable::updateOneRecord");
  } else {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", label,
             data->fs_key.c_str(), name().c_str());
    // The new record needs no lock of its own: nobody else can reach it before do_insert, and the
    // used values are computed ahead of that so it never appears in the table with zeros that mean
    // "not computed".
    rec = new cmFairShareData(schedd, data);
    rec->calculate_used_shares();
    do_insert(rec->fs_key, rec, "cmFairShareHashtable::updateOneRecord");
  }
  rec->printData("cmFairShareHashtable::updateOneRecord");
}

int cmFairShareHashtable::get_used_shares(const std::string& key, int32_t& used_kt) {
  static const char* const who = "int cmFairShareHashtable::get_used_shares(const std::string&, int32_t&)";
  used_kt = 0;
  int used = 0;
  string k(key.c_str());
  writeLock(who);
  if (cmFairShareData* rec = record_of(do_find(k))) {
    rec->writeLock(who);
    // Ageing and both reads share one hold of the record's lock, so the two used values belong to
    // the same moment.
    bring_up_to_date(rec, Clock::now());
    used = rec->used_shares;
    used_kt = rec->used_kt_shares;
    rec->unlock(who);
  }
  unlock(who);
  return used;
}

void cmFairShareHashtable::update_ALL(const char* label) {
  if (!label) label = "void cmFairShareHashtable::update_ALL(const char*)";
  time_t now = Clock::now();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", label, name().c_str());
  writeLock(label);
  for (auto it = _records.begin(); it != _records.end(); ++it) {
    cmFairShareData* rec = record_of(it->value);
    rec->writeLock(label);
    // This is update, not update_shares, so the used values stay as they were. As the stamp is now
    // the current second, bring_up_to_date recomputes them only on a read in a later second.
    rec->update(now);
    rec->printData(label);
    // The contributions are the record's alone and used only under its lock, which covers
    // them: each is aged to the same time without a lock of its own.
    rec->scheddContributions.update_all(static_cast<int64_t>(now));
    rec->unlock(label);
  }
  unlock(label);
}

int cmFairShareHashtable::checkSchedds(std::vector<Machine*>& up, std::vector<std::string>& down) {
  static const char* const who = "cmFairShareHashtable::checkSchedds";
  up.clear();
  down.clear();
  // The names and times are copied under the table's lock; the machines are looked up
  // after it is released, so that the table's lock is never held waiting for "MachineSync".
  std::vector<std::pair<std::string, int>> schedds;
  readLock(who);
  schedds.reserve(static_cast<size_t>(contributing_schedds.count()));
  for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it)
    schedds.emplace_back(it->key.c_str(), it->value);
  unlock(who);
  for (const auto& [schedd, when] : schedds) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", who, schedd.c_str(),
             FairShareData::timeText(when).c_str());
    Machine* m = Machine::find_machine(schedd.c_str());
    if (!m) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", who, schedd.c_str());
      // An unknown machine is left out of the return value too: with one schedd up, one down and
      // one unknown, the result is 1.
      continue;
    }
    VtMachine* vm = dynamic_cast<VtMachine*>(m);
    // A machine that is not a VtMachine has no schedd state to ask for and counts as down.
    if (vm && vm->schedd_state() <= 0) {
      up.push_back(m);
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", who, schedd.c_str());
    } else {
      down.push_back(schedd);
      // The down list carries names only, so the reference from find_machine ends here; for an up
      // machine it passes to the caller with the pointer.
      m->rel_ref(who);
      dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", who, schedd.c_str());
    }
  }
  return static_cast<int>(down.size());
}

int cmFairShareHashtable::getQueryData(const SimpleVector<string>& users, const SimpleVector<string>& groups,
                                       SimpleVector<string>& names, SimpleVector<int32_t>& types,
                                       SimpleVector<int32_t>& allocated, SimpleVector<int32_t>& used,
                                       SimpleVector<int32_t>& used_kt) {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", query_who);
  std::vector<QueryEntry> entries;
  entries.reserve(static_cast<size_t>(users.size() + groups.size()));
  time_t now = Clock::now();
  // A read lock on the table is enough although records get aged below, because each change to a
  // record happens under that record's write lock.
  readLock(query_who);
  for (int32_t type : {static_cast<int32_t>(FairShare::USER), static_cast<int32_t>(FairShare::GROUP)}) {
    const SimpleVector<string>& list = type == FairShare::USER ? users : groups;
    for (int i = 0; i < list.size(); ++i) {
      QueryEntry e{list[i], type, 0, 0, FairShare::formKey(list[i], type)};
      // A name without a record keeps its two zeros and is still appended, so the answer has one
      // entry per requested name, users first.
      if (cmFairShareData* rec = record_of(do_find(e.key))) {
        rec->writeLock(query_who);
        bring_up_to_date(rec, now);
        e.used = rec->used_shares;
        e.used_kt = rec->used_kt_shares;
        rec->unlock(query_who);
      }
      entries.push_back(e);
    }
  }
  // The table's lock has to go before append_entries takes "Update Queues". get_used_shares may be
  // called with "Update Queues" held and then waits for the table's lock, so holding both here in
  // the opposite order could deadlock.
  unlock(query_who);
  return append_entries(entries, names, types, allocated, used, used_kt);
}

int cmFairShareHashtable::getQueryData(SimpleVector<string>& names, SimpleVector<int32_t>& types,
                                       SimpleVector<int32_t>& allocated, SimpleVector<int32_t>& used,
                                       SimpleVector<int32_t>& used_kt) {
  std::vector<QueryEntry> entries;
  time_t now = Clock::now();
  readLock(query_who);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", query_who);
  entries.reserve(static_cast<size_t>(_records.count()));
  for (auto it = _records.begin(); it != _records.end(); ++it) {
    cmFairShareData* rec = record_of(it->value);
    rec->writeLock(query_who);
    bring_up_to_date(rec, now);
    // The values are copied out because the record may change or leave the table once the locks
    // are released.
    entries.push_back(QueryEntry{rec->fs_name, rec->fs_type, rec->used_shares, rec->used_kt_shares, rec->fs_key});
    rec->unlock(query_who);
  }
  unlock(query_who);
  return append_entries(entries, names, types, allocated, used, used_kt);
}
