// Trial scheduling with requirements: whether a step fits on the machines it already has,
// in the current range of virtual spaces, beside what the trial's earlier steps claim.
// Reads counters only.
#include <algorithm>
#include <climits>
#include <map>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmCpuManager.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "log/Printer.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/VtAdapter.h"
#include "model/VtClusterResources.h"
#include "model/VtNetworkUsage.h"
#include "model/VtResource.h"
#include "model/VtSwitchAdapter.h"

namespace {

// D_PMPT marks the lines that trace the trial's progress; D_BF_PR marks those that give its
// outcome, a refusal or a solution.
constexpr uint64_t D_PMPT = 0x20000;
constexpr uint64_t D_BF_PR = 0x100000;
const char* const WHO = "bool Hard::do_test_schedule_with_requirements(cmStep*, PreemptResourcesTracker::_backfill_preempt_method, bool)";

using Method = PreemptResourcesTracker::_backfill_preempt_method;

// A counter that is one more step or t more tasks over its limit: virt + need + req > max,
// in wide arithmetic; a negative limit is no limit.
bool over(int32_t limit, int64_t virt, int64_t need, int64_t req) { return limit >= 0 && virt + need + req > limit; }

// The step alone, or the members of its coscheduled set its job yields.
void membersOf(cmStep* step, SimpleVector<cmStep*>& out) {
  // Whatever out held before is dropped. A coscheduled step without a job counts as a step alone,
  // while a coscheduled step whose job yields no member leaves out empty, so callers must cope
  // with an empty list.
  out.clear();
  if (!step->coscheduled() || !step->_job) {
    out.insert(step);
    return;
  }
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* m = step->_job->getFirstCoscheduleStep(cur); m; m = step->_job->getNextCoscheduleStep(cur))
    out.insert(m);
}

// The switch adapter the trial may count windows on: of the switch kind, a VtSwitchAdapter.
VtSwitchAdapter* switchKind(VtAdapter* a) {
  // Both conditions must hold, the type and the class: an adapter of switch kind that is not a
  // VtSwitchAdapter gives null, as a null adapter does.
  if (!a || !a->isType(VT_TYPE_SWITCH_ADAPTER)) return nullptr;
  return dynamic_cast<VtSwitchAdapter*>(a);
}

// The window test of one adapter: demand windows beside those in use. windowFlag lets the
// windows that preempted steps left free count as free (a resumption takes its own back).
bool windowsFit(VtSwitchAdapter* a, int64_t demand, bool windowFlag) {
  // No demand fits even where more windows are in use than the adapter has, so a usage that takes
  // no windows cannot fail here.
  if (demand <= 0) return true;
  const VtWindowIds& w = a->windowIds();
  // The subtraction is done in 64 bits and may go below zero when use exceeds the total; a
  // negative result then refuses every positive demand. With 3 windows, none in use and a demand
  // of 4, the test fails; with 4 windows it passes.
  int64_t free = int64_t(w.totalWindows()) - w.usedWindows();
  if (windowFlag) free += w.freePreemptedWindowCount();
  return demand <= free;
}

// What the step needs of a machine or floating resource of that name: per machine entry
// the node's amount per task times t and its amount per machine. machine null: over every
// entry of every node (the floating resources).
uint64_t stepNeed(cmStep* step, const string& name, Node* only, int32_t t) {
  // Sums one node's need on one machine: the per-task amount times the tasks, plus the per-machine
  // amount once. At 40 per task and 10 per machine, 2 tasks need 90. The division before the
  // multiplication catches a product too large for 64 bits and holds it at UINT64_MAX, so a huge
  // request cannot wrap into a small one.
  auto part = [&](Node* n, int64_t tasks) -> uint64_t {
    uint64_t need = 0;
    if (VtResource* r = n->resourceReqs().find(name))
      need = VtResource::add_clamped(need, tasks > 0 && r->total() > UINT64_MAX / uint64_t(tasks)
                                               ? UINT64_MAX
                                               : r->total() * uint64_t(tasks > 0 ? tasks : 0));
    if (VtResource* r = n->nodeResourceReqs().find(name)) need = VtResource::add_clamped(need, r->total());
    return need;
  };
  // With a node given, only that node's share for t tasks is counted. Without one, t is ignored
  // and the task count is taken afresh from each machine entry.
  if (only) return part(only, t);
  uint64_t need = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = n->machines().list().next(uc)) {
      if (!a->object) break;
      need = VtResource::add_clamped(need, part(n, cmStep::tasksOnMachine(n, a->attribute)));
    }
  }
  return need;
}

