/*
 * Sends a preempt order and reads the answer, keeping a refusal apart from a failed delivery. Both
 * clear _status, but only an answer other than 1 sets _refused, which makes reInit return 0; a
 * lost answer leaves it unset, so the order can be tried again.
 */
#include "cm/orders/PreemptJobOutboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"

PreemptJobOutboundTransaction::PreemptJobOutboundTransaction(const string& step_id, const string& preemptor_id,
                                                             int32_t method, const string& schedd_name)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET),
      _step_id(step_id),
      _preemptor_id(preemptor_id),
      _method(method),
      _schedd_name(schedd_name) {
  set_route_settings(3, 2);
}

void PreemptJobOutboundTransaction::do_command() {
  VtStream* s = stream();
  int32_t method = _method;
  if (!s || !s->route(_step_id) || !s->route(_preemptor_id) || !s->route(method) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Cannot send Preempt command data to schedd on %s\n", _schedd_name.c_str());
    _status = 0;
    return;
  }
  s->decode();
  int32_t ack = -1;
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "Error receiving Preempt command ack from %s\n", _schedd_name.c_str());
    _status = 0;
    return;
  }
  if (ack == 1) {
    _status = 1;
    return;
  }
  _status = 0;
  // If the order is run again after a refusal, _status is still cleared but the hook is not called
  // twice.
  if (_refused) return;
  // Set before the hook runs, so refused() is already true inside it.
  _refused = true;
  dprintfx(D_ALWAYS, "The schedd on %s refused the preempt order for step %s (ack %d).\n", _schedd_name.c_str(),
           _step_id.c_str(), ack);
  if (_on_refusal) _on_refusal(ack);
}
