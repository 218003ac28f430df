// Blocking selection: the tasks of a step go in blocks of the blocking factor, one block per
// machine per sweep over the machines; the remainder of the total forms one smaller block.
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardSelect.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"

namespace {

// A machine's measure for the dealing: its allocation (the CPUs and adapters its check
// found), its free task slots and the tasks dealt to it so far.
struct Measured {
  // Stays null for an index the measuring walk never returns, and the dealing skips such an index.
  // When set, it holds one reference, which schedule_by_blocking releases at its end.
  Machine_Allocation* alloc = nullptr;
  // A machine that is refused or fails its check keeps 0 here, so no block ever fits on it.
  int32_t free = 0;
  int32_t dealt = 0;
};

}  // namespace

// Works in two phases: each machine's free slots are measured once, then blocks are dealt in
// repeated sweeps. With 10 tasks, factor 4 and three machines of 5 free slots, one sweep gives 4,
// 4 and the remainder 2. A block is never split across machines. Tasks placed go to run list 0 of
// acc, and acc->workers counts down those still to place; 0 means SELECT_DONE.
int Hard::schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long, int mode) {
  static const char* const fn = "int Hard::schedule_by_blocking(cmStep*, Accumulator*, long long unsigned int, int)";
  dprintfx(D_SCHED_TRACE, "schedule_by_blocking: Entered\n");
  const char* sid = step->id().c_str();
  ContextList<Node>::cursor_t cur = nullptr;
  Node* first = step->nodes().list().next(cur);
  const int factor = step->stepVars().blocking();
  // The factor test must stay ahead of the modulo below, which would divide by zero on a factor of
  // 0.
  if (!first || step->step_vector.size() < 1 || !step->step_vector[0] || factor < 1) {
    // Intake refuses a blocking factor below 1; a step without a node or map has nothing
    // to place.
    dprintfx(D_ALWAYS, "schedule_by_blocking: step %s cannot be placed in blocks (blocking factor %d).\n", sid,
             factor);
    dprintfx(D_SCHED_TRACE, "schedule_by_blocking: Exiting(%d)\n", 1);
    return SELECT_NO_FABRIC;
  }
  const BitVector& filter = *step->step_vector[0];
  // Only the first node of the step is read; its minimum instances are the number of tasks to
  // place.
  const int total = first->minInstances();
  acc->masters = 0;
  acc->workers = total;
  int remainder = total % factor;
  dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n", sid,
           factor, total, remainder);
  resetResourceReqStates(step, true);

  // Measuring: the free slots of every machine, once.
  std::vector<Measured> measured(static_cast<size_t>(filter.size() > NumberOfBits ? filter.size() : NumberOfBits));
  {
    SlotMeasure measure("by_blocking");
    SelectionWalk walk(fn, mode, filter);
    while (cmMachine* m = walk.next()) {
      if (static_cast<size_t>(m->index) >= measured.size()) measured.resize(m->index + 1);
      // Taken after the resize, since growing the vector can move its elements and leave an
      // earlier reference dangling.
      Measured& mm = measured[m->index];
      if (!mm.alloc) mm.alloc = newMachineAllocation(m, "initial");
      mm.free = mm.dealt = 0;
      if (outsideFirmReservation(step, m, "RES(schedule_by_blocking): %s", false)) continue;
      const int known = reuse_check(step, acc, 0, m);
      if (known != 0 && known != 1) continue;
      measure.measure(*this, step, acc, first, m, mm.alloc, mode, known == 1);
      if (measure.rc == 0) {
        StepScheduleResult::storeMachineTasksMet(measure.slots);
        mm.free = measure.slots;
        mm.alloc->free_slots = measure.slots;
        dprintfx(D_RESERVATION, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
                 m->name().c_str(), m->index, measure.slots);
      }
      measure.keep();
    }
  }

  // Dealing: one block per machine per sweep while a sweep places one.
  const bool sa = (step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  bool remainder_sweep = false;
  int block = factor;
  for (;;) {
    int placed = 0;
    // A new walk for each sweep, so the dealing starts over at the first machine.
    SelectionWalk walk(fn, mode, filter);
    while (acc->workers > 0) {
      cmMachine* m = walk.next();
      if (!m) break;
      if (outsideFirmReservation(step, m, "RES(schedule_by_blocking): %s")) continue;
      if (overlapsReservation(step, m, mode, "RES(schedule_by_blocking): Step %s: %s")) continue;
      if (static_cast<size_t>(m->index) >= measured.size() || !measured[m->index].alloc) continue;
      Measured& mm = measured[m->index];
      const char* mname = m->name().c_str();
      // Full blocks leave the count above or at the factor until only the remainder is left. With
      // 10 tasks and factor 4 the count runs 10, 6, 2, and the block shrinks to 2 here.
      if (acc->workers < block) block = acc->workers;
      dprintfx(D_NEGOTIATE,
               "schedule_by_blocking : Consider machine %s, index = %d, max_tasks_on_machine = %d, "
               "max_tasks_on_cluster[ideal/virtual] = %d/%d, tasks_assigned_on_machine = %d, "
               "tasks_assigned_on_cluster = %d, blocking_factor = %d, remainder = %d\n",
               mname, m->index, mm.free, step->max_cluster_tasks, step->max_cluster_tasks_virtual, mm.dealt,
               acc->taskCount(), block, remainder);
      // Room is the lower of the machine's undealt slots and what the step's virtual cluster
      // maximum still allows. With 9 free, 4 dealt and a maximum 3 above the current task count,
      // room is 3 and a block of 4 passes on.
      int room = mm.free - mm.dealt;
      if (step->max_cluster_tasks_virtual - acc->taskCount() < room)
        room = step->max_cluster_tasks_virtual - acc->taskCount();
      if (block > room) continue;
      const int take = block;
      if (remainder == block) {
        dprintfx(D_NEGOTIATE, "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n",
                 block, mname, m->index);
        // Marks the remainder as placed, so the scale-across attempt after the sweeps cannot offer
        // it again.
        remainder = 0;
      }
      if (take <= 0) continue;
      mm.dealt += take;
      // A machine has one allocation in the run list however many blocks it gets; later sweeps
      // only raise its task count.
      Machine_Allocation* run = acc->runAllocationOf(0, m);
      if (run) {
        run->num_tasks += take;
        acc->incrementTaskCount(take);
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                 take, sid, mname);
      } else {
        run = newMachineAllocation(m, fn);
        *run = *mm.alloc;
        run->free_slots = mm.free;
        run->swapAdpAllocations(mm.alloc->adapter_allocations);
        run->num_tasks = take;
        acc->incrementTaskCount(take);
        acc->addRun(0, run);
        // Drops the creator's reference only after addRun; run is still read below, so the list's
        // hold must keep it alive.
        run->rel_ref(fn);
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                 take, sid, mname);
      }
      placed += 1;
      acc->workers -= take;
      dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n", mname,
               m->index, take, run->num_tasks, acc->workers);
      if (remainder_sweep) break;
    }
    if (remainder_sweep || acc->workers == 0) break;
    // Each repeated sweep has placed at least one task, so the loop ends.
    if (placed > 0) continue;
    // No block fits any more. A scale-across step may still place its remainder here.
    if (!sa || block <= remainder || remainder <= 0) break;
    dprintfx(D_NEGOTIATE, "SA: schedule_by_blocking : could not find any block, try remainder for SA job.\n");
    block = remainder;
    // The extra sweep places at most one block. Full blocks are still owed then, so the step still
    // ends short of its total.
    remainder_sweep = true;
  }

  // Nothing returns between the measuring and this loop; an early return added there would have to
  // release these references too.
  for (Measured& mm : measured)
    if (mm.alloc) mm.alloc->rel_ref("out");
  acc->traverseMachineAllocations(&Machine_Allocation::scrubUsages);
  dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s can start %d tasks, needed %d\n", sid, total - acc->workers,
           total);
  if (acc->workers == 0) {
    dprintfx(D_SCHED_TRACE, "schedule_by_blocking: Exiting(%d)\n", 2);
    return SELECT_DONE;
  }
  // The available figure counts tasks placed in blocks, not free slots: three machines with 3 free
  // each and a factor of 4 give 0 for a total of 8.
  StepScheduleResult::storeGlobalScheduleResult(
      714, "Not enough %s to start the complete step %s, available = %d, needed = %d\n", "satisfied task instances",
      sid, total - acc->workers, total);
  return noSolutionEnding(acc, "blocking");
}