// What the step's own resolutions hold of the resource (a resolution's hold is the
// resource's requirement too, so it is not counted twice).
uint64_t ownHolds(cmStep* step, VtResource* r) {
  // Resolutions are matched by the address of the resource, not by its name, so r must be the same
  // object that the step's nodes resolved to.
  uint64_t held = 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc))
    for (int i = 0; i < n->resolved().size(); ++i)
      if (n->resolved()[i].resource == r) held = VtResource::add_clamped(held, n->resolved()[i].amount);
  return held;
}

// The free-amount test: the total less what is used, less what the trial's other steps
// hold or claim, must cover what the step needs.
bool resourceFits(cmStep* step, VtResource* r, uint64_t need) {
  // A resource the step does not ask for passes at once, even when it is already used beyond its
  // total.
  if (need == 0) return true;
  // The amounts are unsigned, so use above the total is turned into zero free instead of wrapping
  // to a huge amount.
  const uint64_t free = r->used() > r->total() ? 0 : r->total() - r->used();
  // The requirement includes the step's own holds, which must not count against it: a requirement
  // of 50 with 20 held by the step leaves 30 for the others. The min keeps the subtraction from
  // wrapping when the holds are larger than the requirement.
  const uint64_t req = r->requirement() - std::min(r->requirement(), ownHolds(step, r));
  // The first comparison guards the subtraction in the second. With a total of 100, 30 used and no
  // other claims, 70 are free, so a need of 80 is refused.
  return free >= req && free - req >= need;
}

}  // namespace

// ---- the preemptors of a trial ----

Hard::TrialPreemptors::TrialPreemptors(cmStep* step) {
  static const char* const who = "Hard::TrialPreemptors::TrialPreemptors(cmStep*)";
  // A null step leaves both lists empty, so no member waits.
  if (!step) return;
  SimpleVector<cmStep*> members(0, 2);
  membersOf(step, members);
  cmModel* c = cmModel::themodel;
  for (int i = 0; i < members.size(); ++i) {
    cmStep* m = members[i];
    // Only members that are preempted and not yet startable are recorded. For the others waits()
    // answers false and the trial skips the test against the preemptor's end.
    if (m->state() != Step::PREEMPTED || m->preemptedStepStartable()) continue;
    cmStep* p = nullptr;
    if (c) {
      string id = m->_pmpt_log_by;
      // The preemptor found here is kept until the destructor gives its reference back, so its
      // state and expected end can be read throughout the trial.
      p = c->global_steppath.find_r(&id);
    }
    (void)who;
    // The two lists run in parallel: index i in one belongs to index i in the other. A preemptor
    // that was not found is therefore inserted as null, not left out.
    _waiting.insert(m);
    _preemptors.insert(p);
  }
}

// Gives back one reference for each preemptor found. The object must live until the last test that
// reads a preemptor through it.
Hard::TrialPreemptors::~TrialPreemptors() {
  for (int i = 0; i < _preemptors.size(); ++i)
    if (_preemptors[i]) _preemptors[i]->rel_ref(WHO);
}

// Tells a waiting member apart from one that does not wait. preemptorOf() cannot do so, since it
// returns null both for an unknown member and for a waiting one whose preemptor was not found.
bool Hard::TrialPreemptors::waits(cmStep* member) const {
  for (int i = 0; i < _waiting.size(); ++i)
    if (_waiting[i] == member) return true;
  return false;
}

cmStep* Hard::TrialPreemptors::preemptorOf(cmStep* member) const {
  for (int i = 0; i < _waiting.size(); ++i)
    if (_waiting[i] == member) return _preemptors[i];
  return nullptr;
}

// ---- the trial of a step or of its coscheduled set ----

bool Hard::test_schedule_with_requirements(cmStep* step, Method method, const TrialPreemptors& preemptors) {
  // A step alone is tested without raising any requirement; only the members of a set have to see
  // each other's claims.
  if (!step->coscheduled()) return do_test_schedule_with_requirements(step, method, false, preemptors);
  SimpleVector<cmStep*> found(0, 4);
  membersOf(step, found);
  std::vector<cmStep*> members;
  for (int i = 0; i < found.size(); ++i) members.push_back(found[i]);
  if (members.empty()) return true;
  // Members are tried by expected end, the earliest first, so those that end sooner make their
  // claims before the others. The order of members with equal ends is not fixed.
  std::sort(members.begin(), members.end(),
            [](cmStep* a, cmStep* b) { return a->_expected_end_time < b->_expected_end_time; });
  for (cmStep* m : members) {
    if (!do_test_schedule_with_requirements(m, method, false, preemptors)) return false;
    // Adds this member's needs to the requirements, so that the next member is tested beside them.
    // With a limit of 3 tasks and two members of 2 tasks, the first passes with 2 and the second
    // fails with 2 + 2. The claims stay in the counters on either result, so the requirements must
    // be reset before another trial.
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(m, method);
  }
  return true;
}

