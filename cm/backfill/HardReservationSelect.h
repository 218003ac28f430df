// backfill/HardReservationSelect.h: the backfill scheduler's machine selection for a
// reservation by job step, what ReservationScheduling::machinesForStep answers.
#pragma once

#include "core/SimpleVector.h"

class Hard;
class cmMachine;
class cmStep;

// Builds the step's vector map and asks schedule_step in the reservation mode for a
// solution in the current range of virtual spaces; the machines of every node of it (and
// of the solutions linked to it) are appended to machines, node by node, without
// references. 1 a solution, 0 none. Takes and gives back the step's promotable read lock.
int hardMachinesForStep(Hard& hard, cmStep* step, SimpleVector<cmMachine*>& machines);
