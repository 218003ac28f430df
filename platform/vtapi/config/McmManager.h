// McmManager: the MCMs of a machine in list order (the order of every walk); it owns them.
#pragma once

#include <cstdint>

#include "config/CpuManager.h"
#include "config/VtConfig.h"
#include "config/VtMcm.h"
#include "core/SimpleVector.h"

class VtMachine;

class McmManager : public VtConfig {
 public:
  McmManager() : VtConfig(string("McmManager"), VT_TYPE_CPU_MANAGER) {}
  ~McmManager() override;

  // The MCM manager reports the CPU manager's type code.
  int sub_type() const override { return VT_TYPE_CPU_MANAGER; }
  const char* type_name() const override { return "McmManager"; }

  // Most members a routed description may carry.
  static constexpr int MAX_MCMS = 1024;
  // Routed as a record: the member count (int), then each member as a record of its own;
  // a read replaces the members.
  int route(VtStream& s) override { return Context::route(s); }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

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
