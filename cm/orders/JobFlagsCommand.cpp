/*
 * Sends a step's masked flags and hold times to its schedd and turns the answer into _status. The
 * values are copied under the step's read lock and routed after the unlock, so no network wait
 * holds it.
 */
#include "cm/orders/JobFlagsCommand.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

JobFlagsCommand::JobFlagsCommand(cmStep* step) : OutboundStepTransAction(CODE, VT_STREAM_SOCKET, step) {}

void JobFlagsCommand::do_command() {
  static const char* const who = "virtual void JobFlagsCommand::do_command()";
  if (purgedBeforeSend()) return;
  VtStream* s = stream();
  if (!_step || !s) {
    _status = 0;
    return;
  }
  // Without a schedd machine the version is 0, which leaves out both hold-time groups below.
  int version = _step->_schedd_machine ? _step->_schedd_machine->getLastKnownVersion() : 0;
  _step->readLock(who, __LINE__);
  string id = _step->id();
  dprintfx(D_TRANSACTION, "Sent JOB_FLAGS (%d) for %s\n", code(), id.c_str());
  uint32_t word = _step->flag_word();
  dprintfx(D_TRANSACTION, "Sending _flags value %x for %s to Schedd\n", word, id.c_str());
  int32_t flags = static_cast<int32_t>(word & FLAGS_MASK);
  int32_t user_hold = _step->_user_hold_accumulated;
  int32_t user_hold_start = _step->_user_hold_time;
  int32_t system_hold_start = _step->_system_hold_time;
  _step->unlock(who, __LINE__);
  bool ok = s->route(id) && s->route(flags);
  // Version 160 gets the user-hold pair but not the system-hold start; 161 gets all three.
  if (ok && version > USER_HOLD_VERSION) ok = s->route(user_hold) && s->route(user_hold_start);
  if (ok && version > SYSTEM_HOLD_VERSION) ok = s->route(system_hold_start);
  int ack = -1;
  // A failed route gives 0 and skips the wait for an ack.
  int r = ok ? finishRecord(&ack) : 0;
  if (r == 0) {
    dprintfx(D_ALWAYS, "Cannot send JOB_FLAGS data to schedd on %s\n", peerName());
    _status = 0;
  } else if (r < 0) {
    dprintfx(D_ALWAYS, "Error receiving JOB_FLAGS ack from %s\n", peerName());
    _status = 0;
  } else if (ack != 1) {
    _status = 0;
  }
}
