/*
 * Starts children in two ways and delivers their ends. Both spawn and fork make sure the SIGCHLD
 * handler is registered, build argv, then hold the registry lock from before the child exists
 * until started has listed it. Once handle has reaped the child, post completes the delivery.
 */
#include "sync/ProcessMgr.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "log/Printer.h"
#include "sync/Process.h"
#include "sync/Thread.h"

extern char** environ;

void ProcessMgr::init() {
  if (_initialised.exchange(1)) return;
  if (Thread::register_signal_handler(SIGCHLD, &Process::handle) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot handle SIGCHLD: children are not reaped.\n",
             dprintf_command());
    // Cleared so that the next start tries to register again.
    _initialised = 0;
  }
}

void ProcessMgr::lock() { init(); }

int ProcessMgr::spawn(Process* p) {
  if (!p || p->running()) return -EINVAL;
  lock();
  p->_child_argv = p->argv();
  std::lock_guard<std::mutex> g(Process::registry_lock());
  // The child starts with nothing blocked and every signal at its default.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, p->_path.c_str(), nullptr, &attr, p->_child_argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself: a missing program gives ENOENT, and the caller
  // gets -ENOENT.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: cannot start %s: %s.\n", dprintf_command(), p->_path.c_str(),
             strerror(rc));
    return -rc;
  }
  p->started(this, pid);
  return pid;
}

int ProcessMgr::fork(Process* p) {
  if (!p || p->running()) return -EINVAL;
  lock();
  // Built before the fork because allocating memory is not async-signal-safe in the child.
  p->_child_argv = p->argv();
  std::lock_guard<std::mutex> g(Process::registry_lock());
  pid_t pid = ::fork();
  if (pid == 0) {
    // Nothing blocked in the child (an exec then resets the handled signals).
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // _exit skips the atexit handlers and stdio buffers copied from the parent; the mask keeps the
    // low eight bits, so 256 becomes 0.
    _exit(p->child_main() & 0xff);
  }
  if (pid < 0) {
    int err = errno;
    dprintfx(D_ALWAYS, "%s: cannot fork for %s: %s.\n", dprintf_command(), p->_path.c_str(),
             strerror(err));
    return -err;
  }
  p->started(this, pid);
  return pid;
}

void ProcessMgr::post(Process* p) {
  // The callback must not wait on p: _reaped becomes true only in ended, which follows.
  p->callback();
  p->ended();
}

ProcessMgr& ProcessMgr::instance() {
  static ProcessMgr* mgr = new ProcessMgr();
  return *mgr;
}
