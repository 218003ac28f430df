// CpuManager: the logical CPUs of a machine, as its startd describes them. A daemon makes
// the core library build its own subclass by registering an allocator.
#pragma once

#include <cstdint>

#include "config/VtConfig.h"
#include "core/BitArray.h"

class VtMachine;

enum : int32_t { VT_TYPE_CPU_MANAGER = 123 };

class CpuManager : public VtConfig {
 public:
  CpuManager() : VtConfig(string("CpuManager"), VT_TYPE_CPU_MANAGER) {}
  ~CpuManager() override = default;

  int sub_type() const override { return VT_TYPE_CPU_MANAGER; }
  const char* type_name() const override { return "CpuManager"; }

  // Bit n set when logical CPU n exists; the width is the machine's CPU count.
  BitArray availCpusBArray() const { return _avail_cpus; }
  const BitArray& availCpus() const { return _avail_cpus; }
  void setAvailCpus(const BitArray& cpus) { _avail_cpus = cpus; }
  int32_t cpuCount() const { return _avail_cpus.size(); }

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
