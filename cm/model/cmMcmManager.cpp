/*
 * Decides how many task sets of a step fit on a machine's MCMs under its memory and adapter
 * affinity request, and keeps the count of task sets per MCM. check_usage first fits task sets
 * into each MCM alone, then walks through MCMs and combinations of them, taking usages from a
 * Search that lives for the one call. When a pass finds too few, it relaxes the preferences one at
 * a time and starts over. The fit tests reach the CPU, core and adapter managers through
 * _affinity, so setAffinity has to come first; without it check_usage answers -2.
 */
#include "cm/model/cmMcmManager.h"

#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"

#include <algorithm>
#include <cstring>

#include "log/Printer.h"
#include "model/RSetReq.h"
#include "model/StepScheduleResult.h"
#include "cm/model/cmMachineAffinity.h"
#include "cm/model/next_combination.h"

namespace {
// Bound of the combination search; each round takes a task set or moves on, so it ends
// long before this on any real machine.
constexpr int kMaxRounds = 10002;

// With either option adapters put no limit on the count, so they are neither asked nor subtracted.
bool adaptersUncounted(int32_t adp) { return adp == McmReq::ADP_NONE || adp == McmReq::ADP_OTHER; }

int32_t exitWith(int line, int32_t result) {
  dprintfx(D_SCHED_TRACE, "cmMcmManager::check_usage: Exiting(%d)\n", line);
  return result;
}
}  // namespace

// Working state of one check_usage, indexed by MCM id.
struct cmMcmManager::Search {
  // Task sets that still fit in each MCM alone. The vectors run up to the highest id: ids 0 and 3
  // give four entries, of which 1 and 2 stay zero.
  std::vector<int32_t> cpu_count;
  std::vector<SimpleVector<CpuUsage*>> usages;
  std::vector<int32_t> adp_count;
  bool adapters_counted = false;
  // Ids in VtMcm order, kept apart because getNextMultiMcmCombination re-sorts the candidates by
  // number; each relaxation copies them back.
  std::vector<int32_t> sorted_ids;
  std::vector<int32_t> candidates;
  // Usages that may span MCMs, filled by check_createMultiMcmsUsages and emptied by the next
  // collectMcmUsages.
  SimpleVector<CpuUsage*> multi;
  BitArray taken;
  bool tracking = false;
  // The options in force for the current pass; these loosen, while the request keeps what was
  // asked.
  int32_t wmem = 0;
  int32_t wadp = 0;

  bool valid(int32_t id) const { return id >= 0 && id < static_cast<int32_t>(cpu_count.size()); }
};

cmMcmManager::~cmMcmManager() = default;

McmManager* cmMcmManager::allocMcmMgr() { return new cmMcmManager(); }

void cmMcmManager::setAffinity(cmMachineAffinity* a) {
  _affinity = a;
  // Reaches just the MCMs listed at the time of the call.
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->setAffinity(a);
}

// A task set counts in full on every MCM it touches: with MCMs of CPUs 0-3 and 4-7, a usage of
// CPUs 3 and 4 calls fn for both. A null usage changes nothing.
template <class F>
void cmMcmManager::forMcmsMet(CpuUsage* u, F fn) {
  if (!u) return;
  for (int i = 0; i < _mcms.size(); ++i)
    if (_mcms[i]->cpus().intersects(u->cpuBArray())) fn(*cmmcm(i));
}

void cmMcmManager::initializeRequirementsOnResources() {
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->tasks().resetRequirement();
}

void cmMcmManager::increaseRequirementsOnResources(CpuUsage* u) {
  forMcmsMet(u, [](cmMcm& m) { m.tasks().increaseRequirement(1); });
}

void cmMcmManager::decreaseRequirementsOnResources(CpuUsage* u) {
  forMcmsMet(u, [](cmMcm& m) { m.tasks().decreaseRequirement(1); });
}

// The MCM's amount counts task sets in use, so taking resources away raises it;
// increaseRealResources lowers it for the same reason.
void cmMcmManager::decreaseRealResources(CpuUsage* u) {
  const int32_t last = virtual_spaces()->last();
  forMcmsMet(u, [&](cmMcm& m) { m.tasks().increaseReal(1, last); });
}

