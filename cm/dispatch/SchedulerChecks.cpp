// Scheduler::check_machine, Scheduler::get_free_machine_slots and
// Scheduler::check_resources: whether a machine can take a step at all, how many more
// tasks of one node it can take, and whether it can take one machine's worth of a node.
// The last two hold the affinity test (check_rset_usage) of a step that asks for it.
#include <strings.h>

#include <climits>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "cm/model/RejectedStepMach.h"
#include "model/VtAdapter.h"
#include "model/VtAdapter_Allocation.h"
#include "model/VtClusterResources.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/RunClassRec.h"

namespace {

// Decides from a machine's counters, run policy, run class, resources and adapters whether a step
// fits, and leaves the texts that explain a refusal in SchedulingReasons. check_machine is the
// gate: get_free_machine_slots and check_resources both call it first, turn its -1 into -2 and go
// on with its 0 or 1. The first then narrows a slot count bound by bound, while the second asks
// whether one fixed task count fits. Both compare against virtual counts, which include tasks
// reserved in future spaces, and print the real count beside them. The affinity and adapter checks
// also receive the machine's allocation or its adapter table.
constexpr const char* CHECK_MACHINE = "int Scheduler::check_machine(cmStep*, cmMachine*, bool)";

// Names the class for the "does not support job class" messages. Those are also reached when the
// step has no class record, so the name then comes from the step's own variables instead of a null
// pointer.
const char* class_name(cmStep* step) {
  return step->_class_rec ? step->_class_rec->name : step->stepVars().step_class().c_str();
}

// Looks up the machine's record for the step's class by name. The result is null both when the
// step has no class record and when the machine does not offer the class; callers treat the two
// alike and refuse the machine.
RunClassRec* runclass_of(cmStep* step, cmMachine* machine) {
  if (!step->_class_rec) return nullptr;
  return static_cast<RunClassRec*>(machine->runclasspath.find(step->_class_rec->name));
}

}  // namespace

