/*
 * Takes in the job batches a schedd submits and the reports it sends about steps already known
 * here. Starting a transaction marks the schedd's machine up, unless it is fenced, refused or
 * speaking for another cluster. A batch is read whole, checked against the schedd's state,
 * answered, and either released or put on the new-jobs list for negotiation. A report is matched
 * to its step, its sender and optionally the dispatch time and state, then handed on as a pending
 * update. The flags _abandoned and _refused steer both paths, and _status carries the outcome.
 */
#include "cm/status/InboundScheddTransAction.h"

#include "core/VtStream.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterLinks.h"
#include "net/PeerIdentity.h"
#include "sync/Semaphore.h"
#include "sync/Thread.h"

constexpr uint64_t D_SCHEDD_TX = 0x20000;

InboundScheddTransAction::InboundScheddTransAction(VtStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

// Runs at the end of the transaction, after receive_steps has listed the jobs and set the tap
// flag; thestatus may already be null when the daemon's model is gone.
InboundScheddTransAction::~InboundScheddTransAction() {
  if (cmStatus::thestatus) cmStatus::thestatus->tapNegotiatorThread();
}

void InboundScheddTransAction::set_thread_control() { Thread::loseControl(); }

cmMachine* InboundScheddTransAction::schedd() const { return dynamic_cast<cmMachine*>(_machine); }

// Gives a report from another cluster the code of its local twin, so both are queued as the same
// kind of update: 178 becomes 10, while 10 itself passes through unchanged.
int InboundScheddTransAction::localCode(int code) {
  switch (code) {
    case 174: return 11;
    case 175: return 9;
    case 176: return 8;
    case 177: return 12;
    case 178: return 10;
    case 179: return 114;
    default: return code;
  }
}

// A peer that is missing or is not a cmMachine sets _abandoned, which receive_steps and reportStep
// test before they touch the model.
void InboundScheddTransAction::log_trans_start() {
  TransAction::log_trans_start();
  cmMachine* m = schedd();
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "InboundScheddTransAction created with vtmachine NULL.\n");
    _abandoned = true;
    return;
  }
  // Leaving here keeps a fenced or refused peer from being marked up by schedd_up below.
  if (m->fenced() || _refused) return;
  if (isRemoteCode(routeFlag() & 0xFFFFFF)) {
    // A schedd of the main cluster reports a distributed copy: the main cluster is there.
    ClusterLinks::instance().startMainClusterUpThread(__PRETTY_FUNCTION__);
    return;
  }
  m->schedd_up();
}

// Returns 1, with status 0, to stop a transaction that came in through the collector's listener,
// recognised by the address of the listener object; 0 lets it run.
int InboundScheddTransAction::commandFilter() {
  const PeerIdentity* p = peer();
  if (p && cmStatus::thestatus && p->listener == &cmStatus::thestatus->collector_listen_info) {
    dprintfx(D_ALWAYS, "Transaction %d from %s refused: schedd transactions are served on the stream port.\n",
             routeFlag() & 0xFFFFFF, p->describe());
    _status = 0;
    return 1;
  }
  return 0;
}

// The flag and the fence are read under one hold of the machine lock, so they belong together. The
// answer is a snapshot: the schedd may go down once the lock is released.
bool InboundScheddTransAction::scheddIsUp() const {
  static const char* const who = "bool InboundScheddTransAction::scheddIsUp() const";
  cmMachine* m = schedd();
  if (m == nullptr) return false;
  dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
  m->machineLock().p();
  dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
  bool up = m->flag_is_set(cmMachine::SCHEDD_UP) && m->fenced() == 0;
  m->machineLock().v();
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", who, m->name().c_str());
  return up;
}

// Compares machine objects, not names. A missing step or peer machine counts as a refusal, and the
// log line then prints a placeholder for it.
bool InboundScheddTransAction::fromStepSchedd(cmStep* step, const char* report) const {
  cmMachine* peer_machine = schedd();
  if (step && peer_machine && step->_schedd_machine == peer_machine) return true;
  dprintfx(D_ALWAYS, "%s for step %s refused: sent by %s, the step's schedd is %s.\n", report,
           step ? step->id().c_str() : "(none)", peer_machine ? peer_machine->name().c_str() : "(none)",
           step && step->_schedd_machine ? step->_schedd_machine->name().c_str() : "unknown");
  return false;
}

