/*
 * Runs the master of one host: it reads the configuration, keeps the wanted daemons running and
 * handles reconfiguration, recycling and shutdown. readSettings stores what the configuration
 * says, init_params checks it, and moveDaemons brings the _daemons table into line with it. The
 * table is guarded by daemon_list_lock, the end of the process by shutting_down_lock, and the
 * settings by the configuration lock, which much of the code expects its caller to hold for read.
 * Slow work such as waiting for daemons is done after the table's lock is released. Mail, drains,
 * central manager notices and user processes build on the same state.
 */
#include "master/Master.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfigDB.h"
#include "core/Credential.h"
#include "log/LocalMailer.h"
#include "log/NorixErrorLog.h"
#include "log/Printer.h"
#include "log/VersionBanner.h"
#include "master/DaemonProcess.h"
#include "master/FailoverCommands.h"
#include "master/FileSystemMonitor.h"
#include "master/MasterCommands.h"
#include "master/MasterUserProcess.h"
#include "model/CentralManagerQueue.h"
#include "model/VtMachine.h"
#include "net/DatagramSocket.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"
#include "net/PeerIdentity.h"
#include "process/PeerCheck.h"
#include "process/ProcessCommands.h"
#include "sync/Clock.h"
#include "sync/Process.h"
#include "sync/ProcessMgr.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

extern char** environ;

int Master::background = 1;
int Master::startup_fd = -1;
Master* Master::theMaster = nullptr;

namespace {

constexpr uint64_t D_FULLDEBUG = D_CONFIG;
const char* const kSubject = "Vantrel Problem\n";

// Holds a lock for a scope, for write or for read.
struct Held {
  // p() takes the semaphore for write and pr() for read; v() gives back either kind, so the
  // destructor need not know which it was.
  Held(Semaphore& s, bool write) : sem(s) { write ? sem.p() : sem.pr(); }
  ~Held() { sem.v(); }
  Semaphore& sem;
};

// Installed as Machine::_allocFcn, so that machines created through Machine are VtMachine objects
// and the dynamic_casts in this code succeed.
Machine* alloc_vt_machine() { return new VtMachine(); }

// The last lines of a file, read with the C library (no shell sees the path).
std::vector<std::string> tail_lines(const std::string& path, int lines, bool& opened) {
  std::vector<std::string> out;
  // Stays false for a count of 0 or less too, since the file is then not tried.
  opened = false;
  if (lines <= 0) return out;
  std::ifstream in(path);
  if (!in) return out;
  opened = true;
  std::string line;
  while (std::getline(in, line)) {
    // Lines are cut to 8192 bytes, which limits what a log without line ends can put into a mail.
    if (line.size() > 8192) line.resize(8192);
    out.push_back(line);
    // A sliding window: with lines = 2 and a file of a, b, c, the third push drops a and leaves b,
    // c. No more than lines + 1 entries are held, however long the file is.
    if (static_cast<int>(out.size()) > lines) out.erase(out.begin());
  }
  return out;
}

std::string account_name(uid_t uid) {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. Either
  // way the caller gets an empty name, which it must not take for an account.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) != 0 || !res) return std::string();
  return pw.pw_name;
}

// The administrator's start-up script, run as that administrator with a fixed
// environment. Everything it needs is prepared before the fork.
class VtrcProcess : public Process {
 public:
  VtrcProcess(const std::string& path, const Credential& user, bool change_user,
              std::vector<std::string> env)
      : Process(path, {path}), _user(user), _change(change_user), _env_text(std::move(env)) {
    // These pointers lead into the strings of _env_text, and _argv into _path_copy, so neither may
    // change once the constructor is done. With them ready, the child need not allocate memory
    // between fork and exec.
    for (std::string& e : _env_text) _env.push_back(e.data());
    _env.push_back(nullptr);
    _argv.push_back(_path_copy.assign(path).data());
    _argv.push_back(nullptr);
  }
  // In the child: group, the user's groups, then the user, each checked; then the script.
  int child_main() override {
    if (_change) {
      // A failed change of user ends the child with 119 plus the credential code, so code 2 leaves
      // as 121; run_vantrelrc subtracts 119 again to name the reason. The script is not reached in
      // that case.
      int rc = _user.setProcessCredentials();
      if (rc != Credential::OK) return 119 + rc;
    }
    execve(_argv[0], _argv.data(), _env.data());
    // execve returns only when it failed, so 127 means that the script itself never ran.
    return 127;
  }

 private:
  // A reference, not a copy: the credential has to outlive this object.
  const Credential& _user;
  bool _change;
  std::vector<std::string> _env_text;
  std::vector<char*> _env;
  std::string _path_copy;
  std::vector<char*> _argv;
};

}  // namespace

void ScheddHostTimer::IntervalAction() {
  if (Master::theMaster)
    Master::theMaster->queueResourceManager(new GetActiveScheddsOutboundTransaction());
  int now = interval();
  // The period doubles at each tick until it reaches LONGEST_MS and then stays there. An interval
  // of 0 means disarmed and is left alone, so a tick that was already under way does not arm the
  // timer again.
  if (now > 0 && now < LONGEST_MS) update_interval(std::min(now * 2, LONGEST_MS));
}

void RestartTimer::IntervalAction() {
  dprintfx(D_FULLDEBUG, "Entering RestartTimer::IntervalAction \n");
  // Takes one from the restart count of each daemon in the table. The timer's period is derived
  // from RESTARTS_PER_HOUR in init_params, which makes the count a budget that refills over the
  // hour.
  if (Master::theMaster) Master::theMaster->decrementRestartCounts();
}

Master::Master() {
  theMaster = this;
  // Has to be set before the first machine is created, or that machine would not be the VtMachine
  // that loadMachines casts to.
  Machine::_allocFcn = alloc_vt_machine;
  setPeerDirectory(this);
}

Master::~Master() {
  // The timers and listeners, which can bring new work, stop before the datagram queues and the
  // daemon table they might use are taken apart.
  _cmr_timer.update_interval(0);
  _schedd_host_timer.update_interval(0);
  delete _fs_timer;
  _dgram_listener.stop();
  stopConnections();
  {
    MutexGuard g(_dgram_lock);
    for (auto& q : _dgram_queues) delete q.second;
    _dgram_queues.clear();
  }
  Held g(daemon_list_lock, true);
  for (DaemonProcess*& d : _daemons) {
    // Gives back the table's own reference, taken in startStopReconfig. No daemon is signalled
    // here; that is the work of terminateDaemons.
    if (d) d->rel_ref("virtual Master::~Master()");
    d = nullptr;
  }
  if (theMaster == this) theMaster = nullptr;
}

// ---- start-up ----

int Master::main(int argc, char** argv) {
  if (getuid() != 0 && geteuid() != 0) {
    // Without root the master can run only as the administrator user itself: it then
    // changes no user and starts its daemons as that user.
    MasterConfig mc;
    std::vector<std::string> errors;
    std::string self = account_name(geteuid());
    // An account without a passwd entry has an empty name and is refused here, so it cannot match
    // a VantrelUserid that is empty as well.
    if (!mc.read(MasterConfig::file_path(), errors) || self.empty() || mc.userid() != self) {
      dprintfx(D_ALWAYS, "The %s binary must be owned by root and have its set-user-id bit set.\n",
               myName());
      VT_ERROR_LOG(0x7E329831, "%s owner must be root, and set-user-id bit set. Exiting.",
                   argc > 0 && argv && argv[0] ? argv[0] : myName());
      if (Printer* p = Printer::defPrinter()) p->flushPrint();
      ::exit(1);
    }
  }
  return NetProcess::main(argc, argv);
}

void Master::usage() {
  dprintfx(D_ALWAYS, "Usage: %s [-f] [-n] [-t] [-d] [-q] [-v] [-V]\n", myName());
}

