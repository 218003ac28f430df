/*
 * Keeps one usage record equal to the sum of what several schedds reported and turns that sum into
 * whole shares. A newer report swaps a schedd's old contribution for the new one: subtract,
 * replace in the slot list, add, age, recompute. The slot list does no locking of its own and
 * leans on the record's lock. The used values are derived, so they lag behind the usage until
 * calculate_used_shares runs again.
 */
#include "cm/fairshare/cmFairShareData.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "cm/model/cmFairShare.h"
#include "log/Printer.h"
#include "sync/Clock.h"

cmScheddContributions::cmScheddContributions(const FairShareData& owner) : _owner(owner) {
  if (Printer::enabled(D_FAIRSHARE))
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareHashtable %s has been created.\n", log_escaped(name().c_str()).c_str());
}

std::string cmScheddContributions::name() const { return std::string("CM::HashtableFor") + _owner.fs_key.c_str(); }

int cmScheddContributions::index_of(const string& schedd) const {
  const int n = count();
  const int len = schedd.length();
  for (int i = 0; i < n; ++i) {
    const string& s = slot(i).schedd;
    // The lengths are compared first, so memcmp stays inside both strings and a mere prefix does
    // not match: "s55" does not find "s5".
    if (s.length() == len && std::memcmp(s.c_str(), schedd.c_str(), static_cast<size_t>(len)) == 0) return i;
  }
  return -1;
}

FairShareData* cmScheddContributions::do_find(const string& schedd) const {
  int i = index_of(schedd);
  return i < 0 ? nullptr : slot(i).data;
}

void cmScheddContributions::do_insert(const string& schedd, FairShareData* data, const char* label) {
  if (!data) return;
  // The new reference is taken before the old one is given up, so inserting the object already
  // stored cannot drop its last reference in between.
  data->get_ref(label);
  int i = index_of(schedd);
  if (i >= 0) {
    FairShareData* old = slot(i).data;
    slot(i).data = data;
    if (old) old->rel_ref(label);
    return;
  }
  try {
    // _more grows only once the inline slots are full, and do_remove shrinks it first. That keeps
    // slot(i) valid for every i below count().
    if (_count < INLINE) {
      _slots[_count].schedd = schedd;
      _slots[_count].data = data;
      ++_count;
    } else {
      _more.push_back(Slot{schedd, data});
    }
  } catch (...) {
    data->rel_ref(label);
    throw;
  }
}

void cmScheddContributions::do_clear() {
  const int n = count();
  if (n == 0) return;
  // The label shows only in the reference trace.
  std::string label;
  if (Printer::enabled(D_REFCOUNT)) label = name() + " Destructor";
  for (int i = 0; i < n; ++i) {
    Slot& s = slot(i);
    if (s.data) s.data->rel_ref(label.empty() ? nullptr : label.c_str());
    s.data = nullptr;
    s.schedd.clear();
  }
  // Both parts are emptied after the loop, which still reaches its entries through slot(). A
  // second call finds count() 0 and returns early.
  _count = 0;
  _more.clear();
}

bool cmScheddContributions::do_remove(const string& schedd, const char* label) {
  const int i = index_of(schedd);
  if (i < 0) return false;
  FairShareData* data = slot(i).data;
  // The last slot takes its place (the order of the slots means nothing).
  const int last = count() - 1;
  // With six contributions, removing index 1 copies slot 5 into slot 1 and _more goes from two
  // entries to one. With three, slot 2 is copied and then reset, and _count becomes 2.
  if (i != last) slot(i) = slot(last);
  if (last >= INLINE) {
    _more.pop_back();
  } else {
    _slots[last] = Slot();
    --_count;
  }
  if (data) data->rel_ref(label);
  return true;
}

void cmScheddContributions::update_all(int64_t time) {
  const int n = count();
  for (int i = 0; i < n; ++i) slot(i).data->update(time);
}

