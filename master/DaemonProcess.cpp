#include "master/DaemonProcess.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "config/VtCluster.h"
#include "log/NorixErrorLog.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "master/Master.h"
#include "sync/ProcessMgr.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_FULLDEBUG = D_CONFIG;

// Holds a daemon's own lock for write for a scope.
struct Held {
  explicit Held(Semaphore& s) : sem(s) { sem.p(); }
  ~Held() { sem.v(); }
  Semaphore& sem;
};

struct SlotSettings {
  const char* name;        // program name (argv[0] and messages)
  const char* program;     // keyword of the program path
  const char* log;         // keyword of the log file
  const char* log_file;    // file in LOG when the log keyword is unset
  const char* extra;       // keyword of the -C directory, or null
};

const SlotSettings kSlots[Master::NUM_DAEMONS] = {
    {"Vantrel_negotiator", "NEGOTIATOR", "NEGOTIATOR_LOG", "NegotiatorLog",
     "NEGOTIATOR_COREDUMP_DIR"},
    {"Vantrel_schedd", "SCHEDD", "SCHEDD_LOG", "ScheddLog", "SCHEDD_COREDUMP_DIR"},
    {"Vantrel_startd", "STARTD", "STARTD_LOG", "StartLog", "STARTD_COREDUMP_DIR"},
    {"Vantrel_kbdd", "KBDD", "KBDD_LOG", "KbdLog", nullptr},
    {"Vantrel_region_mgr", nullptr, nullptr, nullptr, nullptr},
    {"Vantrel_resource_mgr", nullptr, nullptr, nullptr, nullptr},
};

std::string log_setting(VtCluster* c, const char* key, const char* file) {
  if (const std::string* v = c->value_of(key)) return *v;
  std::string dir = c->log_directory();
  return dir.empty() ? std::string() : dir + "/" + file;
}

}  // namespace

DaemonProcess* DaemonProcess::allocateDaemonProcess(int slot) {
  if (slot < 0 || slot >= Master::NUM_DAEMONS) return nullptr;
  return new DaemonProcess(slot);
}

DaemonProcess::DaemonProcess(int slot) : _slot(slot), _extra("/tmp") {
  _name = kSlots[slot].name;
  _ended.do_post(0);
  set_new_process_group(true);
}

DaemonProcess::~DaemonProcess() = default;

int DaemonProcess::get_ref(const char* who) {
  int n = _refs.get();
  dprintfx(D_REFCOUNT, "%s : %s reference count incremented to %d\n", who ? who : "",
           _name.c_str(), n);
  return n;
}

int DaemonProcess::rel_ref(const char* who) {
  int n = _refs.rel();
  dprintfx(D_REFCOUNT, "%s : %s reference count decremented to %d\n", who ? who : "",
           _name.c_str(), n);
  if (n < 0) VT_FATAL("DaemonProcess reference count below zero");
  if (n == 0) delete this;
  return n;
}

void DaemonProcess::configParms() {
  Master* m = Master::theMaster;
  _comm = m ? m->commDirectory().c_str() : "";
  _restart_limit = m ? m->restartsPerHour() : 0;
  _startd_debug = m ? m->startdDebug() : 0;
  VtCluster* c = VtConfig::this_cluster;
  const SlotSettings& s = kSlots[_slot];
  if (!c || !s.program) {
    _program.clear();
    _log.clear();
    return;
  }
  _program = c->get_string(s.program);
  _log = log_setting(c, s.log, s.log_file);
  _extra = s.extra ? c->get_string(s.extra) : std::string();
}

