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
class cmReservation;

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
};

// The installed implementation (null when none). Installing replaces the earlier one;
// uninstall passes the implementation that goes and changes nothing when another one is
// in place by then.
void installReservationScheduling(ReservationScheduling* s);
void uninstallReservationScheduling(ReservationScheduling* s);
ReservationScheduling* reservationScheduling();
