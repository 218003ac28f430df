// The master's start-up checks (a named central manager, the ports of its daemons free,
// one installed version) and its version report.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigKeyword.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VersionBanner.h"
#include "master/Master.h"
#include "sync/Process.h"
#include "sync/ProcessMgr.h"
#include "sync/SemaphoreConfig.h"

namespace {

// The first line of a file (at most 8192 bytes); false when there is none.
bool first_line(const char* path, std::string& line) {
  // A file that cannot be opened and one with an empty first line give the same answer, so a
  // caller cannot tell them apart.
  std::ifstream in(path);
  if (!in) return false;
  // The extra byte is for the terminating null; a longer line is cut to its first 8192 characters.
  char buf[8193] = {0};
  in.getline(buf, sizeof buf);
  line = buf;
  return !line.empty();
}

// Runs `path -v` directly (no shell) with the master's output; waits for it.
void run_version(const std::string& path) {
  // An empty path stands for a program keyword without a value and is passed over without a
  // message.
  if (path.empty()) return;
  if (access(path.c_str(), X_OK) != 0) {
    printf("%s: cannot be run.\n", path.c_str());
    fflush(stdout);
    return;
  }
  // The child writes to the same output, so text still buffered here must go out first to appear
  // ahead of the program's own lines.
  fflush(stdout);
  Process p(path, {path, "-v"});
  if (ProcessMgr::instance().spawn(&p) < 0) {
    printf("%s: cannot be run.\n", path.c_str());
    return;
  }
  int status = 0;
  // A program that does not end in the time allowed is killed, so it cannot hang the report. The
  // wait after the kill reaps it, leaving no zombie behind.
  if (!p.timed_wait(30000, status)) {
    ::kill(p.pid(), SIGKILL);
    p.wait();
  }
}

}  // namespace

// Returns true when the daemons must not start, with the reasons appended to lines. Both variables
// are examined even if the first is refused, so the user sees everything to correct in one go. A
// version report is exempt.
bool Master::environmentRefused(const char* malloctype, const char* vt_malloctype,
                                const char* ldr_cntrl, bool version_option,
                                std::vector<std::string>& lines) {
  if (version_option) return false;
  bool refused = false;
  // A set MALLOCTYPE passes when vt_malloctype holds exactly the same text: "debug" with "debug"
  // is accepted, "debug" with null or "Debug" is refused. An unset or empty MALLOCTYPE passes.
  if (malloctype && *malloctype && (!vt_malloctype || strcmp(malloctype, vt_malloctype) != 0)) {
    lines.push_back(std::string("MALLOCTYPE = ") + malloctype + "\n");
    lines.push_back("Vantrel daemons cannot be run with environment variable MALLOCTYPE set. "
                    "Vantrel has NOT been started.\n");
    refused = true;
  }
  if (ldr_cntrl && (strcasecmp(ldr_cntrl, "large_page_data=y") == 0 ||
                    strcasecmp(ldr_cntrl, "large_page_data=m") == 0)) {
    lines.push_back(std::string("LDR_CNTRL = ") + ldr_cntrl + "\n");
    lines.push_back("Vantrel daemons cannot be run with large pages enabled.\n You must disable "
                    "large pages in your environment before starting Vantrel.  Vantrel has NOT "
                    "been started.\n");
    refused = true;
  }
  return refused;
}

// The mechanism is compared as a whole name in any letter case. A name outside the list, the empty
// one included, returns false and leaves lines untouched.
bool Master::securityRefused(const std::string& mechanism, const char* program,
                             std::vector<std::string>& lines) {
  for (const char* unsupported : {"DCE", "VORSA"}) {
    if (strcasecmp(mechanism.c_str(), unsupported) != 0) continue;
    // The release is the second word of the version banner.
    std::istringstream banner(versionBanner(program));
    // A banner of fewer than two words leaves release empty, and the message is still built.
    std::string name, release;
    banner >> name >> release;
    char line[512];
    snprintf(line, sizeof line, "%s: 2512-047 Version %s of Vantrel for Linux does not support "
             "%s security.\n", program, release.c_str(), unsupported);
    lines.push_back(line);
    lines.push_back("Vantrel will be terminated.\n");
    return true;
  }
  return false;
}

