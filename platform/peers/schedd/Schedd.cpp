/*
 * Takes jobs from submitters, keeps them in a spool on disk, hands them to the central manager
 * and, on its start orders, runs their steps through the startds of the machines. Orders, startd
 * answers and timer ticks change the held jobs under the jobs lock, queue a store of the change
 * and collect the transactions it calls for; send() lets these out once the stores queued before
 * them have ended. pollSteps() repeats at each interval what went unanswered. startThreads()
 * counts on the jobs that config() has read back from the spool.
 */
#include "peers/schedd/Schedd.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <climits>

#include "config/StanzaTrees.h"
#include "model/VtMCluster.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/LocalMailer.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"
#include "net/MachineQueue.h"
#include "net/PeerIdentity.h"
#include "net/TransActionCounter.h"
#include "model/CmdParms.h"
#include "model/FairShare.h"
#include "model/FairShareHashtable.h"
#include "peers/schedd/ScheddAccounting.h"
#include "peers/schedd/ScheddCommands.h"
#include "peers/schedd/ScheddFairShare.h"
#include "peers/schedd/ScheddFairShareOrders.h"
#include "peers/schedd/ScheddModify.h"
#include "peers/schedd/ScheddReservationRequests.h"
#include "peers/schedd/ScheddRemote.h"
#include "peers/schedd/ScheddScaleAcross.h"
#include "peers/schedd/ScheddReservations.h"
#include "peers/schedd/ScheddStepOrders.h"
#include "peers/schedd/StepNotifier.h"
#include "peers/startd/StepOrder.h"
#include "process/PeerCheck.h"
#include "sync/Clock.h"
#include "sync/IntervalTimer.h"
#include "sync/SemaphoreConfig.h"

// The schedd's periodic look at its running steps.
class StepStatusTimer : public IntervalTimer {
 public:
  // Stopped here, while the object is still a StepStatusTimer: during the base class's destructor
  // a tick would no longer reach this IntervalAction.
  ~StepStatusTimer() override { stop(); }
  void IntervalAction() override {
    if (Schedd* sd = Schedd::theSchedd) {
      sd->pollSteps();
      sd->sendScheddInfo();
    }
  }
};

// Each second: the fair share table is saved when it changed and sent when it is due.
class FairShareTimer : public IntervalTimer {
 public:
  ~FairShareTimer() override { stop(); }
  void IntervalAction() override {
    if (Schedd* sd = Schedd::theSchedd) sd->fairShareTick();
  }
};

// Why an order names a step this schedd does not hold.
const char* const kNoSuchStep = "the schedd holds no such step";

// The hold bits of a step's flag word (docs/wire.md, JobFlagsCommand).
constexpr uint32_t kUserHoldBit = 0x10, kSystemHoldBit = 0x8;

namespace {

// Installed as Machine::_allocFcn, so that machines made through it are VtMachine objects.
// queueNow() casts a machine to VtMachine to reach its startd and can send nothing to one of
// another type.
Machine* alloc_vt_machine() { return new VtMachine(); }

}   // namespace

// Null before the constructor and after the destructor; the timers test it, so a tick outside that
// span does nothing.
Schedd* Schedd::theSchedd = nullptr;

// The allocator has to be in place before readSettings() asks for the first machine, since a
// machine keeps the type it was made with.
Schedd::Schedd() {
  theSchedd = this;
  Machine::_allocFcn = alloc_vt_machine;
  setPeerDirectory(this);
}

// The timers go first, so that no tick enters pollSteps() or fairShareTick() while the base class
// closes down.
void Schedd::shutdown() {
  _fair_share_timer.reset();
  _step_status_timer.reset();
  VtNetProcess::shutdown();
}

// The order counts: first what starts new work (timers, mail, connections, the negotiator queue),
// then the spool's writer, then the sender thread, and the jobs last, since the others may still
// use them. Resetting a timer that shutdown() has already reset does nothing, so both may run.
Schedd::~Schedd() {
  _fair_share_timer.reset();
  _step_status_timer.reset();
  _mail.stop();
  // The handlers use the jobs and the peer directory: no connection may outlive them.
  stopConnections();
  _negotiator_queue.stop();
  if (_spool) {
    // The stores queued end; what waits for them is told it was not queued.
    _spool->stopWriter();
    // With the writer stopped and the callback gone, no batch end can call wakeSender() on an
    // object that is being destroyed.
    _spool->setBatchEnded(nullptr);
    {
      MutexGuard g(_send_lock);
      // Set under _send_lock because wakeSender() tests it there before it starts the thread:
      // after this no new sender can appear behind the join below.
      _sender_stopping = true;
    }
    _sender_wake.notify_all();
    if (_sender.joinable()) _sender.join();
    // A last pass in this thread over what the sender left in _waiting.
    sendReady();
  }
  {
    MutexGuard g(_jobs_lock);
    // The index points into the jobs, so it is emptied before they are deleted.
    _steps.clear();
    while (SpooledJob* j = _jobs.delete_first()) delete j;
  }
  if (_own) _own->rel_ref("Schedd");
  if (theSchedd == this) theSchedd = nullptr;
}

// The environment variables read here arm the test-only holds further down; unset or empty, they
// leave those methods without effect. The command table is filled after the base class has been
// initialized.
void Schedd::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  if (const char* hold = getenv("VANTREL_TEST_HOLD_PREEMPT_ORDER"); hold && *hold) _test_hold_preempt_order = hold;
  if (const char* hold = getenv("VANTREL_TEST_HOLD_STARTED"); hold && strchr(hold, ':')) {
    _test_hold_started_step.assign(hold, strchr(hold, ':') - hold);
    _test_hold_started_file = strchr(hold, ':') + 1;
  }
  if (const char* stop = getenv("VANTREL_TEST_STOP_AFTER_PART_END"); stop && *stop) _test_stop_after_part_end = stop;
  ScheddCommands::fill(commandTable());
}

// Each early return leaves the start unfinished. Settings come before the log because they name
// its file, and the spool is checked before anything is recovered from it.
void Schedd::config() {
  static const char* const who = "virtual void Schedd::config()";
  if (readConfiguration(who, [this] { readSettings(); }) < 0) return;
  if (init_log() < 0) return;
  // readSettings() ran while there was no log, so takeMailer() kept silent then; from here on it
  // speaks for itself, and the first message is given by the call below.
  _log_open = true;
  sayMailer();
  // Submissions come on the local socket; only the hand-over to the central manager needs
  // credentials, so a munged that cannot make them is logged ("MUNGE: ...") and not fatal.
  checkMunge();
  std::string error;
  if (_spool->check(error) != 0) {
    startFailure("%s: %s.\n", myName(), error.c_str());
    return;
  }
  if (recoverSpool() < 0) return;
  _reservations->recover();
  // A table that cannot be read is set aside: the schedd starts with an empty one.
  _fair_share->load();
}

// Reads the full set of settings and builds the objects that depend on them. A later SIGHUP goes
// through rereadSettings() instead, which leaves the spool, the port and the addresses alone.
void Schedd::readSettings() {
  VtCluster* c = VtConfig::this_cluster;
  _log_path = c->daemon_log("SCHEDD_LOG", "ScheddLog");
  _debug_flags = c->get_string("SCHEDD_DEBUG").c_str();
  _max_log = c->get_int("MAX_SCHEDD_LOG");
  _stream_port = c->get_int("SCHEDD_STREAM_PORT");
  VtMachine::setDaemonPort(VtMachine::SCHEDD, _stream_port);
  _step_status_interval = c->get_int("SCHEDD_STEP_STATUS_INTERVAL");
  _start_timeout = c->get_int("SCHEDD_START_TIMEOUT");
  // Only these two bits are kept; setAccounting() switches the same two at the master's order.
  _accounting = ::accountingFlags(VtConfig::current()) & (ACCOUNTING | RESERVATION_ACCOUNTING);
  ScheddAccounting::configure(c);
  ScheddReservations::configure(c);
  // The reservations were built on the spool object that is replaced next, so they have to go
  // before it.
  _reservations.reset();
  _spool = std::make_unique<ScheddSpool>(c->get_string("SPOOL"));
  // Each end of a batch of stores wakes the sender, which then lets out the transactions that
  // waited for those stores.
  _spool->setBatchEnded([this] { wakeSender(); });
  _fair_share = std::make_unique<ScheddFairShare>(*_spool);
  // This host as the configuration names it: its own name, else "localhost".
  if (const StanzaTrees* trees = VtConfig::current()) {
    _host_name = trees->local_machine_name();
    // Several machines on one host: the schedd listens on its own machine's address.
    if (VtConfig* self = trees->find(_host_name, VT_MACHINE_STANZA))
      _listen_address = self->own_address();
  } else {
    // The zeroed buffer and the length of one less keep the name terminated even when gethostname
    // cuts it short.
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    _host_name = host;
  }
  // Kept once obtained, with the reference that the destructor gives back. identifyPeer() turns
  // peers away while it is null.
  if (!_own) _own = Machine::get_machine(_host_name.c_str());
  _reservations = std::make_unique<ScheddReservations>(*_spool, _host_name);
  loadMachines();
  applyPeerSettings(_host_name.c_str());
  takeStepNotifyProgram();
  takeMailer();
}

void Schedd::loadMachines() {
  static const char* const who = "void Schedd::loadMachines()";
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return;
  VtMachine::setDaemonPort(VtMachine::STARTD, VtConfig::this_cluster->get_int("STARTD_STREAM_PORT"));
  // A step's startd is found by its machine's name: the machine's address (else its name)
  // and its startd_stream_port (else STARTD_STREAM_PORT).
  VtMachine::loadMachineStanzas(*trees, VtMachine::STARTD_PORT, who);
}

// Brings back the state the last run left on disk: journal, drained mark, next job number, jobs,
// shares. The journal comes first, so that the later reads find its changes in place. Returns -1
// after a failure that must stop the start, otherwise the highest job number found in the spool.
int Schedd::recoverSpool() {
  std::string error;
  if (_spool->replayJournal(error) != 0) {
    // The changes it holds would be lost: the schedd does not start.
    startFailure("%s: %s.\n", myName(), error.c_str());
    return -1;
  }
  int drained = _spool->readDrained(error);
  if (drained < 0) {
    // Taking jobs that the administrator's drain holds off: the schedd does not start.
    startFailure("%s: %s.\n", myName(), error.c_str());
    return -1;
  }
  int32_t next = _spool->readNextNumber(error);
  if (next < 0) {
    // Numbers already given could be given again: the schedd does not start.
    startFailure("%s: %s.\n", myName(), error.c_str());
    return -1;
  }
  UiList<SpooledJob> found;
  int32_t highest = _spool->readAll(found);
  int n = 0;
  {
    MutexGuard g(_jobs_lock);
    while (SpooledJob* j = found.delete_first()) {
      // Logged before the job is held, because retireIfDoneLocked() below may delete it.
      dprintfx(D_ALWAYS, "Job %s of %s (uid %d) read back from the spool, %d steps.\n",
               j->job->id().c_str(), j->owner.c_str(), static_cast<int>(j->uid), j->job->stepCount());
      holdLocked(j);
      // Its removal was not yet on disk when the schedd stopped.
      if (!retireIfDoneLocked(j)) ++n;
    }
    // A number already used must not be given again. With job 41 in the spool and a stored next
    // number of 40, numbering goes on at 42; with a stored 42 nothing changes.
    if (highest >= next) {
      dprintfx(D_ALWAYS,
               "%s: the spool holds job %d, above the stored next job number %d; "
               "numbering goes on at %d.\n",
               myName(), static_cast<int>(highest), static_cast<int>(next),
               static_cast<int>(highest + 1));
      next = highest + 1;
    }
    _next_number = next;
    _drained = drained == 1;
    if (_drained)
      dprintfx(D_ALWAYS, "%s: the schedd was drained when it stopped and stays drained: it takes "
               "no new job until its master resumes it.\n", myName());
    {
      // The turn for handing jobs over starts at the first number spoolJob() will give; if it were
      // lower, handOverInOrder() would wait for a number that never comes. _handover_lock is taken
      // inside _jobs_lock here, so no method may take the two the other way round.
      MutexGuard h(_handover_lock);
      _handover_next = next;
    }
    dprintfx(D_ALWAYS, "%s: %d jobs read back from the spool %s; the next job number is %d.\n",
             myName(), n, _spool->directory().c_str(), static_cast<int>(next));
  }
  // Other clusters' shares of the held steps: followed again before any end is reported.
  if (int shares = recoverShares())
    dprintfx(D_ALWAYS, "%s: %d shares of other clusters read back from the spool.\n", myName(), shares);
  return highest;
}

int Schedd::jobCount() {
  MutexGuard g(_jobs_lock);
  return _jobs.count;
}

// f runs with _jobs_lock held. Jobs are deleted under that lock, so the pointers are good only
// until f returns and must not be kept.
void Schedd::withHeldJobs(const std::function<void(const std::vector<SpooledJob*>&)>& f) {
  MutexGuard g(_jobs_lock);
  std::vector<SpooledJob*> held;
  UiList<SpooledJob>::cursor_t cur = nullptr;
  for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur)) held.push_back(j);
  f(held);
}

void Schedd::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
}

void Schedd::handleSighup() {
  static const char* const who = "virtual void Schedd::handleSighup()";
  dprintfx(D_ALWAYS, "%s: SIGHUP received; rereading the configuration.\n", myName());
  rereadConfiguration(who, [this] { rereadSettings(); });
}

