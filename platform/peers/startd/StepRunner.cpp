/*
 * Starts a step's program in a process group of its own, under the owner's identity when the
 * startd is root, and turns its end into a report. start() checks the order, builds the argument
 * and environment arrays and forks; child_main() waits for a go byte if a record is kept, changes
 * identity if needed and goes on to runTask(), directly or through leadTasks() for several tasks.
 * A close-on-exec pipe carries a ChildFailure back, and end of file without one is taken as a
 * started program. callback() fills in the final state, and _report_lock guards what it shares
 * with the other methods.
 */
#include "peers/startd/StepRunner.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peers/startd/StepRecord.h"
#include "log/Printer.h"
#include "process/NetProcess.h"
#include "sync/ProcessMgr.h"

namespace {

// Sent over a pipe in one write of 12 bytes, below PIPE_BUF, so it is not split. task is the
// failing task's number, which start() puts in the reason.
struct ChildFailure {
  int32_t stage;
  int32_t err;
  int32_t task;
};

const char* stageText(int32_t stage) {
  switch (stage) {
    case StepRunner::ST_IDENTITY: return "cannot take the owner's identity";
    case StepRunner::ST_LIMITS: return "cannot set a limit";
    case StepRunner::ST_DIRECTORY: return "cannot change to the initial directory";
    case StepRunner::ST_INPUT: return "cannot open the input file";
    case StepRunner::ST_OUTPUT: return "cannot open the output file";
    case StepRunner::ST_ERROR: return "cannot open the error file";
    case StepRunner::ST_EXEC: return "cannot execute the program";
    case StepRunner::ST_TASK: return "cannot start a task process";
    default: return "cannot start";
  }
}

}  // namespace

StepRunner::StepRunner(const StepOrder& order)
    : Process(order.executable, {}), _order(order), _wall_clock_limit(order.wall_clock_limit > 0 ? order.wall_clock_limit : 0) {
  std::vector<std::string> args;
  args.push_back(order.executable);
  args.insert(args.end(), order.arguments.begin(), order.arguments.end());
  set_command(order.executable, args);
  set_new_process_group(true);
  _report.step_id = order.step_id;
  _report.state = StepReport::STARTING;
  _report.dispatch_time = order.dispatch_time;
}

StepRunner::~StepRunner() {
  if (_report_fd >= 0) ::close(_report_fd);
  if (_go_fd >= 0) ::close(_go_fd);
}

// Identity failures with codes 1 to 15 are Credential's own and get its text; other positive codes
// are read as errno. ST_INPUT with ENOENT and "/x" gives "cannot open the input file /x: No such
// file or directory".
std::string StepRunner::stageReason(int32_t stage, int32_t err, const std::string& what) {
  std::string r = stageText(stage);
  if (!what.empty()) r += " " + what;
  if (stage == ST_IDENTITY && err > 0 && err < 16) {
    r += ": ";
    r += Credential::errorMsg(err);
  } else if (err > 0) {
    r += ": ";
    r += strerror(err);
  }
  return r;
}

// Builds one task's environment in order of rising precedence: account defaults, then the order's
// own items, then the VT_ variables, which the order therefore cannot replace.
std::vector<std::string> StepRunner::environmentFor(const StepOrder& order,
                                                   const Credential& account, int32_t task) {
  std::vector<std::string> env;
  auto set = [&env](const std::string& item) {
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return;
    // The comparison takes in the '=', so "PATH=" does not match "PATHX=". With A=1 present, A=2
    // takes its place, and the list holds no name twice.
    for (std::string& e : env)
      if (e.compare(0, eq + 1, item, 0, eq + 1) == 0) {
        e = item;
        return;
      }
    env.push_back(item);
  };
  std::string user = account.name().empty() ? order.owner : account.name();
  set("HOME=" + (account.home().empty() ? std::string("/") : account.home()));
  set("USER=" + user);
  set("LOGNAME=" + user);
  set("SHELL=" + (account.shell().empty() ? std::string("/bin/sh") : account.shell()));
  set(std::string("PATH=") + kDefaultPath);
  for (const std::string& e : order.environment) set(e);
  std::string machines;
  for (const std::string& m : order.machines) machines += (machines.empty() ? "" : " ") + m;
  set("VT_JOB_ID=" + order.job_id);
  set("VT_STEP_ID=" + order.step_id);
  set("VT_TASK_ID=" + std::to_string(task));
  set("VT_MACHINE_LIST=" + machines);
  return env;
}