void Master::initialize(int argc, char** argv) {
  dprintfx(D_FULLDEBUG, "Entering Master::initialize\n");
  // The framework reads -f, -d, -c and -C; the master's own options are taken out first.
  std::vector<char*> framework_args;
  // argv[0] goes first, as the framework expects, and myName() stands in when the argument vector
  // is empty.
  framework_args.push_back(argc > 0 ? argv[0] : const_cast<char*>(myName()));
  bool failed = false;
  for (int i = 1; i < argc && argv[i]; ++i) {
    const char* a = argv[i];
    // Options are a dash and one letter and cannot be joined: -n passes, -nt is refused. The tests
    // run from left to right, so a[2] is read only when a[1] is not the end of the string.
    if (a[0] != '-' || a[1] == '\0' || a[2] != '\0') {
      usage();
      startFailure("%s: unknown argument %s.\n", myName(), a);
      failed = true;
      break;
    }
    switch (a[1]) {
      case 'f': framework_args.push_back(argv[i]); break;
      case 'n': _no_daemons = 1; break;
      case 't': _terminal = 1; break;
      case 'd': _startd_debug = 1; break;
      case 'q': break;
      // continue skips the push into _options below. restart_master adds -r itself, so it does not
      // pile up over several recycles.
      case 'r': _recycled = 1; continue;   // a recycle passes it again itself
      case 'v':
        fputs(versionBanner(myName()).c_str(), stdout);
        fflush(stdout);
        ::exit(0);
      case 'V': _version_option = 1; break;
      case 'E': _version_option = 2; break;
      case 'c':
        // The configuration is checked by reading it: errors are listed, status 1.
        {
          std::vector<std::string> errors;
          std::unique_ptr<StanzaTrees> t = StanzaTrees::load(MasterConfig::file_path(), errors);
          for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
          ::exit(t ? 0 : 1);
        }
      case 'C':
        if (i + 1 >= argc || !argv[i + 1]) {
          usage();
          startFailure("%s: option -C needs a value.\n", myName());
          failed = true;
          break;
        }
        framework_args.push_back(argv[i]);
        // Steps over the value, so the loop does not read it as an option. Option and value are
        // both kept in _options, and a recycled master gets the same pair.
        framework_args.push_back(argv[++i]);
        _options.push_back(a);
        _options.push_back(argv[i]);
        continue;
      default:
        usage();
        startFailure("%s: unknown argument %s.\n", myName(), a);
        failed = true;
        break;
    }
    // The break statements above leave only the switch; this one ends the loop before the bad
    // argument is stored as an option to pass on.
    if (failed) break;
    _options.push_back(a);
  }
  framework_args.push_back(nullptr);
  // The count leaves out the closing null pointer, as argc does. The framework is initialized even
  // after a bad argument, but the command table is then not filled.
  VtNetProcess::initialize(static_cast<int>(framework_args.size()) - 1, framework_args.data());
  if (failed) return;
  CommandTable& table = commandTable();
  MasterCommands::fill(table);
  dprintfx(D_FULLDEBUG, "Leaving Master::initialize\n");
}

// For root the caller's PATH entries are dropped and DefaultPath is appended, as has_path stays
// false. For another user the first PATH is kept, later ones are dropped, and DefaultPath is added
// only when there was none.
std::vector<std::string> Master::buildEnvironment(char** env, bool root) {
  std::vector<std::string> out;
  bool has_path = false;
  for (char** e = env; e && *e; ++e) {
    bool is_path = strncmp(*e, "PATH=", 5) == 0;
    if (is_path) {
      // Root does not run programs found through the caller's PATH.
      if (root || has_path) continue;
      has_path = true;
    }
    out.push_back(*e);
  }
  if (!has_path) out.push_back(DefaultPath);
  return out;
}

void Master::init_environ() {
  dprintfx(D_FULLDEBUG, "Entering Master::init_environ\n");
  // The list is a full copy, made before clearenv empties the environment it is read from.
  std::vector<std::string> env = buildEnvironment(environ, geteuid() == 0);
  // The entries may hold secrets: only their number is logged.
  clearenv();
  for (const std::string& e : env) {
    // putenv stores the pointer itself, so the copy becomes part of the environment and must not
    // be freed here.
    char* copy = strdup(e.c_str());
    if (copy) putenv(copy);
  }
  dprintfx(D_FULLDEBUG, "New environment: %d entries\n", static_cast<int>(env.size()));
  dprintfx(D_FULLDEBUG, "Leaving Master::init_environ\n");
}

void Master::config() {
  static const char* const who = "virtual void Master::config()";
  dprintfx(D_FULLDEBUG, "Entering Master::config\n");
  init_environ();
  // A database configuration: the configurator reads it, registers this host, writes the
  // segment the configuration is then read from and hands over the raw buffers 79 serves.
  // The database's change times are taken first: a change while it reads is seen by the
  // next statistics request.
  VtConfigStats taken;
  bool have_stats = false;
  if (configFromDatabase()) {
    MasterConfig m;
    std::vector<std::string> errors;
    m.read(MasterConfig::file_path(), errors);
    if (!openDatabasePool(m.db())) {
      startFailure("%s: the configuration database \"%s\" cannot be reached.\n", myName(),
                   m.db().c_str());
      return;
    }
    std::string why;
    // A failure here is logged and does not stop the start: have_stats stays false, and the times
    // are then not recorded after the configuration has been read.
    have_stats = collectConfigStats(m, taken, why);
    if (!have_stats)
      dprintfx(D_ALWAYS, "%s: the database's change times cannot be read: %s\n", myName(),
               why.c_str());
    if (refreshRawBuffers() < 0) {
      startFailure("%s: the configuration could not be obtained from the configuration "
                   "database.\n", myName());
      return;
    }
  }
  if (readConfiguration(who, [this] { readSettings(); }) < 0) return;
  // Stored only after the configuration was read, so recorded change times always have a
  // configuration in force that belongs to them.
  if (have_stats) setConfigStats(taken);
  // The version report needs the configured programs, and nothing of the daemon.
  if (_version_option) versionReport();
  // The log opens once the settings name it; init_params' messages go there.
  if (init_log() < 0) return;
  // Without credentials no peer can talk to the master over TCP, nor it to them.
  if (checkMunge() < 0) {
    startFailure("%s: munged cannot make credentials; the master cannot serve.\n", myName());
    return;
  }
  SemaphoreConfig& lock = configuration_lock();
  // init_params must be entered with exactly one hold for read: it gives that up for a write hold
  // in the middle and takes it again before it returns.
  lock.pr(who);
  init_params();
  lock.v(who);
  dprintfx(D_FULLDEBUG, "Leaving Master::config\n");
}

// Copies the master's settings out of the cluster stanza. It runs at the start and again in
// reconfigCmd, there under the configuration lock for write, and does nothing without a cluster
// stanza.
void Master::readSettings() {
  VtCluster* c = VtConfig::this_cluster;
  if (!c) return;
  _log_dir = c->log_directory();
  _master_log = c->daemon_log("MASTER_LOG", "MasterLog");
  _debug_flags = c->get_string("MASTER_DEBUG").c_str();
  VtMachine::setDaemonPort(VtMachine::MASTER, c->get_int("MASTER_STREAM_PORT"));
  // The orders to this host's schedd and startd go to their stream ports.
  VtMachine::setDaemonPort(VtMachine::SCHEDD, c->get_int("SCHEDD_STREAM_PORT"));
  VtMachine::setDaemonPort(VtMachine::STARTD, c->get_int("STARTD_STREAM_PORT"));
  loadMachines();
  applyPeerSettings(ownMachine() ? ownMachine()->name().c_str() : nullptr);
  // Once listenAddress has settled the address, a reread does not change it. The new value is only
  // handed to keptUntilRestart beside the one in use.
  if (_listen_address_set) {
    const StanzaTrees* trees = VtConfig::current();
    VtConfig* self = trees ? trees->find(_host_name, VT_MACHINE_STANZA) : nullptr;
    keptUntilRestart("the machine's address", _listen_address,
                     self ? self->own_address() : std::string());
  }
}

void Master::loadMachines() {
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return;
  // The other masters are reached at their configured address and port.
  VtMachine::loadMachineStanzas(*trees, VtMachine::MASTER_PORT | VtMachine::STARTD_PORT,
                                "void Master::loadMachines()");
  // The host's name and machine object are settled by the first call; a reread refreshes the
  // stanzas above and leaves both as they are.
  if (ownMachine()) return;
  std::string name = trees->local_machine_name();
  _host_name = name;
  // get_machine hands over a reference. It stays with the own machine when the cast succeeds and
  // is given back when it does not.
  if (Machine* self = Machine::get_machine(name.c_str())) {
    setOwnMachine(dynamic_cast<VtMachine*>(self));
    if (!ownMachine()) self->rel_ref("void Master::loadMachines()");
  }
}

