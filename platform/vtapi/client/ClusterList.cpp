/*
 * Collects the cluster names given to -X and finds the name of the local multicluster record.
 * GetClusters passes the names through add_unique, so a cluster typed before "all" keeps its
 * earlier place and is not repeated by the expansion. Both public functions give back the records
 * they obtain with rel_ref once the names have been taken.
 */
#include "client/ClusterList.h"

#include <stdlib.h>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

namespace {

void add_unique(SimpleVector<string>& names, const string& name) {
  if (!names.find(name)) names.insert(name);
}

}  // namespace

void GetClusters(char*** cursor, VtCluster* cluster, SimpleVector<string>& names) {
  if (!cursor || !*cursor) return;
  char** p = *cursor;
  for (; *p && (*p)[0] != '-'; ++p) {
    string word(*p);
    word.strip();
    if (word == "any") {
      dprintfx(1, "The reserved word \"%1$s\" is not a valid value for -X for this command.\n",
               "any");
      exit(1);
    }
    if (word == "all") {
      // The local cluster's multicluster record, then every other cluster of its list that
      // this one reaches: one whose stanza names both outbound and inbound schedds. Without
      // a record "all" names no cluster.
      if (VtMCluster* mc = cluster ? cluster->getMCluster() : nullptr) {
        add_unique(names, mc->name());
        for (VtMCluster* c : mc->clusters()) {
          if (c != mc && !c->outbound_schedds().empty() && !c->inbound_schedds().empty())
            add_unique(names, c->name());
          // Each listed record is released here, whether or not its name was added.
          c->rel_ref("std::vector<VtMCluster*> VtMCluster::clusters()");
        }
        mc->rel_ref("void GetClusters(char***, VtCluster*, SimpleVector<string>&)");
      }
      continue;
    }
    add_unique(names, word);
  }
  *cursor = p;
}

std::string LocalMClusterName() {
  static const char* const who = "std::string LocalMClusterName()";
  ConfigReadGuard g(who);
  VtCluster* cluster = VtConfig::this_cluster;
  VtMCluster* mc = cluster ? cluster->getMCluster() : nullptr;
  if (!mc) return "";
  // The name is copied while the reference and the read lock are still held, since the result
  // outlives both.
  std::string name = mc->name().c_str();
  mc->rel_ref("VtCluster::getMCluster");
  return name;
}