// Returns a descriptor, or a negative errno that runTask() turns back with -fd. O_NOFOLLOW refuses
// a symbolic link as the last part of the path.
int StepRunner::openStepFile(const char* path, int flags) {
  // O_NONBLOCK: a FIFO planted there must not hold the child before it is refused. A new
  // file gets 0666 less the process's umask (the job's, set in the child).
  int fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) return -errno;
  struct stat st;
  // Looked at through the descriptor, so the type belongs to the file that was opened. Character
  // devices pass because runTask() uses /dev/null for an empty path.
  if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    ::close(fd);
    return -EINVAL;
  }
  // The flag belongs to the open file, which dup2() shares, so the program would otherwise inherit
  // non-blocking input and output.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

int StepRunner::child_main() {
  // Only async-signal-safe calls until the exec.
  NetProcess::childSignalDefaults();
  // Nothing runs before the startd has recorded the step: a startd that dies first leaves
  // this child to end here.
  if (_go_fd >= 0) {
    // Its own copy of the startd's end would hold the pipe open.
    ::close(_go_write_fd);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(_go_fd, &go, 1);
    } while (n < 0 && errno == EINTR);
    // End of file means that start() closed its end without sending the byte, or that the startd
    // is gone.
    if (n != 1) return 127;
    ::close(_go_fd);
  }
  if (_change_identity) {
    int rc = _credential.setProcessCredentials();
    if (rc != Credential::OK) {
      ChildFailure f{ST_IDENTITY, rc, _order.task};
      ssize_t n;
      do {
        n = ::write(_report_fd, &f, sizeof f);
      } while (n < 0 && errno == EINTR);
      return 127;
    }
  }
  // A single task execs in this process, so the group's leader is the program itself.
  if (_order.tasks <= 1) return runTask(_order.task, _report_fd);
  return leadTasks();
}

