/*
 * Receives a schedd's reservation list, lets syncReservations answer it, closes the answer record
 * and then waits for the schedd's acknowledgement. The stream therefore turns from reading to
 * writing and back to reading, and a failure at any stage leaves _status 0 and skips the stages
 * after it.
 */
#include "cm/status/ReservationSyncInboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Machine.h"

#include "cm/reservation/ReservationExchange.h"

void ReservationSyncInboundTransaction::do_command() {
  VtStream& s = inbound_stream();
  Machine* peer = machine();
  if (peer == nullptr) {
    dprintfx(D_ALWAYS, "RES_SYNC: ReservationSync from a connection that names no machine is refused.\n");
    _status = 0;
    return;
  }
  string host = peer->name();
  s.decode();
  if (!syncReservations(s, host)) {
    _status = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", host.c_str());
    _status = 0;
    return;
  }
  s.decode();
  dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
  int ack = 0;
  // The acknowledgement travels in its own record, so skiprecord has to move to it before the int
  // can be read.
  if (!s.skiprecord() || !s.route(ack)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", host.c_str());
    _status = 0;
    return;
  }
  _status = 1;
}
