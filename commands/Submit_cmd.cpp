// vtsubmit: submits one job command file (or standard input) to the schedd of this host,
// reports the job's name and, with -s, waits until every step of the job has reported.

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/JobManagement.h"
#include "commands/CommandFrame.h"
#include "commands/Submit_cmd_print.h"
#include "commands/Submit_cmd_notice.h"
#include "log/Printer.h"
#include "log/VtError.h"
#include "model/Job.h"

namespace {

const char* const cmdName = "vtsubmit";

// Seconds one notification connection has to deliver its token.
constexpr int NOTIFY_READ_S = 10;

const char* const kUsage =
    "%1$s: Usage: vtsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
    "[<cmdfile> | -]\n";

const char* const kHelp =
    "%1$s: Usage: vtsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] [<cmdfile> | -]\n\n\t        Options:\n\n\t        -H  Provides extended help information.\n\n\t        -?  Provides a short usage message.\n\n\t        -v  Outputs the name of the command, release number, service level,\n\t        service level date, and operating system used to build the command.\n\n\t        -q  Specifies quiet mode: print no messages other than error messages.\n\n\t        -S  Specifies that the job is a scale-across job and should be scheduled to \n\t        run on a set of resources from multiple clusters.\n\n\t        -s  Specifies that the vtsubmit command will not exit until all steps of the \n\t        job have completed.\n\n\t        -X  Specifies a blank-delimited list of cluster names or \n\t        the reserved word, any.\n\t        where:\n\t        - a single cluster name indicates that the job is \n\t        to be submitted to that cluster.\n\t        - a list of multiple cluster names indicates that the\n\t        job is be submitted to one of the clusters specified\n\t        with the installation exit CLUSTER_METRIC\n\t        choosing from the list.\n\t        - the reserved word, any, indicates that the job\n\t        is to be submitted to any cluster defined by the\n\t        installation exit CLUSTER_METRIC.\n\n\t        cmdfile\n\n\t        Is the name of the job command file containing Vantrel commands.\n\n\t        -   Specifies that Vantrel commands that would normally be in the\n\t        job command file are read from stdin. When entry is complete, press\n\t        Ctrl-D to end the input.\n\n\t        vtsubmit submits a job to Vantrel to be dispatched based upon job\n\t        requirements in the job command file.\n\n\t        You can submit both Vantrel jobs and NQS jobs. To submit NQS jobs,\n\t        the job command file must contain the shell script to be submitted to\n\t        the NQS node.\n\n";

struct Options {
  bool quiet = false, from_stdin = false, dump = false, scale = false, wait = false;
  bool clusters_seen = false;
  std::string file;
  std::vector<std::string> clusters;
};

bool is_stdin_word(const char* w) {
  return w[0] == '-' && (w[1] == '\0' || w[1] == ' ' || w[1] == '\n');
}

// The flag words allowed among the cluster names of -X: "-", -q and -P.
bool cluster_flag(const char* w, Options& o) {
  if (is_stdin_word(w)) {
    o.from_stdin = true;
    return true;
  }
  if (w[1] == 'q') {
    o.quiet = true;
    return true;
  }
  if (w[1] == 'P') {
    o.dump = true;
    return true;
  }
  return false;
}

// 0 parsed, else the exit code of a usage error (after the usage text).
int parse(CommandContext& ctx, Options& o) {
  int argc = ctx.argc();
  char** argv = ctx.argv();
  for (int i = 1; i < argc; ++i) {
    const char* w = argv[i];
    if (w[0] != '-') {
      if (!o.file.empty()) return 1;
      o.file = w;
      continue;
    }
    if (is_stdin_word(w)) {
      o.from_stdin = true;
      continue;
    }
    switch (w[1]) {
      case 'q': o.quiet = true; continue;
      case 's': o.wait = true; continue;
      case 'S': o.scale = true; continue;
      case 'P': o.dump = true; continue;
      case 'X': break;
      default: return 1;
    }
    if (!o.file.empty()) return 1;
    if (i == argc - 1) return -1;   // usage, exit 0
    o.clusters_seen = true;
    // The words after -X up to the last are cluster names (with "-", -q or -P allowed
    // among them); the last is the job command file. A single word after -X is no file.
    if (i + 1 == argc - 1 && argv[i + 1][0] != '-') return 1;
    for (int k = i + 1; k < argc - 1; ++k) {
      if (argv[k][0] == '-') {
        if (!cluster_flag(argv[k], o)) return 1;
        continue;
      }
      o.clusters.push_back(argv[k]);
    }
    const char* last = argv[argc - 1];
    if (last[0] == '-') {
      if (!cluster_flag(last, o)) return 1;
    } else {
      o.file = last;
    }
    break;
  }
  if (o.file.empty() && !o.from_stdin) return 1;
  return 0;
}

// The per-submission token the notification program must send back.
bool make_token(std::string& token) {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  token.clear();
  for (unsigned char c : raw) {
    token += hex[c >> 4];
    token += hex[c & 15];
  }
  return true;
}

// Reads at most token.size() bytes within NOTIFY_READ_S seconds: whether they are the token.
bool read_token(int fd, const std::string& token) {
  struct timeval tv {NOTIFY_READ_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[256];
  while (got.size() < token.size()) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, token.size() - got.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
    if (token.compare(0, got.size(), got) != 0) return false;
  }
  return got == token;
}

int run(CommandContext& ctx) {
  if (ctx.argc() - 1 > 9) {
    ctx.usage();
    return 1;
  }
  setenv("VT_CLUSTER_LIST", "", 1);
  setenv("VT_CLUSTER_OPTION", "", 1);
  if (ctx.argc() < 2) {
    ctx.usage();
    return 1;
  }
  Options o;
  int usage = parse(ctx, o);
  if (usage) {
    ctx.usage();
    return usage < 0 ? 0 : 1;
  }

  int result = 0;
  char* temp = nullptr;
  if (o.from_stdin) {
    temp = write_stdin();
    if (!temp) return -1;
    if (!o.quiet)
      dprintfx(0x83, 2, 2, "%1$s: Stdin job command file written to \"%2$s\".\n", cmdName, temp);
    o.file = temp;
  }
  if (o.clusters_seen) {
    std::string list;
    for (const std::string& c : o.clusters) list += c + " ";
    if (setenv("VT_CLUSTER_LIST", list.c_str(), 1) != 0) {
      dprintfx(0x83, 2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n",
               cmdName, "VT_CLUSTER_LIST");
      result = -1;
    }
  }
  if (result == 0 && o.scale && setenv("VT_CLUSTER_OPTION", "scale_across", 1) != 0) {
    dprintfx(0x83, 2, 232, "%1$s: 2512-372 Cannot set the environment variable %2$s.\n",
             cmdName, "VT_CLUSTER_OPTION");
    result = -1;
  }

  int listen_fd = -1;
  std::string program, argument, token;
  if (result == 0 && o.wait) {
    program = vt_step_notify_program();
    if (program.empty()) {
      dprintfx(1, "%s: -s needs a step-notification program: STEP_NOTIFY_PROGRAM is not set "
               "in the configuration.\n", cmdName);
      result = -1;
    }
  }
  if (result == 0 && o.wait) {
    char host[256] = {0};
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        gethostname(host, sizeof host - 1) != 0 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        // Listening before the submission: a step that ends at once is not lost.
        ::listen(listen_fd, 5) != 0 || !make_token(token)) {
      dprintfx(0x83, 56, 35, "%s2539-860 %s cannot create a listen socket.\n", "", cmdName);
      result = -1;
    } else {
      argument = std::string(host) + ":" + std::to_string(ntohs(addr.sin_port)) + ":" + token;
    }
  }