// Returns only on failure, after writing a ChildFailure to fd; on success the exec replaces the
// process and closes fd. It relies on the arrays start() built, since nothing may be allocated
// here.
int StepRunner::runTask(int32_t k, int fd) {
  ChildFailure f{0, 0, k};
  auto fail = [&](int32_t stage, int32_t err) {
    f.stage = stage;
    f.err = err;
    ssize_t n;
    do {
      n = ::write(fd, &f, sizeof f);
    } while (n < 0 && errno == EINTR);
    return 127;
  };
  // Environments are stored from index 0: with a first task of 4, task 6 uses _envp[2].
  char** envp = _envp[static_cast<size_t>(k - _order.task)].data();
  for (const StepOrder::Limit& l : _order.limits) {
    struct rlimit r;
    r.rlim_cur = l.soft < 0 ? RLIM_INFINITY : static_cast<rlim_t>(l.soft);
    r.rlim_max = l.hard < 0 ? RLIM_INFINITY : static_cast<rlim_t>(l.hard);
    if (setrlimit(l.resource, &r) != 0) return fail(ST_LIMITS, errno);
  }
  if (!_order.initial_dir.empty() && chdir(_order.initial_dir.c_str()) != 0)
    return fail(ST_DIRECTORY, errno);
  // The job's mask makes its files and stays the program's; without one they are 0600.
  ::umask(_order.umask >= 0 ? static_cast<mode_t>(_order.umask) : 077);
  // The files are opened after the identity change: with the owner's rights only. Output
  // and error are appended to, so the tasks of a step on one host keep each other's lines.
  struct {
    const std::string* path;
    int flags;
    int target;
    int32_t stage;
  } files[] = {{&_order.input, O_RDONLY, 0, ST_INPUT},
               {&_order.output, O_WRONLY | O_CREAT | O_APPEND, 1, ST_OUTPUT},
               {&_order.error, O_WRONLY | O_CREAT | O_APPEND, 2, ST_ERROR}};
  for (const auto& file : files) {
    const char* path = file.path->empty() ? "/dev/null" : file.path->c_str();
    int fd = openStepFile(path, file.flags);
    if (fd < 0) return fail(file.stage, -fd);
    // Possible when the target was closed in the startd. dup2() onto the same number would leave
    // close-on-exec set, and the program would lose the file.
    if (fd == file.target) {
      if (fcntl(fd, F_SETFD, 0) != 0) return fail(file.stage, errno);
      continue;
    }
    if (dup2(fd, file.target) < 0) return fail(file.stage, errno);
    ::close(fd);
  }
  if (!_order.script.empty()) {
    // The script runs from memory; its interpreter reads it through /dev/fd, so the
    // descriptor stays open across the exec.
    int fd = memfd_create("vantrel-step", 0);
    if (fd < 0) return fail(ST_EXEC, errno);
    for (size_t off = 0; off < _order.script.size();) {
      ssize_t w = ::write(fd, _order.script.data() + off, _order.script.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(ST_EXEC, errno);
      off += static_cast<size_t>(w);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) return fail(ST_EXEC, errno);
    if (_order.shell.empty()) {
      fexecve(fd, _argv.data(), envp);
      return fail(ST_EXEC, errno);
    }
    // The shell reads the script by its descriptor's name.
    char digits[16];
    int n = 0;
    // snprintf() is not async-signal-safe, so the number is built by hand, last digit first: 12
    // gives '2', '1' and is copied out reversed as /dev/fd/12. _argv already points at
    // _script_arg.
    for (int v = fd; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = 0;
    for (const char* p = "/dev/fd/"; *p; ++p) _script_arg[at++] = *p;
    while (n > 0) _script_arg[at++] = digits[--n];
    _script_arg[at] = '\0';
    execve(_order.shell.c_str(), _argv.data(), envp);
    return fail(ST_EXEC, errno);
  }
  execve(path().c_str(), _argv.data(), envp);
  return fail(ST_EXEC, errno);
}

// Runs in the group's leader: starts the tasks one by one, each past its exec before the next is
// forked, then waits for them and ends the way the first failing one did, in task order.
int StepRunner::leadTasks() {
  // Only async-signal-safe calls: this process has no other thread, but a lock another
  // thread of the startd held at the fork stays taken here.
  const int32_t n = _order.tasks;
  auto forward = [&](const ChildFailure& f) {
    ssize_t w;
    do {
      w = ::write(_report_fd, &f, sizeof f);
    } while (w < 0 && errno == EINTR);
  };
  // Kills and reaps the tasks started so far. It is called before forward(), so the startd hears
  // of the failure when those tasks have ended.
  auto end_started = [&](int32_t started) {
    for (int32_t i = 0; i < started; ++i) ::kill(_task_pids[static_cast<size_t>(i)], SIGKILL);
    for (int32_t i = 0; i < started; ++i) {
      int st = 0;
      while (waitpid(_task_pids[static_cast<size_t>(i)], &st, 0) < 0 && errno == EINTR) {
      }
    }
  };
  for (int32_t i = 0; i < n; ++i) {
    const int32_t k = _order.task + i;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      ChildFailure f{ST_TASK, errno, k};
      end_started(i);
      forward(f);
      return 127;
    }
    // _Fork: no fork handlers, which may take locks held at the fork that made this process.
    pid_t pid = _Fork();
    if (pid == 0) {
      ::close(p[0]);
      // _exit() keeps the forked copy from running exit handlers and flushing buffers that belong
      // to the startd.
      _exit(runTask(k, p[1]) & 0xff);
    }
    const int fork_err = errno;
    ::close(p[1]);
    if (pid < 0) {
      ::close(p[0]);
      ChildFailure f{ST_TASK, fork_err, k};
      end_started(i);
      forward(f);
      return 127;
    }
    _task_pids[static_cast<size_t>(i)] = pid;
    // The task's end of the pipe closes at its exec; a failure before comes through it.
    ChildFailure f{0, 0, k};
    // The leader's own copy of p[1] is closed, so read() returns 0 once the exec closes the task's
    // copy.
    size_t got = 0;
    while (got < sizeof f) {
      ssize_t r = ::read(p[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(p[0]);
    if (got == sizeof f) {
      end_started(i + 1);
      forward(f);
      return 127;
    }
  }
  // Every task runs: the startd hears so when this end of the pipe closes.
  ::close(_report_fd);
  int32_t left = n;
  while (left > 0) {
    int st = 0;
    pid_t pid = waitpid(-1, &st, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int32_t i = 0; i < n; ++i)
      if (_task_pids[static_cast<size_t>(i)] == pid) {
        _task_status[static_cast<size_t>(i)] = st;
        --left;
        break;
      }
  }
  // The first task with a nonzero status decides: statuses of 0, exit 3 and signal 9 give exit 3,
  // whichever task ended first.
  for (int32_t i = 0; i < n; ++i) {
    const int st = _task_status[static_cast<size_t>(i)];
    if (st == 0) continue;
    if (WIFSIGNALED(st)) {
      // The run ends as its task did.
      const int sig = WTERMSIG(st);
      struct sigaction dfl;
      // The default action and an unblocked signal are needed for the kill to end this process, so
      // that the startd sees a death by signal. For SIGKILL sigaction() fails, which does no harm.
      memset(&dfl, 0, sizeof dfl);
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::kill(getpid(), sig);
      return 128 + sig;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  return 0;
}

// Returns 0 when no failure came back before the report pipe closed, or -1 with the report in
// START_FAILED and a reason. It blocks until the child, or the last task to start, has reached its
// exec or failed.
int StepRunner::start() {
  auto failStart = [&](const std::string& reason) {
    MutexGuard g(_report_lock);
    _report.state = StepReport::START_FAILED;
    _report.reason = reason;
    dprintfx(D_ALWAYS, "Step %s: failed start: %s.\n", log_escaped(_order.step_id.c_str()).c_str(),
             log_escaped(reason).c_str());
    return -1;
  };
  if (_order.script.empty() && (_order.executable.empty() || _order.executable[0] != '/'))
    return failStart("the executable must be an absolute path: \"" + _order.executable + "\"");
  if (!_order.script.empty() && !_order.shell.empty() && _order.shell[0] != '/')
    return failStart("the shell must be an absolute path: \"" + _order.shell + "\"");
  if (geteuid() == 0) {
    if (_order.owner.empty() || _credential.initialize(_order.owner) != 0)
      return failStart("no such user \"" + _order.owner + "\"");
    // The name and the uid in the order must agree, so a name that maps to another uid on this
    // host is refused.
    if (static_cast<int32_t>(_credential.uid()) != _order.uid)
      return failStart("the user \"" + _order.owner + "\" does not have uid " +
                       std::to_string(_order.uid));
    if (_credential.uid() == 0) return failStart("a step may not run as root");
    bool member = static_cast<int32_t>(_credential.gid()) == _order.gid;
    for (gid_t g : _credential.groups()) member = member || static_cast<int32_t>(g) == _order.gid;
    if (!member)
      return failStart("the user \"" + _order.owner + "\" is not in group " +
                       std::to_string(_order.gid));
    _change_identity = true;
  } else {
    dprintfx(D_ALWAYS, "Step %s: the startd does not run as root; the step runs as uid %d, not "
             "as its owner %s (uid %d).\n", _order.step_id.c_str(), static_cast<int>(geteuid()),
             _order.owner.c_str(), static_cast<int>(_order.uid));
    // The program's HOME, USER and SHELL are then the startd's account's.
    struct passwd pw, *res = nullptr;
    char buf[4096];
    // getpwuid_r() returns 0 with res null when there is no entry, so both are tested.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res ||
        _credential.initialize(pw.pw_name) != 0)
      dprintfx(D_ALWAYS, "Step %s: uid %d has no account entry; the program gets HOME=/ and "
               "SHELL=/bin/sh.\n", _order.step_id.c_str(), static_cast<int>(geteuid()));
  }
  // The pointers lead into _order and _script_arg, so the strings of _order must not change
  // between here and the fork. The arrays are built now because the child may not allocate.
  _argv.clear();
  if (!_order.script.empty() && !_order.shell.empty()) {
    _argv.push_back(const_cast<char*>(_order.shell.c_str()));
    _argv.push_back(_script_arg);
  } else {
    _argv.push_back(const_cast<char*>(_order.executable.c_str()));
  }
  for (std::string& a : _order.arguments) _argv.push_back(const_cast<char*>(a.c_str()));
  _argv.push_back(nullptr);
  const int32_t tasks = _order.tasks > 1 ? _order.tasks : 1;
  _env_text.assign(static_cast<size_t>(tasks), {});
  _envp.assign(static_cast<size_t>(tasks), {});
  for (int32_t i = 0; i < tasks; ++i) {
    std::vector<std::string>& text = _env_text[static_cast<size_t>(i)];
    text = environmentFor(_order, _credential, _order.task + i);
    for (std::string& e : text) _envp[static_cast<size_t>(i)].push_back(e.data());
    _envp[static_cast<size_t>(i)].push_back(nullptr);
  }
  _task_pids.assign(static_cast<size_t>(tasks), -1);
  _task_status.assign(static_cast<size_t>(tasks), 0);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return failStart(std::string("pipe: ") + strerror(errno));
  // The child's end must not be one of the descriptors it replaces.
  for (int& fd : fds) {
    // A startd with descriptor 0 closed could get the pipe there, and putting the input file on 0
    // would then replace it.
    if (fd > 2) continue;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = moved;
  }
  if (fds[0] < 0 || fds[1] < 0) {
    if (fds[0] >= 0) ::close(fds[0]);
    if (fds[1] >= 0) ::close(fds[1]);
    return failStart("pipe: no descriptor");
  }
  _report_fd = fds[1];
  // With a record directory set, a second pipe holds the child back until the record is written.
  int go[2] = {-1, -1};
  if (!_record_dir.empty()) {
    if (pipe2(go, O_CLOEXEC) != 0) {
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      _report_fd = -1;
      return failStart(std::string("pipe: ") + strerror(err));
    }
    _go_fd = go[0];
    _go_write_fd = go[1];
  }
  {
    MutexGuard g(_report_lock);
    _report.state = StepReport::STARTING;
  }
  // The child works from its copy of this object, so the descriptors and arrays must be set before
  // this call.
  int pid = ProcessMgr::instance().fork(this);
  ::close(_report_fd);
  // The startd's copy had to be closed: with it open, the read below would not see end of file.
  _report_fd = -1;
  if (_go_fd >= 0) ::close(_go_fd);
  _go_fd = _go_write_fd = -1;
  if (pid < 0) {
    ::close(fds[0]);
    if (go[1] >= 0) ::close(go[1]);
    return failStart(std::string("fork: ") + strerror(-pid));
  }
  if (go[1] >= 0) {
    // The group exists from here on, whether or not the child has set it up yet.
    setpgid(pid, pid);
    std::string err;
    // The child is still waiting for its byte, so its start ticks can be read and nothing of the
    // step has run.
    if (writeRecord(pid, err) < 0) {
      ::close(go[1]);   // the child ends without running anything
      ::close(fds[0]);
      wait();
      return failStart("cannot keep the step's record " + err);
    }
    char one = 1;
    ssize_t n;
    do {
      n = ::write(go[1], &one, 1);
    } while (n < 0 && errno == EINTR);
    ::close(go[1]);
  }
  ChildFailure f{0, 0, 0};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(fds[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  if (got == sizeof f) {
    // The child ends with 127 without running the program; its end is no step's end.
    wait();
    std::string what;
    if (f.stage == ST_EXEC)
      what = !_order.script.empty() && !_order.shell.empty() ? _order.shell : _order.executable;
    else if (f.stage == ST_DIRECTORY) what = _order.initial_dir;
    else if (f.stage == ST_INPUT) what = _order.input;
    else if (f.stage == ST_OUTPUT) what = _order.output;
    else if (f.stage == ST_ERROR) what = _order.error;
    std::string reason = stageReason(f.stage, f.err, what);
    if (_order.tasks > 1) reason += " (task " + std::to_string(f.task) + ")";
    return failStart(reason);
  }
  MutexGuard g(_report_lock);
  // A very short program may have been reaped already.
  if (_report.state == StepReport::STARTING) _report.state = StepReport::RUNNING;
  if (_order.tasks > 1)
    dprintfx(D_ALWAYS, "Step %s: started %s as tasks %d to %d, led by pid %d.\n",
             log_escaped(_order.step_id.c_str()).c_str(),
             log_escaped(_order.executable.c_str()).c_str(), static_cast<int>(_order.task),
             static_cast<int>(_order.task + _order.tasks - 1), pid);
  else
    dprintfx(D_ALWAYS, "Step %s: started %s as pid %d.\n",
             log_escaped(_order.step_id.c_str()).c_str(),
             log_escaped(_order.executable.c_str()).c_str(), pid);
  return 0;
}

// Returns 0, or -1 with err set. _recorded is set once the file is in place and tells callback()
// to remove it.
int StepRunner::writeRecord(pid_t pid, std::string& err) {
  StepRecord rec;
  rec.step_id = _order.step_id;
  rec.dispatch_time = _order.dispatch_time;
  rec.pgid = pid;
  rec.boot_id = StepRecord::bootId();
  char state = 0;
  if (!StepRecord::processStart(pid, rec.start_ticks, state)) {
    err = "(no start time of pid " + std::to_string(pid) + ")";
    return -1;
  }
  if (rec.write(_record_dir, err) < 0) return -1;
  MutexGuard g(_report_lock);
  _recorded = true;
  return 0;
}

// Signals the whole group, tasks included. The mark is set before the signal, so callback() finds
// it when the run is reaped. The first reason stays: a second call kills again but does not
// replace it.
int StepRunner::killGroup(const char* why) {
  pid_t pid = this->pid();
  if (!running() || pid <= 0) return -1;
  {
    MutexGuard g(_report_lock);
    if (!_removed) _removed_why = why;
    _removed = true;
  }
  dprintfx(D_ALWAYS, "Step %s: killing process group %d (%s).\n", _order.step_id.c_str(),
           static_cast<int>(pid), why);
  return ::kill(-pid, SIGKILL) == 0 ? 0 : -1;
}

int StepRunner::vacate(const char* why) {
  if (!running() || pid() <= 0) return -1;
  {
    MutexGuard g(_report_lock);
    // callback() turns this into VACATED only for a death by signal; a program that exited before
    // the kill arrived stays COMPLETED. The lock is released before killGroup(), which takes it
    // again.
    _vacated = true;
  }
  return killGroup(why);
}

// Turns the wait status into the final report: exit 3 gives exit_status 3 and signal 0, a SIGKILL
// gives -1 and 9.
void StepRunner::callback() {
  int st = status();
  MutexGuard g(_report_lock);
  // Reaped: nothing of the step is left for a restarted startd to find.
  if (_recorded) StepRecord::remove(_record_dir, pid());
  _recorded = false;
  // A failed start keeps its state and reason even when the child is reaped afterwards.
  if (_report.state == StepReport::START_FAILED) return;
  _report.state = StepReport::COMPLETED;
  if (WIFEXITED(st)) {
    _report.exit_status = WEXITSTATUS(st);
    _report.signal = 0;
  } else if (WIFSIGNALED(st)) {
    _report.exit_status = -1;
    _report.signal = WTERMSIG(st);
  }
  // A run that was told to end keeps that reason even when it exited by itself first.
  _report.reason = _removed ? _removed_why : std::string();
  // The run's processes: the leading one and, through its waits, its tasks.
  _report.rusage = StepRusage::fromRusage(usage());
  // Killed for a vacate: the run is over, the step is not.
  if (_vacated && WIFSIGNALED(st)) _report.state = StepReport::VACATED;
}

// Both arguments go in as a sample and come back as the highest seen: after 500, a sample of 300
// returns 500 and one of 700 returns 700.
void StepRunner::keepHighWater(int64_t& real_kb, int64_t& virtual_kb) {
  MutexGuard g(_report_lock);
  if (real_kb > _real_high_water) _real_high_water = real_kb;
  if (virtual_kb > _virtual_high_water) _virtual_high_water = virtual_kb;
  real_kb = _real_high_water;
  virtual_kb = _virtual_high_water;
}

// Returns a copy made under the lock, so a caller does not see a report that callback() has half
// filled in.
StepReport StepRunner::report() const {
  MutexGuard g(_report_lock);
  return _report;
}