// The values passed to keptUntilRestart are compared but not taken over: the log file and its
// size, the spool, the port, the machine and its address stay as they were at the start. The
// settings below take effect at once.
void Schedd::rereadSettings() {
  VtCluster* c = VtConfig::this_cluster;
  const StanzaTrees* trees = VtConfig::current();
  keptUntilRestart("SCHEDD_LOG", _log_path, c->daemon_log("SCHEDD_LOG", "ScheddLog"));
  keptUntilRestart("MAX_SCHEDD_LOG", std::to_string(_max_log), std::to_string(c->get_int("MAX_SCHEDD_LOG")));
  keptUntilRestart("SPOOL", _spool ? _spool->directory() : std::string(), c->get_string("SPOOL"));
  keptUntilRestart("SCHEDD_STREAM_PORT", std::to_string(_stream_port),
        std::to_string(c->get_int("SCHEDD_STREAM_PORT")));
  if (trees) {
    keptUntilRestart("the machine of this host", _host_name, trees->local_machine_name());
    VtConfig* self = trees->find(_host_name, VT_MACHINE_STANZA);
    keptUntilRestart("the machine's address", _listen_address,
                     self ? self->own_address() : std::string());
  }

  _debug_flags = c->get_string("SCHEDD_DEBUG").c_str();
  // The master's switches hold until the configuration is read again.
  _accounting = ::accountingFlags(trees) & (ACCOUNTING | RESERVATION_ACCOUNTING);
  ScheddAccounting::configure(c);
  ScheddReservations::configure(c);
  // Unknown category names do not stop the reread; the known ones are set and the others are named
  // in the log.
  if (Printer* p = Printer::defPrinter()) {
    string unknown;
    p->set_flags(debugFlagsFromText(_debug_flags.c_str(), unknown));
    if (!unknown.empty())
      dprintfx(D_ALWAYS, "%s: unknown debug categories ignored: %s\n", myName(), unknown.c_str());
  }
  applyPeerSettings(_host_name.c_str());
  takeStepNotifyProgram();
  takeMailer();
  _start_timeout = c->get_int("SCHEDD_START_TIMEOUT");
  std::string cms;
  if (trees)
    for (const std::string& cm : trees->central_manager_list()) cms += (cms.empty() ? "" : " ") + cm;
  dprintfx(D_ALWAYS,
           "%s: configuration reread: SCHEDD_DEBUG \"%s\", STEP_NOTIFY_PROGRAM \"%s\", "
           "MUNGE_SOCKET \"%s\", MAX_CONNECTIONS %d, central managers \"%s\"; %d jobs held.\n",
           myName(), _debug_flags.c_str(), stepNotifyProgram().c_str(),
           c->get_string("MUNGE_SOCKET").c_str(), maxConnections(), cms.c_str(), jobCount());
}

// Returns a copy, because a reread may replace the string while a step's end is using it. It is
// called with _jobs_lock held, so _settings_lock is the inner one of the two.
std::string Schedd::stepNotifyProgram() {
  MutexGuard g(_settings_lock);
  return _step_notify_program;
}

void Schedd::takeStepNotifyProgram() {
  std::string program = VtConfig::this_cluster->get_string("STEP_NOTIFY_PROGRAM");
  MutexGuard g(_settings_lock);
  _step_notify_program = program;
}

// _mailer_set is what mailStepLocked() tests before it looks at a step, so without a MAIL program
// no mail is composed.
void Schedd::takeMailer() {
  std::string program = VtConfig::this_cluster->get_string("MAIL");
  LocalMailer::set_program(program);
  _mailer_set = !program.empty();
  if (_log_open) sayMailer();
}

// Says it once for each stretch without a mailer: unset at the start is logged, a reread that
// finds it still unset is silent, and setting it and unsetting it again gives a new line.
void Schedd::sayMailer() {
  if (!_mailer_set && !_mailer_unset_said)
    dprintfx(D_ALWAYS, "%s: MAIL is not set; no step mail is sent.\n", myName());
  _mailer_unset_said = !_mailer_set;
}

// Queues one mail about a step if the step's own notification setting asks for this event. A mail
// that cannot be composed is logged and dropped; the step goes on regardless. The caller holds
// _jobs_lock.
void Schedd::mailStepLocked(const SpooledJob& job, const std::string& id, StepMail::Event event,
                            const std::string& detail) {
  Step* step = nullptr;
  // The index has to lead back to this very job; an id that now belongs to another job, or to
  // none, gets no mail.
  if (!_mailer_set || findStepLocked(id, step) != &job || !step) return;
  StepVars& vars = step->stepVars();
  if (!StepMail::wanted(vars.notification(), event)) return;
  StepMail::Mail mail;
  std::string why;
  if (!StepMail::compose(vars.notify_user().c_str(), job.owner, id, job.file_name, event, detail,
                         mail, why)) {
    dprintfx(D_ALWAYS, "Step %s: no mail is sent: %s.\n", id.c_str(), why.c_str());
    return;
  }
  _mail.queue(std::move(mail));
}

// If a listener cannot start, the method returns before the schedd announces itself or starts a
// timer.
void Schedd::startThreads() {
  if (startStreamConnectionThread() < 0) return;
  if (startUnixConnectionThread() < 0) return;
  if (ScheddRemote::startInboundListener(*this) < 0) return;
  announce();
  sendScheddInfo();
  _fair_share_timer = std::make_unique<FairShareTimer>();
  _fair_share_timer->update_interval(1000);
  // The jobs read back from the spool go to the central manager again; one it already
  // holds is taken as a resend there, so none is lost or held twice.
  // In the order of their numbers, as they were submitted.
  std::map<int32_t, Job*> held;
  {
    MutexGuard g(_jobs_lock);
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur)) {
      // The reference keeps the job alive once the lock is released, since its last step may end
      // and the job be deleted meanwhile. The map sorts by job number.
      j->job->get_ref("Schedd::startThreads");
      held[j->number] = j->job;
    }
  }
  if (!held.empty())
    dprintfx(D_ALWAYS, "%s: handing %d jobs held in the spool to the central manager again.\n",
             myName(), static_cast<int>(held.size()));
  // Done without _jobs_lock, because handOver() takes that lock itself through drained().
  for (auto& [number, job] : held) {
    handOver(job);
    job->rel_ref("Schedd::startThreads");
  }
  // Steps that were running when the schedd stopped are followed again at once: their
  // startds are asked, never ordered to start what they know already.
  pollSteps();
  _step_status_timer = std::make_unique<StepStatusTimer>();
  // The setting is in seconds and the timer in milliseconds: 60 becomes 60000.
  _step_status_timer->update_interval(_step_status_interval * 1000);
}

// Tells the central manager this schedd's state and, unless it is drained, asks for a reset, which
// brings the send-all of its jobs. Takes _jobs_lock itself, so it is called without it.
void Schedd::announce() {
  int32_t state;
  {
    MutexGuard g(_jobs_lock);
    // Set also when the schedd is drained and no reset goes out: reportDone() then does not ask
    // for one, and the announce() at the resume does. negotiatorEnabled() clears it.
    _reset_pending = true;
    // Recorded as told, so that the next send() does not report the same state a second time.
    state = _told_state = stateLocked();
  }
  queueNegotiator(new ScheddInfoOutboundTransaction(_host_name, state));
  if (state != AVAILABLE) {
    // The central manager takes a drained schedd for down; a reset would take it for up.
    dprintfx(D_ALWAYS, "ScheddReset: not sent while the schedd is drained; its resume asks "
             "for it.\n");
    return;
  }
  queueNegotiator(new ScheddResetOutboundTransaction());
}

// ---- the master's orders ----

const char* Schedd::stateName(int32_t state) {
  switch (state) {
    case AVAILABLE: return "Avail";
    case DRAINED: return "Drained";
    case DRAINING: return "Draining";
    default: return "Unknown";
  }
}

// With the drained mark set and three jobs held the state is DRAINING; once the last of them
// leaves the spool it is DRAINED. Nobody stores that change: send() finds it by comparing with
// what was last told.
int32_t Schedd::stateLocked() {
  if (!_drained) return AVAILABLE;
  return _jobs.count > 0 ? DRAINING : DRAINED;
}

bool Schedd::drained() {
  MutexGuard g(_jobs_lock);
  return _drained;
}

int32_t Schedd::scheddState() {
  MutexGuard g(_jobs_lock);
  return stateLocked();
}

// Returns null when nothing changed. The comparison and the update happen under one lock, so two
// threads in send() cannot both report the same change.
OutboundTransAction* Schedd::stateReportIfChanged() {
  MutexGuard g(_jobs_lock);
  int32_t state = stateLocked();
  if (state == _told_state) return nullptr;
  _told_state = state;
  dprintfx(D_ALWAYS, "%s: the schedd is %s; the central manager is told.\n", myName(),
           stateName(state));
  return new ScheddInfoOutboundTransaction(_host_name, state);
}

// An empty list is enough, because send() itself adds the state report when one is due.
void Schedd::reportState() {
  std::vector<Send> out;
  send(out);
}

// The flag word is changed in one atomic step, so orders for the two kinds of accounting cannot
// undo each other. The old word only tells the log whether the order changed anything.
void Schedd::setAccounting(int32_t which, bool on) {
  int32_t before = on ? _accounting.fetch_or(which) : _accounting.fetch_and(~which);
  const char* what = which == ACCOUNTING ? "accounting" : "reservation accounting";
  dprintfx(D_ALWAYS, "%s: %s turned %s by its master%s.\n", myName(), what, on ? "on" : "off",
           ((before & which) != 0) == on ? " (it was already)" : "");
}

void Schedd::drain(bool on) {
  // Held for the whole order, so that a drain and a resume arriving together cannot leave the mark
  // on disk at odds with the switch in memory. _jobs_lock is held only briefly, not during the
  // write.
  MutexGuard d(_drain_lock);
  bool was;
  int jobs;
  {
    MutexGuard g(_jobs_lock);
    was = _drained;
    _drained = on;
    jobs = _jobs.count;
  }
  std::string error;
  // Written only when the switch really moved. A failed write does not undo the order; it is
  // logged with the state a restart would find.
  if (was != on && _spool->writeDrained(on, error) != 0)
    dprintfx(D_ALWAYS, "%s: the drained mark cannot be %s in the spool %s: %s; a restart "
             "finds the schedd %s.\n", myName(), on ? "written" : "removed",
             _spool->directory().c_str(), error.c_str(), on ? "available" : "drained");
  if (on) {
    dprintfx(D_ALWAYS, "%s: drained by its master%s: it takes no new job; the %d jobs it holds "
             "stay and their running steps go on.\n", myName(), was ? " (it was already)" : "",
             jobs);
    reportState();
    return;
  }
  // The resume does not go through reportState(): announce() sends the new state itself, followed
  // by the reset.
  dprintfx(D_ALWAYS, "%s: resumed by its master%s: it takes new jobs again and asks the "
           "central manager to be reset.\n", myName(), was ? "" : " (it was not drained)");
  announce();
}

// The new central manager has not been given this schedd's jobs by it, so the full round is run
// again: state, reset and, through the answer to the reset, the jobs.
void Schedd::centralManagerChanged(const std::string& name) {
  CentralManagerQueue::setCentralManager(name);
  dprintfx(D_ALWAYS, "%s: the central manager is %s; the schedd reports to it and asks to be "
           "reset.\n", myName(), name.empty() ? "the first of the configuration" : name.c_str());
  announce();
  sendScheddInfo();
}

// Writes the held jobs to the stream for the send-all. carried gets the steps whose refused end
// goes along; allJobsSent() marks them afterwards and negotiatorEnabled() settles them. The lock
// spans both loops, so that the list matches the states that were written. Returns 0 at the first
// job that cannot be written.
int Schedd::routeAllJobs(VtStream& s, int& count, std::vector<std::string>& carried) {
  count = 0;
  carried.clear();
  MutexGuard g(_jobs_lock);
  UiList<SpooledJob>::cursor_t cur = nullptr;
  for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur)) {
    if (!j->job->route(s)) return 0;
    ++count;
  }
  // Every held job went, each step in its state: a refused end among them.
  for (const auto& [id, was_carried] : _refused) carried.push_back(id);
  return 1;
}

// Looks a job up by its job id, not by a step id. fn runs with _jobs_lock held, and its reference
// to the job is good only during the call.
bool Schedd::withHeldJob(const std::string& name, const std::function<void(Job&)>& fn) {
  MutexGuard g(_jobs_lock);
  UiList<SpooledJob>::cursor_t cur = nullptr;
  for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur))
    if (j->job && name == j->job->id().c_str()) {
      fn(*j->job);
      return true;
    }
  return false;
}

// Marks only the ends that are still owed. An end refused after the jobs were written is not in
// the list; it keeps its false mark and is sent again on its own.
void Schedd::allJobsSent(const std::vector<std::string>& carried) {
  MutexGuard g(_jobs_lock);
  for (const std::string& id : carried)
    if (auto it = _refused.find(id); it != _refused.end()) it->second = true;
}

// The last stage of a reset. Ends that the send-all carried count as delivered; for those it did
// not carry, the mark is dropped and pollSteps() sends the report again.
void Schedd::negotiatorEnabled() {
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    if (_drained) {
      // Drained since the reset: the central manager drops a send-all reply of a schedd
      // that went down, so the ends it carried stay owed until the reset after the resume.
      dprintfx(D_ALWAYS, "EnableNegotiatorQueue: the schedd is drained; the ends the send-all "
               "carried go again with the send-all after its resume.\n");
      return;
    }
    _reset_pending = false;
    // Works on a copy and empties _refused first: pollSteps() passes over steps named there, so an
    // end left in it would not be reported again.
    std::vector<std::pair<std::string, bool>> refused(_refused.begin(), _refused.end());
    _refused.clear();
    for (const auto& [id, carried] : refused) {
      Step* step = nullptr;
      SpooledJob* job = findStepLocked(id, step);
      SpooledStep* run = job ? job->step(id) : nullptr;
      // Nothing is left to settle if the step has gone, owes no report any more, or has a report
      // under way whose answer will settle it.
      if (!run || run->report == SpooledStep::NO_REPORT || run->report_busy) continue;
      if (!carried) {
        dprintfx(D_ALWAYS, "Step %s: its end report is sent again to the central manager.\n",
                 id.c_str());
        continue;
      }
      dprintfx(D_ALWAYS, "Step %s: its end went to the central manager with the send-all.\n",
               id.c_str());
      // This may delete the job together with run and step, so nothing here may use them
      // afterwards.
      endDeliveredLocked(job, *run, *step, out);
    }
  }
  send(out);
}

