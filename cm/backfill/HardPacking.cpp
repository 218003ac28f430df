// Packing selection: the tasks of a step without a machine count (blocking unlimited) go to
// the machines with the most free task slots first.
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardSelect.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"

// Places the tasks of the step's first node on as few machines as a greedy choice gives. A walk
// over the machine map filters and measures each machine and builds a list ordered by free slots;
// a second loop takes tasks from its head until the limit is reached. The solution's workers field
// holds the tasks still without a place, and zero there means success.
int Hard::schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long, int mode) {
  static const char* const fn = "int Hard::schedule_by_packing(cmStep*, Accumulator*, long long unsigned int, int)";
  dprintfx(D_SCHED_TRACE, "schedule_by_packing: Entered\n");
  const char* sid = step->id().c_str();
  ContextList<Node>::cursor_t cur = nullptr;
  Node* first = step->nodes().list().next(cur);
  if (!first || step->step_vector.size() < 1 || !step->step_vector[0]) {
    dprintfx(D_ALWAYS, "schedule_by_packing: step %s has no node or no machine map.\n", sid);
    dprintfx(D_SCHED_TRACE, "schedule_by_packing: Exiting(%d)\n", 1);
    return SELECT_NO_FABRIC;
  }
  // Requirement states left from an earlier decision are reset before the first machine is
  // measured.
  resetResourceReqStates(step, true);

  // The candidates, most free slots first, equal counts in walk order.
  Machine_Tasks* candidates = nullptr;
  {
    SlotMeasure measure("by_packing");
    SelectionWalk walk(fn, mode, *step->step_vector[0]);
    while (cmMachine* m = walk.next()) {
      if (overlapsReservation(step, m, mode, "RES(schedule_by_packing): Step %s: %s")) continue;
      if (outsideFirmReservation(step, m, "RES(schedule_by_packing): %s")) continue;
      // Only 0 (not checked yet) and 1 (known reusable) go on to be measured; -1 and -2 drop the
      // machine.
      const int known = reuse_check(step, acc, 0, m);
      if (known != 0 && known != 1) continue;
      Machine_Allocation* a = newMachineAllocation(m, fn);
      measure.measure(*this, step, acc, first, m, a, mode, known == 1);
      const int slots = measure.slots;
      if (measure.rc == 0) {
        dprintfx(D_RESERVATION,
                 "AR: schedule_by_packing: Machine %s [%d] has %d max possible free task slots, %d max cluster tasks, "
                 "%d accumulated tasks.\n",
                 m->name().c_str(), m->index, slots, step->max_cluster_tasks_virtual, acc->taskCount());
        // The count is recorded even when it is 0, but only a machine with at least one free slot
        // becomes a candidate.
        StepScheduleResult::storeMachineTasksMet(slots);
        if (slots >= 1) {
          a->free_slots = slots;
          (new Machine_Tasks(slots, a))->order_insert(&candidates);
        }
      }
      measure.keep();
      a->rel_ref(fn);   // a candidate entry or a sample holds its own
    }
  }

  // The first node's minimum instance count serves here as the number of tasks to place, not as a
  // number of machines.
  const int total = first->minInstances();
  acc->masters = 0;
  acc->workers = total;
  if (candidates) {
    // limit is what may be placed, workers what is still missing, and they differ when the cluster
    // cap is the lower one. With 10 tasks, a cap of 8 and machines of 6 and 4 slots, the loop
    // takes 6 and then 2; limit reaches 0 but workers stays at 2, so the step does not start.
    int limit = total < step->max_cluster_tasks_virtual ? total : step->max_cluster_tasks_virtual;
    for (Machine_Tasks* e = candidates; e && limit > 0; e = e->next) {
      const int take = e->free_slots < limit ? e->free_slots : limit;
      Machine_Allocation* a = e->allocation;
      a->num_tasks = take;
      acc->incrementTaskCount(take);
      acc->addRun(0, a);
      limit -= take;
      acc->workers -= take;
      dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, tasks remaining = %d, remaining actual = %d\n",
               a->machine->name().c_str(), a->machine->index, take, acc->workers, limit);
    }
    candidates->delete_list();
  }
  acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
  dprintfx(D_NEGOTIATE, "schedule_by_packing: Step %s can start %d tasks, still needed %d\n", sid,
           total - acc->workers, total);
  // Without candidates workers still equals total, so this holds only if no tasks were asked for.
  if (acc->workers == 0) {
    dprintfx(D_SCHED_TRACE, "schedule_by_packing: Exiting(%d)\n", 2);
    return SELECT_DONE;
  }

  SchedulingReasons::record(nullptr, "%s", "Not enough resources to run all tasks.\n");
  // The available figure is the number of tasks placed, so a low cluster cap can keep it below the
  // free slots found.
  StepScheduleResult::storeGlobalScheduleResult(714,
                                                "Not enough %s to start step %s completely, available = %d, "
                                                "needed = %d\n",
                                                "satisfied task instances", sid, total - acc->workers, total);
  return noSolutionEnding(acc, "packing");
}
