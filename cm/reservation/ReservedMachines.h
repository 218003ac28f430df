// reservation/ReservedMachines.h: a reservation's hold on one machine: the reserved-by id,
// the reservation-pending mark (cmMachine::reservation_handover: another reservation has
// asked for the machine while one holds it) and the exclusive-use counter, which a
// reservation in force keeps at 1. The exclusive-use counter is a level shared with the
// not_shared steps (node_usage = not_shared), so a machine that is freed keeps it at 1
// while such a step runs or starts there, and a machine a reservation holds keeps it at 1
// when such a step ends or is preempted there.
#pragma once

#include "core/string.h"

class cmMachine;

// status 1 marks the machine reserved by the reservation id, 0 frees it from it; other
// values change nothing. The caller holds the machine's write lock; the counter's real
// value (and its spaces up to the current range's last) is what changes.
void markReservedMachine(cmMachine* machine, const string& id, int status);
// A cancelled reservation lets the machine go: exclusive use 0 unless a not_shared step
// runs or starts there, no reserved-by id, no pending mark. The caller holds the machine's
// write lock. While a reserved-by id is set, a not_shared step that ends or is preempted on
// the machine leaves its exclusive use at 1 (cmStep).
void freeReservedMachine(cmMachine* machine);
// A step that uses the machine exclusively is running or pending there. The caller holds
// the machine's lock.
bool machineRunsNotSharedStep(cmMachine* machine);
