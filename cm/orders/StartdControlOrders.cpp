/*
 * Sends each startd order as a bare end of record; a null stream is a failure.
 */
#include "cm/orders/StartdControlOrders.h"

#include "core/VtStream.h"

void ResumeCommand::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}

void FlushCommand::do_command() {
  VtStream* s = stream();
  _status = s && s->endofrecord(1) ? 1 : 0;
}
