/*
 * Ties one machine's CPU, MCM and core managers together and passes work through them. A new
 * description is validated first and then either replaces the one in force or is deleted, so the
 * managers installed belong to one description. Accounting calls go to the managers present, CPU
 * first, then MCM, then core. checkRSetUsage compares the step's request type with the machine's,
 * picks one path, and leaves the counting of task sets to that path's manager.
 * registerAffinityAllocators has to run before a description is built, because setDescription
 * takes only the classes those allocators make.
 */
#include "cm/model/cmMachineAffinity.h"

#include <climits>

#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "log/Printer.h"
#include "model/StepScheduleResult.h"

// The single MCMs and cores need their allocators as much as the managers do, since setDescription
// casts each of them too.
void registerAffinityAllocators() {
  CpuManager::registerAlloc(cmCpuManager::allocCpuMgr);
  McmManager::registerAlloc(cmMcmManager::allocMcmMgr);
  PCoreManager::registerAlloc(cmPCoreManager::allocPCoreMgr);
  VtMcm::registerAlloc(cmMcm::allocMcm);
  VtPCore::registerAlloc(cmPCore::allocPCore);
}

// The managers are owned here and copying is deleted, so each is freed once. An absent manager is
// null, which delete ignores.
cmMachineAffinity::~cmMachineAffinity() {
  delete _cpu_mgr;
  delete _mcm_mgr;
  delete _pcore_mgr;
}

namespace {
// Every set of the list lies within the available CPUs, is not empty and shares no CPU with
// another; what names the kind of set in the fault.
template <class Get>
bool disjointSets(int n, Get get, const BitArray& avail, const char* what, string& error) {
  // Holds the CPUs of the sets already passed, so a set is compared with all earlier ones at once.
  // For {0,1,2} then {2,3}, CPU 2 is in seen when the second set is read, and the fault names the
  // second set. With n of 0 the loop does not run and the list passes.
  BitArray seen(avail.size());
  for (int i = 0; i < n; ++i) {
    int32_t id = 0;
    const BitArray& cpus = get(i, id);
    if (cpus.empty()) {
      error = string(what) + " " + string(static_cast<int>(id)) + " has no CPU";
      return false;
    }
    for (int b = cpus.next_set(0); b >= 0; b = cpus.next_set(b + 1)) {
      // Availability is tested before seen is touched: seen is only as wide as avail, and a CPU
      // beyond that width has to end here.
      if (!avail.test(b)) {
        error = string(what) + " " + string(static_cast<int>(id)) + " names CPU " +
                string(b) + ", which the machine does not have";
        return false;
      }
      if (seen.test(b)) {
        error = string(what) + " " + string(static_cast<int>(id)) + " shares CPU " +
                string(b) + " with another";
        return false;
      }
      seen.set(b);
    }
  }
  return true;
}
}  // namespace

// Stops at the first fault and changes nothing but error, which is left alone on success. The CPU
// manager is checked first because the MCM and core sets are then measured against its available
// CPUs. A null MCM or core manager skips that part.
int cmMachineAffinity::validateDescription(const CpuManager* cpus, const McmManager* mcms,
                                           const PCoreManager* cores, int32_t smt_state,
                                           int32_t rset_support_type, string& error) {
  if (!cpus) {
    error = "no CPU description";
    return -1;
  }
  const BitArray& avail = cpus->availCpus();
  // Width and content are separate conditions: a set eight CPUs wide with no bit set is refused as
  // well.
  if (avail.size() < 1 || avail.size() > MAX_CPUS || avail.empty()) {
    error = string("CPU count ") + string(avail.size()) + " is not between 1 and " +
            string(static_cast<int>(MAX_CPUS)) + " or no CPU is available";
    return -1;
  }
  if (smt_state < SMT_DISABLED || smt_state > SMT_ON) {
    error = string("SMT state ") + string(static_cast<int>(smt_state)) + " is not known";
    return -1;
  }
  if (rset_support_type < RSET_MCM_AFFINITY || rset_support_type > RSET_NONE) {
    error = string("resource-set support type ") + string(static_cast<int>(rset_support_type)) +
            " is not known";
    return -1;
  }
  if (mcms) {
    // Requiring the id to equal the position also rules out duplicates and gaps. Ids 1, 0 fail at
    // once, with id 1 reported at position 0.
    for (int i = 0; i < mcms->count(); ++i)
      if (mcms->mcm(i)->mcmId() != i) {
        error = string("MCM ") + string(static_cast<int>(mcms->mcm(i)->mcmId())) +
                " is listed at position " + string(i) + "; MCM ids must be 0, 1, 2 ... in list order";
        return -1;
      }
    auto get = [&](int i, int32_t& id) -> const BitArray& {
      id = mcms->mcm(i)->mcmId();
      return mcms->mcm(i)->cpus();
    };
    if (!disjointSets(mcms->count(), get, avail, "MCM", error)) return -1;
  }
  if (cores) {
    auto get = [&](int i, int32_t& id) -> const BitArray& {
      id = cores->core(i)->coreId();
      return cores->core(i)->cpus();
    };
    if (!disjointSets(cores->count(), get, avail, "core", error)) return -1;
  }
  return 0;
}

