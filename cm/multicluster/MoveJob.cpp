/*
 * Sends a move order to a schedd, reads back a one-integer answer and, unless that answer is
 * MOVED, returns the job's steps to normal scheduling. The order holds its parameters and a
 * reference on each step from construction to destruction, so both outlast every retry. An answer
 * is handled in do_command; reInit counts attempts and gives up at the limit. Both hand the steps
 * to putBack, which works on the shared model under its queue lock.
 */
#include "cm/multicluster/MoveJob.h"

#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/CmdParms.h"
#include "process/NetProcess.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"

namespace {

const char* const kRef = "MoveJobOutboundTransaction";

// Returns by value, so a c_str() taken from the result lasts only until the end of the calling
// statement.
std::string esc(const string& s) { return log_escaped(s.c_str()); }

const char* daemon_name() { return NetProcess::theNetProcess ? NetProcess::theNetProcess->myName() : "Vantrel_negotiator"; }

}  // namespace

MoveJobOutboundTransaction::MoveJobOutboundTransaction(VtMoveJobParms* parms, cmMachine* schedd,
                                                       Vector<cmStep*>& steps)
    : OutboundTransAction(CODE, VT_STREAM_SOCKET), _parms(parms), _schedd(schedd) {
  // With a null schedd the host name stays empty, and reInit then gives up on its first call.
  if (_schedd) _schedd_host = _schedd->name();
  for (int i = 0; i < steps.size(); ++i) {
    steps[i]->get_ref(kRef);
    _steps.insert(steps[i]);
  }
}

MoveJobOutboundTransaction::~MoveJobOutboundTransaction() {
  delete _parms;
  for (int i = 0; i < _steps.size(); ++i) _steps[i]->rel_ref(kRef);
}

void MoveJobOutboundTransaction::do_command() {
  static const char* const who = "virtual void MoveJobOutboundTransaction::do_command()";
  VtStream* s = stream();
  // Status stays 0 on each early return below, so only an answer that was read turns it to 1.
  _status = 0;
  if (!s) return;
  dprintfx(D_MUSTER, "%s: Sending MoveJob data to Schedd on %s.\n", who, _schedd_host.c_str());
  s->encode();
  if (!s->route(*_parms)) {
    dprintfx(D_ALWAYS, "%s: Error routing move job data to %s.\n", who, _schedd_host.c_str());
    return;
  }
  if (!s->endofrecord(1)) dprintfx(D_ALWAYS, "%s: Failed to send endofrecord to %s.\n", who, _schedd_host.c_str());
  s->decode();
  int32_t ack = -1;
  if (!s->skiprecord() || !s->route(ack)) {
    dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s.\n", who, _schedd_host.c_str());
    return;
  }
  // Stored only after a successful read, so answer() stays -1 until then.
  _answer = ack;
  // A refusal also counts as a completed exchange; the order itself got through.
  _status = 1;
  if (ack == MOVED) {
    dprintfx(D_ALWAYS, "%s: The schedd on %s moved job %s to cluster %s; its steps end here as it reports them.\n",
             who, _schedd_host.c_str(), esc(_parms->job).c_str(), esc(_parms->cluster).c_str());
    return;
  }
  // The job stays with this cluster: its steps are schedulable again.
  dprintfx(D_ALWAYS, "%s: The schedd on %s did not move job %s to cluster %s (%s); its steps are put back.\n", who,
           _schedd_host.c_str(), esc(_parms->job).c_str(), esc(_parms->cluster).c_str(),
           ack == NOT_KNOWN ? "whether the other cluster stored it is not known; the job is kept here"
                            : "see the schedd's log");
  // Any value other than MOVED ends here, even one outside the enum; only the log text differs.
  putBack(_steps, who);
}

int MoveJobOutboundTransaction::reInit(int) {
  static const char* const who = "virtual int MoveJobOutboundTransaction::reInit(int)";
  ++_retry_count;
  // The count is raised first: with the schedd up, calls 1, 2 and 3 return 1, and the fourth makes
  // it 4 and gives up.
  if (_retry_count <= RETRY_LIMIT && _schedd && _schedd->flag_is_set(cmMachine::SCHEDD_UP)) {
    dprintfx(D_MUSTER, "%s: Failed to send MoveJobCmd to Schedd on %s, will retry. Retry count = %d.\n", who,
             _schedd_host.c_str(), _retry_count);
    return 1;
  }
  VtError text(VtError::ERROR, 1, 15, "%1$s: 2512-021 Cannot connect to Vantrel_schedd on host %2$s.\n", daemon_name(),
               _schedd_host.c_str());
  dprintfx(D_ALWAYS, "%s: Job %s cannot be moved, cannot connect to the schedd on %s.\n", who,
           esc(_parms->job).c_str(), _schedd_host.c_str());
  // A request never comes from another cluster's central manager here (a relayed command
  // is this cluster's own): the message is the log's.
  dprintfx(D_ALWAYS, "%s", text.text().c_str());
  putBack(_steps, who);
  return 0;
}

void MoveJobOutboundTransaction::putBack(Vector<cmStep*>& steps, const char* who) {
  cmModel* c = cmModel::themodel;
  if (!c) return;
  // The queue lock is taken before any step lock and held across the loop.
  SemaphoreGuard q = c->lockUpdateQueues(who);
  for (int i = 0; i < steps.size(); ++i) {
    cmStep* step = steps[i];
    step->writeLock(who, __LINE__);
    // A step that has ended meanwhile (its end reported, or it left the model) stays as it is.
    if (!step->flag_is_set(BEING_MOVED) || step->state() == Step::TERMINATED) {
      step->unlock(who, __LINE__);
      continue;
    }
    // The step leaves its queues before its mark and records change, and re-enters them only
    // afterwards, all under its write lock.
    c->dequeue_step(step);
    step->clear_flag(BEING_MOVED);
    if (step->state() == Step::IDLE && !step->flag_is_set(cmStep::HOLD_FLAGS)) {
      // Back as a new arrival: counted against its user, group and class again.
      c->remove_from_user_records(step);
      // Removing first keeps a step still in the records from being counted twice.
      c->add_to_user(step);
    }
    c->enqueue_step(step);
    step->unlock(who, __LINE__);
  }
  c->setTapFlag();
}