int DaemonProcess::validate() {
  configParms();
  if (!kSlots[_slot].program) {
    dprintfx(D_ALWAYS, "%s cannot be started by this master: it is not available.\n",
             _name.c_str());
    return -1;
  }
  if (_program.empty()) {
    VT_ERROR_LOG(0x7E329831, "%s not specified in config file.", _name.c_str());
    return -1;
  }
  if (access(_program.c_str(), X_OK) != 0) {
    int err = errno;
    VT_ERROR_LOG(0x7E329831, "%s=%s: cannot execute.", _name.c_str(), _program.c_str());
    dprintfx(D_ALWAYS, "%s accessx rc = %d, errno = %d\n", _name.c_str(), -1, err);
    return -1;
  }
  if (_log.empty()) {
    VT_ERROR_LOG(0x7E329831, "%s log not specified in config file.", _name.c_str());
    return -1;
  }
  if (_slot == Master::STARTD) {
    // A configured starter must be usable; without one the startd runs its steps itself.
    VtCluster* c = VtConfig::this_cluster;
    std::string starter = c ? c->get_string("STARTER") : std::string();
    std::string starter_log = c ? log_setting(c, "STARTER_LOG", "StarterLog") : std::string();
    if (starter.empty()) {
      dprintfx(D_FULLDEBUG, "%s not specified in config file: %s runs its steps itself.\n",
               "Vantrel_starter", _name.c_str());
      return 1;
    }
    if (access(starter.c_str(), X_OK) != 0) {
      dprintfx(D_ALWAYS, "%s=%s: cannot execute.\n", "Vantrel_starter", starter.c_str());
      return -1;
    }
    if (starter_log.empty()) {
      dprintfx(D_ALWAYS, "%s log not specified in config file.\n", "Vantrel_starter");
      return -1;
    }
  }
  return 1;
}

std::vector<std::string> DaemonProcess::arguments() const {
  std::vector<std::string> a = {_name, "-f"};
  if (_slot == Master::STARTD) {
    if (_startd_debug) a.push_back("-d");
    if (!_extra.empty()) {
      a.push_back("-C");
      a.push_back(_extra);
    }
    a.push_back("-c");
    a.push_back(_comm);
    return a;
  }
  a.push_back("-c");
  a.push_back(_comm);
  if (!_extra.empty()) {
    a.push_back("-C");
    a.push_back(_extra);
  }
  return a;
}

int DaemonProcess::spawn() {
  set_command(_program, arguments());
  return ProcessMgr::instance().spawn(this);
}

int DaemonProcess::restartCount() {
  Held g(_lock);
  return _restart_count;
}

int DaemonProcess::keepRunning() {
  Held g(_lock);
  return _keep_running;
}

int DaemonProcess::daemonPid() {
  Held g(_lock);
  return _child_pid;
}

int DaemonProcess::startDaemonThread() {
  Master* m = Master::theMaster;
  if (m && m->noDaemons()) {
    dprintfx(D_ALWAYS, "NOT Starting \"%s\" because the -n option was specified.\n",
             _program.c_str());
    return 1;
  }
  get_ref("void DaemonProcess::startDaemonThread()");
  _ended.reset();
  int rc = Thread::start(Thread::default_attrs, &DaemonProcess::startDaemon, this, 0,
                         _name.c_str());
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new %s thread. rc = %d\n", _name.c_str(), rc);
    _ended.do_post(0);
    rel_ref("void DaemonProcess::startDaemonThread()");
    return -1;
  }
  return 1;
}

void DaemonProcess::startDaemon(void* arg) {
  DaemonProcess* d = static_cast<DaemonProcess*>(arg);
  int rc = d->runDaemon();
  if (rc == RESTARTS_EXCEEDED && Master::theMaster) {
    SemaphoreConfig& lock = configuration_lock();
    lock.pr("static void DaemonProcess::startDaemon(void*)");
    Master::theMaster->mail_exceeded_restarts_per_hour(d->_name.c_str());
    lock.v("static void DaemonProcess::startDaemon(void*)");
  }
  d->endDaemon(rc);
  d->_ended.do_post(0);
  d->rel_ref("static void DaemonProcess::startDaemon(void*)");
}

void DaemonProcess::endDaemon(int rc) {
  // A daemon that cannot run brings the host down; the status says it failed.
  if ((rc == SPAWN_FAILED || rc == RESTARTS_EXCEEDED) && Master::theMaster)
    Master::theMaster->sigShutdown(1);
}

