#include "commands/ScaleAcross.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"

bool main_scale_across_cluster() {
  ConfigReadGuard g("bool main_scale_across_cluster()");
  VtCluster* cluster = VtConfig::this_cluster;
  if (!cluster || !cluster->scale_across()) return false;
  bool main = false;
  if (VtMCluster* mc = cluster->getMCluster()) {
    main = (mc->flags() & CLUSTER_SCALE_ACROSS_MAIN) != 0;
    mc->rel_ref("VtCluster::getMCluster");
  }
  return main;
}

bool refused_on_main_scale_across(const char* name) {
  if (!main_scale_across_cluster()) return false;
  dprintfx(0x83, 1, 164,
           "%1$s: 2512-722 The request is ignored. The main scale-across cluster does not support this command.\n",
           name);
  return true;
}
