// cmStep: the step's side of advance reservations: its own reservation, its overlap with
// one or every reservation (answered by the reservation layer through the installed
// ReservationIndex, which reads both records), and its time tests against the backfill
// model's current virtual space.
#include <climits>

#include "cm/model/ReservationIndex.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"

cmReservation* cmStep::getReservation() {
  ReservationIndex* ix = reservation_index();
  if (!ix || reservationId().length() == 0) return nullptr;
  return ix->findReservation(reservationId(), "cmReservation* cmStep::getReservation()");
}

cmReservation* cmStep::getCurrentReservation() {
  ReservationIndex* ix = reservation_index();
  return ix ? ix->currentReservation(this) : nullptr;
}

bool cmStep::overlapWith(cmReservation* reservation, int add_time) {
  ReservationIndex* ix = reservation_index();
  return ix && reservation && ix->overlapWith(this, reservation, add_time);
}

bool cmStep::overlapWithReservation(int64_t add_time) {
  ReservationIndex* ix = reservation_index();
  if (!ix) return false;
  if (add_time > INT_MAX) add_time = INT_MAX;
  if (add_time < INT_MIN) add_time = INT_MIN;
  return ix->overlapWithReservation(this, static_cast<int>(add_time));
}

namespace {
int32_t current_space_time() {
  VirtualSpaces* vs = virtual_spaces();
  int32_t i = vs->first() >= 0 && vs->first() < vs->count() ? vs->first() : 0;
  return vs->count() > 0 ? vs->time(i) : 0;
}
}  // namespace

bool cmStep::willEndBy(long t) { return expectedEndTime(current_space_time()) <= t; }

bool cmStep::overlapsTimeRegion(long begin, long end) {
  int32_t t0 = current_space_time();
  return t0 < end && expectedEndTime(t0) > begin;
}