int DaemonProcess::runDaemon() {
  static const char* const who = "DaemonTermRC DaemonProcess::runDaemon()";
  dprintfx(D_FULLDEBUG, "Entering %s\n", who);
  Master* m = Master::theMaster;
  std::string host = m ? m->hostName() : std::string();
  _lock.p();
  for (bool first = true;; first = false) {
    if (!_keep_running) {
      _lock.v();
      dprintfx(D_FULLDEBUG, "Leaving %s\n", who);
      return STOPPED;
    }
    int pid = spawn();
    if (pid < 0) {
      dprintfx(D_ALWAYS, "Cannot spawn new %s Process\n", _name.c_str());
      _lock.v();
      dprintfx(D_FULLDEBUG, "Leaving %s\n", who);
      return SPAWN_FAILED;
    }
    _child_pid = pid;
    dprintfx(D_ALWAYS, "%s started, pid = %d\n", _name.c_str(), pid);
    VT_ERROR_LOG(0xAF2764D6, "Started %s, pid and pgroup = %d", _name.c_str(), pid);
    _lock.v();
    if (!first && m) m->daemonRestarted(_slot);

    int status = wait();

    _lock.p();
    _child_pid = -1;
    int keep = _keep_running;
    int count = _restart_count;
    _lock.v();
    bool by_signal = WIFSIGNALED(status);
    if (keep && !(by_signal && WTERMSIG(status) == SIGKILL) && count == 0 && m) {
      SemaphoreConfig& lock = configuration_lock();
      lock.pr(who);
      m->obituary(status, _name, _program, _log);
      lock.v(who);
    }
    _lock.p();
    if (!_keep_running) {
      _lock.v();
      if (by_signal)
        dprintfx(D_ALWAYS, "%s (pid %d) stopped by signal %d.\n", _name.c_str(), pid,
                 WTERMSIG(status));
      else
        dprintfx(D_ALWAYS, "%s (pid %d) stopped with exit status %d.\n", _name.c_str(), pid,
                 WEXITSTATUS(status));
      dprintfx(D_FULLDEBUG, "Leaving %s\n", who);
      return STOPPED;
    }
    if (by_signal)
      dprintfx(D_ALWAYS, "\"%s\" on \"%s\" died due to signal %d, attempting to restart\n",
               _name.c_str(), host.c_str(), WTERMSIG(status));
    else
      dprintfx(D_ALWAYS,
               "\"%s (configured as %s)\" on \"%s\" exited with status %d, attempting to "
               "restart.\n",
               _name.c_str(), _program.c_str(), host.c_str(), WEXITSTATUS(status));
    VT_ERROR_LOG(0xFDD5FA3A, "The %s (process %d) died.", _name.c_str(), pid);
    ++_restart_count;
    if (_restart_count > _restart_limit) {
      _lock.v();
      dprintfx(D_FULLDEBUG, "Leaving %s\n", who);
      return RESTARTS_EXCEEDED;
    }
  }
}

void DaemonProcess::reconfigDaemon() {
  Held g(_lock);
  if (_child_pid > 0) ::kill(_child_pid, SIGHUP);
}

void DaemonProcess::terminateDaemon() {
  Held g(_lock);
  _keep_running = 0;
  if (_child_pid > 0) ::kill(_child_pid, SIGTERM);
}

void DaemonProcess::killGroup() {
  Held g(_lock);
  // The group was made for this child at spawn: its id is the child's pid.
  if (_child_pid > 0) {
    dprintfx(D_ALWAYS, "%s (pid %d) did not end after SIGTERM; its process group is killed.\n",
             _name.c_str(), _child_pid);
    ::kill(-_child_pid, SIGKILL);
  }
}

void DaemonProcess::decrementRestartCount() {
  Held g(_lock);
  if (_restart_count > 0) --_restart_count;
}

int DaemonProcess::waitEnded(int ms) {
  int value = 0;
  return _ended.timed_wait(ms, value);
}
