// VtPCore: one processor core of a machine: its CPUs (hardware threads) and the
// tasks-running accumulator of the core fit test.
#pragma once

#include <cstdint>

#include "config/CpuManager.h"
#include "config/VtConfig.h"
#include "core/BitArray.h"

enum : int32_t { VT_TYPE_PCORE_MANAGER = 153, VT_TYPE_PCORE = 154 };

class VtPCore : public VtConfig {
 public:
  VtPCore() : VtConfig(string("VtPCore"), VT_TYPE_PCORE) {}
  ~VtPCore() override = default;

  int sub_type() const override { return VT_TYPE_PCORE; }
  const char* type_name() const override { return "VtPCore"; }

  // Routed as a record: its id (int), then its CPUs (a BitArray in its plain form).
  int route(VtStream& s) override { return Context::route(s); }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  int32_t coreId() const { return _core_id; }
  void setCoreId(int32_t id) { _core_id = id; }
  const BitArray& cpus() const { return _cpus; }
  void setCpus(const BitArray& cpus) { _cpus = cpus; }
  void setTasksRunningAcc(int32_t n) { _tasks_running_acc = n; }
  int32_t tasksRunningAcc() const { return _tasks_running_acc; }

  // "Core<id>: <cpus>".
  virtual operator string() const;

  static void registerAlloc(VtPCore* (*fn)()) { _allocFcn = fn; }
  static VtPCore* allocate() { return _allocFcn ? _allocFcn() : new VtPCore(); }

 protected:
  int32_t _core_id = 0;
  BitArray _cpus;
  int32_t _tasks_running_acc = 0;

 private:
  static VtPCore* (*_allocFcn)();
};
