// The backfill scheduler's machine selection for a reservation by job step.
#include "cm/backfill/HardReservationSelect.h"

#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"

// Runs one scheduling try for the step under its promoted lock, then walks the linked solutions
// and each node's run list to collect the machines. A machine selected for two nodes is inserted
// at both.
int hardMachinesForStep(Hard& hard, cmStep* step, SimpleVector<cmMachine*>& machines) {
  static const char* const who = "selectMachinesForReservation";
  step->stepLock().pr_promote();
  hard.create_vector_map(step);
  Accumulator* solution = hard.schedule_step(step, Hard::SELECT_FOR_RESERVATION);
  step->stepLock().v();
  if (!solution) return 0;
  for (Accumulator* a = solution; a; a = a->next()) {
    for (int n = 0; n < a->max_nodes; ++n) {
      UiList<Machine_Allocation>::cursor_t c = nullptr;
      for (Machine_Allocation* ma = a->runlist(n).next(c); ma; ma = a->runlist(n).next(c)) {
        if (!ma->machine) continue;
        dprintfx(D_RESERVATION, "RES: %s: %s has been selected for Node %d.\n", who, ma->machine->name().c_str(), n);
        machines.insert(ma->machine);
      }
    }
  }
  // Released only after the walk, which reads the whole chain through this head.
  solution->rel_ref(who);
  return 1;
}
