/*
 * Sorts a cluster list into three outcomes (stay local, go to one other cluster, refuse) and makes
 * the credential that a request to another cluster carries. The first step works on its arguments
 * alone, while the credential step also reads the shared configuration. A refusal or failure
 * leaves its reason in why, which is not written on success.
 */
#include "client/RemoteCluster.h"

#include <sstream>
#include <vector>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "net/PeerCredential.h"
#include "sync/SemaphoreConfig.h"

int remoteClusterTarget(const std::string& list, const std::string& local, std::string& target,
                        std::string& why) {
  target.clear();
  std::istringstream in(list);
  std::vector<std::string> names;
  for (std::string w; in >> w;) {
    bool seen = false;
    // Repeated names fold into one, so "b b" counts as a single cluster and is not refused as a
    // list of several.
    for (const std::string& n : names) seen = seen || n == w;
    if (!seen) names.push_back(w);
  }
  if (names.empty()) return REMOTE_LOCAL;
  for (const std::string& n : names)
    if (n == "any") {
      why = "the reserved word any needs the choice of a cluster (CLUSTER_METRIC), which is not "
            "available";
      return REMOTE_REFUSED;
    }
  if (names.size() > 1) {
    why = "a list of several clusters needs the choice of a cluster (CLUSTER_METRIC), which is "
          "not available; name one cluster";
    return REMOTE_REFUSED;
  }
  // A parsed name is never empty, so an empty local cannot match here and falls to the refusal
  // below.
  if (names[0] == local) return REMOTE_LOCAL;
  if (local.empty()) {
    why = "this cluster has no multicluster configuration, so cluster " + names[0] +
          " cannot be reached";
    return REMOTE_REFUSED;
  }
  target = names[0];
  return REMOTE_ONE;
}

std::string remoteRequestPayload(const std::string& cluster) { return "remote-request:" + cluster; }

int makeRequesterCredential(const std::string& cluster, std::string& credential, std::string& why) {
  std::string socket;
  {
    // The socket name is copied out inside this block, so the read guard is released before the
    // credential is made.
    ConfigReadGuard g("int makeRequesterCredential(const std::string&, std::string&, std::string&)");
    if (VtConfig::this_cluster) socket = VtConfig::this_cluster->get_string("MUNGE_SOCKET");
  }
  std::string err;
  if (PeerCredential::make(socket, remoteRequestPayload(cluster), credential, err) != 0) {
    why = "no credential can be made for the request to cluster " + cluster + ": " + err;
    return -1;
  }
  return 0;
}
