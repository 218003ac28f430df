/*
 * Chooses a task set's CPU need: a processor-core request takes precedence over the plain per-task
 * figure, and siblings counts only in that case.
 */
#include "model/RSetReq.h"

const char* enum_to_string(RSetSupportType t) {
  switch (t) {
    case RSET_MCM_AFFINITY: return "RSET_MCM_AFFINITY";
    case RSET_CONSUMABLE_CPUS: return "RSET_CONSUMABLE_CPUS";
    case RSET_USER_DEFINED: return "RSET_USER_DEFINED";
    case RSET_NONE: return "RSET_NONE";
  }
  return "UNKNOWN";
}

int32_t RSetReq::cpuReq(int32_t siblings) const {
  if (_pcore_req._affinity_kind != PCoreReq::AFFINITY_NONE) return _pcore_req.cpuReq(siblings);
  return _cpus_per_task;
}