// Checks the settings and puts them into force, at the start and after each reconfiguration. A
// refusal calls sigShutdown, which starts a thread and returns, so the remaining checks still run
// and log their findings; the exit status stays that of the first refusal.
void Master::init_params() {
  VtCluster* c = VtConfig::this_cluster;
  if (!c) return;
  std::vector<std::string> lines;
  auto log_lines = [&lines] {
    for (const std::string& l : lines) dprintfx(D_ALWAYS, "%s", l.c_str());
    lines.clear();
  };
  bool refused = environmentRefused(getenv("MALLOCTYPE"), getenv("VT_MALLOCTYPE"),
                                    getenv("LDR_CNTRL"), _version_option != 0, lines);
  log_lines();
  if (refused) sigShutdown(1);
  if (securityRefused(c->get_string("SECURITY_MECHANISM"), myName(), lines)) {
    log_lines();
    sigShutdown(1);
  }
  if (const StanzaTrees* trees = VtConfig::current()) {
    Credential admin_user;
    if (admin_user.initialize(trees->master().userid()) != 0) {
      dprintfx(D_ALWAYS, "%s: 2512-712 Vantrel daemons cannot be run while VantrelUserid \"%s\" "
               "is not in /etc/passwd file.\n", myName(), trees->master().userid().c_str());
      dprintfx(D_ALWAYS, "Vantrel will be terminated.\n");
      sigShutdown(1);
    }
  }
  // Limited to a fresh start: a reconfiguration has raised _reconfig_count, a recycled master
  // carries -r, and with -n no daemon will run that needs the central manager.
  if (_reconfig_count == 0 && !_recycled && !_no_daemons) {
    // Every daemon of the host needs the central manager: its first name must be known.
    const StanzaTrees* trees = VtConfig::current();
    std::vector<std::string> cms;
    if (trees) cms = trees->central_manager_list();
    if (cms.empty() || cms.front().empty()) {
      dprintfx(D_ALWAYS, "Cannot get name of Primary Central Manager. Cannot continue.\n");
      sigShutdown(1);
    }
    checkPackageVersions();
  }
  _master_program = c->get_string("MASTER");
  if (_master_program.empty()) {
    VT_ERROR_LOG(0x7E329831, "MASTER not specified in config file. Exiting");
    dprintfx(D_ALWAYS, "MASTER not specified in config file.\n");
    dprintfx(D_ALWAYS, "Vantrel will be terminated\n");
    sigShutdown(1);
  } else if (access(_master_program.c_str(), X_OK) != 0) {
    VT_ERROR_LOG(0x7E329831, "MASTER=%s: cannot execute. Exiting", _master_program.c_str());
    dprintfx(D_ALWAYS, "MASTER=%s: cannot execute, accessx rc = %d, errno = %d\n",
             _master_program.c_str(), -1, errno);
    dprintfx(D_ALWAYS, "Vantrel will be terminated\n");
    sigShutdown(1);
  }
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_executable = %s\n",
           _master_program.c_str());
  if (_master_log.empty()) {
    dprintfx(D_ALWAYS, "MASTER_LOG not specified in config file.\n");
    dprintfx(D_ALWAYS, "Vantrel will be terminated\n");
    sigShutdown(1);
  }
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Master_log = %s\n", _master_log.c_str());
  // A host without a machine stanza can go on, but not when MACHINE_AUTHENTICATE is set.
  bool listed = VtConfig::current() &&
                VtConfig::current()->find(_host_name, VT_MACHINE_STANZA) != nullptr;
  if (listed)
    dprintfx(D_FULLDEBUG, "%s is on the cluster machine list\n", _host_name.c_str());
  else if (c->get_bool("MACHINE_AUTHENTICATE")) {
    dprintfx(D_ALWAYS, "Vantrel cannot continue; this host not in machine list\n");
    sigShutdown(1);
  }
  std::vector<std::string> admins = administrators();
  if (admins.empty()) {
    dprintfx(D_ALWAYS, "VANTREL_ADMIN not specified in config file\n");
    dprintfx(D_ALWAYS, "Vantrel will be terminated\n");
    sigShutdown(1);
  }
  for (const std::string& a : admins)
    dprintfx(D_FULLDEBUG, "%s is a Vantrel administrator \n", a.c_str());
  {
    // The role's state changes under the configuration lock for write.
    static const char* const who = "virtual void Master::init_params()";
    SemaphoreConfig& lock = configuration_lock();
    // The read hold is given up before the write hold is asked for, because a writer would wait
    // for this thread's own read hold. Afterwards the read hold is restored, as the caller will
    // release one.
    lock.v(who);
    lock.p(who);
    _failover_flags = 0;
    cmr_init();
    cm_timer_params();
    lock.v(who);
    lock.pr(who);
  }
  LocalMailer::set_program(c->get_string("MAIL"));
  _publish_obituaries = c->get_bool("PUBLISH_OBITUARIES") ? 1 : 0;
  _obituary_lines = c->get_int("OBITUARY_LOG_LENGTH");
  // Configured in seconds and kept in milliseconds. terminateDaemons uses it as the common time
  // limit for the daemons to end.
  _shutdown_wait_ms = c->get_seconds("MASTER_SHUTDOWN_WAIT") * 1000;
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - PublishObituaries = %d\n",
           _publish_obituaries);
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - Lines = %d\n", _obituary_lines);
  int n = c->get_int("RESTARTS_PER_HOUR");
  dprintfx(D_FULLDEBUG, "CONFIG - Master::init_params - RestartsPerHour = %d\n", n);
  if (n > MAX_RESTARTS_PER_HOUR) {
    n = MAX_RESTARTS_PER_HOUR;
    dprintfx(D_ALWAYS, "Reduced RESTARTS_PER_HOUR to %d\n", n);
  } else if (n < 0) {
    // Logged before n is replaced, so the message shows the configured value.
    dprintfx(D_ALWAYS, "RESTARTS_PER_HOUR = %d is negative; 0 is used.\n", n);
    n = 0;
  }
  _restarts_per_hour = n;
  // One restart is forgiven per period: 10 restarts an hour give 3600000 / 10 = 360000 ms, six
  // minutes. The test for 0 keeps the division defined and uses a fixed period instead.
  _restart_period_ms = n == 0 ? 32767 : 3600000 / n;
  _restart_timer.update_interval(_restart_period_ms);
  policyWarnings(c->value_of("JOB_LIMIT_POLICY"), c->get_int("JOB_ACCT_Q_POLICY"), lines);
  log_lines();
  // START_DAEMONS counts at a fresh start only; setting it to false and reconfiguring does not
  // stop a running master.
  if (_reconfig_count == 0 && !_recycled && !_no_daemons && !c->get_bool("START_DAEMONS")) {
    dprintfx(D_ALWAYS, "START_DAEMONS flag was set to False.  Exiting.\n");
    sigShutdown(1);
  }
  _savelogs_enabled = c->get_bool("SAVELOGS_ENABLED", false);
  start_fs_monitor();
  // Skipped when one of the checks above has begun a shutdown. The call waits for the script to
  // end, or for its time limit.
  if (!shuttingDown()) run_vantrelrc();

  // Tell the central manager when this host runs neither a startd nor a schedd.
  VtConfig* self = VtConfig::find_stanza(string(_host_name.c_str()), VT_MACHINE_STANZA);
  if (self) {
    bool startd = self->get_bool("startd_runs_here");
    bool schedd = self->get_bool("schedd_runs_here");
    // Both answers have been copied into locals, so the stanza's reference can go before they are
    // used.
    self->rel_ref("virtual void Master::init_params()");
    if (!startd && !schedd) {
      dprintfx(D_ALWAYS, "Startd and Schedd are both configured to FALSE, updating Central "
                         "Manager. \n");
      queueNegotiator(new SendCMDaemonsRunsHereOutboundTransaction(0, 0));
    }
  }
  // The configuration database's connections, for the configuration service (opened at
  // the start already, before the configurator ran).
  if (VtConfig::current() && (VtConfig::current()->master().source_flags() & MasterConfig::SOURCE_DB) &&
      !openDatabasePool(VtConfig::current()->master().db()))
    exit(1);
  dprintfx(D_FULLDEBUG, "Leaving Master::init_params\n");
}

// The administrators in configured order, up to the first empty entry: "a", "", "b" gives a alone.
// It takes no lock itself; isAdministrator holds the configuration lock around its call.
std::vector<std::string> Master::administrators() {
  VtCluster* c = VtConfig::this_cluster;
  std::vector<std::string> out;
  if (!c) return out;
  for (const std::string& a : c->get_list("VANTREL_ADMIN")) {
    if (a.empty()) break;
    out.push_back(a);
  }
  return out;
}

namespace {

// This machine's own value of a port keyword, else the cluster's, else the default.
int own_port(const std::string& host, const char* keyword, int fallback) {
  ConfigReadGuard g("int own_port(const std::string&, const char*, int)");
  const StanzaTrees* trees = VtConfig::current();
  VtConfig* self = trees ? trees->find(host, VT_MACHINE_STANZA) : nullptr;
  if (self && self->has_own_value(keyword)) return self->get_int(keyword);
  VtCluster* c = VtConfig::this_cluster;
  // The fallback is used only while there is no cluster stanza at all.
  return c ? c->get_int(keyword) : fallback;
}

}  // namespace

int Master::netprocessStreamPort() { return own_port(_host_name, "MASTER_STREAM_PORT", 9616); }

int Master::netprocessDgramPort() { return own_port(_host_name, "MASTER_DGRAM_PORT", 9617); }

const std::string& Master::listenAddress() {
  // Settled once, as listeners are bound to it. Before a configuration is loaded the result is
  // empty and the flag stays off, so the next call tries again.
  if (!_listen_address_set) {
    ConfigReadGuard g("const std::string& Master::listenAddress()");
    const StanzaTrees* trees = VtConfig::current();
    if (trees) {
      VtConfig* self = trees->find(_host_name, VT_MACHINE_STANZA);
      _listen_address = self ? self->own_address() : std::string();
      _listen_address_set = true;
    }
  }
  return _listen_address;
}

const char* Master::netprocessUnixPath() {
  // Built at the first call that finds a communication directory and then kept. Until then the
  // result is an empty string, not null.
  if (_unix_path.empty()) {
    string& d = commDirectory();
    if (!d.empty()) _unix_path = std::string(d.c_str()) + "/Vantrel_master_stream";
  }
  return _unix_path.c_str();
}

int Master::init_log() {
  if (_log_opened) return 0;
  // Set before the attempt, so a later call returns 0 without opening anything, whatever the first
  // one returned.
  _log_opened = true;
  return VtNetProcess::init_log();
}

void Master::form_logfilename(string& name) { name = _master_log.c_str(); }
string* Master::get_debugflags() { return &_debug_flags; }
int Master::get_max_log_size() {
  VtCluster* c = VtConfig::this_cluster;
  return c ? c->get_int("MAX_MASTER_LOG") : 0;
}