namespace {
// Two absent managers are equal, but an absent one and an empty one are not. MCMs are compared
// position by position.
bool sameMcms(const McmManager* a, const McmManager* b) {
  if (!a || !b) return a == b;
  if (a->count() != b->count()) return false;
  for (int i = 0; i < a->count(); ++i)
    if (a->mcm(i)->mcmId() != b->mcm(i)->mcmId() || a->mcm(i)->cpus() != b->mcm(i)->cpus())
      return false;
  return true;
}

// The comparison follows list order, so the same cores listed differently count as a new
// description and the accounting starts over.
bool sameCores(const PCoreManager* a, const PCoreManager* b) {
  if (!a || !b) return a == b;
  if (a->count() != b->count()) return false;
  for (int i = 0; i < a->count(); ++i)
    if (a->core(i)->coreId() != b->core(i)->coreId() || a->core(i)->cpus() != b->core(i)->cpus())
      return false;
  return true;
}
}  // namespace

// A return of 0 does not mean the passed managers are now in use: if they match those in force
// they are deleted and the old ones stay. The caller must therefore drop its pointers after the
// call and read cpuMgr() and the others again.
int cmMachineAffinity::setDescription(CpuManager* cpus, McmManager* mcms, PCoreManager* cores,
                                      int32_t smt_state, int32_t rset_support_type,
                                      string& error) {
  // A null argument gives a null cast too, so the class check below looks for an argument that is
  // set while its cast is null.
  cmCpuManager* c = dynamic_cast<cmCpuManager*>(cpus);
  cmMcmManager* m = dynamic_cast<cmMcmManager*>(mcms);
  cmPCoreManager* p = dynamic_cast<cmPCoreManager*>(cores);
  // Each later check runs only while rc is 0, so error keeps the fault of the first check that
  // failed. Once all have passed, c is known to be non-null and is used below without a test.
  int rc = validateDescription(cpus, mcms, cores, smt_state, rset_support_type, error);
  if (rc == 0 && ((cpus && !c) || (mcms && !m) || (cores && !p))) {
    error = "the description was not built by the central manager's allocators";
    rc = -1;
  }
  // A manager of the right class can still hold an MCM of another class, so the elements are cast
  // as well.
  if (rc == 0 && m)
    for (int i = 0; i < m->count(); ++i)
      if (!dynamic_cast<cmMcm*>(m->mcm(i))) {
        error = "an MCM was not built by the central manager's allocators";
        rc = -1;
      }
  if (rc == 0 && p)
    for (int i = 0; i < p->count(); ++i)
      if (!dynamic_cast<cmPCore*>(p->core(i))) {
        error = "a core was not built by the central manager's allocators";
        rc = -1;
      }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "Machine %s: the CPU and MCM description is refused (%s); the previous one is kept.\n",
             _name.c_str(), error.c_str());
    delete cpus;
    delete mcms;
    delete cores;
    return -1;
  }
  // On the first description _cpu_mgr is null, which skips the comparison and goes on to install.
  // A change of SMT state or support type alone is enough to replace the managers.
  if (_cpu_mgr && _cpu_mgr->availCpus() == c->availCpus() &&
      _cpu_mgr->cpuCount() == c->cpuCount() && sameMcms(_mcm_mgr, m) && sameCores(_pcore_mgr, p) &&
      _smt_state == smt_state && _rset_support_type == rset_support_type) {
    // The description in force, sent again: its accounting stays.
    delete cpus;
    delete mcms;
    delete cores;
    return 0;
  }
  // Nothing in force has been altered up to here, which is what lets the refusal above keep it
  // intact. From here on, pointers obtained earlier from cpuMgr(), mcmMgr() or pcoreMgr() are no
  // longer valid.
  delete _cpu_mgr;
  delete _mcm_mgr;
  delete _pcore_mgr;
  _cpu_mgr = c;
  _mcm_mgr = m;
  _pcore_mgr = p;
  _smt_state = smt_state;
  _rset_support_type = rset_support_type;
  // The managers are handed this object only after the pointers and settings are stored, so what
  // they read through it belongs to the new description.
  _cpu_mgr->setAffinity(this);
  if (_mcm_mgr) _mcm_mgr->setAffinity(this);
  if (_pcore_mgr) _pcore_mgr->setAffinity(this);
  // The sets follow the machine's width from the start.
  _cpu_mgr->usedCpus().widen(_cpu_mgr->cpuCount());
  // Called for its side effect: pcore_sibling_cnt would otherwise still describe the replaced
  // cores.
  getPCoreMgrSiblingCnt();
  return 0;
}

