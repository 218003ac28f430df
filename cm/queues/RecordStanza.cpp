#include "cm/queues/RecordStanza.h"

#include <atomic>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/string.h"

VtConfig* record_stanza(const char* name, VT_Type type) {
  VtConfig* stanza = VtConfig::find_stanza(string(name), type);
  if (stanza == nullptr) stanza = VtConfig::find_stanza(string("default"), type);
  return stanza;
}

bool fair_share_on() {
  // Read once per configuration pass: every SYSPRIO evaluation asks, and the keyword's
  // look-up costs far more than the test. The pass is stored after the cluster, so a value
  // read across an install is tagged with the older pass and read again.
  static std::atomic<int64_t> cached{-1};   // pass << 1 | on
  int32_t pass = VtConfig::global_config_count.load();
  int64_t c = cached.load(std::memory_order_acquire);
  if (c >= 0 && (c >> 1) == pass) return (c & 1) != 0;
  VtCluster* cluster = VtConfig::this_cluster;
  bool on = cluster != nullptr && cluster->fair_share_total_shares() > 0;
  cached.store((static_cast<int64_t>(pass) << 1) | (on ? 1 : 0), std::memory_order_release);
  return on;
}
