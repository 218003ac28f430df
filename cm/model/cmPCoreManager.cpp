/*
 * Keeps the task counts of a machine's processor cores and decides how many tasks of a step can be
 * placed on whole cores or on CPUs drawn from them. The counting methods apply a task's CpuUsage
 * to each core it touches, or move whole requirements between the real and virtual amounts.
 * check_usage searches combinations of cores and leaves the CPU choice within each to the
 * machine's cmCpuManager, reached through the affinity object. setAffinity therefore has to come
 * first: without a CPU manager the search places nothing.
 */
#include "cm/model/cmPCoreManager.h"

#include <cmath>
#include <vector>

#include "log/Printer.h"
#include "model/StepScheduleResult.h"
#include "cm/model/cmMachineAffinity.h"
#include "cm/model/next_combination.h"

namespace {
// Bounds the search in check_usage, since the number of core combinations grows steeply: choosing
// 8 of 32 cores already gives over ten million.
constexpr int kMaxSteps = 10002;

// Two blanks before "The resource requirement".
const char* const kUnmetTwoBlanks =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because "
    "of  the following reason : \" %s \".  The resource requirement can be satisfied for "
    "only %d of the %d tasks requested.\n";
const char* const kUnmetOneBlank =
    "The \" %s \"  requirement of this job step cannot be satisfied on this machine because "
    "of  the following reason : \" %s \". The resource requirement can be satisfied for "
    "only %d of the %d tasks requested.\n";

// Lets an exit be traced and taken in one statement. The number is a fixed label, and some exits
// share one (189, 649), so the trace alone may not tell which was taken.
int32_t exitWith(int line, int32_t result) {
  dprintfx(D_SCHED_TRACE, "cmPCoreManager::check_usage: Exiting(%d)\n", line);
  return result;
}
}  // namespace

cmPCoreManager::~cmPCoreManager() = default;

PCoreManager* cmPCoreManager::allocPCoreMgr() { return new cmPCoreManager(); }

// The pointer is passed on to the cores present at this moment, for their text form; it is not
// owned here.
void cmPCoreManager::setAffinity(cmMachineAffinity* a) {
  _affinity = a;
  for (int i = 0; i < _cores.size(); ++i) pcore(i)->setAffinity(a);
}

// Calls fn for each core that shares at least one CPU with the usage. With cores of CPUs 0-3 and
// 4-7, a usage of CPUs 3 and 4 reaches both. A null usage reaches none.
template <class F>
void cmPCoreManager::forCoresMet(CpuUsage* u, F fn) {
  if (!u) return;
  for (int i = 0; i < _cores.size(); ++i)
    if (_cores[i]->cpus().intersects(u->cpuBArray())) fn(*pcore(i));
}

void cmPCoreManager::initializeRequirementsOnResources() {
  for (int i = 0; i < _cores.size(); ++i) {
    pcore(i)->tasks().resetRequirement();
    pcore(i)->affinityTasks().resetRequirement();
  }
}

// A task adds 1 to each core it touches, however many of the core's CPUs it uses. The decrease
// must be given the same usage and request, or the two counters drift apart.
void cmPCoreManager::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req) {
  forCoresMet(u, [&](cmPCore& c) {
    c.tasks().increaseRequirement(1);
    if (req.bindsCores()) c.affinityTasks().increaseRequirement(1);
  });
}

void cmPCoreManager::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req) {
  forCoresMet(u, [&](cmPCore& c) {
    c.tasks().decreaseRequirement(1);
    if (req.bindsCores()) c.affinityTasks().decreaseRequirement(1);
  });
}

// The name speaks of free resources while the counters hold used ones, so taking resources away
// raises the counts, here with the last virtual space as bound. increaseRealResources is the exact
// reverse.
void cmPCoreManager::decreaseRealResources(CpuUsage* u, const PCoreReq& req) {
  const int32_t last = virtual_spaces()->last();
  forCoresMet(u, [&](cmPCore& c) {
    c.tasks().increaseReal(1, last);
    if (req.bindsCores()) c.affinityTasks().increaseReal(1, last);
  });
}

