// cmMcmManager: the task sets on each MCM of a machine and the MCM affinity fit test.
#pragma once

#include <cstdint>
#include <vector>

#include "config/McmManager.h"
#include "model/CpuUsage.h"
#include "model/McmReq.h"
#include "model/RSetUsage.h"
#include "cm/model/cmMcm.h"
#include "core/SimpleVector.h"

class cmMachineAffinity;

class cmMcmManager : public McmManager {
 public:
  cmMcmManager() = default;
  ~cmMcmManager() override;

  static McmManager* allocMcmMgr();

  cmMcm* cmmcm(int i) const { return static_cast<cmMcm*>(_mcms[i]); }
  void setAffinity(cmMachineAffinity* a);

  // Accounting: every MCM whose CPUs meet the usage changes by one task set; a null
  // usage changes nothing.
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

  // Fit test: 0 placed (usages appended), -1 or -2 not placed, 1 not placed but the CPUs
  // would do on another adapter fabric. relaxed_count: minus the task sets placed only by
  // relaxing a preference (or, on failure, the size of the last combination tried).
  int32_t check_usage(const McmReq& req, int32_t needed, int32_t wanted,
                      SimpleVector<RSetUsage*>& usages, VtMcm* unused, int32_t mode,
                      int32_t& count_met, int32_t& relaxed_count);

  // The set, widened to the machine's CPU count and cleared, gets the CPUs of the MCMs.
  void mcmsCpuArray(const std::vector<int32_t>& ids, BitArray& set) const;
  // Task sets the MCM's adapters can serve with affinity to it.
  int32_t checkAffinityAdapterUsage(const McmReq& req, int32_t wanted, VtMcm* mcm,
                                    int32_t mode) const;

 private:
  struct Search;   // working state of one check_usage
  void createSingleMcmUsages(Search& s, const McmReq& req, int32_t wanted, int32_t mode);
  int32_t checkSingleMcmUsages(const Search& s, const std::vector<int32_t>& comb) const;
  int32_t check_createMultiMcmsUsages(Search& s, const McmReq& req,
                                      const std::vector<int32_t>& comb, int32_t wanted,
                                      int32_t mode);
  int32_t collectMcmUsages(Search& s, const McmReq& req, const std::vector<int32_t>& comb,
                           int32_t count, int32_t mode, SimpleVector<RSetUsage*>& out);
  bool getNextSingleMcmCombination(const Search& s, std::vector<int32_t>& comb) const;
  bool getNextMultiMcmCombination(Search& s, std::vector<int32_t>& comb) const;
  const char* determineLackingResource(const Search& s, const McmReq& req) const;
  void deleteSingleMcmUsages(Search& s) const;
  // One fit test by the step's core request: the CPU test when it binds nothing, or when
  // the SMT state cannot bind threads and no CPUs per core are asked; else the core test.
  // With build false the CPU test only counts (the core test still builds its usages).
  int32_t fitTest(const McmReq& req, bool smt_unsupported_only, int32_t wanted,
                  SimpleVector<CpuUsage*>& usages, const BitArray* mask, int32_t mode,
                  int32_t& core_count_met, bool build = true);
  template <class F>
  void forMcmsMet(CpuUsage* u, F fn);

  cmMachineAffinity* _affinity = nullptr;
};