// Works the count out again on each call and returns a reference to the public field, so a later
// call or setDescription changes what the caller sees through it.
int32_t& cmMachineAffinity::getPCoreMgrSiblingCnt() {
  if (!_pcore_mgr) pcore_sibling_cnt = -1;
  else pcore_sibling_cnt = _pcore_mgr->firstCoreCpus();
  return pcore_sibling_cnt;
}

// Gives 0, not -1, without a core manager, because the value is passed on to cpuReq. It leaves
// pcore_sibling_cnt alone and so can serve the const check.
int32_t cmMachineAffinity::siblings() const {
  return _pcore_mgr ? _pcore_mgr->firstCoreCpus() : 0;
}

// The same usage goes to each manager, so that their views of the machine stay in step; only the
// core manager also takes the step's core request.
void cmMachineAffinity::decreaseRealResources(CpuUsage* u, const PCoreReq& req) {
  if (_cpu_mgr) _cpu_mgr->decreaseRealResources(u);
  if (_mcm_mgr) _mcm_mgr->decreaseRealResources(u);
  if (_pcore_mgr) _pcore_mgr->decreaseRealResources(u, req);
}

void cmMachineAffinity::increaseRealResources(CpuUsage* u, const PCoreReq& req) {
  if (_cpu_mgr) _cpu_mgr->increaseRealResources(u);
  if (_mcm_mgr) _mcm_mgr->increaseRealResources(u);
  if (_pcore_mgr) _pcore_mgr->increaseRealResources(u, req);
}

void cmMachineAffinity::initializeRequirementsOnResources() {
  if (_cpu_mgr) _cpu_mgr->initializeRequirementsOnResources();
  if (_mcm_mgr) _mcm_mgr->initializeRequirementsOnResources();
  if (_pcore_mgr) _pcore_mgr->initializeRequirementsOnResources();
}

void cmMachineAffinity::increaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req) {
  if (_cpu_mgr) _cpu_mgr->increaseRequirementsOnResources(u);
  if (_mcm_mgr) _mcm_mgr->increaseRequirementsOnResources(u);
  if (_pcore_mgr) _pcore_mgr->increaseRequirementsOnResources(u, req);
}

void cmMachineAffinity::decreaseRequirementsOnResources(CpuUsage* u, const PCoreReq& req) {
  if (_cpu_mgr) _cpu_mgr->decreaseRequirementsOnResources(u);
  if (_mcm_mgr) _mcm_mgr->decreaseRequirementsOnResources(u);
  if (_pcore_mgr) _pcore_mgr->decreaseRequirementsOnResources(u, req);
}

void cmMachineAffinity::initializeVirtualResources(int32_t k) {
  if (_cpu_mgr) _cpu_mgr->initializeVirtualResources(k);
  if (_mcm_mgr) _mcm_mgr->initializeVirtualResources(k);
  if (_pcore_mgr) _pcore_mgr->initializeVirtualResources(k);
}

// No usage is passed here, so each manager works from the state it already holds.
void cmMachineAffinity::decreaseVirtualResourcesByRequirements() {
  if (_cpu_mgr) _cpu_mgr->decreaseVirtualResourcesByRequirements();
  if (_mcm_mgr) _mcm_mgr->decreaseVirtualResourcesByRequirements();
  if (_pcore_mgr) _pcore_mgr->decreaseVirtualResourcesByRequirements();
}