string& Master::commDirectory() {
  string& d = VtNetProcess::commDirectory();
  // One check per process, made when the directory is first known; calls are frequent, and the
  // administrators should get one mail and not one per call.
  static bool checked = false;
  if (!d.empty() && !checked) {
    checked = true;
    // Every daemon's local socket lives there: all of them must reach it.
    struct stat st;
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      int err = errno;
      char text[1024];
      snprintf(text, sizeof text,
               "Access is not permitted for all users to the communication directory %s "
               "specified by the COMM configuration keyword. errno=%d [%s]\n\n",
               d.c_str(), err, strerror(err));
      dprintfx(D_ALWAYS, "%s", text);
      dprintfx(D_ALWAYS, "Reporting communication directory access problem to "
                         "administrators.\n");
      mail_to_admin(kSubject, text, 0);
    }
  }
  return d;
}

void Master::set_sigs() {
  registerSignal(SIGHUP);
  registerSignal(SIGINT);
  registerSignal(SIGQUIT);
  registerSignal(SIGTERM);
}

void Master::startThreads() {
  // Before anything listens: a port this host's daemons need that is taken stops the start.
  if (_reconfig_count == 0 && !_recycled && !_no_daemons && !shuttingDown()) checkStartupPorts();
  // A listener that cannot start ends the function before moveDaemons, so no daemon is started by
  // a master that cannot be reached.
  if (startStreamConnectionThread() < 0) return;
  if (startUnixConnectionThread() < 0) return;
  if (configFromDatabase() && startConfigConnectionThread() < 0) return;
  string err;
  int dport = netprocessDgramPort();
  const std::string& address = listenAddress();
  if (_dgram_listener.start(dport, err, address.c_str()) < 0) {
    startFailure("%s: the datagram listener cannot start on port %d%s%s: %s.\n", myName(),
                 dport, address.empty() ? "" : " of ", address.c_str(), err.c_str());
    return;
  }
  {
    ConfigReadGuard g("virtual void Master::startThreads()");
    moveDaemons();
  }
  // The starting process waits at the other end of this descriptor. It gets its byte after the
  // listeners and daemons have been dealt with and only if no shutdown has begun; the descriptor
  // is then closed and reset, so it is told once.
  if (startup_fd >= 0 && !shuttingDown()) {
    char b = 1;
    if (::write(startup_fd, &b, 1) != 1)
      dprintfx(D_ALWAYS, "%s: the starting process could not be told.\n", myName());
    ::close(startup_fd);
    startup_fd = -1;
  }
}

// ---- peers ----

int Master::identifyPeer(PeerIdentity& peer) {
  static const char* const who = "virtual int Master::identifyPeer(PeerIdentity&)";
  // A machine is attached only to a peer that classify_locked accepted; the result is true when
  // both steps succeeded.
  return PeerCheck::classify_locked(peer, who) && Machine::attach_peer(peer, ownMachine(), who);
}

void Master::releasePeer(PeerIdentity& peer) {
  Machine::release_peer(peer, "virtual void Master::releasePeer(PeerIdentity&)");
}

bool Master::isAdministrator(uid_t uid, std::string& name) {
  // The account is looked up before the configuration lock is taken, since a passwd lookup can be
  // slow. name is filled in even when the answer is false, so the caller can log who asked.
  name = account_name(uid);
  if (name.empty()) return false;
  ConfigReadGuard g("bool Master::isAdministrator(uid_t, std::string&)");
  for (const std::string& a : administrators())
    if (a == name) return true;
  return false;
}

bool Master::peerIsOwnHostDaemon(const PeerIdentity* peer) {
  return peer && PeerCheck::isOwnHostDaemon(*peer, _host_name.c_str());
}

void Master::forwardProtocolReset(const string& name, int version) {
  if (_no_daemons) return;
  for (int slot : {CM, STARTD, SCHEDD, RESD, REGMGR}) {
    bool present;
    {
      // Held for the look at the table only: queueToSlot takes the same lock again for itself.
      Held g(daemon_list_lock, false);
      present = _daemons[slot] != nullptr;
    }
    if (!present) continue;
    dprintfx(D_FULLDEBUG, "ProtocolReset: machine %s, version %d, passed on to slot %d.\n",
             name.c_str(), version, slot);
    if (slot == RESD)
      queueResourceManager(new OutProtocolResetCommand(name, version));
    else
      queueToSlot(slot, new OutProtocolResetCommand(name, version));
  }
}

// True for the one call that turned saving off, which alone mails and logs. Later calls return
// false until reconfigCmd sets the flag to 1 again.
bool Master::disableSavelog(const char* who) {
  // The flag is cleared by the first report only: the mail goes out once.
  int expected = 1;
  if (!_savelog_problem.compare_exchange_strong(expected, 0)) return false;
  char text[512];
  snprintf(text, sizeof text, "%s: 2512-434 There is an error attempting to write to the "
           "SAVELOG directory. Saving log files is disabled.\n", myName());
  mail_to_admin("Vantrel Problem\n", text, 0);
  dprintfx(D_ALWAYS, "%s: There is an error attempting to write to the SAVELOG directory\n", who);
  dprintfx(D_ALWAYS, "%s: Saving log files is disabled\n", who);
  return true;
}

bool Master::peerIsConfiguredHost(const PeerIdentity* peer) {
  if (!peer || !peer->machine) return false;
  // A local peer needs no machine stanza, but user_only excludes it; a remote one must be listed
  // in the configuration in force.
  if (peer->kind() == PeerIdentity::LOCAL) return !peer->user_only();
  ConfigReadGuard g("bool Master::peerIsConfiguredHost(const PeerIdentity*)");
  return VtConfig::current() &&
         VtConfig::current()->find(peer->machine->name().c_str(), VT_MACHINE_STANZA);
}

// ---- the daemon set ----

void Master::runnableDaemons(SimpleVector<int>& runs) {
  static const char* const who = "void Master::runnableDaemons(SimpleVector<int>&)";
  // Slots that nothing below sets stay 0, so startStopReconfig neither starts nor keeps a daemon
  // in them.
  for (int i = 0; i < NUM_DAEMONS; ++i) runs[i] = 0;
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return;
  std::vector<std::string> cms = trees->central_manager_list();
  // The primary, or an alternate that has taken the role over.
  if ((!cms.empty() && Machine::nameCompare(cms[0].c_str(), _host_name.c_str()) == 0) ||
      _cm_state == ROLE_ACTIVE) {
    runs[CM] = 1;
    dprintfx(D_FULLDEBUG, "%s - CM_runs_here = true\n", who);
  }
  // The startd and schedd settings come from this host's own stanza, and without one neither runs
  // here. The KBDD slot follows the cluster's setting.
  if (VtConfig* self = trees->find(_host_name, VT_MACHINE_STANZA)) {
    runs[STARTD] = self->get_bool("startd_runs_here") ? 1 : 0;
    runs[SCHEDD] = self->get_bool("schedd_runs_here") ? 1 : 0;
  }
  if (VtConfig::this_cluster) runs[KBDD] = VtConfig::this_cluster->get_bool("X_RUNS_HERE");
  dprintfx(D_FULLDEBUG, "%s - Startd_runs_here = %s\n", who, runs[STARTD] ? "true" : "false");
  dprintfx(D_FULLDEBUG, "%s - Schedd_runs_here = %s\n", who, runs[SCHEDD] ? "true" : "false");
  dprintfx(D_FULLDEBUG, "%s - Kbdd_runs_here = %s\n", who, runs[KBDD] ? "true" : "false");
}

// Compares the wanted slots with the table: missing daemons are validated and started, present
// ones validated and reconfigured, unwanted ones told to end and moved to removed. Returns 1 when
// every slot went well, a negative value when one failed in that way.
int Master::startStopReconfig(SimpleVector<int>& wanted, UiList<DaemonProcess>& removed) {
  static const char* const who =
      "int Master::startStopReconfig(SimpleVector<int>&, UiList<DaemonProcess>&)";
  int result = 1;
  // The table changes here: written under its lock.
  Held g(daemon_list_lock, true);
  for (int slot = 0; slot < NUM_DAEMONS; ++slot) {
    int a = 1;
    DaemonProcess* d = _daemons[slot];
    bool want = wanted[slot] == 1;
    if (!d && want) {
      d = DaemonProcess::allocateDaemonProcess(slot);
      // This reference belongs to the table. A failed start gives it back at once; otherwise it
      // goes with the object, into the table and later into removed.
      d->get_ref(who);
      a = d->validate();
      if (a <= 0) {
        d->rel_ref(who);
      } else if (d->startDaemonThread() < 0) {
        // Nothing of it runs; the caller stops the host, the others with it.
        d->rel_ref(who);
        a = -1;
      } else {
        _daemons[slot] = d;
        // Remembered for moveDaemons, which sends drains and accounting orders to daemons that
        // have just started.
        _started_slots |= 1u << slot;
      }
    } else if (d && want) {
      // A running daemon whose new settings are refused gets no SIGHUP and stays in the table; the
      // refusal still counts in the result.
      a = d->validate();
      if (a > 0) d->reconfigDaemon();
    } else if (d && !want) {
      d->terminateDaemon();
      // Only the signal is sent under the lock. Waiting for the daemon is left to the caller,
      // after the table is free again.
      removed.insert_last(d);
      _daemons[slot] = nullptr;
    }
    // The first result other than 1 is kept, and a negative one replaces it: 0 then -1 gives -1,
    // and -1 then 0 stays -1.
    if (a != 1 && (result == 1 || a < 0)) result = a;
  }
  return result;
}

