// The step scheduling entry of the backfill scheduler: whether a step (with the other steps
// of its coscheduled set) gets machines in the current range of virtual spaces, and which.
// The cluster's network fabrics are tried one after the other, each through the selection
// routine of the step's shape; the fabric of the first attempt rotates from call to call.
#include <climits>
#include <new>
#include <set>
#include <strings.h>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardGeometry.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/VtAdapterManager.h"
#include "model/VtClusterResources.h"
#include "model/VtSwitchAdapter.h"
#include "sync/Clock.h"

using namespace hard_geometry;

namespace {

// Hands the result straight through so that an exit can trace and return in one expression. The
// number is a fixed label chosen by the caller, not the source line, and 1785 is shared by several
// exits.
Accumulator* doExit(int line, Accumulator* result) {
  dprintfx(D_SCHED_TRACE, "do_schedule_step: Exiting(%d)\n", line);
  return result;
}

bool scaleAcross(const cmStep* step) { return (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0; }

AdapterReq* firstAdapterReq(cmStep* step) {
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  return step->adapterReqs().list().next(cur);
}

// The step needs one switch network chosen for it.
bool requiresFabric(cmStep* step) {
  // One requirement bound to a single network is enough. With none, do_schedule_step makes a
  // single attempt and does not mind a cluster without networks.
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  while (AdapterReq* r = step->adapterReqs().list().next(cur))
    if (VtSwitchAdapter::bindsOneNetwork(*r)) return true;
  return false;
}

const char* const kPromoteWho = "Accumulator* Hard::schedule_step(cmStep*, int)";

// Takes the step's lock as a read lock that code further down can promote to a write lock, as
// schedule_by_nodes does around the Ketra search. Each call needs a matching unlockStep.
void lockPromotable(cmStep* s, int line) {
  Semaphore& l = s->stepLock();
  dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", kPromoteWho, line,
           s->id().c_str(), l.shared_count());
  l.pr_promote();
  dprintfx(D_LOCKING, "%s: Got promotable Step read lock, value = %d\n", kPromoteWho, l.shared_count());
}

void unlockStep(cmStep* s, int line) {
  Semaphore& l = s->stepLock();
  dprintfx(D_LOCKING, "%s-%d: Releasing lock on Step %s , value = %d\n", kPromoteWho, line, s->id().c_str(),
           l.shared_count());
  l.v();
}

// Gathers into the caller's set, which must outlive the collector. The set drops the duplicates
// that arise when many machines sit on the same network.
class NetworkIdCollector : public AdapterFunctor {
 public:
  explicit NetworkIdCollector(std::set<uint64_t>& ids) : _ids(ids) {}
  int operator()(VtSwitchAdapter* a) override {
    _ids.insert(a->networkId());
    return 1;
  }

 private:
  std::set<uint64_t>& _ids;
};

}  // namespace

// Sizes the Accumulator by the largest number of machines the step may take. Each node adds at
// least 1, so nodes with maxInstances 4 and 0 give 5, and a cached total below nodeCount() cannot
// belong to the present list.
int32_t Hard::nodeTotal(cmStep* step) {
  // A node list changed since (a step returned to its idle form) is counted again.
  if (step->_node_total >= step->nodeCount() && step->_node_total > 0) return step->_node_total;
  // Summed in 64 bits so that large instance counts cannot overflow before the clamp to INT_MAX.
  int64_t total = 0;
  ContextList<Node>::cursor_t cur = nullptr;
  while (Node* n = step->nodes().list().next(cur)) total += n->maxInstances() > 1 ? n->maxInstances() : 1;
  // An empty node list still gives 1, which also keeps the cached value above the zero that stands
  // for not counted.
  if (total < 1) total = 1;
  step->_node_total = total > INT_MAX ? INT_MAX : static_cast<int32_t>(total);
  return step->_node_total;
}