void cmMcmManager::increaseRealResources(CpuUsage* u) {
  const int32_t last = virtual_spaces()->last();
  forMcmsMet(u, [&](cmMcm& m) { m.tasks().decreaseReal(1, last); });
}

void cmMcmManager::initializeVirtualResources(int32_t k) {
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->tasks().resetVirtual(k);
}

void cmMcmManager::decreaseVirtualResourcesByRequirements() {
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->tasks().decreaseVirtualResourcesByRequirements();
}

void cmMcmManager::increaseVirtualResourcesByRequirements() {
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->tasks().increaseVirtualResourcesByRequirements();
}

void cmMcmManager::decreaseRealResourcesByRequirements() {
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->tasks().decreaseRealResourcesByRequirements();
}

void cmMcmManager::increaseRealResourcesByRequirements() {
  for (int i = 0; i < _mcms.size(); ++i) cmmcm(i)->tasks().increaseRealResourcesByRequirements();
}

// The union of the CPUs of the given MCMs, sized to the machine. Ids with no MCM add nothing, and
// without a CPU manager the set has size zero.
void cmMcmManager::mcmsCpuArray(const std::vector<int32_t>& ids, BitArray& set) const {
  cmCpuManager* cpu = _affinity ? _affinity->cpuMgr() : nullptr;
  set.reset(cpu ? cpu->cpuCount() : 0);
  for (int32_t id : ids)
    if (VtMcm* m = getMCM(id)) set |= m->cpus();
}

// Counts the task sets the adapters of one MCM can serve, stopping once wanted is reached. A
// request without an adapter name gets 0.
int32_t cmMcmManager::checkAffinityAdapterUsage(const McmReq& req, int32_t wanted, VtMcm* mcm,
                                                int32_t mode) const {
  if (!req.adpReqName() || !mcm) return 0;
  VtMachine* m = _affinity ? _affinity->machine() : nullptr;
  if (!m) return 0;
  // The switch adapters attached to the MCM, those of adapter managers included.
  struct Sum : AdapterFunctor {
    int32_t wanted, mode, id, sum = 0;
    Sum(int32_t w, int32_t md, int32_t i) : wanted(w), mode(md), id(i) {}
    int operator()(VtSwitchAdapter* a) override {
      // Each adapter is asked only for what is still open: with 4 wanted and 3 served by the
      // first, the second is asked for 1. The return value says whether more are needed.
      sum += a->check_affinity_usage(wanted - sum, mode, id);
      return sum < wanted;
    }
  } sum(wanted, mode, mcm->mcmId());
  for (int i = 0; i < m->adapterCount() && sum.sum < wanted; ++i) {
    VtAdapter* a = m->adapter(i);
    if (!a) continue;
    if (a->sub_type() == VT_TYPE_SWITCH_ADAPTER) sum(static_cast<VtSwitchAdapter*>(a));
    else if (a->sub_type() == VT_TYPE_ADAPTER_MANAGER) static_cast<VtAdapterManager*>(a)->traverse(sum);
  }
  dprintfx(D_AFFINITY, "AFNT:#McmManager# adapters of MCM %d on %s serve %d task sets.\n", mcm->mcmId(),
           _affinity->name().c_str(), sum.sum);
  return sum.sum;
}