// Runs the tests in order and returns false at the first that fails. The requirements must already
// stand for what the trial's other steps claim, and preemptors must have been built for this step
// or its set beforehand. The virtual values are read for the current range, so the same step can
// fail in one range and pass in a later one.
bool Hard::do_test_schedule_with_requirements(cmStep* step, Method method, bool windowFlag,
                                              const TrialPreemptors& preemptors) {
  const char* sid = step->id().c_str();
  VirtualSpaces* vs = virtual_spaces();

  // 1. A preempted step waits for its preemptor's expected end.
  if (preemptors.waits(step)) {
    // A waiting step whose preemptor was not found skips this test and goes on to the limits.
    if (cmStep* p = preemptors.preemptorOf(step)) {
      const int st = p->state();
      if (st != Step::PENDING && st != Step::STARTING && st != Step::RUNNING) return false;
      // The end is the expected end plus the wall-clock adjustment plus 5 seconds, summed in 64
      // bits: 1500 + 10 + 5 = 1515. A range that starts at 1514 is refused and one that starts at
      // 1515 passes, since equality is enough.
      const int64_t end = int64_t(p->_expected_end_time) + p->_wall_clock_adjustment + 5;
      const int64_t at = vs->time(vs->first());
      dprintfx(D_PMPT,
               "PMPT LOG: test_schedule_with_requirements() - schedule preempted step to top dog, preemptor %s "
               "expect end time %d, current virtual sapce time %d\n",
               p->id().c_str(), static_cast<int>(end), static_cast<int>(at));
      if (end > at) return false;
    }
  }

  // 2. Start class.
  if (checkStartClass(step, 1) != 0) return false;

  // 3. Steps limits: one more step everywhere.
  struct StepsLimit {
    // A null counter stands for a record the step does not have; its row is skipped, and the limit
    // of -1 beside it is never looked at.
    ResourceAmount<int>* counter;
    int32_t limit;
    const char* text;
  };
  cmMachine* schedd = step->_schedd_machine;
  UserRec* user = step->_user_rec;
  GroupRec* group = step->_group_rec;
  AuxClassRec* uclass = step->_user_class_rec;
  ClassRec* cls = step->_class_rec;
  const StepsLimit steps[] = {
      {schedd ? &schedd->steps_scheduled : nullptr, schedd ? schedd->max_jobs_scheduled : -1,
       "PMPT LOG: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step needs 1 req=%d "
       "virt=%d max=%d)\n"},
      {user ? &user->steps_running : nullptr, user ? user->maxjobs : -1,
       "PMPT LOG: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=%d virt=%d "
       "max=%d)\n"},
      {group ? &group->steps_running : nullptr, group ? group->maxjobs : -1,
       "PMPT LOG: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 req=%d virt=%d "
       "max=%d)\n"},
      {uclass ? &uclass->steps_running : nullptr, uclass ? uclass->maxjobs : -1,
       "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked (step needs 1 "
       "req=%d virt=%d max=%d)\n"},
      {cls ? &cls->steps_running : nullptr, cls ? cls->maxjobs : -1,
       "PMPT LOG: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 req=%d virt=%d "
       "max=%d)\n"},
  };
  for (const StepsLimit& l : steps) {
    if (!l.counter) continue;
    const int req = l.counter->getAmountRequirement(), virt = l.counter->getVirtual();
    // The step counts as one beside those running and those claimed. With a limit of 4 and 3
    // running it fits, but one claimed step more makes 5 and it is refused. A limit of 0 refuses
    // every step.
    if (over(l.limit, virt, 1, req)) {
      dprintfx(D_BF_PR, l.text, req, virt, l.limit);
      return false;
    }
  }

  // 4. The step's tasks.
  int64_t total = 0;
  {
    ContextList<Node>::cursor_t nc = nullptr;
    while (Node* n = step->nodes().list().next(nc)) {
      Node::machine_list_t::cursor_t uc = nullptr;
      while (auto* a = n->machines().list().next(uc)) {
        if (!a->object) break;
        const int32_t t = cmStep::tasksOnMachine(n, a->attribute);
        dprintfx(D_PMPT, "PMPT LOG: test_schedule_with_requirements: step %s used to run %d tasks on machine %s\n",
                 sid, t, a->object->name().c_str());
        total += t;
      }
    }
  }
  // The sum is kept in 64 bits and held at INT_MAX here, so that a very large task count cannot
  // turn negative and slip under the limits.
  const int32_t N = total > INT_MAX ? INT_MAX : static_cast<int32_t>(total);
  dprintfx(D_PMPT, "PMPT LOG: test_schedule_with_requirements(): step %s used to run %d tasks.\n", sid, N);

  // 5. Tasks limits, then the class's free initiators.
  const StepsLimit tasks[] = {
      {user ? &user->cur_total_tasks : nullptr, user ? user->max_total_tasks : -1,
       "PMPT LOG: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs %d req=%d "
       "virt=%d max=%d)\n"},
      {group ? &group->cur_total_tasks : nullptr, group ? group->max_total_tasks : -1,
       "PMPT LOG: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step needs %d req=%d "
       "virt=%d max=%d)\n"},
      {uclass ? &uclass->cur_total_tasks : nullptr, uclass ? uclass->max_total_tasks : -1,
       "PMPT LOG: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked (step needs %d "
       "req=%d virt=%d max=%d)\n"},
      {cls ? &cls->cur_total_tasks : nullptr, cls ? cls->max_total_tasks : -1,
       "PMPT LOG: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step needs %d req=%d "
       "virt=%d max=%d)\n"},
  };
  for (const StepsLimit& l : tasks) {
    if (!l.counter) continue;
    const int req = l.counter->getAmountRequirement(), virt = l.counter->getVirtual();
    // N covers the tasks on all the step's machines, unlike the per-machine tests below, which use
    // t. With a limit of 10, 6 in use and 2 claimed, a step of 2 tasks just fits and one of 3 is
    // refused.
    if (over(l.limit, virt, N, req)) {
      dprintfx(D_BF_PR, l.text, N, req, virt, l.limit);
      return false;
    }
  }
  if (cls) {
    // This counter holds what is still free, not what is used, so the need is compared with it
    // directly: 1 free initiator refuses 2 tasks. A negative value means no test, while 0 refuses
    // any step that has tasks.
    const int avail = cls->numInitAvail.getVirtual(), req = cls->numInitAvail.getAmountRequirement();
    if (avail >= 0 && int64_t(req) + N > avail) {
      dprintfx(D_BF_PR,
               "PMPT LOG: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d req=%d "
               "max=%d)\n",
               N, req, avail);
      return false;
    }
  }

  // 6. The step's machines.
  const bool noWindowFlag = step->_top_dog_search || step->_try_preemption;
  // A step that still holds its windows from before its preemption is not tested for windows
  // again; a demand for them would count them twice.
  const bool adaptersHeld = step->_preempted_windows != 0;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* entry = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(entry->object);
      // The first entry without a machine ends the walk over this node's entries, as it does where
      // the tasks are counted, so both loops cover the same entries.
      if (!m) break;
      const char* mn = m->name().c_str();
      const int32_t t = cmStep::tasksOnMachine(node, entry->attribute);

      // 6.1 The server path.
      if (!m->flag_is_set(cmMachine::ON_SERVERPATH)) {
        dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements() - machine %s is not on serverpath\n", mn);
        return false;
      }
      // 6.2 Exclusive use.
      {
        const bool stepExcl = step->usesMachineExclusively();
        const bool machExcl = m->runpolicy() != nullptr && m->isExclusive();
        const int er = m->exclusive_use.getAmountRequirement(), ev = m->exclusive_use.getVirtual();
        const int sr = m->steps_running.getAmountRequirement(), sv = m->steps_running.getVirtual();
        // Exclusiveness works both ways. An exclusive use, present or claimed, refuses any step,
        // and a step or machine that demands exclusiveness is refused once another step runs or is
        // claimed there. A not-shared step thus fails beside one running step, where a shared one
        // passes.
        if (er > 0 || ((stepExcl || machExcl) && int64_t(sv) + sr > 0) || ev > 0) {
          dprintfx(D_BF_PR,
                   "PMPT LOG: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step needs "
                   "exclusive=%s mach needs exclusive=%s req=%d virt=%d step_running_req=%d "
                   "steps_running_virtual=%d)\n",
                   mn, stepExcl ? "TRUE" : "FALSE", machExcl ? "TRUE" : "FALSE", er, ev, sr, sv);
          return false;
        }
      }
      // 6.3 Steps per machine, under the workload manager.
      if (m->zorm_enabled && cmModel::themodel && cmModel::themodel->max_steps_running_per_machine >= 0) {
        const int32_t max = cmModel::themodel->max_steps_running_per_machine;
        const int req = m->steps_running.getAmountRequirement(), virt = m->steps_running.getVirtual();
        if (over(max, virt, 1, req)) {
          dprintfx(D_BF_PR,
                   "PMPT LOG: test_schedule_with_requirements() - machine::steps_running overbooked (mach=%s step "
                   "needs 1 req=%d virt=%d max=%d)\n",
                   mn, req, virt, max);
          return false;
        }
      }
      // 6.4 Tasks per machine.
      {
        const int req = m->tasks_running.getAmountRequirement(), virt = m->tasks_running.getVirtual();
        // With 8 starters and 6 tasks running, 2 more tasks fit exactly; one claimed task makes it
        // 9 and the step is refused.
        if (over(m->max_starters, virt, t, req)) {
          dprintfx(D_BF_PR,
                   "PMPT LOG: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s step "
                   "needs %d req=%d virt=%d max=%d)\n",
                   mn, t, req, virt, m->max_starters);
          return false;
        }
      }
      // 6.5 The run class.
      if (cls) {
        // A machine that has no run class record of this name sets no class limit of its own here.
        if (RunClassRec* rc = static_cast<RunClassRec*>(m->runclasspath.find(cls->name))) {
          const int req = rc->tasks_running.getAmountRequirement(), virt = rc->tasks_running.getVirtual();
          if (over(rc->max_count, virt, t, req)) {
            dprintfx(D_BF_PR,
                     "PMPT LOG: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s step "
                     "needs %d req=%d virt=%d max=%d)\n",
                     mn, cls->name, t, req, virt, rc->max_count);
            return false;
          }
        }
      }
      // 6.6 Reservations over the whole range.
      {
        int32_t failing = -1;
        // The value that testVirtual leaves in failing serves only to name the reservation in the
        // log line.
        if (!m->reservation_use.testVirtual(1, 1, failing)) {
          dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements() - overlap with %s\n",
                   m->getOverlapReservationID(failing).c_str());
          return false;
        }
      }
      // 6.7 Adapters: the window demand of the entry's user-space usages per switch adapter,
      // then every usage tested.
      {
        // Demand is summed over all usages before any is tested, because several may draw on the
        // same adapter. Two usages of 4 windows each would both pass alone on 6 free windows,
        // though together they need 8.
        std::map<VtSwitchAdapter*, int64_t> demand;
        ContextList<VtNetworkUsage>::cursor_t uc2 = nullptr;
        while (VtNetworkUsage* u = step->networkUsages().list().next(uc2)) {
          if (u->_network_id == VtNetworkUsage::ANY_NETWORK) continue;
          const int64_t d = VtSwitchAdapter::windowsOf(*u, t);   // 0 over IP
          for (int i = 0; i < m->adapterCount(); ++i) {
            VtSwitchAdapter* a = switchKind(m->adapter(i));
            if (!a || !a->isReady()) continue;
            // A usage with network id 0 puts its demand on every ready switch adapter of the
            // machine; one with an id, only on the adapters of that network.
            if (u->_network_id == 0 || a->networkId() == u->_network_id) demand[a] += d;
          }
        }
        const bool flag = noWindowFlag ? false : windowFlag;
        auto adapterTest = [&](VtSwitchAdapter* a, const VtNetworkUsage* u) {
          // A usage that takes no windows is tested with zero and passes, even when other usages
          // overfill the adapter; those are refused on their own turn.
          const int64_t d = VtSwitchAdapter::windowsOf(*u, t) > 0 ? demand[a] : 0;
          if (!adaptersHeld && !windowsFit(a, d, flag)) {
            dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements() - mach->adapters overbooked\n");
            return false;
          }
          return true;
        };
        uc2 = nullptr;
        while (VtNetworkUsage* u = step->networkUsages().list().next(uc2)) {
          // Every ready switch adapter must have room for such a usage, so a single full one
          // refuses the step. Adapters that are not ready are passed over.
          if (u->_network_id == 0) {
            for (int i = 0; i < m->adapterCount(); ++i) {
              VtAdapter* raw = m->adapter(i);
              if (!raw || !raw->isType(VT_TYPE_SWITCH_ADAPTER)) continue;
              VtSwitchAdapter* a = dynamic_cast<VtSwitchAdapter*>(raw);
              if (!a) break;
              if (!a->isReady()) continue;
              if (!adapterTest(a, u)) return false;
            }
          } else if (u->_network_id != VtNetworkUsage::ANY_NETWORK) {
            VtAdapter* raw = nullptr;
            for (int i = 0; i < m->adapterCount() && !raw; ++i) {
              VtSwitchAdapter* a = switchKind(m->adapter(i));
              if (a && a->networkId() == u->_network_id) raw = a;
            }
            VtSwitchAdapter* a = dynamic_cast<VtSwitchAdapter*>(raw);
            if (!a) continue;
            // This stands before the window test, so an adapter that is not ready refuses even a
            // step that holds its windows. No log line is written in this case.
            if (!a->isReady()) return false;
            if (!adapterTest(a, u)) return false;
          } else {
            // A network of a type: any adapter of the type that answers true serves it.
            bool served = false;
            // The search stops at the first adapter that serves the usage, so a later one that is
            // not ready cannot undo the answer.
            for (int i = 0; i < m->adapterCount() && !served; ++i) {
              VtAdapter* a = m->adapter(i);
              if (!a || a->sub_type() == VT_TYPE_ADAPTER_MANAGER || a->networkTypeCode() != u->_network_type) continue;
              if (adaptersHeld) {
                served = true;
              } else {
                // The window test with no demand: a ready adapter; a plain one counts no windows.
                VtSwitchAdapter* sw = dynamic_cast<VtSwitchAdapter*>(a);
                // With no demand windowsFit() is always true, so readiness alone decides here, for
                // switch and plain adapters alike.
                served = a->readyForStep() && (!sw || windowsFit(sw, 0, false));
              }
            }
            if (!served) {
              dprintfx(D_BF_PR,
                       "PMPT LOG: test_schedule_with_requirements() - ethernet/multilink network overbooked\n");
              return false;
            }
          }
        }
      }
      // 6.8 CPUs of the entry's affinity usages.
      if (entry->attribute) {
        cmCpuManager* cpus = m->cpuMgr();
        const SimpleVector<CpuUsage*>& usages = entry->attribute->cpuUsages();
        for (int i = 0; i < usages.size(); ++i) {
          if (!usages[i]) continue;
          // A machine without a CPU manager refuses an entry that has a CPU usage, but does no
          // harm to one that has none.
          if (!cpus || !cpus->test_schedule_with_requirements(usages[i])) {
            dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements() - mach->cpus overbooked\n");
            return false;
          }
        }
      }
      // 6.9 Consumable resources of the machine. None carries the preemptable kind, so a
      // SUSPEND trial tests none: the suspended step keeps what it holds.
      if (method != PreemptResourcesTracker::SUSPEND) {
        VtResourceList::cursor_t rc = nullptr;
        for (VtResource* r = m->resources().getFirstResource(rc); r; r = m->resources().getNextResource(rc)) {
          // Floating resources belong to the cluster, not to one machine; they are tested once,
          // after the machines, against the need of the whole step.
          if (VtClusterResources::isFloating(r->name())) continue;
          // The need is this node's share on this machine only: 40 per task with 2 tasks asks for
          // 80 of the machine's own amount.
          if (!resourceFits(step, r, stepNeed(step, r->name(), node, t))) {
            dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements() - mach->vtres overbooked\n");
            return false;
          }
        }
      }
    }
  }

  // 8. The cluster's floating resources.
  if (method != PreemptResourcesTracker::SUSPEND) {
    VtResourceList& floating = VtClusterResources::floatingResources();
    VtResourceList::cursor_t rc = nullptr;
    for (VtResource* r = floating.getFirstResource(rc); r; r = floating.getNextResource(rc)) {
      // The null node makes stepNeed() add up all machine entries of all nodes, so the 0 passed as
      // the task count has no effect.
      if (!resourceFits(step, r, stepNeed(step, r->name(), nullptr, 0))) {
        dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements() - vtres overbooked\n");
        return false;
      }
    }
  }

  // 9. No Ketra step can be submitted: no partition to test.
  dprintfx(D_BF_PR, "PMPT LOG: test_schedule_with_requirements(%s) - There is solution.\n", sid);
  return true;
}