void cmPCoreManager::increaseRealResources(CpuUsage* u, const PCoreReq& req) {
  const int32_t last = virtual_spaces()->last();
  forCoresMet(u, [&](cmPCore& c) {
    c.tasks().decreaseReal(1, last);
    if (req.bindsCores()) c.affinityTasks().decreaseReal(1, last);
  });
}

void cmPCoreManager::initializeVirtualResources(int32_t k) {
  for (int i = 0; i < _cores.size(); ++i) {
    pcore(i)->tasks().resetVirtual(k);
    pcore(i)->affinityTasks().resetVirtual(k);
  }
}

// Unlike the CpuUsage forms above, this one and the three like it pass the call on under the same
// name and leave the direction to ResourceAmount.
void cmPCoreManager::decreaseVirtualResourcesByRequirements() {
  for (int i = 0; i < _cores.size(); ++i) {
    pcore(i)->tasks().decreaseVirtualResourcesByRequirements();
    pcore(i)->affinityTasks().decreaseVirtualResourcesByRequirements();
  }
}

void cmPCoreManager::increaseVirtualResourcesByRequirements() {
  for (int i = 0; i < _cores.size(); ++i) {
    pcore(i)->tasks().increaseVirtualResourcesByRequirements();
    pcore(i)->affinityTasks().increaseVirtualResourcesByRequirements();
  }
}

void cmPCoreManager::decreaseRealResourcesByRequirements() {
  for (int i = 0; i < _cores.size(); ++i) {
    pcore(i)->tasks().decreaseRealResourcesByRequirements();
    pcore(i)->affinityTasks().decreaseRealResourcesByRequirements();
  }
}

void cmPCoreManager::increaseRealResourcesByRequirements() {
  for (int i = 0; i < _cores.size(); ++i) {
    pcore(i)->tasks().increaseRealResourcesByRequirements();
    pcore(i)->affinityTasks().increaseRealResourcesByRequirements();
  }
}

// Picks the lowest cpc CPUs of each core that has that many to offer, and nothing from the others.
// With cpc 2, a core of CPUs 4-7 whose CPU 4 is in use gives 5 and 6. Mode 1 disregards current
// use. The mask is empty when cpc is 0 or less, or when there is no CPU manager.
BitArray cmPCoreManager::getCpusPerPCoreMask(int32_t cpc, int32_t mode) const {
  cmCpuManager* cpu = _affinity ? _affinity->cpuMgr() : nullptr;
  BitArray mask(cpu ? cpu->cpuCount() : 0);
  if (cpc <= 0 || !cpu) return mask;
  BitArray used = cpu->usedInRange();
  for (int i = 0; i < _cores.size(); ++i) {
    BitArray c = _cores[i]->cpus() & cpu->availCpus();
    if (mode != 1) c -= used;
    if (c.ones() < cpc) continue;
    int taken = 0;
    for (int b = c.next_set(0); b >= 0 && taken < cpc; b = c.next_set(b + 1), ++taken) mask.set(b);
  }
  return mask;
}

// Adds the cores' CPUs to what set already contains; set may grow to the machine's CPU count but
// is not cleared or shortened.
void cmPCoreManager::getPCoreCpuArray(const SimpleVector<VtPCore*>& cores, BitArray& set) const {
  cmCpuManager* cpu = _affinity ? _affinity->cpuMgr() : nullptr;
  int n = cpu ? cpu->cpuCount() : 0;
  if (set.size() < n) set.resize(n);
  for (int i = 0; i < cores.size(); ++i) set |= cores[i]->cpus();
}