// The one place that picks who judges the fit: the CPU manager with the plain CPU request, the CPU
// manager with the core request's count, or the core manager. A null mask leaves the fit
// unrestricted. The build flag goes to the CPU manager alone, so callers release the usages
// whatever they passed.
int32_t cmMcmManager::fitTest(const McmReq& req, bool smt_unsupported_only, int32_t wanted,
                              SimpleVector<CpuUsage*>& usages, const BitArray* mask,
                              int32_t mode, int32_t& core_count_met, bool build) {
  cmCpuManager* cpu = _affinity->cpuMgr();
  cmPCoreManager* cores = _affinity->pcoreMgr();
  const RSetReq* rset = req.owner();
  PCoreReq none;
  const PCoreReq& pc = rset ? rset->pcoreReq() : none;
  const int32_t smt = _affinity->get_smt_state();
  // Whether threads are left out of account: the count-only query does so just for machines
  // without SMT support, the full search also when SMT is neither enabled nor on.
  const bool cpu_count_only = smt_unsupported_only ? smt == SMT_NOT_SUPPORT
                                                   : (smt != SMT_ENABLED && smt != SMT_ON);
  if (pc._affinity_kind == PCoreReq::AFFINITY_NONE)
    return cpu->check_usage(req.cpuReq(), 1, wanted, usages, mask, mode, build);
  if ((cpu_count_only && pc._cpus_per_core == 0) || !cores)
    return cpu->check_usage(pc._count, 1, wanted, usages, mask, mode, build);
  return cores->check_usage(pc, 1, wanted, usages, mask, mode, core_count_met);
}

// Fits up to wanted task sets into each MCM independently, so the counts may add up to more than
// wanted; collectMcmUsages does the capping.
void cmMcmManager::createSingleMcmUsages(Search& s, const McmReq& req, int32_t wanted,
                                         int32_t mode) {
  for (int i = 0; i < _mcms.size(); ++i) {
    VtMcm* m = _mcms[i];
    int32_t id = m->mcmId();
    if (!s.valid(id)) continue;
    int32_t unused = 0;
    const BitArray mask = m->cpus();
    s.cpu_count[id] = fitTest(req, false, wanted, s.usages[id], &mask, mode, unused);
    if (s.adapters_counted) s.adp_count[id] = checkAffinityAdapterUsage(req, wanted, m, mode);
  }
}

int32_t cmMcmManager::checkSingleMcmUsages(const Search& s, const std::vector<int32_t>& comb) const {
  if (comb.empty()) return 0;
  int32_t cpus = 0, adps = 0;
  for (int32_t id : comb) {
    if (!s.valid(id)) continue;
    cpus += s.cpu_count[id];
    adps += s.adp_count[id];
  }
  if (adaptersUncounted(s.wadp)) return cpus;
  // A task set needs both a CPU fit and an adapter: 5 CPU fits with 3 adapter fits give 3.
  return std::min(cpus, adps);
}

// Adds usages that may cross the MCMs of the combination. It answers 0 until the memory preference
// has been relaxed, and also while adapters are still required.
int32_t cmMcmManager::check_createMultiMcmsUsages(Search& s, const McmReq& req,
                                                  const std::vector<int32_t>& comb,
                                                  int32_t wanted, int32_t mode) {
  if (s.wmem == McmReq::MEM_NONE || s.wadp == McmReq::ADP_REQ) return 0;
  if (s.wmem != McmReq::MEM_PREF && s.wadp != McmReq::ADP_PREF) return 0;
  BitArray mask;
  mcmsCpuArray(comb, mask);
  // CPUs of usages chosen in earlier rounds must not be offered again.
  mask -= s.taken;
  int32_t unused = 0;
  const int before = s.multi.size();
  int32_t n = fitTest(req, false, wanted, s.multi, &mask, mode, unused);
  // Only the usages just added are tagged, each with the MCMs its own CPUs lie on, which can be
  // fewer than the combination holds.
  for (int i = before; i < s.multi.size(); ++i) {
    SimpleVector<int32_t> ids(0, 2);
    getMcmIds(s.multi[i]->cpuBArray(), ids);
    s.multi[i]->addMcmIds(ids);
  }
  return n;
}