bool Schedd::isOwnMaster(const PeerIdentity& peer) {
  return PeerCheck::isOwnMaster(peer, _host_name.c_str());
}

// A name counts only when a MUNGE credential proves it and it stands in the configured list. A
// peer on the local socket is never taken for a central manager.
bool Schedd::isCentralManager(const PeerIdentity& peer) {
  static const char* const who = "bool Schedd::isCentralManager(const PeerIdentity&)";
  if (peer.kind() == PeerIdentity::LOCAL || peer.source() != PeerIdentity::SOURCE_MUNGE ||
      peer.machine_name().empty())
    return false;
  ConfigReadGuard g(who);
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return false;
  for (const std::string& cm : trees->central_manager_list())
    if (cm == peer.machine_name().c_str()) return true;
  return false;
}

// The path is put together once and then kept, so the returned pointer stays good. While the
// directory is not known the result is an empty string and the next call tries again.
const char* Schedd::netprocessUnixPath() {
  if (_unix_path.empty()) {
    string& d = commDirectory();
    if (!d.empty()) _unix_path = std::string(d.c_str()) + "/Vantrel_schedd_stream";
  }
  return _unix_path.c_str();
}

int Schedd::identifyPeer(PeerIdentity& peer) {
  // Commands and daemons of this host by the kernel's credentials; over TCP the central
  // managers of the configuration in their roles, the startd of a machine in its role (its
  // step ends, 255), this machine's master as a master, and any other proven peer only as a
  // user (its submissions act as the credential's uid).
  static const char* const who = "virtual int Schedd::identifyPeer(PeerIdentity&)";
  if (!_own) return 0;
  if (peer.kind() == PeerIdentity::LOCAL && !peer.has_credentials()) return 0;
  // A peer that the normal classification turns away still has two ways in: as a daemon of another
  // cluster, or as the startd that runs a share of a step. If it is neither, the refusal stands;
  // otherwise it gets exactly the roles that were shown.
  if (!PeerCheck::classify_locked(peer, who)) {
    // A machine this cluster does not configure: only an outbound schedd or central manager
    // of another cluster, in that role alone, and the startd of a share's machine as a startd
    // (its end reports).
    std::string cluster, why;
    bool remote = false;
    {
      ConfigReadGuard g(who);
      remote = ScheddRemote::remoteClusterOfPeer(peer, VtConfig::current(), cluster, why) ||
               ScheddScaleAcross::centralManagerClusterOfPeer(peer, VtConfig::current(), cluster, why);
    }
    const bool share = isShareStartd(peer);
    if (!remote && !share) return 0;
    peer.refusal = "";
    peer.roles = (remote ? uint32_t{ROLE_REMOTE_CLUSTER} : 0u) | (share ? uint32_t{ROLE_STARTD} : 0u);
    return Machine::attach_peer(peer, _own, who);
  }
  if (peer.kind() != PeerIdentity::LOCAL && !isCentralManager(peer)) {
    // The roles that classification gave are cut down to this set for a network peer that is not a
    // central manager. The mask can only take roles away, which is why the startd role of a
    // share's host is added after it.
    uint32_t keep = ROLE_COMMAND | ROLE_ADMINISTRATOR | ROLE_STARTD;
    if (isOwnMaster(peer)) keep |= ROLE_MASTER;
    // Another cluster's daemon is heard here only as that cluster's outbound schedd.
    if (peer.hasRole(ROLE_REMOTE_CLUSTER)) {
      std::string cluster, why;
      ConfigReadGuard g(who);
      if (ScheddRemote::remoteClusterOfPeer(peer, VtConfig::current(), cluster, why) ||
          ScheddScaleAcross::centralManagerClusterOfPeer(peer, VtConfig::current(), cluster, why))
        keep |= ROLE_REMOTE_CLUSTER;
    }
    peer.roles &= keep;
    // That host's startd may run a share here followed: its end reports are heard.
    if (peer.hasRole(ROLE_REMOTE_CLUSTER) && isShareStartd(peer)) peer.roles |= ROLE_STARTD;
  }
  return Machine::attach_peer(peer, _own, who);
}

// The text names identifyPeer() because attach_peer() was given that name; the reference is
// released under the tag it was taken with.
void Schedd::releasePeer(PeerIdentity& peer) {
  Machine::release_peer(peer, "virtual int Schedd::identifyPeer(PeerIdentity&)");
}

int Schedd::submit(const SubmitRequest& request, uid_t uid, int32_t& number, std::string& message) {
  // given tells that a number was used up, even if the job was refused later. Such a number still
  // goes to handOverInOrder(), with a null job, since the jobs after it would otherwise wait for
  // it for good.
  int32_t given = 0;
  int rc = spoolJob(request, uid, number, given, message);
  // After _jobs_lock: the queue reads the configuration.
  if (given != 0) handOverInOrder(given, rc == 0 ? request.job : nullptr);
  return rc;
}

// Hands jobs over in the order of their numbers although submissions finish in any order. With
// _handover_next at 7, job 8 arriving first waits in _handover_ready; when 7 arrives both are due,
// 7 before 8, and the turn moves to 9.
void Schedd::handOverInOrder(int32_t number, Job* job) {
  static const char* const who = "void Schedd::handOverInOrder(int32_t, Job*)";
  {
    MutexGuard h(_handover_lock);
    // The map holds a reference of its own; it is given back after the job has been handed over.
    if (job) job->get_ref(who);
    _handover_ready[number] = job;
    // The thread that hands over takes this one too, in its turn.
    if (_handing_over) return;
    _handing_over = true;
  }
  for (;;) {
    std::vector<Job*> due;
    {
      MutexGuard h(_handover_lock);
      while (!_handover_ready.empty() && _handover_ready.begin()->first <= _handover_next) {
        // A null entry is a number whose job was refused: it moves the turn on without handing
        // anything over.
        if (Job* j = _handover_ready.begin()->second) due.push_back(j);
        _handover_next = _handover_ready.begin()->first + 1;
        _handover_ready.erase(_handover_ready.begin());
      }
      if (due.empty()) {
        // Cleared under the lock hold that found nothing due. A thread that adds a number later
        // finds the flag down and does the work itself, so no entry is left lying.
        _handing_over = false;
        return;
      }
    }
    for (Job* j : due) {
      handOver(j);
      j->rel_ref(who);
    }
  }
}

// Queues one job for the central manager. If it cannot be queued, the job goes on the retry list,
// which pollSteps() works through. Called without _jobs_lock, which drained() takes.
void Schedd::handOver(Job* job) {
  if (drained()) {
    // The central manager takes no job of a drained schedd; the reset at its resume
    // carries every job it holds.
    dprintfx(D_ALWAYS, "JobNew: job %s is not handed to the central manager while the schedd "
             "is drained; it goes with the schedd's jobs once it is resumed.\n", job->id().c_str());
    return;
  }
  if (!queueNegotiator(new JobNewOutboundTransaction(job))) handOverFailed(job->id().c_str());
}

// Ends the retries of a job; the next failure, if there is one, starts again with the shortest
// pause.
void Schedd::handOverTaken(const std::string& name) {
  MutexGuard h(_handover_lock);
  _handover_retry.erase(name);
}

// The pause doubles with each failure up to MAX_HANDOVER_PAUSE: with a status interval of 60 it is
// 60, 120, 240 seconds and so on. The first pause is at least 1, since 0 marks a new entry and
// would not grow by doubling. retryHandOvers() runs with pollSteps(), so the real wait reaches to
// its next turn.
void Schedd::handOverFailed(const std::string& name) {
  int pause = 0;
  {
    MutexGuard h(_handover_lock);
    HandOverRetry& r = _handover_retry[name];
    r.pause = r.pause == 0 ? std::max(_step_status_interval, 1)
                           : std::min(2 * r.pause, static_cast<int>(MAX_HANDOVER_PAUSE));
    r.due = static_cast<int64_t>(Clock::now()) + r.pause;
    pause = r.pause;
  }
  dprintfx(D_ALWAYS, "JobNew: job %s is handed to the central manager again in %d seconds.\n",
           name.c_str(), pause);
}

// Works in three stages, each under its own lock: pick the names that are due, find their jobs,
// hand them over without a lock. An entry whose due is 0 is under way and is not picked again
// until handOverFailed() gives it a new time or handOverTaken() removes it.
void Schedd::retryHandOvers() {
  static const char* const who = "void Schedd::retryHandOvers()";
  if (drained()) return;   // due again once the schedd is resumed
  int64_t now = static_cast<int64_t>(Clock::now());
  std::vector<std::string> names;
  {
    MutexGuard h(_handover_lock);
    for (auto& [name, r] : _handover_retry)
      if (r.due <= now && r.due != 0) {
        names.push_back(name);
        r.due = 0;   // under way; its end says what comes next
      }
  }
  if (names.empty()) return;
  std::vector<Job*> jobs;
  {
    MutexGuard g(_jobs_lock);
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur))
      if (std::find(names.begin(), names.end(), j->job->id().c_str()) != names.end()) {
        // Keeps the job alive until it has been handed over, even if it leaves the spool in
        // between.
        j->job->get_ref(who);
        jobs.push_back(j->job);
      }
  }
  if (jobs.size() < names.size()) {
    // A job that has left the spool meanwhile is handed over no more.
    MutexGuard h(_handover_lock);
    for (const std::string& n : names) {
      bool held = false;
      for (Job* j : jobs) held = held || n == j->id().c_str();
      if (!held) _handover_retry.erase(n);
    }
  }
  for (Job* j : jobs) {
    dprintfx(D_ALWAYS, "JobNew: job %s is handed to the central manager again.\n", j->id().c_str());
    handOver(j);
    j->rel_ref(who);
  }
}

// Checks a submission, gives it a number and stores it. Returns 0 with number set once the job is
// on disk and held, else 1 with message set. given is set as soon as a number is used up, so it
// can be nonzero along with a refusal.
int Schedd::spoolJob(const SubmitRequest& request, uid_t uid, int32_t& number, int32_t& given,
                     std::string& message) {
  number = 0;
  given = 0;
  Job* job = request.job;
  if (!job || job->stepCount() < 1) {
    message = "the job has no steps.";
    return 1;
  }
  // Refused now, not at every start: no startd runs a step as root (the startd's reason).
  if (uid == 0) {
    message = "a step may not run as root.";
    return 1;
  }
  // What the steps ask of the schedd itself, checked here: a submission is not believed.
  {
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
      StepVars& vars = s->stepVars();
      std::string why;
      if (vars.hold() < StepVars::NO_HOLD || vars.hold() > StepVars::USERSYS_HOLD)
        message = "step " + std::to_string(s->number()) + " asks for hold " +
                  std::to_string(vars.hold()) + ", which is not known.";
      else if (vars.notification() < StepVars::NOTIFY_ALWAYS ||
               vars.notification() > StepVars::NOTIFY_COMPLETE)
        message = "step " + std::to_string(s->number()) + " asks for notification " +
                  std::to_string(vars.notification()) + ", which is not known.";
      else if (!vars.notify_user().empty() &&
               !LocalMailer::is_address(vars.notify_user().c_str(), why))
        message = "step " + std::to_string(s->number()) + " names notify_user \"" +
                  log_escaped(vars.notify_user().c_str()) + "\": " + why + ".";
      if (!message.empty()) return 1;
    }
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // The reentrant call with its own buffer, since submissions may come in on several threads.
  // Group and owner are taken from the account and not from the request.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) {
    message = "uid " + std::to_string(uid) + " has no account on " + _host_name + ".";
    return 1;
  }
  SpooledJob* held = new SpooledJob();
  held->uid = static_cast<int32_t>(uid);
  held->gid = static_cast<int32_t>(pw.pw_gid);
  held->owner = pw.pw_name;
  held->file_name = request.file_name;
  held->file_text = request.file_text;
  held->monitor_program = request.monitor_program;
  held->monitor_argument = request.monitor_argument;
  held->cluster_list = request.cluster_list;
  held->cluster_option = request.cluster_option;

  std::string name, error;
  ScheddSpool::Ticket numbered = 0, stored = 0;
  {
    MutexGuard g(_jobs_lock);
    // Tested under the lock that gives out the number, so once drain() has set the mark no further
    // number is given.
    if (_drained) {
      message = "the schedd on " + _host_name + " is drained: it takes no new job until it "
                "is resumed.";
      delete held;
      return 1;
    }
    // The number is given up no later than the job is stored (one batch): a crash never
    // gives it twice.
    held->number = _next_number++;
    given = held->number;
    numbered = _spool->queueNextNumber(_next_number);
    name = _host_name + "." + std::to_string(held->number);
    job->set_id(name.c_str());
    job->set_owner(held->owner.c_str());
    job->set_scheddHost(_host_name.c_str());
    job->set_queueDate(static_cast<int32_t>(Clock::now()));
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
      // On host h1, step 0 of job 42 is named h1.42.0. The job's id is the same without the last
      // part, and both serve as keys later.
      s->set_id((name + "." + std::to_string(s->number())).c_str());
      // The job file's hold is the step's one flag at its submission; the central manager
      // keeps a step with a hold bit held until it is released.
      int32_t hold = s->stepVars().hold();
      // A hold with both bits becomes 0x10 | 0x8 = 0x18; no hold becomes 0.
      s->set_flag_word((hold & StepVars::USER_HOLD ? kUserHoldBit : 0) |
                       (hold & StepVars::SYSTEM_HOLD ? kSystemHoldBit : 0));
      // A step submitted with the scale-across cluster option is a scale-across step.
      if (strcasecmp(s->stepVars().cluster_option().c_str(), "scale_across") == 0)
        s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
    }
    if (ScheddReservationRequests::takeSubmittedReservationFields(*job))
      dprintfx(D_ALWAYS, "%s: job %s is a reservation request's: each of its steps asks for %s.\n", myName(),
               name.c_str(), ScheddReservationRequests::MAKERES);
    held->job = job;
    // The spooled job's own reference to the submitter's job, apart from the one handOverInOrder()
    // takes.
    job->get_ref("SpooledJob");
    stored = _spool->queueJob(*held, error);
  }
  // Held only once it is on disk: nothing acts on a job that may not stay.
  std::string why;
  // Waited for without _jobs_lock, so that other orders go on while the disk is written.
  int numbered_rc = _spool->waitFor(numbered, why);
  if (numbered_rc != 0) {
    dprintfx(D_ALWAYS, "%s: job %s of %s cannot be queued: its number cannot be stored: %s.\n",
             myName(), name.c_str(), held->owner.c_str(), why.c_str());
    message = "the schedd cannot store its next job number.";
  }
  // The job's store is awaited even when the number's store has failed, because only then is it
  // known whether there is a file to remove. A ticket of 0 means that nothing was queued.
  if (stored == 0 || _spool->waitFor(stored, error) != 0) {
    dprintfx(D_ALWAYS, "%s: job %s of %s cannot be written to the spool: %s.\n", myName(),
             name.c_str(), held->owner.c_str(), error.c_str());
    if (numbered_rc == 0) message = "the schedd cannot write the job to its spool.";
    delete held;
    return 1;
  }
  if (numbered_rc != 0) {
    // Refused: the job's file goes again.
    if (_spool->removeJob(held->number) != 0)
      dprintfx(D_ALWAYS, "%s: the spool file of refused job %s cannot be removed.\n", myName(),
               name.c_str());
    delete held;
    return 1;
  }
  number = held->number;
  {
    MutexGuard g(_jobs_lock);
    // Only now can orders find the steps by their ids.
    holdLocked(held);
  }
  dprintfx(D_ALWAYS, "Job %s of %s (uid %d) queued, %d steps.\n", name.c_str(), held->owner.c_str(),
           static_cast<int>(uid), job->stepCount());
  return 0;
}

