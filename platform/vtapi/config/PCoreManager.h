// PCoreManager: the processor cores of a machine in list order; it owns them.
#pragma once

#include <cstdint>

#include "config/CpuManager.h"
#include "config/VtConfig.h"
#include "config/VtPCore.h"
#include "core/SimpleVector.h"

class VtMachine;

class PCoreManager : public VtConfig {
 public:
  PCoreManager() : VtConfig(string("PCoreManager"), VT_TYPE_PCORE_MANAGER) {}
  ~PCoreManager() override;

  int sub_type() const override { return VT_TYPE_PCORE_MANAGER; }
  const char* type_name() const override { return "PCoreManager"; }

  // Most members a routed description may carry.
  static constexpr int MAX_CORES = 65536;
  // Routed as a record: the member count (int), then each member as a record of its own;
  // a read replaces the members.
  int route(VtStream& s) override { return Context::route(s); }
  int encode(VtStream& s) override;
  int decode(VT_Specification id, VtStream& s) override;

  int count() const { return _cores.size(); }
  VtPCore* core(int i) const { return _cores[i]; }
  // Takes the core over.
  void addCore(VtPCore* c) { _cores.insert(c); }

  VtMachine* machine() const { return _machine; }
  void setMachine(VtMachine* m) { _machine = m; }

  static void registerAlloc(PCoreManager* (*fn)()) { _allocFcn = fn; }
  static PCoreManager* allocate() { return _allocFcn ? _allocFcn() : new PCoreManager(); }

 protected:
  SimpleVector<VtPCore*> _cores{0, 4};
  VtMachine* _machine = nullptr;

 private:
  static PCoreManager* (*_allocFcn)();
};
