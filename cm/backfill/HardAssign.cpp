// The backfill scheduler's virtual assignment: a solution written into its step (machines,
// instances per machine, CPU usages, network usages) and taken back out, and the two checks
// made just before a start order is sent.
#include <climits>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/StepScheduleResult.h"
#include "model/VtClusterResources.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"

namespace {

constexpr uint64_t D_DETAIL = D_AFFINITY;   // 0x20000: detail of the backfill model

// Walks the list from its head on every call. An index past the last node gives null, which the
// callers' loops test before they use the node.
Node* node_at(cmStep* step, int index) {
  ContextList<Node>::cursor_t nc = nullptr;
  int i = 0;
  for (Node* n = step->nodes().list().next(nc); n; n = step->nodes().list().next(nc), ++i)
    if (i == index) return n;
  return nullptr;
}

// The distinct machines of the solution's run lists, node by node.
std::vector<cmMachine*> solution_machines(cmStep* step, Accumulator* solution) {
  // A solution and its step may differ in node count, so the smaller of the two ends the walk.
  std::vector<cmMachine*> out;
  for (int i = 0; i < solution->max_nodes && i < step->nodeCount(); ++i) {
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    for (Machine_Allocation* a = solution->runlist(i).next(c); a; a = solution->runlist(i).next(c)) {
      if (!a->machine) continue;
      bool seen = false;
      // A machine can serve several nodes or allocations. Keeping its first occurrence leaves the
      // list in solution order and makes lock_all lock it once only.
      for (cmMachine* m : out) seen = seen || m == a->machine;
      if (!seen) out.push_back(a->machine);
    }
  }
  return out;
}

// Expects a list without nulls or repeats, as both list builders here make it. The same list must
// go to unlock_all afterwards, so callers build it once and keep it.
void lock_all(const std::vector<cmMachine*>& machines, const char* who) {
  for (cmMachine* m : machines) m->writeLock(who);
}

void unlock_all(const std::vector<cmMachine*>& machines, const char* who) {
  for (cmMachine* m : machines) m->unlock(who);
}

// The machines of the step's nodes, each once.
std::vector<cmMachine*> step_machines(cmStep* step) {
  std::vector<cmMachine*> out;
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) continue;
      bool seen = false;
      for (cmMachine* x : out) seen = seen || x == m;
      if (!seen) out.push_back(m);
    }
  }
  return out;
}

// The step's network usages dropped; the list gives back its references.
void clear_network_usages(cmStep* step) { step->networkUsages().clearList(); }

// The step's write lock around a change, from the promotable read lock its caller holds.
struct Promoted {
  // The caller must already hold the step's lock in its promotable mode. The destructor demotes at
  // the end of the scope, on whatever path it is left, so the caller gets back the mode it had.
  explicit Promoted(cmStep* s) : step(s) { step->stepLock().promote(); }
  ~Promoted() { step->stepLock().demote(); }
  cmStep* step;
};

// The solution's partition becomes the step's (its id the step's assigned one), and the
// partitions its components share with reusable ones become the step's interfering list.
void assign_ketra_partition(cmStep* step, Accumulator* solution, const char* who) {
  cmKtPartition* p = solution->ktPartition();
  // Without a partition the step is left untouched: the error is logged and the assigned flag is
  // not set.
  if (p == nullptr) {
    dprintfx(D_ALWAYS,
             "KT: ERROR in %s: Accumulator object for Ketra step %s does not contain a pointer to partition. Data "
             "integrity error.\n",
             who, step->id().c_str());
    return;
  }
  // The ids are gathered into a local list under the Ketra machine's read lock, which is released
  // before the step's lock is promoted. A partition with no BPs, node cards or wires is not asked
  // at all.
  std::vector<string> interfering;
  if (!p->BPs.empty() || !p->nodeCards.empty() || !p->wires.empty()) {
    if (cmKtMachine* m = kt_objects().machine.load()) {
      SemaphoreGuard g(who, m->lock(), "kt_machine.lock", SemaphoreGuard::Read);
      p->get_interfering_partitions(interfering);
    }
  }
  Promoted w(step);
  step->_kt_assigned_partition_id = p->id();
  step->ktPartition(p);
  step->_kt_partition_assigned = 1;
  dprintfx(D_ALWAYS, "VT: KT: Step %s: assigned partition %s\n", step->id().c_str(), p->id().c_str());
  // Ids already listed are not repeated: with A on the step's list and A, B found here, the list
  // becomes A, B.
  for (const string& id : interfering) {
    bool known = false;
    for (int i = 0; i < step->_interfering_partitions.size() && !known; ++i)
      known = step->_interfering_partitions[i] == id;
    if (!known) step->_interfering_partitions.insert(id);
  }
}

}  // namespace

