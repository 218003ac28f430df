// reservation/ReservationExchange.h: the exchange of reservations with a schedd (131 from
// the central manager, 132 from an older schedd). The schedd sends every reservation it
// stores; the central manager takes in those it does not know (through admission in
// restart mode), settles conflicts between reservations that claim the same machines at
// the same time, and answers with the reservations whose copy at the schedd is older or
// missing. Only reservations whose schedd host is the sending schedd are taken; the others
// are logged and dropped.
#pragma once

#include <ctime>
#include <vector>

#include "core/string.h"

class Reservation;
class VtStream;
class cmReservation;

// Receives the schedd's list, merges it and sends the answer list with its end marker
// (-1); the caller ends the record. 1 on success, 0 on any stream failure.
int syncReservations(VtStream& stream, const string& scheddHost);
// Merges the received list (one reference each, released here) and replaces it by the
// answer list (one reference each, for the caller). Takes "Update Queues" (write).
void process_reservations(std::vector<Reservation*>& list, const string& scheddHost);
// Whether the received reservation may be kept beside the existing one; existing goes onto
// the removal list (with a reference) when it must give way.
bool recover_reservation(Reservation* received, cmReservation* existing, std::vector<cmReservation*>& removal);
// 1 the resources of a at its occurrence starting ta and of b at tb overlap, 0 they do
// not, -1 they cannot be compared.
int overlap_resource(Reservation* a, time_t ta, Reservation* b, time_t tb);

// Installs the exchange into the schedd's reset order (131) and the step binding into the
// model's queues; the frame calls it once at start-up.
void installReservationExchange();
void uninstallReservationExchange();
