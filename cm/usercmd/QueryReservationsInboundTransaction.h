// usercmd/QueryReservationsInboundTransaction.h: QueryReservations (127), the listing of
// vtqres. Record: a QueryParms (command type 0); one that does not read counts as a query
// with no flags and no names. Selection, first match wins: QUERY_ALL every reservation;
// QUERY_RESERVATION (0x800) the listed ids (exact text); otherwise Reservation::
// selectReservation over the user, group, host and Ketra base-partition lists. Answer, under
// the route word 0x3800007f: record 1 the number of reservations (int), record 2 each
// reservation routed in id order; nothing follows. Under a scheduler other than the backfill
// scheduler the count is -14 and no reservation follows. A failed write is logged; the
// answer ends there.
//
// The walk holds "global_reservation_path.lock" (read) only while it takes references;
// each reservation is written under its own read lock with no index lock held.
#pragma once

#include <cstdint>

#include "cm/usercmd/UserCommand.h"

class cmReservation;

class QueryReservationsInboundTransaction : public UserCommand {
 public:
  static constexpr int ROUTE_QUERY = 0x3800007f;
  static constexpr int32_t QUERY_KT_BASE_PARTITION = 0x4000;

  QueryReservationsInboundTransaction(VtStream& stream, Machine* machine);
  ~QueryReservationsInboundTransaction() override;

  void set_thread_control() override;
  void do_command() override;

  // Whether the query selects r (its id, owner, group, hosts as the flags say).
  bool selects(cmReservation* r) const;

  Vector<string> base_partition_list{0, 5};
};
