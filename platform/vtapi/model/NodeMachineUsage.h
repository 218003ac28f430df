// NodeMachineUsage: what one node of a step uses on one machine: how many instances of
// the node run there and the CPUs of its task sets. The attribute of a node's machine usage list
// (AttributedList<VtMachine, NodeMachineUsage>).
#pragma once

#include <cstdint>

#include "core/Context.h"
#include "core/string.h"
#include "core/SimpleVector.h"

class CpuUsage;
class VtMachine;

enum : int32_t { VT_TYPE_NODE_MACHINE_USAGE = 67 };

enum : int32_t {
  VT_NMU_INSTANCES = 44001,
  VT_NMU_CPU_USAGES = 44002,
};

class NodeMachineUsage : public Context {
 public:
  NodeMachineUsage();
  ~NodeMachineUsage() override;

  int sub_type() const override { return VT_TYPE_NODE_MACHINE_USAGE; }
  const char* type_name() const override { return "NodeMachineUsage"; }
  // The instances, then (when there are any) the CPU usages: a count, then per usage its
  // CPU set and the ids of the MCMs it lies on.
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;
  Element* fetch(VT_Specification id) override;
  int do_insert(VT_Specification id, Element* value) override;

  // Instances of the node on the machine.
  int32_t machineCount() const { return _machine_count; }
  void set_machineCount(int32_t n) { _machine_count = n; }

  // The CPU usages of the node's task sets on the machine, each held with one reference.
  const SimpleVector<CpuUsage*>& cpuUsages() const { return _cpu_usages; }
  // Takes a reference on the usage and appends it.
  void addCpuUsage(CpuUsage* u);
  // Most usages, and MCM ids per usage, a read accepts.
  static constexpr int32_t MAX_CPU_USAGES = 65536;
  static constexpr int32_t MAX_MCM_IDS = 1024;

  // The machine's primary adapter, recorded at the start of a Quindle job (not routed).
  string adapter_name;
  string adapter_address;

  // Appends "<indent>Machine = <name>, instances = <n>\n" to out.
  string& format(string& out, const VtMachine* machine, const string& indent) const;

 private:
  int32_t _machine_count = 1;
  SimpleVector<CpuUsage*> _cpu_usages{0, 2};
};
