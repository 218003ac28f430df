// The reservation pass of a backfill pass: the reservations' part (ReservationPass.h) with
// the pass's queue walk and deadline.
#include "cm/backfill/Hard.h"
#include "cm/reservation/ReservationPass.h"

bool Hard::do_dispatching_reservation(time_t& deadline) {
  ReservationPassSteps steps;
  steps.time_is_up = [this, &deadline]() { return do_dispatching_time_is_up(deadline, "reservation steps"); };
  steps.walk = [this, &deadline](BTreeManager<cmStep, cmStep>& queue, cmReservation* r) {
    do_dispatching(queue, deadline, r);
  };
  return dispatchReservations(steps);
}
