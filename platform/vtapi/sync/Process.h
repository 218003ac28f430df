// Process: one child process of this process, started through the ProcessMgr, and the
// SIGCHLD handler that reaps the children started so.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sync/Mutex.h"

class ProcessMgr;

class Process {
 public:
  Process();
  // The program to run and its arguments (argv[0] first).
  Process(const std::string& path, const std::vector<std::string>& args);
  // A running child is no longer reaped through this object; destroy it after wait.
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void set_command(const std::string& path, const std::vector<std::string>& args);
  const std::string& path() const { return _path; }
  // The child leads a process group of its own (its pid is the group id), so that the
  // whole group can be signalled.
  void set_new_process_group(bool on) { _new_group = on; }
  bool new_process_group() const { return _new_group; }

  // What the child runs after ProcessMgr::fork: by default it executes the command; the
  // result is the child's exit code when it returns (127 when the exec failed). It runs
  // in the child of a process with threads: only async-signal-safe calls until an exec.
  virtual int child_main();
  // Called once the child has ended, on the thread that reaped it, before waiters wake.
  virtual void callback() {}

  pid_t pid() const;
  // 1 from a successful start until the child has been reaped.
  int running() const;
  // The wait status (as waitpid gives it) of the ended child, known from the callback on;
  // -1 before.
  int status() const;
  // The resource use of the ended child as wait4 gives it (its own and that of the
  // children it reaped), known from the callback on; all zero before.
  struct rusage usage() const;
  // Blocks until the child has ended, giving up the run-control token meanwhile; the wait
  // status, or -1 when no child is running or has run.
  int wait();
  // As wait, at most the given time: 1 with the status when the child has ended, 0 otherwise.
  int timed_wait(int milliseconds, int& status);

  // SIGCHLD (through Thread::register_signal_handler): reaps every ended child started
  // through a ProcessMgr and hands each to its manager's post. Other children of the
  // process are left to whoever started them.
  static void handle(int sig);

 private:
  friend class ProcessMgr;
  // Guards the list of children being reaped; held across each start.
  static std::mutex& registry_lock();
  // Registers the started child; under the registry lock.
  void started(ProcessMgr* mgr, pid_t pid);
  // Records the end and wakes the waiters; called by ProcessMgr::post.
  void ended();
  // argv of the command, pointing into _args; built before the child is started.
  std::vector<char*> argv();

  std::string _path;
  std::vector<std::string> _args;
  std::vector<char*> _child_argv;
  mutable Mutex _lock;
  std::condition_variable_any _done;
  ProcessMgr* _mgr = nullptr;
  pid_t _pid = -1;
  int _status = -1;
  struct rusage _usage = {};
  bool _running = false;
  bool _reaped = false;    // status known, post pending or done
  bool _posting = false;   // handle is delivering the end; the destructor waits
  bool _new_group = false;
};
