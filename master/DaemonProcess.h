// DaemonProcess: one daemon the master supervises on its host (one per slot of
// Master::daemon_index). Its watcher thread spawns the program, waits for it, mails an
// obituary when it dies and spawns it again while the restart budget lasts.
#pragma once

#include <string>
#include <vector>

#include "sync/Event.h"
#include "sync/Process.h"
#include "sync/RefCount.h"
#include "sync/Semaphore.h"

class DaemonProcess : public Process {
 public:
  // How a watcher ended.
  enum daemon_term_rc { STOPPED = 0, SPAWN_FAILED = 1, RESTARTS_EXCEEDED = 2 };

  // A new object of the slot's class; null for an index outside 0..5.
  static DaemonProcess* allocateDaemonProcess(int slot);

  explicit DaemonProcess(int slot);
  ~DaemonProcess() override;

  // Rereads the settings from the configuration (the caller holds the configuration lock).
  virtual void configParms();
  // 1 when the program is configured and executable and its log is configured, else -1
  // (logged). Rereads the settings first.
  virtual int validate();
  // Starts the program with its arguments in a process group of its own: the pid, or a
  // negative number when no child was started.
  virtual int spawn();
  // argv of the daemon, its program name first.
  virtual std::vector<std::string> arguments() const;

  // Starts the watcher thread (nothing under -n): 1, or -1 when no thread could be
  // started (logged). Then no child of this daemon exists; the caller empties the slot and
  // stops the host once it holds no master lock.
  int startDaemonThread();
  // SIGHUP to a running daemon.
  void reconfigDaemon();
  // Clears the keep-running flag and sends SIGTERM to a running daemon.
  void terminateDaemon();
  // SIGKILL to the process group the daemon leads, when it still runs.
  void killGroup();
  void decrementRestartCount();
  // Waits at most ms for the watcher to end (at once when none was started): 1 ended.
  int waitEnded(int ms);

  int get_ref(const char* who);
  int rel_ref(const char* who);
  int display_ref() { return _refs.value(); }

  int slot() const { return _slot; }
  const std::string& name() const { return _name; }
  const std::string& program() const { return _program; }
  const std::string& log() const { return _log; }
  const std::string& extra() const { return _extra; }
  const std::string& comm() const { return _comm; }
  int restartCount();
  int keepRunning();
  // Pid of the running child, -1 without one.
  int daemonPid();

 protected:
  // The watcher loop: a daemon_term_rc.
  int runDaemon();
  static void startDaemon(void* self);
  void endDaemon(int rc);

  int _slot;
  std::string _name;
  std::string _program;
  std::string _log;
  std::string _extra;
  std::string _comm;
  int _restart_limit = 0;
  int _startd_debug = 0;

 private:
  RefCount _refs;
  // Guards the keep-running flag, the restart count and the pid of the running child.
  Semaphore _lock{1, 0, 0};
  Event _ended;   // posted while no watcher runs
  int _keep_running = 1;
  int _restart_count = 0;
  int _child_pid = -1;
};