  JobManagement* jm = nullptr;
  Job* job = nullptr;
  VtError* error = nullptr;
  if (result != -1) {
    int rc = vt_submit_xtnd(o.file.c_str(), &jm, &job, o.wait ? program.c_str() : nullptr,
                            o.wait ? argument.c_str() : nullptr, 10, nullptr, &error, 1);
    // A refusal ends with 1 whatever the call's own code.
    result = rc == 0 ? 0 : 1;
  }
  ctx.useErr();
  if (error) {
    if (!o.quiet) {
      ctx.useOut();
      error->explain(VtError::INFO, 1);
      ctx.useErr();
    }
    error->explain(VtError::ERROR, 1);
    delete error;
  }
  int steps = 0;
  std::string schedd_host;
  if (result != 0) {
    dprintfx(0x83, 2, 20, "%1$s: 2512-051 This job has not been submitted to Vantrel.\n",
             cmdName);
  } else {
    if (o.dump) print_job(job, jm);
    steps = job->stepCount();
    schedd_host = jm->scheddHost();
    if (!o.quiet) {
      ctx.useOut();
      if (steps <= 1)
        dprintfx(0x83, 2, 4, "%1$s: The job \"%2$s.%3$d\" has been submitted.\n", cmdName,
                 jm->scheddHost().c_str(), jm->jobNumber());
      else
        dprintfx(0x83, 2, 3, "%1$s: The job \"%2$s.%3$d\" with %4$d job steps has been "
                 "submitted.\n", cmdName, jm->scheddHost().c_str(), jm->jobNumber(), steps);
    }
  }
  delete jm;
  delete job;
  if (temp) {
    rm_temp_file(temp);
    free(temp);
  }

  if (listen_fd >= 0 && result == 0) {
    while (steps > 0) {
      struct sockaddr_storage peer;
      socklen_t plen = sizeof peer;
      int fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        dprintfx(0x83, 2, 106, "%1s: 2512-096 Error receiving notification of job step "
                 "completion.\n", cmdName);
        result = -1;
        break;
      }
      // Only this submission's notification program counts: from the loopback or the
      // schedd's host, with the token it was given.
      if (allowed_notifier(peer, schedd_host) && read_token(fd, token)) --steps;
      shutdown(fd, SHUT_RDWR);
      close(fd);
    }
  }
  if (listen_fd >= 0) {
    shutdown(listen_fd, SHUT_RDWR);
    close(listen_fd);
  }
  return result;
}

const CommandSpec kSpec = {
    cmdName,
    false,   // no non-ASCII check
    true,    // the standard-error printer is the default
    false,   // no "/dev/null" printer
    false,
    CommandSpec::FIRST_PASS_SECOND_CHAR,
    CommandSpec::START_IN_REQUEST,
    CommandSpec::CONFIG_NO_CHECK,
    0,
    2, 19, kUsage,
    2, 144, kHelp,
    nullptr, nullptr,
    &run,
};

}  // namespace

int main(int argc, char** argv) { command_main(kSpec, argc, argv); }
