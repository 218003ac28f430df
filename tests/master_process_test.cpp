// The master daemon as a process: it starts the central manager and a test daemon, watches
// and restarts them within the per-hour limit, mails obituaries, acts on its signals and on
// control requests, and refuses a daemon it cannot run.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/StandInMaster.h"
#include "net/PeerCredential.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

constexpr int CONTROL = 71;
constexpr int OP_RECONFIG = 3;
constexpr int OP_RECYCLE = 2;

// The pids the test daemon recorded as started, in order.
std::vector<int> started_pids(const std::string& record) {
  std::vector<int> out;
  std::istringstream in(read_file(record));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("start pid=", 0) == 0) out.push_back(std::stoi(line.substr(10)));
  return out;
}

// One host: a master with its configuration, the negotiator as central manager and the test
// daemon as schedd (its log is its record file).
class MasterHost {
 public:
  MasterHost() {
    std::string d = dir_.path();
    for (const char* sub : {"/log", "/spool", "/comm"}) mkdir((d + sub).c_str(), 0700);
    // The mailer appends each message to the mailbox, after a separator line.
    write_file(dir_.file("mailer"), "#!/bin/sh\n{ echo \"=== mail to $*\"; cat; } >> \"" +
                                        mailbox() + "\"\n");
    chmod(dir_.file("mailer").c_str(), 0700);
  }

  ~MasterHost() {
    if (child.running()) {
      child.signal(SIGTERM);
      if (!child.wait_exit(30s)) child.kill_now();
    }
    // Whatever the master left behind (it should leave nothing).
    for (int pid : started_pids(record())) kill(-pid, SIGKILL);
  }

  void write_config() {
    std::string d = dir_.path();
    std::string cfg;
    cfg += "MASTER_STREAM_PORT = " + std::to_string(master_port) + "\n";
    cfg += "MASTER_DGRAM_PORT = " + std::to_string(dgram_port) + "\n";
    cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(negotiator_port) + "\n";
    cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(collector_port) + "\n";
    cfg += "MAX_CM_CYCLE_DELAY = 60\n";
    cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n";
    cfg += "MASTER = " + master_program + "\n";
    cfg += "MASTER_LOG = " + master_log() + "\n";
    cfg += "MASTER_DEBUG = " + debug + "\n";
    cfg += "NEGOTIATOR = " + negotiator + "\n";
    cfg += "SCHEDD = " + schedd + "\n";
    cfg += "SCHEDD_LOG = " + record() + "\n";
    cfg += "VANTREL_ADMIN = " + admins + "\n";
    cfg += "MUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n";
    cfg += "MAIL = " + dir_.file("mailer") + "\n";
    cfg += "RESTARTS_PER_HOUR = " + std::to_string(restarts) + "\n";
    cfg += "MASTER_SHUTDOWN_WAIT = " + std::to_string(shutdown_wait) + "\n";
    if (!startd.empty()) cfg += "STARTD = " + startd + "\n";
    cfg += "machine localhost {\n  central_manager = " + cm + "\n  schedd_runs_here = " +
           schedd_here + "\n  startd_runs_here = " + startd_here + "\n}\n";
    cfg += extra;
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"),
                           "VantrelUserid = " + userid + "\nVantrelConfig = Vantrel_config\n"));
  }

  bool start() {
    master_port = master_port > 0 ? master_port : free_port();
    dgram_port = dgram_port > 0 ? dgram_port : free_port();
    negotiator_port = negotiator_port > 0 ? negotiator_port : free_port();
    collector_port = free_port();
    write_config();
    std::vector<std::string> env = {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"),
                                    "VT_TEST_DAEMON_RECORD=" + record()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return child.start(master_program, args, env, dir_.file("master.out"));
  }

  // The master serves and has started the test daemon (and the negotiator when it is the
  // central manager) n times.
  bool wait_started(size_t n = 1) {
    return poll_until([&] {
      if (!child.running()) return true;
      return count_in_file(master_log(), "Vantrel_master: started.") > 0 &&
             started_pids(record()).size() >= n;
    }) && child.running();
  }

  int exit_status(std::chrono::milliseconds bound = 60s) {
    if (!child.wait_exit(bound)) return -1;
    return child.status();
  }

  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string negotiator_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string record() const { return dir_.file("record"); }
  std::string mailbox() const { return dir_.file("mailbox"); }
  std::string socket_path() const { return dir_.file("comm/Vantrel_master_stream"); }
  std::string diagnostics() {
    return "--- master log ---\n" + read_file(master_log()) + "--- output ---\n" +
           read_file(dir_.file("master.out")) + "--- record ---\n" + read_file(record()) +
           "--- mailbox ---\n" + read_file(mailbox());
  }

  TempDir dir_;
  Child child;
  int master_port = -1;
  int dgram_port = -1;
  int negotiator_port = -1;
  int collector_port = -1;
  std::string negotiator = VT_NEGOTIATOR_PATH;
  std::string schedd = VT_TEST_DAEMON_PATH;
  std::string admins = me();
  std::string userid = me();
  std::string cm = "true";
  std::string debug = "D_CONFIG";
  std::string schedd_here = "true";
  std::string startd;   // unset unless a test runs a startd here
  std::string startd_here = "false";
  std::string extra;
  std::vector<std::string> extra_env;
  std::string master_program = VT_MASTER_PATH;
  std::vector<std::string> args = {"-f"};
  int restarts = 2;
  int shutdown_wait = 20;
};

// The pids the test daemon recorded after "<what> pid=".
std::vector<int> recorded(const std::string& record, const std::string& what) {
  std::vector<int> out;
  std::istringstream in(read_file(record));
  std::string line;
  std::string key = what + " pid=";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) out.push_back(std::stoi(line.substr(key.size())));
  return out;
}

bool gone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// ---- the control request on the wire ----

void put_word(std::vector<uint8_t>& b, int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&n);
  b.insert(b.end(), p, p + 4);
}

void put_string(std::vector<uint8_t>& b, const std::string& s) {
  put_word(b, static_cast<int32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  while (b.size() % 4) b.push_back(0);
}

// Writes one record (header and body); no answer is read.
bool send_only(int fd, int code, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> body;
  put_word(body, code);
  put_word(body, 212);
  put_word(body, 0);
  body.insert(body.end(), payload.begin(), payload.end());
  std::vector<uint8_t> rec = StandInMaster::mark_record(body);
  return write(fd, rec.data(), rec.size()) == static_cast<ssize_t>(rec.size());
}

// Sends one record (the header of code, then the body) and reads a one-int answer; -100
// when none came.
int exchange(int fd, int code, const std::vector<uint8_t>& payload) {
  if (!send_only(fd, code, payload)) return -100;
  uint8_t buf[8];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n <= 0) return -100;
    got += static_cast<size_t>(n);
  }
  uint32_t v;
  memcpy(&v, buf + 4, 4);
  return static_cast<int32_t>(ntohl(v));
}

// 71 with the operation on fd: the one-int answer, -100 when none came.
int control(int fd, int op, const std::string& user) {
  std::vector<uint8_t> body;
  put_word(body, op);
  put_string(body, user);
  put_word(body, 0);   // uid as the request states it: not believed
  put_word(body, 0);   // no names
  return exchange(fd, CONTROL, body);
}

