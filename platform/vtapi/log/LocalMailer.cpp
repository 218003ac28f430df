/*
 * Builds a mail in memory and pipes it to a separately started mailer process. initialize checks
 * the recipients and resets the object, the append calls collect the body, and send composes the
 * headers, starts the program, feeds it and waits for its exit status. send refuses to run unless
 * the last initialize succeeded. The program path is shared by the whole process under its own
 * lock; the rest belongs to one object and has no lock.
 */
#include "log/LocalMailer.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "log/Printer.h"

extern char** environ;

namespace {

std::mutex g_program_lock;
std::string g_program;

// A leading "-" could be read by the mailer as an option. Blanks and control bytes are refused,
// while bytes from 0x80 up pass, since c is unsigned. This is looser than is_address, which
// initialize does not call.
bool usable_recipient(const std::string& r) {
  if (r.empty() || r[0] == '-') return false;
  for (unsigned char c : r)
    if (c < 0x21 || c == 0x7f) return false;
  return true;
}

// Keeps a header value on one line: a line end inside it would start another header or end the
// header block. "Vantrel Problem\n" becomes "Vantrel Problem".
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool address_part(const std::string& part, const char* more) {
  if (part.empty() || part[0] == '-' || part[0] == '.') return false;
  for (unsigned char c : part)
    if (!isalnum(c) && !strchr(more, c)) return false;
  return true;
}

}  // namespace

bool LocalMailer::is_address(const std::string& r, std::string& why) {
  if (r.empty() || r.size() > MAX_ADDRESS) {
    why = r.empty() ? "it is empty" : "it is longer than " + std::to_string(MAX_ADDRESS) + " characters";
    return false;
  }
  // The split is at the first "@", so "a@b@c" gives the name "a" and the domain "b@c", which fails
  // on its "@". For "alice@" the domain is empty and fails too; without an "@" the domain is not
  // checked.
  size_t at = r.find('@');
  std::string name = r.substr(0, at);
  std::string domain = at == std::string::npos ? std::string() : r.substr(at + 1);
  if (!address_part(name, "._+-") || (at != std::string::npos && !address_part(domain, ".-"))) {
    why = "it is no user name or mail address (letters, digits, \".\", \"_\", \"+\" and \"-\", "
          "not beginning with \"-\" or \".\", then an optional @ and a domain)";
    return false;
  }
  return true;
}

void LocalMailer::set_program(const std::string& path) {
  std::lock_guard<std::mutex> g(g_program_lock);
  g_program = path;
}

std::string LocalMailer::program() {
  std::lock_guard<std::mutex> g(g_program_lock);
  return g_program;
}

// One bad recipient refuses the whole list. _usable stays false until the end, so after any -1
// send does nothing. A list that is empty or only blanks also gives -1.
int LocalMailer::initialize(const std::string& recipients, const std::string& from,
                            const std::string& subject) {
  _recipients.clear();
  _body.clear();
  _usable = false;
  _from = one_line(from);
  _subject = one_line(subject);
  size_t i = 0;
  while (i < recipients.size()) {
    while (i < recipients.size() && (recipients[i] == ' ' || recipients[i] == '\t')) ++i;
    size_t start = i;
    while (i < recipients.size() && recipients[i] != ' ' && recipients[i] != '\t') ++i;
    if (i > start) {
      std::string r = recipients.substr(start, i - start);
      if (!usable_recipient(r)) {
        dprintfx(D_ALWAYS, "%s: mail recipient \"%s\" is not usable; no mail is sent.\n",
                 dprintf_command(), one_line(r).c_str());
        _recipients.clear();
        return -1;
      }
      _recipients.push_back(r);
    }
  }
  _usable = !_recipients.empty();
  return _usable ? 0 : -1;
}

void LocalMailer::vappend_line(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  // The first pass only measures, on a copy, because a va_list cannot be read twice. The buffer
  // has one byte more for the terminator, which is cut off before appending. No line end is added.
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (n <= 0) return;
  std::string buf(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(buf.data(), buf.size(), fmt, ap);
  buf.resize(static_cast<size_t>(n));
  _body += buf;
}

void LocalMailer::append_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vappend_line(fmt, ap);
  va_end(ap);
}

int LocalMailer::send(int wait_ms) {
  if (!_usable) return -1;
  std::string prog = program();
  if (prog.empty()) {
    dprintfx(D_ALWAYS, "%s: no mailer program is configured; mail \"%s\" is not sent.\n",
             dprintf_command(), _subject.c_str());
    return -1;
  }
  std::string message;
  message += "To:";
  for (const std::string& r : _recipients) message += " " + r;
  message += "\n";
  if (!_from.empty()) message += "From: " + _from + "\n";
  message += "Subject: " + _subject + "\n\n";
  message += _body;
  if (message.back() != '\n') message += "\n";

  int fds[2];
  // Close-on-exec keeps the write end out of the mailer, which would otherwise never see the end
  // of its own input. The dup2 below gives descriptor 0 without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot make a pipe for the mailer: %s.\n", dprintf_command(),
             strerror(errno));
    return -1;
  }
  std::vector<std::string> args;
  args.push_back(prog);
  for (const std::string& r : _recipients) args.push_back(r);
  // argv points into the strings of args, so args must not change until the spawn is done.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec, so the mailer gets an empty mask and
  // default actions. SIGKILL and SIGSTOP are left out because their action cannot be set.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    dprintfx(D_ALWAYS, "%s: cannot run the mailer %s: %s.\n", dprintf_command(), prog.c_str(),
             strerror(rc));
    return -1;
  }
  const char* p = message.data();
  size_t left = message.size();
  while (left > 0) {
    ssize_t n = ::write(fds[1], p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;   // the mailer closed its input; its exit status tells
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fds[1]);
  // The write end is closed before the wait: a mailer that reads to the end of its input cannot
  // finish earlier.
  int status = 0;
  pid_t r;
  if (wait_ms > 0) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      // With WNOHANG, 0 means still running. With wait_ms 200 the state is checked about every 10
      // ms, and the first check at 200 ms or later kills the mailer and then reaps it, so no
      // zombie stays.
      r = waitpid(pid, &status, WNOHANG);
      if (r != 0 && !(r < 0 && errno == EINTR)) break;
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      int64_t ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (ms >= wait_ms) {
        kill(pid, SIGKILL);
        do {
          r = waitpid(pid, &status, 0);
        } while (r < 0 && errno == EINTR);
        dprintfx(D_ALWAYS, "%s: the mailer %s did not end within %d ms and was killed; mail \"%s\" "
                 "is not sent.\n", dprintf_command(), prog.c_str(), wait_ms, _subject.c_str());
        return -1;
      }
      struct timespec pause = {0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  } else {
    do {
      r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
  }
  // status counts only when waitpid returned the child. The log shows the raw wait status, so an
  // exit code of 3 appears as 768.
  if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintfx(D_ALWAYS, "%s: the mailer %s failed (status %d); mail \"%s\" is not sent.\n",
             dprintf_command(), prog.c_str(), r == pid ? status : -1, _subject.c_str());
    return -1;
  }
  return 0;
}
