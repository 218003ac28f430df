// McmReq: a step's MCM affinity request: memory and adapter affinity, task placement.
#pragma once

#include <cstdint>

#include "core/string.h"

class RSetReq;

class McmReq {
 public:
  // Values of the options that the MCM fit test reads.
  enum { MEM_NONE = 0, MEM_PREF = 1, MEM_REQ = 2, MEM_OTHER = 8 };
  enum { ADP_REQ = 3, ADP_PREF = 4, ADP_NONE = 5, ADP_OTHER = 8 };
  enum { PLACE_CYCLE = 7 };

  // CPUs one task set needs (the owning request's count).
  int32_t cpuReq() const;
  // The step's adapter request as the MCM test reads it: its name, null when the step has
  // none; its count of adapter instances.
  const char* adpReqName() const { return _has_adp_req ? _adp_req_name.c_str() : nullptr; }
  int32_t adpReqCount() const { return _has_adp_req ? _adp_req_count : 0; }
  void setAdpReq(const string& name, int32_t count) {
    _has_adp_req = true;
    _adp_req_name = name;
    _adp_req_count = count;
  }
  // The resource-set request this one belongs to (the step's).
  RSetReq* owner() const { return _owner; }
  void setOwner(RSetReq* r) { _owner = r; }

  int32_t _mem_option = MEM_NONE;
  int32_t _adapter_option = ADP_NONE;
  int32_t _placement_option = 0;

 private:
  RSetReq* _owner = nullptr;
  bool _has_adp_req = false;
  string _adp_req_name;
  int32_t _adp_req_count = 0;
};