// Opens fd with this test's credential for machine, as a daemon of that machine does.
int with_opening(int fd, const std::string& machine) {
  std::string cred, err;
  if (fd < 0 || PeerCredential::make(PrivateMunged::shared().socket(), machine, cred, err) != 0)
    return fd;
  std::string rec = PeerCredential::openingRecord(cred);
  if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to the port from a loopback address of choice; -1 on failure.
int connect_from(const char* source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, source, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int control_local(MasterHost& h, int op, const std::string& user = "root") {
  int fd = connect_unix(h.socket_path());
  if (fd < 0) return -100;
  int rc = control(fd, op, user);
  close(fd);
  return rc;
}

// The answer to 71 from a child that has given up root for uid 65534.
int control_as_nobody(MasterHost& h, int op) {
  // The account must reach the socket: the directories and the socket are opened to it.
  chmod(h.dir_.path().c_str(), 0711);
  chmod(h.dir_.file("comm").c_str(), 0711);
  chmod(h.socket_path().c_str(), 0777);
  int pipefd[2];
  if (pipe(pipefd) != 0) return -100;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    int rc = -100;
    if (setgid(65534) == 0 && setuid(65534) == 0) rc = control_local(h, op, "root");
    ssize_t w = write(pipefd[1], &rc, sizeof rc);
    _exit(w == sizeof rc ? 0 : 1);
  }
  close(pipefd[1]);
  int rc = -100;
  if (read(pipefd[0], &rc, sizeof rc) != sizeof rc) rc = -100;
  close(pipefd[0]);
  waitpid(pid, nullptr, 0);
  return rc;
}

// ---- tests ----

TEST(MasterProcess, StartsItsDaemonsAndRestartsOneUntilThePerHourLimit) {
  MasterHost h;
  h.extra_env = {"VT_TEST_SECRET=vt-not-in-any-log"};
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  // The environment may hold secrets: it is passed on, never logged.
  EXPECT_EQ(count_in_file(h.master_log(), "vt-not-in-any-log") +
                count_in_file(h.dir_.file("master.out"), "vt-not-in-any-log"),
            0)
      << h.diagnostics();

  // The central manager runs and has announced itself: this host is written down as the
  // central manager.
  ASSERT_TRUE(poll_until([&] { return read_file(h.dir_.file("log/Vantrel_CM")) == "localhost"; }))
      << h.diagnostics();
  EXPECT_GT(count_in_file(h.negotiator_log(), "Vantrel_negotiator: started."), 0);

  // The daemon got -f and the communication directory, and starts with nothing blocked.
  std::string rec = read_file(h.record());
  EXPECT_NE(rec.find("args=Vantrel_schedd -f -c " + h.dir_.file("comm") + "\n"),
            std::string::npos) << rec;
  EXPECT_NE(rec.find("sigblk=0000000000000000 "), std::string::npos) << rec;

  // A crash: one obituary with the tail of the daemon's log, and a restart.
  int first = started_pids(h.record()).at(0);
  kill(first, SIGUSR1);
  ASSERT_TRUE(h.wait_started(2)) << h.diagnostics();
  ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), "exited with status 3") == 1; }))
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "=== mail to " + me()), 1);
  EXPECT_GT(count_in_file(h.mailbox(), "crash pid=" + std::to_string(first)), 0);

  // kill -9 within the budget of 2: restarted without an obituary.
  kill(started_pids(h.record()).at(1), SIGKILL);
  ASSERT_TRUE(h.wait_started(3)) << h.diagnostics();

  // The third death exceeds the budget: the exceeded mail, every daemon stopped, and the
  // master ends with a failure.
  kill(started_pids(h.record()).at(2), SIGKILL);
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "exited with status 3"), 1) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "has exceeded 2 restarts/hour for [Vantrel_schedd]"), 1)
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "=== mail to"), 2) << h.diagnostics();
  EXPECT_EQ(started_pids(h.record()).size(), 3u);
  EXPECT_GT(count_in_file(h.negotiator_log(), "Killed by SIGTERM"), 0) << h.diagnostics();
}

TEST(MasterProcess, ANegativeRestartLimitCountsAsNone) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.restarts = -5;
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  EXPECT_GT(count_in_file(h.master_log(), "RESTARTS_PER_HOUR = -5 is negative; 0 is used."), 0);
  kill(started_pids(h.record()).at(0), SIGKILL);
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "has exceeded 0 restarts/hour"), 1) << h.diagnostics();
  EXPECT_EQ(started_pids(h.record()).size(), 1u);
}

TEST(MasterProcess, SighupRereadsSigintRestartsSigtermStops) {
  MasterHost h;
  h.cm = "false";   // the test daemon alone
  h.extra = "machine cmhost {\n  central_manager = true\n}\nSCHEDD_COREDUMP_DIR = " +
            h.dir_.path() + "\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  int first = started_pids(h.record()).at(0);
  EXPECT_GT(count_in_file(h.record(), "args=Vantrel_schedd -f -c " + h.dir_.file("comm") +
                                          " -C " + h.dir_.path() + "\n"), 0)
      << h.diagnostics();

  h.child.signal(SIGHUP);
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.record(), "reread pid=" + std::to_string(first)) == 1;
  })) << h.diagnostics();

  h.child.signal(SIGINT);
  ASSERT_TRUE(h.wait_started(2)) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "stop pid=" + std::to_string(first)), 1);
  EXPECT_TRUE(h.child.running());
  int second = started_pids(h.record()).at(1);
  EXPECT_NE(second, first);

  h.child.signal(SIGTERM);
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "stop pid=" + std::to_string(second)), 1);
  EXPECT_EQ(count_in_file(h.mailbox(), "=== mail to"), 0) << h.diagnostics();
}

TEST(MasterProcess, SigquitShutsDownLikeSigterm) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  int first = started_pids(h.record()).at(0);
  h.child.signal(SIGQUIT);
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "stop pid=" + std::to_string(first)), 1);
  EXPECT_GT(count_in_file(h.master_log(), "Received SIGQUIT, shutting down master..."), 0);
}

// The program was there at the start and is gone when the daemon must be started again:
// the spawn fails and the master ends with a failure, leaving nothing running.
TEST(MasterProcess, ADaemonThatCannotBeSpawnedAgainStopsTheMasterWithAFailure) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.schedd = h.dir_.file("Vantrel_schedd");
  ASSERT_EQ(system(("cp " + std::string(VT_TEST_DAEMON_PATH) + " " + h.schedd).c_str()), 0);
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  ASSERT_EQ(unlink(h.schedd.c_str()), 0);
  int first = started_pids(h.record()).at(0);
  kill(first, SIGKILL);
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << h.diagnostics();
  EXPECT_GT(count_in_file(h.master_log(), "Cannot spawn new Vantrel_schedd Process"), 0)
      << h.diagnostics();
  EXPECT_EQ(started_pids(h.record()).size(), 1u);
}

