/*
 * Follows a child from its start to the wake-up of its waiters. started resets the object's state
 * and lists it in a shared registry; handle polls the listed children, stores status and usage,
 * and passes each ended one to its manager's post, which runs the callback and then ended. The
 * registry lock guards the list and _posting, while each object's _lock covers its pid, status,
 * usage, _running and _reaped. Where both are held, the registry lock is taken first.
 */
#include "sync/Process.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "sync/ProcessMgr.h"
#include "sync/Thread.h"

namespace {

// Children started through a ProcessMgr and not yet reaped. The lock is held across each
// start, so that handle cannot look for a child before it is listed. Never destroyed:
// children may end, and be reaped, while exit() runs the static destructors.
struct Registry {
  std::mutex lock;
  std::vector<Process*> running;
  std::condition_variable posting_done;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::mutex& Process::registry_lock() { return registry().lock; }

Process::Process() = default;

Process::Process(const std::string& path, const std::vector<std::string>& args)
    : _path(path), _args(args) {}

Process::~Process() {
  Registry& r = registry();
  std::unique_lock<std::mutex> g(r.lock);
  r.running.erase(std::remove(r.running.begin(), r.running.end(), this), r.running.end());
  // handle still uses an object it has taken off the list until it clears _posting, even after
  // wait has returned. A callback must therefore not delete its own Process: this wait would never
  // end.
  r.posting_done.wait(g, [this] { return !_posting; });
}

void Process::set_command(const std::string& path, const std::vector<std::string>& args) {
  _path = path;
  _args = args;
}

std::vector<char*> Process::argv() {
  std::vector<char*> v;
  for (std::string& a : _args) v.push_back(a.data());
  // With no arguments given, the path serves as argv[0].
  if (v.empty()) v.push_back(_path.data());
  v.push_back(nullptr);
  return v;
}

int Process::child_main() {
  execv(_path.c_str(), _child_argv.data());
  return 127;
}

pid_t Process::pid() const {
  MutexGuard g(_lock);
  return _pid;
}

int Process::running() const {
  MutexGuard g(_lock);
  return _running ? 1 : 0;
}

int Process::status() const {
  MutexGuard g(_lock);
  return _running ? -1 : _status;
}

struct rusage Process::usage() const {
  MutexGuard g(_lock);
  return _usage;
}

int Process::wait() {
  MutexGuard g(_lock);
  if (_pid < 0) return -1;
  while (!_reaped) Thread::wait(_done, _lock);
  return _status;
}

int Process::timed_wait(int milliseconds, int& status) {
  MutexGuard g(_lock);
  if (_pid < 0) return 0;
  if (!_reaped) Thread::timed_wait(_done, _lock, milliseconds);
  if (!_reaped) return 0;
  status = _status;
  return 1;
}

void Process::started(ProcessMgr* mgr, pid_t pid) {
  {
    MutexGuard g(_lock);
    _mgr = mgr;
    _pid = pid;
    _status = -1;
    _usage = rusage{};
    _running = true;
    _reaped = false;
  }
  registry().running.push_back(this);
}

void Process::ended() {
  MutexGuard g(_lock);
  _reaped = true;
  _done.notify_all();
}

void Process::handle(int) {
  std::vector<Process*> ended;
  {
    std::lock_guard<std::mutex> g(registry().lock);
    for (auto it = registry().running.begin(); it != registry().running.end();) {
      Process* p = *it;
      int st = 0;
      struct rusage ru = {};
      // Pending SIGCHLDs do not queue, so two children ending together may raise just one; hence
      // the whole list is polled.
      pid_t r = wait4(p->_pid, &st, WNOHANG, &ru);
      if (r == 0 || (r < 0 && errno == EINTR)) {
        ++it;
        continue;
      }
      // Reaped, or gone (reaped elsewhere): either way it has ended.
      {
        MutexGuard pg(p->_lock);
        // When the child was reaped elsewhere, wait4 fails with ECHILD and the status is recorded
        // as -1.
        p->_status = r == p->_pid ? st : -1;
        p->_usage = r == p->_pid ? ru : rusage{};
        p->_running = false;
      }
      p->_posting = true;
      ended.push_back(p);
      it = registry().running.erase(it);
    }
  }
  // Posted with the registry lock free, since a callback that starts another child takes it.
  for (Process* p : ended) {
    p->_mgr->post(p);
    std::lock_guard<std::mutex> g(registry().lock);
    p->_posting = false;
    registry().posting_done.notify_all();
  }
}