// The configuration is guarded against a reread while the queue uses it. A result of 0 means that
// the transaction was not queued; callers then undo what they had marked as under way.
int Schedd::queueNegotiator(OutboundTransAction* tx) {
  static const char* const who = "int Schedd::queueNegotiator(OutboundTransAction*)";
  ConfigReadGuard g(who);
  return _negotiator_queue.enqueue(tx, who);
}

// ---- running steps ----

namespace {

// Words of a text separated by blanks.
std::vector<std::string> words_of(const std::string& text) {
  // Quotes have no meaning here: the text a "b c" gives the three words a, "b and c".
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string trimmed(const std::string& t) {
  size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
}

bool is_name(const std::string& n) {
  // The casts are needed because isalpha and isalnum are undefined for negative char values, which
  // bytes above 127 can be.
  if (n.empty() || !(isalpha(static_cast<unsigned char>(n[0])) || n[0] == '_')) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// A wait status as the log gives it: "exit code <n>" or "signal <n>".
std::string ending_of(int32_t wait_status) {
  // A status of 256 reads "exit code 1" and a status of 9 reads "signal 9".
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "exit code " + std::to_string(WEXITSTATUS(wait_status));
}

// The wait status of a startd's report of an ended program.
int32_t wait_status_of(const StepReport& r) {
  // Packs the report the way waitpid would: exit status 1 gives 1 << 8 = 256, signal 9 gives 9. A
  // signal outranks an exit status, and the mask keeps the core-dump bit out.
  if (r.signal > 0) return r.signal & 0x7f;
  return (r.exit_status & 0xff) << 8;
}

}   // namespace

// Looks a step up by its full id; an unknown id gives null for both the job and the step. The
// caller holds _jobs_lock, and both pointers are good only as long as it does.
SpooledJob* Schedd::findStepLocked(const std::string& id, Step*& step) {
  auto it = _steps.find(id);
  step = it == _steps.end() ? nullptr : it->second.second;
  return it == _steps.end() ? nullptr : it->second.first;
}

SpooledJob* Schedd::findStepLocked(const std::string& id, Step*& step, std::string& why) {
  SpooledJob* job = findStepLocked(id, step);
  if (!job) why = kNoSuchStep;
  return job;
}

// Makes _jobs the holder of the job and enters its steps in the index. An index entry must lead to
// a held job, so this and dropLocked() belong together.
void Schedd::holdLocked(SpooledJob* job) {
  _jobs.insert_last(job);
  JobStepList::cursor_t sc = nullptr;
  for (Step* s = job->job->getFirstStep(sc); s; s = job->job->getNextStep(sc))
    _steps[s->id().c_str()] = {job, s};
}

// Takes the job out of the index, the list and the shares but does not delete it; the caller does.
// An index entry is erased only if it leads to this job, so one that leads to another job stays.
void Schedd::dropLocked(SpooledJob* job) {
  JobStepList::cursor_t sc = nullptr;
  for (Step* s = job->job->getFirstStep(sc); s; s = job->job->getNextStep(sc)) {
    auto it = _steps.find(s->id().c_str());
    if (it != _steps.end() && it->second.first == job) _steps.erase(it);
  }
  _jobs.delete_elem(job);
  dropSharesLocked(job->number);
}

// Queues a store of the step and does not wait. A result of 0 means that it could not be queued,
// which is logged here. Whoever needs the change on disk waits for the ticket; transactions wait
// for it through send().
ScheddSpool::Ticket Schedd::storeLocked(SpooledJob& job, const Step& step, const SpooledStep* run) {
  std::string error;
  ScheddSpool::Ticket t = _spool->queueStep(job, step, run, error);
  if (t == 0)
    dprintfx(D_ALWAYS, "%s: job %s cannot be written to the spool: %s.\n", myName(),
             job.job->id().c_str(), error.c_str());
  return t;
}

// Unlike storeLocked(), this reports whether the store succeeded. It serves orders that are
// refused when they cannot be stored: on -1 the caller puts the old values back.
int Schedd::saveLocked(SpooledJob& job, const Step& step, const SpooledStep* run) {
  std::string error;
  if (_spool->updateStep(job, step, run, error) == 0) return 0;
  dprintfx(D_ALWAYS, "%s: job %s cannot be written to the spool: %s.\n", myName(),
           job.job->id().c_str(), error.c_str());
  return -1;
}

// Turns a job and a step into the order that a startd gets. The dispatch time and the machines are
// left to the caller. It is also used to repeat a lost order, so it reads only what the job and
// the step hold. Returns 0 with why only when there is no program to run.
int Schedd::buildOrder(const SpooledJob& job, Step& step, StepOrder& o, std::string& why) {
  const StepVars& v = step.stepVars();
  o = StepOrder();
  o.step_id = step.id().c_str();
  o.job_id = job.job->id().c_str();
  // vtsubmit's mask as octal text; one that does not read leaves the files 0600.
  const char* mask = step.umask().c_str();
  char* end = nullptr;
  long m = mask && *mask ? strtol(mask, &end, 8) : -1;
  // "022" gives 18, octal 022. An empty mask, one with other characters such as "02x", or one
  // above 0777 gives -1.
  o.umask = end && *end == '\0' && m >= 0 && m <= 0777 ? static_cast<int32_t>(m) : -1;
  o.uid = job.uid;
  o.gid = job.gid;
  o.owner = job.owner;
  if (v.executable().length() > 0) {
    o.executable = v.executable().c_str();
  } else {
    // The job command file is the program, as it was submitted.
    o.executable = job.file_name.empty() ? std::string("job command file") : job.file_name;
    o.script = job.file_text;
    if (o.script.empty()) {
      why = "the job names no executable and holds no job command file";
      return 0;
    }
    // Given a shell, the startd runs the script with it (argv[0] the shell).
    o.shell = v.shell().c_str();
  }
  // Split at blanks only. The environment that follows is split at semicolons instead, so its
  // values may contain blanks.
  o.arguments = words_of(v.arguments().c_str());
  std::string env = v.environment().c_str();
  for (size_t i = 0; i <= env.size();) {
    size_t j = env.find(';', i);
    if (j == std::string::npos) j = env.size();
    std::string item = trimmed(env.substr(i, j - i));
    i = j + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // The first equal sign splits the item, so a value may hold more of them: " OPTS = a=b "
    // becomes OPTS=a=b.
    if (eq != std::string::npos && is_name(trimmed(item.substr(0, eq)))) {
      o.environment.push_back(trimmed(item.substr(0, eq)) + "=" + trimmed(item.substr(eq + 1)));
      continue;
    }
    dprintfx(D_ALWAYS,
             "Step %s: environment item \"%s\" is not passed: the submitting environment does "
             "not travel with the job, only NAME=value items are set.\n",
             o.step_id.c_str(), item.c_str());
  }
  // A Ketra step's program learns its partition here (vtktrun reads it); the scheduler's
  // value replaces one the job set.
  if (step.ktPartitionId().length() > 0)
    o.environment.push_back(std::string("VT_KT_PARTITION=") + step.ktPartitionId().c_str());
  // The step runs where its job command file is, else in its owner's home directory; a
  // relative initialdir is taken from there.
  size_t slash = job.file_name.rfind('/');
  // "/home/u/run.cmd" gives "/home/u", and "/run.cmd" gives "/". A relative or missing file name
  // leads to the home directory; if the account cannot be read, the directory stays empty.
  if (!job.file_name.empty() && job.file_name[0] == '/' && slash != std::string::npos) {
    o.initial_dir = slash == 0 ? std::string("/") : job.file_name.substr(0, slash);
  } else {
    struct passwd pw, *res = nullptr;
    char buf[4096];
    if (getpwnam_r(job.owner.c_str(), &pw, buf, sizeof buf, &res) == 0 && res && pw.pw_dir)
      o.initial_dir = pw.pw_dir;
  }
  // With a base of /home/u, "out" becomes /home/u/out, while "/tmp" replaces the base. A base of
  // "/" is handled apart, so that the result does not start with two slashes.
  std::string given = v.initial_dir().c_str();
  if (!given.empty()) {
    if (given[0] == '/')
      o.initial_dir = given;
    else if (o.initial_dir.empty() || o.initial_dir == "/")
      o.initial_dir = "/" + given;
    else
      o.initial_dir += "/" + given;
  }
  // A relative program is looked for in the initial directory.
  if (o.script.empty() && !o.executable.empty() && o.executable[0] != '/' && !o.initial_dir.empty())
    o.executable = o.initial_dir + "/" + o.executable;
  o.input = v.input().c_str();
  o.output = v.output().c_str();
  o.error = v.error().c_str();
  // The process limits; the checkpoint time and the step's CPU time are no setrlimit
  // resources, and the wall clock is the central manager's.
  static const struct {
    StepVars::Limit limit;
    int32_t resource;
  } resources[] = {
      {StepVars::CORE_LIMIT, RLIMIT_CORE},       {StepVars::CPU_LIMIT, RLIMIT_CPU},
      {StepVars::DATA_LIMIT, RLIMIT_DATA},       {StepVars::AS_LIMIT, RLIMIT_AS},
      {StepVars::NPROC_LIMIT, RLIMIT_NPROC},     {StepVars::MEMLOCK_LIMIT, RLIMIT_MEMLOCK},
      {StepVars::LOCKS_LIMIT, RLIMIT_LOCKS},     {StepVars::NOFILE_LIMIT, RLIMIT_NOFILE},
      {StepVars::FILE_LIMIT, RLIMIT_FSIZE},      {StepVars::RSS_LIMIT, RLIMIT_RSS},
      {StepVars::STACK_LIMIT, RLIMIT_STACK},
  };
  for (const auto& r : resources) {
    StepOrder::Limit l;
    l.resource = r.resource;
    // A negative limit means that none was given and is passed on as -1. A hard limit of 100 with
    // no soft one, or with a soft one of 200, gives 100 for both; a soft limit of 50 alone stays
    // 50 with a hard one of -1.
    l.hard = v.limitHard(r.limit) < 0 ? -1 : v.limitHard(r.limit);
    l.soft = v.limitSoft(r.limit) < 0 ? -1 : v.limitSoft(r.limit);
    if (l.hard < 0 && l.soft < 0) continue;   // none given: the startd's own stay
    if (l.hard >= 0 && (l.soft < 0 || l.soft > l.hard)) l.soft = l.hard;
    o.limits.push_back(l);
  }
  int64_t hard = v.wallClockHard();
  // Cut to the largest 32-bit value instead of wrapping; 0 stands for no limit.
  o.wall_clock_limit = hard > 0 ? static_cast<int32_t>(hard < INT32_MAX ? hard : INT32_MAX) : 0;
  return 1;
}

// Works in two stages. Under the lock the order is checked, the step set to STARTING and its store
// queued; after the store has ended, the central manager gets the STARTING report and each machine
// its start order. A refusal returns 0 with why, and nothing has been sent by then.
int Schedd::takeStartOrder(const std::string& id, int32_t dispatch_time,
                           const std::vector<std::string>& machines, const Placement& placement,
                           std::string& why, const std::string& ktPartition) {
  std::vector<Send> out;
  StepOrder order;
  SpooledStep saved;
  std::vector<std::string> task_list;
  bool existed = false;
  int old_state = 0, old_dispatch = 0;
  ScheddSpool::Ticket stored = 0;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step, why);
    if (!job) return 0;
    if (_moving.count(job->job->id().c_str())) {
      why = "its job is being moved to another cluster";
      return 0;
    }
    SpooledStep* run = job->step(id);
    // The same dispatch time means that the central manager repeated its order. It is answered as
    // taken, and no startd is ordered twice.
    if (run && run->active() && run->dispatch_time == dispatch_time) {
      dprintfx(D_ALWAYS, "Step %s: the start order dispatched at %d was taken already.\n", id.c_str(),
               static_cast<int>(dispatch_time));
      return 1;
    }
    // A step whose last end is still to be reported cannot start either: the new run would
    // overwrite the fields from which endReport() builds that report.
    if (run && (run->state != SpooledStep::IDLE || run->report != SpooledStep::NO_REPORT)) {
      why = std::string("the step is not idle here (state ") + Step::stateName(run->state) +
            (run->report != SpooledStep::NO_REPORT ? ", its end not yet reported)" : ")");
      return 0;
    }
    if (machines.empty()) {
      why = "the start order names no machine";
      return 0;
    }
    const string oldPartition = step->ktPartitionId();
    // Set before buildOrder(), which puts the partition into the program's environment.
    step->set_ktPartitionId(string(ktPartition.c_str()));
    if (!buildOrder(*job, *step, order, why)) {
      step->set_ktPartitionId(oldPartition);
      return 0;
    }
    order.dispatch_time = dispatch_time;
    existed = run != nullptr;
    if (!run) {
      job->steps.emplace_back();
      run = &job->steps.back();
      run->id = id;
    }
    // Kept for the undo below. existed tells the two kinds of undo apart: restore the old entry,
    // or take the new one away again.
    saved = *run;
    run->state = SpooledStep::STARTING;
    run->dispatch_time = dispatch_time;
    run->machines.clear();
    for (const std::string& m : machines) {
      SpooledStep::Machine x;
      x.name = m;
      // Counts the start order as a transaction under way. startdOrderDone() takes it off again,
      // and until then pollSteps() does not ask this machine for the step's status.
      x.busy = 1;
      run->machines.push_back(x);
    }
    run->terminate_mode = SpooledStep::NO_TERMINATE;
    run->completion_code = 0;
    run->rejecting_machine.clear();
    run->reason.clear();
    run->suspended = 0;
    // pollSteps() measures SCHEDD_START_TIMEOUT from here.
    run->ordered_at = static_cast<int64_t>(Clock::now());
    old_state = step->state();
    old_dispatch = step->dispatchTime();
    step->set_state(Step::STARTING);
    step->set_dispatchTime(dispatch_time);
    place_step(*step, machines, placement);
    // Comes after place_step(), because the list of tasks is drawn from the placement just set on
    // the step.
    if (!task_machines(*step, machines, StepOrder::MAX_ITEMS, task_list)) {
      // Nothing is stored: the step stays as it was.
      if (existed) *run = saved;
      else job->steps.pop_back();
      step->set_state(old_state);
      step->set_dispatchTime(old_dispatch);
      step->set_ktPartitionId(oldPartition);
      place_step(*step, {}, {});
      why = "the start order places no task on a machine, or more than " +
            std::to_string(StepOrder::MAX_ITEMS) + " tasks";
      return 0;
    }
    stored = storeLocked(*job, *step, run);
  }
  // On disk before any startd hears of it: a restart follows the step, never starts it again.
  std::string error;
  if (stored == 0 || _spool->waitFor(stored, error) != 0) {
    MutexGuard g(_jobs_lock);
    // The lock was released during the wait, so the pointers from before may be stale and the step
    // is looked up anew. Only a run that is still this very start is undone.
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step);
    SpooledStep* run = job ? job->step(id) : nullptr;
    // Nothing was sent of it, so nothing else moved it on.
    if (run && run->state == SpooledStep::STARTING && run->dispatch_time == dispatch_time) {
      if (existed) *run = saved;
      else job->steps.erase(job->steps.begin() + (run - job->steps.data()));
      step->set_state(old_state);
      step->set_dispatchTime(old_dispatch);
      place_step(*step, {}, {});
    }
    why = "the schedd cannot store the start in its spool";
    return 0;
  }
  out.push_back({std::string(), id,
                 new StepReportOutboundTransaction(StepReportOutboundTransaction::STARTING, id,
                                                   dispatch_time)});
  // Each machine once, with its tasks of the step.
  for (const std::string& m : machines) {
    // The order is the same for all machines but for this part, which is set anew before each
    // transaction is made.
    order.setMachines(task_list, m);
    out.push_back({m, id, new StartStepOutboundTransaction(order, m)});
  }
  dprintfx(D_ALWAYS, "Step %s: start order dispatched at %d taken; %d machines ordered.\n",
           id.c_str(), static_cast<int>(dispatch_time), static_cast<int>(machines.size()));
  if (task_list.size() != machines.size())
    dprintfx(D_ALWAYS, "Step %s: %d tasks on its %d machines.\n", id.c_str(),
             static_cast<int>(task_list.size()), static_cast<int>(machines.size()));
  {
    // A share of the step on another cluster taken before this start is ordered now.
    DecisionLock g(*this, out);
    releaseWaitingShareLocked(id, task_list, out);
  }
  send(out);
  return 1;
}