// Takes up to count task sets, first from the single-MCM lists and then from the spanning usages,
// and lowers the remaining counts. With count 3, two single fits and one spanning usage it answers
// 3. Wrappers go to out only in mode 0; other modes just count.
int32_t cmMcmManager::collectMcmUsages(Search& s, const McmReq&, const std::vector<int32_t>& comb,
                                       int32_t count, int32_t mode, SimpleVector<RSetUsage*>& out) {
  // limit caps what the single-MCM lists may give; spanning usages can fill the rest up to count.
  int32_t limit = count, cpus = 0, adps = 0;
  for (int32_t id : comb)
    if (s.valid(id)) {
      cpus += s.cpu_count[id];
      adps += s.adp_count[id];
    }
  limit = std::min(limit, cpus);
  if (s.wadp == McmReq::ADP_REQ) limit = std::min(limit, adps);
  const bool count_adapters = !adaptersUncounted(s.wadp);

  SimpleVector<CpuUsage*> picked(0, 4);
  int32_t taken = 0, adp_taken = 0;
  for (int32_t id : comb) {
    if (!s.valid(id)) continue;
    SimpleVector<CpuUsage*>& list = s.usages[id];
    while (taken < limit) {
      if (mode == 0) {
        // This MCM is used up; the loop moves on to the next one of the combination.
        if (list.size() == 0) break;
        CpuUsage* u = list[0];
        list.remove(0);
        // Moving the usage from the list to picked moves the list's reference along with it.
        u->addMcmId(id);
        if (s.tracking) s.taken |= u->cpuBArray();
        picked.insert(u);
      }
      ++taken;
      --s.cpu_count[id];
    }
    if (count_adapters) {
      while (adp_taken < limit) {
        if (mode == 0 && s.adp_count[id] == 0) break;
        ++adp_taken;
        --s.adp_count[id];
      }
    }
  }
  for (int i = 0; i < s.multi.size(); ++i) {
    CpuUsage* u = s.multi[i];
    // Single-MCM usages picked above may already hold some of these CPUs, as the lists were built
    // independently. An overlapping or surplus usage is released at once.
    if (taken < count && (!s.tracking || !u->cpuBArray().intersects(s.taken))) {
      picked.insert(u);
      ++taken;
    } else {
      u->rel_ref("cmMcmManager::collectMcmUsages");
    }
  }
  s.multi.clear();
  if (!count_adapters) {
    count = taken;
  } else {
    // Spanning task sets use adapters too, so whatever the combination has left is charged for
    // them.
    if (count > adp_taken) {
      for (int32_t id : comb) {
        if (!s.valid(id)) continue;
        while (adp_taken < count && s.adp_count[id] > 0) {
          ++adp_taken;
          --s.adp_count[id];
        }
      }
    }
    // Required adapters cap the answer; preferred ones do not, so a task set without an adapter
    // still counts.
    count = s.wadp == McmReq::ADP_REQ ? std::min(taken, adp_taken) : taken;
  }
  if (mode == 0) {
    // Picked usages beyond count get no wrapper and go away with the release below.
    for (int32_t i = 0; i < count && i < picked.size(); ++i) {
      if (s.tracking) s.taken |= picked[i]->cpuBArray();
      out.insert(new RSetUsage(picked[i]));
    }
  }
  // The wrappers hold their own references; every picked usage gives its list's one back.
  releaseCpuUsages(picked, "cmMcmManager::collectMcmUsages");
  return count;
}

// Steps to the candidate after comb[0] and answers false at the last one. comb must not be empty.
bool cmMcmManager::getNextSingleMcmCombination(const Search& s, std::vector<int32_t>& comb) const {
  auto it = std::find(s.candidates.begin(), s.candidates.end(), comb[0]);
  if (it == s.candidates.end() || it + 1 == s.candidates.end()) return false;
  comb[0] = *(it + 1);
  return true;
}

bool cmMcmManager::getNextMultiMcmCombination(Search& s, std::vector<int32_t>& comb) const {
  // Stepping needs both ranges in ascending order, and the candidates may still be in VtMcm order
  // here.
  std::sort(s.candidates.begin(), s.candidates.end());
  std::sort(comb.begin(), comb.end());
  const int k = static_cast<int>(comb.size());
  if (next_combination(s.candidates.begin(), s.candidates.end(), comb.begin(), comb.end(), k))
    return true;
  // No combination of this size is left, so go on with the first one of the next size: for
  // candidates 0, 1, 2 the pair {1,2} is followed by {0,1,2}.
  if (k < static_cast<int>(s.candidates.size())) {
    comb.assign(s.candidates.begin(), s.candidates.begin() + k + 1);
    return true;
  }
  return false;
}

