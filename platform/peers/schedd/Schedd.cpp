#include "peers/schedd/Schedd.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "net/MachineQueue.h"
#include "net/PeerIdentity.h"
#include "net/TransActionCounter.h"
#include "peers/schedd/ScheddCommands.h"
#include "process/PeerCheck.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"

Schedd* Schedd::theSchedd = nullptr;

Schedd::Schedd() {
  theSchedd = this;
  setPeerDirectory(this);
}

Schedd::~Schedd() {
  // The handlers use the jobs and the peer directory: no connection may outlive them.
  stopConnections();
  _negotiator_queue.stop();
  {
    MutexGuard g(_jobs_lock);
    while (SpooledJob* j = _jobs.delete_first()) delete j;
  }
  if (_own) _own->rel_ref("Schedd");
  if (theSchedd == this) theSchedd = nullptr;
}

void Schedd::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  ScheddCommands::fill(commandTable());
}

void Schedd::config() {
  static const char* const who = "virtual void Schedd::config()";
  SemaphoreConfig& lock = configuration_lock();
  lock.p(who);
  if (!VtConfig::current()) {
    VtConfig reader;
    if (reader.read() < 0 || !VtConfig::this_cluster) {
      lock.v(who);
      startFailure("%s: the configuration could not be read.\n", myName());
      return;
    }
  }
  readSettings();
  lock.v(who);
  if (init_log() < 0) return;
  // Submissions come on the local socket; only the hand-over to the central manager needs
  // credentials, so a munged that cannot make them is logged ("MUNGE: ...") and not fatal.
  checkMunge();
  std::string error;
  if (_spool->check(error) != 0) {
    startFailure("%s: %s.\n", myName(), error.c_str());
    return;
  }
  if (recoverSpool() < 0) return;
}

void Schedd::readSettings() {
  VtCluster* c = VtConfig::this_cluster;
  std::string log_dir = c->log_directory();
  if (const std::string* v = c->value_of("SCHEDD_LOG"))
    _log_path = *v;
  else
    _log_path = log_dir.empty() ? std::string() : log_dir + "/ScheddLog";
  _debug_flags = c->get_string("SCHEDD_DEBUG").c_str();
  _max_log = c->get_int("MAX_SCHEDD_LOG");
  _stream_port = c->get_int("SCHEDD_STREAM_PORT");
  VtMachine::setDaemonPort(VtMachine::SCHEDD, _stream_port);
  _spool = std::make_unique<ScheddSpool>(c->get_string("SPOOL"));
  // This host as the configuration names it: its own name, else "localhost".
  if (const StanzaTrees* trees = VtConfig::current()) {
    _host_name = trees->local_machine_name();
  } else {
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    _host_name = host;
  }
  if (!_own) _own = Machine::get_machine(_host_name.c_str());
  applyPeerSettings(_host_name.c_str());
  takeStepNotifyProgram();
}

int Schedd::recoverSpool() {
  std::string error;
  int32_t next = _spool->readNextNumber(error);
  if (next < 0) {
    // Numbers already given could be given again: the schedd does not start.
    startFailure("%s: %s.\n", myName(), error.c_str());
    return -1;
  }
  UiList<SpooledJob> found;
  int32_t highest = _spool->readAll(found);
  MutexGuard g(_jobs_lock);
  int n = 0;
  while (SpooledJob* j = found.delete_first()) {
    dprintfx(D_ALWAYS, "Job %s of %s (uid %d) read back from the spool, %d steps.\n",
             j->job->id().c_str(), j->owner.c_str(), static_cast<int>(j->uid), j->job->stepCount());
    _jobs.insert_last(j);
    ++n;
  }
  if (highest >= next) {
    dprintfx(D_ALWAYS,
             "%s: the spool holds job %d, above the stored next job number %d; "
             "numbering goes on at %d.\n",
             myName(), static_cast<int>(highest), static_cast<int>(next),
             static_cast<int>(highest + 1));
    next = highest + 1;
  }
  _next_number = next;
  dprintfx(D_ALWAYS, "%s: %d jobs read back from the spool %s; the next job number is %d.\n",
           myName(), n, _spool->directory().c_str(), static_cast<int>(next));
  return highest;
}

int Schedd::jobCount() {
  MutexGuard g(_jobs_lock);
  return _jobs.count;
}

