/*
 * Takes in a schedd's notice that a job's spool has moved and hands the job's steps to the new
 * schedd. do_command reads three strings, then checks the request in turn; the first check that
 * fails decides the answer code, and moveJob runs only when none does. moveJob holds the update
 * queues lock throughout, so the step queues, class records and machine step paths change
 * together. A failed read or a failed ack sets _status to 0.
 */
#include "cm/status/MoveSpoolJobsInboundTransaction.h"

#include <vector>

#include "core/VtStream.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/QueueCheck.h"

void MoveSpoolJobsInboundTransaction::answer(int32_t code) {
  // Codes 2 and 3 are logged with their ack where they arise, so only the other refusals are
  // logged here; MOVED gets no ack line.
  if (code == ORIGINAL_NOT_FENCED || code == NEW_SCHEDD_FENCED || code == NOT_FROM_NEW_SCHEDD)
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Sending ack %d.\n", _job_id.c_str(), code);
  if (!acknowledge(code)) _status = 0;
}

void MoveSpoolJobsInboundTransaction::do_command() {
  static const char* const who = "MoveSpoolJobsInboundTransaction::do_command";
  cmMachine* peer_machine = schedd();
  if (_abandoned || peer_machine == nullptr || cmStatus::thestatus == nullptr) {
    _status = 0;
    return;
  }
  const char* from = peer_machine->name().c_str();
  dprintfx(D_ALWAYS, "MOVE_SPOOL: Receiving movespool from schedd on %s.\n", from);
  dprintfx(D_ALWAYS, "@@@ MoveSpoolJobsCmd machine %s\n", from);
  if (!readString(_job_id)) {
    dprintfx(D_ALWAYS, "%s: Error receiving job_id. \n", who);
    _status = 0;
    return;
  }
  if (!readString(_orig_schedd_host)) {
    dprintfx(D_ALWAYS, "%s: Error receiving orig_schedd_host. \n", who);
    _status = 0;
    return;
  }
  if (!readString(_schedd_host)) {
    dprintfx(D_ALWAYS, "%s: Error receiving schedd_host. \n", who);
    _status = 0;
    return;
  }

  // Tested only after the three strings are read, so the ack follows a request whose fields have
  // been taken off the stream.
  if (_refused) {
    answer(NOT_FROM_NEW_SCHEDD);
    return;
  }
  // An original schedd that is not found does not stop the move; only a known machine that is not
  // fenced does.
  Machine* orig = Machine::find_machine(_orig_schedd_host.c_str());
  if (orig) {
    bool fenced = static_cast<VtMachine*>(orig)->fenced() != 0;
    orig->rel_ref(who);
    if (!fenced) {
      dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is not currently fenced.\n", _job_id.c_str(),
               _orig_schedd_host.c_str());
      answer(ORIGINAL_NOT_FENCED);
      return;
    }
  }
  cmMachine* to = dynamic_cast<cmMachine*>(Machine::find_machine(_schedd_host.c_str()));
  if (to == nullptr) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Couldn't find machine object for %s, sending ack = 3.\n",
             _schedd_host.c_str());
    answer(NEW_SCHEDD_UNKNOWN);
    return;
  }
  int32_t result;
  if (to->fenced()) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: Schedd %s is currently fenced.\n", _job_id.c_str(),
             _schedd_host.c_str());
    result = NEW_SCHEDD_FENCED;
  } else if (to != peer_machine) {
    // Only the schedd that now holds the spool may say so.
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS) %s: refused: sent by %s, not by the new schedd %s.\n", _job_id.c_str(),
             from, _schedd_host.c_str());
    result = NOT_FROM_NEW_SCHEDD;
  } else {
    result = moveJob(to);
  }
  to->rel_ref(who);
  answer(result);
}

int32_t MoveSpoolJobsInboundTransaction::moveJob(cmMachine* to) {
  static const char* const who = "MoveSpoolJobsInboundTransaction::do_command";
  cmStatus* c = cmStatus::thestatus;
  SemaphoreGuard queues = c->lockUpdateQueues("MoveSpoolJobsInboundCommand::do_command");
  string key = _job_id;
  cmJob* job = c->jobpath.find_r(&key);
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "(MOVE_SPOOL_JOBS): Couldn't find job %s. Sending ack = 2.\n", _job_id.c_str());
    return NO_SUCH_JOB;
  }
  // Steps are gathered under the job lock and changed after its release, so no step's write lock
  // is waited for while the job lock is held. A step missing from global_steppath is left out, and
  // a job without known steps still answers MOVED.
  std::vector<cmStep*> steps;
  job->jobLock().p();
  job->set_scheddHost(_schedd_host);
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s != nullptr; s = job->getNextStep(cur)) {
    string sid = s->id();
    cmStep* known = c->global_steppath.find_r(&sid);
    if (known) steps.push_back(known);
  }
  job->jobLock().v();

  for (cmStep* s : steps) {
    s->writeLock(who, __LINE__);
    // The step leaves its queues while its old machine and flags still stand: QUEUED_STEP tells
    // which pair of class lists holds it. add_to_user and enqueue_step put it back once the new
    // machine is set.
    c->dequeue_step(s);
    cmMachine* old = s->_schedd_machine;
    if (old && old != to) old->schedd_steppath.dequeue(s);
    if (s->queue_flags & cmStep::QUEUED_STEP) {
      QUEUE_CHECK(s->_user_class_rec->queued.remove(s), "Step %s not in user class queue.", s->id().c_str());
      QUEUE_CHECK(s->_group_class_rec->queued.remove(s), "Step %s not in group class queue.", s->id().c_str());
    } else {
      QUEUE_CHECK(s->_user_class_rec->not_queued.remove(s), "Step %s not in user class not queued queue.",
                  s->id().c_str());
      QUEUE_CHECK(s->_group_class_rec->not_queued.remove(s), "Step %s not in group class not queued queue.",
                  s->id().c_str());
      s->clear_flag(cmStep::MAXQUEUED_FLAGS);
    }
    s->clear_flag(cmStep::SCHEDD_DOWN);
    // If the step already belongs to the target, its path entry and machine reference stay as they
    // are. Otherwise the new machine's reference is taken before the old one's is released, under
    // the same label.
    if (old != to) {
      to->get_ref("void cmStep::initialize()");
      s->_schedd_machine = to;
      to->schedd_steppath.enqueue(s);
      if (old) old->rel_ref("void cmStep::initialize()");
    }
    c->add_to_user(s);
    c->enqueue_step(s);
    s->unlock(who, __LINE__);
    s->rel_ref(who);
  }
  job->rel_ref(who);
  dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", who);
  return MOVED;
}