// Mode 0 removes the step; modes 1 to 3 vacate it, so that it may run again. Returns 0 only for an
// unknown mode or step; an order that finds nothing to end is logged and still counts as taken.
int Schedd::terminateStep(const std::string& id, const std::string& requester, int32_t mode,
                          std::string& why) {
  if (mode < 0 || mode > 3) {
    why = "mode " + std::to_string(mode) + " is not known";
    return 0;
  }
  std::vector<Send> out;
  ScheddSpool::Ticket stored = 0;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step, why);
    if (!job) return 0;
    SpooledStep* run = job->step(id);
    dprintfx(D_ALWAYS, "Step %s: %s ordered by %s.\n", id.c_str(),
             mode == 0 ? "remove" : "vacate", requester.c_str());
    if (run && run->active()) {
      // A remove outranks a vacate ordered before it.
      if (run->terminate_mode == SpooledStep::NO_TERMINATE || mode == 0) run->terminate_mode = mode;
      // The mode is stored before the kills go out, so a restarted schedd still knows that the
      // step is to end. progressLocked() sends the kills to the machines where the step runs.
      stored = storeLocked(*job, *step, run);
      progressLocked(*job, *run, *step, out);
    } else if (mode == 0 && (!run || (run->state == SpooledStep::IDLE &&
                                      run->report == SpooledStep::NO_REPORT))) {
      // Nothing runs: the step is removed at once.
      if (!run) {
        job->steps.emplace_back();
        run = &job->steps.back();
        run->id = id;
      }
      // No startd is involved here, so the step passes straight to its end and stepEndedLocked()
      // sends the report.
      run->state = SpooledStep::REMOVED;
      run->report = SpooledStep::REMOVED_REPORT;
      run->reason = "removed by " + requester;
      step->set_state(Step::REMOVED);
      stored = storeLocked(*job, *step, run);
      stepEndedLocked(*job, *run, out);
    } else if (mode == 0 && run->state == SpooledStep::IDLE) {
      // Its rejection or vacate is still being reported: removed once that is answered.
      run->terminate_mode = 0;
      // endDeliveredLocked() finds the mode 0 once the pending report is answered and turns the
      // step into a removed one, with a report of its own.
      stored = storeLocked(*job, *step, run);
    } else {
      dprintfx(D_ALWAYS, "Step %s: nothing runs to be %s.\n", id.c_str(),
               mode == 0 ? "removed" : "vacated");
    }
    // Parts of the step on other clusters get the same order, whatever was found here.
    terminateSharesLocked(id, mode, out);
  }
  send(out);
  // Answered once its store is on disk.
  std::string error;
  if (stored != 0) _spool->waitFor(stored, error);
  return 1;
}

// Built from the stored fields alone, so the same report can be made again after a lost answer or
// a restart. A vacated step carries 1 when it was ended with mode 2 and 0 otherwise.
OutboundTransAction* Schedd::endReport(const SpooledStep& run) {
  switch (run.report) {
    case SpooledStep::COMPLETED_REPORT:
      return new StepReportOutboundTransaction(run.report, run.id, run.dispatch_time,
                                               run.completion_code);
    case SpooledStep::VACATED_REPORT:
      return new StepReportOutboundTransaction(run.report, run.id, run.dispatch_time,
                                               run.terminate_mode == 2 ? 1 : 0);
    case SpooledStep::REJECTED_REPORT:
      return new StepReportOutboundTransaction(run.report, run.id, run.dispatch_time, 0,
                                               run.rejecting_machine);
    default:
      return new StepReportOutboundTransaction(run.report, run.id, run.dispatch_time);
  }
}

// Sums up the parts of a run. started means that no part is still ORDERED, ended that each is
// ENDED or START_FAILED. Returns true when the step has to end but parts are left, so the caller
// must wait. With parts STARTED, ENDED and START_FAILED, started is true and ended false, the
// first part is killed and the result is true.
bool Schedd::machinesProgress(SpooledStep& run, std::vector<Send>& out, bool& started, bool& ended,
                              const SpooledStep::Machine*& failed) {
  started = true;
  ended = true;
  failed = nullptr;
  for (const SpooledStep::Machine& m : run.machines) {
    if (m.state == SpooledStep::ORDERED) started = false;
    if (m.state == SpooledStep::ORDERED || m.state == SpooledStep::STARTED) ended = false;
    if (m.state == SpooledStep::START_FAILED && !failed) failed = &m;
  }
  if (ended || (!failed && run.terminate_mode == SpooledStep::NO_TERMINATE)) return false;
  // The step is to end: what runs of it is killed.
  for (SpooledStep::Machine& m : run.machines)
    if (m.state == SpooledStep::STARTED && !m.kill_sent) {
      // Marks the kill as sent, so that later passes do not send it again; removeUnanswered()
      // clears the mark. A part still ORDERED gets its kill in a pass after its startd has
      // reported it started.
      m.kill_sent = true;
      out.push_back({m.name, run.id, new RemoveStepOutboundTransaction(run.id, m.name)});
    }
  return true;
}

// Moves a step on after the state of one of its machines has changed: STARTING to RUNNING when no
// part is left to start, then to its end when none is left running. It may be called at any time,
// since a run that is not active, or for which nothing is due, is left alone.
void Schedd::progressLocked(SpooledJob& job, SpooledStep& run, Step& step,
                            std::vector<Send>& out) {
  if (!run.active()) return;
  bool started, ended;
  const SpooledStep::Machine* failed;
  if (machinesProgress(run, out, started, ended, failed)) return;
  // A program that ran is reported started, however soon it ended.
  if (started && !failed && run.state == SpooledStep::STARTING) {
    run.state = SpooledStep::RUNNING;
    step.set_state(Step::RUNNING);
    storeLocked(job, step, &run);
    dprintfx(D_ALWAYS, "Step %s: running on all its %d machines.\n", run.id.c_str(),
             static_cast<int>(run.machines.size()));
    std::string on;
    for (const SpooledStep::Machine& m : run.machines) on += (on.empty() ? "on " : " ") + m.name;
    mailStepLocked(job, run.id, StepMail::STARTED, on);
    // Goes into the list ahead of the end report below. A step that starts and ends within one
    // pass is thus reported in that order.
    auto* report = new StepReportOutboundTransaction(StepReportOutboundTransaction::STARTED, run.id,
                                                     run.dispatch_time);
    if (!deferStartedReportForTest(run.id, report)) out.push_back({std::string(), run.id, report});
  }
  if (!ended) return;
  // Every machine has ended its part.
  if (run.terminate_mode == 0) {
    // The order of the tests ranks the causes: a remove beats a vacate, either beats a failed
    // start, and only a run with none of them counts as completed. A program that exits with 0
    // after a remove order is still reported as removed.
    run.report = SpooledStep::REMOVED_REPORT;
    run.state = SpooledStep::REMOVED;
  } else if (run.terminate_mode > 0) {
    run.report = SpooledStep::VACATED_REPORT;
    run.state = SpooledStep::IDLE;
  } else if (failed) {
    run.report = SpooledStep::REJECTED_REPORT;
    // Rejected and vacated steps go back to IDLE, but the report still owed keeps takeStartOrder()
    // from starting them until it has been delivered.
    run.state = SpooledStep::IDLE;
    run.rejecting_machine = failed->name;
  } else {
    run.report = SpooledStep::COMPLETED_REPORT;
    run.state = SpooledStep::COMPLETED;
    run.completion_code = 0;
    // The first nonzero status in the order of the machines becomes the step's: 0, 256, 9 gives
    // 256.
    for (const SpooledStep::Machine& m : run.machines)
      if (m.wait_status != 0) {
        run.completion_code = m.wait_status;
        break;
      }
  }
  step.set_state(run.state);
  step.set_exitCode(run.report == SpooledStep::COMPLETED_REPORT ? run.completion_code : 0);
  storeLocked(job, step, &run);
  stepEndedLocked(job, run, out);
}

void Schedd::stepAccounting(const SpooledJob& job, const SpooledStep& run, const StepRusage& total,
                            double) {
  ScheddAccounting::stepEnded((accountingFlags() & ACCOUNTING) != 0, job, run, total);
}