void Schedd::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGTERM);
}

void Schedd::handleSighup() {
  static const char* const who = "virtual void Schedd::handleSighup()";
  dprintfx(D_ALWAYS, "%s: SIGHUP received; rereading the configuration.\n", myName());
  SemaphoreConfig& lock = configuration_lock();
  lock.p(who);
  VtConfig reader;
  if (reader.read() < 0 || !VtConfig::this_cluster) {
    lock.v(who);
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one in force "
             "stays.\n", myName());
    return;
  }
  rereadSettings();
  lock.v(who);
}

void Schedd::rereadSettings() {
  VtCluster* c = VtConfig::this_cluster;
  const StanzaTrees* trees = VtConfig::current();
  // What the schedd set up at its start stays until a restart: say so when it changed.
  auto fixed = [&](const char* keyword, const std::string& in_force, const std::string& read) {
    if (in_force != read)
      dprintfx(D_ALWAYS, "%s: %s is now \"%s\"; it is taken at start-up only, \"%s\" stays in "
               "use until a restart.\n", myName(), keyword, read.c_str(), in_force.c_str());
  };
  std::string log_path;
  if (const std::string* v = c->value_of("SCHEDD_LOG"))
    log_path = *v;
  else if (!c->log_directory().empty())
    log_path = c->log_directory() + "/ScheddLog";
  fixed("SCHEDD_LOG", _log_path, log_path);
  fixed("MAX_SCHEDD_LOG", std::to_string(_max_log), std::to_string(c->get_int("MAX_SCHEDD_LOG")));
  fixed("SPOOL", _spool ? _spool->directory() : std::string(), c->get_string("SPOOL"));
  fixed("SCHEDD_STREAM_PORT", std::to_string(_stream_port),
        std::to_string(c->get_int("SCHEDD_STREAM_PORT")));
  if (trees) fixed("the machine of this host", _host_name, trees->local_machine_name());

  _debug_flags = c->get_string("SCHEDD_DEBUG").c_str();
  if (Printer* p = Printer::defPrinter()) {
    string unknown;
    p->set_flags(debugFlagsFromText(_debug_flags.c_str(), unknown));
    if (!unknown.empty())
      dprintfx(D_ALWAYS, "%s: unknown debug categories ignored: %s\n", myName(), unknown.c_str());
  }
  applyPeerSettings(_host_name.c_str());
  takeStepNotifyProgram();
  std::string cms;
  if (trees)
    for (const std::string& cm : trees->central_manager_list()) cms += (cms.empty() ? "" : " ") + cm;
  dprintfx(D_ALWAYS,
           "%s: configuration reread: SCHEDD_DEBUG \"%s\", STEP_NOTIFY_PROGRAM \"%s\", "
           "MUNGE_SOCKET \"%s\", MAX_CONNECTIONS %d, central managers \"%s\"; %d jobs held.\n",
           myName(), _debug_flags.c_str(), stepNotifyProgram().c_str(),
           c->get_string("MUNGE_SOCKET").c_str(), maxConnections(), cms.c_str(), jobCount());
}

std::string Schedd::stepNotifyProgram() {
  MutexGuard g(_settings_lock);
  return _step_notify_program;
}

void Schedd::takeStepNotifyProgram() {
  std::string program = VtConfig::this_cluster->get_string("STEP_NOTIFY_PROGRAM");
  MutexGuard g(_settings_lock);
  _step_notify_program = program;
}

void Schedd::startThreads() {
  if (startStreamConnectionThread() < 0) return;
  if (startUnixConnectionThread() < 0) return;
  queueNegotiator(new ScheddInfoOutboundTransaction(_host_name));
  queueNegotiator(new ScheddResetOutboundTransaction());
  // The jobs read back from the spool go to the central manager again; one it already
  // holds is taken as a resend there, so none is lost or held twice.
  std::vector<Job*> held;
  {
    MutexGuard g(_jobs_lock);
    UiList<SpooledJob>::cursor_t cur = nullptr;
    for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur)) {
      j->job->get_ref("Schedd::startThreads");
      held.push_back(j->job);
    }
  }
  if (!held.empty())
    dprintfx(D_ALWAYS, "%s: handing %d jobs held in the spool to the central manager again.\n",
             myName(), static_cast<int>(held.size()));
  for (Job* job : held) {
    queueNegotiator(new JobNewOutboundTransaction(job));
    job->rel_ref("Schedd::startThreads");
  }
}

