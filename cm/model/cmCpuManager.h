// cmCpuManager: which logical CPUs of a machine are used now, in each virtual space and by
// the step being tried, and the CPU fit test.
#pragma once

#include <cstdint>

#include "config/CpuManager.h"
#include "model/CpuUsage.h"
#include "cm/model/ResourceAmountDiscrete.h"
#include "core/SimpleVector.h"

class cmMachineAffinity;

class cmCpuManager : public CpuManager {
 public:
  cmCpuManager();
  ~cmCpuManager() override;

  static CpuManager* allocCpuMgr();

  ResourceAmountDiscrete usedCpusBArray() const { return _used; }
  ResourceAmountDiscrete& usedCpus() { return _used; }
  int32_t lastReleasedCpu() const { return _last_released_cpu; }
  // Union of the used sets of the current virtual-space range.
  BitArray usedInRange() const { return _used.usedInRange(); }

  void setAffinity(cmMachineAffinity* a) { _affinity = a; }
  cmMachineAffinity* affinity() const { return _affinity; }
  bool consumableCpus() const;

  // Accounting (see cmMachineAffinity for the order over the three managers).
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* u);
  void decreaseRequirementsOnResources(CpuUsage* u);
  void decreaseRealResources(CpuUsage* u);
  void increaseRealResources(CpuUsage* u);
  void initializeVirtualResources(int32_t k);
  void decreaseVirtualResourcesByRequirements();
  void increaseVirtualResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResourcesByRequirements();

  // Fit test: task sets of cpus_per_task CPUs (0: every candidate CPU) that fit, at most
  // wanted; the usages built (one reference each, the caller's) are appended. Without a
  // mask, fewer than needed gives 0 and records 815. With build false only the count is
  // found, for a caller that would drop the usages.
  int32_t check_usage(int32_t cpus_per_task, int32_t needed, int32_t wanted,
                      SimpleVector<CpuUsage*>& usages, const BitArray* mask, int32_t mode,
                      bool build = true) const;
  // The usage fits beside the requirement of the step being tried.
  bool test_schedule_with_requirements(CpuUsage* u) const;

 private:
  void widenFor(const BitArray& cpus);

  ResourceAmountDiscrete _used;
  int32_t _last_released_cpu = -1;
  cmMachineAffinity* _affinity = nullptr;
};