// Runs for every kind of end. Usage is accounted for a vacated or rejected run too; the
// notification program and the mail wait for an end that is final. Whether the report goes out now
// depends on a share on another cluster.
void Schedd::stepEndedLocked(SpooledJob& job, SpooledStep& run, std::vector<Send>& out) {
  // The central manager gets the wait status; the log says what it means.
  std::string ending = run.report == SpooledStep::COMPLETED_REPORT
                           ? ", " + ending_of(run.completion_code) : std::string();
  dprintfx(D_ALWAYS, "Step %s: ended (%s%s%s%s).\n", run.id.c_str(),
           StepReportOutboundTransaction::reportName(run.report), ending.c_str(),
           run.reason.empty() ? "" : ": ", run.reason.c_str());
  const StepRusage used = run.usage();
  stepAccounting(job, run, used, used.cpuSeconds());
  if (_fair_share && used.cpuSeconds() > 0 && FairShare::isOn()) {
    Step* step = nullptr;
    std::string group;
    // The group is taken only if the index leads back to this job; otherwise it stays empty and
    // the time counts for the owner alone.
    if (findStepLocked(run.id, step) == &job && step) group = step->stepVars().group().c_str();
    _fair_share->add(job.owner, group, used.cpuSeconds());
    // Saved by the next send; sent by the next tick while the central manager keeps shares.
    if (_fs_interval.load() > 0) _fs_due = true;
  }
  if (run.state == SpooledStep::COMPLETED || run.state == SpooledStep::REMOVED) {
    // The step has ended for good: the job's step-notification program hears of it (a
    // removed step with exit status -1).
    int32_t code = run.completion_code, exit_status = -1, signal = 0;
    // A program ended by a signal is announced with exit status -1 and that signal; one that
    // exited, with its exit code and signal 0.
    if (run.state == SpooledStep::COMPLETED) {
      if (WIFSIGNALED(code)) signal = WTERMSIG(code);
      else exit_status = WEXITSTATUS(code);
    }
    notifyStepEnd(stepNotifyProgram(), job, run.id, exit_status, signal);
    if (run.state == SpooledStep::REMOVED)
      mailStepLocked(job, run.id, StepMail::REMOVED, run.reason);
    else
      mailStepLocked(job, run.id, code == 0 ? StepMail::COMPLETED : StepMail::FAILED,
                     ending_of(code));
  }
  if (shareRunningLocked(run.id) &&
      (run.report == SpooledStep::VACATED_REPORT || run.report == SpooledStep::REJECTED_REPORT)) {
    // Vacated or rejected here, the step runs again as a whole: its share is vacated too, and
    // the step's end is reported once that share has ended (at once when nothing of it ran).
    dprintfx(D_ALWAYS, "Step %s: %s here; its share on cluster %s is vacated.\n", run.id.c_str(),
             run.report == SpooledStep::VACATED_REPORT ? "vacated" : "rejected", _shares[run.id].cluster.c_str());
    terminateSharesLocked(run.id, 1, out);
    // Ending the share may have ended it at once and sent the report on the way. report_busy tells
    // so, and a second report is avoided.
    if (run.report_busy) return;
  }
  if (shareRunningLocked(run.id)) {
    // The step ends once its share on the other cluster has ended too.
    dprintfx(D_ALWAYS, "Step %s: its end report waits for its share on cluster %s.\n", run.id.c_str(),
             _shares[run.id].cluster.c_str());
    return;
  }
  // Set until reportDone() hears the answer, so that pollSteps() does not send the same report
  // again in between.
  run.report_busy = true;
  out.push_back({std::string(), run.id, endReport(run)});
}

// Takes a startd's report, whether sent by itself or in answer to a status question. Reports on
// shares of other clusters' steps are handled first and go no further. The rest changes the state
// of one machine of the run, and progressLocked() decides what follows for the step.
void Schedd::startdAnswered(const std::string& machine, const StepReport& report) {
  if (shareAnswered(machine, report)) return;
  std::vector<Send> out;
  StepReport r = report;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(r.step_id, step);
    SpooledStep* run = job ? job->step(r.step_id) : nullptr;
    if (!run || !run->active()) return;
    SpooledStep::Machine* m = nullptr;
    for (SpooledStep::Machine& x : run->machines)
      if (x.name == machine) m = &x;
    // A part that has ended stays as it is: a late or repeated report must not replace its status
    // and usage.
    if (!m || m->state == SpooledStep::ENDED || m->state == SpooledStep::START_FAILED) return;
    m->down_suspect = false;
    // The report of an earlier run of the step is none of this run.
    if (r.dispatch_time != run->dispatch_time) r.state = StepReport::UNKNOWN;
    // A report with another dispatch time was set to UNKNOWN just above, so it takes the default
    // branch like an answer from a startd that does not know the step.
    bool changed = false;
    switch (r.state) {
      case StepReport::STARTING:
      case StepReport::RUNNING:
        if (m->state == SpooledStep::ORDERED) {
          m->state = SpooledStep::STARTED;
          changed = true;
        }
        break;
      case StepReport::COMPLETED:
        m->state = SpooledStep::ENDED;
        m->wait_status = wait_status_of(r);
        m->rusage = r.rusage;
        // The first reason given is kept, so that the cause of an end is not hidden by what
        // followed from it.
        if (!r.reason.empty() && run->reason.empty()) run->reason = r.reason;
        dprintfx(D_ALWAYS, "Step %s: ended on %s with %s%s%s.\n", r.step_id.c_str(),
                 machine.c_str(), ending_of(m->wait_status).c_str(), r.reason.empty() ? "" : ", ",
                 log_escaped(r.reason).c_str());
        changed = true;
        break;
      case StepReport::VACATED:
        // The startd ended the run (a flush): the step is vacated and runs again.
        m->state = SpooledStep::ENDED;
        m->rusage = r.rusage;
        // A remove or vacate ordered before keeps its mode. Without one, mode 1 makes
        // progressLocked() end the step as vacated and kill the parts on other machines.
        if (run->terminate_mode == SpooledStep::NO_TERMINATE) run->terminate_mode = 1;
        if (run->reason.empty()) run->reason = r.reason;
        dprintfx(D_ALWAYS, "Step %s: vacated on %s: %s.\n", r.step_id.c_str(), machine.c_str(),
                 log_escaped(r.reason).c_str());
        changed = true;
        break;
      case StepReport::START_FAILED:
        m->state = SpooledStep::START_FAILED;
        if (run->reason.empty()) run->reason = r.reason;
        dprintfx(D_ALWAYS, "Step %s: cannot start on %s: %s.\n", r.step_id.c_str(),
                 machine.c_str(), log_escaped(r.reason).c_str());
        changed = true;
        break;
      default:
        if (m->state == SpooledStep::ORDERED) {
          if (run->terminate_mode != SpooledStep::NO_TERMINATE) {
            // Never started there, and now not wanted.
            m->state = SpooledStep::ENDED;
            changed = true;
          } else {
            // The startd never got the order (a status order is answered only while no
            // start order is under way): it is ordered again.
            StepOrder order;
            std::string why;
            if (buildOrder(*job, *step, order, why)) {
              // The old dispatch time is kept: this is the same run, and reports with another time
              // would be ignored.
              order.dispatch_time = run->dispatch_time;
              std::vector<std::string> names, task_list;
              for (const SpooledStep::Machine& x : run->machines) names.push_back(x.name);
              // If the placement cannot be read, each machine gets one task.
              if (!task_machines(*step, names, StepOrder::MAX_ITEMS, task_list)) task_list = names;
              order.setMachines(task_list, machine);
              // Taken off again by startdOrderDone(), as with the first order.
              ++m->busy;
              out.push_back({machine, r.step_id, new StartStepOutboundTransaction(order, machine)});
            }
          }
        } else {
          // The startd no longer knows a step it ran (it was restarted): the step is
          // vacated, so that it may run again.
          dprintfx(D_ALWAYS, "Step %s: the startd on %s does not know the step any more; it is vacated.\n",
                   r.step_id.c_str(), machine.c_str());
          m->state = SpooledStep::ENDED;
          if (run->terminate_mode == SpooledStep::NO_TERMINATE) run->terminate_mode = 1;
          if (run->reason.empty()) run->reason = "the startd on " + machine + " lost the step";
          changed = true;
        }
        break;
    }
    if (changed) {
      // Queued before progressLocked() decides anything, so a report built on this change cannot
      // leave before it is stored.
      ScheddSpool::Ticket t = storeLocked(*job, *step, run);
      if (r.state == StepReport::COMPLETED) stopAfterPartEndForTest(r.step_id, t);
    }
    // Also unchanged: a step that is to end may still have processes to kill.
    progressLocked(*job, *run, *step, out);
  }
  send(out);
}

// The kill did not reach the startd. With the mark cleared, the next pass of machinesProgress()
// sends it again; the step's status answers lead there.
void Schedd::removeUnanswered(const std::string& id, const std::string& machine) {
  if (shareRemoveUnanswered(id, machine)) return;
  MutexGuard g(_jobs_lock);
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step);
  SpooledStep* run = job ? job->step(id) : nullptr;
  if (!run) return;
  for (SpooledStep::Machine& m : run->machines)
    if (m.name == machine) m.kill_sent = false;
}

// Ends one transaction with a startd, however it went. The test for busy > 0 keeps the count from
// falling below zero when the list of machines has been made anew for another run.
void Schedd::startdOrderDone(const std::string& id, const std::string& machine) {
  if (shareOrderDone(id, machine)) return;
  MutexGuard g(_jobs_lock);
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step);
  SpooledStep* run = job ? job->step(id) : nullptr;
  if (!run) return;
  for (SpooledStep::Machine& m : run->machines)
    if (m.name == machine && m.busy > 0) --m.busy;
}

// Handles the end of a report to the central manager. Without an answer it is repeated by
// pollSteps(), a refusal puts the end on the list for the next send-all, and an accepted report
// lets the step move on.
void Schedd::reportDone(const std::string& id, int code, int answered, int taken) {
  std::vector<Send> out;
  bool ask = false;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step);
    SpooledStep* run = job ? job->step(id) : nullptr;
    // The answer belongs to a report of another kind than the one owed now, so it settles nothing.
    if (!run || run->report != code) return;
    run->report_busy = false;
    if (!answered) return;   // sent again by the next look at the steps
    if (!taken) {
      // The central manager does not hold the step as running: one that restarted and has
      // not had this schedd's jobs yet, or one that took its jobs while the step still ran.
      // The job stays; the schedd asks to be reset (unless it has already), and the
      // send-all that follows carries the end.
      _refused[id] = false;
      // The old value decides: several refused ends lead to one reset, not to one each.
      ask = !_reset_pending;
      _reset_pending = true;
      dprintfx(D_ALWAYS, "Step %s: the central manager refused its end report; the job stays "
               "in the spool and the next send-all carries the end.\n", id.c_str());
    } else {
      endDeliveredLocked(job, *run, *step, out);
    }
  }
  if (ask) {
    dprintfx(D_ALWAYS, "%s: the central manager refused an end; the schedd asks to be reset.\n",
             myName());
    // Called after the lock is released, because announce() takes _jobs_lock.
    announce();
  }
  send(out);
}

// The central manager now knows the end. An IDLE step is cleared for its next start, or becomes
// REMOVED if a remove came meanwhile and then owes a second report. For another step the job may
// be finished: it is then deleted here, and the caller must not touch it any more.
void Schedd::endDeliveredLocked(SpooledJob* job, SpooledStep& run, Step& step,
                                std::vector<Send>& out) {
  run.report = SpooledStep::NO_REPORT;
  if (run.state == SpooledStep::IDLE) {
    // Rejected or vacated: the step waits for its next start order, unless it was
    // removed meanwhile.
    bool removed = run.terminate_mode == 0;
    // Clearing the run takes away its machines and its mode, which is why the mode was looked at
    // first.
    run.machines.clear();
    run.dispatch_time = 0;
    run.terminate_mode = SpooledStep::NO_TERMINATE;
    step.set_state(Step::IDLE);
    step.set_dispatchTime(0);
    place_step(step, {}, {});
    if (removed) {
      run.state = SpooledStep::REMOVED;
      run.report = SpooledStep::REMOVED_REPORT;
      step.set_state(Step::REMOVED);
    }
  }
  if (run.report != SpooledStep::NO_REPORT) {
    storeLocked(*job, step, &run);
    stepEndedLocked(*job, run, out);
  } else if (!retireIfDoneLocked(job)) {
    // Leaving the spool, it needs no store of the delivery.
    storeLocked(*job, step, &run);
  }
}

// A result of true means that the job has been deleted; pointers to it and to its steps are then
// dead. A job with any step not yet done is left alone.
bool Schedd::retireIfDoneLocked(SpooledJob* job) {
  if (!job->allDone()) return false;
  // Not waited for: a job read back with every step done leaves the spool at the start.
  _spool->queueRemoval(job->number);
  dprintfx(D_ALWAYS, "Job %s: all its steps have ended; it leaves the spool.\n",
           job->job->id().c_str());
  // Out of the index and the list first, then deleted, so that no lookup can reach a dead job.
  dropLocked(job);
  delete job;
  return true;
}