// Gathers first and stores afterwards, so network_ids_lock is not held while machine locks are
// taken. The ordered set gives the ids in ascending order, which keeps the positions used by the
// fabric rotation stable while the networks stay the same.
void Hard::refreshNetworkIds() {
  std::set<uint64_t> ids;
  NetworkIdCollector collect(ids);
  static const char* const who = "void Hard::refreshNetworkIds()";
  // Without a model the list is stored empty, and a step that needs a network is then refused.
  if (cmModel* model = cmModel::themodel) {
    Vector<cmMachine*>& machines = model->machines_by_index;
    for (int i = 0; i < machines.size(); ++i) {
      cmMachine* m = machines[i];
      if (m == nullptr) continue;
      m->readLock(who);
      for (int k = 0; k < m->adapterCount(); ++k) {
        VtAdapter* a = m->adapter(k);
        if (a == nullptr) continue;
        // A manager passes the collector on to the adapters below it, while a switch adapter that
        // stands alone is handed in directly. Other adapter types add nothing.
        if (a->sub_type() == VT_TYPE_ADAPTER_MANAGER) {
          if (auto* mgr = dynamic_cast<VtAdapterManager*>(a)) mgr->traverse(collect);
        } else if (a->sub_type() == VT_TYPE_SWITCH_ADAPTER) {
          collect(static_cast<VtSwitchAdapter*>(a));
        }
      }
      m->unlock(who);
    }
  }
  SimpleVector<uint64_t> list(0, 5);
  for (uint64_t id : ids) list.insert(id);
  const time_t seen = change_time;
  setNetworkIds(list);
  // A change later in the same second leaves change_time as it is: such ids are gathered
  // once more after that second.
  if (seen == Clock::now()) network_ids_change_time = seen - 1;
}

// Replaces the whole list under the write lock and stamps it, which stops do_schedule_step from
// gathering again until change_time moves.
void Hard::setNetworkIds(const SimpleVector<uint64_t>& ids) {
  VT_WRITE_GUARD(g, network_ids_lock, "network_ids");
  network_ids.clear();
  for (int i = 0; i < ids.size(); ++i) network_ids.insert(ids[i]);
  network_ids_change_time = change_time;
}

// Returns a copy made under the read lock, so the caller can index it through a long search while
// another thread replaces the list.
SimpleVector<uint64_t> Hard::networkIds() {
  VT_READ_GUARD(g, network_ids_lock, "network_ids");
  SimpleVector<uint64_t> copy(0, 5);
  for (int i = 0; i < network_ids.size(); ++i) copy.insert(network_ids[i]);
  return copy;
}