// Adds warnings only; putting the defaults in place is not done here.
void Master::policyWarnings(const std::string* job_limit_policy, int job_acct_q_policy,
                            std::vector<std::string>& lines) {
  // "%8s" of one blank.
  const std::string pad(8, ' ');
  // A null policy or a text that is not a number gives no warning here. Of the numbers, 0 and
  // below are reported, and 1 is the lowest accepted.
  int64_t limit = 0;
  if (job_limit_policy && ConfigKeyword::parse_int(*job_limit_policy, limit) && limit < 1) {
    lines.push_back("WARNING: Value specified for JOB_LIMIT_POLICY (" + std::to_string(limit) +
                    ") is invalid\n");
    lines.push_back(pad + " Default value (POLLING_FREQUENCY*POLLS_PER_UPDATE)\n");
    lines.push_back(pad + " will be used\n\n");
  }
  if (job_acct_q_policy < 1) {
    lines.push_back("WARNING: Value specified for JOB_ACCT_Q_POLICY (" +
                    std::to_string(job_acct_q_policy) + ") is invalid\n");
    lines.push_back(pad + " Default value (300) will be used\n\n");
  }
}

// Probes by binding a socket and closing it at once. Only EADDRINUSE counts as in use; a missing
// permission, an address not on this host or a failed socket call answers false, so start-up is
// not stopped for those.
bool Master::portInUse(int port, int type, const char* address) {
  // Port 0 has to be turned away here because bind would take it as a request for some free port
  // and tell nothing about the port asked for.
  if (port <= 0 || port > 65535) return false;
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (address && *address && inet_pton(AF_INET, address, &a.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // On Linux this lets the bind succeed when only connections in TIME_WAIT from an earlier run
  // remain, while a listening socket still makes it fail. Datagram sockets go without it, because
  // two that both set it may share a port, which would hide one in use.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // errno must be read before the close below, which may change it.
  bool used = ::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 &&
              errno == EADDRINUSE;
  ::close(fd);
  return used;
}

// Called once for each port in use, then with the name "final", a call that ends the process and
// does not return.
void Master::give_startup_errors(const char* name, int port) {
  // The heading goes out ahead of the first port alone; the flag keeps later calls from repeating
  // it.
  if (!_startup_errors_given) {
    _startup_errors_given = true;
    fprintf(stderr, "Vantrel daemons are already running on this machine or the ports they "
                    "require are already in use.\n");
    fprintf(stderr, "The following daemons must be killed, or the corresponding ports made "
                    "available, before startup can continue:\n");
  }
  if (strcmp(name, "final") != 0) {
    fprintf(stderr, "\t%s, port %d\n", name, port);
    dprintfx(D_ALWAYS, "%s: port %d of %s is in use.\n", myName(), port, name);
    return;
  }
  // _exit runs no exit handlers and flushes no stdio buffers, so stderr and the log are flushed by
  // hand before it.
  fprintf(stderr, "Vantrel not started.\n");
  fflush(stderr);
  dprintfx(D_ALWAYS, "Vantrel not started.\n");
  if (Printer* p = Printer::defPrinter()) p->flushPrint();
  // Nothing has been started yet: the instance lock goes with the process.
  releaseInstanceLock();
  ::_exit(1);
}

void Master::checkStartupPorts() {
  // The ports of the daemons this host runs, and the master's own, on the address they
  // are bound to: the machine's own address when it has one (several machines on one
  // host), else every address.
  SimpleVector<int> wanted(0, 5);
  struct Check {
    const char* name;
    int port;
    int type;
  };
  // Holds the names as pointers to string literals and the ports by value, so the entries stay
  // usable after the configuration lock is released.
  std::vector<Check> checks;
  std::string own = listenAddress();
  {
    // The lock covers the collecting of ports alone; the socket probes run after this block
    // without holding up a configuration change.
    ConfigReadGuard g("void Master::checkStartupPorts()");
    runnableDaemons(wanted);
    VtCluster* c = VtConfig::this_cluster;
    const StanzaTrees* trees = VtConfig::current();
    VtConfig* self = trees ? trees->find(_host_name, VT_MACHINE_STANZA) : nullptr;
    // The machine's own value goes before the cluster's. With neither there, the port is 0, which
    // portInUse answers with false, so that entry is in effect passed over.
    auto port_of = [&](const char* keyword) {
      if (self && self->has_own_value(keyword)) return self->get_int(keyword);
      return c ? c->get_int(keyword) : 0;
    };
    if (wanted[STARTD]) {
      // The startd has a machine keyword of its own that is asked first. A value of 0 or less
      // there falls through to the general lookup.
      int p = self ? self->get_int("startd_stream_port") : 0;
      checks.push_back(
          {"Vantrel_startd", p > 0 ? p : port_of("STARTD_STREAM_PORT"), SOCK_STREAM});
    }
    if (wanted[CM]) {
      checks.push_back({"Vantrel_negotiator", port_of("NEGOTIATOR_STREAM_PORT"), SOCK_STREAM});
      checks.push_back(
          {"Vantrel_negotiator_collector", port_of("COLLECTOR_STREAM_PORT"), SOCK_STREAM});
    }
    if (wanted[SCHEDD])
      checks.push_back({"Vantrel_schedd", port_of("SCHEDD_STREAM_PORT"), SOCK_STREAM});
    // The master's ports are checked whatever daemons run here, one for stream and one for
    // datagram, because the two protocols have separate port spaces.
    checks.push_back({"Vantrel_master", port_of("MASTER_STREAM_PORT"), SOCK_STREAM});
    checks.push_back({"Vantrel_master", port_of("MASTER_DGRAM_PORT"), SOCK_DGRAM});
  }
  // The loop does not stop at the first conflict, so the whole list is printed before the final
  // call ends the process.
  bool running = false;
  for (const Check& k : checks)
    if (portInUse(k.port, k.type, own.c_str())) {
      running = true;
      give_startup_errors(k.name, k.port);
    }
  if (running) give_startup_errors("final", 0);
}

// Compares only when both files give a first line. A host with just one of the two packages has
// nothing to compare and passes.
void Master::checkPackageVersions() {
  std::string resmgr, scheduler;
  if (first_line("/opt/kvt/Vantrel/resmgr/vrmfFile", resmgr) &&
      first_line("/opt/kvt/Vantrel/scheduler/vrmfFile", scheduler) && resmgr != scheduler) {
    dprintfx(D_ALWAYS, "Vantrel cannot start because different versions of the scheduler and "
             "resource manager are installed on this machine:\n\tScheduler version = %s\t"
             "Resource manager version = %s\n", scheduler.c_str(), resmgr.c_str());
    sigShutdown(1);
  }
}

// Does not return: it exits with 0 after the report, or with 1 when the directory of the commands
// is unknown or does not exist.
void Master::versionReport() {
  std::vector<std::string> daemons;
  std::string bin, host;
  {
    // Values are copied out under the lock, which is gone before the programs run, since each of
    // them may take up to its full time limit.
    ConfigReadGuard g("void Master::versionReport()");
    VtCluster* c = VtConfig::this_cluster;
    if (c) {
      bin = c->get_string("BIN");
      for (const char* k : {"SCHEDD", "STARTD", "STARTER", "KBDD"}) daemons.push_back(c->get_string(k));
      if (_version_option == 1) daemons.push_back(c->get_string("NEGOTIATOR"));
    }
    host = _host_name;
  }
  printf("***********************************************\n");
  printf("%s\n", host.c_str());
  printf("%-16s %s  %s  %s  %s  %d\n", myName(), "1.0.0", "vantrel", __DATE__, "Linux", 212);
  fflush(stdout);
  // Each program is run directly with -v: no shell reads the configured paths.
  for (const std::string& d : daemons) run_version(d);
  if (_version_option == 1) {
    if (bin.empty()) {
      fprintf(stderr, "BIN not specified in config file; version option cannot complete.\n");
      ::exit(1);
    }
    static const char* const commands[] = {
        "vtacctmrg", "vtacctval", "vtbind", "vtcancel", "vtcheckpriv", "vtchres", "vtclass",
        "vtclusterauth", "vtconfig", "vtctl", "vtfavorjob", "vtfavoruser", "vtfs", "vthold",
        "vtmkres", "vtmodify", "vtmovejob", "vtmovespool", "vtpreempt", "vtprio", "vtq",
        "vtqres", "vtrmres", "vtrunscheduler", "vtspawn", "vtspawn.stdio", "vtstatus",
        "vtsubmit", "vtsummary", "vtuserproxy"};
    for (const char* cmd : commands) {
      std::string path = bin + "/" + cmd;
      struct stat st;
      // Skipped without a word; run_version would print that the command cannot be run.
      if (::stat(path.c_str(), &st) != 0) continue;   // a command not installed
      run_version(path);
    }
    fflush(stdout);
    ::exit(0);
  }
  // Any option value other than 1 leads here. The directory is fixed, so this list needs no BIN
  // from the configuration.
  const char* dir = "/opt/kvt/Vantrel/resmgr/full/bin";
  struct stat st;
  if (::stat(dir, &st) != 0) {
    fprintf(stderr, "%s does not exist; version option cannot complete.\n", dir);
    ::exit(1);
  }
  // Unlike the list above, a command missing from this directory is reported by run_version as one
  // that cannot be run.
  for (const char* cmd : {"vtracctmrg", "vtrclusterauth", "vtrconfig", "vtrctl", "vtrmovespool",
                          "vtrq", "vtrstatus"})
    run_version(std::string(dir) + "/" + cmd);
  fflush(stdout);
  ::exit(0);
}
