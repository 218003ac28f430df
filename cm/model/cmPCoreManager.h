// cmPCoreManager: the task sets on each processor core of a machine and the processor-core
// fit test.
#pragma once

#include <cstdint>

#include "config/PCoreManager.h"
#include "model/CpuUsage.h"
#include "model/PCoreReq.h"
#include "cm/model/cmPCore.h"
#include "core/SimpleVector.h"

class cmMachineAffinity;

class cmPCoreManager : public PCoreManager {
 public:
  cmPCoreManager() = default;
  ~cmPCoreManager() override;

  static PCoreManager* allocPCoreMgr();

  cmPCore* pcore(int i) const { return static_cast<cmPCore*>(_cores[i]); }
  void setAffinity(cmMachineAffinity* a);

  // Accounting: every core whose CPUs meet the usage changes by one task set (its
  // affinity tasks too when the request binds cores); a null usage changes nothing.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRealResources(CpuUsage* u, const PCoreReq& req);
  void increaseRealResources(CpuUsage* u, const PCoreReq& req);
  void initializeVirtualResources(int32_t k);
  void decreaseVirtualResourcesByRequirements();
  void increaseVirtualResourcesByRequirements();
  void decreaseRealResourcesByRequirements();
  void increaseRealResourcesByRequirements();

  // Fit test: task sets placed on combinations of cores (usages appended, one reference
  // each); 0 on refusal, with count_met set when too few cores were found.
  int32_t check_usage(const PCoreReq& req, int32_t needed, int32_t wanted,
                      SimpleVector<CpuUsage*>& usages, const BitArray* mask, int32_t mode,
                      int32_t& count_met);
  // From each core in order, its lowest cpus_per_core CPUs that are available (and, unless
  // mode is 1, free in the current range), when it has that many.
  BitArray getCpusPerPCoreMask(int32_t cpus_per_core, int32_t mode) const;
  // Widens the set to the machine's CPU count and adds the CPUs of the cores.
  void getPCoreCpuArray(const SimpleVector<VtPCore*>& cores, BitArray& set) const;
  // CPUs of the first core, 0 without cores.
  int32_t firstCoreCpus() const { return _cores.size() ? _cores[0]->cpus().ones() : 0; }

 private:
  template <class F>
  void forCoresMet(CpuUsage* u, F fn);
  cmMachineAffinity* _affinity = nullptr;
};
