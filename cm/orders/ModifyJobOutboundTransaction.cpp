/*
 * Sends a modify request to the schedd as one record, without waiting for an answer. The reference
 * taken in the constructor and released in the destructor keeps the request alive for as long as
 * the order exists.
 */
#include "cm/orders/ModifyJobOutboundTransaction.h"

#include "core/Context.h"
#include "core/VtStream.h"
#include "log/Printer.h"

ModifyJobOutboundTransaction::ModifyJobOutboundTransaction(Context* request)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _request(request) {
  set_route_settings(3, 2);
  if (_request) _request->get_ref("ModifyJobOutboundTransaction");
}

ModifyJobOutboundTransaction::~ModifyJobOutboundTransaction() {
  if (_request) _request->rel_ref("ModifyJobOutboundTransaction");
}

void ModifyJobOutboundTransaction::do_command() {
  VtStream* s = stream();
  dprintfx(D_TRANSACTION, "ModifyJobOutboundTransaction::do_command: Sending Modify data to Schedd.\n");
  // The tests run left to right, so without a stream or a request nothing is routed.
  if (!s || !_request || !_request->route(*s) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "ModifyJobOutboundTransaction::do_command: Error routing data.\n");
    _status = 0;
  }
}
