// PCoreManager: the processor cores of a machine in list order; it owns them.
#pragma once

#include <cstdint>

#include "config/VtConfig.h"
#include "config/VtPCore.h"
#include "util/SimpleVector.h"

class VtMachine;

class PCoreManager : public VtConfig {
 public:
  PCoreManager() : VtConfig(string("PCoreManager"), VT_TYPE_PCORE_MANAGER) {}
  ~PCoreManager() override;

  int sub_type() const override { return VT_TYPE_PCORE_MANAGER; }
  const char* type_name() const override { return "PCoreManager"; }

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
