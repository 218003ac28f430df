#include "cm/queues/RecordStanza.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/string.h"

VtConfig* record_stanza(const char* name, VT_Type type) {
  VtConfig* stanza = VtConfig::find_stanza(string(name), type);
  if (stanza == nullptr) stanza = VtConfig::find_stanza(string("default"), type);
  return stanza;
}

bool fair_share_on() {
  return VtConfig::this_cluster != nullptr && VtConfig::this_cluster->fair_share_total_shares() > 0;
}
