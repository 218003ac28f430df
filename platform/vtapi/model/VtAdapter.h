// VtAdapter: a network adapter of a machine as its startd reports it: its name and the
// name of its network type ("ethernet", "multilink" or another). Adapters of switch
// networks are VtSwitchAdapter (type code 95); an adapter manager groups switch adapters
// (VtAdapterManager, 96).
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"

class AdapterReq;
class Node;
class VtAdapter_Allocation;
class VtError;
class VtNetworkUsage;

enum : int32_t {
  VT_TYPE_ADAPTER = 94,
  VT_TYPE_SWITCH_ADAPTER = 95,
  VT_TYPE_ADAPTER_MANAGER = 96,
  // Kinds of the type test (isType) that no record carries: the InfiniBand switch adapter
  // (a switch adapter of network type "infiniband", in any case) and the adapter manager
  // of such adapters (of that network type).
  VT_TYPE_IB_SWITCH_ADAPTER = 144,
  VT_TYPE_IB_ADAPTER_MANAGER = 145,
};

// Field codes of the adapter records (plain values after the id).
enum : int32_t {
  VT_ADAPTER_NAME = 27001,
  VT_ADAPTER_NETWORK_TYPE = 27002,
  VT_SWITCH_ADAPTER_NETWORK_ID = 27101,
  VT_SWITCH_ADAPTER_READY = 27102,
  VT_SWITCH_ADAPTER_WINDOWS = 27103,
  VT_SWITCH_ADAPTER_MCM = 27104,
  VT_ADAPTER_MANAGER_ADAPTERS = 27201,
};

class VtAdapter : public Context {
 public:
  // What an adapter question is about: 0 now (scheduling decisions and job start), 1 what
  // the adapter of an idle machine could serve. Other values are treated as now.
  enum _can_service_when { NOW = 0, IDLE = 1 };

  VtAdapter();
  ~VtAdapter() override;

  int sub_type() const override { return VT_TYPE_ADAPTER; }
  const char* type_name() const override { return "VtAdapter"; }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  const string& adapterName() const { return _name; }
  void setAdapterName(const string& n) { _name = n; }
  const string& networkType() const { return _network_type; }
  void setNetworkType(const string& t) { _network_type = t; }
  // 1 "ethernet", 2 "multilink", else 0: the network type a usage names.
  int32_t networkTypeCode() const;
  // The type test: 1 when the adapter is of the kind, else 0. Every adapter is a
  // VT_TYPE_ADAPTER; a record's own type code; the InfiniBand kinds above.
  int isType(int32_t code) const;
  // Appends the adapter's one-line description, after indent blanks: its name, then in
  // parentheses its network type and what its kind adds. Returns out.
  virtual string& format(string& out, int indent) const;

  // The adapter takes a usage for a number of tasks, or gives it back; a plain adapter
  // counts no windows.
  virtual void useNetwork(const VtNetworkUsage&, int32_t) {}
  virtual void releaseNetwork(const VtNetworkUsage&, int32_t) {}

  // Takes over what a later report says of the same adapter (its counts stay).
  virtual void takeReported(const VtAdapter& reported);
  // The match operation: other describes this adapter, of the same kind (type code) with
  // the same name and network type; a switch adapter also on the same network. Its state
  // (readiness, windows, the MCM it is attached to) takes no part.
  virtual bool match(const VtAdapter& other) const;

  // The adapter can serve the requirement: the requirement's name is the adapter's name
  // or its network type's, or (without a name) the network types agree (0 a switch
  // adapter, 1 "ethernet", 2 "multilink").
  virtual bool servesRequirement(const AdapterReq& req) const;
  // Ready for a step (a plain adapter always is).
  virtual bool readyForStep() const { return true; }
  // Takes on, into the allocation, each requirement of allocation.requirements() it
  // serves that still needs an adapter, and answers how many tasks of the node it can
  // serve for them: 2147483647 when nothing limits it, 0 when it took none on (error may
  // then be set to why; the caller deletes it).
  virtual int32_t canService(Node& node, VtAdapter_Allocation& allocation, _can_service_when when,
                             VtError*& error);

 protected:
  // Tasks the adapter can serve for a requirement it takes on, beside the others it took
  // on for this node; a plain adapter is not limited.
  virtual int32_t tasksFor(const VtAdapter_Allocation&, const AdapterReq&, _can_service_when) const {
    return 2147483647;
  }

 private:
  string _name;
  string _network_type;
};
