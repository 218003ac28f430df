// The central manager daemon as a process: start-up on free loopback ports, the start
// notice to its master, signals, reconfiguration and bad connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/ScheddPeer.h"
#include "tests/harness/StandInMaster.h"
#include "core/VtStream.h"
#include "model/CkptUpdateData.h"
#include "model/VtMachine.h"
#include "model/VtMachineGroupInstance.h"
#include "net/PeerCredential.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

constexpr int START_NOTICE = 67;

// A one-host cluster in a private directory: master file, cluster configuration, log and
// communication directories, and the daemon's ports.
class Negotiator {
 public:
  Negotiator() {
    PrivateMunged& munged = PrivateMunged::shared();
    EXPECT_TRUE(munged.running()) << munged.why();
    munge_socket = munged.socket();
    PeerCredential::configure(munge_socket, "localhost");
    ok_ = munged.running() && master_.start();
    std::string d = dir_.path();
    mkdir((d + "/log").c_str(), 0700);
    mkdir((d + "/spool").c_str(), 0700);
    mkdir((d + "/comm").c_str(), 0700);
  }

  // (Re)writes the cluster configuration; extra lines are appended as they stand.
  void write_config(int max_cycle_delay, const std::string& extra = "") {
    std::string d = dir_.path();
    std::string cfg;
    cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(stream_port) + "\n";
    cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(collector_port) + "\n";
    cfg += "MASTER_STREAM_PORT = " + std::to_string(master_.port()) + "\n";
    cfg += "MIN_CM_CYCLE_DELAY = " + std::to_string(min_cycle_delay) + "\n";
    cfg += "MAX_CM_CYCLE_DELAY = " + std::to_string(max_cycle_delay) + "\n";
    cfg += "LOG = " + d + "/log\n";
    cfg += "SPOOL = " + d + "/spool\n";
    if (comm != "none") cfg += "COMM = " + (comm.empty() ? d + "/comm" : comm) + "\n";
    cfg += "NEGOTIATOR_LOG = " + log_path() + "\n";
    cfg += "NEGOTIATOR_DEBUG = " + debug + "\n";
    cfg += "MUNGE_SOCKET = " + munge_socket + "\n";
    cfg += machines.empty() ? "machine localhost {\n  central_manager = true\n  schedd_runs_here = " +
                                  schedd_runs_here + "\n}\n"
                            : machines;
    cfg += extra;
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
  }

  // Starts the daemon on fresh free ports and waits until it serves. A port taken by
  // another program between the choice and the daemon's bind makes a failed start; then
  // other ports are tried.
  bool start(int max_cycle_delay, const std::string& extra = "") {
    if (!ok_) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      stream_port = free_port();
      collector_port = free_port();
      if (collector_port == stream_port) continue;
      write_config(max_cycle_delay, extra);
      if (!child.start(VT_NEGOTIATOR_PATH, {}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                       dir_.file("negotiator.out")))
        return false;
      if (wait_ready()) return true;
      bool port_taken = count_in_file(log_path(), "cannot listen on port") > 0 ||
                        count_in_file(dir_.file("negotiator.out"), "cannot listen on port") > 0;
      if (child.running() || !port_taken) return false;
    }
    return false;
  }

  // Started and listening: the framework logged the end of its start-up and the stream
  // port takes connections.
  bool wait_ready() {
    return poll_until([&] {
      if (!child.running()) return true;
      return count_in_file(log_path(), "Vantrel_negotiator: started.") > 0 && answers();
    }) && child.running();
  }

  bool answers() {
    int fd = connect_loopback(stream_port);
    if (fd < 0) return false;
    close(fd);
    return true;
  }

  // Starts the daemon once on the current configuration; true when it has ended with
  // the wait status in child.status().
  bool run_to_exit(Child& c, const std::string& out) {
    return c.start(VT_NEGOTIATOR_PATH, {}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                   out) &&
           c.wait_exit(20s);
  }

  int log_count(const std::string& text) { return count_in_file(log_path(), text); }

  // The answer to a JobNew comes before the negotiation thread files the jobs: true once
  // the step is in the step index and the intake pass that filed it has ended. Needs the
  // intake category (0x8000) and D_NEGOTIATE in the debug word.
  bool wait_taken_in(const std::string& step) {
    return poll_until([&] {
      std::string log = read_file(log_path());
      size_t at = log.find("Step " + step + " added to global_steppath.");
      return at != std::string::npos && log.find("processNewJobs: Exiting", at) != std::string::npos;
    });
  }
  std::string log_path() const { return dir_.file("log/NegotiatorLog"); }
  std::string comm_dir() const { return dir_.file("comm"); }
  std::string diagnostics() {
    return "--- log ---\n" + read_file(log_path()) + "--- output ---\n" +
           read_file(dir_.file("negotiator.out"));
  }

  // Exit status after a signal; -1 when it did not end within the bound.
  int stop_with(int sig) {
    child.signal(sig);
    if (!child.wait_exit(20s)) return -1;
    return child.status();
  }

  TempDir dir_;
  StandInMaster master_;
  Child child;
  int stream_port = -1;
  int collector_port = -1;
  std::string debug = "D_NEGOTIATE D_CONFIG";
  std::string schedd_runs_here = "false";
  int min_cycle_delay = 0;
  // The COMM line: empty gives the private comm directory, "none" leaves the line out.
  std::string comm;
  std::string munge_socket;
  std::string machines;   // machine stanzas; empty: one machine, localhost

 private:
  bool ok_ = false;
};