void Master::moveDaemons() {
  UiList<DaemonProcess> removed;
  int result = 1;
  {
    // Held for read across the whole start. sigShutdown needs this lock for write, so a shutdown
    // either comes first and nothing is started, or comes after and terminateDaemons finds every
    // new daemon in the table. The table's lock is taken inside this one, and that order has to
    // stay.
    Held s(shutting_down_lock, false);
    if (!_shutting_down) {
      SimpleVector<int> wanted(0, 5);
      runnableDaemons(wanted);
      result = startStopReconfig(wanted, removed);
    }
  }
  while (DaemonProcess* d = removed.delete_first()) reapDaemon(d);
  // A schedd or startd started while a drain is held for it (a file system short of space
  // when the monitors were checked before it ran, or the administrator's) gets the drain
  // now: the queue tries it while the daemon comes up.
  uint32_t started;
  {
    // Read and cleared in one step, so a start is followed up by one caller only, even when two
    // run here at once.
    Held g(daemon_list_lock, true);
    started = _started_slots;
    _started_slots = 0;
  }
  // Control commands name their target by number: 1 is the schedd and 4 the startd.
  for (int target : {1, 4}) {
    int slot = target == 1 ? SCHEDD : STARTD;
    if ((started & (1u << slot)) && drainHolders(target) > 0 && !shuttingDown()) {
      dprintfx(D_ALWAYS, "The %s started while it is held drained: it is drained.\n",
               target == 1 ? "schedd" : "startd");
      sendDrainCommand(target);
    }
  }
  // Likewise its accounting, which a schedd starts with as ACCT says.
  if ((started & (1u << SCHEDD)) && accountingHolders() > 0 && !shuttingDown()) {
    dprintfx(D_ALWAYS, "The schedd started while its history directory is short of space: its "
             "accounting is turned off.\n");
    enableAccounting(0);
  }
  // A negative result ends the master with status 1, and the daemons that did start are stopped by
  // that shutdown.
  if (result < 0) {
    dprintfx(D_ALWAYS, "Vantrel will be terminated.\n");
    sigShutdown(1);
  } else if (result == 0) {
    dprintfx(D_ALWAYS, "Vantrel will be not be terminated.\n");
  }
}

DaemonProcess* Master::daemonAt(int slot) {
  if (slot < 0 || slot >= NUM_DAEMONS) return nullptr;
  Held g(daemon_list_lock, false);
  DaemonProcess* d = _daemons[slot];
  // The caller's reference is taken while the table is locked, so the object cannot lose its last
  // one between lookup and use. The caller must give it back with rel_ref; an empty or invalid
  // slot returns null.
  if (d) d->get_ref("DaemonProcess* Master::daemonAt(int)");
  return d;
}

void Master::decrementRestartCounts() {
  Held g(daemon_list_lock, false);
  for (DaemonProcess* d : _daemons)
    if (d) d->decrementRestartCount();
}

// Rereads the configuration and applies it. The caller holds the configuration lock for read and
// gets it back held for read, though it was released in between: pointers into the configuration
// taken before this call must not be used after it.
void Master::reconfigCmd() {
  static const char* const who = "void Master::reconfigCmd()";
  // Raised first, because init_params takes 0 for a fresh start and would repeat the start-up
  // checks.
  ++_reconfig_count;
  // A new configuration: the next save-log problem is mailed again.
  _savelog_problem = 1;
  // A database configuration is read again by the configurator, which rewrites the
  // segment and hands over new raw buffers; the statistics are taken before it reads.
  VtConfigStats taken;
  bool have_stats = false;
  // Stays -1 for a configuration that does not come from the database, so no change times are
  // stored below.
  int refreshed = -1;
  {
    MasterConfig now;
    std::vector<std::string> errors;
    if (now.read(MasterConfig::file_path(), errors) && (now.source_flags() & MasterConfig::SOURCE_DB)) {
      std::string why;
      if (openDatabasePool(now.db())) have_stats = collectConfigStats(now, taken, why);
      refreshed = refreshRawBuffers();
    }
  }
  // The caller holds the configuration lock for read: it is given up for the reread.
  SemaphoreConfig& lock = configuration_lock();
  lock.v(who);
  lock.p(who);
  // An alternate that holds the central manager role gives it back first.
  if ((_failover_flags & CM_ALTERNATE) && _cm_state == ROLE_ACTIVE) exit_CM_state(0);
  VtConfig reader;
  // A failed read does not end the reconfiguration: the steps below run again on the configuration
  // that stayed in force.
  if (reader.read() < 0)
    dprintfx(D_ALWAYS, "%s: the configuration could not be read again; the one in force "
             "stays.\n", myName());
  else if (refreshed == 0 && have_stats)
    setConfigStats(taken);
  readSettings();
  // Comes after readSettings, which may have changed the ports that the destinations are made
  // from.
  if (ownMachine()) ownMachine()->refreshDestinations();
  lock.v(who);
  lock.pr(who);
  init_params();
  moveDaemons();
  // No resource manager role runs here: only a take-over arms the schedd-list timer again.
  _schedd_host_timer.update_interval(0);
}

void Master::handleSighup() {
  dprintfx(D_ALWAYS, "Received SIGHUP. Rereading configuration files...\n");
  // Provides the read hold that reconfigCmd gives up and takes back.
  ConfigReadGuard g("virtual void Master::handleSighup()");
  reconfigCmd();
}

void Master::handleSigint() {
  dprintfx(D_ALWAYS, "Received SIGINT. Killing and restarting all daemons...\n");
  // Done on a thread of its own, because stopping the daemons can take the whole shutdown wait and
  // the signal handling should go on meanwhile.
  int rc = Thread::start(Thread::default_attrs, &Master::sigintShutdownRestart, this, 0,
                         "Master::sigintShutdownRestart");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown-restart thread. rc = %d\n", rc);
    sigShutdown(1);
  }
}

void Master::sigintShutdownRestart(void* self) {
  Master* m = static_cast<Master*>(self);
  // terminateDaemons empties the table, so moveDaemons then finds each wanted slot free and starts
  // a new daemon in it. _shutting_down is not set on this path, or moveDaemons would start
  // nothing.
  m->terminateDaemons();
  m->terminateUserProcesses();
  // Taken only now, so the wait for the daemons does not hold up a writer of the configuration.
  ConfigReadGuard g("static void Master::sigintShutdownRestart(void*)");
  m->moveDaemons();
}

void Master::handleSigterm() {
  dprintfx(D_ALWAYS, "Received SIGTERM, shutting down master...\n");
  sigShutdown(0);
}

void Master::handleSigquit() {
  dprintfx(D_ALWAYS, "Received SIGQUIT, shutting down master...\n");
  sigShutdown(0);
}

void Master::shutdownCmd() {
  dprintfx(D_ALWAYS, "Master shutting down now.\n");
  sigShutdown(0);
}

bool Master::shuttingDown() {
  Held g(shutting_down_lock, false);
  return _shutting_down != 0;
}

// Begins an orderly stop and returns; the caller keeps running and must expect that. The first
// call settles the exit status, and later ones do nothing.
void Master::sigShutdown(int exit_code) {
  {
    Held g(shutting_down_lock, true);
    if (_shutting_down) return;
    _shutting_down = 1;
    _exit_code = exit_code;
  }
  int rc = Thread::start(Thread::default_attrs, &Master::startShutdown, this, 0,
                         "Master::startShutdown");
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new shutdown thread. rc = %d\n", rc);
    // No orderly stop is possible: the daemons' groups are killed, then the process ends.
    Held g(daemon_list_lock, false);
    for (DaemonProcess* d : _daemons)
      if (d) d->killGroup();
    if (Printer* p = Printer::defPrinter()) p->flushPrint();
    ::_exit(1);
  }
}

void Master::startShutdown(void* self) {
  Master* m = static_cast<Master*>(self);
  // The timers are disarmed first, so that no tick does work on daemons that are being stopped.
  // The user processes get SIGTERM and are not waited for.
  m->_restart_timer.update_interval(0);
  m->_cmr_timer.update_interval(0);
  m->_schedd_host_timer.update_interval(0);
  if (m->_fs_timer) m->_fs_timer->update_interval(0);
  m->_dgram_listener.stop();
  m->terminateDaemons();
  m->terminateUserProcesses();
  m->finalShutdown();
}

void Master::finalShutdown() {
  int code;
  {
    Held g(shutting_down_lock, false);
    code = _exit_code;
  }
  dprintfx(D_ALWAYS, "%s: shutting down with status %d.\n", myName(), code);
  VtNetProcess::shutdown();
  // _exit runs no destructors or exit handlers, so buffered log lines would be lost without this
  // flush.
  if (Printer* p = Printer::defPrinter()) p->flushPrint();
  ::_exit(code);
}