TEST(MasterProcess, ControlRequestsComeOnlyFromAnAdministrator) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  int first = started_pids(h.record()).at(0);

  // The administrator (this test's account): RECONFIG is carried out.
  EXPECT_EQ(control_local(h, OP_RECONFIG, "someone_else"), 0) << h.diagnostics();
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.record(), "reread pid=" + std::to_string(first)) == 1;
  })) << h.diagnostics();
  // Over TCP without a credential: closed unanswered, whatever the request says.
  int tcp = connect_loopback(h.master_port);
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(control(tcp, OP_RECONFIG, "root"), -100);
  close(tcp);
  // With the credential the account is proven: the administrator's request is carried out.
  tcp = with_opening(connect_loopback(h.master_port), "localhost");
  ASSERT_GE(tcp, 0);
  EXPECT_EQ(control(tcp, OP_RECONFIG, "someone_else"), 0) << h.diagnostics();
  close(tcp);
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.record(), "reread pid=" + std::to_string(first)) == 2;
  })) << h.diagnostics();
  // An operation the master does not know is a failure.
  EXPECT_EQ(control_local(h, 99), -1);
  EXPECT_EQ(control_local(h, 16), -1);
  // A class drain without classes is accepted and sends nothing.
  EXPECT_EQ(control_local(h, 7), 0);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(), "Class list for DrainClassCommand is empty") == 1;
  })) << h.diagnostics();

  if (geteuid() == 0) {
    // Another local account, whatever name its request gives.
    EXPECT_EQ(control_as_nobody(h, OP_RECONFIG), -1) << h.diagnostics();
  }

  // RECYCLE: the daemons stop, the master runs again with its options and starts them.
  int pid = h.child.pid();
  EXPECT_EQ(control_local(h, OP_RECYCLE), 0) << h.diagnostics();
  ASSERT_TRUE(poll_until([&] {
    return started_pids(h.record()).size() >= 2 &&
           count_in_file(h.master_log(), "Vantrel_master: started.") >= 2;
  })) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "stop pid=" + std::to_string(first)), 1);
  EXPECT_TRUE(h.child.running());
  EXPECT_EQ(h.child.pid(), pid);   // -f was kept: it stays in the foreground
  // The program runs again with the options it was started with, and -r.
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/cmdline"),
            std::string("Vantrel_master\0-f\0-r\0", 21)) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "reread pid="), 2);
  h.child.signal(SIGTERM);
  int status = h.exit_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
}

TEST(MasterProcess, ShutdownWaitsWithABoundThenKillsTheDaemonsProcessGroups) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.shutdown_wait = 1;
  h.extra_env = {"VT_TEST_DAEMON_STUBBORN=1"};
  // A process group of the test's own, which the master did not start.
  pid_t bystander = fork();
  if (bystander == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  // Gone whatever the test's end: left alive it would hold the test's output open.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{bystander};
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  ASSERT_TRUE(poll_until([&] { return recorded(h.record(), "child").size() == 1; }));
  int daemon = started_pids(h.record()).at(0);
  int grandchild = recorded(h.record(), "child").at(0);

  h.child.signal(SIGTERM);
  int status = h.exit_status(30s);
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "ignored pid=" + std::to_string(daemon)), 1);
  // The daemon and its child are gone with their group; nothing else was touched.
  EXPECT_TRUE(poll_until([&] { return gone(daemon) && gone(grandchild); }, 10s))
      << h.diagnostics();
  EXPECT_FALSE(gone(bystander));
}

TEST(MasterProcess, AFailedRecycleEndsTheMasterWithAFailure) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  // The master program the recycle executes: a copy that is removed once the master runs.
  std::string copy = h.dir_.file("Vantrel_master");
  ASSERT_EQ(system(("cp " + std::string(VT_MASTER_PATH) + " " + copy).c_str()), 0);
  h.master_program = copy;
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  ASSERT_EQ(unlink(copy.c_str()), 0);
  EXPECT_EQ(control_local(h, OP_RECYCLE), 0) << h.diagnostics();
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << h.diagnostics();
  EXPECT_GT(count_in_file(h.master_log(), "Error: Exec of \"Vantrel_master\""), 0)
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.record(), "stop pid="), 1);
}

TEST(MasterProcess, InTheBackgroundTheCallerEndsOnceTheMasterHasStarted) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.args = {};
  ASSERT_TRUE(h.start());
  int status = h.exit_status(30s);
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
  // The master runs on with its daemon; its pid is in its lock file.
  EXPECT_GT(count_in_file(h.master_log(), "Vantrel_master: started."), 0);
  int pid = atoi(read_file(h.dir_.file("comm/Vantrel_master.lock")).c_str());
  ASSERT_GT(pid, 0) << h.diagnostics();
  EXPECT_FALSE(gone(pid));
  // Its daemon starts after the caller has been told.
  EXPECT_TRUE(poll_until([&] { return started_pids(h.record()).size() == 1u; })) << h.diagnostics();
  kill(pid, SIGTERM);
  EXPECT_TRUE(poll_until([&] { return gone(pid); })) << h.diagnostics();
  if (!gone(pid)) kill(pid, SIGKILL);
  EXPECT_EQ(count_in_file(h.record(), "stop pid="), 1);
}

TEST(MasterProcess, ControlFromANonAdministratorIsRefused) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.admins = "vt_no_such_admin";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  // The request names an administrator; the connection proves another account.
  EXPECT_EQ(control_local(h, OP_RECONFIG, "vt_no_such_admin"), -1) << h.diagnostics();
  EXPECT_EQ(control_local(h, OP_RECYCLE, "vt_no_such_admin"), -1);
  EXPECT_GT(count_in_file(h.master_log(),
                          "Only the Vantrel administrator is permitted to issue control"), 0);
  EXPECT_EQ(count_in_file(h.record(), "reread pid="), 0);
  EXPECT_EQ(started_pids(h.record()).size(), 1u);
}

TEST(MasterProcess, WithMinusNNoDaemonIsStarted) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.args = {"-f", "-n"};
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(), "Vantrel_master: started.") > 0 || !h.child.running();
  }));
  EXPECT_GT(count_in_file(h.master_log(), "NOT Starting \"" + h.schedd +
                                              "\" because the -n option was specified."), 0)
      << h.diagnostics();
  h.child.signal(SIGTERM);
  int status = h.exit_status();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
  EXPECT_EQ(started_pids(h.record()).size(), 0u);
}

TEST(MasterProcess, ConfigurationServicesAnswerOnlyConfiguredHosts) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  for (int code : {13, 79}) {
    // This host (a machine of the configuration): files, not a database, so -1.
    int fd = with_opening(connect_loopback(h.master_port), "localhost");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, code, {}), -1) << code << h.diagnostics();
    close(fd);
    // An address that is not the named machine's gets nothing.
    fd = with_opening(connect_from("127.0.0.77", h.master_port), "localhost");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(exchange(fd, code, {}), -100) << code;
    close(fd);
  }
  EXPECT_GT(count_in_file(h.master_log(), "Vantrel is not configured to use a database."), 0);
  // 121 has no answer: the configured host's request is carried out, the other's refused.
  std::string refused = "[127.0.0.77] uid " + std::to_string(getuid()) +
                        " machine localhost on port " + std::to_string(h.master_port) +
                        " refused";
  int fd = with_opening(connect_loopback(h.master_port), "localhost");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_only(fd, 121, {}));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(), "Saving log files is disabled") == 1;
  })) << h.diagnostics();
  close(fd);
  fd = with_opening(connect_from("127.0.0.77", h.master_port), "localhost");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_only(fd, 121, {}));
  // The three refusals of one source and cause: the first line, then the other two counted
  // once the 10 seconds of the refused-connection lines are over.
  std::string counted = "2 more connection(s) from [127.0.0.77] uid " +
                        std::to_string(getuid()) + " machine localhost on port " +
                        std::to_string(h.master_port) + " refused in the last 10 seconds";
  EXPECT_TRUE(poll_until([&] { return count_in_file(h.master_log(), counted) == 1; }))
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.master_log(), refused), 2);
  close(fd);
  EXPECT_EQ(count_in_file(h.master_log(), "Saving log files is disabled"), 1);
}

