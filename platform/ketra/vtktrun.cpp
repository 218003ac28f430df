// vtktrun: the launcher a Ketra step's program runs under. It waits, within a bound, until the
// step's partition is booted and lists the caller's real user among its users, holds a bridge
// job on the partition while the program runs, and exits with the program's status.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KtSim.h"
#include "ktbridge.h"

using namespace ketra;

namespace {

volatile sig_atomic_t running_child = 0;

void forwardSignal(int sig) {
  if (running_child > 0) kill(running_child, sig);
}

void usage() {
  fprintf(stderr,
          "usage: vtktrun [-f description] [-p partition] [-j job id] [-t seconds] [--] program "
          "[arguments]\n"
          "  the partition defaults to $VT_KT_PARTITION, the job id to $VT_STEP_ID\n");
}

int64_t msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}   // namespace

int main(int argc, char** argv) {
  const char* description = nullptr;
  std::string partition = getenv("VT_KT_PARTITION") ? getenv("VT_KT_PARTITION") : "";
  std::string job = getenv("VT_STEP_ID") ? getenv("VT_STEP_ID") : "";
  int timeout = 300;
  int argi = 1;
  for (; argi < argc; ++argi) {
    std::string a = argv[argi];
    if (a == "--") {
      ++argi;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    if (argi + 1 >= argc) {
      usage();
      return 2;
    }
    const char* v = argv[++argi];
    if (a == "-f")
      description = v;
    else if (a == "-p")
      partition = v;
    else if (a == "-j")
      job = v;
    else if (a == "-t") {
      char* end = nullptr;
      long t = strtol(v, &end, 10);
      if (*end || t < 0 || t > 86400) {
        fprintf(stderr, "vtktrun: -t takes 0 to 86400 seconds\n");
        return 2;
      }
      timeout = static_cast<int>(t);
    } else {
      usage();
      return 2;
    }
  }
  if (argi >= argc || partition.empty()) {
    if (partition.empty()) fprintf(stderr, "vtktrun: no partition (-p or VT_KT_PARTITION)\n");
    usage();
    return 2;
  }
  if (job.empty()) job = "vtktrun." + std::to_string(getpid());

  char error[1024];
  if (kt_bridge_load(description, error, sizeof error) != RM_OK) {
    fprintf(stderr, "vtktrun: %s\n", error);
    return 1;
  }
  // The caller is the process's real user; no name it states counts.
  uid_t uid = getuid();
  struct passwd* pw = getpwuid(uid);
  if (!pw) {
    fprintf(stderr, "vtktrun: uid %d has no user name\n", static_cast<int>(uid));
    return 1;
  }
  std::string user = pw->pw_name;

  auto start = std::chrono::steady_clock::now();
  int db_id = 0;
  std::string why;
  for (;;) {
    int rc = simStartJob(job, partition, user, db_id, why);
    if (rc == RM_OK) break;
    if (rc != RM_NOT_FOUND && rc != RM_INCOMPATIBLE_STATE) {
      fprintf(stderr, "vtktrun: %s\n", why.c_str());
      return 1;
    }
    if (msSince(start) >= timeout * 1000LL) {
      fprintf(stderr, "vtktrun: not started after %d seconds: %s\n", timeout, why.c_str());
      return 1;
    }
    poll(nullptr, 0, 100);
  }

  // A stop signal to the launcher goes on to the program, and the job still ends: blocked
  // from before the fork until the program's pid is known.
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  sigprocmask(SIG_BLOCK, &stops, &before);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "vtktrun: fork: %s\n", strerror(errno));
    simEndJob(db_id, RM_JOB_ERROR, why);
    return 1;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    execvp(argv[argi], argv + argi);
    fprintf(stderr, "vtktrun: %s: %s\n", argv[argi], strerror(errno));
    _exit(127);
  }
  running_child = child;
  struct sigaction forward {};
  forward.sa_handler = forwardSignal;
  sigemptyset(&forward.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &forward, nullptr);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  bool ran = !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
  if (simEndJob(db_id, ran ? RM_JOB_TERMINATED : RM_JOB_ERROR, why) != RM_OK)
    fprintf(stderr, "vtktrun: the job's end was not recorded: %s\n", why.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
