// reservation/ReservationPass.h: the reservations' part of a backfill pass. Each active
// reservation's bound waiting steps are decided inside it by the pass's queue walk; a
// REMOVE_ON_IDLE reservation with no bound step left is cancelled and removed, and a SHARED
// one with no waiting bound step is opened to other steps (ACTIVE_SHARED). The backfill
// scheduler supplies the walk and its deadline test.
#pragma once

#include <functional>

#include "util/BTreeManager.h"

class cmReservation;
class cmStep;

struct ReservationPassSteps {
  // True when the pass's deadline has passed ("reservation steps").
  std::function<bool()> time_is_up;
  // Decides the steps of the queue inside the reservation.
  std::function<void(BTreeManager<cmStep, cmStep>& queue, cmReservation* reservation)> walk;
};

// Runs on the negotiation thread inside "serverpath" and "Update Queues". The walk holds
// "active_reservation_path.lock" for read; it is given up before the removals, which take
// it for write. True when a reservation was removed or shared.
bool dispatchReservations(const ReservationPassSteps& steps);

// Calls f with the step queue of every active reservation (a recurring one's from the index
// of all reservations, by its id), under "active_reservation_path.lock" for read.
void forEachActiveReservationQueue(const std::function<void(BTreeManager<cmStep, cmStep>& queue)>& f);
