/*
 * Reads a step id and a limit type, finds the step, judges the report under the step's write lock,
 * answers 1 or 0, and then sends the order for a report that was taken. The write lock is released
 * before the answer is written, so a slow peer does not hold up other users of the step. _status
 * follows the stream and not the verdict: a refused report whose 0 was sent still ends with
 * _status 1.
 */
#include "cm/status/StepLimitInboundTransaction.h"

#include <cerrno>

#include "core/VtStream.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/orders/StepLimitOutboundTransaction.h"

bool StepLimitInboundTransaction::acceptable(cmStep* step, cmMachine* peer) {
  if (step->state() != Step::RUNNING) {
    dprintfx(D_ALWAYS, "StepLimit for step %s refused: the step is %s, not running.\n", step->id().c_str(),
             Step::stateName(step->state()));
    return false;
  }
  // Machines are compared by pointer, so the peer must be the very object the step holds as its
  // first machine. A null peer is refused, even when the step has no first machine either.
  if (peer == nullptr || step->_first_machine != peer) {
    dprintfx(D_ALWAYS, "StepLimit for step %s refused: sent by %s, the step's startd is on %s.\n",
             step->id().c_str(), peer ? peer->name().c_str() : "(none)",
             step->_first_machine ? step->_first_machine->name().c_str() : "no machine");
    return false;
  }
  return true;
}

void StepLimitInboundTransaction::do_command() {
  static const char* const who = "StepLimitInboundTransaction::do_command";
  VtStream& s = inbound_stream();
  s.decode();
  _status = s.route(_step_id) ? 1 : 0;
  if (!_status) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read Step id. errno = %d\n", errno);
    return;
  }
  int type = 0;
  _status = s.route(type) ? 1 : 0;
  if (!_status) {
    dprintfx(D_ALWAYS, "StepLimit: Cannot read limit_type. errno = %d\n", errno);
    return;
  }
  _limit_type = type;
  bool hard = isHard(_limit_type);
  _limit_name = hard ? "Hard Wall Clock" : "Soft Wall Clock";
  dprintfx(D_CONFIG, "StepLimit: received StepLimit transaction of type \"%s\" from startd for step %s.\n",
           _limit_name.c_str(), _step_id.c_str());

  // A refused peer's fields have been read by now, but with c null no step is looked up, so the
  // answer falls through to 0.
  cmStatus* c = _refused ? nullptr : cmStatus::thestatus;
  cmStep* step = nullptr;
  if (c) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    string key = _step_id;
    step = c->global_steppath.find_r(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
  }
  if (step == nullptr && !_refused) dprintfx(D_ALWAYS, "Step %s not found by StepLimit command.\n", _step_id.c_str());

  bool taken = false;
  if (step) {
    step->writeLock(who, __LINE__);
    taken = acceptable(step, dynamic_cast<cmMachine*>(_machine));
    if (taken) {
      dprintfx(D_ALWAYS, "Step %s exceeded the %s limit\n", _step_id.c_str(), _limit_name.c_str());
      // Only the soft limit leaves a mark on the step; for limit type 2 nothing is changed here.
      if (!hard) step->_soft_limit_exceeded = 1;
    }
    step->unlock(who, __LINE__);
  }

  s.encode();
  int ack = taken ? 1 : 0;
  _status = s.route(ack) ? 1 : 0;
  if (_status) _status = s.endofrecord(1) ? 1 : 0;
  if (!_status) dprintfx(D_ALWAYS, "StepLimit: Can't send ack. errno = %d\n", errno);

  // Sent whatever became of the acknowledgement.
  if (step) {
    if (taken) {
      step->readLock(who, __LINE__);
      StepLimitOutboundTransaction::sendFor("WallClockHardQueue::process", step, !hard);
      step->unlock(who, __LINE__);
    }
    // Releases the reference that came with the step from find_r, so the step must not be touched
    // after this.
    step->rel_ref(who);
  }
}
