#include "cm/fairshare/cmFairShareData.h"

#include <climits>
#include <cmath>

#include "cm/model/cmFairShare.h"
#include "log/Printer.h"
#include "sync/Clock.h"

cmFairShareData::cmFairShareData(const string& schedd, FairShareData* data)
    : FairShareData(*data),
      // One to a few schedds contribute: the smallest bucket count.
      scheddContributions(std::make_unique<FairShareHashtable>(("CM::HashtableFor" + fs_key).c_str(), 1)) {
  if (!Printer::enabled(D_REFCOUNT)) {   // the label shows only in the reference trace
    scheddContributions->do_insert(schedd, data);
    return;
  }
  string label = "Insert object " + data->fs_display_name + " from " + schedd + " into " +
                 scheddContributions->name() + " of object " + fs_display_name;
  scheddContributions->do_insert(schedd, data, label.c_str());
}

cmFairShareData::~cmFairShareData() {
  string name = fs_display_name;
  scheddContributions.reset();
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", name.c_str());
}

int32_t cmFairShareData::used_of(double usage, double per_share, int32_t last) {
  if (!(per_share > 0)) return last;
  double q = usage / per_share;
  if (!(q > 0)) return 0;   // NaN, 0 or below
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
  // One look-up of the schedd's slot, for the old contribution and its replacement.
  FairShareHashtable::Records& contributions = scheddContributions->records();
  FairShareHashtable::Records::iterator slot = contributions.find(schedd);
  FairShareData* old = slot == contributions.end() ? nullptr : slot->value;
  if (old == data) {   // this very contribution again: counted already
    unlock(label);
    return;
  }
  bool tracing = dprintf_flag_is_set(D_FAIRSHARE);
  if (old) {
    if (tracing) old->printData(("Remove Old Contribution From " + schedd).c_str());
    if (old->fs_time_stamp > data->fs_time_stamp) {
      data->printData("Newly Received Data is Outdated");
      unlock(label);
      return;
    }
    minus(old);
  }
  if (tracing) data->printData(("Add New Contribution From " + schedd).c_str());
  if (old) {   // do_insert's replacement, in the slot already found
    data->get_ref(label);
    slot->value = data;
    old->rel_ref(label);
  } else {
    scheddContributions->do_insert(schedd, data, label);
  }
  plus(data);
  update_shares(0);
  unlock(label);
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
