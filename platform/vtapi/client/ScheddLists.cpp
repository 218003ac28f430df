/*
 * Finds the hosts a multicluster query should contact and appends them to the caller's list. The
 * local lookup searches the stanza trees directly, while the remote one asks this cluster's object
 * for the other cluster. Both hold the configuration read guard until they return and copy each
 * host name into the list.
 */
#include "client/ScheddLists.h"

#include "config/StanzaTrees.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/VtMCluster.h"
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
  // A missing stanza and one without hosts give the same 1, so the caller needs a single fallback.
  return added ? 0 : 1;
}

int getRemoteInboundScheddList(const string& clusterName, SimpleVector<string>& list, string& text) {
  static const char* const who = "int getRemoteInboundScheddList(const string&, SimpleVector<string>&, string&)";
  ConfigReadGuard g(who);
  VtCluster* cluster = VtConfig::this_cluster;
  VtMCluster* remote = cluster ? cluster->getRemoteCluster(clusterName) : nullptr;
  if (!remote) {
    text = "cluster ";
    text += clusterName;
    text += " is not configured: there is no multicluster stanza of that name";
    return 1;
  }
  const std::vector<std::string> hosts = remote->inbound_schedds();
  // The hosts were copied into a local vector, so the reference can go back here, ahead of both
  // returns below.
  remote->rel_ref(who);
  if (hosts.empty()) {
    text = "the multicluster stanza of cluster ";
    text += clusterName;
    text += " names no inbound_hosts";
    return 1;
  }
  for (const std::string& host : hosts) list.insert(string(host.c_str()));
  return 0;
}