// The caller holds the step's promotable lock and has it again on return. For a coscheduled step
// the lock is given up in between, so what was read from the step before the call has to be read
// again.
void Hard::virtual_assign_step(cmStep* step, Accumulator* solution) {
  static const char* const who = "void Hard::virtual_assign_step(cmStep*, Accumulator*)";
  if (!step || !solution) return;
  if (!step->coscheduled() || !step->_job) return virtual_assign_single_step(step, solution);
  // The loop below takes the lock of each coscheduled step in turn, this one among them, so it
  // must not be held here already.
  step->unlock(who, __LINE__);
  Accumulator* part = solution;
  JobStepList::cursor_t cur = nullptr;
  // Steps and chained solutions are paired by position, not by the step passed in: called for the
  // second step, the head of the chain still goes to the first. The walk stops when either runs
  // out, and steps beyond the chain's end are not assigned.
  for (cmStep* s = step->_job->getFirstCoscheduleStep(cur); s && part; s = step->_job->getNextCoscheduleStep(cur)) {
    s->stepLock().pr_promote();
    virtual_assign_single_step(s, part);
    s->unlock(who, __LINE__);
    part = part->next();
  }
  step->stepLock().pr_promote();
}

void Hard::virtual_assign_single_step(cmStep* step, Accumulator* solution) {
  static const char* const who = "void Hard::virtual_assign_single_step(cmStep*, Accumulator*)";
  dprintfx(D_SCHED_TRACE, "virtual_assign_single_step: Entered\n");
  if (!step || !solution) {
    dprintfx(D_SCHED_TRACE, "virtual_assign_single_step: Exiting(%d)\n", 1);
    return;
  }
  dprintfx(D_DETAIL, "BF PR: virtual_assign_single_step(%s)\n", step->id().c_str());
  // A step is assigned before it becomes a top dog: from here on the tracker sees them.
  Hard::installTopDogCounters();
  // Taken from the solution, since the step's nodes do not hold these machines yet. The write
  // locks stay until the network usages are built.
  const std::vector<cmMachine*> machines = solution_machines(step, solution);
  lock_all(machines, who);
  {
    // Slot filling below starts from this count, so it has to be zero first. With no allocation in
    // the solution the step ends with no first machine.
    Promoted w(step);
    step->_machines_assigned = 0;
    step->_first_machine = nullptr;
  }
  for (int i = 0; i < solution->max_nodes && i < step->nodeCount(); ++i) {
    Node* node = node_at(step, i);
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    for (Machine_Allocation* a = solution->runlist(i).next(c); node && a; a = solution->runlist(i).next(c)) {
      cmMachine* m = a->machine;
      if (!m) continue;
      // Promoted for each allocation separately, so the write lock is demoted again between
      // machines.
      Promoted w(step);
      // One slot is used per allocation in node order, so a machine serving two nodes appears
      // twice. Nodes {a3} and {a1, a2} give a3, a1, a2 with a3 as first machine. When the slots
      // are full the machine still goes to its node below.
      if (step->_run_machines && step->_machines_assigned < step->_run_machine_slots) {
        step->_run_machines[step->_machines_assigned] = m;
        if (step->_machines_assigned == 0) step->_first_machine = m;
        ++step->_machines_assigned;
      }
      node->addMachine(m, 0);
      NodeMachineUsage* usage = node->usageOn(m);
      // Zero instances pass; a negative count is treated as fatal.
      if (a->num_tasks < 0) VT_FATAL("c>=0");
      usage->set_machineCount(a->num_tasks);
      // Instances times the node's initiators, multiplied in 64 bits and capped at INT_MAX: 2
      // instances of 3 initiators are 6 tasks, while 100000 times 30000 would not fit an int. The
      // result only limits how many CPU usages are taken.
      const int64_t tasks = static_cast<int64_t>(node->initiatorCount(0)) * a->num_tasks;
      virtual_assign_cpus_adps(usage, a, tasks > INT_MAX ? INT_MAX : static_cast<int>(tasks), 0);
    }
  }
  {
    // Comes after the machine loop because the builder is given the step and the fabric, not the
    // solution. The promotion is made here, as virtual_assign_adapters takes no lock itself.
    Promoted w(step);
    virtual_assign_adapters(step, solution->fabric);
  }
  unlock_all(machines, who);
  // Done after the machine locks are released; the partition code takes the Ketra machine's lock
  // and its own promotion.
  if (step->jobType() == 4) assign_ketra_partition(step, solution, who);
  dprintfx(D_SCHED_TRACE, "virtual_assign_single_step: Exiting(%d)\n", 2);
}