// Returns an Accumulator with one reference that the caller must release, or null when the step
// gets nothing. The cheap refusals come first, then the fabrics are tried until one succeeds or a
// result shows that another would not help.
Accumulator* Hard::do_schedule_step(cmStep* step, int mode) {
  static const char* const who = "Accumulator* Hard::do_schedule_step(cmStep*, int)";
  dprintfx(D_SCHED_TRACE, "do_schedule_step: Entered\n");
  const char* id = step->id().c_str();

  // A preempted step resumes on the machines it holds: it can when they take it back
  // beside what now runs there (the trial under requirements, suspended amounts).
  if (step->state() == Step::PREEMPTED) {
    const TrialPreemptors preemptors(step);
    // The lock on the step's machines spans both setting up the requirements and trying them, and
    // it is released before either outcome returns.
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::initializeRequirementsOnResources(step, PreemptResourcesTracker::SUSPEND);
    const bool fits = do_test_schedule_with_requirements(step, PreemptResourcesTracker::SUSPEND, true, preemptors);
    PreemptResourcesTracker::unlockMachinesOf(step);
    if (!fits) return doExit(1558, nullptr);
    if (step->_schedule_now && !cmStep::keepsPreemptedWindows()) {
      step->preemptedStepStarted();
      step->_preempted_windows = 1;
    }
    // It says only that the step can resume.
    Accumulator* a = new Accumulator(1);
    a->get_ref("superficial acc to tell that the step could be scheduled.");
    return a;
  }
  // A preempted step has already returned above, so a resume is not held to this test.
  if (!stepWCLLessThanReservationDuration(step, 0)) return doExit(1565, nullptr);

  int32_t limit = step->max_cluster_tasks;
  // Selecting for a reservation skips both the idle machine count and the global resource limits
  // and keeps the step's own task limit.
  if (mode != SELECT_FOR_RESERVATION) {
    if (step->stepVars().blocking() == StepVars::BLOCKING_NONE && step->_sharing == Step::NOT_SHARED) {
      // An unshared step needs whole idle machines, so a plain count can refuse it before any
      // machine is walked: nodes with minInstances 3 and 2 need 5, and 4 idle ones are too few. A
      // scale-across step goes on, since it may accept a partial result.
      int64_t needed = 0;
      ContextList<Node>::cursor_t cur = nullptr;
      while (Node* n = step->nodes().list().next(cur)) needed += n->minInstances();
      const int available = idle_machines.getVirtual();
      if (needed > available && !scaleAcross(step)) {
        StepScheduleResult::storeGlobalScheduleResult(714, "Not enough %s to start step %s, available = %d, needed = %d\n",
                                                      "idle machines", id, available, static_cast<int>(needed));
        string text;
        dprintfToBuf(text, D_ERROR,
                     "Not enough %s to start step %s which specified \"node_usage = not_shared\", available = %d, "
                     "needed = %d\n",
                     "idle machines", id, available, static_cast<int>(needed));
        SchedulingReasons::add(text);
        dprintfx(D_NEGOTIATE, "do_schedule_step: %s", text.c_str());
        return doExit(1584, nullptr);
      }
    }
    // Both bounds start at INT_MAX so that one left alone tightens nothing. With a step limit of
    // 64 and max_tasks lowered to 40, the search runs with 40.
    int max_nodes = INT_MAX, max_tasks = INT_MAX;
    if (globalResource_check(step, max_nodes, max_tasks)) return doExit(1592, nullptr);
    if (max_tasks < limit) limit = max_tasks;
  }
  // The lowered limit has a field of its own, so the step's max_cluster_tasks survives for the
  // next call. schedule_by_nodes compares its task count with this one.
  step->max_cluster_tasks_virtual = limit;

  VtClusterResources::floatingResources().initResolveResources();
  if (network_ids_change_time != change_time) refreshNetworkIds();
  const SimpleVector<uint64_t> ids = networkIds();
  int fabrics = ids.size();
  dprintfx(D_NEGOTIATE, "schedule_step:: num_fabrics = %d.\n", fabrics);
  AdapterReq* first_req = firstAdapterReq(step);
  if (!requiresFabric(step) || (first_req != nullptr && strcasecmp(first_req->_name.c_str(), "sn_all") == 0))
    fabrics = 1;
  // Advanced once per call that gets this far, even when a single attempt is made or the step is
  // refused just below.
  ++fabric_rotation;
  if (fabrics < 1) {
    // A switch network is needed and the cluster has none: the step is told why.
    SchedulingReasons::record(step, "The cluster has no switch network for the adapter requirements of step %s.\n",
                              id);
    return doExit(1785, nullptr);
  }

  // The adapter checks serve each attempt's fabric; once the call is done, any network.
  VtSwitchAdapter::FabricSelection selection(VtSwitchAdapter::_use_fabric_global);
  // Holds the refused accumulator of the last attempt just until the next one has taken over its
  // check state.
  Accumulator* previous = nullptr;
  Accumulator* acc = nullptr;
  for (int i = 0; i < fabrics; ++i) {
    acc = new (std::nothrow) Accumulator(nodeTotal(step));
    if (acc == nullptr) VT_FATAL("No storage for an Accumulator.");
    acc->get_ref("start do_schedule_step");
    // The first attempt creates empty check marks. Later ones inherit them, so what was learned
    // about a machine on one fabric need not be worked out in full on the next.
    if (i == 0) {
      acc->makeCheckState(step->nodeCount(), NumberOfBits);
    } else {
      acc->inheritCheckState(*previous, "do_schedule_step");
      previous->rel_ref("after resuing old acc");
      previous = nullptr;
    }
    // With three ids and fabric_rotation at 7, the attempts use positions 1, 2 and 0. When fabrics
    // was set to 1 the position is 0, and an empty list gives fabric 0.
    const uint64_t fabric = ids.size() > 0 ? ids[static_cast<int>((fabric_rotation + i) % fabrics)] : 0;
    acc->fabric = fabric;
    VtSwitchAdapter::_use_fabric_global = fabric;
    dprintfx(D_NEGOTIATE, "Attempting fabric number %llu [%d] for step %s.\n", static_cast<unsigned long long>(fabric),
             i, id);

    const int32_t blocking = step->stepVars().blocking();
    int rc;
    const char* routine;
    // The order decides for a step that has several of these: blocking wins over a host list, and
    // a host list over a task geometry.
    if (blocking != StepVars::BLOCKING_NONE && blocking != StepVars::BLOCKING_UNLIMITED) {
      routine = "schedule_by_blocking";
      rc = schedule_by_blocking(step, acc, fabric, mode);
    } else if (blocking == StepVars::BLOCKING_UNLIMITED) {
      routine = "schedule_by_packing";
      rc = schedule_by_packing(step, acc, fabric, mode);
    } else if (step->hostListCount() > 0) {
      routine = "schedule_by_hostlist";
      rc = schedule_by_hostlist(step, acc, fabric, mode);
    } else if (step->taskGeometryCount() > 0) {
      routine = "schedule_by_task_geometry";
      rc = schedule_by_task_geometry(step, acc, fabric, mode);
    } else {
      routine = "schedule_by_nodes";
      rc = schedule_by_nodes(step, acc, fabric, mode);
    }
    dprintfx(D_AFFINITY, "%s: %s returns %d.\n", who, routine, rc);
    // The loop ends with acc still holding its reference, which passes to the caller.
    if (rc == SELECT_DONE) break;

    dprintfx(D_NEGOTIATE, "%s: Get partial accumulator for step %s when cVS=%d, maximum tasks = %d.\n", who, id,
             virtual_spaces()->first(), acc->taskCount());
    // A scale-across step takes the tasks placed so far as its result, even with fabrics left to
    // try.
    if (scaleAcross(step) && acc->taskCount() > 0) return doExit(1785, acc);
    // Only SELECT_NOT_NOW earns another fabric. Any other failure, or the last fabric, releases
    // the accumulator and ends the search.
    if (rc == SELECT_NOT_NOW && i + 1 < fabrics) {
      previous = acc;
      acc = nullptr;
      continue;
    }
    acc->rel_ref("clean up acc_old");
    return doExit(1785, nullptr);
  }

  VirtualSpaces* spaces = virtual_spaces();
  if (mode == SELECT_FOR_RESERVATION) {
    dprintfx(D_RESERVATION | D_NEGOTIATE,
             "AR: Hard::schedule_step: Machines with enough resources to run step %s have been selected.\n", id);
  } else if (spaces->first() != 0) {
    dprintfx(D_NEGOTIATE, "Step %s can start in FUTURE, V%d..%d\n", id, spaces->first(), spaces->last());
  } else {
    dprintfx(D_NEGOTIATE, "Step %s can start NOW, virtual space V%d..%d\n", id, spaces->first(), spaces->last());
    // The step's messages are dropped only when the range begins at virtual space 0; a start in
    // the future keeps them.
    step->clearMessages();
  }
  return doExit(1785, acc);
}

