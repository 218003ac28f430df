/*
 * Runs a program in a child process, under another user's credentials where asked, and keeps the
 * start of its standard error. open() prepares all argument and environment memory, forks, and
 * learns from a second pipe whether the exec worked; child_main() is the child's side of that
 * exchange. After a successful open(), waitForEnd() drains standard error and returns what wait()
 * gives. The object is reference-counted: the rel_ref() that reaches 0 deletes it, and the
 * destructor closes pipe ends still open.
 */
#include "master/MasterUserProcess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "log/Printer.h"
#include "process/NetProcess.h"
#include "sync/ProcessMgr.h"

namespace {

constexpr const char* kPath = "PATH=/bin:/usr/bin";

// Leaves -1 behind, so closing the same variable again, as the destructor does after open() or
// waitForEnd(), has no effect.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of len bytes; async-signal-safe.
void write_all(int fd, const void* p, size_t len) {
  const char* c = static_cast<const char*>(p);
  while (len > 0) {
    ssize_t n = ::write(fd, c, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    c += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

MasterUserProcess::MasterUserProcess(const Credential& user, bool change_user,
                                     const std::string& program_name, const std::string& step_id)
    : _user(user), _change_user(change_user), _program_name(program_name), _step_id(step_id) {
  set_new_process_group(true);
}

MasterUserProcess::~MasterUserProcess() {
  close_fd(_err_pipe[0]);
  close_fd(_err_pipe[1]);
  close_fd(_exec_pipe[0]);
  close_fd(_exec_pipe[1]);
}

int MasterUserProcess::get_ref(const char*) { return _refs.get(); }

int MasterUserProcess::rel_ref(const char* label) {
  int n = _refs.rel();
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: reference count of the process of step %s below 0 (%s).\n",
             __PRETTY_FUNCTION__, _step_id.c_str(), label ? label : "");
    abort();
  }
  // The count was copied to n first, so nothing of the object is touched after the delete.
  if (n == 0) delete this;
  return n;
}

int MasterUserProcess::open(const std::string& program, const std::vector<std::string>& args) {
  set_command(program, args);
  _arg_text = args;
  if (_arg_text.empty()) _arg_text.push_back(program);
  _argv.clear();
  // These pointers refer into _arg_text, which must stay unchanged until the child has called
  // execve.
  for (std::string& a : _arg_text) _argv.push_back(a.data());
  _argv.push_back(nullptr);
  std::string home = _user.home().empty() ? "/" : _user.home();
  _env_text = {kPath, "HOME=" + home, "USER=" + _user.name(), "LOGNAME=" + _user.name()};
  // Has to run before the pointers below are taken: an added entry can reallocate the vector and
  // move its strings.
  addEnvironment(_env_text);
  _envp.clear();
  for (std::string& e : _env_text) _envp.push_back(e.data());
  _envp.push_back(nullptr);
  if (pipe2(_err_pipe, O_CLOEXEC) != 0) return errno;
  if (pipe2(_exec_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    close_fd(_err_pipe[0]);
    close_fd(_err_pipe[1]);
    return err;
  }
  int pid = ProcessMgr::instance().fork(this);
  // While the parent held a write end, its reads on these pipes would never reach end of file.
  close_fd(_err_pipe[1]);
  close_fd(_exec_pipe[1]);
  if (pid < 0) {
    close_fd(_err_pipe[0]);
    close_fd(_exec_pipe[0]);
    return -pid;
  }
  // The exec closes the pipe; a failed start writes its errno first.
  int err = 0;
  ssize_t n;
  do {
    n = ::read(_exec_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close_fd(_exec_pipe[0]);
  // For a missing program the child sends ENOENT (2): it is reaped here and open() returns 2. A
  // successful exec gives n == 0.
  if (n == static_cast<ssize_t>(sizeof err)) {
    wait();
    close_fd(_err_pipe[0]);
    return err > 0 ? err : ECHILD;
  }
  return 0;
}

int MasterUserProcess::child_main() {
  // Only async-signal-safe calls until the exec.
  NetProcess::childSignalDefaults();
  auto fail = [&](int err) {
    write_all(_exec_pipe[1], &err, sizeof err);
    return 127;
  };
  if (_change_user) {
    int rc = _user.setProcessCredentials();
    if (rc != Credential::OK) return fail(EPERM);
  }
  int nul = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nul < 0) return fail(errno);
  // Copies made by dup2 lack close-on-exec, so they outlive the exec while the pipe ends
  // themselves do not.
  if (dup2(nul, 0) < 0 || dup2(nul, 1) < 0 || dup2(_err_pipe[1], 2) < 0) return fail(errno);
  execve(_argv[0], _argv.data(), _envp.data());
  return fail(errno);
}

int MasterUserProcess::waitForEnd() {
  int fd = _err_pipe[0];
  char buf[4096];
  while (fd >= 0) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // With 65000 bytes kept, room is 536, so a read of 4096 adds 536. Later reads add nothing
      // but still empty the pipe, or the program would block on writing.
      size_t room = MAX_STDERR - std::min(MAX_STDERR, _stderr_text.size());
      _stderr_text.append(buf, std::min(room, static_cast<size_t>(n)));
      continue;
    }
    // A program that has ended while something it started holds the pipe: what is there
    // is read, no more is waited for.
    if (!running()) {
      // Without O_NONBLOCK the last read would wait for whatever still holds the write end.
      int fl = fcntl(fd, F_GETFL);
      if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        size_t room = MAX_STDERR - std::min(MAX_STDERR, _stderr_text.size());
        _stderr_text.append(buf, std::min(room, static_cast<size_t>(n)));
      }
      break;
    }
  }
  close_fd(_err_pipe[0]);
  return wait();
}

void MasterUserQndlCheckpointProcess::addEnvironment(std::vector<std::string>& env) {
  if (_log_dir.empty()) return;
  // getpid() gives the master's pid, as open() calls this before the fork.
  env.push_back("VT_QNDL_LOG=" + _log_dir + "/ckptlog." + std::to_string(getpid()));
}
