#include "client/ScheddLists.h"

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "sync/SemaphoreConfig.h"

int getLocalOutboundScheddList(const string& clusterName, SimpleVector<string>& list) {
  ConfigReadGuard g("int getLocalOutboundScheddList(const string&, SimpleVector<string>&)");
  const StanzaTrees* trees = VtConfig::current();
  VtConfig* stanza = trees ? trees->find(clusterName.c_str(), VT_MCLUSTER_STANZA) : nullptr;
  if (!stanza) return 1;
  int added = 0;
  for (const std::string& host : stanza->get_list("outbound_hosts")) {
    list.insert(string(host.c_str()));
    ++added;
  }
  return added ? 0 : 1;
}

int getRemoteInboundScheddList(const string& clusterName, SimpleVector<string>&, string& text) {
  text = "the inbound schedds of cluster ";
  text += clusterName;
  text += " are not known: this installation exchanges no configuration with other clusters";
  return 1;
}
