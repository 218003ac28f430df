/*
 * Tells the startd on a step's first machine that a wall clock limit applies to the step. sendFor
 * builds the order and puts it on that machine's startd queue; do_command later sends the step id
 * and limit type and waits for the acknowledgement.
 */
#include "cm/orders/StepLimitOutboundTransaction.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

// A scale-across step is limited by its main cluster, which this cluster never is (no
// multi-cluster links).
int StepLimitOutboundTransaction::sendFor(const char* who, cmStep* step, bool soft) {
  // The order goes to this machine only. Without one there is no queue to use, so nothing is
  // created and 0 is returned.
  cmMachine* m = step->_first_machine;
  if (!m) {
    dprintfx(D_ALWAYS, "%s: Step %s has no machine; the step limit order is not sent.\n", who, step->id().c_str());
    return 0;
  }
  auto* tx = new StepLimitOutboundTransaction(step->id(), soft ? SOFT_WALL_CLOCK : HARD_WALL_CLOCK, m->name());
  // A result of 1 means the order was queued, not that the startd has received it.
  if (m->queueStartd(tx)) {
    dprintfx(D_CONFIG, "%s: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n", who,
             step->id().c_str(), m->name().c_str());
    return 1;
  }
  dprintfx(D_ALWAYS, "%s: the step limit order for step %s could not be queued to machine %s.\n", who,
           step->id().c_str(), m->name().c_str());
  return 0;
}

StepLimitOutboundTransaction::StepLimitOutboundTransaction(const string& step_id,
                                                           int32_t limit_type,
                                                           const string& machine)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET),
      _step_id(step_id),
      _limit_type(limit_type),
      _machine(machine) {}

void StepLimitOutboundTransaction::do_command() {
  VtStream* s = stream();
  dprintfx(D_TRANSACTION, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", code(),
           limitName(), _step_id.c_str(), _machine.c_str());
  int32_t type = _limit_type;
  // The id must precede the type in the record, and the first failing call stops the rest.
  if (!s || !s->route(_step_id) || !s->route(type) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", _machine.c_str());
    _status = 0;
    return;
  }
  // The startd's acknowledgement is read but its value is not acted on.
  int ack = -1;
  s->decode();
  // A missing acknowledgement fails the order even though the record was sent.
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", _machine.c_str());
    _status = 0;
  }
}