// With three usages and one task only the first is added; with fewer usages than tasks, just those
// present. The allocation keeps its own usages, and the last parameter is ignored.
void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* allocation, int instances, int) {
  if (!usage || !allocation) return;
  // One CPU usage per task: the allocation's first ones, at most the tasks placed here.
  for (int i = 0; i < allocation->usageCount() && i < instances; ++i) usage->addCpuUsage(allocation->usage(i));
}

void Hard::virtual_assign_adapters(cmStep* step, uint64_t fabric) {
  dprintfx(D_SCHED_TRACE, "virtual_assign_adapters: Entered\n");
  dprintfx(D_DETAIL, "BF PR: virtual_assign_adapters(): step %s\n", step->id().c_str());
  // Cleared first so that assigning again replaces the network usages instead of adding to them.
  clear_network_usages(step);
  Vector<VtNetworkUsage*> built(0, 5);
  cmStep::buildNetworkUsage(step, built, fabric);
  ContextList<VtNetworkUsage>::cursor_t uc = nullptr;
  // The builder keeps no reference: the step's list holds the only one.
  for (int i = 0; i < built.size(); ++i) step->networkUsages().insert_last(built[i], uc);
  dprintfx(D_DETAIL, "virtual_assign_adapters: network usage size:%d\n", step->networkUsages().count());
  dprintfx(D_SCHED_TRACE, "virtual_assign_adapters: Exiting(%d)\n", 1);
}

// Takes back every coscheduled step of the job, whichever one is passed, with the same lock
// handover as virtual_assign_step. No solution is needed, because everything is read from the
// steps themselves.
void Hard::virtual_unassign_step(cmStep* step) {
  static const char* const who = "void Hard::virtual_unassign_step(cmStep*)";
  if (!step) return;
  if (!step->coscheduled() || !step->_job) return virtual_unassign_single_step(step);
  step->unlock(who, __LINE__);
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = step->_job->getFirstCoscheduleStep(cur); s; s = step->_job->getNextCoscheduleStep(cur)) {
    s->stepLock().pr_promote();
    virtual_unassign_single_step(s);
    s->unlock(who, __LINE__);
  }
  step->stepLock().pr_promote();
}

