// CpuManager: the logical CPUs of a machine, as its startd describes them. A daemon makes
// the core library build its own subclass by registering an allocator.
#pragma once

#include <cstdint>

#include "config/VtConfig.h"
#include "core/BitArray.h"

class VtMachine;

enum : int32_t { VT_TYPE_CPU_MANAGER = 123 };

// Field codes of the CPU model's records (the routed description of a machine's CPUs).
enum : int32_t {
  VT_CPU_MANAGER_AVAIL_CPUS = 56001,
  VT_MCM_MANAGER_MCMS = 56101,
  VT_MCM_ID = 56201,
  VT_MCM_CPUS = 56202,
  VT_PCORE_MANAGER_CORES = 56301,
  VT_PCORE_ID = 56401,
  VT_PCORE_CPUS = 56402,
};

class CpuManager : public VtConfig {
 public:
  CpuManager() : VtConfig(string("CpuManager"), VT_TYPE_CPU_MANAGER) {}
  ~CpuManager() override = default;

  int sub_type() const override { return VT_TYPE_CPU_MANAGER; }
  const char* type_name() const override { return "CpuManager"; }

  // Routed as a record: the available CPUs (a BitArray in its plain form after the id).
  int route(VtStream& s) override { return Context::route(s); }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  // Bit n set when logical CPU n exists; the width is the machine's CPU count.
  BitArray availCpusBArray() const { return _avail_cpus; }
  const BitArray& availCpus() const { return _avail_cpus; }
  void setAvailCpus(const BitArray& cpus) { _avail_cpus = cpus; }
  int32_t cpuCount() const { return _avail_cpus.size(); }
  // The manager's element text: the machine's CPUs as a listing shows them after a
  // resource name, "<0-3,6>" ("<>" without any). Replaces out and returns it.
  string& to_string(string& out) const override;

  // The machine the manager belongs to (not owned; may be null).
  VtMachine* machine() const { return _machine; }
  void setMachine(VtMachine* m) { _machine = m; }

  static void registerAlloc(CpuManager* (*fn)()) { _allocFcn = fn; }
  // A new manager of the registered class (a plain CpuManager without one).
  static CpuManager* allocate() { return _allocFcn ? _allocFcn() : new CpuManager(); }

 protected:
  BitArray _avail_cpus;
  VtMachine* _machine = nullptr;

 private:
  static CpuManager* (*_allocFcn)();
};