// Names what ran short, judged by the counts left after the search. check_usage compares the
// result with the plain "memory/adapter affinity" text, so the wording must match in both places.
const char* cmMcmManager::determineLackingResource(const Search& s, const McmReq& req) const {
  bool cpu_short = false;
  // A CPU shortage is reported only for a request without a memory option, and only if no MCM has
  // a fit left.
  if (req._mem_option == McmReq::MEM_NONE) {
    cpu_short = true;
    for (int32_t n : s.cpu_count)
      if (n != 0) cpu_short = false;
  }
  if (req._adapter_option != McmReq::ADP_REQ)
    return cpu_short ? "memory/adapter affinity(cpu)" : "memory/adapter affinity";
  bool some_adapter = false;
  for (int32_t n : s.adp_count)
    if (n != 0) some_adapter = true;
  if (some_adapter) return cpu_short ? "memory/adapter affinity(cpu)" : "memory/adapter affinity";
  return cpu_short ? "memory/adapter affinity(cpu & adapter)" : "memory/adapter affinity(adp)";
}

void cmMcmManager::deleteSingleMcmUsages(Search& s) const {
  for (SimpleVector<CpuUsage*>& list : s.usages) releaseCpuUsages(list, "cmMcmManager::check_usage");
  s.usages.clear();
}

