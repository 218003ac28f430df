/*
 * Answers one reservation query: reads the query record, picks the reservations it selects and
 * writes back a count, then the reservations themselves. do_command decodes the request into the
 * command's flag word and name lists, and selects reads those same members, so the decode has to
 * come first. Pointers are gathered from the global index with a reference each, tested one by one
 * under their own read lock, and carried to the send loop. Each reference is released once: right
 * after the test if the reservation is not selected, otherwise in the send loop, even when the
 * stream has failed.
 */
#include "cm/usercmd/QueryReservationsInboundTransaction.h"

#include <string>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/QueryParms.h"
#include "model/ReservationRc.h"
#include "sync/Thread.h"

#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/FairShareRequest.h"

namespace {

constexpr uint64_t D_FULLDEBUG = 1ULL << 17;

// Scan callback, run while the index lock is held, so it does no testing or writing. The reference
// keeps the pointer usable after that lock is dropped; do_command releases it under the same
// label.
void collect_all(cmReservation* r, void* list, void*) {
  r->get_ref("QueryReservationsCmd");
  static_cast<SimpleVector<cmReservation*>*>(list)->insert(r);
}

}  // namespace

QueryReservationsInboundTransaction::QueryReservationsInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine) {}

QueryReservationsInboundTransaction::~QueryReservationsInboundTransaction() = default;

void QueryReservationsInboundTransaction::set_thread_control() { Thread::loseControl(); }

// The id list is looked at before QUERY_ALL, so a query carrying both flags gets only the listed
// ids. do_command calls this with r's read lock held.
bool QueryReservationsInboundTransaction::selects(cmReservation* r) const {
  if (command_type & QueryParms::QUERY_RESERVATION) {
    for (int i = 0; i < reservation_list.size(); ++i)
      if (reservation_list[i] == r->id) return true;
    // A listed id that matches no reservation raises no error; it just adds nothing to the count.
    return false;
  }
  if (command_type & QueryParms::QUERY_ALL) return true;
  return r->selectReservation(user_list, group_list, host_list, base_partition_list);
}

void QueryReservationsInboundTransaction::do_command() {
  VtStream& s = inbound_stream();
  dprintfx(D_FULLDEBUG | D_RESERVATION, "RES: Got QueryReservationsCmd\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ QueryReservations\n");
  proveRequester();

  {
    QueryParms query(0);
    s.decode();
    // The decode fills the object record points at. The second half of the test makes sure it is
    // still the local query and not some other element that came off the stream.
    Element* record = &query;
    if (Element::route_decode(s, record) && record == &query) {
      command_type = query.flags;
      copy_names(user_list, query.list(QueryParms::USERS));
      copy_names(group_list, query.list(QueryParms::GROUPS));
      copy_names(host_list, query.list(QueryParms::HOSTS));
      copy_names(reservation_list, query.list(QueryParms::RESERVATIONS));
      copy_names(base_partition_list, query.list(QueryParms::KETRA_NAMES));
    } else {
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: the query cannot be read; it names nothing.\n");
    }
  }

  std::string scheduler;
  SimpleVector<cmReservation*> answer(0, 16);
  int32_t count = 0;
  if (!FairShareRequest::underBackfill(scheduler)) {
    dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(RESERVATION_NOT_BACKFILL), scheduler.c_str());
    // The refusal travels in the place of the count. Being negative, it also keeps the closing of
    // the second record from running, and answer stays empty so the send loop does nothing.
    count = RESERVATION_NOT_BACKFILL;
  } else {
    if (command_type & QueryParms::QUERY_ALL) {
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_ALL\n");
    } else if (command_type & QueryParms::QUERY_RESERVATION) {
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: %d reservations are on the list\n", reservation_list.size());
    } else {
      if (command_type & QueryParms::QUERY_HOST)
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_HOST: %d hosts are on the list; first one is %s\n",
                 host_list.size(), host_list.size() ? log_escaped(host_list[0].c_str()).c_str() : "");
      if (command_type & QueryParms::QUERY_USER)
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_USER: %d users are on the list\n", user_list.size());
      if (command_type & QueryParms::QUERY_GROUP)
        dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: QUERY_GROUP: %d groups are on the list\n",
                 group_list.size());
      if (command_type & QUERY_KT_BASE_PARTITION)
        dprintfx(D_RESERVATION,
                 "RES: QueryReservationsCmd: QUERY_KT_BASE_PARTITION: %d KT BPs are on the list; first one is %s\n",
                 base_partition_list.size(),
                 base_partition_list.size() ? log_escaped(base_partition_list[0].c_str()).c_str() : "");
    }

    // References are taken under the index lock; the tests and writes run after it.
    SimpleVector<cmReservation*> all(0, 16);
    BTreeManager<cmReservation, string>& index = reservation_paths()->global_reservation_path;
    {
      BT_Path::path_t path(0, 5);
      VT_READ_LOCK(index, "global_reservation_path.lock");
      index.do_scan(path, collect_all, &all, nullptr);
      VT_UNLOCK(index, "global_reservation_path.lock");
    }
    // A reservation's lock is held for its test alone. The reference passes to answer when it is
    // taken and is dropped at once when it is not.
    for (int i = 0; i < all.size(); ++i) {
      cmReservation* r = all[i];
      bool taken;
      {
        r->readLock("QueryReservationsCmd");
        taken = selects(r);
        r->unlock("QueryReservationsCmd");
      }
      if (taken) {
        answer.insert(r);
      } else {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Reservation %s is not on the specified list.\n",
                 r->id.c_str());
        r->rel_ref("QueryReservationsCmd");
      }
    }
    // Fixed before anything is written, and the held references keep every counted reservation in
    // memory until it is sent.
    count = answer.size();
  }

  s.encode();
  _status = 0;
  // The count is closed off in its own record, so the client can read it before deciding whether
  // to expect another.
  bool ok = s.route(count) && s.endofrecord(1);
  if (!ok) dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send the number of reservations to API.\n");
  s.set_route_flag(ROUTE_QUERY);
  // After a failed write the loop still runs to its end, because the remaining entries hold
  // references that must be released; only the sending stops.
  for (int i = 0; i < answer.size(); ++i) {
    cmReservation* r = answer[i];
    if (ok) {
      dprintfx(D_RESERVATION, "RES: QueryReservationsCmd: send reservation %s to API.\n", r->id.c_str());
      r->readLock("QueryReservationsCmd");
      const bool sent = s.route(*r);
      r->unlock("QueryReservationsCmd");
      if (!sent) {
        dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send reservation %s to API.\n",
                 r->id.c_str());
        ok = false;
      }
    }
    r->rel_ref("QueryReservationsCmd");
  }
  // A count of 0 still closes a second, empty record, while a refusal has no second record to
  // close.
  if (count >= 0 && ok && !s.endofrecord(1))
    dprintfx(D_ALWAYS, "RES: QueryReservationsCmd: Failed to send endofrecord to API.\n");
  s.set_route_flag(0);
  _status = ok ? 1 : 0;
}