// Returns 0 when the machine is usable, 1 when the sole failures are "sn_single" adapter
// requirements, and -1 when it is unusable. With adaptersOnly just the adapter loop runs, so a
// machine without a run policy is not refused here in that mode.
int Scheduler::check_machine(cmStep* step, cmMachine* machine, bool adaptersOnly) {
  dprintfx(D_SCHED_TRACE, "check_machine: Entered\n");
  const char* m = machine->name().c_str();
  const char* s = step->id().c_str();
  int result = 0;
  if (!adaptersOnly) {
    // Checked before anything else; this refusal goes to the log alone and records no scheduling
    // reason.
    if (!machine->runpolicy()) {
      dprintfx(D_ALWAYS, "%s: Internal Error -- machine %s has no run policy\n", CHECK_MACHINE, m);
      // The number in the "Exiting" traces is the source line of the return taken, not the result,
      // so it tells the many -1 exits apart.
      dprintfx(D_SCHED_TRACE, "check_machine: Exiting(%d)\n", __LINE__);
      return -1;
    }
    // Steps 1 to 6a: the first failure ends this range; the memory reasons still follow.
    int32_t failing = -1;
    // The tests form one else-if chain, so a machine that fails several of them gets the reason of
    // the first alone. Moving a branch changes which reason the user sees.
    if (machine->status_flags.load() & cmMachine::NO_LONGER_AVAILABLE) {
      SchedulingReasons::recordLater(nullptr, "Machine %s is no longer available.\n", m);
      result = -1;
    } else if (!machine->exclusive_use.testVirtual(1, 1)) {
      SchedulingReasons::recordLater(step, "Machine %s is being used exclusively by another step.\n", m);
      result = -1;
    } else if ((machine->isExclusive() || step->_sharing == 3 || step->_sharing == 4) &&
               !machine->steps_running.testVirtual(1, 1)) {
      // Two causes share this branch, so the text picks its ending by the machine's mode first: an
      // exclusive machine is named as the cause even if the step also asks for unshared nodes.
      SchedulingReasons::recordLater(step, "Machine %s is running steps. %s\n", m,
                                     machine->isExclusive() ? "It could not run more because of its exclusive mode."
                                                       : "This step asks for not shared nodes.");
      result = -1;
    } else if (!machine->reservation_use.testVirtual(1, 1, failing)) {
      // testVirtual is given failing to report where the test failed, and getOverlapReservationID
      // turns that value into the reservation's name for the message.
      SchedulingReasons::record(step,
                                "This step cannot run on machine %s because it would overlap with reservation %s\n",
                                m, machine->getOverlapReservationID(failing).c_str());
      result = -1;
    } else if (machine->zorm_enabled &&
               machine->steps_running.getVirtual() >= cmDispatch::thedispatch->max_steps_running_per_machine) {
      // The limit is tested against the virtual count but the text shows the real one. With a
      // limit of 2 and 2 steps running, 2 >= 2 refuses a third. Machines without zorm_enabled skip
      // the limit altogether.
      SchedulingReasons::recordLater(
          step,
          "Machine %s has %d steps running. Scheduling a new step would exceed the number of allowed steps %d.\n", m,
          machine->steps_running.getReal(), cmDispatch::thedispatch->max_steps_running_per_machine);
      result = -1;
    } else {
      int start = 0;
      // A negative return (could not evaluate) and a start left at 0 (evaluated to false) are
      // refused alike. checkStartClass is asked only once START holds.
      if (machine->evaluateSTART(step, start) < 0 || !start) {
        SchedulingReasons::recordLater(
            nullptr, "The START expression of machine %s could not be evaluated or evaluated to FALSE.\n", m);
        result = -1;
      } else if (checkStartClass(step, machine, 0) != 0) {
        result = -1;
      }
    }

    // Step 7: memory against the image size.
    string reason;
    // Runs even when result is already -1, so a machine that is both unavailable and short of
    // memory reports both reasons. This is why the chain above sets result instead of returning.
    if (!machine->fitsImageSize(step, reason)) {
      SchedulingReasons::record(nullptr, "%s", reason.c_str());
      result = -1;
    }
    // Failures of the chain and of the memory test leave together here; disk space and recent
    // rejections are looked at only for a machine that passed both.
    if (result == -1) {
      dprintfx(D_AFFINITY, "check_machine result is %d.\n", result);
      dprintfx(D_SCHED_TRACE, "check_machine: Exiting(%d)\n", __LINE__);
      return -1;
    }
    // Step 8: disk against the executable size.
    if (machine->disk() < step->_exec_size) {
      // Equal sizes pass: a disk of 5 against an executable of 9 is refused, 9 against 9 is not.
      SchedulingReasons::record(nullptr, "\tdisk space %lld does not meet required value %lld\n",
                                static_cast<long long>(machine->disk()), static_cast<long long>(step->_exec_size));
      dprintfx(D_SCHED_TRACE, "check_machine: Exiting(%d)\n", __LINE__);
      return -1;
    }
    // Step 9: a recent rejection by this machine.
    if (step->_rejected_machines.count > 0) {
      // The cursor starts at null and next() moves it until it returns null. Entries for other
      // machines are skipped; the first one for this machine ends the check.
      UiList<RejectedStepMach>::cursor_t cur = nullptr;
      while (RejectedStepMach* r = step->_rejected_machines.next(cur)) {
        if (r->machine != machine) continue;
        SchedulingReasons::record(nullptr, "\tStep %s was recently rejected by machine %s\n", s, m);
        dprintfx(D_NEGOTIATE, "Machine %s has been rejected before and will not be used.\n", m);
        dprintfx(D_SCHED_TRACE, "check_machine: Exiting(%d)\n", __LINE__);
        return -1;
      }
    }
  }

  // Step 10: adapters. An unmet "sn_single" requirement leaves the machine usable (1),
  // but never over an unmet requirement that makes it unusable (-1).
  ContextList<AdapterReq>::cursor_t cur = nullptr;
  // The loop does not stop at the first unmet requirement, so each one can add its reason and the
  // final result does not depend on their order.
  while (AdapterReq* req = step->adapterReqs().list().next(cur)) {
    if (!req) continue;
    bool failed = false;
    VtAdapter* adapter = machine->get_adapter(*req);
    if (!adapter) {
      dprintfx(D_ALWAYS,
               "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not be "
               "used\n",
               CHECK_MACHINE, m, req->_protocol.c_str());
      SchedulingReasons::record(nullptr, "Machine %s cannot be used: cannot meet the adapter requirement.\n", m);
      failed = true;
    } else if (adapter->sub_type() == VT_TYPE_SWITCH_ADAPTER && !adapter->readyForStep()) {
      // Only switch adapters are asked whether they are ready; an adapter of another type that
      // get_adapter returns counts as meeting the requirement.
      SchedulingReasons::record(nullptr, "Machine %s cannot be used: adapter %s is not ready\n", m,
                                adapter->adapterName().c_str());
      failed = true;
    }
    if (!failed) continue;
    // -1 is final and 1 is set only over 0. "sn_single" then "multilink", both unmet, goes 0, 1,
    // -1; in the reverse order it goes 0, -1 and stays there.
    if (req->_name != string("sn_single"))
      result = -1;
    else if (result != -1)
      result = 1;
  }
  dprintfx(D_AFFINITY, "check_machine result is %d.\n", result);
  dprintfx(D_SCHED_TRACE, "check_machine: Exiting(%d)\n", __LINE__);
  return result;
}