// 121 from a daemon of this host that cannot write into the save-log directory: the first
// mails the administrators (2512-434) and logs the two lines; later ones are only traced,
// until a reconfiguration makes the next one mailed again. Another machine's daemon is
// refused.
TEST(MasterProcess, ASaveLogProblemIsMailedOncePerConfiguration) {
  MasterHost h;
  h.cm = "false";
  h.debug = "D_CONFIG D_TRANSACTION";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n"
            "machine node2 {\n  address = 127.0.0.2\n}\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  auto send_121 = [&](const char* source, const std::string& machine) {
    int fd = with_opening(connect_from(source, h.master_port), machine);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_only(fd, 121, {}));
    close(fd);
  };
  const std::string mail_text =
      "Vantrel_master: 2512-434 There is an error attempting to write to the SAVELOG directory. "
      "Saving log files is disabled.";
  auto traced = [&](int n) {
    return poll_until([&] { return count_in_file(h.master_log(), "@@@ DisableSavelog") == n; });
  };
  send_121("127.0.0.1", "localhost");
  ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), mail_text) == 1; }))
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "Subject: Vantrel Problem"), 1) << h.diagnostics();
  // The two lines follow the mail.
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(),
                         "There is an error attempting to write to the SAVELOG directory") == 1 &&
           count_in_file(h.master_log(), "Saving log files is disabled") == 1;
  })) << h.diagnostics();
  // The second: traced only.
  send_121("127.0.0.1", "localhost");
  ASSERT_TRUE(traced(2)) << h.diagnostics();
  // Another machine's daemon: refused before anything is traced.
  send_121("127.0.0.2", "node2");
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(), "DisableSavelog request from") == 1 &&
           count_in_file(h.master_log(), "refused: not a daemon of this host.") == 1;
  })) << h.diagnostics();
  EXPECT_EQ(count_in_file(h.master_log(), "@@@ DisableSavelog"), 2);
  EXPECT_EQ(count_in_file(h.mailbox(), mail_text), 1) << h.diagnostics();
  // A reconfiguration arms the mail again.
  ASSERT_TRUE(h.child.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(), "Leaving Master::init_params") == 2;
  })) << h.diagnostics();
  send_121("127.0.0.1", "localhost");
  EXPECT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), mail_text) == 2; }))
      << h.diagnostics();
  EXPECT_TRUE(h.child.running());
}

// The body of a protocol reset (36): the machine's name, then its version.
std::vector<uint8_t> protocol_reset(const std::string& machine, int version) {
  std::vector<uint8_t> b;
  put_string(b, machine);
  put_word(b, version);
  return b;
}

// 36 from a daemon of this host sets the named machine's version and goes on to each daemon
// the master runs here (central manager, startd, schedd), with the same name and version.
// Another machine's daemon, a version outside the known range, an unknown machine and a
// record without the version change nothing and reach no daemon.
TEST(MasterProcess, AProtocolResetFromThisHostGoesOnToItsDaemons) {
  MasterHost h;
  // Test daemons in the three slots; their ports become stand-ins after the start (the
  // start-up checks want them free).
  h.negotiator = VT_TEST_DAEMON_PATH;
  h.startd = VT_TEST_DAEMON_PATH;
  h.startd_here = "true";
  const std::string node2 = "machine node2 {\n  address = 127.0.0.2\n}\n";
  auto ports = [](int schedd_port, int startd_port) {
    return "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port) + "\nSTARTD_STREAM_PORT = " +
           std::to_string(startd_port) + "\n";
  };
  h.extra = node2 + ports(free_port(), free_port());
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started(3)) << h.diagnostics();
  StandInMaster negotiator, schedd, startd;
  ASSERT_TRUE(negotiator.start() && schedd.start() && startd.start());
  h.negotiator_port = negotiator.port();
  h.extra = node2 + ports(schedd.port(), startd.port());
  h.write_config();
  ASSERT_TRUE(h.child.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(h.master_log(), "Leaving Master::init_params") == 2;
  })) << h.diagnostics();

  auto send_36 = [&](const char* source, const std::string& machine,
                     const std::vector<uint8_t>& body) {
    int fd = with_opening(connect_from(source, h.master_port), machine);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_only(fd, 36, body));
    close(fd);
  };
  struct {
    const char* what;
    const char* source;
    const char* machine;
    std::vector<uint8_t> body;
    const char* logged;
  } refused[] = {
      {"another machine's daemon", "127.0.0.2", "node2", protocol_reset("node2", 100),
       "refused: only a daemon of machine localhost gives it."},
      {"version 0", "127.0.0.1", "localhost", protocol_reset("node2", 0),
       "version 0 of machine node2 is outside 1 to 213; ignored."},
      {"version 214", "127.0.0.1", "localhost", protocol_reset("node2", 214),
       "version 214 of machine node2 is outside 1 to 213; ignored."},
      {"an unknown machine", "127.0.0.1", "localhost", protocol_reset("nosuchhost", 100),
       "machine nosuchhost is not known here; nothing changed."},
      {"no version", "127.0.0.1", "localhost",
       [] {
         std::vector<uint8_t> b;
         put_string(b, "node2");
         return b;
       }(),
       "ProtocolReset: cannot receive the machine and its version from"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    send_36(c.source, c.machine, c.body);
    EXPECT_TRUE(poll_until([&] { return count_in_file(h.master_log(), c.logged) == 1; }))
        << h.diagnostics();
  }
  send_36("127.0.0.1", "localhost", protocol_reset("node2", 100));
  for (StandInMaster* d : {&negotiator, &startd, &schedd}) {
    ASSERT_TRUE(poll_until([&] { return d->count_records_starting_with(36) >= 1; }))
        << h.diagnostics();
    // Only the accepted reset came, with its name and version.
    EXPECT_EQ(d->count_records_starting_with(36), 1);
    for (const auto& conn : d->snapshot())
      for (const auto& r : conn.records)
        if (StandInMaster::word(r, 0) == 36) {
          ASSERT_GE(r.size(), 24u);
          EXPECT_EQ(StandInMaster::word(r, 3), 5);   // "node2"
          EXPECT_EQ(std::string(r.begin() + 16, r.begin() + 21), "node2");
          EXPECT_EQ(StandInMaster::word(r, 6), 100);
        }
  }
  EXPECT_EQ(count_in_file(h.master_log(), "ProtocolReset: machine node2 speaks protocol version 100."),
            1);
  EXPECT_TRUE(h.child.running());
}

// One answer record read whole (its fragments joined); empty when none came.
std::vector<uint8_t> read_answer(int fd) {
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t mark[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t n = read(fd, mark + got, 4 - got);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    uint32_t m = (uint32_t(mark[0]) << 24) | (uint32_t(mark[1]) << 16) | (uint32_t(mark[2]) << 8) | mark[3];
    size_t len = m & 0x7fffffff;
    size_t at = body.size();
    body.resize(at + len);
    got = 0;
    while (got < len) {
      ssize_t n = read(fd, body.data() + at + got, len - got);
      if (n <= 0) return {};
      got += static_cast<size_t>(n);
    }
    if (m & 0x80000000u) return body;
  }
}

// The schedd list (15) before any list came from a resource manager: an empty string
// array; a peer that is not a host of the configuration gets nothing.
TEST(MasterProcess, TheScheddListIsEmptyAtFirstAndOnlyForConfiguredHosts) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(h.wait_started()) << h.diagnostics();
  int fd = with_opening(connect_loopback(h.master_port), "localhost");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_only(fd, 15, {}));
  std::vector<uint8_t> a = read_answer(fd);
  close(fd);
  ASSERT_EQ(a.size(), 12u) << h.diagnostics();
  EXPECT_EQ(StandInMaster::word(a, 0), 14);   // an array element
  EXPECT_EQ(StandInMaster::word(a, 1), 55);   // of strings
  EXPECT_EQ(StandInMaster::word(a, 2), 0);    // none
  fd = with_opening(connect_from("127.0.0.77", h.master_port), "localhost");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(send_only(fd, 15, {}));
  EXPECT_TRUE(read_answer(fd).empty());
  close(fd);
  EXPECT_TRUE(h.child.running());
}

