/*
 * Sends a step's id and user priority to its schedd in one record; an answer other than 1 clears
 * _status, as a failed exchange does. Both values are copied under the step's read lock, which is
 * released before the stream is used, so a slow peer does not block writers of the step.
 */
#include "cm/orders/JobPrioCommand.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmStep.h"

JobPrioCommand::JobPrioCommand(cmStep* step) : OutboundStepTransAction(CODE, VT_STREAM_SOCKET, step) {}

void JobPrioCommand::do_command() {
  static const char* const who = "virtual void JobPrioCommand::do_command()";
  if (purgedBeforeSend()) return;
  VtStream* s = stream();
  if (!_step || !s) {
    _status = 0;
    return;
  }
  _step->readLock(who, __LINE__);
  string id = _step->id();
  int32_t prio = _step->stepVars().user_priority();
  _step->unlock(who, __LINE__);
  dprintfx(D_TRANSACTION, "Sent JOB_PRIO (%d) for %s\n", code(), id.c_str());
  int ack = -1;
  // A field that cannot be written gives 0, the same value finishRecord returns for a failed send,
  // so one branch reports both.
  int r = s->route(id) && s->route(prio) ? finishRecord(&ack) : 0;
  if (r == 0) {
    dprintfx(D_ALWAYS, "Cannot send JOB_PRIO data to schedd on %s\n", peerName());
    _status = 0;
  } else if (r < 0) {
    dprintfx(D_ALWAYS, "Error receiving JOB_PRIO ack from %s\n", peerName());
    _status = 0;
  } else if (ack != 1) {
    _status = 0;
  }
}