// Stops in the calling thread and does not return, unlike sigShutdown. If a shutdown is already
// under way it ends the process at once, and a code of 0 then becomes 1, so that a cut-short stop
// does not look like success.
void Master::exit(int code) {
  bool was;
  {
    Held g(shutting_down_lock, true);
    was = _shutting_down != 0;
    if (!was) {
      _shutting_down = 1;
      _exit_code = code;
    }
  }
  if (was) {
    dprintfx(D_ALWAYS, "Master::exit() called during shutdown, exiting immediately.\n");
    if (Printer* p = Printer::defPrinter()) p->flushPrint();
    ::_exit(code ? code : 1);
  }
  terminateDaemons();
  finalShutdown();
}

void Master::terminateDaemons() {
  static const char* const who = "void Master::terminateDaemons()";
  UiList<DaemonProcess> stopped;
  {
    // The daemons leave the table in one locked step, so other threads no longer find them, and
    // the waits below run without the lock. The table's references move to stopped.
    Held g(daemon_list_lock, true);
    for (DaemonProcess*& d : _daemons) {
      if (!d) continue;
      d->terminateDaemon();
      stopped.insert_last(d);
      d = nullptr;
    }
  }
  // A bounded wait for all, then SIGKILL to the groups of those still running: the groups
  // are the ones made for these daemons and no others.
  int64_t deadline = monotonic_ms() + _shutdown_wait_ms;
  UiList<DaemonProcess>::cursor_t cur = nullptr;
  while (DaemonProcess* d = stopped.next(cur)) {
    int64_t left = deadline - monotonic_ms();
    if (!d->waitEnded(left > 0 ? static_cast<int>(left) : 0)) d->killGroup();
  }
  while (DaemonProcess* d = stopped.delete_first()) {
    // A second wait, now for the watcher to notice the end of a killed group, before the reference
    // is given up.
    d->waitEnded(_shutdown_wait_ms);
    d->rel_ref(who);
  }
}

// Replaces the process image with the configured master program. It returns only if that failed or
// if a shutdown was already under way.
void Master::restart_master() {
  {
    Held g(shutting_down_lock, true);
    if (_shutting_down) return;
    // Claimed like a shutdown, so that moveDaemons starts nothing and no other stop runs while the
    // daemons are being ended.
    _shutting_down = 1;
  }
  std::string program;
  {
    ConfigReadGuard g("void Master::restart_master()");
    // Copied under the lock, as a reconfiguration may replace the string.
    program = _master_program;
  }
  _cmr_timer.update_interval(0);
  _dgram_listener.stop();
  VtNetProcess::shutdown();
  terminateDaemons();
  // The options the master was started with, and -r.
  std::vector<std::string> args = {myName()};
  for (const std::string& o : _options) args.push_back(o);
  // A master started with -f -n is executed with -f -n -r. The -r tells the new one to skip the
  // checks of a fresh start.
  args.push_back("-r");
  std::vector<char*> argv;
  // The pointers lead into args, so args must have its final size before this loop.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  dprintfx(D_ALWAYS, "%s: recycling: executing %s.\n", myName(), program.c_str());
  if (Printer* p = Printer::defPrinter()) p->flushPrint();
  execv(program.c_str(), argv.data());
  // Reached only when execv failed. errno is saved at once, because logging can change it.
  int err = errno;
  dprintfx(D_ALWAYS, "Error: Exec of \"%s\" on \"%s\" failed - errno = %d. Vantrel will be "
           "terminated.\n", myName(), _host_name.c_str(), err);
  {
    Held g(shutting_down_lock, true);
    // Given back so that sigShutdown can claim the shutdown for itself; with the flag still set it
    // would return without doing anything.
    _shutting_down = 0;
  }
  sigShutdown(1);
}

// ---- mail ----

void Master::mail_to_admin(const char* subject, const char* text, int lines) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_to_admin\n");
  std::vector<std::string> admins = administrators();
  // With nobody to write to, the mail is dropped without a log line.
  if (admins.empty()) return;
  std::string to;
  for (const std::string& a : admins) to += a + " ";
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
  LocalMailer mailer;
  if (mailer.initialize(to, "", subject) != 0) return;
  mailer.append_line("%s\n\n", text);
  if (lines > 0) {
    mailer.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines,
                       _master_log.c_str());
    // The log read below is the master's own, so lines still in the buffer are written out first
    // and appear in the mail.
    if (Printer* p = Printer::defPrinter()) p->flushPrint();
    bool opened = false;
    for (const std::string& l : tail_lines(_master_log, lines, opened))
      mailer.append_line("%s\n", l.c_str());
    if (!opened) {
      dprintfx(D_ALWAYS, "Can't open %s\n", _master_log.c_str());
      mailer.append_line("Can't open %s\n", _master_log.c_str());
    }
    mailer.append_line("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines,
                       _master_log.c_str());
  }
  mailer.send();
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_to_admin\n");
}

// Mails how a daemon ended, with the end of its log. status is the raw value from wait: 9 means
// killed by signal 9, and 256 means exited with status 1. Nothing is sent when PUBLISH_OBITUARIES
// is off or no administrator is named.
void Master::obituary(int status, const std::string& name, const std::string& path,
                      const std::string& log) {
  dprintfx(D_FULLDEBUG, "Entering Master::obituary\n");
  std::vector<std::string> admins = administrators();
  if (_publish_obituaries && !admins.empty()) {
    std::string to;
    for (const std::string& a : admins) to += a + " ";
    dprintfx(D_FULLDEBUG, "Sending obituary to %s\n", to.c_str());
    LocalMailer mailer;
    if (mailer.initialize(to, "", kSubject) == 0) {
      if (WIFSIGNALED(status))
        mailer.append_line("\"%s\" on \"%s\" died due to signal %d\n\n", name.c_str(),
                           _host_name.c_str(), WTERMSIG(status));
      else
        mailer.append_line("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n",
                           name.c_str(), path.c_str(), _host_name.c_str(), WEXITSTATUS(status));
      mailer.append_line("***** The last %d lines of the \"%s\" logfile follow: *****\n\n",
                         _obituary_lines, log.c_str());
      bool opened = false;
      for (const std::string& l : tail_lines(log, _obituary_lines, opened))
        mailer.append_line("%s\n", l.c_str());
      if (!opened) {
        dprintfx(D_ALWAYS, "Can't open %s\n", log.c_str());
        mailer.append_line("Can't open %s\n", log.c_str());
      }
      mailer.append_line("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n",
                         _obituary_lines, log.c_str());
      mailer.send();
    }
  }
  dprintfx(D_FULLDEBUG, "Leaving Master::obituary\n");
}

