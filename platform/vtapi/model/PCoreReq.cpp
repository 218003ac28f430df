/*
 * Gives SMT states as text and works out how many CPUs a task set needs.
 */
#include "model/PCoreReq.h"

const char* enum_to_string(SmtStateType s) {
  switch (s) {
    case SMT_DISABLED: return "SMT_DISABLED";
    case SMT_ENABLED: return "SMT_ENABLED";
    case SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
    case SMT_ON: return "SMT_ON";
  }
  return "UNKNOWN";
}

// With _count 2 and 4 siblings, whole cores need 8 CPUs, while the other kinds need 2. A sibling
// count of 0 or less is taken as 1.
int32_t PCoreReq::cpuReq(int32_t siblings) const {
  if (_affinity_kind == AFFINITY_CORE) return _count * (siblings > 0 ? siblings : 1);
  return _count;
}