// Returns how many tasks can be placed, at least needed, or 0. The placements found are left in
// usages for the caller. count_met is written only at the last exit, where it tells how many tasks
// did fit, so the caller must give it a value beforehand.
int32_t cmPCoreManager::check_usage(const PCoreReq& req, int32_t needed, int32_t wanted,
                                    SimpleVector<CpuUsage*>& usages, const BitArray* mask,
                                    int32_t mode, int32_t& count_met) {
  dprintfx(D_SCHED_TRACE, "cmPCoreManager::check_usage: Entered\n");
  cmCpuManager* cpu = _affinity ? _affinity->cpuMgr() : nullptr;
  const int32_t smt = _affinity ? _affinity->get_smt_state() : SMT_DISABLED;
  const bool consumable = _affinity && _affinity->isConsumableCpusEnabled();
  const char* what = "processor core affinity";
  if (req._non_core == 0 && smt == SMT_NOT_SUPPORT) {
    StepScheduleResult::storeMachineResult(796, kUnmetTwoBlanks, what,
                                           "SMT is not support on this machine", 0, needed);
    return exitWith(169, 0);
  }
  // A null mask means no restriction, whereas a mask that is given but empty leaves no CPU to use.
  if (mask && mask->empty()) {
    StepScheduleResult::storeMachineResult(
        815,
        "This machine cannot meet the \" %s \" request of this step. The number of tasks "
        "meeting the requirement = %d, needed = %d .\n",
        what, 0, needed);
    return exitWith(179, 0);
  }
  if (req._cpus_per_core != 0 && smt != SMT_ENABLED && smt != SMT_ON) {
    StepScheduleResult::storeMachineResult(796, kUnmetOneBlank, what,
                                           "SMT is not enabled on this machine", 0, needed);
    return exitWith(189, 0);
  }
  if (!cpu) return exitWith(189, 0);
  // Kind 1 counts in whole cores, the others in CPUs. With SMT disabled a request for CPUs is
  // handled as one for cores.
  const int32_t kind =
      (req._affinity_kind == PCoreReq::AFFINITY_CPU && smt == SMT_DISABLED) ? 1 : req._affinity_kind;
  const BitArray used = cpu->usedInRange();
  // This exit grants all the wanted tasks without a search and adds nothing to usages.
  if (mode == 1 && (!consumable || req._non_core)) return exitWith(279, wanted);
  const int32_t first_cpus = firstCoreCpus();
  if (first_cpus < req._cpus_per_core && req._non_core == 0) {
    dprintfx(D_AFFINITY, "AFNT:#cmPCoreManager# not enough processor cores with sufficient cpus \n");
    StepScheduleResult::storeMachineResult(796, kUnmetTwoBlanks, what,
                                           "The number of cpus per core requested cannot be met",
                                           0, needed);
    return exitWith(297, 0);
  }
  const bool smt_on = smt == SMT_ENABLED || smt == SMT_ON;
  // With SMT on, the CPUs of the requested cores must cover the threads: 2 cores of 4 CPUs give 8,
  // too few for 10 threads. With SMT disabled each core counts for one thread.
  if ((smt_on && first_cpus * req._count < req._parallel_threads) ||
      (smt == SMT_DISABLED && req._count < req._parallel_threads)) {
    dprintfx(D_AFFINITY,
             "AFNT:#cmPCoreManager# Not enough processor cores with sufficient cpus to bind all "
             "Parallel Threads. \n");
    StepScheduleResult::storeMachineResult(
        791, kUnmetTwoBlanks, "Parallel Threads",
        "The number of cpus from requested Cores are not enough to bind requested Parallel "
        "Threads",
        0, needed);
    return exitWith(308, 0);
  }

  int32_t k, c = 0;
  // k is the number of cores one combination holds, c the CPUs one task needs. For kind 1, c is
  // only known once a combination is chosen. Otherwise, 6 CPUs at 2 per core need k = 3; with no
  // per-core figure and 4 CPUs in the first core, 6 / 4 rounds up to k = 2.
  if (kind == 1) {
    k = req._count > 1 ? req._count : 1;
  } else {
    c = req._count > 1 ? req._count : 1;
    int32_t d = req._cpus_per_core == 0 ? first_cpus
                                        : (req._cpus_per_core < first_cpus ? req._cpus_per_core
                                                                           : first_cpus);
    k = d > 0 ? static_cast<int32_t>(std::ceil(static_cast<float>(c) / static_cast<float>(d))) : 1;
    if (k < 1) k = 1;
  }

  // Cores that cannot supply the per-core CPUs are dropped before the search, which keeps the
  // number of combinations down. With fewer than k left, found stays 0 and the search is skipped.
  const int32_t min_cpus = req._cpus_per_core > 1 ? req._cpus_per_core : 1;
  std::vector<cmPCore*> cands;
  for (int i = 0; i < _cores.size(); ++i) {
    BitArray cc = _cores[i]->cpus();
    if (mode != 1) cc -= used;
    if (mask) cc &= *mask;
    if (cc.ones() >= min_cpus) cands.push_back(pcore(i));
  }
  int32_t found = 0;
  if (static_cast<int32_t>(cands.size()) >= k) {
    for (cmPCore* p : cands) p->setTasksRunningAcc(0);
    std::vector<cmPCore*> comb(cands.begin(), cands.begin() + k);
    const BitArray per_core = getCpusPerPCoreMask(req._cpus_per_core, mode);
    bool done = false;
    for (int step = 0;; ++step) {
      if (step >= kMaxSteps) {
        dprintfx(D_AFFINITY,
                 "AFNT:#cmPCoreManager# The maximium iterations over processor core "
                 "combinations reached. Could not find enough processor cores.\n");
        break;
      }
      BitArray s(cpu->cpuCount());
      for (cmPCore* p : comb) s |= p->cpus();
      if (req._cpus_per_core != 0) s &= per_core;
      // c is taken before the mask is applied, so the mask may not cut into the chosen cores: two
      // cores of 4 CPUs give c = 8, and a mask that removes one CPU leaves 7 and rejects the
      // combination.
      if (kind == 1) c = s.ones();
      if (mask) s &= *mask;
      int32_t n = 0;
      if (s.ones() >= c && c >= 1) {
        n = cpu->check_usage(c, 1, wanted, usages, &s, mode);
        found += n;
      }
      if (found >= wanted) done = true;
      bool more = true;
      // Cores that received tasks leave the candidates, so no core serves two combinations, and
      // the search starts over with the first k that remain. Erasing is sound because comb holds
      // only members of cands.
      if (n != 0) {
        for (cmPCore* p : comb) {
          p->setTasksRunningAcc(p->tasksRunningAcc() + 1);
          cands.erase(std::find(cands.begin(), cands.end(), p));
        }
        if (static_cast<int32_t>(cands.size()) < k) more = false;
        else comb.assign(cands.begin(), cands.begin() + k);
      } else if (!next_combination(cands.begin(), cands.end(), comb.begin(), comb.end(), k)) {
        // When every combination of k cores has failed, kind 2 tries larger ones: with 4
        // candidates and k = 2, the six pairs come first, then the triples, then all four. The
        // step limit runs on across the sizes.
        if (kind == 2 && k < static_cast<int32_t>(cands.size())) {
          ++k;
          comb.assign(cands.begin(), cands.begin() + k);
        } else {
          more = false;
        }
      }
      if (!more || done) break;
    }
  }
  if (found >= needed) return exitWith(649, found);

  // Too few tasks fit, so the partial placements are given back before the second attempt, or they
  // would be mixed with its results.
  releaseCpuUsages(usages, "cmPCoreManager::check_usage");
  // A request that accepts CPUs outside the core rules gets a second try over all CPUs the mask
  // allows. Here needed is the minimum, whereas each combination above was asked for as little as
  // one task.
  if (req._non_core) {
    int32_t cpt = smt_on ? req.cpuReq(first_cpus) : req._count;
    found = cpu->check_usage(cpt, needed, wanted, usages, mask, mode);
    if (found >= needed) return exitWith(649, found);
    releaseCpuUsages(usages, "cmPCoreManager::check_usage");
  }
  count_met = found;
  StepScheduleResult::storeMachineResult(796, kUnmetTwoBlanks, what,
                                         "not enough processor cores available on this machine",
                                         found, needed);
  return exitWith(649, 0);
}
