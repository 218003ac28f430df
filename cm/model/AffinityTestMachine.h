// Small machines for the affinity tests: CPUs, MCMs and cores described as the startd
// reports them and installed through cmMachineAffinity::setDescription.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "model/RSetUsage.h"
#include "model/StepScheduleResult.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachineAffinity.h"

namespace affinity_test {

inline BitArray bits(std::initializer_list<int> cpus, int width = 0) {
  BitArray b(width);
  for (int c : cpus) b.set(c);
  return b;
}

inline BitArray range(int from, int to, int width = 0) {
  BitArray b(width);
  for (int c = from; c <= to; ++c) b.set(c);
  return b;
}

inline std::string text(const BitArray& b) {
  string s;
  return b.to_string(s).c_str();
}

// "0-1|2-3": the CPUs of each usage in order.
inline std::string text(const SimpleVector<CpuUsage*>& us) {
  std::string s;
  for (int i = 0; i < us.size(); ++i) s += (i ? "|" : "") + text(us[i]->cpuBArray());
  return s;
}
inline std::string text(const SimpleVector<RSetUsage*>& us) {
  std::string s;
  for (int i = 0; i < us.size(); ++i) s += (i ? "|" : "") + text(us[i]->cpuBArray());
  return s;
}
// "0|0|1": the MCM ids of each usage ("0+1" for one on two MCMs).
inline std::string mcmText(const SimpleVector<RSetUsage*>& us) {
  std::string s;
  for (int i = 0; i < us.size(); ++i) {
    if (i) s += "|";
    const SimpleVector<int32_t>& ids = us[i]->mcmIds();
    for (int j = 0; j < ids.size(); ++j) s += (j ? "+" : "") + std::to_string(ids[j]);
  }
  return s;
}

struct MachineShape {
  int cpus = 8;
  std::vector<std::vector<int>> mcms;    // CPUs of MCM 0, 1, ...
  std::vector<std::vector<int>> cores;   // CPUs of core 0, 1, ...; empty: no core manager
  int smt = SMT_ENABLED;
  int rset = RSET_MCM_AFFINITY;
  bool consumable = true;
  bool core_manager = true;
};

inline MachineShape withCpus(int n) {
  MachineShape s;
  s.cpus = n;
  return s;
}

// Cores of `per` CPUs each over the machine's CPUs.
inline std::vector<std::vector<int>> evenCores(int cpus, int per) {
  std::vector<std::vector<int>> cores;
  for (int c = 0; c < cpus; c += per) {
    std::vector<int> core;
    for (int t = c; t < c + per && t < cpus; ++t) core.push_back(t);
    cores.push_back(core);
  }
  return cores;
}

// Installs the shape's description on the machine's affinity model: false when refused.
inline bool describe(cmMachineAffinity& m, const MachineShape& shape) {
  registerAffinityAllocators();
  m.setConsumableCpusEnabled(shape.consumable);
  CpuManager* cpu = CpuManager::allocate();
  cpu->setAvailCpus(range(0, shape.cpus - 1, shape.cpus));
  McmManager* mcm = nullptr;
  if (!shape.mcms.empty()) {
    mcm = McmManager::allocate();
    for (size_t i = 0; i < shape.mcms.size(); ++i) {
      VtMcm* x = VtMcm::allocate();
      x->setMcmId(static_cast<int32_t>(i));
      BitArray b(shape.cpus);
      for (int c : shape.mcms[i]) b.set(c);
      x->setCpus(b);
      mcm->addMcm(x);
    }
  }
  PCoreManager* pc = nullptr;
  if (shape.core_manager) {
    pc = PCoreManager::allocate();
    for (size_t i = 0; i < shape.cores.size(); ++i) {
      VtPCore* x = VtPCore::allocate();
      x->setCoreId(static_cast<int32_t>(i));
      BitArray b(shape.cpus);
      for (int c : shape.cores[i]) b.set(c);
      x->setCpus(b);
      pc->addCore(x);
    }
  }
  string error;
  return m.setDescription(cpu, mcm, pc, shape.smt, shape.rset, error) == 0;
}

inline std::unique_ptr<cmMachineAffinity> makeMachine(const MachineShape& shape,
                                                      const char* name = "m1") {
  auto m = std::make_unique<cmMachineAffinity>();
  m->setName(name);
  if (!describe(*m, shape)) return nullptr;
  return m;
}

// Two MCMs of `cpus / 2` CPUs each, cores of two CPUs, SMT on, consumable CPUs.
inline MachineShape twoMcms(int cpus = 8) {
  MachineShape s = withCpus(cpus);
  std::vector<int> low, high;
  for (int c = 0; c < cpus; ++c) (c < cpus / 2 ? low : high).push_back(c);
  s.mcms = {low, high};
  s.cores = evenCores(cpus, 2);
  return s;
}

// Marks CPUs used now (and in every space up to the end of the range) as a running step.
inline void run(cmMachineAffinity& m, const BitArray& cpus) {
  CpuUsage* u = new CpuUsage(cpus);
  u->get_ref("test");
  m.decreaseRealResources(u, PCoreReq());
  u->rel_ref("test");
}

// Records the fit tests' refusals about machine "m1" while it lives.
class ResultScope {
 public:
  ResultScope() {
    StepScheduleResult::setCurrent(&result);
    result.setupMachineScheduleResult("m1");
  }
  ~ResultScope() { StepScheduleResult::setCurrent(nullptr); }
  // "" without a record, else "<code>: <message>" of the latest one.
  std::string last() const {
    const StepScheduleResult::MachineResult* r = result.machineResult("m1");
    return r ? std::to_string(r->code) + ": " + r->message.c_str() : "";
  }
  StepScheduleResult result;
};

}  // namespace affinity_test