// The base copy is made first, so fs_key is ready when scheddContributions logs its name. The copy
// carries the running sum, while data stays a separate object in the list.
cmFairShareData::cmFairShareData(const string& schedd, FairShareData* data)
    : FairShareData(*data), scheddContributions(*this) {
  if (!Printer::enabled(D_REFCOUNT)) {   // the label shows only in the reference trace
    scheddContributions.do_insert(schedd, data);
    return;
  }
  std::string label = std::string("Insert object ") + data->fs_display_name.c_str() + " from " + schedd.c_str() +
                      " into " + scheddContributions.name() + " of object " + fs_display_name.c_str();
  scheddContributions.do_insert(schedd, data, label.c_str());
}

cmFairShareData::~cmFairShareData() {
  scheddContributions.do_clear();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", fs_display_name.c_str());
}

int32_t cmFairShareData::used_of(double usage, double per_share, int32_t last) {
  // Written as a negation so that NaN fails it too. A size of DBL_MAX passes and yields 0, because
  // 1000 / DBL_MAX truncates to 0.
  if (!(per_share > 0)) return last;
  double q = usage / per_share;
  if (!(q > 0)) return 0;   // NaN, 0 or below
  // Tested before the cast, since converting a double beyond the int32_t range is undefined. An
  // ordinary 1000 / 240 = 4.17 passes on and becomes 4.
  if (q >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<int32_t>(q);
}

int cmFairShareData::calculate_used_shares() {
  used_shares = used_of(fs_cpu, cmFairShare::cpu_per_share.load(), used_shares);
  used_kt_shares = used_of(fs_ktu, cmFairShare::cnode_seconds_per_share.load(), used_kt_shares);
  return used_shares;
}

int cmFairShareData::update_shares(time_t time) {
  update(time != 0 ? static_cast<int64_t>(time) : static_cast<int64_t>(Clock::now()));
  return calculate_used_shares();
}

void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* data, const char* label) {
  if (!label) label = "void cmFairShareData::updateExistingRecord(const string&, FairShareData*, const char*)";
  if (!data) return;
  writeLock(label);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", label, fs_display_name.c_str(),
           data->fs_display_name.c_str(), schedd.c_str());
  printData("Existing Record");
  // One look-up of the schedd's contribution, for the old one and its replacement.
  FairShareData* old = scheddContributions.do_find(schedd);
  if (old == data) {   // this very contribution again: counted already
    unlock(label);
    return;
  }
  bool tracing = dprintf_flag_is_set(D_FAIRSHARE);
  if (old) {
    if (tracing) old->printData(("Remove Old Contribution From " + schedd).c_str());
    // An equal stamp still replaces. With 1000 from sa and 200 from sb, a new 500 from sa at the
    // same stamp gives 1200 - 1000 + 500 = 700.
    if (old->fs_time_stamp > data->fs_time_stamp) {
      data->printData("Newly Received Data is Outdated");
      unlock(label);
      return;
    }
    // Must precede do_insert, which releases the list's reference to old and may destroy it.
    minus(old);
  }
  if (tracing) data->printData(("Add New Contribution From " + schedd).c_str());
  scheddContributions.do_insert(schedd, data, label);
  plus(data);
  update_shares(0);
  unlock(label);
}

bool cmFairShareData::dropContribution(const string& schedd, const char* label) {
  FairShareData* old = scheddContributions.do_find(schedd);
  if (!old) return false;
  if (dprintf_flag_is_set(D_FAIRSHARE)) old->printData(("Remove Old Contribution From " + schedd).c_str());
  // The usage is corrected while the list still holds old, as do_remove may free it. The record
  // stays in its table even when this was its last contribution.
  minus(old);
  scheddContributions.do_remove(schedd, label);
  update_shares(0);
  return true;
}

void cmFairShareData::printData(const char* label) const {
  if (!label) label = "void cmFairShareData::printData(const char*) const";
  if (!dprintf_flag_is_set(D_FAIRSHARE)) return;
  std::string when = FairShareData::timeText(fs_time_stamp);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", label,
           fs_display_name.c_str(), fs_cpu, static_cast<int>(fs_time_stamp), when.c_str(), used_shares);
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Ktu: %lf, Time Stamp: %d(%s), used_kt_shares: %d\n", label,
           fs_display_name.c_str(), fs_ktu, static_cast<int>(fs_time_stamp), when.c_str(), used_kt_shares);
}
