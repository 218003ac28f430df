/*
 * Applies a checkpoint report to the step it names. do_command reads the record, finds the step
 * and passes it to the record's processData under the update queues lock and the step's write
 * lock, taken in that order. The start and end handlers each run the base handler first and then
 * bring the wall clock queues into line. A transaction that log_trans_start abandoned ends without
 * reading the record.
 */
#include "cm/status/CmCkptUpdateInboundTransaction.h"

#include "cm/dispatch/Scheduler.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"

// ---- CmCkptUpdateData ----

int CmCkptUpdateData::processCkptStart(Step* s) {
  int rc = CkptUpdateData::processCkptStart(s);
  cmStatus* c = cmStatus::thestatus;
  cmStep* step = static_cast<cmStep*>(s);
  if (c) {
    c->wallclock_hard_queue.dequeue(step);
    c->wallclock_soft_queue.dequeue(step);
  }
  return rc;
}

int CmCkptUpdateData::processCkptEnd(Step* s) {
  int rc = CkptUpdateData::processCkptEnd(s);
  cmStatus* c = cmStatus::thestatus;
  cmStep* step = static_cast<cmStep*>(s);
  // Out of the queues before the keys change: a queue reads an element's key when it
  // files it.
  if (c) {
    c->wallclock_hard_queue.dequeue(step);
    c->wallclock_soft_queue.dequeue(step);
  }
  // Widened before subtracting, then capped at UNLIMITED_TIME so that the cast to 32 bits cannot
  // overflow. An _order_time of 1000 and an _end_time of 1060 move both ends by 60 seconds; a zero
  // or negative difference moves neither.
  int64_t d = static_cast<int64_t>(_end_time) - _order_time;
  if (d > 0) {
    int32_t secs = d > cmStep::UNLIMITED_TIME ? cmStep::UNLIMITED_TIME : static_cast<int32_t>(d);
    step->adj_expected_end_time(secs);
    step->adj_soft_limit_end_time(secs);
  }
  // Also runs when the ends did not move, since the step was dequeued above and would otherwise
  // stay out of the queues.
  if (c && c->scheduler) c->scheduler->manage_wallclockqueue(step);
  return rc;
}

// ---- CmCkptUpdateInboundTransaction ----

void CmCkptUpdateInboundTransaction::log_trans_start() {
  TransAction::log_trans_start();
  cmMachine* m = dynamic_cast<cmMachine*>(_machine);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "CmCkptUpdateInboundTransaction created with vtmachine NULL.\n");
    _abandoned = true;
    return;
  }
  // schedd_up leaves a machine that runs no schedd alone.
  if (!m->fenced()) m->schedd_up();
}

bool CmCkptUpdateInboundTransaction::fromStepMachine(cmStep* step, cmMachine* peer) {
  if (step && peer && step->usesMachine(peer)) return true;
  dprintfx(D_ALWAYS, "CkptUpdate for step %s refused: %s is not one of the step's machines.\n",
           step ? step->id().c_str() : "(none)", peer ? peer->name().c_str() : "(none)");
  return false;
}

void CmCkptUpdateInboundTransaction::do_command() {
  static const char* const who = "CmCkptUpdate::do_command";
  cmStatus* c = cmStatus::thestatus;
  if (_abandoned || c == nullptr) {
    _status = 0;
    return;
  }
  CmCkptUpdateData* data = new CmCkptUpdateData();
  data->get_ref(who);
  if (receiveData(*data) != 0) {
    dprintfx(D_ALWAYS, "CkptUpdate from %s: the checkpoint record cannot be read.\n", _machine->name().c_str());
    data->rel_ref(who);
    _status = 0;
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
  string key = data->_step_id;
  // The lookup hands back a referenced step, which keeps it alive after the path's read lock is
  // gone; the rel_ref at the end gives that reference back.
  cmStep* step = c->global_steppath.find_r(&key);
  dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Step %s not found by CkptUpdate command.\n", data->_step_id.c_str());
    data->rel_ref(who);
    return;
  }
  {
    SemaphoreGuard queues = c->lockUpdateQueues(who);
    step->writeLock(who, __LINE__);
    // The step's machines are read under its lock, as the negotiation thread changes them.
    // A refused report was read to its end: the connection goes on.
    if (fromStepMachine(step, dynamic_cast<cmMachine*>(_machine))) data->processData(step);
    step->unlock(who, __LINE__);
  }
  step->rel_ref(who);
  data->rel_ref(who);
}