// The regular look that makes up for lost answers: it repeats hand-overs and end reports, gives up
// on start orders that took too long and asks the startds about the steps they run. It also runs
// once from startThreads(), which picks up steps read back from the spool.
void Schedd::pollSteps() {
  retryHandOvers();
  std::vector<Send> out;
  int64_t now = static_cast<int64_t>(Clock::now());
  int timeout = _start_timeout;
  {
    DecisionLock g(*this, out);
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur))
      for (SpooledStep& run : j->steps) {
        // Three kinds of owed reports are passed over: one already under way, one that was refused
        // and goes with the send-all, and one that waits for a share on another cluster.
        if (run.report != SpooledStep::NO_REPORT && !run.report_busy && !_refused.count(run.id) &&
            !shareRunningLocked(run.id)) {
          run.report_busy = true;
          out.push_back({std::string(), run.id, endReport(run)});
        }
        if (!run.active()) continue;
        if (run.state == SpooledStep::STARTING) {
          // A start order read back from the spool waits anew from the schedd's start.
          if (run.ordered_at == 0) run.ordered_at = now;
          // The limit itself still counts as in time: with a timeout of 300 and an order given at
          // 1000, the machine is given up at 1301 and not at 1300.
          bool gave_up = false;
          for (SpooledStep::Machine& m : run.machines)
            if (m.state == SpooledStep::ORDERED && now - run.ordered_at > timeout) {
              m.state = SpooledStep::START_FAILED;
              if (run.reason.empty())
                run.reason = "the startd on " + m.name + " did not take the start order within " +
                             std::to_string(timeout) + " seconds";
              dprintfx(D_ALWAYS, "Step %s: the startd on %s did not take the start order within "
                       "%d seconds; it is told to remove the step.\n", run.id.c_str(),
                       m.name.c_str(), timeout);
              // It may still have started it: it is told to remove it.
              out.push_back({m.name, run.id, new RemoveStepOutboundTransaction(run.id, m.name)});
              gave_up = true;
            }
          Step* step = nullptr;
          if (gave_up && findStepLocked(run.id, step) == j) {
            storeLocked(*j, *step, &run);
            // May end the step, for example when no other part was started; the test below then
            // skips the status questions.
            progressLocked(*j, run, *step, out);
          }
          if (!run.active()) continue;
        }
        bool runs = false;
        for (SpooledStep::Machine& m : run.machines)
          if (m.state == SpooledStep::ORDERED || m.state == SpooledStep::STARTED) {
            runs = true;
            // One transaction per machine at a time, so a startd that does not answer gets no pile
            // of questions.
            if (m.busy) continue;
            ++m.busy;
            out.push_back({m.name, run.id, new StepStatusOutboundTransaction(run.id, m.name)});
          }
        Step* step = nullptr;
        if (!runs && !run.machines.empty() && findStepLocked(run.id, step) == j) {
          // Read back with every machine's part ended but not the step (the schedd stopped
          // between the two stores): no startd is asked again, the step ends with what they
          // reported.
          dprintfx(D_ALWAYS, "Step %s: read back with the parts of all its machines ended; it "
                   "ends with what they reported.\n", run.id.c_str());
          progressLocked(*j, run, *step, out);
        }
      }
    pollSharesLocked(out);
  }
  send(out);
}

// The way out for decisions made under the lock. The transactions get the number of the last store
// queued and wait until that store has ended. Called without _jobs_lock, which is taken here.
void Schedd::send(std::vector<Send>& out) {
  // Steps that ended may have added to the table, so it is saved along with the stores the reports
  // wait for.
  saveFairShare();
  // A change of the schedd state goes after the reports decided before it.
  if (OutboundTransAction* report = stateReportIfChanged())
    out.push_back({std::string(), std::string(), report});
  if (!out.empty()) {
    MutexGuard g(_jobs_lock);
    enqueueLocked(out);
  }
  sendReady();
}

// If seven stores have been queued so far, the transactions wait for the seventh. The caller holds
// _jobs_lock, so entries are added in the order of the decisions and the numbers in _waiting do
// not fall; sendReady() therefore has to look only at the front.
void Schedd::enqueueLocked(std::vector<Send>& out) {
  if (out.empty()) return;
  // Every store the transactions were decided on was queued before they were.
  ScheddSpool::Ticket t = _spool->queued();
  {
    MutexGuard g(_send_lock);
    for (Send& x : out) _waiting.emplace_back(t, x);
  }
  out.clear();
}

// Called by the spool at the end of a batch. The thread is started at the first batch, not before.
// The flag stays up if the sender is busy just then, so the wake-up is not lost.
void Schedd::wakeSender() {
  MutexGuard g(_send_lock);
  _batch_ended = true;
  if (!_sender.joinable() && !_sender_stopping) _sender = std::thread([this] { senderMain(); });
  _sender_wake.notify_one();
}

void Schedd::senderMain() {
  for (;;) {
    {
      MutexGuard g(_send_lock);
      while (!_batch_ended && !_sender_stopping) _sender_wake.wait(_send_lock);
      if (_sender_stopping) return;
      // Cleared before the sending: a batch that ends during it sets the flag again and gives
      // another round.
      _batch_ended = false;
    }
    sendReady();
  }
}

// Lets out what has become due, with one thread at a time doing it, so that transactions keep
// their order. If stores up to 4 have ended and the entries wait for 3, 3 and 5, the first two go
// and the third stays until a later batch end.
void Schedd::sendReady() {
  {
    MutexGuard g(_send_lock);
    if (_sending) return;   // that thread takes these too
    _sending = true;
  }
  std::vector<Send> ready;
  for (;;) {
    {
      MutexGuard g(_send_lock);
      // A failed store was logged by the spool; what was decided on it goes as before.
      while (!_waiting.empty() && _spool->durable(_waiting.front().first)) {
        ready.push_back(_waiting.front().second);
        _waiting.pop_front();
      }
      if (ready.empty()) {
        // Cleared under the lock hold that found nothing ready, so a thread that adds entries
        // afterwards does not rely on this one.
        _sending = false;
        return;
      }
    }
    queueNow(ready);
  }
}

// Each transaction has one of three destinations: the central manager of another cluster if a
// cluster is named, this cluster's central manager if no machine is named, else the startd of the
// machine. No lock of the schedd is held by sendReady() here.
void Schedd::queueNow(std::vector<Send>& out) {
  static const char* const who = "void Schedd::queueNow(std::vector<Send>&)";
  for (Send& x : out) {
    // Held across the queueing: a transaction that is not queued is told so here (its
    // dequeued is told once, whoever calls it first).
    x.tx->get_ref(who);
    int queued = 0;
    if (!x.cluster.empty()) {
      // The schedd does not follow the other clusters' link states: the report is tried
      // in every state, as the distribution's reset is.
      VtMCluster* c = VtMCluster::find(string(x.cluster.c_str()));
      queued = c ? c->forceQueueCM(x.tx) : 0;
      if (!queued)
        dprintfx(D_ALWAYS, "%s: the report of step %s cannot be queued to the central manager of cluster %s.\n",
                 myName(), x.step.c_str(), x.cluster.c_str());
      if (c) c->rel_ref(who);
    } else if (x.machine.empty()) {
      queued = queueNegotiator(x.tx);
    } else {
      Machine* m = Machine::find_machine(x.machine.c_str());
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
        queued = vm->queueStartd(x.tx);
      else
        dprintfx(D_ALWAYS, "%s: machine %s of step %s is not a machine of the configuration; "
                 "its startd cannot be reached.\n", myName(), x.machine.c_str(), x.step.c_str());
      if (m) m->rel_ref(who);
    }
    if (!queued) x.tx->dequeued();
    x.tx->rel_ref(who);
  }
  out.clear();
}

// ---- the central manager's other orders ----

SpooledStep& Schedd::runOfLocked(SpooledJob& job, const std::string& id) {
  // Gives a step that never ran an entry in which its state can be kept. Adding one may move the
  // others in memory, so references to entries taken before the call must not be used after it.
  if (SpooledStep* run = job.step(id)) return *run;
  job.steps.emplace_back();
  job.steps.back().id = id;
  return job.steps.back();
}

// Sets the flag word and the hold times together and answers only once they are on disk. If the
// store fails, memory goes back to the old values, so that it does not differ from the spool.
int Schedd::setFlags(const std::string& id, uint32_t flags, int32_t user_hold_total,
                     int32_t user_hold_start, int32_t system_hold_start, std::string& why) {
  MutexGuard g(_jobs_lock);
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step, why);
  if (!job) return 0;
  // The count before the call shows later whether runOfLocked() added an entry. The undo then
  // removes it instead of restoring it.
  size_t runs = job->steps.size();
  SpooledStep& run = runOfLocked(*job, id);
  SpooledStep saved = run;
  uint32_t old_flags = step->flag_word();
  step->set_flag_word(flags);
  run.user_hold_total = user_hold_total;
  run.user_hold_start = user_hold_start;
  run.system_hold_start = system_hold_start;
  if (saveLocked(*job, *step, &run) != 0) {
    step->set_flag_word(old_flags);
    if (job->steps.size() > runs) job->steps.pop_back();
    else run = saved;
    why = "the schedd cannot store the flags in its spool";
    return 0;
  }
  dprintfx(D_ALWAYS, "Step %s: flags %x (were %x); user holds ended %d s, user hold since %d, "
           "system hold since %d.\n", id.c_str(), flags, old_flags,
           static_cast<int>(user_hold_total), static_cast<int>(user_hold_start),
           static_cast<int>(system_hold_start));
  return 1;
}

// Works like setFlags(), but makes no entry for a step that never ran, since the priority is kept
// with the step's variables.
int Schedd::setPriority(const std::string& id, int32_t priority, std::string& why) {
  MutexGuard g(_jobs_lock);
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step, why);
  if (!job) return 0;
  int32_t old = step->stepVars().user_priority();
  step->stepVars().set_user_priority(priority);
  if (saveLocked(*job, *step, job->step(id)) != 0) {
    step->stepVars().set_user_priority(old);
    why = "the schedd cannot store the priority in its spool";
    return 0;
  }
  dprintfx(D_ALWAYS, "Step %s: user priority %d (was %d).\n", id.c_str(),
           static_cast<int>(priority), static_cast<int>(old));
  return 1;
}

// Applies one change to a step. ScheddModify decides whether it is allowed, and its text becomes
// the reason for a refusal or the log's account of the change.
int Schedd::modifyStep(const VtModifyParms& order, std::string& why) {
  const std::string id = ScheddModify::step_of(order);
  const char* type = VtModifyParms::type_text(ScheddModify::type_of(order));
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = id.empty() ? nullptr : findStepLocked(id, step, why);
    if (!job) {
      if (id.empty()) why = "the order names no step";
      return 0;
    }
    ScheddModify::Outcome o = ScheddModify::apply(*step, order);
    if (o.result != ScheddModify::APPLIED) {
      why = o.what;
      return 0;
    }
    std::string error;
    if (_spool->queueUpdate(*job, error) == 0)
      dprintfx(D_ALWAYS, "%s: job %s cannot be written to the spool: %s.\n", myName(),
               job->job->id().c_str(), error.c_str());
    dprintfx(D_ALWAYS, "Step %s: modified (%s): %s.\n", id.c_str(), type ? type : "?",
             o.what.c_str());
    SpooledStep* run = job->step(id);
    // Only new limits concern a running step's startds, and only those that still have a part of
    // it; a step that is not running takes the new limits with its next start order.
    if (o.limits_changed && run && run->active()) {
      const StepVars& v = step->stepVars();
      for (const SpooledStep::Machine& m : run->machines) {
        if (m.state != SpooledStep::ORDERED && m.state != SpooledStep::STARTED) continue;
        out.push_back({m.name, id, new StepLimitChangeOutboundTransaction(
                                       id, m.name, v.wallClockHard(), v.wallClockSoft())});
      }
    }
  }
  // Sent once the change is on disk.
  send(out);
  return 1;
}

// Ends a step that is not to run at all. An order for a step already done is answered as taken, so
// it may be repeated; a step that runs or still owes a report is refused.
int Schedd::notRun(const std::string& id, const std::string& text, std::string& why) {
  MutexGuard g(_jobs_lock);
  Step* step = nullptr;
  SpooledJob* job = findStepLocked(id, step, why);
  if (!job) return 0;
  if (SpooledStep* run = job->step(id)) {
    if (run->done()) return 1;
    if (run->active() || run->report != SpooledStep::NO_REPORT) {
      why = run->active() ? "the step runs here" : "the step's end is not yet reported";
      return 0;
    }
  }
  size_t runs = job->steps.size();
  SpooledStep& run = runOfLocked(*job, id);
  SpooledStep saved = run;
  int old_state = step->state();
  run.state = SpooledStep::NOT_RUN;
  run.reason = text;
  step->set_state(Step::NOT_RUN);
  step->set_exitCode(1002);
  // Stored before anyone is told: the notification and the mail below cannot be taken back.
  if (saveLocked(*job, *step, &run) != 0) {
    step->set_state(old_state);
    step->set_exitCode(0);
    if (job->steps.size() > runs) job->steps.pop_back();
    else run = saved;
    why = "the schedd cannot store the step's end in its spool";
    return 0;
  }
  step->setMessages(string(text.c_str()));
  dprintfx(D_ALWAYS, "Step %s: not run: %s\n", id.c_str(), log_escaped(text.c_str()).c_str());
  notifyStepEnd(stepNotifyProgram(), *job, id, -1, 0);
  mailStepLocked(*job, id, StepMail::NOT_RUN, text);
  // Stands last because it may delete the job that step and run belong to.
  retireIfDoneLocked(job);
  return 1;
}

// Checks that the step is held and logs the time; the step itself is not changed.
int Schedd::eligible(const std::string& id, int32_t when, std::string& why) {
  MutexGuard g(_jobs_lock);
  Step* step = nullptr;
  if (!findStepLocked(id, step, why)) return 0;
  dprintfx(D_ALWAYS, "Step %s: eligible to run since %d.\n", id.c_str(), static_cast<int>(when));
  return 1;
}

// The central manager's suspicion alone ends nothing. Each startd named is asked, and the answer
// decides: startdAnswered() drops the suspicion, statusUnanswered() acts on it.
int Schedd::machinesDown(const std::string& id, const std::vector<std::string>& machines,
                         std::string& why) {
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step, why);
    if (!job) return 0;
    SpooledStep* run = job->step(id);
    if (!run || !run->active()) {
      dprintfx(D_ALWAYS, "Step %s: its machines may be down, but nothing of it runs.\n", id.c_str());
      return 1;
    }
    for (SpooledStep::Machine& m : run->machines) {
      bool named = false;
      for (const std::string& d : machines) named = named || d == m.name;
      if (!named || (m.state != SpooledStep::ORDERED && m.state != SpooledStep::STARTED)) continue;
      dprintfx(D_ALWAYS, "Step %s: machine %s may be down; its startd is asked for the step.\n",
               id.c_str(), m.name.c_str());
      m.down_suspect = true;
      // Counted on top of what is under way, since this question is asked even if another
      // transaction is still open.
      ++m.busy;
      out.push_back({m.name, id, new StepStatusOutboundTransaction(id, m.name)});
    }
  }
  send(out);
  return 1;
}

