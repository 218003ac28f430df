/*
 * Moves rotated logs into a directory on a thread of their own. rotated() queues a path and starts
 * the thread at the first one; saving_thread() takes the paths in order and has save() place each
 * file under its new name and remove the old one. Settings, queue and flags share one State under
 * one mutex, which is free during file work and reporting. A failed save leaves the log where it
 * was, and once a report has been sent no other follows until configure() or setEnabled(true)
 * clears the flag.
 */
#include "process/SaveLogs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "log/Printer.h"
#include "model/VtMachine.h"
#include "process/ProcessCommands.h"
#include "process/VtNetProcess.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Lives until exit: the saving thread may still run while the process ends.
struct State {
  std::mutex lock;
  std::condition_variable wake;
  std::condition_variable idle;
  std::string directory;
  std::string machine;
  bool enabled = false;
  bool reported = false;
  SaveLogs::Reporter reporter;
  std::deque<std::string> pending;
  // True from taking a path off the queue until it is handled, so that drain() does not take an
  // empty queue for finished work.
  bool busy = false;
  bool thread_started = false;
};

State& state() {
  static State* s = new State();
  return *s;
}

std::string errno_text(int err) {
  char buf[128];
  // This strerror_r returns the text, which need not lie in buf, so the result is used and not the
  // buffer.
  return strerror_r(err, buf, sizeof buf);
}

// Copies from to a new file to (never replacing one): 0, or an errno.
int copy_file(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  // O_EXCL makes a taken name fail with EEXIST, which save() answers by trying the next name.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err;
  }
  int err = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked; the rest goes out from done on.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  // close can still report a write error; an earlier error is kept as the cause.
  if (::close(out) != 0 && !err) err = errno;
  ::close(in);
  // A failed copy leaves no partial log under the target name.
  if (err) ::unlink(to.c_str());
  return err;
}

// Puts from at to, which must not exist yet: a link where the file system allows it,
// else a copy. 0, or an errno (EEXIST: to is taken).
int place(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return 0;
  int err = errno;
  // Only errors that rule out a link here lead to a copy, such as EXDEV for another file system.
  // The rest, EEXIST among them, go back to the caller.
  if (err != EXDEV && err != EPERM && err != ENOTSUP && err != EMLINK) return err;
  return copy_file(from, to);
}

bool report_to_master() {
  VtNetProcess* proc = VtNetProcess::theVtNetProcess;
  const std::string name = ProcessCommands::ownMachineName();
  static const char* const who = "bool SaveLogs::report_to_master()";
  int queued = 0;
  ConfigReadGuard g(who);
  VtMachine* vm = proc ? proc->ownMachine() : nullptr;
  Machine* found = nullptr;
  if (!vm && !name.empty()) {
    found = Machine::find_machine(name.c_str());
    // The cast gives null for a machine of another kind; found is kept apart so that its reference
    // is released in that case too.
    vm = dynamic_cast<VtMachine*>(found);
  }
  if (vm) queued = vm->queueStreamMaster(new DisableSavelogCommandOut());
  if (found) found->rel_ref(who);
  return queued != 0;
}

void handle(const std::string& old_path) {
  std::string saved, why;
  int rc = SaveLogs::save(old_path, saved, why);
  if (rc > 0) {
    dprintfx(D_ALWAYS, "The previous log %s was saved as %s.\n", old_path.c_str(), saved.c_str());
    return;
  }
  if (rc == 0) return;
  dprintfx(D_ALWAYS, "Cannot save the previous log %s: %s; it stays %s.\n", old_path.c_str(),
           why.c_str(), old_path.c_str());
  State& s = state();
  SaveLogs::Reporter reporter;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.reported) return;
    // Copied out so that the reporter runs without the lock. The messages below need it free as
    // well, since directory() takes it.
    reporter = s.reporter;
  }
  // Only the saving thread reports, one rotation after the other; a report that could not
  // be queued (the master's queue not there yet) is tried at the next failure.
  bool sent = reporter ? reporter() : report_to_master();
  if (sent) {
    std::lock_guard<std::mutex> g(s.lock);
    s.reported = true;
  }
  if (sent)
    dprintfx(D_ALWAYS, "The master of machine %s is told that logs cannot be saved in %s.\n",
             ProcessCommands::ownMachineName().c_str(), SaveLogs::directory().c_str());
  else
    dprintfx(D_ALWAYS, "The master of machine %s cannot be told that logs cannot be saved.\n",
             ProcessCommands::ownMachineName().c_str());
}

