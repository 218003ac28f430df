// PCoreReq: a step's processor-core request: how each task set binds to cores.
#pragma once

#include <cstdint>

// SMT state of a machine: 0 off, 1 on, 2 not supported, 3 on.
enum SmtStateType : int32_t {
  SMT_DISABLED = 0,
  SMT_ENABLED = 1,
  SMT_NOT_SUPPORT = 2,
  SMT_ON = 3,
};
const char* enum_to_string(SmtStateType s);

class PCoreReq {
 public:
  // Task affinity kinds: none, whole cores, CPUs packed onto cores.
  enum { AFFINITY_NONE = 0, AFFINITY_CORE = 1, AFFINITY_CPU = 2 };

  // The request binds task sets to cores (and counts in the cores' affinity tasks).
  bool bindsCores() const { return _affinity_kind != 0 && _non_core == 0; }
  // CPUs one task set needs on a machine whose cores have `siblings` CPUs each.
  int32_t cpuReq(int32_t siblings) const;

  int32_t _affinity_kind = AFFINITY_NONE;
  int32_t _count = 0;              // cores per task set (kind 1), else CPUs per task set
  int32_t _cpus_per_core = 0;      // 0: no per-core limit
  int32_t _non_core = 0;           // plain CPUs may serve
  int32_t _parallel_threads = 0;
};