TEST(MasterProcess, AnUnknownAdministratorUserStopsTheMasterWithAFailure) {
  MasterHost h;
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n}\n";
  h.userid = "vt_no_such_user_at_all";
  ASSERT_TRUE(h.start());
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << h.diagnostics();
  // Root refuses the unknown account; anyone else may run the master only as that account.
  std::string why = geteuid() == 0 ? "is not in /etc/passwd file"
                                   : "binary must be owned by root";
  EXPECT_GT(count_in_file(h.master_log(), why) + count_in_file(h.dir_.file("master.out"), why), 0)
      << h.diagnostics();
  EXPECT_EQ(started_pids(h.record()).size(), 0u);
}

TEST(MasterProcess, AMissingDaemonBinaryStopsTheMasterWithAFailure) {
  MasterHost h;
  h.schedd = h.dir_.file("no_such_schedd");
  ASSERT_TRUE(h.start());
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << h.diagnostics();
  EXPECT_GT(count_in_file(h.master_log(), "Vantrel_schedd=" + h.schedd + ": cannot execute."),
            0) << h.diagnostics();
  EXPECT_GT(count_in_file(h.master_log(), "Vantrel will be terminated."), 0);
  // Nothing of the host is left running: the negotiator was not started or was stopped.
  EXPECT_EQ(started_pids(h.record()).size(), 0u);
}

TEST(MasterProcess, AHostWithoutStartdAndScheddTellsTheCentralManager) {
  StandInMaster negotiator;   // listens where the central manager would
  ASSERT_TRUE(negotiator.start());
  MasterHost h;
  h.negotiator_port = negotiator.port();
  // The central manager is another machine (on this host's address): the start-up port
  // checks leave its port alone.
  h.cm = "false";
  h.extra = "machine cmhost {\n  central_manager = true\n  address = 127.0.0.1\n}\n";
  h.schedd_here = "false";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(poll_until([&] { return negotiator.count_records_starting_with(169) == 1; }))
      << h.diagnostics();
  for (const auto& c : negotiator.snapshot())
    for (const auto& r : c.records)
      if (StandInMaster::word(r, 0) == 169) {
        EXPECT_EQ(StandInMaster::word(r, 3), 0);   // startd_runs_here
        EXPECT_EQ(StandInMaster::word(r, 4), 0);   // schedd_runs_here
      }
}

// Thresholds set above the free space of the log and spool file system fire at the first
// check, made when the monitors are built: notify mails, suspend drains the schedd and stops
// the logs, terminate stops the host.
TEST(MasterProcess, FileSystemThresholdsAboveTheFreeSpaceFireAtTheFirstCheck) {
  const std::string above = "1048576TB 2097152TB";   // more than any disk here
  const std::string never = "0 0";
  struct {
    const char* what;
    std::string notify, suspend, terminate;
    const char* subject;
    const char* text;
    bool stops;
  } cases[] = {
      {"notify", above, never, never, "Subject: File System Size Low",
       "File System Size has fallen below the specified lower Notify threshhold of", false},
      {"suspend", never, above, never, "Subject: Vantrel suspended", "Schedd is being drained",
       false},
      {"terminate", never, never, above, "Subject: Vantrel terminated",
       "Vantrel is being terminated because Filesystem ID =", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterHost h;
    const std::string fs = "FS_INTERVAL = 1\nFS_NOTIFY = " + c.notify + "\nFS_SUSPEND = " +
                           c.suspend + "\nFS_TERMINATE = " + c.terminate +
                           "\nINODE_NOTIFY = 0 0\nINODE_SUSPEND = 0 0\nINODE_TERMINATE = 0 0\n";
    h.extra = fs + "SCHEDD_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), c.subject) == 1; }))
        << h.diagnostics();
    EXPECT_EQ(count_in_file(h.mailbox(), c.text), 1) << h.diagnostics();
    // The log and spool directories share one file system: one size monitor for both.
    EXPECT_EQ(count_in_file(h.mailbox(), "Directory(ies) =" + h.dir_.file("log") + ", " +
                                             h.dir_.file("spool")), 1) << h.diagnostics();
    if (c.stops) {
      int status = h.exit_status();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
      continue;
    }
    // The master's own log may be off: the daemon's start shows it serves.
    ASSERT_TRUE(poll_until([&] { return started_pids(h.record()).size() >= 1; }))
        << h.diagnostics();
    if (std::string(c.what) == "suspend") {
      EXPECT_GT(count_in_file(h.master_log(), "Logs being turned off"), 0) << h.diagnostics();
      EXPECT_EQ(count_in_file(h.master_log(), "Vantrel_master: started."), 0)
          << h.diagnostics();
      // At start-up no daemon ran yet; a reconfiguration checks anew with the schedd
      // running: the drain (45) and the logs switch (111) reach the schedd's port.
      StandInMaster schedd_port;
      ASSERT_TRUE(schedd_port.start());
      h.extra = fs + "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port.port()) + "\n";
      h.write_config();
      ASSERT_TRUE(poll_until([&] {
        return count_in_file(h.negotiator_log(), "Vantrel_negotiator: started.") > 0;
      })) << h.diagnostics();
      ASSERT_TRUE(h.child.signal(SIGHUP));
      EXPECT_TRUE(poll_until([&] {
        return schedd_port.count_records_starting_with(45) >= 1 &&
               schedd_port.count_records_starting_with(111) >= 1;
      })) << h.diagnostics();
      EXPECT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), c.subject) == 2; }))
          << h.diagnostics();
    }
    EXPECT_TRUE(h.child.running());
  }
}

// A schedd that starts while its spool's file system is short of space is drained once it
// runs: the first check of the monitors comes before the master starts it.
TEST(MasterProcess, AScheddStartedOnAFileSystemShortOfSpaceIsDrained) {
  MasterHost h;
  const std::string fs = "FS_INTERVAL = 1\nFS_NOTIFY = 0 0\nFS_SUSPEND = 1048576TB 2097152TB\n"
                         "FS_TERMINATE = 0 0\nINODE_NOTIFY = 0 0\nINODE_SUSPEND = 0 0\n"
                         "INODE_TERMINATE = 0 0\n";
  h.schedd_here = "false";
  h.extra = fs + "SCHEDD_STREAM_PORT = " + std::to_string(free_port()) + "\n";
  ASSERT_TRUE(h.start());
  // The log directory is short of space at once: the master's log stops, the mail tells.
  ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), "Subject: Vantrel suspended") == 1; }))
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "Schedd is being drained"), 0);
  StandInMaster schedd_port;
  ASSERT_TRUE(schedd_port.start());
  h.schedd_here = "true";
  h.extra = fs + "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port.port()) + "\n";
  h.write_config();
  ASSERT_TRUE(h.child.signal(SIGHUP));
  // The new monitors drain the schedd before it runs; it gets the drain once started.
  ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), "Schedd is being drained") == 1; }))
      << h.diagnostics();
  EXPECT_TRUE(poll_until([&] { return schedd_port.count_records_starting_with(45) >= 1; }))
      << h.diagnostics();
  EXPECT_TRUE(h.child.running());
}

