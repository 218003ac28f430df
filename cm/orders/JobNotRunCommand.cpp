/*
 * Sends a step's id and message text to its schedd and sets _status from the ack. The constructor
 * copies all it needs, so do_command never touches the step.
 */
#include "cm/orders/JobNotRunCommand.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

JobNotRunCommand::JobNotRunCommand(cmStep* step) : OutboundTransAction(CODE, VT_STREAM_SOCKET) {
  if (!step) return;
  _step_id = step->id();
  step->getMessages(_text);
  if (step->_schedd_machine) _schedd_name = step->_schedd_machine->name();
}

void JobNotRunCommand::do_command() {
  VtStream* s = stream();
  dprintfx(D_TRANSACTION, "Sent JOB_NOTRUN (%d) for %s\n", code(), _step_id.c_str());
  if (!s || !s->route(_step_id) || !s->route(_text) || !s->endofrecord(1)) {
    dprintfx(D_ALWAYS, "Cannot send JOB_NOTRUN data to schedd on %s\n", _schedd_name.c_str());
    _status = 0;
    return;
  }
  int32_t ack = -1;
  // Turns the stream to reading, so the route call below fills ack instead of sending it.
  s->decode();
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "Error receiving JOB_NOTRUN ack from %s\n", _schedd_name.c_str());
    _status = 0;
    return;
  }
  // An ack other than 1 counts as failure.
  _status = ack == 1 ? 1 : 0;
}