// Also closes the record, so anything the caller encoded before it, such as the occurrence numbers
// of a recurring batch, goes out in the same record ahead of this value.
int InboundScheddTransAction::acknowledge(int32_t value) {
  VtStream& s = inbound_stream();
  s.encode();
  int v = value;
  if (!s.route(v)) return 0;
  return s.endofrecord(1) ? 1 : 0;
}

int InboundScheddTransAction::readString(string& v) {
  VtStream& s = inbound_stream();
  s.decode();
  return s.route(v) ? 1 : 0;
}

// The caller's value is left untouched when the read fails.
int InboundScheddTransAction::readInt(int32_t& v) {
  VtStream& s = inbound_stream();
  s.decode();
  int x = 0;
  if (!s.route(x)) return 0;
  v = x;
  return 1;
}

namespace {

// A recurring job's steps take the occurrence of their reservation that they arrive for;
// its number, or -1 (the steps keep their ids) when the reservation is unknown.
int bind_to_occurrence(cmJob* job) {
  JobStepList::cursor_t cur = nullptr;
  // The first step's reservation stands for the whole job: it alone is looked up, and the name
  // found is then set on every step. An empty id gives -1 without a lookup.
  Step* first = job->getFirstStep(cur);
  const string id = first ? first->reservationId() : string("");
  string name;
  const int occurrence = id.length() > 0 ? recurring_job_occurrence(id, name) : -1;
  if (occurrence == -1) {
    dprintfx(D_SCHEDD_TX, "receive_steps: Can not find Reservation: %s for job %s \n", id.c_str(), job->id().c_str());
    return -1;
  }
  cur = nullptr;
  for (Step* st = job->getFirstStep(cur); st; st = job->getNextStep(cur)) st->set_reservationIds(name, string(""));
  return occurrence;
}

}  // namespace

// Returns whether the batch was read and, for accepted jobs, answered. A batch turned away because
// the schedd is down still returns 1, although the peer is told 0.
int InboundScheddTransAction::receive_steps(bool recurring) {
  static const char* const who = "InboundScheddTransAction::receive_steps";
  cmStatus* c = cmStatus::thestatus;
  if (_abandoned || c == nullptr) {
    _status = 0;
    return _status;
  }
  int code = recurring ? 171 : 7;
  Vector<cmJob*> received(0, 5);
  _status = c->receive_steps(inbound_stream(), &received, code, _machine);
  if (_status != 1) {
    // A batch that could not be read to its end is not taken in at all.
    for (int i = 0; i < received.size(); ++i) received[i]->rel_ref(who);
    return _status;
  }

  // Decided once, so the occurrence numbers and the final answer agree even if the schedd's state
  // changes meanwhile.
  bool up = !_refused && scheddIsUp();
  VtStream& s = inbound_stream();
  s.encode();
  if (recurring) {
    // One form whatever the schedd's state: the job count, then one occurrence number per
    // job in batch order (-1: none assigned).
    int n = received.size();
    bool written = s.route(n);
    // Three jobs from a schedd that is down are answered 3, -1, -1, -1 and then 0; from one that
    // is up, with only the second job's reservation unknown, the second number alone is -1 and the
    // last value is 1.
    for (int i = 0; written && i < received.size(); ++i) {
      int occurrence = -1;
      if (up) occurrence = bind_to_occurrence(received[i]);
      written = s.route(occurrence);
    }
    if (!written) dprintfx(D_SCHEDD_TX, "receive_steps: Get error occurrence_id.\n");
  }

  if (!up) {
    // Refused: the schedd keeps its jobs and sends them again once it is up.
    for (int i = 0; i < received.size(); ++i) {
      if (_refused)
        dprintfx(D_SCHEDD_TX, "receive_steps: job %s refused: the peer does not run a schedd.\n",
                 received[i]->id().c_str());
      else
        dprintfx(D_SCHEDD_TX, "receive_steps:Deleting cm job %s because schedd is down\n", received[i]->id().c_str());
      received[i]->rel_ref(who);
    }
    // The record was read and answered: the connection goes on.
    acknowledge(0);
    return _status;
  }

  for (int i = 0; i < received.size(); ++i) {
    // The lock is taken anew for each job, so another thread can get at the list between two jobs
    // of one batch.
    SemaphoreGuard g(who, c->new_jobs_lock, "new_jobs_list", SemaphoreGuard::Write);
    c->new_jobs_list.insert(received[i]);
  }
  // The jobs wait for the negotiation thread: the end of this transaction asks for it.
  c->setTapFlag();
  // With an external scheduler the new jobs are processed right here, under the update-queues
  // lock, which is released before the answer is written.
  if (c->scheduler && c->external_scheduler) {
    SemaphoreGuard queues = c->lockUpdateQueues("InboundScheddTransAction::receive_steps");
    c->dispatcher()->processNewJobs();
  }
  if (!acknowledge(1)) _status = 0;
  return _status;
}

