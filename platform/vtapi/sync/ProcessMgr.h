// ProcessMgr: the process's child-process manager. Children are started through spawn
// (the command executed at once) or fork (the Process's child_main runs in the child); the
// SIGCHLD handler Process::handle reaps them and hands each to post.
#pragma once

#include <sys/types.h>

#include <atomic>

class Process;

class ProcessMgr {
 public:
  ProcessMgr() = default;
  virtual ~ProcessMgr() = default;
  ProcessMgr(const ProcessMgr&) = delete;
  ProcessMgr& operator=(const ProcessMgr&) = delete;

  // The first time only: registers Process::handle for SIGCHLD with the thread layer.
  virtual void init();
  // Runs init.
  virtual void lock();
  virtual void unlock() {}
  virtual void ready() {}
  virtual int initial_code() { return 0; }
  // Starts the Process's command in a new child (posix_spawn): the child's pid, or -errno
  // when it could not be started (also when the program cannot be executed).
  virtual int spawn(Process* p);
  // Forks a child that runs p->child_main() and exits with its result: the pid or -errno.
  virtual int fork(Process* p);
  // A child has ended: records its status, runs the Process's callback, wakes its waiters.
  virtual void post(Process* p);

  int initialised() const { return _initialised; }

  // The process's manager.
  static ProcessMgr& instance();

 private:
  std::atomic<int> _initialised{0};
};