// Returns 0 with the number of further tasks in slots, -2 when check_machine refuses, -1 when the
// class, the starters or the consumable resources leave no room, 1 when the adapters do, or the
// affinity check's own non-zero result. Use slots only after 0: on -2 it is never written, and on
// the other refusals it may hold a partial minimum.
int Scheduler::get_free_machine_slots(cmStep* step, Node* node, Machine_Allocation* alloc, int& slots,
                                      bool adaptersOnly) {
  cmMachine* machine = alloc->machine;
  VtAdapter_AllocationTable& adapters = alloc->adapter_allocations;
  if (check_machine(step, machine, adaptersOnly) == -1) return -2;
  const char* m = machine->name().c_str();
  const char* s = step->id().c_str();
  // Starts from the machine's full starter count; each bound below can only lower it.
  slots = machine->max_starters;

  RunClassRec* rc = runclass_of(step, machine);
  if (!rc) {
    dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s, no machine slots available\n",
             m, s);
    SchedulingReasons::record(nullptr, "Machine %s does not support job class %s.\n", m, class_name(step));
    return -1;
  }
  // Class bound.
  int v = rc->tasks_running.getVirtual();
  // The test is >= because this asks for room for at least one more task. Passing it guarantees
  // that the difference taken below is 1 or more.
  if (v >= rc->max_count) {
    dprintfx(D_NEGOTIATE,
             "RunClass %s is busy: tasks_running(real, virt)=(%d, %d) max=%d, no machine slots available\n",
             rc->class_rec->name, rc->tasks_running.getReal(), v, rc->max_count);
    SchedulingReasons::record(nullptr,
                              "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                              "reserved.\n",
                              m, rc->max_count, rc->class_rec->name, rc->tasks_running.getReal(), v);
    return -1;
  }
  // With a class maximum of 2 and no task of the class running, a machine of 4 starters drops from
  // 4 slots to 2 here.
  if (rc->max_count - v < slots) slots = rc->max_count - v;
  // Starter bound.
  v = machine->tasks_running.getVirtual();
  if (v >= machine->max_starters) {
    dprintfx(D_NEGOTIATE,
             "Machine %s is busy: tasks_running(real, virt)=(%d, %d) max_starters=%d, no machine slots available\n", m,
             machine->tasks_running.getReal(), v, machine->max_starters);
    SchedulingReasons::record(nullptr, "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved\n",
                              m, machine->max_starters, machine->tasks_running.getReal(), v);
    return -1;
  }
  // With 4 starters and 1 task running the difference is 3, which lowers slots only if the class
  // bound left more than that.
  if (machine->max_starters - v < slots) slots = machine->max_starters - v;
  // Consumable bound: the cluster's floating resources and the machine's own.
  VtClusterResources::initializeResourceReqState(node, 0);
  machine->resources().initResolveResources();
  // The two counts are taken separately and the smaller one binds: 2 floating licenses at 1 a task
  // allow 2 tasks, 300 units of machine memory at 100 a task allow 3. The requirement state is
  // initialised first, before either count.
  int32_t n = VtClusterResources::resolveHowManyResources(node, VtAdapter::NOW, nullptr, 0, 0);
  int32_t on_machine = VtClusterResources::resolveHowManyResourcesAllMpls(node, VtAdapter::NOW, machine);
  if (on_machine < n) n = on_machine;
  // A task that needs 2 licenses when the cluster has 1 gives a count of 0, which refuses the
  // machine.
  if (n < 1) {
    dprintfx(D_NEGOTIATE,
             "CONS: Consumable resource check failed in machine %s for step %s : Scheduler::get_free_machine_slots().\n",
             m, s);
    SchedulingReasons::record(nullptr, "Machine %s does not have enough consumable resources.\n", m);
    return -1;
  }
  if (n < slots) slots = n;
  // Affinity bound.
  int a = INT_MAX;
  // If the check does not apply, a keeps INT_MAX and slots is left as it is.
  if (rsetCheckApplies(step, machine)) {
    const int r = check_rset_usage(step, node, alloc, VtAdapter::NOW, a);
    if (a < 1) {
      if (step->rsetReq().preferenceOnly()) {
        dprintfx(D_NEGOTIATE,
                 "AFNT : RSET check fails on %s for %s. still returining success since affinity is requested as "
                 "preference\n",
                 m, s);
      } else {
        dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", m, s);
        SchedulingReasons::record(nullptr, "Machine %s cannot be used: cannot meet the affinity requirement.\n", m);
      }
    }
    if (a < slots) slots = a;
    // The affinity check's non-zero result is passed on unchanged, so callers can receive its
    // codes as well as those set in this method.
    if (r != 0) return r;
  }
  // Adapter bound.
  if (step->adapterReqCount() == 0) return 0;
  // For a step that needs SNI affinity the count of the affinity check stands in for the adapter
  // count, and check_adapter_usage is not called. Otherwise adapters is handed over, where the
  // check records which adapter serves which requirement.
  int count = step->rsetReq().needsSniAffinity()
                  ? a
                  : check_adapter_usage(step, node, machine, adapters, VtAdapter::NOW, 2);
  if (count < 1) {
    dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s\n", m, s);
    SchedulingReasons::record(nullptr, "Machine %s cannot be used: adapter requirement cannot be met.\n", m);
    // Unmet adapters give 1, not -1, which keeps them distinct from a lack of starters, class
    // initiators or resources. An unmet "sn_single" gets this far because check_machine answers it
    // with 1.
    return 1;
  }
  if (count < slots) slots = count;
  return 0;
}