// Code 7: the answer is a lone 0 or 1, without the count and occurrence numbers that the recurring
// form puts first.
void JobNewCommand::do_command() {
  cmMachine* m = schedd();
  dprintfx(D_SCHEDD_TX, "Got JobNewCmd command from %s\n", m ? m->name().c_str() : "(none)");
  receive_steps(false);
}

void RecurringJobArrivedCommand::do_command() {
  cmMachine* m = schedd();
  dprintfx(D_SCHEDD_TX, "Got RecurringJobArrivedInboundTransaction command from %s\n", m ? m->name().c_str() : "(none)");
  receive_steps(true);
}

namespace {

// Zero means no time is known. The buffers are local and localtime_r is used, so several
// transaction threads can format times at once.
string time_text(int32_t t) {
  if (t == 0) return string("UNKNOWN");
  char buf[64];
  time_t tt = t;
  struct tm tmv;
  localtime_r(&tt, &tmv);
  strftime(buf, sizeof buf, "%c", &tmv);
  return string(buf);
}

}  // namespace

// A null dispatch_time or accept skips that check, and an empty payload is not called. The refusal
// text is a printf format that takes the step id as its one string. Returns 1 only when the update
// was handed on and the answer written.
int InboundScheddTransAction::reportStep(const char* name, const string& id, const int32_t* dispatch_time,
                                         bool (*accept)(int state), const char* refusal, int announced,
                                         const std::function<void(cmStep*)>& payload) {
  static const char* const who = "int InboundScheddTransAction::reportStep()";
  cmStatus* c = cmStatus::thestatus;
  cmStep* step = nullptr;
  if (_refused) {
    int code = routeFlag() & 0xFFFFFF;
    if (isRemoteCode(code))
      dprintfx(D_ALWAYS, "%s (%d) for step %s refused: remote status reports come only from a daemon of another "
                         "cluster, and this cluster belongs to no multi-cluster installation.\n", name, code,
               id.c_str());
    acknowledge(0);
    return 0;
  }
  if (!_abandoned && c) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", who);
    string key = id;
    // The step found comes with a reference, which every path below must either release or pass
    // on.
    step = c->global_steppath.find_r(&key);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", who);
  }
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "Step %s not found by %s command.\n", id.c_str(), name);
    acknowledge(0);
    return 0;
  }
  bool ok = fromStepSchedd(step, name);
  if (ok && (dispatch_time || accept)) {
    step->readLock(who, __LINE__);
    // A report made for a different dispatch of the step is turned away: one carrying time 1000
    // for a step dispatched at 2000 is refused without asking accept about the state.
    if (dispatch_time && *dispatch_time != step->dispatchTime()) {
      dprintfx(D_ALWAYS, "Step %s dispatch time, %s, differs from dispatch time in command, %s.\n", id.c_str(),
               time_text(step->dispatchTime()).c_str(), time_text(*dispatch_time).c_str());
      ok = false;
    } else if (accept && !accept(step->state())) {
      dprintfx(D_ALWAYS, refusal, id.c_str());
      ok = false;
    }
    step->unlock(who, __LINE__);
  }
  if (!ok) {
    step->rel_ref(who);
    acknowledge(0);
    return 0;
  }
  // The reported state and the payload's changes are made under one write lock, so a reader
  // holding the step's lock sees both or neither. The payload runs with that lock held.
  step->writeLock(who, __LINE__);
  step->set_reportedState(announced);
  dprintfx(D_ALWAYS, "VT: Step %s: %s from Schedd\n", id.c_str(), Step::stateName(announced));
  if (payload) payload(step);
  step->unlock(who, __LINE__);
  // The step's reference passes to the pending update.
  c->pendingStatusUpdate(step, localCode(routeFlag() & 0xFFFFFF));
  // Written after the update is handed over, so a schedd that reads 1 knows its report was taken
  // in.
  if (!acknowledge(1)) {
    _status = 0;
    return 0;
  }
  return 1;
}
