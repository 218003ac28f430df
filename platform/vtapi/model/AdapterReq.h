// AdapterReq: one network adapter requirement of a step (network=... of the job command
// file): protocol, mode (0 IP, 1 user space), network type (0 switch, 1 ethernet,
// 2 multilink), adapter instances per task, windows per instance, exclusive use and the
// name of the adapter or network asked for.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"

enum : int32_t { VT_TYPE_ADAPTER_REQ = 68 };

enum : int32_t {
  VT_ADAPTER_REQ_PROTOCOL = 45001,
  VT_ADAPTER_REQ_MODE = 45002,
  VT_ADAPTER_REQ_NETWORK_TYPE = 45003,
  VT_ADAPTER_REQ_INSTANCES = 45004,
  VT_ADAPTER_REQ_WINDOWS = 45005,
  VT_ADAPTER_REQ_EXCLUSIVE = 45006,
  VT_ADAPTER_REQ_INDEX = 45007,
  VT_ADAPTER_REQ_NAME = 45008,
};

class AdapterReq : public Context {
 public:
  // Largest instance and window counts a decoded requirement may carry.
  static constexpr int32_t MAX_COUNT = 1 << 16;

  AdapterReq();
  ~AdapterReq() override;

  int sub_type() const override { return VT_TYPE_ADAPTER_REQ; }
  const char* type_name() const override { return "AdapterReq"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;
  int verify_content() override;
  int route(VtStream& s) override;

  // Member contract of context lists: known by its index among the step's requirements.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  string _protocol;
  int32_t _mode = 0;
  int32_t _network_type = 0;
  int32_t _instances = 1;
  int32_t _windows = 1;
  int32_t _exclusive = 0;
  int32_t _index = 0;
  // The adapter or network the requirement names ("sn_single", "ethernet", an adapter
  // name); empty: any adapter of the network type.
  string _name;
  // Adapters that took the requirement on in the adapter check under way (not routed).
  int32_t _satisfied = 0;
  // Adapters the requirement needs: one per instance.
  int32_t needed() const { return _instances > 0 ? _instances : 1; }
  bool isSatisfied() const { return _satisfied >= needed(); }
};
