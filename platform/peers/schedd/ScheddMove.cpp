/*
 * Hands an idle job to another cluster and ends it here once that cluster has stored it. The
 * command decodes the order, checks its sender and calls Schedd::moveJob, whose result is the int
 * sent back. moveJob checks and copies the job under the jobs lock, sends the copy with no lock
 * held, then marks the steps Removed under the decision lock. The job's name stays in _moving
 * through all three stages, which turns away a second order for it.
 */
#include "peers/schedd/ScheddMove.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Job.h"
#include "model/Step.h"
#include "net/PeerCredential.h"
#include "peers/schedd/Schedd.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddRemote.h"
#include "process/CommandDriver.h"
#include "process/CommandTable.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace ScheddMove {

// For cluster "west" the text is "remote-move:west", so credentials made for two clusters differ
// in their payload.
std::string movePayload(const std::string& cluster) { return "remote-move:" + cluster; }

void fill(CommandTable& t) { t.set(MOVE_JOB, "MoveJob", CommandDriver<MoveJobOrderCommand>::run); }

}  // namespace ScheddMove

// Takes _jobs_lock itself and blocks on the network and the spool; why is assigned on each return
// other than MOVED.
int32_t Schedd::moveJob(const std::string& name, const std::string& cluster, const std::string& requester,
                        std::string& why) {
  SubmitRequest request;
  std::vector<std::string> ids;
  // The job as stored, copied under the lock: the hand-over reads its copy while the
  // central manager's orders may change the job held.
  std::string bytes, err;
  SpooledJob copy;
  {
    MutexGuard g(_jobs_lock);
    SpooledJob* held = nullptr;
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j && !held; j = _jobs.next(cur))
      if (name == j->job->id().c_str()) held = j;
    if (!held) {
      why = "the schedd holds no such job";
      return ScheddMove::NOT_MOVED;
    }
    if (_moving.count(name)) {
      // An order sent again while the first is under way: that one decides.
      why = "the job is being moved already";
      // Not NOT_MOVED: that would claim the job stays here, which the first order may yet
      // disprove.
      return ScheddMove::NOT_KNOWN;
    }
    JobStepList::cursor_t sc = nullptr;
    for (Step* s = held->job->getFirstStep(sc); s; s = held->job->getNextStep(sc)) {
      const std::string id = s->id().c_str();
      const SpooledStep* run = held->step(id);
      // One busy step refuses the whole job: with three steps of which the second runs, none is
      // moved. A step without a run record counts as idle.
      if (run && (run->state != SpooledStep::IDLE || run->report != SpooledStep::NO_REPORT)) {
        why = "step " + id + " is not idle here";
        return ScheddMove::NOT_MOVED;
      }
      ids.push_back(id);
    }
    // Encoded under the same lock as the idle checks, so the copy shows the state that was
    // checked.
    if (!held->encode(bytes)) {
      why = "the job cannot be copied for the move";
      return ScheddMove::NOT_MOVED;
    }
    // Entered only after the last check, so the returns above leave no name behind. From here each
    // return must go through done, or later orders for this job would find it still being moved.
    _moving.insert(name);
  }
  // Locks _jobs_lock itself, so it is called only where the guarded blocks have closed.
  auto done = [&](int32_t rc) {
    MutexGuard g(_jobs_lock);
    _moving.erase(name);
    return rc;
  };
  if (!copy.decode(bytes.data(), bytes.size(), err)) {
    why = "the job's copy cannot be read: " + err;
    return done(ScheddMove::NOT_MOVED);
  }
  // Filled from the copy alone: held is not to be read once the lock is released.
  request.job = copy.job;
  request.file_name = copy.file_name;
  request.file_text = copy.file_text;
  request.monitor_program = copy.monitor_program;
  request.monitor_argument = copy.monitor_argument;
  request.cluster_option = copy.cluster_option;
  dprintfx(D_ALWAYS, "Job %s: moving it to cluster %s, as %s asked.\n", name.c_str(), cluster.c_str(),
           log_escaped(requester).c_str());
  std::string socket, credential;
  {
    ConfigReadGuard g("int32_t Schedd::moveJob(...)");
    if (VtConfig::this_cluster) socket = VtConfig::this_cluster->get_string("MUNGE_SOCKET");
  }
  if (PeerCredential::make(socket, ScheddMove::movePayload(cluster), credential, err) != 0) {
    why = "no credential can be made for the move: " + err;
    return done(ScheddMove::NOT_MOVED);
  }
  ScheddRemote::ForwardAnswer answer;
  if (ScheddRemote::forwardSubmit(request, cluster, credential, answer) != 0) {
    why = answer.message;
    // answer.unknown covers a failure that leaves open whether the other cluster stored the job.
    return done(answer.unknown ? ScheddMove::NOT_KNOWN : ScheddMove::NOT_MOVED);
  }
  // Host "nodea" and number 17 give "nodea.17", the job's name in the other cluster.
  const std::string there = answer.schedd_host + "." + std::to_string(answer.number);
  std::vector<Send> out;
  ScheddSpool::Ticket stored = 0;
  {
    DecisionLock g(*this, out);
    // Looked up again, because the lock was open during the sending and the job list may have
    // changed.
    SpooledJob* held = nullptr;
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j && !held; j = _jobs.next(cur))
      if (name == j->job->id().c_str()) held = j;
    if (held) {
      for (const std::string& id : ids) runOfLocked(*held, id);
      for (const std::string& id : ids) {
        SpooledStep* run = held->step(id);
        Step* step = nullptr;
        // The step found by id must belong to this very job; otherwise it is passed over.
        if (!run || findStepLocked(id, step) != held || !step) continue;
        // Checked a second time, since the state may have changed while the lock was open.
        if (run->state != SpooledStep::IDLE || run->report != SpooledStep::NO_REPORT) continue;
        run->state = SpooledStep::REMOVED;
        run->report = SpooledStep::REMOVED_REPORT;
        run->reason = "moved to cluster " + cluster + " as " + there;
        step->set_state(Step::REMOVED);
      }
      // One store of the whole job: after a crash every step is moved, or none.
      stored = _spool->queueUpdate(*held, err);
      // A ticket of 0 means nothing was queued. This is only logged: the other cluster has the job
      // by now, so the move stands.
      if (stored == 0)
        dprintfx(D_ALWAYS, "Job %s: its move cannot be written to the spool: %s.\n", name.c_str(), err.c_str());
      for (const std::string& id : ids) {
        SpooledStep* run = held->step(id);
        // rfind with position 0 tests the start of the reason, which picks the steps marked by a
        // move and leaves out those passed over above.
        if (run && run->report == SpooledStep::REMOVED_REPORT && run->reason.rfind("moved to cluster ", 0) == 0)
          stepEndedLocked(*held, *run, out);
      }
    }
  }
  // Both the messages and the wait for the disk come after the lock is released, so neither holds
  // up other users of the jobs.
  send(out);
  if (stored != 0 && _spool->waitFor(stored, err) != 0)
    dprintfx(D_ALWAYS, "Job %s: its move cannot be written to the spool: %s.\n", name.c_str(), err.c_str());
  dprintfx(D_ALWAYS, "Job %s: moved to cluster %s, where it is %s; it leaves this schedd.\n", name.c_str(),
           cluster.c_str(), there.c_str());
  return done(ScheddMove::MOVED);
}