// Reads the limits that a start rule sets for all classes together and for cls itself, and returns
// 1 if at least one was found. INT_MAX means no limit, so callers can compare without a special
// case; both outputs are written even when rec is null.
int Scheduler::getStartClassConstraints(StartClassRec* rec, ClassRec* cls, int& allLimit, int& classLimit) {
  allLimit = classLimit = INT_MAX;
  if (!rec) return 0;
  int matched = 0;
  // Names and limits are parallel lists, read up to the shorter one. A name that appears twice
  // leaves its last limit in force.
  for (int i = 0; i < rec->class_names.size() && i < rec->limits.size(); ++i) {
    // "allclasses" in any case, as start rules are read.
    if (strcasecmp(rec->class_names[i].c_str(), "allclasses") == 0) {
      allLimit = rec->limits[i];
      matched = 1;
    } else if (cls && rec->class_names[i] == string(cls->name)) {
      classLimit = rec->limits[i];
      matched = 1;
    }
  }
  return matched;
}

// Returns 0 if the node's tasks for one machine fit, -2 if check_machine refuses, -1 for starters,
// class or consumable resources, 1 for adapters alone, or the affinity check's result. With
// adaptersOnly the starters, class and consumables are skipped, while affinity and adapters are
// still checked.
int Scheduler::check_resources(cmStep* step, Node* node, Machine_Allocation* alloc, bool adaptersOnly) {
  cmMachine* machine = alloc->machine;
  VtAdapter_AllocationTable& adapters = alloc->adapter_allocations;
  dprintfx(D_SCHED_TRACE, "check_resources: Entered\n");
  if (check_machine(step, machine, adaptersOnly) == -1) {
    dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
    return -2;
  }
  const char* m = machine->name().c_str();
  const char* s = step->id().c_str();
  dprintfx(D_NEGOTIATE, "Checking resources on machine %s for step %s\n", m, s);
  if (!adaptersOnly) {
    const int n = node->initiatorCount(0);
    const int tasks = machine->tasks_running.getVirtual();
    const int dstg = machine->dstg_tasks_run.getVirtual();
    const bool dstg_class = step->_class_rec && step->_class_rec->is_data_stage;
    // Data staging steps are measured against their own starters, so a machine whose 4 ordinary
    // starters are all taken can still accept one if 1 + 0 <= max_dstg_starters.
    const bool fits = step->isDataStaging() ? n + dstg <= machine->max_dstg_starters : n + tasks <= machine->max_starters;
    // Machines keep no list of top dogs yet, so no START_CLASS limit of a top dog applies.
    if (!fits) {
      dprintfx(D_NEGOTIATE,
               "Machine %s is busy: steps_running(r,v)=(%d, %d) tasks_running(r,v)=(%d, %d) max_starters=%d "
               "dstg_tasks_running(r,v)=(%d, %d) dstg_max_starters=%d\n",
               m, machine->steps_running.getReal(), machine->steps_running.getVirtual(), machine->tasks_running.getReal(),
               tasks, machine->max_starters, machine->dstg_tasks_run.getReal(), dstg, machine->max_dstg_starters);
      if (dstg_class)
        SchedulingReasons::recordLater(nullptr,
                                       "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is "
                                       "needed\n",
                                       m, machine->max_dstg_starters, machine->dstg_tasks_run.getReal(), dstg, n);
      else
        SchedulingReasons::recordLater(nullptr,
                                       "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is "
                                       "needed\n",
                                       m, machine->max_starters, machine->tasks_running.getReal(), tasks, n);
      dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
      return -1;
    }
    RunClassRec* rc = runclass_of(step, machine);
    if (!rc) {
      dprintfx(D_NEGOTIATE, "Machine %s no longer has the runclass to run the job step %s\n", m, s);
      SchedulingReasons::recordLater(nullptr, "Machine %s does not support job class %s.\n", m, class_name(step));
      dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
      return -1;
    }
    const int v = rc->tasks_running.getVirtual();
    dprintfx(D_NEGOTIATE, "Checking class %s max=%d count(r, v)=(%d, %d) steps waiting=%d\n", rc->class_rec->name,
             dstg_class ? machine->max_dstg_starters : machine->max_starters, rc->tasks_running.getReal(), v,
             rc->class_rec->queued.count());
    // The whole task count must fit at once, unlike the slot count, which needs room for one: 1
    // needed plus 1 running against a maximum of 1 refuses.
    if (n + v > rc->max_count) {
      dprintfx(D_NEGOTIATE, "RunClass %s is busy: tasks_running(r, v)=(%d, %d) max=%d\n", rc->class_rec->name,
               rc->tasks_running.getReal(), v, rc->max_count);
      SchedulingReasons::recordLater(nullptr,
                                     "Machine %s cannot be used: class initiators = %d for class %s, %d is in use, %d is "
                                     "reserved, %d is needed\n",
                                     m, rc->max_count, rc->class_rec->name, rc->tasks_running.getReal(), v, n);
      dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
      return -1;
    }
  }
  // Affinity: a failed preference goes on to the adapters and the resources.
  if (rsetCheckApplies(step, machine)) {
    int a = INT_MAX;
    const int r = check_rset_usage(step, node, alloc, VtAdapter::NOW, a);
    // What counts here is whether at least one task can be placed; the count itself is not
    // compared with the tasks needed.
    if (a < 1) {
      if (step->rsetReq().preferenceOnly()) {
        dprintfx(D_NEGOTIATE,
                 "AFNT : RSET check fails on %s for %s, still returining success since affinity is requested as "
                 "preference\n",
                 m, s);
      } else {
        dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", m, s);
        SchedulingReasons::recordLater(nullptr, "Machine %s cannot be used: cannot meet the affinity requirement.\n", m);
        dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
        return r;
      }
    }
  }
  int result = 0;
  // The conditions are ordered so that check_adapter_usage, which fills the adapter table, runs
  // only for a step that has requirements and whose adapters the affinity check does not cover.
  if (step->adapterReqCount() > 0 && !step->rsetReq().needsSniAffinity() &&
      check_adapter_usage(step, node, machine, adapters, VtAdapter::NOW, 2) == 0) {
    dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", m, s);
    SchedulingReasons::recordLater(nullptr, "Machine %s cannot be used: cannot meet the adapter requirement.\n", m);
    // Kept rather than returned, so that the consumable resources are still checked: if they fail
    // too, their reason is recorded and -1 replaces this 1.
    result = 1;
  }
  if (!adaptersOnly) {
    VtClusterResources::initializeResourceReqState(node, 0);
    // The requirement state must be initialised just before this call. A negative answer means the
    // machine or cluster cannot cover the node: 10 units present against 11 asked for is refused.
    if (VtClusterResources::resolveResourcesAllMpls(node, VtAdapter::NOW, machine) < 0) {
      SchedulingReasons::recordLater(nullptr, "Machine %s does not have enough consumable resources.\n", m);
      dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
      return -1;
    }
  }
  dprintfx(D_SCHED_TRACE, "check_resources: Exiting(%d)\n", __LINE__);
  return result;
}