// A question that went unanswered means nothing by itself, as pollSteps() asks again. Only for a
// machine that machinesDown() marked is the part given up.
void Schedd::statusUnanswered(const std::string& id, const std::string& machine) {
  if (shareStatusUnanswered(id, machine)) return;
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step);
    SpooledStep* run = job ? job->step(id) : nullptr;
    if (!run || !run->active()) return;
    SpooledStep::Machine* m = nullptr;
    for (SpooledStep::Machine& x : run->machines)
      if (x.name == machine) m = &x;
    if (!m || !m->down_suspect ||
        (m->state != SpooledStep::ORDERED && m->state != SpooledStep::STARTED))
      return;
    // The central manager found the machine silent and its startd does not answer: what
    // ran there is lost, and the step is vacated so that it may run again.
    dprintfx(D_ALWAYS, "Step %s: machine %s is down; the step is vacated.\n", id.c_str(),
             machine.c_str());
    m->state = SpooledStep::ENDED;
    m->down_suspect = false;
    if (run->terminate_mode == SpooledStep::NO_TERMINATE) run->terminate_mode = 1;
    if (run->reason.empty()) run->reason = "machine " + machine + " is down";
    storeLocked(*job, *step, run);
    progressLocked(*job, *run, *step, out);
  }
  send(out);
}

// Tells the startds to stop or continue the step's processes. signal_report keeps the code to be
// reported once all have answered; parts that do not run count as answered from the start. With
// two of three parts running, two orders go out and the report follows the second answer.
void Schedd::signalRunLocked(SpooledStep& run, bool resume, std::vector<Send>& out) {
  run.signal_report = resume ? StepReportOutboundTransaction::RESUMED
                             : StepReportOutboundTransaction::PREEMPTED;
  bool any = false;
  for (SpooledStep::Machine& m : run.machines) {
    m.signal_answered = m.state != SpooledStep::STARTED;
    if (m.state != SpooledStep::STARTED) continue;
    any = true;
    out.push_back({m.name, run.id, new SignalStepOutboundTransaction(run.id, m.name, resume)});
  }
  if (!any) {
    // No part runs, so no answer will come: the report goes out at once.
    run.signal_report = 0;
    out.push_back({std::string(), run.id,
                   new StepReportOutboundTransaction(resume ? StepReportOutboundTransaction::RESUMED
                                                            : StepReportOutboundTransaction::PREEMPTED,
                                                     run.id, run.dispatch_time)});
  }
}

// Returns false unless the test hold is armed, and then the order goes its normal way. On true the
// order has been taken over by a thread, which carries it out later, so the caller must not. The
// exchange lets it happen once.
bool Schedd::deferPreemptOrderForTest(const std::string& id, const std::string& preemptor, int32_t method) {
  if (_test_hold_preempt_order.empty() || access(_test_hold_preempt_order.c_str(), F_OK) == 0 ||
      _test_hold_used.exchange(true))
    return false;
  dprintfx(D_ALWAYS, "PreemptJob: the order for step %s waits for %s (a test-only hold).\n", id.c_str(),
           _test_hold_preempt_order.c_str());
  std::thread([this, id, preemptor, method] {
    // 15000 turns of 20 ms: after about 300 seconds the order goes on even if the file never
    // appears.
    for (int i = 0; i < 15000 && access(_test_hold_preempt_order.c_str(), F_OK) != 0; ++i) usleep(20000);
    std::string why;
    const int taken = preemptStep(id, preemptor, method, why);
    dprintfx(D_ALWAYS, "PreemptJob: the held order for step %s goes on: %s.\n", id.c_str(),
             taken ? "taken" : why.c_str());
  }).detach();
  return true;
}

// Does for a started report what deferPreemptOrderForTest() does for an order. On true the thread
// owns the sending of the report, and the caller must not queue it.
bool Schedd::deferStartedReportForTest(const std::string& id, OutboundTransAction* report) {
  if (_test_hold_started_step.empty() || id != _test_hold_started_step ||
      access(_test_hold_started_file.c_str(), F_OK) == 0)
    return false;
  _test_hold_started_step.clear();   // once
  dprintfx(D_ALWAYS, "JobStarted: the report of step %s waits for %s (a test-only hold).\n", id.c_str(),
           _test_hold_started_file.c_str());
  std::thread([this, id, report] {
    for (int i = 0; i < 15000 && access(_test_hold_started_file.c_str(), F_OK) != 0; ++i) usleep(20000);
    dprintfx(D_ALWAYS, "JobStarted: the held report of step %s goes on.\n", id.c_str());
    std::vector<Send> out{{std::string(), id, report}};
    send(out);
  }).detach();
  return true;
}

// Stops the process between two stores: the end of a part is on disk, the end of the step is not.
// pollSteps() has a branch for a run read back in that state.
void Schedd::stopAfterPartEndForTest(const std::string& id, ScheddSpool::Ticket stored) {
  if (_test_stop_after_part_end.empty() || access(_test_stop_after_part_end.c_str(), F_OK) == 0) return;
  std::string error;
  if (stored == 0 || _spool->waitFor(stored, error) != 0) return;
  // The file marks that the stop has happened. A restarted schedd finds it in the test above and
  // does not stop again; O_EXCL lets only the process that creates it go on to the kill.
  int fd = open(_test_stop_after_part_end.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return;
  close(fd);
  dprintfx(D_ALWAYS, "Step %s: its part's end is on disk; the schedd stops before the step's end "
           "is stored (a test-only stop).\n", id.c_str());
  // SIGKILL cannot be caught, so no destructor or handler gets to store anything more.
  raise(SIGKILL);
}

// Method 0 stops the step's processes and leaves the step in place; the other methods end the run
// through terminateStep().
int Schedd::preemptStep(const std::string& id, const std::string& preemptor, int32_t method,
                        std::string& why) {
  if (method < 0 || method > 4) {
    why = "preempt method " + std::to_string(method) + " is not known";
    return 0;
  }
  if (method > 0) {
    // Vacate, remove, vacate and hold: the terminate order's modes.
    static const int32_t mode_of[] = {0, 1, 0, 3, 2};
    std::string requester = preemptor.empty() ? std::string("its user's preemption")
                                              : "the preemption by " + preemptor;
    {
      // Tested here because terminateStep() with mode 0 also removes a step that is idle, whereas
      // a preemption concerns only one that runs.
      MutexGuard g(_jobs_lock);
      Step* step = nullptr;
      SpooledJob* job = findStepLocked(id, step);
      SpooledStep* run = job ? job->step(id) : nullptr;
      if (!run || !run->active()) {
        why = job ? "nothing of the step runs here" : kNoSuchStep;
        return 0;
      }
    }
    // Called after the lock has been released, since terminateStep() takes it again.
    return terminateStep(id, requester, mode_of[method], why);
  }
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step);
    SpooledStep* run = job ? job->step(id) : nullptr;
    // A step still starting, or already ordered to end, is not suspended.
    if (!run || run->state != SpooledStep::RUNNING ||
        run->terminate_mode != SpooledStep::NO_TERMINATE) {
      why = !job ? kNoSuchStep : "the step is not running here";
      return 0;
    }
    if (run->suspended) {
      dprintfx(D_ALWAYS, "Step %s: suspended already.\n", id.c_str());
      return 1;
    }
    // Stored before any process is stopped, so a restarted schedd knows of the suspension. If the
    // store fails, the mark is taken back and no signal is sent.
    run->suspended = 1;
    if (saveLocked(*job, *step, run) != 0) {
      run->suspended = 0;
      why = "the schedd cannot store the suspension in its spool";
      return 0;
    }
    dprintfx(D_ALWAYS, "Step %s: preempted by %s; its processes are stopped.\n", id.c_str(),
             preemptor.empty() ? "its user" : preemptor.c_str());
    signalRunLocked(*run, false, out);
  }
  send(out);
  return 1;
}

// The counterpart of preemptStep() with method 0, with the same order of steps: mark, store, then
// signal. A step that was not suspended is refused.
int Schedd::resumeStep(const std::string& id, std::string& why) {
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step);
    SpooledStep* run = job ? job->step(id) : nullptr;
    if (!run || !run->active() || !run->suspended) {
      why = !job ? kNoSuchStep : "the step is not suspended here";
      return 0;
    }
    run->suspended = 0;
    if (saveLocked(*job, *step, run) != 0) {
      run->suspended = 1;
      why = "the schedd cannot store the resumption in its spool";
      return 0;
    }
    dprintfx(D_ALWAYS, "Step %s: resumed; its processes go on.\n", id.c_str());
    signalRunLocked(*run, true, out);
  }
  send(out);
  return 1;
}

// Collects the startds' answers to one suspend or resume order and reports to the central manager
// after the last one. An ok below 0 means that no answer came, and the step is then not reported.
void Schedd::signalAnswered(const std::string& id, const std::string& machine, bool resume,
                            int ok) {
  std::vector<Send> out;
  {
    DecisionLock g(*this, out);
    Step* step = nullptr;
    SpooledJob* job = findStepLocked(id, step);
    SpooledStep* run = job ? job->step(id) : nullptr;
    int code = resume ? StepReportOutboundTransaction::RESUMED : StepReportOutboundTransaction::PREEMPTED;
    // An answer to an earlier order is passed over: after a resume has been ordered, a late answer
    // to the suspend no longer fits the code that is awaited.
    if (!run || run->signal_report != code) return;
    if (ok < 0) {
      dprintfx(D_ALWAYS, "Step %s: the startd on %s did not answer the %s order; the step is "
               "not reported %s.\n", id.c_str(), machine.c_str(), resume ? "resume" : "suspend",
               resume ? "resumed" : "preempted");
      return;
    }
    bool all = true;
    for (SpooledStep::Machine& m : run->machines) {
      if (m.name == machine) m.signal_answered = true;
      all = all && m.signal_answered;
    }
    if (!all) return;
    // Cleared with the report, so that a repeated answer does not send it twice.
    run->signal_report = 0;
    out.push_back({std::string(), id, new StepReportOutboundTransaction(code, id, run->dispatch_time)});
  }
  send(out);
}

// ---- fair share ----

void Schedd::sendScheddInfo() {
  // One at a time: a central manager that does not answer gets no pile of them.
  if (!FairShare::isOn() || _fs_info_busy.exchange(true)) return;
  int32_t state;
  {
    MutexGuard g(_jobs_lock);
    state = stateLocked();
  }
  // If it was not queued, no answer will lower the busy flag, so it is lowered here; otherwise
  // later looks would send nothing.
  if (!queueNegotiator(new ScheddInfoOutboundTransaction(
          _host_name, state, ScheddInfoOutboundTransaction::SCHEDD_INFO_BUFFER)))
    _fs_info_busy = false;
}

void Schedd::sendFairShare() {
  // One at a time: while one is under way the next waits for a tick after it.
  if (_fs_send_busy.exchange(true)) {
    _fs_due = true;
    return;
  }
  // Cleared before the transaction is queued: usage added after this point raises the flag again
  // and leads to another send.
  _fs_due = false;
  _fs_sent_at = Clock::monotonic_now();
  // Nothing is under way after all: the busy flag goes down and the table stays due for a later
  // tick.
  if (!queueNegotiator(new SendFairShareDataOutboundTransaction())) {
    _fs_send_busy = false;
    _fs_due = true;
  }
}

// Writes the table only when it has changed. A failure is logged and not passed on; the callers
// are send(), the tick and the orders, so another try follows.
void Schedd::saveFairShare() {
  if (!_fair_share || !_fair_share->changed()) return;
  std::string error;
  if (_fair_share->save(error) != 0)
    dprintfx(D_ALWAYS, "Fair share: the table cannot be saved (%s); it is tried again.\n",
             error.c_str());
}

// The interval comes from the central manager. At 0 or less no table is sent; usage is still added
// and saved here.
void Schedd::fairShareAnswered(int32_t interval) {
  _fs_interval = interval;
  if (interval > 0) sendFairShare();
}

void Schedd::fairShareAcked(int32_t ack) {
  // The central manager could not read it: sent again by the next tick.
  if (ack == -1) _fs_due = true;
}

// Sends a table that is due, but leaves at least 1000 units of Clock::monotonic_now between two
// sends. Steps that end close together thus share one send.
void Schedd::fairShareTick() {
  saveFairShare();
  if (_fs_due.load() && _fs_interval.load() > 0 &&
      Clock::monotonic_now() - _fs_sent_at.load() >= 1000)
    sendFairShare();
}

// Returns 0 when the order was carried out. It gives -1 when there is no table here, when the
// order is neither a reset nor a restore, or when a restore brings no table; nothing is changed
// then.
int32_t Schedd::fairShareOrder(int32_t order, FairShareHashtable* table) {
  if (!_fair_share) return -1;
  if (order == FairShare::ORDER_RESET) {
    _fair_share->reset();
    dprintfx(D_ALWAYS, "FairShareOrder: RESET from the central manager: the fair share table is "
             "emptied.\n");
  } else if (order == FairShare::ORDER_RESTORE && table) {
    _fair_share->restore(*table);
    dprintfx(D_ALWAYS, "FairShareOrder: RESTORE from the central manager: the fair share table "
             "holds its %d records.\n", _fair_share->count());
  } else {
    return -1;
  }
  // Saved at once and not left to the next tick, so that a restart finds the table as ordered.
  saveFairShare();
  return 0;
}