// Answers 0 when the request is met or was a mere preference, 1 when another fabric is worth
// trying, -1 when it cannot be met and -2 when no CPU fits or the managers are not set. Finding
// wanted task sets ends the search; needed is the least that counts as success. relaxed_count
// comes back negative for task sets placed under a relaxed preference.
int32_t cmMcmManager::check_usage(const McmReq& req, int32_t needed, int32_t wanted,
                                  SimpleVector<RSetUsage*>& out, VtMcm*, int32_t mode,
                                  int32_t& count_met, int32_t& relaxed_count) {
  dprintfx(D_SCHED_TRACE, "cmMcmManager::check_usage: Entered\n");
  if (!_affinity || !_affinity->cpuMgr()) {
    count_met = 0;
    return exitWith(414, -2);
  }
  cmCpuManager* cpu = _affinity->cpuMgr();
  const string& name = _affinity->name();
  const RSetReq* rset = req.owner();
  PCoreReq none;
  const PCoreReq& pc = rset ? rset->pcoreReq() : none;
  const int32_t first_cpus = _affinity->pcoreMgr() ? _affinity->pcoreMgr()->firstCoreCpus() : 0;
  Search s;
  // CPUs are kept apart between usages only if the step asks for CPUs and the machine accounts for
  // them.
  s.tracking = rset && rset->cpuReq(first_cpus) != 0 && _affinity->isConsumableCpusEnabled();

  // Shortcut for mode 1: with a memory option and no required adapters, MCM borders do not limit
  // the count. Without CPU tracking all wanted task sets are granted unseen; otherwise the whole
  // machine is fitted at once.
  if (mode == 1 && req._mem_option != McmReq::MEM_NONE && req._adapter_option != McmReq::ADP_REQ) {
    if (!s.tracking) {
      count_met = wanted;
    } else {
      // Only the count is asked for: the CPU fit test builds no usage.
      SimpleVector<CpuUsage*> tmp(0, 4);
      count_met = fitTest(req, true, wanted, tmp, nullptr, mode, relaxed_count, false);
      releaseCpuUsages(tmp, "cmMcmManager::check_usage");
    }
    return exitWith(175, count_met > 0 ? 0 : -1);
  }

  const int n = _mcms.size();
  int32_t max_id = -1;
  for (int i = 0; i < n; ++i) max_id = std::max(max_id, _mcms[i]->mcmId());
  s.cpu_count.assign(max_id + 1, 0);
  s.usages.resize(max_id + 1);
  s.adp_count.assign(max_id + 1, 0);
  s.adapters_counted = !adaptersUncounted(req._adapter_option);
  s.taken.reset(cpu->cpuCount());
  createSingleMcmUsages(s, req, wanted, mode);
  // Summed before anything is taken, so that a failure can tell lack of CPUs from lack of
  // affinity.
  int32_t total = 0;
  for (int32_t c : s.cpu_count) total += c;
  std::vector<VtMcm*> order;
  for (int i = 0; i < n; ++i) order.push_back(_mcms[i]);
  // MCMs are tried in VtMcm's order; equal ones keep their list order.
  std::stable_sort(order.begin(), order.end(), [](VtMcm* a, VtMcm* b) { return *a < *b; });
  for (VtMcm* m : order) s.sorted_ids.push_back(m->mcmId());
  s.candidates = s.sorted_ids;
  std::vector<int32_t> comb;
  if (!s.candidates.empty()) comb.push_back(s.candidates[0]);

  // Preferred adapters are treated as required in the first pass, so the best placement is tried
  // before any relaxing.
  s.wadp = adaptersUncounted(req._adapter_option) ? req._adapter_option : McmReq::ADP_REQ;
  s.wmem = ((req._mem_option == McmReq::MEM_REQ && req._adapter_option == McmReq::ADP_NONE) ||
            (req._mem_option == McmReq::MEM_OTHER && req._adapter_option == McmReq::ADP_OTHER))
               ? req._mem_option
               : McmReq::MEM_NONE;

  int32_t found = 0, relaxed = 0, fail = 0;
  bool done = false;
  for (int round = 0; !comb.empty() && round < kMaxRounds; ++round) {
    int32_t v = checkSingleMcmUsages(s, comb);
    // Spanning usages are built only when the single fits of a multi-MCM combination leave the
    // request short.
    if ((s.wmem == McmReq::MEM_PREF || s.wadp == McmReq::ADP_PREF) && v + found < wanted &&
        comb.size() > 1)
      v += check_createMultiMcmsUsages(s, req, comb, wanted, mode);
    if (v < 1) {
      ++fail;
    } else {
      // Cyclic placement takes one task set per MCM and visit: 3 wanted on two MCMs go to the
      // first, the second and the first again.
      if (req._placement_option == McmReq::PLACE_CYCLE && comb.size() == 1) v = 1;
      int32_t took = collectMcmUsages(s, req, comb, std::min(v, wanted - found), mode, out);
      if (s.wmem == McmReq::MEM_PREF || s.wadp == McmReq::ADP_PREF ||
          (req._adapter_option == McmReq::ADP_PREF && s.wadp == McmReq::ADP_NONE))
        relaxed += took;
      found += took;
      // Offsets the misses, so fail reaches n only when a whole pass over the MCMs gave nothing.
      --fail;
    }
    if (found >= wanted) {
      done = true;
      break;
    }
    bool next = false;
    if (comb.size() == 1) {
      next = getNextSingleMcmCombination(s, comb);
      // Wraps round to the first MCM unless the last pass was fruitless; without that test the
      // cycle would run on until kMaxRounds.
      if (!next && req._placement_option == McmReq::PLACE_CYCLE && fail < n) {
        comb.assign(1, s.candidates[0]);
        fail = 0;
        next = true;
      }
    }
    if (!next && (s.wmem == McmReq::MEM_PREF || s.wadp == McmReq::ADP_PREF) &&
        s.candidates.size() > 1) {
      // Pairs are tried one by one, then the first triple, then all MCMs together. With five MCMs
      // the triple is followed directly by the set of five, which keeps the number of rounds low.
      if (comb.size() <= 2) {
        next = getNextMultiMcmCombination(s, comb);
      } else if (comb.size() < s.candidates.size()) {
        comb = s.candidates;
        next = true;
      }
    }
    if (next) continue;
    // Relax the preferences in their fixed order and search again.
    if (req._adapter_option == McmReq::ADP_PREF && s.wadp == McmReq::ADP_REQ)
      s.wadp = McmReq::ADP_PREF;
    else if (req._mem_option == McmReq::MEM_PREF && s.wmem == McmReq::MEM_NONE)
      s.wmem = McmReq::MEM_PREF;
    else if (req._adapter_option == McmReq::ADP_PREF && s.wadp == McmReq::ADP_PREF)
      s.wadp = McmReq::ADP_NONE;
    else
      break;
    // The new pass starts at the first MCM again but keeps what was found so far, as the counts
    // and lists are already reduced.
    s.candidates = s.sorted_ids;
    comb.assign(1, s.candidates[0]);
    fail = 0;
  }
  releaseCpuUsages(s.multi, "cmMcmManager::check_usage");
  // Only the lists go; cpu_count and adp_count stay for determineLackingResource.
  deleteSingleMcmUsages(s);
  // Three task sets placed under a relaxed preference give -3. The failure path below replaces
  // this with a combination size or 0.
  relaxed_count = -relaxed;

  // Fewer than wanted is still a success from needed on: with 8 wanted, 4 needed and 5 found,
  // count_met is 5.
  if (done || found >= needed) {
    dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
             name.c_str(), found);
    count_met = found;
    return exitWith(421, 0);
  }
  const char* reason = determineLackingResource(s, req);
  relaxed_count = std::strcmp(reason, "memory/adapter affinity") == 0
                      ? static_cast<int32_t>(comb.size())
                      : 0;
  const char* smt_text = enum_to_string(static_cast<SmtStateType>(_affinity->get_smt_state()));
  const bool preference =
      (req._mem_option == McmReq::MEM_PREF && req._adapter_option != McmReq::ADP_REQ) ||
      (req._mem_option != McmReq::MEM_NONE && req._mem_option != McmReq::MEM_PREF &&
       req._adapter_option == McmReq::ADP_PREF);
  // An unmet preference does not rule the machine out: the usages found stay in out and the answer
  // is 0, though count_met is below needed. A step with core affinity does not get this leniency.
  if (preference && pc._affinity_kind == PCoreReq::AFFINITY_NONE) {
    StepScheduleResult::storeMachineResult(
        814,
        "The \" %s \"  preference of this job step cannot be satisfied on this machine. The "
        "resource preference can be satisfied for only %d of the %d tasks requested. This job "
        "step can run on this machine because the request is a preference. The SMT status for "
        "this machine is \" %s \". \n",
        reason, 0, needed, smt_text);
    dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
             name.c_str(), found);
    count_met = found;
    return exitWith(421, 0);
  }
  // A refused request hands back no usages, matching the count_met of 0 below.
  deleteRSetUsages(out);
  StepScheduleResult::storeMachineResult(
      815,
      "The \" %s \"  requirement of this job step cannot be satisfied by this machine. The "
      "resource requirement can be satisfied for only %d of the %d tasks requested. The SMT "
      "status for this machine is \" %s \". \n",
      reason, 0, needed, smt_text);
  int32_t result;
  // Enough single-MCM fits existed at the start, so CPUs were not what stopped the search. For
  // "sn_single" the answer 1 sets this case apart, since another fabric may still do.
  if (total >= needed) {
    const char* adp = req.adpReqName();
    if (adp && std::strcmp(adp, "sn_single") == 0) {
      dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient, try next fabric.\n",
               name.c_str());
      result = 1;
    } else {
      dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! CPU resource is sufficient. (%s)\n",
               name.c_str(), adp ? adp : "<NULL>");
      result = -1;
    }
  } else if (total > 0) {
    dprintfx(D_NEGOTIATE,
             "AFNT:#McmManager# FAIL on machine %s! CPU resource is not sufficient, %d (can "
             "provid) < %d (minimal required).\n",
             name.c_str(), found, needed);
    result = -1;
  } else {
    dprintfx(D_NEGOTIATE, "AFNT:#McmManager# FAIL on machine %s! NO free CPU resource.\n", name.c_str());
    result = -2;
  }
  count_met = 0;
  return exitWith(414, result);
}