void cmMachineAffinity::increaseVirtualResourcesByRequirements() {
  if (_cpu_mgr) _cpu_mgr->increaseVirtualResourcesByRequirements();
  if (_mcm_mgr) _mcm_mgr->increaseVirtualResourcesByRequirements();
  if (_pcore_mgr) _pcore_mgr->increaseVirtualResourcesByRequirements();
}

void cmMachineAffinity::decreaseRealResourcesByRequirements() {
  if (_cpu_mgr) _cpu_mgr->decreaseRealResourcesByRequirements();
  if (_mcm_mgr) _mcm_mgr->decreaseRealResourcesByRequirements();
  if (_pcore_mgr) _pcore_mgr->decreaseRealResourcesByRequirements();
}

// The wrapper is built before the list's references are released, so each usage outlives the
// release and ends with one reference, held by its wrapper. The wrappers are appended to the
// caller's list, and the caller frees them.
void cmMachineAffinity::wrap(SimpleVector<CpuUsage*>& from, SimpleVector<RSetUsage*>& to) const {
  for (int i = 0; i < from.size(); ++i) to.insert(new RSetUsage(from[i]));
  releaseCpuUsages(from, "cmMachine::checkRSetUsage");
}

namespace {
// The step's host list is not kept on the step yet, so a message never has a host list
// to go with and stays in the log alone.
void noteForStep(const RSetReq&, const string&) {}
}  // namespace