// A coscheduled set is all or nothing: the result is a chain of accumulators in member order, or
// null. The caller must hold the step's lock, which the coscheduled path releases for a while and
// takes again, so step data read before the call may have changed after it.
Accumulator* Hard::schedule_step(cmStep* step, int mode) {
  dprintfx(D_SCHED_TRACE, "schedule_step: Entered\n");
  VirtualSpaces* spaces = virtual_spaces();
  // Saved because the search can move the end of the range. The exits put it back, except the one
  // for a plain step in reservation mode.
  const int32_t last = spaces->last();

  if (!(step->stepVars().flags() & StepVars::COSCHEDULE)) {
    if (mode == SELECT_FOR_RESERVATION) {
      Accumulator* r = do_schedule_step(step, mode);
      dprintfx(D_SCHED_TRACE, "schedule_step: Exiting(%d)\n", 10468);
      return r;
    }
    calculateInterfereTime(step, 0);
    Accumulator* r = do_schedule_step(step, mode);
    spaces->setRange(spaces->first(), last);
    dprintfx(D_SCHED_TRACE, "schedule_step: Exiting(%d)\n", 10468);
    return r;
  }

  const bool resuming = step->state() == Step::PREEMPTED;
  // The same method must serve both passes below, or what is given back would not match what was
  // taken.
  const PreemptResourcesTracker::_backfill_preempt_method method =
      resuming ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
  cmJob* job = dynamic_cast<cmJob*>(step->job());
  if (job == nullptr) {
    spaces->setRange(spaces->first(), last);
    dprintfx(D_SCHED_TRACE, "schedule_step: Exiting(%d)\n", 10590);
    return nullptr;
  }
  JobStepList::cursor_t cur = nullptr;
  cmStep* first = job->getFirstCoscheduleStep(cur);
  if (first == nullptr) {
    spaces->setRange(spaces->first(), last);
    dprintfx(D_SCHED_TRACE, "schedule_step: Exiting(%d)\n", 10590);
    return nullptr;
  }
  // The passes below lock one member at a time and may come to this very step, so the caller's
  // lock is let go here.
  unlockStep(step, __LINE__);

  // Forward: each member is searched with the resources of the members before it taken.
  Accumulator* head = nullptr;
  Accumulator* tail = nullptr;
  bool failed = false;
  for (cmStep* s = first; s != nullptr;) {
    dprintfx(D_NEGOTIATE, "schedule_step: looking at coschedule step %s\n", s->id().c_str());
    lockPromotable(s, __LINE__);
    if (mode != SELECT_FOR_RESERVATION) calculateInterfereTime(s, 0);
    Accumulator* a = do_schedule_step(s, mode);
    if (a == nullptr) {
      unlockStep(s, __LINE__);
      dprintfx(D_NEGOTIATE, "schedule_step: coschedule step %s can not be scheduled\n", s->id().c_str());
      failed = true;
      break;
    }
    if (head == nullptr) {
      head = a;
    } else {
      // Later members live on through the chain, and head alone keeps the reference from
      // do_schedule_step. That is why the failure path releases only head.
      tail->setNext(a);   // the chain holds its own reference
      a->rel_ref("schedule_step chain");
    }
    tail = a;
    cmStep* next = job->getNextCoscheduleStep(cur);
    // Nothing is searched after the last member, so its resources need not be taken. In a set A,
    // B, C only A and B are charged.
    if (next != nullptr) {
      // A resuming member already holds its machines, so only its amounts are taken.
      if (!resuming) virtual_assign_single_step(s, a);
      PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(s, method, false);
      PreemptResourcesTracker::unlockMachinesOf(s);
    }
    unlockStep(s, __LINE__);
    s = next;
  }

  // Undo what the forward pass took, member by member along the chain; the last member
  // of a complete set was never assigned.
  JobStepList::cursor_t ucur = nullptr;
  // Walking members and chain together stops the undo at the last member found. If C fails in A,
  // B, C, the chain is A, B and both are undone; if A fails, the chain is empty and nothing is.
  Accumulator* link = head;
  for (cmStep* s = job->getFirstCoscheduleStep(ucur); s != nullptr && link != nullptr; link = link->next()) {
    lockPromotable(s, __LINE__);
    cmStep* next = job->getNextCoscheduleStep(ucur);
    if (next != nullptr) {
      if (mode != SELECT_FOR_RESERVATION) spaces->setRange(spaces->first(), computeLastInterferingVirtualSpace(s));
      PreemptResourcesTracker::lockMachinesOf(s, nullptr, false);
      // Runs in the reverse order of the forward pass: the amounts go back while the member is
      // still assigned to its machines.
      PreemptResourcesTracker::increaseVirtualResourcesBy(s, method, false);
      PreemptResourcesTracker::unlockMachinesOf(s);
      // The unassignment makes its change under the step's write lock, promoted from the
      // promotable read lock held here.
      if (!resuming) virtual_unassign_single_step(s);
    }
    unlockStep(s, __LINE__);
    s = next;
  }

  // Taken again before the common exit, so the caller finds the step locked as it left it.
  lockPromotable(step, __LINE__);
  if (failed) {
    string text;
    dprintfToBuf(text, D_ERROR, "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
    // The reasons gathered for single members give way to one reason for the whole set.
    SchedulingReasons::clear();
    SchedulingReasons::add(text);
    if (head != nullptr) head->rel_ref("schedule failed.");
    head = nullptr;
  }
  spaces->setRange(spaces->first(), last);
  dprintfx(D_SCHED_TRACE, "schedule_step: Exiting(%d)\n", 10590);
  return head;
}