// Names in a directory, "." and ".." left out.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

TEST(NegotiatorProcess, StartsListensOnItsPortsAndAnnouncesItselfOnce) {
  Negotiator n;
  ASSERT_TRUE(n.start(60));
  ASSERT_TRUE(n.wait_ready()) << n.diagnostics();

  int fd = connect_loopback(n.collector_port);
  EXPECT_GE(fd, 0) << "collector port";
  if (fd >= 0) close(fd);

  ASSERT_TRUE(poll_until([&] { return n.master_.count_records_starting_with(START_NOTICE) >= 1; }))
      << n.diagnostics();

  // The local socket lives in the communication directory.
  int ufd = connect_unix(n.comm_dir() + "/Vantrel_negotiator_stream");
  EXPECT_GE(ufd, 0) << n.diagnostics();
  if (ufd >= 0) close(ufd);

  // The connection to the master opened with the daemon's credential for its machine.
  auto conns = n.master_.snapshot();
  ASSERT_FALSE(conns.empty());
  ASSERT_FALSE(conns[0].records.empty());
  const StandInMaster::Record& opening = conns[0].records[0];
  ASSERT_EQ(static_cast<uint32_t>(StandInMaster::word(opening, 0)), PeerCredential::OPENING_MAGIC);
  uint32_t len = static_cast<uint32_t>(StandInMaster::word(opening, 1));
  ASSERT_LE(8 + len, opening.size());
  PeerCredential::Identity who;
  std::string err;
  ASSERT_EQ(PeerCredential::check(n.munge_socket,
                                  std::string(opening.begin() + 8, opening.begin() + 8 + len),
                                  who, err),
            0)
      << err;
  EXPECT_EQ(who.machine, "localhost");
  EXPECT_EQ(who.uid, getuid());

  int status = n.stop_with(SIGTERM);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
  EXPECT_EQ(n.master_.count_records_starting_with(START_NOTICE), 1);
}

