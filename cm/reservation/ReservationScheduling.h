// reservation/ReservationScheduling.h: what the reservations ask of the backfill scheduler
// and of the preemption coordinator, which sit beside this layer and link it. The backfill
// scheduler implements it (backfill/HardReservationScheduling.cpp) and installs it when it
// is made; with none installed (another scheduler kind, a lower layer's tests) a caller
// logs that the work is not available and changes nothing.
#pragma once

#include <cstdint>

#include "core/SimpleVector.h"
#include "core/string.h"

class cmKtPartition;
class cmMachine;
class cmReservation;
class cmStep;

class ReservationScheduling {
 public:
  virtual ~ReservationScheduling() = default;

  // ---- the lifecycle: state changes, set-up, recurring occurrences ----
  // Status 1 marks the reservation's machines (and Ketra resources) reserved by it, 0 frees
  // them; a matching allocation in the model is dropped with its virtual space.
  virtual int change_reserved_machine_status(cmReservation* r, int status) = 0;
  // The reservation leaves the active state: its machines' reserved status and its
  // resources in the model are freed.
  virtual int cancel_reservation(cmReservation* r) = 0;
  // Preempts the preemptable steps that would run into r's window and answers the ids of
  // the nonpreemptable ones, each followed by "\n" (empty when none). The caller holds
  // "Update Queues" and no step, machine or reservation lock.
  virtual string preemptInvadingSteps(cmReservation* r) = 0;
  // The resources of the model's reservation allocation for r at start: true with the
  // allocation's Ketra partition (one reference for the caller) or, without one, the
  // names of its machines; false when the model holds no such allocation.
  virtual bool allocationResources(cmReservation* r, int64_t start, SimpleVector<string>& hosts,
                                   cmKtPartition*& partition) = 0;
  // Holds the recurring reservation r's alternate at start (occurrence) in the model across
  // passes, on the named machines the central manager knows (the others are skipped): true
  // when the model holds it, also when it held it already; false when the scheduler keeps
  // no such model. The caller holds "Update Queues".
  virtual bool keepAlternate(cmReservation* r, int64_t start, int32_t occurrence, const SimpleVector<string>& hosts) {
    (void)r;
    (void)start;
    (void)occurrence;
    (void)hosts;
    return false;
  }

  // ---- machine selection and overlap ----
  // The id of the reservation whose allocation in the resource allocation list lies in
  // virtual space vspace (1 or more); empty when none, or when the scheduler keeps no such
  // list.
  virtual string reservationInVirtualSpace(int vspace) {
    (void)vspace;
    return string("");
  }
  // The machines of the scheduler's solution for the step in the current range of virtual
  // spaces (the caller set it to the window), chosen in the reservation mode (interference
  // with reservations ignored), node by node, appended to machines without references.
  // 1 a solution, 0 none, -1 the scheduler cannot select for a reservation.
  virtual int machinesForStep(cmStep* step, SimpleVector<cmMachine*>& machines) {
    (void)step;
    (void)machines;
    return -1;
  }
};

// The installed implementation (null when none). Installing replaces the earlier one;
// uninstall passes the implementation that goes and changes nothing when another one is
// in place by then.
void installReservationScheduling(ReservationScheduling* s);
void uninstallReservationScheduling(ReservationScheduling* s);
ReservationScheduling* reservationScheduling();
