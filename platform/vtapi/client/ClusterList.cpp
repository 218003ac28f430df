#include "client/ClusterList.h"

#include <stdlib.h>

#include "config/VtCluster.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"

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
      // The local cluster's multicluster record; no remote cluster is known yet. Without a
      // record "all" names no cluster.
      if (VtMCluster* mc = cluster ? cluster->getMCluster() : nullptr) {
        add_unique(names, mc->name());
        mc->rel_ref("void GetClusters(char***, VtCluster*, SimpleVector<string>&)");
      }
      continue;
    }
    add_unique(names, word);
  }
  *cursor = p;
}
