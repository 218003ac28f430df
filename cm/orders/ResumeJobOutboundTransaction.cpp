/*
 * Sends a step id to the schedd as a resume order and reads one int back. Unlike the preempt order
 * it keeps no refusal state: an answer other than 1 clears _status just as a lost answer does.
 */
#include "cm/orders/ResumeJobOutboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"

ResumeJobOutboundTransaction::ResumeJobOutboundTransaction(const string& step_id, const string& schedd_name)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _step_id(step_id), _schedd_name(schedd_name) {
  set_route_settings(3, 2);
}

void ResumeJobOutboundTransaction::do_command() {
  VtStream* s = stream();
  if (!s || !s->route(_step_id) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Cannot send Resume command data to schedd on %s\n", _schedd_name.c_str());
    _status = 0;
    return;
  }
  int32_t ack = -1;
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "Error receiving Resume command ack from %s\n", _schedd_name.c_str());
    _status = 0;
    return;
  }
  _status = ack == 1 ? 1 : 0;
}