// count_met is set on every way out, while relaxed_count is handed only to the core and MCM paths
// and otherwise keeps the caller's value.
int32_t cmMachineAffinity::checkRSetUsage(const RSetReq& req, int32_t needed, int32_t wanted,
                                          SimpleVector<RSetUsage*>& usages, int32_t when,
                                          int32_t& count_met, int32_t& relaxed_count) const {
  const char* name = _name.c_str();
  dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", name);
  const int32_t mtype = _rset_support_type, rtype = req.type();
  const PCoreReq& pc = req.pcoreReq();
  const bool task_aff = pc._affinity_kind != PCoreReq::AFFINITY_NONE;
  char refuse = 0;
  // An equal type, or a step without one, fails only if it wants task affinity and the machine is
  // not of the MCM kind. A different type passes only with task affinity on an MCM machine. So a
  // consumable-CPU step without task affinity is refused with 'a' on a user-defined machine.
  if (rtype == mtype || rtype == RSET_NONE) {
    if (task_aff && mtype != RSET_MCM_AFFINITY) refuse = 'b';
  } else if (!task_aff) {
    refuse = 'a';
  } else if (mtype != RSET_MCM_AFFINITY) {
    refuse = 'b';
  }
  if (refuse) {
    dprintfx(D_NEGOTIATE,
             "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does "
             "not match with this machine's rset support type\n");
    if (refuse == 'a')
      StepScheduleResult::storeMachineResult(
          720,
          "This step cannot run on this machine since the step's rset request type %s does "
          "not match with this machine's rset support type %s\n",
          enum_to_string(static_cast<RSetSupportType>(rtype)),
          enum_to_string(static_cast<RSetSupportType>(mtype)));
    else
      StepScheduleResult::storeMachineResult(
          815,
          "This machine cannot not meet the %s request of this step. The number of tasks "
          "meeting the requirement = %d, needed = %d .\n",
          "Task Affinity", 0, needed);
    count_met = 0;
    return -2;
  }

  const int32_t sib = siblings();
  enum { CPU_PATH, CORE_PATH, MCM_PATH, ACCEPT, REFUSE } path;
  switch (rtype) {
    case RSET_CONSUMABLE_CPUS: path = CPU_PATH; break;
    case RSET_USER_DEFINED: path = ACCEPT; break;
    case RSET_NONE:
      // A step without a type follows the machine's. On an MCM machine with consumable CPUs on, a
      // request for two CPUs per task takes the CPU path; with them off, it is accepted uncounted.
      if (mtype == RSET_USER_DEFINED) path = ACCEPT;
      else if (mtype == RSET_MCM_AFFINITY)
        path = task_aff ? CORE_PATH
                        : ((!_consumable_cpus || req.cpuReq(sib) <= 0) ? ACCEPT : CPU_PATH);
      else path = CPU_PATH;
      break;
    case RSET_MCM_AFFINITY: path = MCM_PATH; break;
    default: path = REFUSE; break;
  }

  int32_t result = 0;
  count_met = 0;
  SimpleVector<CpuUsage*> tmp(0, 4);
  if (path == ACCEPT) {
    // Means that this check sets no limit. No usages are appended, so a caller cannot expect one
    // per counted task set.
    count_met = INT32_MAX;
  } else if (path == REFUSE) {
    result = -2;
  } else if (path == CPU_PATH) {
    // Without a CPU manager count_met stays 0 and the result is -1. A positive count gives 0 here
    // without being compared with needed.
    if (_cpu_mgr) count_met = _cpu_mgr->check_usage(req.cpuReq(sib), needed, wanted, tmp, nullptr, when);
    wrap(tmp, usages);
    result = count_met > 0 ? 0 : -1;
  } else if (path == CORE_PATH) {
    if (_pcore_mgr)
      count_met = _pcore_mgr->check_usage(pc, needed, wanted, tmp, nullptr, when, relaxed_count);
    wrap(tmp, usages);
    result = count_met > 0 ? 0 : -1;
  } else {
    result = 0;
    bool go = true;
    if (task_aff && !_consumable_cpus) {
      string why = string("ConsumableCpus is not configured on machine ") + _name;
      const char* fmt =
          "The \" %s \"  requirement of this job step cannot be satisfied on this machine "
          "because of  the following reason : \" %s \".  The resource requirement can be "
          "satisfied for only %d of the %d tasks requested.\n";
      StepScheduleResult::storeMachineResult(796, fmt, "processor core affinity", why.c_str(), 0,
                                             needed);
      string msg;
      dprintfToBuf(msg, D_ALWAYS, fmt, "processor core affinity", why.c_str(), 0, needed);
      noteForStep(req, msg);
      dprintfx(D_NEGOTIATE, "%s.\n", msg.c_str());
      result = -2;
      go = false;
    }
    if (go && _cpu_mgr) {
      // Asked about the idle machine, the CPUs in use do not count.
      const int32_t free = _cpu_mgr->availCpus().ones() -
                           (when == 1 ? 0 : (_cpu_mgr->usedInRange() & _cpu_mgr->availCpus()).ones());
      const bool smt_on = _smt_state == SMT_ENABLED || _smt_state == SMT_ON;
      int32_t cpt = smt_on ? req.cpuReq(sib) : pc._count;
      // With SMT off, the request's own count has to cover its parallel threads: a count of 2 with
      // 4 threads gives -2.
      if (!smt_on && pc._count < pc._parallel_threads) {
        string msg;
        dprintfToBuf(msg, D_ALWAYS,
                     "Machine %s has %d cpu required, Not enough cpus to bind %d Parallel Threads.\n",
                     name, pc._count, pc._parallel_threads);
        noteForStep(req, msg);
        dprintfx(D_NEGOTIATE, "%s\n", msg.c_str());
        result = -2;
        go = false;
      }
      if (go) {
        // Multiplied in 64 bits and then capped: 100000 CPUs for each of 100000 task sets would
        // overflow 32 bits and turn into a wrong, perhaps negative, need.
        int64_t need64 = static_cast<int64_t>(cpt) * needed;
        const int32_t need_cpus = need64 > INT32_MAX ? INT32_MAX : static_cast<int32_t>(need64);
        dprintfx(D_NEGOTIATE, "Machine %s req_cpus %d machine_total_cpus %d.\n", name, need_cpus, free);
        if (free < need_cpus) {
          // Tells a partial fit from none. Two task sets of two CPUs need four: with two free the
          // result is -1, with none free it is -2.
          result = cpt <= free ? -1 : -2;
          dprintfx(D_NEGOTIATE, "Machine %s has only %d cpus, needed %d, reason %d.\n", name, free,
                   need_cpus, result);
          go = false;
        }
      }
    }
    if (go) {
      // A copy, because the request is const and the adapter option may be dropped for this check
      // only. One adapter instance keeps the option, two switch it off.
      McmReq w = req.mcmReq();
      if (w.adpReqCount() > 1) w._adapter_option = McmReq::ADP_NONE;
      // Required memory affinity stays required without an adapter request: each task set
      // within one MCM, never spread over several, and a task set that fits no MCM is
      // refused rather than counted as placed.
      if (_mcm_mgr) result = _mcm_mgr->check_usage(w, needed, wanted, usages, nullptr, when, count_met, relaxed_count);
      else result = -2;
    }
  }
  // The type refusal near the top returns earlier and does not reach this line.
  dprintfx(D_NEGOTIATE, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d, reason code=%d.\n",
           name, count_met, result);
  return result;
}