// Reports by mail and, when there is an administrator, in the log. It stops nothing itself,
// although the text announces the end; that is left to the caller.
void Master::mail_exceeded_restarts_per_hour(const char* name) {
  dprintfx(D_FULLDEBUG, "Entering Master::mail_exceeded_restarts_per_hour\n");
  std::vector<std::string> admins = administrators();
  if (admins.empty()) return;
  std::string to;
  for (const std::string& a : admins) to += a + " ";
  dprintfx(D_FULLDEBUG, "Sending mail to %s\n", to.c_str());
  LocalMailer mailer;
  if (mailer.initialize(to, "", kSubject) == 0) {
    mailer.append_line("HELP!\n\n");
    mailer.append_line("The Vantrel_master Daemon on [%s] has exceeded %d restarts/hour for "
                       "[%s]\n", _host_name.c_str(), _restarts_per_hour, name);
    mailer.append_line("Vantrel will be terminated.\n");
    mailer.send();
  }
  dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
  dprintfx(D_ALWAYS, "Vantrel will be terminated.\n");
  dprintfx(D_FULLDEBUG, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

// ---- the administrator's start-up script ----

// Runs "<home>/.vtrc" of the administrator user (VantrelUserid, never root): only a regular
// file owned by that user and writable by nobody else, executed directly (no shell) as that
// user with a fixed environment. A root master changes to the user with setgid, the user's
// groups and setuid, each checked; any other master runs it only when it is that user.
int Master::run_vantrelrc() {
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return 0;
  const std::string& user = trees->master().userid();
  Credential cred;
  if (cred.initialize(user) != 0 || cred.home().empty()) return 0;
  std::string path = cred.home() + "/.vtrc";
  struct stat st;
  // A missing script is the usual case and is passed over without a message; only a script that
  // exists can be refused.
  if (lstat(path.c_str(), &st) != 0) return 0;
  if (const char* why = vtrcRefusal(path, cred.uid())) {
    dprintfx(D_ALWAYS, "%s: %s is not run: %s (it must be a regular file owned by %s and "
             "writable by nobody else).\n", myName(), path.c_str(), why, user.c_str());
    return -1;
  }
  bool root = geteuid() == 0;
  if (!root && geteuid() != cred.uid()) {
    dprintfx(D_ALWAYS, "%s: %s is not run: the master runs neither as root nor as %s.\n",
             myName(), path.c_str(), user.c_str());
    return -1;
  }
  std::vector<std::string> env = {DefaultPath, "HOME=" + cred.home(), "USER=" + user,
                                  "LOGNAME=" + user, "SHELL=/bin/sh"};
  // The process object lives on this stack and refers to cred, so the function must not return
  // while the child still runs.
  VtrcProcess p(path, cred, root, env);
  if (ProcessMgr::instance().fork(&p) < 0) {
    dprintfx(D_ALWAYS, "%s: %s cannot be started.\n", myName(), path.c_str());
    return -1;
  }
  int status = 0;
  if (!p.timed_wait(VTRC_WAIT_MS, status)) {
    dprintfx(D_ALWAYS, "%s: %s did not end within %d seconds; it is killed.\n", myName(),
             path.c_str(), VTRC_WAIT_MS / 1000);
    ::kill(p.pid(), SIGKILL);
    // SIGKILL cannot be ignored, so this wait ends; it also collects the child, which would
    // otherwise remain as a zombie.
    status = p.wait();
  }
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // 120 to 123 are the credential codes 1 to 4 plus the 119 that child_main adds.
  if (rc >= 120 && rc <= 123)
    dprintfx(D_ALWAYS, "%s: %s is not run as %s: %s.\n", myName(), path.c_str(), user.c_str(),
             Credential::errorMsg(rc - 119));
  else
    dprintfx(D_FULLDEBUG, "%s: %s ended with status %d.\n", myName(), path.c_str(), rc);
  return rc;
}

const char* Master::vtrcRefusal(const std::string& path, uid_t owner) {
  // Comes before the file is looked at: with root as the configured user, no owner or mode makes
  // the script acceptable.
  if (owner == 0) return "it would run as root";
  struct stat st;
  // lstat does not follow links, so a symbolic link fails the regular-file test even when its
  // target would pass.
  if (lstat(path.c_str(), &st) != 0) return "it cannot be examined";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != owner) return "it belongs to another user";
  // Mode 0744 passes, 0764 and 0746 are refused: anyone else with write permission could decide
  // what runs as this user.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "others may write it";
  return nullptr;
}

// ---- central manager notices ----

int Master::write_cm_rec(const std::string& dir, const std::string& name) {
  if (dir.empty()) return -1;
  std::string path = dir + "/Vantrel_CM";
  // The temporary file lies in the same directory, as rename works only within one file system.
  // Readers then find either the old record or the complete new one.
  std::string tmp = path + ".XXXXXX";
  // mkostemp replaces the X's in tmp itself, so the later rename and unlink use the real name.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    dprintfx(D_ALWAYS, "Cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    return -1;
  }
  // mkostemp creates the file for its owner alone; the record is meant to be readable by others.
  bool ok = ::fchmod(fd, 0644) == 0;
  // ok stands last in these lines, so each step runs even after a failure and the descriptor is
  // always closed. The name is written without a line end.
  ok = ::write(fd, name.data(), name.size()) == static_cast<ssize_t>(name.size()) && ok;
  // Forced to disk before the rename, so that after a crash the final name does not lead to an
  // empty file.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    dprintfx(D_ALWAYS, "Cannot write %s: %s\n", path.c_str(), strerror(errno));
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

void Master::changeLastKnownCM(const std::string& name) {
  // The name in memory and the queue's target change first, and they stay changed when the record
  // cannot be written.
  _last_known_cm = name;
  CentralManagerQueue::setCentralManager(name);
  dprintfx(D_ALWAYS, "Switching central manager to %s\n", name.c_str());
  write_cm_rec(_log_dir, name);
}

void Master::sendLocalCMnotifications() {
  // The read hold keeps both slots from being emptied between the test and the queueing.
  Held g(daemon_list_lock, false);
  if (!ownMachine()) return;
  if (_daemons[STARTD]) ownMachine()->queueStartd(new CMnotifyStreamCommandOut(_last_known_cm));
  if (_daemons[SCHEDD]) ownMachine()->queueSchedd(new CMnotifyStreamCommandOut(_last_known_cm));
}

void Master::sendCMnotifications() {
  const StanzaTrees* trees = VtConfig::current();
  if (!trees) return;
  std::vector<std::string> cms = trees->central_manager_list();
  // The alternates behind this host, then the local daemons, then every other machine.
  bool behind = false;
  // With candidates a, b, c and b as this host, only c is told: a stands before it in the list,
  // and the last loop passes over candidates. A host that is not in the list tells no candidate.
  for (const std::string& c : cms) {
    if (Machine::nameCompare(c.c_str(), _host_name.c_str()) == 0) {
      behind = true;
      continue;
    }
    if (!behind) continue;
    if (Machine* m = Machine::get_machine(c.c_str())) {
      dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", c.c_str(),
               _last_known_cm.c_str());
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
        vm->queueStreamMaster(new CMnotifyStreamCommandOut(_last_known_cm));
      // get_machine gave a reference for this round, and it is returned whether or not a notice
      // was queued.
      m->rel_ref("void Master::sendCMnotifications()");
    }
  }
  sendLocalCMnotifications();
  for (VtConfig* stanza : trees->machine_list()) {
    const std::string n = stanza->name().c_str();
    bool candidate = false;
    for (const std::string& c : cms)
      if (Machine::nameCompare(c.c_str(), n.c_str()) == 0) candidate = true;
    // Candidates were dealt with above, and this host's daemons have had their notice from
    // sendLocalCMnotifications.
    if (candidate || Machine::nameCompare(n.c_str(), _host_name.c_str()) == 0) continue;
    if (Machine* m = Machine::get_machine(n.c_str())) {
      dprintfx(D_FULLDEBUG, "Notifying %s, that central manager is %s\n", n.c_str(),
               _last_known_cm.c_str());
      if (VtMachine* vm = dynamic_cast<VtMachine*>(m))
        vm->queueStreamMaster(new CMnotifyStreamCommandOut(_last_known_cm));
      m->rel_ref("void Master::sendCMnotifications()");
    }
  }
}

int Master::queueNegotiator(OutboundTransAction* tx) {
  return _negotiator_queue.enqueue(tx, "int Master::queueNegotiator(OutboundTransAction*)");
}

// ---- control actions ----

void Master::queueToSlot(int slot, OutboundTransAction* tx) {
  static const char* const who = "void Master::queueToSlot(int, OutboundTransAction*)";
  bool present;
  {
    Held g(daemon_list_lock, false);
    present = _daemons[slot] != nullptr;
  }
  VtMachine* self = ownMachine();
  if (!present || !self) {
    // A new transaction has no holder yet. Taking a reference and giving it back releases an order
    // that no queue took.
    tx->get_ref(who);
    tx->rel_ref(who);
    return;
  }
  if (slot == STARTD)
    self->queueStartd(tx);
  else if (slot == SCHEDD)
    self->queueSchedd(tx);
  else if (slot == CM)
    queueNegotiator(tx);
  else {
    tx->get_ref(who);
    tx->rel_ref(who);
  }
}

// Target 4 is the startd and 1 the schedd; any other number sends nothing. queueToSlot drops the
// order when that daemon is not in the table.
void Master::sendDrainCommand(int target) {
  if (_no_daemons) return;
  if (target == 4) queueToSlot(STARTD, new MasterControlCommandOut(45));
  if (target == 1) queueToSlot(SCHEDD, new MasterControlCommandOut(45));
}

void Master::sendResumeCommand(int target) {
  if (_no_daemons) return;
  if (target == 4) queueToSlot(STARTD, new MasterControlCommandOut(46));
  if (target == 1) queueToSlot(SCHEDD, new MasterControlCommandOut(46));
}

namespace {

// Maps targets 1 and 4 to places 0 and 1 in _drain_holders. -1 marks any other target, and it must
// be tested before it is used as an index.
int drain_index(int target) { return target == 1 ? 0 : target == 4 ? 1 : -1; }
const char* drain_target_name(int target) { return target == 1 ? "schedd" : "startd"; }

}  // namespace

bool Master::drainFor(int target, const void* holder) {
  int i = drain_index(target);
  if (i < 0 || _no_daemons) return false;
  {
    MutexGuard g(_drain_lock);
    std::vector<const void*>& h = _drain_holders[i];
    // A holder is listed once however often it asks, so a single resume removes it. The pointer
    // serves as an identity and is never followed here.
    if (std::find(h.begin(), h.end(), holder) == h.end()) h.push_back(holder);
  }
  // Sent after the lock is released, and sent again for a holder already listed.
  sendDrainCommand(target);
  return true;
}

// A drain ends when its last holder lets go. With the administrator and one threshhold holding,
// the threshhold's resume removes its entry and sends nothing, while the administrator's resume is
// sent even if threshholds still hold. True means that a resume was sent.
bool Master::resumeFor(int target, const void* holder) {
  int i = drain_index(target);
  if (i < 0 || _no_daemons) return false;
  bool others;
  {
    MutexGuard g(_drain_lock);
    std::vector<const void*>& h = _drain_holders[i];
    auto it = std::find(h.begin(), h.end(), holder);
    bool held = it != h.end();
    if (held) h.erase(it);
    others = !h.empty();
    // A threshhold that holds no drain resumes nothing.
    if (holder != ADMINISTRATOR && !held) return false;
  }
  // The administrator's resume is the administrator's to give; a threshhold's waits for
  // every other holder.
  if (holder != ADMINISTRATOR && others) {
    // drainHeldByAdministrator takes _drain_lock itself, so this must stay outside the block
    // above.
    dprintfx(D_ALWAYS, "The %s stays drained: it is drained by %s.\n", drain_target_name(target),
             drainHeldByAdministrator(target) ? "the administrator" : "another file system");
    return false;
  }
  sendResumeCommand(target);
  return true;
}