// Can be repeated: a second call finds no machines on the nodes and leaves the step in the same
// empty state.
void Hard::virtual_unassign_single_step(cmStep* step) {
  static const char* const who = "void Hard::virtual_unassign_single_step(cmStep*)";
  dprintfx(D_SCHED_TRACE, "virtual_unassign_single_step: Entered\n");
  if (!step) {
    dprintfx(D_SCHED_TRACE, "virtual_unassign_single_step: Exiting(%d)\n", 1);
    return;
  }
  dprintfx(D_DETAIL, "BF PR: virtual_unassign_step(%s)\n", step->id().c_str());
  // Has to be collected before removeMachines below, which empties the nodes this list is read
  // from.
  const std::vector<cmMachine*> machines = step_machines(step);
  lock_all(machines, who);
  {
    Promoted w(step);
    const string sid = step->id();
    VtClusterResources::releaseFloating(sid);
    // Machine resources are released by step id, so no amounts have to be remembered from the
    // assignment.
    for (cmMachine* m : machines) {
      m->resources().releaseResources(sid);
      m->resources().scrub();
    }
    clear_network_usages(step);
    // The nodes' machine usages go with their CPU usages.
    step->removeMachines();
    // Clears all slots, not just the assigned ones, and keeps the array itself for the next
    // assignment. A step may have no array.
    for (int32_t i = 0; step->_run_machines && i < step->_run_machine_slots; ++i) step->_run_machines[i] = nullptr;
    step->_machines_assigned = 0;
    step->_first_machine = nullptr;
    if (step->jobType() == 4 && step->ktPartition()) {
      step->ktPartition(nullptr);
      step->_kt_assigned_partition_id = "";
      step->_kt_partition_assigned = 0;
    }
  }
  unlock_all(machines, who);
  dprintfx(D_SCHED_TRACE, "virtual_unassign_single_step: Exiting(%d)\n", 2);
}

bool Hard::verify_assigned_resources(cmStep* step) {
  dprintfx(D_SCHED_TRACE, "verify_assigned_resources: Entered\n");
  bool ok = true;
  // A null step and the scale-across main both pass without any machine being looked at.
  if (step && !(cmModel::themodel && cmModel::themodel->isScaleAcrossMain())) {
    for (cmMachine* m : step_machines(step)) {
      if (m->flag_is_set(cmMachine::ON_SERVERPATH)) continue;
      dprintfx(D_NEGOTIATE, "BF PR: verify_assigned_resources: machine %s is not on server path\n",
               m->name().c_str());
      ok = false;
      break;
    }
  }
  dprintfx(D_SCHED_TRACE, "verify_assigned_resources: Exiting(%d)\n", ok ? 1 : 0);
  return ok;
}

