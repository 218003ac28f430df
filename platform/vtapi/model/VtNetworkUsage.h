// VtNetworkUsage: one network usage of a step, built from one adapter requirement:
// network id (0 every switch network, all ones any network of the type), network type
// (0 switch, 1 ethernet, 2 multilink), protocol, adapter instances per task, windows per
// instance, exclusive use, mode (0 IP, 1 user space) and the index of its requirement.
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"

enum : int32_t { VT_TYPE_NETWORK_USAGE = 69 };

enum : int32_t {
  VT_NETWORK_USAGE_ID = 46001,
  VT_NETWORK_USAGE_TYPE = 46002,
  VT_NETWORK_USAGE_PROTOCOL = 46003,
  VT_NETWORK_USAGE_INSTANCES = 46004,
  VT_NETWORK_USAGE_WINDOWS = 46005,
  VT_NETWORK_USAGE_EXCLUSIVE = 46006,
  VT_NETWORK_USAGE_MODE = 46007,
  VT_NETWORK_USAGE_REQ_INDEX = 46008,
};

class VtNetworkUsage : public Context {
 public:
  static constexpr uint64_t ANY_NETWORK = ~uint64_t(0);

  VtNetworkUsage();
  ~VtNetworkUsage() override;

  int sub_type() const override { return VT_TYPE_NETWORK_USAGE; }
  const char* type_name() const override { return "VtNetworkUsage"; }
  int encode(VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // Member contract of context lists: known by the index of its requirement.
  virtual Element* key();
  virtual int matches(Element* key);
  virtual int enableRoute() { return 1; }

  // "NetworkId=<id> NetworkType=<type> Protocol=<protocol> InstancePerTask=<n>
  // WindowPerInstance=<n> Exclusive=<0|1> Mode=<IP|US> Index=<n>".
  string to_string() const;
  using Context::to_string;

  uint64_t _network_id = 0;
  int32_t _network_type = 0;
  string _protocol;
  int32_t _instances = 1;
  int32_t _windows = 1;
  int32_t _exclusive = 0;
  int32_t _mode = 0;
  int32_t _req_index = 0;
};
