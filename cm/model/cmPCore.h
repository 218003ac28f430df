// cmPCore: the central manager's processor core: every task set on it, and those bound to
// cores, now and per virtual space.
#pragma once

#include "config/VtPCore.h"
#include "cm/model/ResourceAmount.h"

class cmMachineAffinity;

class cmPCore : public VtPCore {
 public:
  cmPCore() = default;
  ~cmPCore() override;

  static VtPCore* allocPCore();

  ResourceAmount<int>& tasks() { return _tasks; }
  ResourceAmount<int>& affinityTasks() { return _affinity_tasks; }

  // As cmMcm's text form, for the core's CPUs.
  operator string() const override;

  void setAffinity(cmMachineAffinity* a) { _affinity = a; }

 private:
  ResourceAmount<int> _tasks{USED};
  ResourceAmount<int> _affinity_tasks{USED};
  cmMachineAffinity* _affinity = nullptr;
};
