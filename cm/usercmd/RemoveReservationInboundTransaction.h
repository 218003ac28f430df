// usercmd/RemoveReservationInboundTransaction.h: the remove reservation request (125,
// vtrmres). Cancels the reservations a VtRemoveReservationParms request names by id (or
// "all"), or selects by owners, owning groups, reserved hosts and Ketra base partitions;
// with a begin or an end time only the occurrences of recurring reservations active in that
// range.
//
// Answered once, one int and the end of the record, before any reservation is looked at:
// 0 received, -14 under a scheduler other than backfill (the request is not read), -5 for
// a record that does not decode (nothing is removed). A connection that proves nobody gets
// no answer. Every later outcome goes to the log.
//
// Locks: "Update Queues" (write) from the selection to the end; inside it
// "global_reservation_path.lock" (read) for the walk, then each reservation's own lock by
// its setters.
#pragma once

#include <cstdint>

#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/Vector.h"

#include "cm/usercmd/UserCommand.h"

class cmReservation;
class VtRemoveReservationParms;

class RemoveReservationInboundTransaction : public UserCommand {
 public:
  using UserCommand::UserCommand;
  // Taps the negotiator thread: a removal sets the tap flag.
  ~RemoveReservationInboundTransaction() override;

  void do_command() override;

  // The selection and the processing of a decoded request by the requester, under
  // "Update Queues" (taken here). For the transaction and tests.
  void remove(const VtRemoveReservationParms& request, const string& requester, bool administrator);

 private:
  // The reservations of the request, one reference each.
  void buildRemovalList(const VtRemoveReservationParms& request, SimpleVector<cmReservation*>& list);
  void processReservation(cmReservation* r, int64_t begin, int64_t end);

  string _who;
  bool _admin = false;
};
