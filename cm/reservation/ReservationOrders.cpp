// The central manager's orders to a reservation's schedd.
#include "cm/reservation/ReservationOrders.h"

#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Reservation.h"
#include "model/VtMachine.h"
#include "sync/Thread.h"
#include "util/Vector.h"

namespace {

// The schedd answers one int; its value is not looked at.
bool read_ack(VtStream* s, int32_t& ack) {
  // Set before any reading, so a caller that logs ack after a failure prints -1 rather than a
  // leftover value.
  ack = -1;
  // The stream was encoding the order until now; it has to be turned round before the answer can
  // be read.
  s->decode();
  return s->skiprecord() && s->route(ack);
}

int queue_to_schedd(Reservation* r, OutboundTransAction* tx, const char* who) {
  tx->set_route_settings(3, 2);
  // Held for the length of this function, so tx is still valid for the log line below whatever the
  // queue does with it. For an order that was not queued, the release at the end lets it go, and
  // with it its hold on the reservation.
  tx->get_ref(who);
  Machine* m = Machine::get_machine(r->schedd_host.c_str());
  VtMachine* schedd = dynamic_cast<VtMachine*>(m);
  int queued = 0;
  if (schedd) {
    queued = schedd->queueSchedd(tx) ? 1 : 0;
  } else {
    dprintfx(D_ALWAYS, "RES: %s: reservation %s: schedd host \"%s\" names no machine; order %d not sent.\n", who,
             r->id.c_str(), r->schedd_host.c_str(), tx->code());
  }
  // Released by m and not by schedd: a machine that is found but is no VtMachine carries a
  // reference too.
  if (m) m->rel_ref(who);
  tx->rel_ref(who);
  return queued;
}

}  // namespace

ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation* r)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _reservation(r) {
  _reservation->get_ref("ChangeReservationOutboundTransaction::ChangeReservationOutboundTransaction(cmReservation*)");
}

ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction() {
  _reservation->rel_ref("ChangeReservationOutboundTransaction::~ChangeReservationOutboundTransaction()");
}

// The order reads only its reservation, under the reservation's read lock; waiting for a
// schedd's acknowledgement must not stop the rest of the daemon.
void ChangeReservationOutboundTransaction::set_thread_control() { Thread::loseControl(); }

void ChangeReservationOutboundTransaction::do_command() {
  static const char* const who = "ChangeReservationOutboundTransaction::do_command";
  VtStream* s = stream();
  // Failure is the starting value, so each early return below reports it without further work; 1
  // is set only once the acknowledgement has been read.
  _status = 0;
  if (!s) return;
  s->encode();
  // Keeps the reservation from changing halfway through being written, so the schedd gets one
  // consistent state. The lock is dropped before the wait for the acknowledgement, so a slow
  // answer does not block writers; the failure path has to drop it as well.
  _reservation->readLock(who);
  dprintfx(D_RESERVATION, "RES: ChangeReservationOutboundTransaction::do_command: send the entire object of reservation %s to Schedd.\n",
           _reservation->id.c_str());
  Element* e = _reservation;
  if (!s->route(e)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command failed to send the Reservation object to Schedd.\n");
    _reservation->unlock(who);
    return;
  }
  _reservation->unlock(who);
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error routing data.\n");
    return;
  }
  int32_t ack = -1;
  if (!read_ack(s, ack)) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=%d.\n",
             ack);
    return;
  }
  _status = 1;
}

RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation* r)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _reservation(r) {
  _reservation->get_ref("RemoveReservationOutboundTransaction::RemoveReservationOutboundTransaction(Reservation*)");
}

RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction() {
  _reservation->rel_ref("RemoveReservationOutboundTransaction::~RemoveReservationOutboundTransaction()");
}

void RemoveReservationOutboundTransaction::set_thread_control() { Thread::loseControl(); }

// Follows the same steps as the change order, but sends four separate fields in place of the whole
// object.
void RemoveReservationOutboundTransaction::do_command() {
  static const char* const who = "RemoveReservationOutboundTransaction::do_command";
  VtStream* s = stream();
  _status = 0;
  if (!s) return;
  s->encode();
  _reservation->readLock(who);
  dprintfx(D_RESERVATION, "RES: %s: send reservation_id %s to Schedd.\n", who, _reservation->id.c_str());
  // The fields are copied into locals because route serves reading as well as writing and takes
  // its argument as a variable; the reservation, held only for reading, is not handed to it.
  string id = _reservation->id;
  int32_t end = static_cast<int32_t>(_reservation->actual_end_time);
  int32_t type = _reservation->recurring;
  Vector<int32_t> pending(0, 5);
  for (int i = 0; i < _reservation->HistoryPendingOccurrences.size(); ++i)
    pending.insert(_reservation->HistoryPendingOccurrences[i]);
  const char* failed = nullptr;
  // The order id, end, type, pending occurrences is the record's layout, and the receiver reads it
  // in the same order. The chain stops at the first field that fails and only notes the message,
  // so the single unlock below covers success and failure alike.
  if (!s->route(id))
    failed = "RES: %s: failed to send the reservation_id to Schedd.\n";
  else if (!s->route(end))
    failed = "RES: %s: failed to send the actual end time to Schedd.\n";
  else if (!s->route(type))
    failed = "RES: %s: failed to send the reservation type to Schedd.\n";
  else if (!pending.route(*s))
    failed = "RES: %s: failed to send the reservation HistoryPendingOccurrences to Schedd.\n";
  _reservation->unlock(who);
  if (failed) {
    dprintfx(D_ALWAYS, failed, who);
    return;
  }
  if (!s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: %s: Error routing endofrecord.\n", who);
    return;
  }
  int32_t ack = -1;
  if (!read_ack(s, ack)) {
    dprintfx(D_ALWAYS, "RES: %s: Error receiving ack from Schedd.\n", who);
    return;
  }
  _status = 1;
}

// An answer of 1 means queued, not delivered: do_command runs later and leaves its outcome in the
// transaction's status. A null reservation answers 0, the same as an order that could not be
// queued.
int sendReservationDataOrder(cmReservation* r) {
  if (!r) return 0;
  return queue_to_schedd(r, new ChangeReservationOutboundTransaction(r), "sendReservationData(cmReservation*)");
}

int sendReservationRemoveOrderTo(Reservation* r) {
  if (!r) return 0;
  return queue_to_schedd(r, new RemoveReservationOutboundTransaction(r), "sendReservationRemoveOrder(Reservation*)");
}

void installReservationOrders() {
  ReservationPaths* paths = reservation_paths();
  // Both hooks drop the answer, so through them an order that could not be queued is not reported
  // to the caller. A schedd host that names no machine shows only in the log.
  paths->send_data = [](cmReservation* r) { sendReservationDataOrder(r); };
  paths->send_remove_order = [](cmReservation* r) { sendReservationRemoveOrderTo(r); };
}