void MoveJobOrderCommand::set_thread_control() { Thread::loseControl(); }

void MoveJobOrderCommand::do_command() {
  VtStream& s = *_stream;
  VtMoveJobParms record;
  s.decode();
  // Points at the local record so that it is filled in place; a decode that ends at another object
  // is no move order.
  Element* e = &record;
  if (!Element::route_decode(s, e) || e != &record) {
    dprintfx(D_ALWAYS, "MoveJob from %s: the order cannot be read; nothing is moved.\n",
             peer() ? peer()->describe() : "?");
    _status = 0;
    return;
  }
  // Escaped forms for the log only; moveJob gets the names as they were read.
  const std::string job = log_escaped(record.job.c_str()), cluster = log_escaped(record.cluster.c_str());
  int32_t ack = ScheddMove::NOT_MOVED;
  std::string why = "not a central manager";
  Schedd* sd = Schedd::theSchedd;
  if (sd && ScheddCommands::from_central_manager(*this, "MoveJob")) {
    // Either bound leaves ack at NOT_MOVED, and moveJob is not called.
    if (record.cluster.length() == 0 || static_cast<size_t>(record.cluster.length()) > ScheddRemote::MAX_CLUSTER_NAME)
      why = "the order names no cluster";
    else
      ack = sd->moveJob(record.job.c_str(), record.cluster.c_str(), record.user_name.c_str(), why);
  }
  if (ack != ScheddMove::MOVED)
    dprintfx(D_ALWAYS, "MoveJob: job %s %s to cluster %s: %s\n", job.c_str(),
             ack == ScheddMove::NOT_KNOWN ? "is kept here; whether it was stored" : "is not moved", cluster.c_str(),
             log_escaped(why).c_str());
  // Reached by each order that could be read, refused ones included.
  s.encode();
  _status = s.route(ack) && s.endofrecord(1);
}