// A schedd that starts while its history directory is short of space keeps no accounting:
// the check of the monitors, made before it runs, turned accounting off, and the schedd,
// which starts as ACCT says, is told so (113 with 0) once it runs, and again each time its
// watcher starts it again.
TEST(MasterProcess, AScheddStartedWhileItsHistoryDirectoryIsShortOfSpaceIsTurnedOff) {
  MasterHost h;
  const std::string fs = "FS_INTERVAL = 1\nFS_NOTIFY = 0 0\nFS_SUSPEND = 1048576TB 2097152TB\n"
                         "FS_TERMINATE = 0 0\nINODE_NOTIFY = 0 0\nINODE_SUSPEND = 0 0\n"
                         "INODE_TERMINATE = 0 0\nACCT = A_ON\n";
  // The schedd's port is held by the stand-in: the master starts without a schedd.
  h.schedd_here = "false";
  h.extra = fs + "SCHEDD_STREAM_PORT = " + std::to_string(free_port()) + "\n";
  ASSERT_TRUE(h.start());
  ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), "Subject: Vantrel suspended") == 1; }))
      << h.diagnostics();
  EXPECT_EQ(count_in_file(h.mailbox(), "Accounting is being turned off"), 0);
  StandInMaster schedd_port;
  ASSERT_TRUE(schedd_port.start());
  h.schedd_here = "true";
  h.extra = fs + "SCHEDD_STREAM_PORT = " + std::to_string(schedd_port.port()) + "\n";
  h.write_config();
  ASSERT_TRUE(h.child.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] { return count_in_file(h.mailbox(), "Accounting is being turned off") == 1; }))
      << h.diagnostics();
  // The switch's value follows the record's header (code, version, origin).
  auto switches = [&] {
    std::vector<int32_t> values;
    for (const auto& conn : schedd_port.snapshot())
      for (const auto& r : conn.records)
        if (StandInMaster::word(r, 0) == 113) values.push_back(StandInMaster::word(r, 3));
    return values;
  };
  ASSERT_TRUE(poll_until([&] { return !switches().empty(); })) << h.diagnostics();
  EXPECT_EQ(switches(), std::vector<int32_t>{0});
  // A schedd that dies comes back as ACCT says: the master turns it off again.
  std::vector<int> pids;
  ASSERT_TRUE(poll_until([&] { return (pids = started_pids(h.record())).size() == 1; })) << h.diagnostics();
  ASSERT_EQ(0, kill(pids[0], SIGKILL));
  ASSERT_TRUE(poll_until([&] { return started_pids(h.record()).size() == 2 && switches().size() == 2; }))
      << h.diagnostics();
  EXPECT_EQ(switches(), (std::vector<int32_t>{0, 0}));
  EXPECT_TRUE(h.child.running());
}

// The directories the monitors watch follow the configuration: the history files'
// directories where the schedd runs and their accounting is on (a path without "/" in
// "."), the execute directory where the startd runs; each kind left out says why.
TEST(MasterProcess, TheMonitoredDirectoriesFollowTheSwitches) {
  const std::string quiet = "FS_INTERVAL = 5\nFS_NOTIFY = 0 0\nFS_SUSPEND = 0 0\n"
                            "FS_TERMINATE = 0 0\nINODE_NOTIFY = 0 0\nINODE_SUSPEND = 0 0\n"
                            "INODE_TERMINATE = 0 0\n";
  struct {
    const char* what;
    const char* schedd_here;
    bool startd_here;
    std::string extra;   // the directories are made under the test's own one
    std::vector<std::string> logged;
  } cases[] = {
      {"job accounting, a history file without a directory", "true", false,
       "ACCT = A_ON\nHISTORY = history\n",
       {"Initializing file system monitor for history directory: .\n",
        "Reservation accounting not enabled here -- will not monitor reservation history file",
        "savelogs is empty -- will not monitor", "Startd not running here -- will not monitor "
        "execute directory", "Initializing file system monitor for spool directory: "}},
      {"reservation accounting in a directory of its own, a startd", "true", true,
       "ACCT = a_res\nRESERVATION_HISTORY = @/rh/reservations\nEXECUTE = @/execute\n",
       {"Initializing file system monitor for reservation history directory: @/rh/\n",
        "Accounting not enabled here -- will not monitor history file",
        "Initializing file system monitor for execute directory: @/execute\n",
        "Found existing filesystem object for reservation history directory"}},
      {"no schedd: no spool, no history", "false", false, "ACCT = A_ON A_RES\n",
       {"Schedd not running here -- will not monitor spool",
        "Accounting not enabled here -- will not monitor history file",
        "Reservation accounting not enabled here -- will not monitor reservation history "
        "file"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    MasterHost h;
    auto here = [&](std::string t) {
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, h.dir_.path());
      return t;
    };
    mkdir(h.dir_.file("rh").c_str(), 0700);
    mkdir(h.dir_.file("execute").c_str(), 0700);
    h.schedd_here = c.schedd_here;
    if (c.startd_here) {
      h.startd = VT_TEST_DAEMON_PATH;
      h.startd_here = "true";
    }
    h.extra = quiet + here(c.extra) + "SCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
              "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(h.master_log(), "Leaving Master::init_params") == 1;
    })) << h.diagnostics();
    for (const std::string& l : c.logged)
      EXPECT_EQ(count_in_file(h.master_log(), here(l)), 1) << l << "\n" << h.diagnostics();
  }
}

// A port this host's daemons need that another process holds stops the start with status 1,
// naming the daemon and the port, before any daemon is started.
TEST(MasterProcess, APortInUseStopsTheStart) {
  for (const char* daemon : {"Vantrel_master", "Vantrel_negotiator"}) {
    SCOPED_TRACE(daemon);
    StandInMaster holder;   // a listener on the port
    ASSERT_TRUE(holder.start());
    MasterHost h;
    if (std::string(daemon) == "Vantrel_master")
      h.master_port = holder.port();
    else
      h.negotiator_port = holder.port();
    ASSERT_TRUE(h.start());
    int status = h.exit_status();
    ASSERT_NE(status, -1) << h.diagnostics();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << h.diagnostics();
    std::string out = read_file(h.dir_.file("master.out"));
    EXPECT_NE(out.find(std::string("\t") + daemon + ", port " + std::to_string(holder.port())),
              std::string::npos) << out;
    EXPECT_NE(out.find("Vantrel not started."), std::string::npos) << out;
    EXPECT_TRUE(started_pids(h.record()).empty()) << h.diagnostics();
  }
}

// -V reports the master's version and runs each configured program and each installed
// command with -v, directly: a path that a shell would read as a command stays a path.
TEST(MasterProcess, TheVersionReportRunsTheConfiguredProgramsWithoutAShell) {
  MasterHost h;
  // A shell would create the file the environment names.
  std::string odd = h.dir_.file("schedd $(touch $VT_TEST_DAEMON_RECORD)");
  write_file(odd, "#!/bin/sh\necho \"schedd version 7 args=$*\"\n");
  chmod(odd.c_str(), 0700);
  mkdir(h.dir_.file("bin").c_str(), 0700);
  write_file(h.dir_.file("bin/vtsubmit"), "#!/bin/sh\necho \"vtsubmit version 7 args=$*\"\n");
  chmod(h.dir_.file("bin/vtsubmit").c_str(), 0700);
  h.schedd = odd;
  h.extra = "BIN = " + h.dir_.file("bin") + "\n";
  h.args = {"-f", "-V"};
  ASSERT_TRUE(h.start());
  int status = h.exit_status();
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << h.diagnostics();
  std::string out = read_file(h.dir_.file("master.out"));
  EXPECT_NE(out.find("Vantrel_master"), std::string::npos) << out;
  EXPECT_NE(out.find("schedd version 7 args=-v"), std::string::npos) << out;
  EXPECT_NE(out.find("vtsubmit version 7 args=-v"), std::string::npos) << out;
  struct stat st;
  EXPECT_NE(stat(h.record().c_str(), &st), 0) << "a shell ran the configured path";
}

