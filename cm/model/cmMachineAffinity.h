// cmMachineAffinity: a machine's CPU, MCM and processor-core managers with the machine
// settings their fit tests read (SMT state, resource-set support, consumable CPUs), the
// accounting over the three managers in their fixed order, the check of a description
// before it replaces the one in force, and the machine's resource-set check.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "model/CpuUsage.h"
#include "model/PCoreReq.h"
#include "model/RSetReq.h"
#include "model/RSetUsage.h"
#include "cm/model/cmCpuManager.h"
#include "cm/model/cmMcmManager.h"
#include "cm/model/cmPCoreManager.h"
#include "core/SimpleVector.h"

class CpuManager;
class McmManager;
class PCoreManager;
class VtMachine;

// Registers the central manager's allocators of the affinity model with the core library.
void registerAffinityAllocators();

class cmMachineAffinity {
 public:
  // Most logical CPUs a described machine may have.
  static constexpr int32_t MAX_CPUS = 65536;

  cmMachineAffinity() = default;
  ~cmMachineAffinity();
  cmMachineAffinity(const cmMachineAffinity&) = delete;
  cmMachineAffinity& operator=(const cmMachineAffinity&) = delete;

  const string& name() const { return _name; }
  // The machine whose adapters the MCM fit test counts (not owned; may be null).
  VtMachine* machine() const { return _machine; }
  void setMachine(VtMachine* m) { _machine = m; }
  void setName(const string& n) { _name = n; }
  int32_t get_smt_state() const { return _smt_state; }
  int32_t get_rset_support_type() const { return _rset_support_type; }
  bool isConsumableCpusEnabled() const { return _consumable_cpus; }
  void setConsumableCpusEnabled(bool on) { _consumable_cpus = on; }

  cmCpuManager* cpuMgr() const { return _cpu_mgr; }
  cmMcmManager* mcmMgr() const { return _mcm_mgr; }
  cmPCoreManager* pcoreMgr() const { return _pcore_mgr; }

  // Checks a description as the startd reports it: the CPU manager (required) and the
  // MCM and core managers (each may be absent). 0, or -1 with the fault in error.
  static int validateDescription(const CpuManager* cpus, const McmManager* mcms,
                                 const PCoreManager* cores, int32_t smt_state,
                                 int32_t rset_support_type, string& error);
  // Installs a checked description; the object takes the managers over in either case. A
  // refused one is deleted, logged with the machine's name and the fault, and the
  // description in force is kept: -1. Managers of other classes than the central
  // manager's are refused too. The description in force sent again keeps its accounting;
  // a different one starts with nothing used (the caller enters the running steps again).
  int setDescription(CpuManager* cpus, McmManager* mcms, PCoreManager* cores,
                     int32_t smt_state, int32_t rset_support_type, string& error);

  // -1 without a core manager, 0 with no core, else the CPUs of the first core; kept in
  // pcore_sibling_cnt.
  int32_t& getPCoreMgrSiblingCnt();
  int32_t pcore_sibling_cnt = -1;

  // A usage of a step that starts or is found running, and of one that ends or is
  // preempted: the CPU, MCM and core managers in that order.
  void decreaseRealResources(CpuUsage* u, const PCoreReq& req);
  void increaseRealResources(CpuUsage* u, const PCoreReq& req);
  // The backfill preemption's trial of a step on the three managers.
  void initializeRequirementsOnResources();
  void increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req);
  void initializeVirtualResources(int32_t k);
  bool hasManagers() const { return _cpu_mgr || _mcm_mgr || _pcore_mgr; }
  void decreaseVirtualResourcesByRequirements();
  void increaseVirtualResourcesByRequirements();
  void decreaseRealResourcesByRequirements();

  // Task sets of the node the machine can hold under the step's resource-set request
  // (count_met), with their usages appended: 0 placed, -1 not enough now, -2 cannot run
  // here, 1 another adapter fabric may serve.
  int32_t checkRSetUsage(const RSetReq& req, int32_t needed, int32_t wanted,
                         SimpleVector<RSetUsage*>& usages, int32_t when, int32_t& count_met,
                         int32_t& relaxed_count) const;

 private:
  int32_t siblings() const;
  void wrap(SimpleVector<CpuUsage*>& from, SimpleVector<RSetUsage*>& to) const;

  string _name;
  VtMachine* _machine = nullptr;
  int32_t _smt_state = SMT_DISABLED;
  int32_t _rset_support_type = RSET_NONE;
  bool _consumable_cpus = false;
  cmCpuManager* _cpu_mgr = nullptr;
  cmMcmManager* _mcm_mgr = nullptr;
  cmPCoreManager* _pcore_mgr = nullptr;
};
