/*
 * Checks a job's request for notification, then runs the configured program in a child process and
 * logs how it ended. notifyStepEnd creates the StepNotifier on the heap and start() forks the
 * child and hands the object to a detached course of its own: waitMain waits on another thread and
 * deletes it. Until start() succeeds the caller owns the object and deletes it on failure.
 */
#include "peers/schedd/StepNotifier.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/Printer.h"
#include "peers/schedd/ScheddSpool.h"
#include "peers/schedd/StepNotice.h"
#include "process/NetProcess.h"
#include "sync/ProcessMgr.h"
#include "sync/Thread.h"

namespace {

constexpr const char* kPath = "PATH=/bin:/usr/bin";

}  // namespace

StepNotifier::StepNotifier(const std::string& program, const std::string& argument,
                           const std::string& step_id, int32_t exit_status, int32_t signal)
    : _step_id(step_id) {
  // The program comes first as argv[0]; the other four become its arguments.
  _arg_text = {program, argument, step_id, std::to_string(exit_status), std::to_string(signal)};
  set_command(program, _arg_text);
  // With a group of its own, the child and what it starts can be killed together through the
  // negative pid, without touching the schedd.
  set_new_process_group(true);
}

int StepNotifier::setOwner(const std::string& owner, int32_t uid, std::string& error) {
  if (_credential.initialize(owner) != 0) {
    error = "the owner " + owner + " has no account here";
    return -1;
  }
  // The name is looked up on this host, where it may belong to a different uid than the one stored
  // with the job; the program must not run as that other account.
  if (static_cast<int32_t>(_credential.uid()) != uid) {
    error = "the account " + owner + " does not have the job's uid " + std::to_string(uid);
    return -1;
  }
  // Root keeps its identity: setProcessCredentials refuses to leave root in place.
  _change_identity = _credential.uid() != 0;
  return 0;
}

// The values returned here are the exit codes 126 and 127 that waitMain turns into a reason.
int StepNotifier::child_main() {
  // Only async-signal-safe calls until the exec.
  NetProcess::childSignalDefaults();
  if (_change_identity && _credential.setProcessCredentials() != Credential::OK) return 126;
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul < 0) return 126;
  for (int fd = 0; fd < 3; ++fd)
    if (dup2(nul, fd) < 0) return 126;
  execve(_argv[0], _argv.data(), _envp.data());
  return 127;
}

int StepNotifier::start() {
  std::string user, home = "/";
  if (_change_identity) {
    user = _credential.name();
    if (!_credential.home().empty()) home = _credential.home();
  }
  _env_text = {kPath, "HOME=" + home};
  if (!user.empty()) {
    _env_text.push_back("USER=" + user);
    _env_text.push_back("LOGNAME=" + user);
  }
  // Both pointer arrays are built before the fork, because the child may not allocate memory. They
  // point into the strings of _arg_text and _env_text, so those vectors must not change until the
  // exec.
  _argv.clear();
  for (std::string& a : _arg_text) _argv.push_back(a.data());
  _argv.push_back(nullptr);
  _envp.clear();
  for (std::string& e : _env_text) _envp.push_back(e.data());
  _envp.push_back(nullptr);
  int pid = ProcessMgr::instance().fork(this);
  if (pid < 0) {
    dprintfx(D_ALWAYS, "Step %s: the step-notification program %s cannot be started: %s.\n",
             _step_id.c_str(), path().c_str(), strerror(-pid));
    return -1;
  }
  // Once this succeeds the object belongs to waitMain, which may delete it before this call even
  // returns; nothing after it may touch a member.
  if (Thread::start(Thread::default_attrs, &StepNotifier::waitMain, this, 0,
                    "step notification") < 0) {
    // Nobody could wait for it: it is stopped and reaped here.
    ::kill(-pid, SIGKILL);
    // The child must be reaped before returning, since the caller deletes the object on -1.
    wait();
    dprintfx(D_ALWAYS, "Step %s: no thread to wait for the step-notification program; it "
             "is stopped.\n", _step_id.c_str());
    return -1;
  }
  return 0;
}

void StepNotifier::waitMain(void* arg) {
  StepNotifier* self = static_cast<StepNotifier*>(arg);
  int status = 0;
  // On a timeout the whole group is killed first, so the wait() that follows can end and collect
  // the status.
  if (!self->timed_wait(WAIT_MS, status)) {
    dprintfx(D_ALWAYS, "Step %s: the step-notification program did not end within %d "
             "seconds; it is killed.\n", self->_step_id.c_str(), WAIT_MS / 1000);
    ::kill(-self->pid(), SIGKILL);
    status = self->wait();
  }
  // An end by signal, such as the SIGKILL after a timeout, gives -1 and is logged as "it failed".
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) {
    dprintfx(D_ALWAYS, "Step %s: the end of the step was notified.\n", self->_step_id.c_str());
  } else {
    const char* why = code == 1     ? "it refused its arguments"
                      : code == 2   ? "the waiting command could not be reached"
                      : code == 126 ? "it could not take the owner's identity"
                      : code == 127 ? "it could not be executed"
                                    : "it failed";
    dprintfx(D_ALWAYS, "Step %s: the step-notification program %s ended with status %d: %s.\n",
             self->_step_id.c_str(), self->path().c_str(), code, why);
  }
  delete self;
}

int notifyStepEnd(const std::string& configured_program, const SpooledJob& job,
                  const std::string& step_id, int32_t exit_status, int32_t signal) {
  // Only when both are empty was nothing asked; a job with just one of them goes on to the checks
  // and is refused.
  if (job.monitor_program.empty() && job.monitor_argument.empty()) return 0;
  std::string error;
  StepNotice notice;
  if (configured_program.empty()) {
    error = "no step-notification program is configured (STEP_NOTIFY_PROGRAM)";
  } else if (job.monitor_program != configured_program) {
    error = "the job names the program \"" + job.monitor_program + "\", not the configured \"" +
            configured_program + "\"";
  } else if (notice.parseDestination(job.monitor_argument, error)) {
    // The result is not needed: a refusal leaves its reason in error, and an empty error is what
    // lets the program start below.
    StepNotice::checkStepId(step_id, error);
  }
  StepNotifier* n = nullptr;
  if (error.empty()) {
    n = new StepNotifier(configured_program, job.monitor_argument, step_id, exit_status, signal);
    // Only root can switch to the owner's account; otherwise the child keeps the schedd's uid.
    if (geteuid() == 0) {
      if (n->setOwner(job.owner, job.uid, error) != 0) {
        delete n;
        n = nullptr;
      }
    } else {
      dprintfx(D_ALWAYS, "Step %s: the schedd does not run as root; its step-notification "
               "program runs as uid %d, not as the owner %s (uid %d).\n", step_id.c_str(),
               static_cast<int>(geteuid()), job.owner.c_str(), static_cast<int>(job.uid));
    }
  }
  if (!error.empty()) {
    dprintfx(D_ALWAYS, "Step %s: the end of the step is not notified: %s.\n", step_id.c_str(),
             error.c_str());
    return -1;
  }
  if (n->start() != 0) {
    delete n;
    return -1;
  }
  // Started, not delivered: the outcome is known later and only logged by waitMain.
  return 1;
}
