// A tiny daemon for the master's tests: it records its start (pid, arguments, blocked
// signals), each SIGHUP and its stop in the file named by VT_TEST_DAEMON_RECORD, ends with
// 0 on SIGTERM and with 3 on SIGUSR1. With VT_TEST_DAEMON_STUBBORN set it ignores SIGTERM
// and leaves a child of its own running ("child pid=").
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

namespace {

void record(const std::string& line) {
  const char* path = getenv("VT_TEST_DAEMON_RECORD");
  if (!path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

std::string blocked_mask() {
  FILE* f = fopen("/proc/self/status", "r");
  if (!f) return "?";
  char line[256];
  std::string out = "?";
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "SigBlk:", 7) == 0) {
      out = line + 7;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      size_t b = out.find_first_not_of(" \t");
      out = b == std::string::npos ? "" : out.substr(b);
    }
  }
  fclose(f);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pid = std::to_string(getpid());
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];
  // Read before anything is blocked here: what the master handed down.
  std::string mask = blocked_mask();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  record("start pid=" + pid + " sigblk=" + mask + " args=" + args);
  bool stubborn = getenv("VT_TEST_DAEMON_STUBBORN") != nullptr;
  if (stubborn) {
    pid_t c = fork();
    if (c == 0) {
      for (;;) pause();
    }
    record("child pid=" + std::to_string(c));
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) record("reread pid=" + pid);
    if (sig == SIGTERM && stubborn) {
      record("ignored pid=" + pid);
      continue;
    }
    if (sig == SIGTERM) {
      record("stop pid=" + pid);
      return 0;
    }
    if (sig == SIGUSR1) {
      record("crash pid=" + pid);
      return 3;
    }
  }
}
