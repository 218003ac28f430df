// RSetReq: a step's resource-set requirement: the request type, its MCM and processor-core
// requests and the CPUs each task set needs.
#pragma once

#include <cstdint>

#include "model/McmReq.h"
#include "model/PCoreReq.h"

class Step;

// Resource-set support of a machine and request type of a step. A request of type
// RSET_NONE (3) matches every machine.
enum RSetSupportType : int32_t {
  RSET_MCM_AFFINITY = 0,
  RSET_CONSUMABLE_CPUS = 1,
  RSET_USER_DEFINED = 2,
  RSET_NONE = 3,
};
const char* enum_to_string(RSetSupportType t);

class RSetReq {
 public:
  RSetReq() { _mcm_req.setOwner(this); }
  RSetReq(const RSetReq& o)
      : _type(o._type), _step(o._step), _mcm_req(o._mcm_req), _pcore_req(o._pcore_req),
        _cpus_per_task(o._cpus_per_task) {
    _mcm_req.setOwner(this);
  }
  RSetReq& operator=(const RSetReq&) = delete;

  // CPUs one task set needs on a machine whose cores have `siblings` CPUs each.
  int32_t cpuReq(int32_t siblings) const;

  int32_t type() const { return _type; }
  // The step asks for a resource set to be tested: a request type other than RSET_NONE,
  // or task sets bound to processor cores.
  bool requested() const { return _type != RSET_NONE || taskAffinity() != 0; }
  // The affinity word the schedulers read beside the request type: the processor-core
  // request's task affinity kind (0: none). A core request is never a preference.
  int32_t taskAffinity() const { return _pcore_req._affinity_kind; }
  // Affinity asked for only as a preference: memory or adapter affinity preferred, neither
  // memory affinity off nor adapter affinity required, no core request.
  bool preferenceOnly() const {
    return taskAffinity() == 0 &&
           (_mcm_req._mem_option == McmReq::MEM_PREF || _mcm_req._adapter_option == McmReq::ADP_PREF) &&
           _mcm_req._mem_option != McmReq::MEM_NONE && _mcm_req._adapter_option != McmReq::ADP_REQ;
  }
  // Adapter affinity is required: the MCM fit test counts the adapters, so the affinity
  // count bounds the adapter count too.
  bool needsSniAffinity() const { return _mcm_req._adapter_option == McmReq::ADP_REQ; }
  Step* step() const { return _step; }
  McmReq& mcmReq() { return _mcm_req; }
  const McmReq& mcmReq() const { return _mcm_req; }
  PCoreReq& pcoreReq() { return _pcore_req; }
  const PCoreReq& pcoreReq() const { return _pcore_req; }

  int32_t _type = RSET_NONE;
  Step* _step = nullptr;   // the owning step; not referenced
  McmReq _mcm_req;
  PCoreReq _pcore_req;
  int32_t _cpus_per_task = 1;
};
