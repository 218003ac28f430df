/*
 * Serves the two fair share settings from atomic words that act as a cache. Both getters go
 * through setting, which compares a word's pass with the current configuration count and, when
 * they differ, reads the cluster and stores both words. isOn and printData rest on the getters.
 */
#include "model/FairShare.h"

#include <atomic>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"

const char* const FairShare::fair_share_orders[2] = {"RESET", "RESTORE"};

namespace {

// Each setting with the pass it was read in: (pass + 1) << 32 | value; 0 before the first
// read. A value read across an install carries the older pass and is read again.
std::atomic<uint64_t> shares_word{0};
std::atomic<uint64_t> interval_word{0};

// Adding 1 keeps the tag above 0 for pass 0: pass 0 with value 24 gives 0x100000018. The value is
// cast to unsigned first, or the sign bits of a negative one would overwrite the tag.
uint64_t tagged(int32_t pass, int32_t value) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(pass) + 1u) << 32) | static_cast<uint32_t>(value);
}

int32_t setting(std::atomic<uint64_t>& word) {
  // Must be loaded before this_cluster: in the other order an old value could be stored under the
  // new pass and would then be kept.
  int32_t pass = VtConfig::global_config_count.load();
  uint64_t w = word.load(std::memory_order_acquire);
  if (w != 0 && (w >> 32) == static_cast<uint64_t>(static_cast<uint32_t>(pass) + 1u))
    return static_cast<int32_t>(static_cast<uint32_t>(w));
  VtCluster* cluster = VtConfig::this_cluster;
  int32_t shares = cluster ? cluster->fair_share_total_shares() : 0;
  int32_t interval = cluster ? cluster->fair_share_interval() : 0;
  shares_word.store(tagged(pass, shares), std::memory_order_release);
  interval_word.store(tagged(pass, interval), std::memory_order_release);
  return &word == &shares_word ? shares : interval;
}

}  // namespace

const char* FairShare::orderName(int32_t order) {
  // The two comparisons also guard the array index, as the code may be any number.
  return order == ORDER_RESET || order == ORDER_RESTORE ? fair_share_orders[order] : "UNKNOWN";
}

bool FairShare::isOn() { return fair_share_total_shares() > 0; }

int32_t FairShare::fair_share_interval() { return setting(interval_word); }

int32_t FairShare::fair_share_total_shares() { return setting(shares_word); }

string FairShare::formKey(const string& name, int32_t type) {
  if (type == USER) return string("USER_") + name;
  if (type == GROUP) return string("GROUP_") + name;
  return string();
}

void FairShare::printData(const char* label) {
  if (!label) label = "static void FairShare::printData(const char*)";
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_TOTAL_SHARES = %d, FAIR_SHARE_INTERVAL = %d hours, fair share is %s.\n",
           label, fair_share_total_shares(), fair_share_interval(), isOn() ? "on" : "off");
}
