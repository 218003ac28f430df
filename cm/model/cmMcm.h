// cmMcm: the central manager's MCM: the task sets that use it, now and per virtual space.
#pragma once

#include "config/VtMcm.h"
#include "cm/model/ResourceAmount.h"

class cmMachineAffinity;

class cmMcm : public VtMcm {
 public:
  cmMcm() = default;
  ~cmMcm() override;

  static VtMcm* allocMcm();

  // Task sets on the MCM.
  ResourceAmount<int>& tasks() { return _tasks; }
  const ResourceAmount<int>& tasks() const { return _tasks; }

  // "Tasks Running = <real>" when the cluster schedules by ConsumableCpus, else the text of
  // the machine's CPUs used now on this MCM.
  operator string() const override;

  void setAffinity(cmMachineAffinity* a) { _affinity = a; }

 private:
  ResourceAmount<int> _tasks{USED};
  cmMachineAffinity* _affinity = nullptr;
};

// Whether the cluster's SCHEDULE_BY_RESOURCES names "ConsumableCpus" (exactly).
bool scheduleByConsumableCpus();