TEST(NegotiatorProcess, DebugDumpsGoToTheLogDirectoryForTheOwnerOnly) {
  Negotiator n;
  n.debug = "D_DUMP";
  ASSERT_TRUE(n.start(60));
  for (const char* name : {"CM.VtStep", "CM.VtReservation"}) {
    struct stat st;
    ASSERT_EQ(stat(n.dir_.file(std::string("log/") + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  // No orphan and no step yet: the display is the separator alone.
  EXPECT_EQ(read_file(n.dir_.file("log/CM.VtStep")), "\n\n");
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

TEST(NegotiatorProcess, SigtermAndSigintStopInOrderWithStatusZero) {
  struct {
    int sig;
    const char* line;
  } cases[] = {{SIGTERM, "Killed by SIGTERM\n"}, {SIGINT, "Killed by SIGINT\n"}};
  for (const auto& c : cases) {
    Negotiator n;
    ASSERT_TRUE(n.start(60));
    ASSERT_TRUE(n.wait_ready()) << n.diagnostics();
    int status = n.stop_with(c.sig);
    ASSERT_NE(status, -1) << "no exit after signal " << c.sig;
    EXPECT_TRUE(WIFEXITED(status)) << n.diagnostics();
    EXPECT_EQ(WEXITSTATUS(status), 0) << n.diagnostics();
    EXPECT_EQ(n.log_count(c.line), 1) << n.diagnostics();
  }
}

TEST(NegotiatorProcess, SighupWithMaxCycleDelayRereadsInTheNegotiationThread) {
  Negotiator n;
  ASSERT_TRUE(n.start(60));
  ASSERT_TRUE(n.wait_ready()) << n.diagnostics();
  int delays = n.log_count("Max_CM_cycle_delay = 60\n");

  n.write_config(60, "MACHINE_UPDATE_INTERVAL = 120\n");
  n.child.signal(SIGHUP);
  EXPECT_TRUE(poll_until([&] {
    return n.log_count("Reconfig is pending, perform the reconfig in the dispatch thread.\n") == 1 &&
           n.log_count("Re reading config file\n") == 1 &&
           n.log_count("Max_CM_cycle_delay = 60\n") == delays + 1 &&
           n.log_count("Machine Update Interval = 120\n") == 1;
  })) << n.diagnostics();
  EXPECT_EQ(n.log_count("cm::handleSighup() requests NEGOTIATOR CYCLE\n"), 1);
  EXPECT_EQ(n.log_count("Machine Update Interval = 120\n"), 1);

  // A second signal is handled too, and the daemon still answers.
  n.child.signal(SIGHUP);
  EXPECT_TRUE(poll_until([&] { return n.log_count("Re reading config file\n") == 2; }))
      << n.diagnostics();
  EXPECT_TRUE(n.answers());
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

TEST(NegotiatorProcess, ASighupCutsTheMinimumCycleDelayShort) {
  Negotiator n;
  n.min_cycle_delay = 120;
  ASSERT_TRUE(n.start(600));
  ASSERT_TRUE(n.wait_ready()) << n.diagnostics();
  // The first pass is done: the negotiation thread now waits out the minimum delay.
  ASSERT_TRUE(poll_until([&] { return n.log_count("Do_negotiations time = ") >= 1; })) << n.diagnostics();
  n.child.signal(SIGHUP);
  // Far below the 120 s of the minimum delay.
  EXPECT_TRUE(poll_until([&] { return n.log_count("Re reading config file\n") == 1; }, 20s))
      << n.diagnostics();
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

TEST(NegotiatorProcess, SighupWithoutCycleDelayRereadsAtOnce) {
  Negotiator n;
  ASSERT_TRUE(n.start(0));
  ASSERT_TRUE(n.wait_ready()) << n.diagnostics();
  for (int i = 1; i <= 2; ++i) {
    n.child.signal(SIGHUP);
    EXPECT_TRUE(poll_until([&] { return n.log_count("Re reading config file\n") == i; }))
        << n.diagnostics();
  }
  EXPECT_EQ(n.log_count("Reconfig is pending"), 0);
  EXPECT_EQ(n.log_count("cm::handleSighup() requests NEGOTIATOR CYCLE\n"), 0);

  // A reread that sets a delay requests a cycle at the end of the same signal.
  n.write_config(60);
  n.child.signal(SIGHUP);
  EXPECT_TRUE(poll_until([&] {
    return n.log_count("cm::handleSighup() requests NEGOTIATOR CYCLE\n") == 1;
  })) << n.diagnostics();
  EXPECT_TRUE(n.answers());
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

std::string record(const std::vector<int32_t>& words) {
  std::string body;
  for (int32_t w : words) {
    uint32_t n = htonl(static_cast<uint32_t>(w));
    body.append(reinterpret_cast<const char*>(&n), 4);
  }
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  return std::string(reinterpret_cast<const char*>(&mark), 4) + body;
}

// The opening record of a connection that speaks for machine, made by this test's user.
std::string opening(const std::string& machine) {
  std::string cred, err;
  EXPECT_EQ(PeerCredential::make(PeerCredential::socketPath(), machine, cred, err), 0) << err;
  return PeerCredential::openingRecord(cred);
}

// True when the daemon closed the connection (read gives 0 or an error) without waiting.
bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[256];
  return recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

TEST(NegotiatorProcess, GarbageAndUnknownCodesAreRefusedAndTheDaemonGoesOn) {
  Negotiator n;
  ASSERT_TRUE(n.start(60));
  ASSERT_TRUE(n.wait_ready()) << n.diagnostics();

  // Each input is either refused with its connection dropped, or its record is skipped
  // (logged); in both cases the daemon goes on answering.
  const std::string skipped = "has no handler; record skipped";
  const std::string inputs[] = {
      record({1000, 212, 3}),             // a code no table row has
      record({START_NOTICE, 212, 3}),     // a code the central manager does not accept
      record({-5}),                       // too short for a transaction header
      std::string("\x80\x00\x00\x02\x01", 5) + std::string(64, '\x7f'),  // not XDR at all
  };
  for (int port : {n.stream_port, n.collector_port}) {
    for (const auto& in : inputs) {
      int fd = connect_loopback(port);
      ASSERT_GE(fd, 0);
      int before = n.log_count(skipped);
      std::string bytes = opening("localhost") + in;
      ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
      EXPECT_TRUE(poll_until([&] { return closed_by_peer(fd) || n.log_count(skipped) > before; }))
          << "port " << port << "\n" << n.diagnostics();
      close(fd);
      EXPECT_TRUE(n.child.running()) << n.diagnostics();
      EXPECT_TRUE(n.answers());
    }
  }
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

// A simulated cluster on one host: the central manager's machine on 127.0.0.1, two more on
// 127.0.0.2 and 127.0.0.3 with ports of their own. Each is accepted from its own address
// only; a peer that speaks for a machine from another address, or without a credential,
// is refused with one log line, and the daemon goes on.
TEST(NegotiatorProcess, ThreeMachinesOnLoopbackAddressesAreKnownByAddress) {
  Negotiator n;
  int p2 = free_port(), p3 = free_port();
  n.machines =
      "machine localhost {\n  central_manager = true\n  address = 127.0.0.1\n"
      "  schedd_runs_here = false\n}\n"
      "machine node2 {\n  address = 127.0.0.2\n  schedd_runs_here = true\n"
      "  MASTER_STREAM_PORT = " + std::to_string(p2) + "\n}\n"
      "machine node3 {\n  address = 127.0.0.3\n  MASTER_STREAM_PORT = " +
      std::to_string(p3) + "\n}\n";
  ASSERT_TRUE(n.start(60)) << n.diagnostics();
  EXPECT_EQ(n.log_count("speaks for machine localhost"), 1) << n.diagnostics();
  EXPECT_EQ(n.log_count("outgoing connections from 127.0.0.1."), 1) << n.diagnostics();

  struct Case {
    const char* from;
    const char* machine;   // null: no credential at all
    const char* log;
  } cases[] = {
      {"127.0.0.2", "node2", "from [127.0.0.2] uid 0 machine node2 has no handler"},
      {"127.0.0.3", "node3", "from [127.0.0.3] uid 0 machine node3 has no handler"},
      {"127.0.0.1", "localhost", "from [127.0.0.1] uid 0 machine localhost has no handler"},
      {"127.0.0.2", "node3", "speaks for machine node3, whose addresses do not include 127.0.0.2"},
      {"127.0.0.3", "node9", "speaks for machine node9, which is not configured"},
      {"127.0.0.3", nullptr, "refused: no credential"},
  };
  bool root = getuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    if (!root && c.machine && std::string(c.log).find("uid 0") != std::string::npos) continue;
    int fd = connect_loopback_from(c.from, n.stream_port);
    ASSERT_GE(fd, 0);
    std::string bytes = (c.machine ? opening(c.machine) : std::string()) + record({1000, 212, 9});
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(poll_until([&] { return n.log_count(c.log) == 1; })) << n.diagnostics();
    close(fd);
    EXPECT_TRUE(n.child.running());
    EXPECT_TRUE(n.answers());
  }
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

TEST(NegotiatorProcess, WithoutMungedItDoesNotStart) {
  Negotiator n;
  n.munge_socket = n.dir_.file("no-munged.socket");
  n.stream_port = free_port();
  n.collector_port = free_port();
  n.write_config(60);
  ASSERT_TRUE(n.child.start(VT_NEGOTIATOR_PATH, {},
                            {"VANTREL_CONFIG=" + n.dir_.file("Vantrel.cfg")},
                            n.dir_.file("negotiator.out")));
  ASSERT_TRUE(n.child.wait_exit(20s)) << n.diagnostics();
  EXPECT_TRUE(WIFEXITED(n.child.status()));
  EXPECT_NE(WEXITSTATUS(n.child.status()), 0) << n.diagnostics();
  EXPECT_GE(n.log_count("MUNGE: "), 1) << n.diagnostics();
  EXPECT_FALSE(n.answers());
}

TEST(NegotiatorProcess, APortInUseIsAFailedStart) {
  Negotiator n;
  // Hold the stream port so that the daemon cannot bind it.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  ASSERT_EQ(getsockname(blocker, reinterpret_cast<sockaddr*>(&a), &len), 0);

  n.stream_port = ntohs(a.sin_port);
  n.collector_port = free_port();
  n.write_config(60);
  ASSERT_TRUE(n.child.start(VT_NEGOTIATOR_PATH, {},
                            {"VANTREL_CONFIG=" + n.dir_.file("Vantrel.cfg")},
                            n.dir_.file("negotiator.out")));
  ASSERT_TRUE(n.child.wait_exit(20s)) << n.diagnostics();
  EXPECT_TRUE(WIFEXITED(n.child.status()));
  EXPECT_NE(WEXITSTATUS(n.child.status()), 0) << n.diagnostics();
  // The lock it took is given up with its file.
  EXPECT_TRUE(entries(n.comm_dir()).empty()) << entries(n.comm_dir())[0];
  close(blocker);
}

// The local socket would otherwise land at the file system's root, or in a directory that
// another user controls: the start fails before the log is opened.
TEST(NegotiatorProcess, AnUnusableCommunicationDirectoryIsAFailedStart) {
  struct Case {
    const char* comm;   // relative to the test directory; "none": no COMM line
    const char* message;
  } cases[] = {
      {"none", "no communication directory is set"},
      {"Vantrel.cfg", "is not a directory"},
      {"nosuch", "cannot be used: No such file or directory"},
      {"foreign", "belongs to uid 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comm);
    Negotiator n;
    std::string d = n.dir_.path();
    if (std::string(c.comm) == "foreign") {
      if (geteuid() != 0) continue;   // only root can give a directory away
      ASSERT_EQ(mkdir((d + "/foreign").c_str(), 0700), 0);
      ASSERT_EQ(chown((d + "/foreign").c_str(), 65534, 65534), 0);
    }
    n.comm = std::string(c.comm) == "none" ? "none" : d + "/" + c.comm;
    n.stream_port = free_port();
    n.collector_port = free_port();
    n.write_config(60);
    ASSERT_TRUE(n.run_to_exit(n.child, n.dir_.file("negotiator.out"))) << n.diagnostics();
    EXPECT_TRUE(WIFEXITED(n.child.status()));
    EXPECT_EQ(WEXITSTATUS(n.child.status()), 1) << n.diagnostics();
    EXPECT_EQ(count_in_file(n.dir_.file("negotiator.out"), c.message), 1) << n.diagnostics();
    EXPECT_NE(access(n.log_path().c_str(), F_OK), 0) << "the log was opened";
  }
}

// A second daemon of the same configuration stops at the lock, naming the running one,
// before it truncates the log or rewrites a dump file; the first goes on serving.
TEST(NegotiatorProcess, ASecondInstanceStopsBeforeItTouchesTheFirstOnesFiles) {
  Negotiator n;
  n.debug = "D_DUMP";
  ASSERT_TRUE(n.start(60, "NEGOTIATOR_TRUNC_LOG_ON_OPEN = true\n"));
  std::string dump = n.dir_.file("log/CM.VtStep");
  struct stat before;
  ASSERT_EQ(stat(dump.c_str(), &before), 0);
  std::string log_before = read_file(n.log_path());
  ASSERT_FALSE(log_before.empty());

  Child second;
  ASSERT_TRUE(n.run_to_exit(second, n.dir_.file("second.out"))) << n.diagnostics();
  EXPECT_TRUE(WIFEXITED(second.status()));
  EXPECT_EQ(WEXITSTATUS(second.status()), 1) << read_file(n.dir_.file("second.out"));
  EXPECT_EQ(count_in_file(n.dir_.file("second.out"),
                          "another instance is running (pid " + std::to_string(n.child.pid()) +
                              ")"),
            1)
      << read_file(n.dir_.file("second.out"));

  EXPECT_EQ(read_file(n.log_path()).rfind(log_before, 0), 0u) << "the log was truncated";
  struct stat after;
  ASSERT_EQ(stat(dump.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_TRUE(n.child.running());
  EXPECT_TRUE(n.answers());
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

// Any local user can reach the local socket, but only the daemon's uid and root speak for
// the machine: a record from uid 65534 is refused with one line, and the daemon goes on.
TEST(NegotiatorProcess, ALocalPeerOfAnotherUidIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another uid";
  Negotiator n;
  ASSERT_TRUE(n.start(60));
  ASSERT_EQ(chmod(n.dir_.path().c_str(), 0711), 0);
  ASSERT_EQ(chmod(n.comm_dir().c_str(), 0711), 0);
  std::string path = n.comm_dir() + "/Vantrel_negotiator_stream";
  std::string r = record({START_NOTICE, 212, 3});
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = connect_unix(path);
    if (fd < 0) _exit(3);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::send(fd, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) _exit(4);
    char b[16];
    _exit(recv(fd, b, sizeof b, 0) == 0 ? 0 : 1);   // closed without an answer
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << n.diagnostics();
  EXPECT_TRUE(poll_until([&] {
    return n.log_count("Transaction code 67 from local uid 65534 refused") == 1;
  })) << n.diagnostics();
  EXPECT_EQ(n.log_count("has no handler"), 0);
  EXPECT_TRUE(n.answers());
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

// Log lines from the kill message on, without their time stamps.
std::vector<std::string> lines_from(const std::string& text, const std::string& first) {
  std::vector<std::string> out;
  size_t at = text.rfind(first);
  if (at == std::string::npos) return out;
  at = text.rfind('\n', at);
  at = (at == std::string::npos) ? 0 : at + 1;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    out.push_back(line.size() >= 15 ? line.substr(15) : line);   // "12/26 19:13:19 "
    at = end + 1;
  }
  return out;
}

// An orderly stop cuts the connections it is serving (each says so under D_STREAM before
// the log ends), removes the local socket and the lock file, and ends with the kill message
// and the framework's line.
TEST(NegotiatorProcess, AnOrderlyStopCutsItsConnectionsAndLeavesNothingBehind) {
  struct Case {
    bool held;   // a local and a TCP connection are being served at the stop
    const char* debug;
  } cases[] = {{false, ""}, {true, "D_STREAM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    Negotiator n;
    n.debug = c.debug;
    ASSERT_TRUE(n.start(60));
    std::vector<int> held;
    if (c.held) {
      held = {connect_unix(n.comm_dir() + "/Vantrel_negotiator_stream"),
              connect_loopback(n.stream_port)};
      // One record each that has no handler: once both are logged, both are being served.
      std::string r = record({1000, 212, 3});
      for (int fd : held) {
        ASSERT_GE(fd, 0);
        // The TCP connection opens with its credential.
        std::string bytes = (fd == held[1] ? opening("localhost") : std::string()) + r;
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
      }
      ASSERT_TRUE(poll_until([&] { return n.log_count("has no handler; record skipped") == 2; }))
          << n.diagnostics();
    }
    int status = n.stop_with(SIGTERM);
    ASSERT_NE(status, -1) << n.diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
    EXPECT_TRUE(entries(n.comm_dir()).empty()) << entries(n.comm_dir())[0];

    std::vector<std::string> tail = lines_from(read_file(n.log_path()), "Killed by SIGTERM");
    std::vector<std::string> want = {"Killed by SIGTERM", "Vantrel_negotiator: shutting down."};
    if (!c.held) {
      EXPECT_EQ(tail, want) << n.diagnostics();
    } else {
      ASSERT_GE(tail.size(), 2u) << n.diagnostics();
      EXPECT_EQ(std::vector<std::string>(tail.begin(), tail.begin() + 2), want);
      std::string local = "Vantrel_negotiator: Connection from local peer pid " +
                          std::to_string(getpid()) + " uid " + std::to_string(getuid()) +
                          " on path " + n.comm_dir() + "/Vantrel_negotiator_stream ended.";
      std::string tcp = "Vantrel_negotiator: Connection from [127.0.0.1] uid " +
                        std::to_string(getuid()) + " machine localhost on port " +
                        std::to_string(n.stream_port) + " ended.";
      EXPECT_EQ(std::count(tail.begin(), tail.end(), local), 1) << n.diagnostics();
      EXPECT_GE(std::count(tail.begin(), tail.end(), tcp), 1) << n.diagnostics();
    }
    for (int fd : held) close(fd);
  }
}

// A scripted schedd on the loopback. Its schedd has not reported yet (no schedd report is
// served so far), so it is not up: its jobs are refused with 0 and not kept, in the one reply
// form of each code; reports about steps the daemon does not have are refused; the
// collector port serves no schedd transaction; the connection goes on after each refusal.
TEST(NegotiatorProcess, AScheddThatIsNotUpIsRefusedAndTheDaemonGoesOn) {
  Negotiator n;
  n.debug = "D_DUMP D_NEGOTIATE D_CONFIG";
  n.schedd_runs_here = "true";
  ASSERT_TRUE(n.start(60));
  ScheddPeer schedd;
  ASSERT_TRUE(schedd.connect(n.stream_port));
  struct Row {
    int code;
    ScheddPeer::Fields fields;
    int reply_ints;
    std::vector<int> reply;
  } rows[] = {
      {7, ScheddPeer::new_job("localhost", "localhost.1"), 1, {0}},
      {171, ScheddPeer::new_job("localhost", "localhost.2"), 4, {1, -1, 0}},
      {9, ScheddPeer::report("localhost.9.0", {1700000100}), 1, {0}},            // unknown step
      {10, ScheddPeer::report("localhost.1.0", {1700000100, 0}), 1, {0}},        // unknown step
      {11, ScheddPeer::report("localhost.1.0", {1700000100}, {"localhost"}), 1, {0}},
      // A job naming a host that is no machine fails the record: no reply.
      {7, ScheddPeer::new_job("elsewhere", "elsewhere.3"), 1, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(schedd.transact(r.code, r.fields, r.reply_ints), r.reply) << r.code;

  ScheddPeer wrong_port;
  ASSERT_TRUE(wrong_port.connect(n.collector_port));
  EXPECT_TRUE(wrong_port.transact(7, ScheddPeer::new_job("localhost", "localhost.4"), 1).empty());

  EXPECT_EQ(n.log_count("receive_steps:Deleting cm job localhost.1 because schedd is down"), 1);
  EXPECT_EQ(n.log_count("receive_steps:Deleting cm job localhost.2 because schedd is down"), 1);
  EXPECT_EQ(n.log_count("Step localhost.9.0 not found by JobStarted command."), 1);
  EXPECT_EQ(n.log_count("schedd transactions are served on the stream port"), 1);
  // A reread dumps what the queues hold: nothing was kept.
  n.child.signal(SIGHUP);
  EXPECT_TRUE(poll_until([&] { return n.log_count("CM Rescan Queue Interval") >= 2; })) << n.diagnostics();
  EXPECT_EQ(read_file(n.dir_.file("log/CM.VtStep")), "\n\n");
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

// Scripted peers on loopback addresses play a schedd (localhost), a startd (node2) and a
// second schedd (node3). Each row is one transaction: its peer, fields, the answer and
// what the daemon's log then shows. A code the peer's role may not send is answered with
// its failure answer and the connection goes on. The end state is read from the daemon's
// own dump of its steps.
TEST(NegotiatorProcess, ScheddStartdAndSpoolTransactionsWithRefusals) {
  Negotiator n;
  n.debug = "D_DUMP D_NEGOTIATE D_CONFIG 0x8000";
  n.machines =
      "machine localhost {\n  central_manager = true\n  address = 127.0.0.1\n"
      "  schedd_runs_here = true\n  startd_runs_here = false\n}\n"
      "machine node2 {\n  address = 127.0.0.2\n  startd_runs_here = true\n}\n"
      "machine node3 {\n  address = 127.0.0.3\n  schedd_runs_here = true\n  startd_runs_here = false\n}\n";
  // Nothing listens on the schedd and startd ports: the daemon's orders fail and are
  // given up after their bounded retries.
  ASSERT_TRUE(n.start(60, "SCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
                              "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) + "\n"))
      << n.diagnostics();
  ScheddPeer schedd, startd, schedd3;
  ASSERT_TRUE(schedd.connect_as("127.0.0.1", "localhost", n.stream_port));
  ASSERT_TRUE(startd.connect_as("127.0.0.2", "node2", n.stream_port));
  ASSERT_TRUE(schedd3.connect_as("127.0.0.3", "node3", n.stream_port));
  const int T0 = 1700000100;
  auto schedd_report = [](VtStream& s) {
    VtMachine m;
    m.set_schedd_state(0);
    return s.route(static_cast<Element&>(m)) != 0;
  };
  auto ckpt = [](int event, int start, int end) {
    return [=](VtStream& s) {
      CkptUpdateData d;
      d._event = event;
      d._step_id = "localhost.1.0";
      d._order_time = start;
      d._end_time = end;
      return d.route(s) != 0;
    };
  };
  auto move = [](const char* job, const char* orig, const char* to) {
    return [=](VtStream& s) {
      string a(job), b(orig), c(to);
      return s.route(a) && s.route(b) && s.route(c);
    };
  };
  struct Row {
    const char* what;
    ScheddPeer* peer;
    int code;
    ScheddPeer::Fields fields;
    int reply_ints;
    std::vector<int> reply;
    const char* logged;   // a line the daemon then logs (null: none looked for)
  } rows[] = {
      {"the schedd reports itself available", &schedd, 23, schedd_report, 0, {}, "Schedd on machine localhost is up"},
      {"a job with a running step", &schedd, 7, ScheddPeer::running_job("localhost", "localhost.1", "node2", T0), 1,
       {1}, "Job localhost.1 is to be put in jobpath Btree"},
      {"a second schedd's report on the step", &schedd3, 9, ScheddPeer::report("localhost.1.0", {T0}), 1, {0},
       "JobStarted for step localhost.1.0 refused: sent by node3"},
      {"a remote report from the step's schedd, which is of this cluster", &schedd, 175,
       ScheddPeer::report("localhost.1.0", {T0}), 1, {0},
       "JobStarted (175) for step localhost.1.0 refused: remote status reports come only from a daemon of another "
       "cluster"},
      {"jobs from a machine without a schedd", &startd, 7, ScheddPeer::new_job("node2", "node2.1"), 1, {0},
       "Transaction JobNew (7) from [127.0.0.2]"},
      {"a report from a machine without a schedd", &startd, 10, ScheddPeer::report("localhost.1.0", {T0, 0}), 1, {0},
       "Transaction JobCompleted (10) from [127.0.0.2]"},
      {"a step limit from a machine without a startd", &schedd, 90, ScheddPeer::report("localhost.1.0", {2}), 1, {0},
       "Transaction StepLimitCmd (90) from [127.0.0.1]"},
      {"a step limit for an unknown step", &startd, 90, ScheddPeer::report("localhost.9.0", {2}), 1, {0},
       "Step localhost.9.0 not found by StepLimit command."},
      {"a soft step limit from the step's startd", &startd, 90, ScheddPeer::report("localhost.1.0", {3}), 1, {1},
       "Step localhost.1.0 exceeded the Soft Wall Clock limit"},
      {"a checkpoint from a machine the step does not use", &schedd3, 93, ckpt(1, T0, 0), 0, {},
       "CkptUpdate for step localhost.1.0 refused: node3 is not one of the step's machines."},
      {"a checkpoint from the step's machine", &startd, 93, ckpt(3, T0, T0 + 60), 0, {}, nullptr},
      {"a spool move while the original schedd is not fenced", &schedd3, 156, move("localhost.1", "localhost", "node3"),
       1, {4}, "(MOVE_SPOOL_JOBS) localhost.1: Schedd localhost is not currently fenced."},
      {"a spool move from a machine without a schedd", &startd, 156, move("localhost.1", "localhost", "node2"), 1, {6},
       "Transaction MoveSpoolJobs (156) from [127.0.0.2]"},
      {"a spool move naming another new schedd", &schedd3, 156, move("localhost.1", "nohost", "localhost"), 1, {6},
       "refused: sent by node3, not by the new schedd localhost."},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.peer->transact(r.code, r.fields, r.reply_ints), r.reply) << r.what << n.diagnostics();
    if (r.logged) {
      EXPECT_TRUE(poll_until([&] { return n.log_count(r.logged) >= 1; })) << r.what << n.diagnostics();
    }
    // The reports that follow a taken job are about its step: it must be filed first.
    if (r.code == 7 && r.reply == std::vector<int>{1}) {
      ASSERT_TRUE(n.wait_taken_in("localhost.1.0")) << r.what << n.diagnostics();
    }
  }
  EXPECT_EQ(n.log_count("Transaction RemoteJobStarted (175) from [127.0.0.1]"), 1);
  EXPECT_EQ(n.log_count("refused: it needs the role remote-cluster"), 1);
  // The remote reset has no failure answer: refused, its connection is closed.
  ScheddPeer remote;
  ASSERT_TRUE(remote.connect_as("127.0.0.3", "node3", n.stream_port));
  EXPECT_TRUE(remote.transact(180, [](VtStream&) { return true; }, 1).empty());
  EXPECT_TRUE(poll_until([&] {
    return n.log_count("Transaction RemoteScheddReset (180) from [127.0.0.3]") >= 1;
  })) << n.diagnostics();
  EXPECT_EQ(n.log_count("refused: it needs the role remote-cluster"), 2);
  EXPECT_EQ(n.log_count("Transaction JobNew (7) from [127.0.0.1]"), 0);
  EXPECT_EQ(n.log_count("receive_steps: job node2.1 refused: the peer does not run a schedd."), 1);
  // A refused peer is not taken for a schedd that came up.
  EXPECT_EQ(n.log_count("Schedd on machine node2 is up"), 0);
  // The dump after a reread holds the one job's step, still a step of its own schedd.
  n.child.signal(SIGHUP);
  EXPECT_TRUE(poll_until([&] { return n.log_count("CM Rescan Queue Interval") >= 2; })) << n.diagnostics();
  std::string dump = read_file(n.dir_.file("log/CM.VtStep"));
  EXPECT_NE(dump.find("localhost.1.0"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("node2.1"), std::string::npos) << dump;
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

// The collector port refuses a machine report about a machine the peer cannot speak for and
// every heartbeat (no region manager is configured); a report about the peer's own machine
// is applied.
TEST(NegotiatorProcess, CollectorRefusalsAndAnAcceptedReport) {
  Negotiator n;
  ASSERT_TRUE(n.start(60, "machine elsewhere {\n}\n")) << n.diagnostics();
  auto buffer_of = [](const std::function<bool(VtStream&)>& write) {
    return [write](VtStream& s) {
      VtStream out;
      if (!write(out) || !out.endofrecord(1)) return false;
      std::string b(reinterpret_cast<const char*>(out.buffer().data()), out.buffer().size());
      datum d;
      d.dptr = b.data();
      d.dsize = static_cast<int>(b.size());
      return s.route(d) != 0;
    };
  };
  auto report = [&](const char* machine) {
    return buffer_of([machine](VtStream& out) {
      string name(machine);
      VtMachineGroupInstance instance;
      instance.set_machine_group_name(string("default"));
      VtMachine m;
      m.set_startd_state(string("Idle"));
      return out.route(name) && out.route(static_cast<Element&>(instance)) && out.route(static_cast<Element&>(m));
    });
  };
  auto heartbeat = buffer_of([](VtStream& out) {
    int count = 1;
    string name("localhost");
    VtMachine m;
    return out.route(count) && out.route(name) && out.route(static_cast<Element&>(m));
  });
  struct Row {
    const char* what;
    int code;
    ScheddPeer::Fields fields;
    int reply_ints;
    std::vector<int> reply;
    const char* logged;
  } rows[] = {
      {"report naming another machine", 20, report("elsewhere"), 0, {},
       "StartdInfo for machine elsewhere refused: sent by localhost"},
      {"heartbeat from no region manager", 206, heartbeat, 1, {0}, "Heartbeat status from localhost refused"},
  };
  for (const Row& r : rows) {
    ScheddPeer peer;
    ASSERT_TRUE(peer.connect(n.collector_port));
    EXPECT_EQ(peer.transact(r.code, r.fields, r.reply_ints), r.reply) << r.what;
    EXPECT_TRUE(poll_until([&] { return n.log_count(r.logged) == 1; })) << r.what << n.diagnostics();
  }
  ScheddPeer own;
  ASSERT_TRUE(own.connect(n.collector_port));
  EXPECT_TRUE(own.transact(20, report("localhost"), 0).empty());
  EXPECT_TRUE(poll_until([&] { return n.log_count("Marking startd available in machine object for localhost") == 1; }))
      << n.diagnostics();
  EXPECT_EQ(n.log_count("Marking startd available in machine object for elsewhere"), 0);
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}

#ifdef VT_STARTD_PATH
// The real startd of the central manager's host reports its machine to the collector port:
// the central manager marks the startd up and installs the CPUs the startd counted.
TEST(NegotiatorProcess, TheStartdsMachineReportShowsItsCpus) {
  Negotiator n;
  int startd_port = free_port();
  ASSERT_TRUE(n.start(60, "STARTD_STREAM_PORT = " + std::to_string(startd_port) + "\n")) << n.diagnostics();
  Child startd;
  ASSERT_TRUE(startd.start(VT_STARTD_PATH, {"-f", "-c", n.comm_dir()},
                           {"VANTREL_CONFIG=" + n.dir_.file("Vantrel.cfg")}, n.dir_.file("startd.out")));
  ASSERT_TRUE(poll_until([&] { return n.log_count("StartdInfo: machine localhost has ") > 0; }))
      << n.diagnostics() << read_file(n.dir_.file("startd.out"));
  EXPECT_GT(n.log_count("Marking startd available in machine object for localhost"), 0);
  // The count the startd sent is the count the central manager holds.
  std::string out = read_file(n.dir_.file("startd.out")) + read_file(n.dir_.file("log/StartLog"));
  size_t at = out.find("machine localhost: ");
  ASSERT_NE(at, std::string::npos) << out;
  int cpus = atoi(out.c_str() + at + strlen("machine localhost: "));
  ASSERT_GT(cpus, 0);
  EXPECT_GT(n.log_count("StartdInfo: machine localhost has " + std::to_string(cpus) + " CPUs."), 0)
      << n.diagnostics();
  startd.signal(SIGTERM);
  EXPECT_TRUE(startd.wait_exit(20s));
  int status = n.stop_with(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << n.diagnostics();
}
#endif

}  // namespace
