// Test support of the dispatching core: the central manager up to dispatch, configured as
// the daemon configures it (the caller holds the configuration lock): the scheduler object
// of the cluster's scheduler type, then what the configuration sets of the model.
#pragma once

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/queues/QueueTestSupport.h"

namespace vt_test {

inline void configure_dispatch(cmDispatch* c) {
  if (VtCluster* cluster = VtConfig::this_cluster) c->installScheduler(cluster->scheduler_type());
  configure_model(c);
}

}  // namespace vt_test