// ---- checkpoint orders (94) and their updates (93) ----

void put_hyper(std::vector<uint8_t>& b, int64_t v) {
  put_word(b, static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
  put_word(b, static_cast<int32_t>(v & 0xffffffff));
}

struct CkptOrderFields {
  std::string step;
  std::string machine = "localhost";
  std::string job;
  int action = 0;
  std::string argument;
  std::string user;
  int uid = -1;
  int limit_exceeded = 0;
};

std::vector<uint8_t> ckpt_order(const CkptOrderFields& o) {
  std::vector<uint8_t> b;
  put_string(b, o.step);
  put_string(b, o.machine);
  put_string(b, o.job);
  put_word(b, o.action);
  put_string(b, o.argument);
  put_string(b, o.user);
  put_word(b, o.uid);
  put_word(b, o.limit_exceeded);
  put_string(b, "CPU");
  put_hyper(b, 100);
  put_hyper(b, 200);
  return b;
}

// One checkpoint update (93) as a startd reads it.
struct CkptUpdate {
  int event = 0, order_time = 0, end_time = 0, result = 0;
  std::string step, text;
};

constexpr int QuindleAbort = 6;
constexpr int32_t kCkptUpdateWord = static_cast<int32_t>(0x9400005Du);   // 93, major 9, minor 4

bool parse_update(const StandInMaster::Record& r, CkptUpdate& u) {
  size_t w = 3;   // after the header
  auto word = [&](int32_t& v) {
    if ((w + 1) * 4 > r.size()) return false;
    v = StandInMaster::word(r, w++);
    return true;
  };
  int32_t type;
  if (!word(type) || type != 84) return false;
  for (;;) {
    int32_t id, etype;
    if (!word(id)) return false;
    if (id == -1) return true;
    if (!word(etype)) return false;
    if (etype == 37) {
      int32_t v;
      if (!word(v)) return false;
      if (id == 84001) u.event = v;
      if (id == 84003) u.order_time = v;
      if (id == 84004) u.end_time = v;
      if (id == 84005) u.result = v;
    } else if (etype == 55) {
      int32_t len;
      if (!word(len) || len < 0 || w * 4 + static_cast<size_t>(len) > r.size()) return false;
      std::string v(r.begin() + static_cast<long>(w * 4), r.begin() + static_cast<long>(w * 4 + len));
      w += (static_cast<size_t>(len) + 3) / 4;
      if (id == 84002) u.step = v;
      if (id == 84006) u.text = v;
    } else {
      return false;
    }
  }
}

// A host whose startd is a stand-in: it sends the orders to the master's local socket and
// reads the updates on the startd port. The checkpoint program is a script beside STARTER,
// run as the step's owner (nobody under root, else this account).
class CkptHost {
 public:
  CkptHost() {
    EXPECT_TRUE(startd.start());
    std::string d = h.dir_.path();
    bin = d + "/bin";
    job = d + "/job";
    mkdir(bin.c_str(), 0755);
    mkdir(job.c_str(), 0700);
    // The owner must reach the program and its job directory.
    chmod(d.c_str(), 0711);
    owner_uid = geteuid() == 0 ? 65534 : static_cast<int>(geteuid());
    owner = geteuid() == 0 ? "nobody" : me();
    if (geteuid() == 0 && chown(job.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
    write_file(program(),
               "#!/bin/sh\n"
               "dir=$(dirname \"$2\")\n"
               "echo \"args=$* uid=$(id -u)\" >> \"$dir/record\"\n"
               "case \"$1\" in\n"
               "  exit5) echo 'no room for the checkpoint' >&2; exit 5;;\n"
               "  kill) kill -9 $$;;\n"
               "  wait) trap 'exit 1' INT; echo $$ > \"$dir/waiting\"; sleep 30 & wait $!; exit 0;;\n"
               "  *) echo \"checkpoint $1\" > \"$2\";;\n"
               "esac\n");
    chmod(program().c_str(), 0755);
    h.cm = "false";
    h.extra = "machine cmhost {\n  central_manager = true\n}\n"
              "machine node2 {\n  address = 127.0.0.2\n  startd_runs_here = true\n}\n"
              "STARTER = " + bin + "/vt_starter\nSTARTD_STREAM_PORT = " +
              std::to_string(startd.port()) + "\n";
    h.debug = "D_CONFIG D_CKPT";
  }

  std::string program() const { return bin + "/vt_qndl-checkpoint"; }
  std::string record() const { return job + "/record"; }

  CkptOrderFields order(const std::string& step, int action, const std::string& argument) {
    CkptOrderFields o;
    o.step = step;
    o.job = job;
    o.action = action;
    o.argument = argument;
    o.user = owner;
    o.uid = owner_uid;
    return o;
  }

  bool send(const CkptOrderFields& o) {
    int fd = connect_unix(h.socket_path());
    if (fd < 0) return false;
    bool ok = send_only(fd, 94, ckpt_order(o));
    close(fd);
    return ok;
  }

  std::vector<CkptUpdate> updates(const std::string& step) {
    std::vector<CkptUpdate> out;
    for (const auto& c : startd.snapshot())
      for (const auto& r : c.records) {
        CkptUpdate u;
        if (r.size() >= 16 && StandInMaster::word(r, 0) == kCkptUpdateWord && parse_update(r, u) &&
            u.step == step)
          out.push_back(u);
      }
    return out;
  }

  // The update of the step with the event, once the startd has it.
  bool wait_update(const std::string& step, int event, CkptUpdate& got) {
    return poll_until([&] {
      for (const CkptUpdate& u : updates(step))
        if (u.event == event) {
          got = u;
          return true;
        }
      return false;
    });
  }

  std::string diagnostics() { return h.diagnostics() + "--- ckpt record ---\n" + read_file(record()); }

  StandInMaster startd;
  MasterHost h;
  std::string bin, job, owner;
  int owner_uid = -1;
};

// Each order runs the checkpoint program directly as the step's owner: the order type
// decides -k, the files alternate by the current tag, and its end, exit code, signal and
// standard error reach the startd.
TEST(MasterProcess, CheckpointOrdersRunTheProgramAsTheOwnerAndReportItsEnd) {
  CkptHost c;
  ASSERT_TRUE(c.h.start());
  ASSERT_TRUE(c.h.wait_started()) << c.diagnostics();
  const std::string odd = "a b;$(touch " + c.h.dir_.file("shell_ran") + ")";
  const std::string j = c.job;
  struct Row {
    const char* step;
    int action;
    std::string argument;
    std::string args;      // what the program got
    int result;
    std::vector<std::string> texts;   // in the update's error text
  } rows[] = {
      {"localhost.1.0", 0, odd, odd + " " + j + "/ckpt_0", 0, {}},
      {"localhost.1.1", 1, "x", "x " + j + "/ckpt_1", 0, {}},
      {"localhost.1.2", 2, "y", "y " + j + "/ckpt_0 -k", 0, {}},
      {"localhost.1.3", 0, "exit5", "exit5 " + j + "/ckpt_1", 5, {"no room for the checkpoint"}},
      {"localhost.1.4", 3, "kill", "kill " + j + "/ckpt_1 -k", -1, {"2512-841", "signal = 9"}},
  };
  size_t runs = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    ASSERT_TRUE(c.send(c.order(r.step, r.action, r.argument)));
    CkptUpdate taken, ended;
    ASSERT_TRUE(c.wait_update(r.step, 1, taken)) << c.diagnostics();
    ASSERT_TRUE(c.wait_update(r.step, 3, ended)) << c.diagnostics();
    EXPECT_EQ(ended.result, r.result) << ended.text;
    EXPECT_EQ(ended.order_time, taken.order_time);
    EXPECT_GE(ended.end_time, ended.order_time);
    for (const std::string& t : r.texts) {
      EXPECT_NE(ended.text.find(t), std::string::npos) << ended.text;
    }
    if (r.texts.empty()) {
      EXPECT_EQ(ended.text, "");
    }
    ++runs;
    std::string rec = read_file(c.record());
    EXPECT_NE(rec.find("args=" + r.args + " uid=" + std::to_string(c.owner_uid) + "\n"),
              std::string::npos) << rec;
    EXPECT_EQ(static_cast<size_t>(std::count(rec.begin(), rec.end(), '\n')), runs) << rec;
  }
  struct stat st;
  EXPECT_NE(stat(c.h.dir_.file("shell_ran").c_str(), &st), 0) << "a shell read the argument";
  EXPECT_TRUE(c.h.child.running());
}

// The orders the master does not carry out: an owner it must not become, a program that
// cannot start, and an order from another machine's startd.
TEST(MasterProcess, CheckpointOrdersThatCannotRun) {
  CkptHost c;
  ASSERT_TRUE(c.h.start());
  ASSERT_TRUE(c.h.wait_started()) << c.diagnostics();

  // Root is never the owner a program runs as.
  CkptOrderFields root = c.order("localhost.2.0", 0, "x");
  root.user = "root";
  root.uid = 0;
  ASSERT_TRUE(c.send(root));
  CkptUpdate u;
  ASSERT_TRUE(c.wait_update("localhost.2.0", 4, u)) << c.diagnostics();
  EXPECT_NE(u.text.find("Checkpoint of job step localhost.2.0 is not run"), std::string::npos) << u.text;

  // A program that cannot start: the start's errno, and it never runs.
  ASSERT_EQ(unlink(c.program().c_str()), 0);
  ASSERT_TRUE(c.send(c.order("localhost.2.1", 0, "x")));
  ASSERT_TRUE(c.wait_update("localhost.2.1", 3, u)) << c.diagnostics();
  EXPECT_EQ(u.result, ENOENT);
  EXPECT_NE(u.text.find("2512-905 Cannot fork process for vt_qndl-checkpoint. errno=2 ["),
            std::string::npos) << u.text;
  EXPECT_EQ(count_in_file(c.h.master_log(), "runs for step localhost.2.1"), 0) << c.diagnostics();

  // The startd of another machine: refused, its connection closed, nothing sent.
  int fd = with_opening(connect_from("127.0.0.2", c.h.master_port), "node2");
  ASSERT_GE(fd, 0);
  CkptOrderFields other = c.order("node2.1.0", 0, "x");
  other.machine = "node2";
  ASSERT_TRUE(send_only(fd, 94, ckpt_order(other)));
  char b;
  EXPECT_LE(read(fd, &b, 1), 0);
  close(fd);
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(c.h.master_log(), "CkptOrder from") == 1 &&
           count_in_file(c.h.master_log(), "refused: only the startd of localhost orders "
                                           "checkpoints here.") == 1;
  })) << c.diagnostics();
  EXPECT_TRUE(c.updates("node2.1.0").empty());
  EXPECT_EQ(count_in_file(c.record(), "args="), 0);
  EXPECT_TRUE(c.h.child.running());
}

