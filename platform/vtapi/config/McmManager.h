// McmManager: the MCMs of a machine in list order (the order of every walk); it owns them.
#pragma once

#include <cstdint>

#include "config/VtConfig.h"
#include "config/VtMcm.h"
#include "util/SimpleVector.h"

class VtMachine;

class McmManager : public VtConfig {
 public:
  McmManager() : VtConfig(string("McmManager"), VT_TYPE_CPU_MANAGER_CODE) {}
  ~McmManager() override;

  // The MCM manager reports the CPU manager's type code.
  static constexpr int32_t VT_TYPE_CPU_MANAGER_CODE = 123;
  int sub_type() const override { return VT_TYPE_CPU_MANAGER_CODE; }
  const char* type_name() const override { return "McmManager"; }

  int count() const { return _mcms.size(); }
  VtMcm* mcm(int i) const { return _mcms[i]; }
  // Takes the MCM over.
  void addMcm(VtMcm* m) { _mcms.insert(m); }
  // The MCM of that id, or null.
  VtMcm* getMCM(int32_t id) const;
  // Ids of the MCMs whose CPUs meet the set, in list order.
  void getMcmIds(const BitArray& cpus, SimpleVector<int32_t>& ids) const;
  // Names an MCM by a device; the base knows none.
  virtual int32_t getDeviceMcmId(const char*) { return -1; }

  VtMachine* machine() const { return _machine; }
  void setMachine(VtMachine* m) { _machine = m; }

  static void registerAlloc(McmManager* (*fn)()) { _allocFcn = fn; }
  static McmManager* allocate() { return _allocFcn ? _allocFcn() : new McmManager(); }

 protected:
  SimpleVector<VtMcm*> _mcms{0, 2};
  VtMachine* _machine = nullptr;

 private:
  static McmManager* (*_allocFcn)();
};
