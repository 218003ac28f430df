/*
 * Provides the common part of the orders about one step, and three such orders built on it. The
 * base holds a reference on the step, registers itself with the step while it is queued, and
 * carries an atomic purge flag that is tested before a send and again before a retry. An order
 * writes its fields and then calls finishRecord, which ends the record and, if asked, reads the
 * answer; its three results let the caller log a failed send and a lost answer differently.
 */
#include "cm/orders/OutboundStepTransAction.h"

#include "core/ValueElement.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"

OutboundStepTransAction::OutboundStepTransAction(int code, int socket_type, cmStep* step)
    : OutboundTransAction(code, socket_type), _step(step) {
  if (_step) _step->get_ref("OutboundStepTransAction");
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (_step) _step->rel_ref("OutboundStepTransAction");
}

void OutboundStepTransAction::enqueued(MachineQueue* queue) {
  OutboundTransAction::enqueued(queue);
  if (_step) _step->enqueued(this);
}

// Undoes enqueued in reverse order: the step forgets the order first, then the base does.
void OutboundStepTransAction::dequeued() {
  if (_step) _step->dequeued(this);
  OutboundTransAction::dequeued();
}

// Only sets the flag and takes no lock. A purge that arrives after purgedBeforeSend has returned
// false does not stop that send, but reInit will refuse another attempt.
void OutboundStepTransAction::purge() { _purged.store(true); }

int OutboundStepTransAction::reInit(int) { return _purged.load() ? 0 : 1; }

bool OutboundStepTransAction::purgedBeforeSend() {
  if (!_purged.load()) return false;
  dprintfx(D_ALWAYS, "Transaction %d for step %s was purged; not sent.\n", code(),
           _step ? _step->id().c_str() : "");
  _status = 0;
  return true;
}

// Without a step or a schedd machine the result is an empty text, not null, because callers pass
// it straight to %s.
const char* OutboundStepTransAction::peerName() {
  return _step && _step->_schedd_machine ? _step->_schedd_machine->name().c_str() : "";
}

int OutboundStepTransAction::finishRecord(int* ack) {
  VtStream* s = stream();
  if (!s || !s->endofrecord(1)) return 0;
  if (!ack) return 1;
  *ack = -1;
  // route works in both directions, so the stream must be switched to reading, and moved to the
  // answer record, before the ack is routed.
  s->decode();
  if (!s->skiprecord() || !s->route(*ack)) return -1;
  return 1;
}

// ---- MachineDownCommand ----

MachineDownCommand::MachineDownCommand(cmStep* step, const SimpleVector<string>& machines)
    : OutboundStepTransAction(CODE, VT_STREAM_SOCKET, step), _machines(machines) {
  // Kept as a copy, so do_command can send the id without locking the step.
  if (step) _step_id = step->id();
}

void MachineDownCommand::do_command() {
  if (purgedBeforeSend()) return;
  VtStream* s = stream();
  dprintfx(D_TRANSACTION, "Sent MachineDown transaction for %s\n", _step_id.c_str());
  ElementString id(_step_id);
  ElementArray names(_machines);
  if (!s || !s->route(id) || !s->route(names)) {
    dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", peerName());
    _status = 0;
    return;
  }
  int ack = -1;
  int r = finishRecord(&ack);
  if (r == 0) {
    dprintfx(D_ALWAYS, "Cannot send MachineDown command to schedd on %s\n", peerName());
    _status = 0;
  } else if (r < 0) {
    dprintfx(D_ALWAYS, "Error receiving MachineDown ack from %s\n", peerName());
    _status = 0;
  } else {
    // The answer is logged but not judged: an ack of 0 leaves _status as it was, whereas
    // JobTerminateCommand clears it.
    dprintfx(D_TRANSACTION, "Received ack=%d from MachineDown for %s\n", ack, _step_id.c_str());
  }
}

// ---- JobTerminateCommand ----

JobTerminateCommand::JobTerminateCommand(cmStep* step, int mode, const string& requester)
    : OutboundStepTransAction(CODE, VT_STREAM_SOCKET, step), _mode(mode), _requester(requester) {}

void JobTerminateCommand::do_command() {
  static const char* const who = "virtual void JobTerminateCommand::do_command()";
  if (purgedBeforeSend()) return;
  VtStream* s = stream();
  string id;
  if (_step) {
    // Held just long enough to copy the id, so waiting for the schedd does not block the step.
    _step->readLock(who, __LINE__);
    id = _step->id();
    _step->unlock(who, __LINE__);
  }
  dprintfx(D_TRANSACTION, "Sent %s (%d) for %s by %s\n", orderName(), code(), id.c_str(),
           _requester.c_str());
  int mode = _mode;
  if (!s || !s->route(id) || !s->route(_requester) || !s->route(mode)) {
    dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", orderName(), peerName());
    _status = 0;
    return;
  }
  int ack = -1;
  int r = finishRecord(&ack);
  if (r == 0) {
    dprintfx(D_ALWAYS, "Cannot send %s data to schedd on %s\n", orderName(), peerName());
    _status = 0;
  } else if (r < 0) {
    dprintfx(D_ALWAYS, "Error receiving %s ack from %s\n", orderName(), peerName());
    _status = 0;
  } else if (ack != 1) {
    // An answer such as 0 is treated like a failed delivery, and reInit then allows another
    // attempt unless the order was purged.
    _status = 0;
  }
}

// ---- JobEligibleCommand ----

JobEligibleCommand::JobEligibleCommand(cmStep* step)
    : OutboundStepTransAction(CODE, VT_STREAM_SOCKET, step) {}

void JobEligibleCommand::do_command() {
  static const char* const who = "virtual void JobEligibleCommand::do_command()";
  if (purgedBeforeSend()) return;
  VtStream* s = stream();
  string id;
  int32_t t = 0;
  if (_step) {
    _step->readLock(who, __LINE__);
    id = _step->id();
    t = _step->eligible();
    _step->unlock(who, __LINE__);
  }
  dprintfx(D_TRANSACTION, "Sent JOB_ELIGIBLE_TIME (%d) for %s\n", code(), id.c_str());
  // With a null ack finishRecord ends the record and reads nothing, so its result here is 0 or 1
  // and never -1.
  if (!s || !s->route(id) || !s->route(t) || finishRecord(nullptr) == 0) {
    dprintfx(D_ALWAYS, "Cannot send JOB_ELIGIBLE_TIME data to schedd on %s\n", peerName());
    _status = 0;
  }
}
