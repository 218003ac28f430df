// StepRunner: one step's program as a child of the startd, in a process group of its own.
// A step that runs several tasks on the machine (StepOrder::tasks above 1) has its child
// lead them: it starts one process a task, each set up as a one-task step's child is and
// given its own VT_TASK_ID, waits for them all and ends as the first of them (in task
// order) that did not exit 0, else with 0; the run ends with its last task.
// The child takes the step's identity (when the startd runs as root), its limits, working
// directory, umask and files, then executes the program with the environment of
// environmentFor; a failure before the exec comes back
// through a close-on-exec pipe, so a program that cannot be started is told apart from one
// that ran and exited 127.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "peers/startd/StepOrder.h"
#include "core/Credential.h"
#include "sync/Process.h"

class StepRunner : public Process {
 public:
  // Stages of the child before the exec, as sent through the pipe.
  enum Stage : int32_t { ST_IDENTITY = 1, ST_LIMITS = 2, ST_DIRECTORY = 3, ST_INPUT = 4,
                         ST_OUTPUT = 5, ST_ERROR = 6, ST_EXEC = 7, ST_TASK = 8 };

  explicit StepRunner(const StepOrder& order);
  ~StepRunner() override;

  // Checks the order, forks the child and waits for its exec: 0 with the report RUNNING, or
  // -1 with the report START_FAILED and its reason (the child, if any, is reaped). As root
  // the child runs as the order's owner (whose name must give its uid and whose groups hold
  // its gid); otherwise as the startd's own user.
  int start();
  // The directory of the record kept while the step runs (StepRecord); set before start.
  // The program is executed only once its record is written, and the record is removed
  // when the step is reaped.
  void setRecordDirectory(const std::string& dir) { _record_dir = dir; }
  // The machine whose schedd ordered the step (told of its end); set before start. remote:
  // the schedd is another cluster's (its host, checked as the order's sender, is no machine
  // of this configuration).
  void setScheddMachine(const std::string& m, bool remote = false) {
    _schedd_machine = m;
    _schedd_remote = remote;
  }
  const std::string& scheddMachine() const { return _schedd_machine; }
  bool scheddRemote() const { return _schedd_remote; }
  // SIGKILL to the step's process group; 0, or -1 when it is not running. The first cause
  // given is the one reported.
  int killGroup(const char* why);
  // killGroup for a vacate: a run ended by the kill is reported VACATED, not COMPLETED.
  int vacate(const char* why);
  // Copy of the report.
  StepReport report() const;
  const std::string& stepId() const { return _order.step_id; }
  // The hard wall clock limit in seconds (0 none), counted from the run's start: the
  // order's, until the schedd changes it (256).
  int32_t wallClockLimit() const { return _wall_clock_limit.load(); }
  void setWallClockLimit(int32_t seconds) { _wall_clock_limit.store(seconds > 0 ? seconds : 0); }
  int32_t dispatchTime() const { return _order.dispatch_time; }
  const StepOrder& order() const { return _order; }
  // The run's high water marks (KiB) taken up to the figures given, which become them:
  // a mark never falls, also when the process that made it has ended.
  void keepHighWater(int64_t& real_kb, int64_t& virtual_kb);

  // Opens path for the child as the identity in force: no link followed (O_NOFOLLOW
  // refuses a last component that is one), a regular file or a character device. The
  // descriptor or -errno. Async-signal-safe.
  static int openStepFile(const char* path, int flags);
  // The reason text for a stage and errno of a failed start.
  static std::string stageReason(int32_t stage, int32_t err, const std::string& what);
  // The program's environment: HOME, USER, LOGNAME and SHELL of the account it runs as and
  // kDefaultPath, each replaced by the job's item of that name; the job's other items; then
  // the ids VT_JOB_ID, VT_STEP_ID, VT_TASK_ID (task) and VT_MACHINE_LIST (the step's
  // machines separated by blanks, one a task), which no item replaces. A later item of a
  // name replaces an earlier.
  static std::vector<std::string> environmentFor(const StepOrder& order, const Credential& account,
                                                 int32_t task);
  static std::vector<std::string> environmentFor(const StepOrder& order, const Credential& account) {
    return environmentFor(order, account, order.task);
  }
  static constexpr const char* kDefaultPath = "/usr/local/bin:/usr/bin:/bin";

  int child_main() override;
  void callback() override;

 private:
  // Writes the step's record for its child pid (the group leader): 0, or -1 with err.
  int writeRecord(pid_t pid, std::string& err);
  // In the child: sets up task k of the order (limits, directory, mask, files) and executes
  // its program; a failure goes to fd and gives 127. Async-signal-safe.
  int runTask(int32_t k, int fd);
  // In the child of a run of several tasks: starts each task, then waits for them all; the
  // exit code the run ends with (a task killed by a signal: the child ends by that signal).
  int leadTasks();

  StepOrder _order;
  std::atomic<int32_t> _wall_clock_limit;
  Credential _credential;
  bool _change_identity = false;
  int _report_fd = -1;   // the child's end of the pipe
  int _go_fd = -1;       // the child's end of the pipe on which it waits for its record
  int _go_write_fd = -1;  // the startd's end of it, closed in the child
  std::string _record_dir;
  std::string _schedd_machine;
  bool _schedd_remote = false;
  bool _recorded = false;   // under _report_lock: the record is written and not yet removed
  std::vector<char*> _argv;
  // Per task of the run (task k of the order is entry k - order.task): its environment.
  std::vector<std::vector<std::string>> _env_text;
  std::vector<std::vector<char*>> _envp;
  // In the leading child: each task's pid and wait status (built before the fork).
  std::vector<pid_t> _task_pids;
  std::vector<int> _task_status;
  // With a shell: its argument, "/dev/fd/<n>" of the script, written by the child.
  char _script_arg[32] = {};
  mutable Mutex _report_lock;
  StepReport _report;
  bool _removed = false;
  bool _vacated = false;   // under _report_lock
  std::string _removed_why;
  int64_t _real_high_water = 0;      // under _report_lock
  int64_t _virtual_high_water = 0;
};
