// backfill/DstgFlags.h: the data-staging marks of a step and the states in which a step is
// gone, as the data-staging scheduler reads them.
#pragma once

#include <cstdint>

#include "cm/model/cmStep.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "model/StepVars.h"

namespace dstg {

inline bool at_submit() {
  VtCluster* c = VtConfig::this_cluster;
  return c && c->dstg_time() == VtCluster::DSTG_AT_SUBMIT;
}

inline uint32_t flags_of(cmStep* s) { return s->stepVars().flags(); }
inline bool is_in(cmStep* s) { return (flags_of(s) & StepVars::DSTG_IN) != 0; }
inline bool is_out(cmStep* s) { return (flags_of(s) & StepVars::DSTG_OUT) != 0; }

inline bool gone(int state) {
  return state == Step::CANCELED || state == Step::PREEMPTED || state == Step::TERMINATED ||
         state == Step::NOT_RUN || state == Step::REMOVED;
}

}  // namespace dstg