// Returns 0 when the step may start, -1 without a step or kept solution, -2 when a required CPU
// set cannot be had and -3 when no adapter is free.
int Hard::completeUsageDataForJobStart(cmStep* step) {
  static const char* const who = "int Hard::completeUsageDataForJobStart(cmStep*)";
  dprintfx(D_SCHED_TRACE, "completeUsageDataForJobStart: Entered.\n");
  if (!step) {
    dprintfx(D_SCHED_TRACE, "completeUsageDataForJobStart: Exiting(%d).\n", -1);
    return -1;
  }
  const char* sid = step->id().c_str();
  dprintfx(D_DETAIL, "complete usage data for step %s\n", sid);
  Accumulator* solution = step->_start_solution;
  if (!solution) {
    dprintfx(D_SCHED_TRACE, "completeUsageDataForJobStart: Exiting(%d).\n", -1);
    return -1;
  }
  VirtualSpaces* vs = virtual_spaces();
  // The range is shared state, so it is saved here and put back at the end. From here on failures
  // set rc and break rather than return, which would skip the restore and the unlocking.
  const int32_t saved_first = vs->first(), saved_last = vs->last();
  vs->setRange(0, 0);
  vs->setRange(0, computeLastInterferingVirtualSpace(step));
  // The adapters are checked on the fabric the solution was built for.
  VtSwitchAdapter::FabricSelection selection(solution->fabric);
  const std::vector<cmMachine*> machines = solution_machines(step, solution);
  lock_all(machines, who);
  int rc = 0;
  const RSetReq& req = step->rsetReq();
  // A failure ends the walk of its own node only; later nodes are still checked. Nothing sets rc
  // back to 0, but a later failure replaces it: -2 on one node and -3 on the next return -3.
  for (int i = 0; i < solution->max_nodes && i < step->nodeCount(); ++i) {
    Node* node = node_at(step, i);
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    for (Machine_Allocation* a = solution->runlist(i).next(c); node && a; a = solution->runlist(i).next(c)) {
      cmMachine* m = a->machine;
      if (!m) continue;
      const char* mname = m->name().c_str();
      dprintfx(D_NEGOTIATE, "completeUsageDataForJobStart is looking at mach %s\n", mname);
      // An allocation that already has CPU usages is not checked again. When the check finds a
      // set, the allocation holds it afterwards.
      if (rsetCheckApplies(step, m) && a->usageCount() == 0) {
        if (StepScheduleResult* r = StepScheduleResult::current()) r->setupMachineScheduleResult(m->name());
        // Starts at the maximum so that only a count lowered by the check can fail the test below.
        int count = INT_MAX;
        const int r = check_rset_usage(step, node, a, VtAdapter::NOW, count);
        if (r != 0 || count < 1) {
          // Left without a line end on purpose: each branch below finishes the message.
          dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s, rc = %d", mname, sid, r);
          if (req.preferenceOnly()) {
            dprintfx(D_NEGOTIATE, ", still returning success since affinity is requested as preference.\n");
          } else {
            dprintfx(D_NEGOTIATE, ".\n");
            rc = -2;
            break;
          }
        }
      }
      // Also reached after a failed CPU set that was only a preference, so such a step can still
      // be refused for its adapters.
      if (step->adapterReqCount() > 0 && !req.needsSniAffinity()) {
        if (check_adapter_usage(step, node, m, a->adapter_allocations, VtAdapter::NOW, 2) < 1) {
          dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s.\n", mname, sid);
          rc = -3;
          break;
        }
      }
    }
  }
  unlock_all(machines, who);
  vs->setRange(saved_first, saved_last);
  dprintfx(D_SCHED_TRACE, "completeUsageDataForJobStart: Exiting(%d).\n", rc);
  return rc;
}

// Does nothing when there is no current availability space. The end time is worked out from the
// start passed in.
void Hard::addStartedStep(cmStep* step, int32_t start) {
  ClusterAvailabilityVSpace* space = ClusterAvailabilityVSpace::current();
  if (!step || !space) return;
  space->addResourceContainer(new ResourceUpdatingCMStepContainer(step, start, step->expectedEndTime(start),
                                                                  PreemptResourcesTracker::TERMINATE));
}

void Hard::addStartingStep(cmStep* step) {
  ClusterAvailabilityVSpace* space = ClusterAvailabilityVSpace::current();
  if (!step || !space) return;
  // The start is the time of virtual space 0, where addStartedStep is told it by its caller.
  const long start = virtual_spaces()->time(0);
  space->addResourceContainer(new ResourceUpdatingStartingCMStepContainer(
      step, start, step->expectedEndTime(static_cast<int32_t>(start)), PreemptResourcesTracker::TERMINATE));
}

// The tracker's change is made between locking and unlocking the step's machines. The resume flag
// only selects which kind of assignment the tracker counts.
void Hard::takeRealResources(cmStep* step, bool resume) {
  if (!step) return;
  PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
  PreemptResourcesTracker::decreaseRealResourcesBy(
      step, resume ? PreemptResourcesTracker::ASSIGN_SUSPENDED_STEP : PreemptResourcesTracker::ASSIGN_STEP);
  PreemptResourcesTracker::unlockMachinesOf(step);
}
