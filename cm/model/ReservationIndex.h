// ReservationIndex: what the model asks of the central manager's reservations (kept in the
// reservation layer, cm/reservation/): their look-up by id, references, ids, states and
// machine bits, and the step's overlap tests, which read both a step and a reservation.
// The reservation layer installs its one implementation (cmModel::installReservationIndex);
// without one no reservation exists: look-ups find none and nothing overlaps.
#pragma once

#include "core/string.h"

class cmReservation;
class cmStep;

class ReservationIndex {
 public:
  virtual ~ReservationIndex() = default;
  // The reservation with the id (occurrence part included) in the index of all
  // reservations, with one reference for the caller; null when none.
  virtual cmReservation* findReservation(const string& id, const char* who) = 0;
  virtual int holdReservation(cmReservation* r, const char* label) = 0;
  virtual int releaseReservation(cmReservation* r, const char* label) = 0;
  virtual string reservationId(cmReservation* r) = 0;
  virtual int reservationState(cmReservation* r) = 0;
  // Whether the reservation's machine bit of the index is set.
  virtual bool reservationHoldsMachine(cmReservation* r, int machine_index) = 0;
  // The id of the first active reservation whose reserved node names hold the name.
  virtual string activeReservationHolding(const string& machine_name) = 0;
  // The id of the reservation whose allocation lies in backfill virtual space vspace (1 or
  // more), empty when none.
  virtual string reservationInVirtualSpace(int vspace) = 0;
  // The step's overlap tests (cmStep::getCurrentReservation, overlapWith,
  // overlapWithReservation).
  virtual cmReservation* currentReservation(cmStep* step) = 0;
  virtual bool overlapWith(cmStep* step, cmReservation* r, int add_time) = 0;
  virtual bool overlapWithReservation(cmStep* step, int add_time) = 0;
};

// The installed index, null without one; installed before any thread reads it.
ReservationIndex* reservation_index();
void installReservationIndex(ReservationIndex* index);
// Order of a machine's reservations (cmMachine::reservation_path): by id.
int machine_reservation_compare(void* a, void* b);