void saving_thread() {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    s.wake.wait(g, [&] { return !s.pending.empty(); });
    std::string path = s.pending.front();
    s.pending.pop_front();
    s.busy = true;
    // handle() takes this lock itself, and rotated() must be able to queue during a long copy.
    g.unlock();
    handle(path);
    g.lock();
    s.busy = false;
    if (s.pending.empty()) s.idle.notify_all();
  }
}

}  // namespace

void SaveLogs::configure(const std::string& directory, bool enabled, const std::string& machine) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.directory = directory;
  s.enabled = enabled;
  s.machine = machine;
  s.reported = false;
}

void SaveLogs::setEnabled(bool on) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.enabled = on;
  // Turning the switch off leaves the flag as it is.
  if (on) s.reported = false;
}

bool SaveLogs::enabled() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.enabled;
}

std::string SaveLogs::directory() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.directory;
}

void SaveLogs::setReporter(Reporter r) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.reporter = std::move(r);
}

std::string SaveLogs::savedName(const std::string& old_path, const std::string& machine,
                                time_t when) {
  std::string base = old_path;
  size_t slash = base.rfind('/');
  if (slash != std::string::npos) base.erase(0, slash + 1);
  static const char suffix[] = ".old";
  const size_t n = sizeof suffix - 1;
  // "/log/A.old" has become "A.old" and is cut to "A"; a base of just ".old" is not longer than
  // the suffix and stays whole.
  if (base.size() > n && base.compare(base.size() - n, n, suffix) == 0) base.resize(base.size() - n);
  struct tm tmv;
  localtime_r(&when, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", &tmv);
  return base + "." + (machine.empty() ? std::string("localhost") : machine) + "." + stamp;
}

int SaveLogs::save(const std::string& old_path, std::string& saved, std::string& why) {
  std::string dir, machine;
  {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.enabled || s.directory.empty()) return 0;
    dir = s.directory;
    machine = s.machine;
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = dir + " is no directory";
    return -1;
  }
  const std::string name = dir + "/" + savedName(old_path, machine, Clock::now());
  // Two rotations within one second get names of their own.
  int err = EEXIST;
  std::string target;
  // Tries the plain name, then ".1" to ".99". Any error but EEXIST ends the search; with all 100
  // names taken, err is still EEXIST and the save fails.
  for (int n = 0; n < 100 && err == EEXIST; ++n) {
    target = n == 0 ? name : name + "." + std::to_string(n);
    err = place(old_path, target);
  }
  if (err) {
    why = "cannot write " + target + ": " + errno_text(err);
    return -1;
  }
  ::unlink(old_path.c_str());
  saved = target;
  return 1;
}

void SaveLogs::rotated(const std::string& old_path) {
  State& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  // save() tests the same again, because the switch may change before the thread reaches the path.
  if (!s.enabled || s.directory.empty()) return;
  s.pending.push_back(old_path);
  if (!s.thread_started) {
    // Set under the lock, so two rotations at once cannot start two threads. The new thread waits
    // for the lock until this call returns.
    s.thread_started = true;
    std::thread(saving_thread).detach();
  }
  s.wake.notify_one();
}

void SaveLogs::drain() {
  State& s = state();
  std::unique_lock<std::mutex> g(s.lock);
  s.idle.wait(g, [&] { return s.pending.empty() && !s.busy; });
}