bool Master::drainHeldByAdministrator(int target) {
  int i = drain_index(target);
  if (i < 0) return false;
  MutexGuard g(_drain_lock);
  const std::vector<const void*>& h = _drain_holders[i];
  return std::find(h.begin(), h.end(), ADMINISTRATOR) != h.end();
}

size_t Master::drainHolders(int target) {
  int i = drain_index(target);
  if (i < 0) return 0;
  MutexGuard g(_drain_lock);
  return _drain_holders[i].size();
}

// Drops the drains held by threshholds when their monitors are replaced: the old objects would
// never come back to release them.
void Master::releaseThreshholdDrains() {
  for (int target : {1, 4}) {
    bool resume = false;
    {
      MutexGuard g(_drain_lock);
      std::vector<const void*>& h = _drain_holders[drain_index(target)];
      size_t before = h.size();
      h.erase(std::remove_if(h.begin(), h.end(), [](const void* p) { return p != ADMINISTRATOR; }),
              h.end());
      // Resumes only if threshholds were the sole holders: two threshholds leave an empty list,
      // but one threshhold and the administrator leave the drain in place, and a list that was
      // empty before needs no order.
      resume = before > 0 && h.empty();
    }
    if (resume) {
      dprintfx(D_ALWAYS, "The file system monitors are built again: the %s they drained is "
               "resumed.\n", drain_target_name(target));
      sendResumeCommand(target);
    }
  }
}

void Master::sendFlushCommand() { queueNegotiator(new MasterControlCommandOut(47)); }

void Master::sendSuspendCommand() { queueToSlot(STARTD, new MasterControlCommandOut(48)); }

void Master::sendRequestToStartd(int code, const CtlParms& request) {
  queueToSlot(STARTD, new MasterRequestCommandOut(code, request));
}

void Master::sendDrainClassCommand(int target, const CtlParms& request) {
  // An empty first name counts as an empty list, so the startd is not sent an order without a
  // class.
  if (request.names.empty() || request.names.front().empty()) {
    dprintfx(D_ALWAYS, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n");
    return;
  }
  if (target != 4) {
    dprintfx(D_FULLDEBUG, "Unknown destination for the DRAINCLASS command \n");
    return;
  }
  sendRequestToStartd(85, request);
}

void Master::sendResumeClassCommand(int target, const CtlParms& request) {
  if (request.names.empty() || request.names.front().empty()) {
    dprintfx(D_ALWAYS,
             "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n");
    return;
  }
  if (target != 4) {
    dprintfx(D_FULLDEBUG, "Unknown destination for the RESUMECLASS command \n");
    return;
  }
  sendRequestToStartd(86, request);
}

void Master::sendDumplogsCommand() {
  if (_no_daemons) return;
  if (Printer* p = Printer::defPrinter()) p->flushPrint();
  // The master's own buffer was written out above. An order for a slot without a daemon is dropped
  // by queueToSlot, so the table need not be looked at here.
  for (int slot : {CM, SCHEDD, STARTD}) queueToSlot(slot, new MasterControlCommandOut(170, 0));
}

// ---- user processes ----

void Master::addUserProcess(MasterUserProcess* p) {
  // The list's own reference, taken before the process can be found there; removeUserProcess gives
  // it back.
  p->get_ref("void Master::addUserProcess(MasterUserProcess*)");
  Held g(user_process_list_lock, true);
  _user_processes.insert_last(p);
}

void Master::removeUserProcess(MasterUserProcess* p) {
  bool listed;
  {
    Held g(user_process_list_lock, true);
    listed = _user_processes.delete_elem(p) != nullptr;
  }
  // Given back only if the process was still listed, so a second removal does no harm. It happens
  // outside the lock, because this may be the last reference.
  if (listed) p->rel_ref("void Master::removeUserProcess(MasterUserProcess*)");
}

// Stops the checkpoint of one step. True means that a matching process was found, even if it had
// no pid yet and got no signal.
bool Master::abortCkptProcess(const std::string& step_id, bool limit_exceeded) {
  Held g(user_process_list_lock, false);
  UiList<MasterUserProcess>::cursor_t cur = nullptr;
  while (MasterUserProcess* p = _user_processes.next(cur)) {
    if (p->type() != 1 || p->stepId() != step_id) continue;
    dprintfx(D_ALWAYS, "CKPT: ABORT checkpoint for step %s. Sending SIGINT to pid %d.\n",
             step_id.c_str(), static_cast<int>(p->pid()));
    // Set before the signal goes out, so the mark is already there when the process ends.
    if (limit_exceeded) p->setLimitExceeded();
    // kill with pid 0 would signal the master's own process group, and a negative pid another
    // group, hence the test.
    if (p->pid() > 0) ::kill(p->pid(), SIGINT);
    return true;
  }
  return false;
}

void Master::terminateUserProcesses() {
  Held g(user_process_list_lock, false);
  UiList<MasterUserProcess>::cursor_t cur = nullptr;
  while (MasterUserProcess* p = _user_processes.next(cur)) {
    if (p->pid() <= 0) continue;
    dprintfx(D_ALWAYS, "%s: Sending SIGTERM to pid %lld.\n", __PRETTY_FUNCTION__,
             static_cast<long long>(p->pid()));
    ::kill(p->pid(), SIGTERM);
  }
}

std::string Master::starterProgram() {
  ConfigReadGuard g("std::string Master::starterProgram()");
  VtCluster* c = VtConfig::this_cluster;
  if (!c) return std::string();
  // Without a starter the startd runs the steps itself: its program is the starter's.
  std::string starter = c->get_string("STARTER");
  return starter.empty() ? c->get_string("STARTD") : starter;
}

// ---- the active schedds ----

void Master::setActiveSchedds(SimpleVector<VtMachine*>& list) {
  static const char* const who = "void Master::setActiveSchedds(SimpleVector<VtMachine*>&)";
  if (list.size() == 0) return;
  SimpleVector<VtMachine*> old(0, 5);
  {
    Held g(_active_schedd_lock, true);
    old = _active_schedds;
    _active_schedds = list;
  }
  list.clear();
  // The old entries are released after the lock, since giving up a last reference can run a
  // destructor.
  for (int i = 0; i < old.size(); ++i) old[i]->rel_ref(who);
}

std::vector<std::string> Master::getActiveSchedds() {
  std::vector<std::string> out;
  Held g(_active_schedd_lock, false);
  for (int i = 0; i < _active_schedds.size(); ++i)
    out.push_back(_active_schedds[i]->name().c_str());
  return out;
}

std::vector<std::string> Master::getActivePublicSchedds() {
  // Names are copied out first, so the schedd list's lock and the configuration lock are held one
  // after the other and never together. is_public runs parallel to names.
  std::vector<std::string> names = getActiveSchedds();
  std::vector<bool> is_public;
  {
    ConfigReadGuard g("std::vector<std::string> Master::getActivePublicSchedds()");
    const StanzaTrees* trees = VtConfig::current();
    for (const std::string& n : names) {
      VtConfig* stanza = trees ? trees->find(n, VT_MACHINE_STANZA) : nullptr;
      is_public.push_back(stanza && stanza->get_bool("public_schedd"));
    }
  }
  // The index moves under the list's write lock: two requests never start at one place.
  Held g(_active_schedd_lock, true);
  return rotatePublicSchedds(names, is_public, _public_schedd_index);
}

// Returns the public schedds in an order that starts one further at each call. For A, B, C with A
// and C public and index 0, the search starts at B, finds C, sets index to 2 and returns C, A; the
// next call wraps round to 0 and returns A, C.
std::vector<std::string> Master::rotatePublicSchedds(const std::vector<std::string>& names,
                                                     const std::vector<bool>& is_public,
                                                     int& index) {
  std::vector<std::string> out;
  int n = static_cast<int>(names.size());
  if (++index >= n) index = 0;
  if (n < 1) {
    // -1 makes the next call's increment start at place 0.
    index = -1;
    return out;
  }
  int found = -1;
  for (int k = 0; k < n && found < 0; ++k) {
    int j = (index + k) % n;
    // A name without an entry in is_public counts as not public.
    if (j < static_cast<int>(is_public.size()) && is_public[static_cast<size_t>(j)]) found = j;
  }
  if (found < 0) {
    index = -1;
    return out;
  }
  index = found;
  for (int k = 0; k < n; ++k) {
    int j = (found + k) % n;
    if (j < static_cast<int>(is_public.size()) && is_public[static_cast<size_t>(j)])
      out.push_back(names[static_cast<size_t>(j)]);
  }
  return out;
}

// Takes the transaction over like the other queue functions but has no destination for it: the
// order is logged and released, and the result is 0.
int Master::queueResourceManager(OutboundTransAction* tx) {
  static const char* const who = "int Master::queueResourceManager(OutboundTransAction*)";
  dprintfx(D_ALWAYS, "No resource manager is available; transaction %d is not sent and the "
           "active schedd list stays as it is.\n", tx->code());
  tx->get_ref(who);
  tx->rel_ref(who);
  return 0;
}