// An abort order (6) interrupts the checkpoint program running for its step; when it
// reports an exceeded limit, the program's exit 1 is reported with the limit. An abort for
// a step without a running program changes nothing and sends no update.
TEST(MasterProcess, AnAbortOrderInterruptsTheRunningCheckpointProgram) {
  CkptHost c;
  ASSERT_TRUE(c.h.start());
  ASSERT_TRUE(c.h.wait_started()) << c.diagnostics();
  ASSERT_TRUE(c.send(c.order("localhost.3.0", 0, "wait")));
  std::string waiting = c.job + "/waiting";
  ASSERT_TRUE(poll_until([&] { return !read_file(waiting).empty(); })) << c.diagnostics();
  int pid = atoi(read_file(waiting).c_str());
  CkptOrderFields idle = c.order("localhost.3.9", QuindleAbort, "");
  ASSERT_TRUE(c.send(idle));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(c.h.master_log(), "ABORT checkpoint for step localhost.3.9: no checkpoint "
                                           "program runs for it.") == 1;
  })) << c.diagnostics();
  CkptOrderFields abort = c.order("localhost.3.0", QuindleAbort, "");
  abort.limit_exceeded = 1;
  ASSERT_TRUE(c.send(abort));
  CkptUpdate u;
  ASSERT_TRUE(c.wait_update("localhost.3.0", 3, u)) << c.diagnostics();
  EXPECT_EQ(u.result, 1);
  EXPECT_NE(u.text.find("Soft CPU limit exceeded. Soft limit 100, Hard limit 200"), std::string::npos)
      << u.text;
  EXPECT_EQ(count_in_file(c.h.master_log(), "CKPT: ABORT checkpoint for step localhost.3.0. Sending "
                                            "SIGINT to pid " + std::to_string(pid) + "."), 1)
      << c.diagnostics();
  // Each order got its own answer only: the taken and the ended one.
  EXPECT_EQ(c.updates("localhost.3.0").size(), 2u);
  EXPECT_TRUE(c.updates("localhost.3.9").empty());
  if (pid > 0) kill(-pid, SIGKILL);   // the program's sleep
}

// Without a name for the primary central manager the master does not start.
TEST(MasterProcess, WithoutAPrimaryCentralManagerTheMasterDoesNotStart) {
  MasterHost h;
  h.cm = "false";
  ASSERT_TRUE(h.start());
  int status = h.exit_status();
  ASSERT_NE(status, -1) << h.diagnostics();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << h.diagnostics();
  const char* text = "Cannot get name of Primary Central Manager. Cannot continue.";
  EXPECT_GT(count_in_file(h.master_log(), text) + count_in_file(h.dir_.file("master.out"), text), 0)
      << h.diagnostics();
  EXPECT_TRUE(started_pids(h.record()).empty());
}

}  // namespace

// What the version report runs: each daemon answers -v with its banner alone and exit 0.
TEST(MasterProcess, DaemonsAnswerTheVersionOption) {
  TempDir dir{"vt_version"};
  // Without root the master runs only as the master file's account.
  ASSERT_TRUE(write_file(dir.file("Vantrel.cfg"),
                         "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
  for (const std::pair<const char*, const char*>& d :
       {std::pair<const char*, const char*>{VT_NEGOTIATOR_PATH, "Vantrel_negotiator "},
        {VT_MASTER_PATH, "Vantrel_master "}}) {
    Child c;
    ASSERT_TRUE(c.start(d.first, {"-v"}, {"VANTREL_CONFIG=" + dir.file("Vantrel.cfg")},
                        dir.file("v.out")));
    ASSERT_TRUE(c.wait_exit(std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0) << d.first;
    std::string out = read_file(dir.file("v.out"));
    EXPECT_EQ(out.rfind(d.second, 0), 0u) << out;
    EXPECT_NE(out.find(" 1.0.0.0  "), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
}