int Schedd::routeAllJobs(VtStream& s, int& count) {
  count = 0;
  MutexGuard g(_jobs_lock);
  UiList<SpooledJob>::cursor_t cur = nullptr;
  for (SpooledJob* j = _jobs.next(cur); j; j = _jobs.next(cur)) {
    if (!j->job->route(s)) return 0;
    ++count;
  }
  return 1;
}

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

const char* Schedd::netprocessUnixPath() {
  if (_unix_path.empty()) {
    string& d = commDirectory();
    if (!d.empty()) _unix_path = std::string(d.c_str()) + "/Vantrel_schedd_stream";
  }
  return _unix_path.c_str();
}

int Schedd::identifyPeer(PeerIdentity& peer) {
  // Commands and daemons of this host by the kernel's credentials; over TCP the central
  // managers of the configuration in their roles, and any other proven peer only as a user
  // (its submissions act as the credential's uid).
  static const char* const who = "virtual int Schedd::identifyPeer(PeerIdentity&)";
  if (!_own) return 0;
  if (peer.kind() == PeerIdentity::LOCAL && !peer.has_credentials()) return 0;
  if (!PeerCheck::classify_locked(peer, who)) return 0;
  if (peer.kind() != PeerIdentity::LOCAL && !isCentralManager(peer))
    peer.roles &= uint32_t{ROLE_COMMAND | ROLE_ADMINISTRATOR};
  return Machine::attach_peer(peer, _own, who);
}

void Schedd::releasePeer(PeerIdentity& peer) {
  Machine::release_peer(peer, "virtual int Schedd::identifyPeer(PeerIdentity&)");
}

int Schedd::submit(const SubmitRequest& request, uid_t uid, int32_t& number, std::string& message) {
  int rc = spoolJob(request, uid, number, message);
  // After _jobs_lock: the queue reads the configuration.
  if (rc == 0) queueNegotiator(new JobNewOutboundTransaction(request.job));
  return rc;
}

int Schedd::spoolJob(const SubmitRequest& request, uid_t uid, int32_t& number,
                     std::string& message) {
  number = 0;
  Job* job = request.job;
  if (!job || job->stepCount() < 1) {
    message = "the job has no steps.";
    return 1;
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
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

  MutexGuard g(_jobs_lock);
  std::string error;
  // The number is given up before it is used: a crash never gives it twice.
  if (_spool->writeNextNumber(_next_number + 1, error) != 0) {
    dprintfx(D_ALWAYS, "%s: a job of %s cannot be queued: %s.\n", myName(), held->owner.c_str(),
             error.c_str());
    delete held;
    message = "the schedd cannot store its next job number.";
    return 1;
  }
  held->number = _next_number++;
  std::string name = _host_name + "." + std::to_string(held->number);
  job->set_id(name.c_str());
  job->set_owner(held->owner.c_str());
  job->set_scheddHost(_host_name.c_str());
  job->set_queueDate(static_cast<int32_t>(Clock::now()));
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur))
    s->set_id((name + "." + std::to_string(s->number())).c_str());
  held->job = job;
  job->get_ref("SpooledJob");
  if (_spool->writeJob(*held, error) != 0) {
    dprintfx(D_ALWAYS, "%s: job %s of %s cannot be written to the spool: %s.\n", myName(),
             name.c_str(), held->owner.c_str(), error.c_str());
    held->job = nullptr;
    job->rel_ref("SpooledJob");
    delete held;
    message = "the schedd cannot write the job to its spool.";
    return 1;
  }
  number = held->number;
  _jobs.insert_last(held);
  dprintfx(D_ALWAYS, "Job %s of %s (uid %d) queued, %d steps.\n", name.c_str(), held->owner.c_str(),
           static_cast<int>(uid), job->stepCount());
  return 0;
}

int Schedd::queueNegotiator(OutboundTransAction* tx) {
  static const char* const who = "int Schedd::queueNegotiator(OutboundTransAction*)";
  ConfigReadGuard g(who);
  return _negotiator_queue.enqueue(tx, who);
}
