#include "process/VtNetProcess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/PrivateMunged.h"
#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"
#include "net/PeerCredential.h"
#include "net/PeerDirectory.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransActionCounter.h"
#include "core/VtStream.h"
#include "process/testd/ToyTransactions.h"

namespace {

std::atomic<int> g_handler_calls{0};

int counting_echo(VtStream& s, Machine* m, void* arg) {
  ++g_handler_calls;
  return toy::Driver<toy::EchoTransaction>::run(s, m, arg);
}

// A process object served in this test process: the listeners are started directly.
class TestProcess : public VtNetProcess, public PeerDirectory {
 public:
  enum Policy { ACCEPT, REFUSE, ACCEPT_WITHOUT_MACHINE };
  explicit TestProcess(Policy p = ACCEPT) : _policy(p) {
    commandTable().set(toy::ECHO_CODE, "Echo", &counting_echo);
    commandTable().set(toy::THROW_CODE, "Throw", &toy::Driver<toy::ThrowTransaction>::run);
    commandTable().set(toy::WHO_CODE, "Who", &toy::Driver<toy::WhoTransaction>::run);
    setPeerDirectory(this);
  }
  ~TestProcess() override { stopConnections(); }
  const char* myName() override { return "testproc"; }
  int identifyPeer(PeerIdentity& peer) override {
    seen_machine = peer.machine_name();
    if (_policy == REFUSE) return 0;
    peer.roles = ROLE_ALL;
    if (_policy == ACCEPT) peer.machine = reinterpret_cast<Machine*>(&_stand_in);
    peer.counter = &counter;
    ++identified;
    return 1;
  }
  void releasePeer(PeerIdentity& peer) override {
    if (peer.machine) ++released;
    peer.machine = nullptr;
  }
  void peerVersion(PeerIdentity&, int v) override { last_version = v; }

  TransActionCounter counter;
  std::atomic<int> identified{0}, released{0}, last_version{0};
  string seen_machine;

 private:
  Policy _policy;
  int _stand_in = 0;
};

// A client connection with bounded reads.
struct Client {
  explicit Client(int fd) : s(fd, true) { Socket::setTimeout(fd, 10); }
  int echo(int v) {
    int r = -1;
    if (!toy::send(s, toy::ECHO_CODE, v) || !toy::receive(s, r)) return -1;
    return r;
  }
  VtStream s;
};

// A TCP connection without, or (by default) opened with, the test's credential.
int connect_bare(int port) {
  string err;
  return Socket::connectInet("127.0.0.1", port, 5000, err);
}

int connect_tcp(int port) {
  int fd = connect_bare(port);
  std::string err;
  if (fd >= 0 && PeerCredential::sendOpening(fd, err) < 0) ADD_FAILURE() << err;
  return fd;
}

class VtNetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::PrivateMunged& m = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(m.running()) << m.why();
    PeerCredential::configure(m.socket(), "localhost");
  }
  void start(TestProcess::Policy p = TestProcess::ACCEPT) {
    proc = new TestProcess(p);
    proc->streamListenInfo().set_port(0);
    ASSERT_EQ(proc->startStreamConnectionThread(&proc->streamListenInfo()), 0);
    port = proc->streamListenInfo().port();
    ASSERT_GT(port, 0);
  }
  void TearDown() override { delete proc; }
  TestProcess* proc = nullptr;
  int port = 0;
};

TEST_F(VtNetProcessTest, AnswersGoodRecordsAndSkipsUnknownCodes) {
  start();
  Client c(connect_tcp(port));
  EXPECT_EQ(c.echo(41), 42);
  // Each code without a handler is skipped; the connection goes on.
  for (int code : {0, 150, CommandTable::SIZE - 1, CommandTable::SIZE, 0xFFFFFF}) {
    ASSERT_TRUE(toy::send(c.s, code, 1)) << code;
    EXPECT_EQ(c.echo(code & 0xFF), (code & 0xFF) + 1) << code;
  }
  EXPECT_EQ(proc->last_version, VT_PROTOCOL_VERSION);
  EXPECT_EQ(proc->seen_machine, "localhost");   // from the credential
}

TEST_F(VtNetProcessTest, AFailedRecordDropsOnlyItsConnection) {
  start();
  {
    Client c(connect_tcp(port));
    ASSERT_TRUE(toy::send(c.s, toy::THROW_CODE, 0));
    int r;
    EXPECT_FALSE(toy::receive(c.s, r));   // closed without an answer
  }
  {
    // A record too short for a transaction header.
    int fd = connect_tcp(port);
    Client c(fd);
    c.s.encode();
    int one = 5;
    ASSERT_TRUE(xdr_int(c.s.xdr(), &one) && c.s.endofrecord(1));
    int r;
    EXPECT_FALSE(toy::receive(c.s, r));
  }
  {
    // Bytes that are no record at all, after the credential.
    int fd = connect_tcp(port);
    Client c(fd);
    const char junk[] = "GET / HTTP/1.0\r\n\r\n garbage garbage";
    ASSERT_EQ(write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    ::shutdown(fd, SHUT_WR);
    char b;
    EXPECT_LE(read(fd, &b, 1), 0);
  }
  Client again(connect_tcp(port));
  EXPECT_EQ(again.echo(1), 2);
  EXPECT_EQ(proc->counter.getData(TransActionCounter::TOTAL_CONNECTIONS), 4);
}

TEST_F(VtNetProcessTest, RefusedPeersNeverReachAHandler) {
  for (TestProcess::Policy p : {TestProcess::REFUSE, TestProcess::ACCEPT_WITHOUT_MACHINE}) {
    start(p);
    g_handler_calls = 0;
    Client c(connect_tcp(port));
    ASSERT_TRUE(toy::send(c.s, toy::ECHO_CODE, 1));
    int r;
    EXPECT_FALSE(toy::receive(c.s, r)) << p;
    EXPECT_EQ(g_handler_calls, 0) << p;
    EXPECT_EQ(proc->counter.getData(TransActionCounter::TOTAL_CONNECTIONS), 0) << p;
    delete proc;
    proc = nullptr;
  }
}

TEST_F(VtNetProcessTest, ConnectionsPastTheBoundAreClosedAtOnceWithOneLogLine) {
  start();
  proc->setMaxConnections(2);
  vt_test::PrinterCapture log;
  Client a(connect_tcp(port));
  EXPECT_EQ(a.echo(1), 2);
  // A peer that has not sent its credential yet holds no place of the served ones.
  int waiting = connect_bare(port);
  ASSERT_GE(waiting, 0);
  Client b(connect_tcp(port));
  EXPECT_EQ(b.echo(2), 3);
  // Past the bound: closed without a record read; the line is logged once for a burst.
  for (int i = 0; i < 3; ++i) {
    int fd = connect_bare(port);
    Socket::setTimeout(fd, 10);
    char buf;
    EXPECT_EQ(read(fd, &buf, 1), 0);
    close(fd);
  }
  EXPECT_EQ(log.count_containing("closed at once"), 1);
  EXPECT_EQ(a.echo(2), 3);   // the connections being served go on
  close(waiting);
  ::shutdown(b.s.get_fd(), SHUT_RDWR);
  // Once a place is free again a new peer is served.
  EXPECT_TRUE(vt_test::eventually([&] {
    Client c(connect_tcp(port));
    return c.echo(4) == 5;
  }));
}

// Connections that never send their credential have a bound and a deadline of their own:
// however many are open, a peer that proves itself is served, and the flood is logged in
// one line per source and cause, with its count.
TEST_F(VtNetProcessTest, SilentConnectionsNeverKeepAProvenPeerOut) {
  start();
  proc->setRefusalLogInterval(1000);
  vt_test::PrinterCapture log;
  const int silent = VtNetProcess::MAX_PENDING_PEERS * 5;
  std::vector<int> fds;
  for (int i = 0; i < silent; ++i) {
    int fd = connect_bare(port);
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    Client c(connect_tcp(port));
    EXPECT_EQ(c.echo(round), round + 1) << round;
  }
  // All but the newest MAX_PENDING_PEERS (the proven peers' own connections made room
  // too) were closed to make room: a few lines, which with their counts name each of them.
  const char* why = "no credential before newer connections needed its place";
  const int evicted = silent - VtNetProcess::MAX_PENDING_PEERS;
  int lines = 0, total = 0;
  auto tally = [&] {
    lines = total = 0;
    for (const std::string& l : log.snapshot()) {
      if (l.find(why) == std::string::npos) continue;
      ++lines;
      int n = 0;
      size_t at = l.find("(and ");
      if (sscanf(l.c_str(), "testproc: %d more connection(s) from [127.0.0.1]", &n) == 1)
        total += n;
      else if (at != std::string::npos && sscanf(l.c_str() + at, "(and %d more", &n) == 1)
        total += 1 + n;
      else
        total += 1;
    }
    return total >= evicted;
  };
  EXPECT_TRUE(vt_test::eventually(tally, 10000, 20));
  EXPECT_LE(total, evicted + 3);
  EXPECT_GE(lines, 2);   // the first, then the count
  EXPECT_LE(lines, 10);
  for (int fd : fds) close(fd);
}

TEST_F(VtNetProcessTest, APeerThatSendsNoCredentialIsClosedAfterTheIdleTime) {
  start();
  proc->setConnectionTimeout(1);
  vt_test::PrinterCapture log;
  int fd = connect_bare(port);
  ASSERT_GE(fd, 0);
  Socket::setTimeout(fd, 10);
  char b;
  EXPECT_EQ(read(fd, &b, 1), 0);   // closed by the daemon, bounded by the idle time
  close(fd);
  EXPECT_EQ(log.count_containing("no credential within the time allowed"), 1);
  EXPECT_EQ(proc->identified, 0);   // the directory never saw it
  Client c(connect_tcp(port));
  EXPECT_EQ(c.echo(1), 2);
}

TEST_F(VtNetProcessTest, WhileMungedCannotBeReachedTcpPeersAreRefused) {
  start();
  std::string cred, err;
  std::string good = vt_test::PrivateMunged::shared().socket();
  ASSERT_EQ(PeerCredential::make(good, "localhost", cred, err), 0) << err;
  vt_test::PrinterCapture log;
  PeerCredential::configure(vt_test::PrivateMunged::shared().file("gone.socket"), "localhost");
  int fd = connect_bare(port);
  std::string rec = PeerCredential::openingRecord(cred);
  ASSERT_EQ(write(fd, rec.data(), rec.size()), static_cast<ssize_t>(rec.size()));
  Client refused(fd);
  EXPECT_EQ(refused.echo(1), -1);   // closed
  PeerCredential::configure(good, "localhost");
  EXPECT_TRUE(vt_test::eventually([&] { return log.count_containing("testproc: MUNGE: ") == 1; }));
  EXPECT_EQ(proc->identified, 0);
  Client c(connect_tcp(port));   // munged is back
  EXPECT_EQ(c.echo(1), 2);
}

TEST_F(VtNetProcessTest, EveryAcceptedPeerIsReleased) {
  start();
  for (int i = 0; i < 3; ++i) {
    Client c(connect_tcp(port));
    EXPECT_EQ(c.echo(i), i + 1);
  }
  proc->stopConnections();   // waits for the connection threads
  EXPECT_EQ(proc->identified, 3);
  EXPECT_EQ(proc->released, 3);
  EXPECT_EQ(proc->counter.getData(TransActionCounter::TOTAL_CONNECTIONS), 3);
}

TEST_F(VtNetProcessTest, LocalPeerIsIdentifiedByItsCredentials) {
  vt_test::TempDir dir("vt_proc");
  ASSERT_TRUE(dir.ok());
  string path(dir.file("sock").c_str());
  proc = new TestProcess();
  proc->unixListenInfo().set_path(path.c_str());
  ASSERT_EQ(proc->startUnixConnectionThread(&proc->unixListenInfo()), 0);
  string err;
  Client c(Socket::connectUnix(path.c_str(), err));
  ASSERT_TRUE(toy::send(c.s, toy::WHO_CODE, 0));
  int uid = -2;
  ASSERT_TRUE(toy::receive(c.s, uid));
  EXPECT_EQ(uid, static_cast<int>(getuid()));
  proc->stopListeners();
  EXPECT_NE(access(path.c_str(), F_OK), 0);   // the socket file is removed
}

// Garbage that parses as records must not fill the log: per connection the first record
// without a handler is logged always, the rest only under D_STREAM, and one closing line
// gives their number.
// A peer that opens connection after connection, each with a record nobody handles, gets
// one line in the interval and then one with the count.
TEST_F(VtNetProcessTest, RepeatedRefusalsOfOneSourceAreOneLineWithACount) {
  start();
  proc->setRefusalLogInterval(1000);
  vt_test::PrinterCapture log;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    Client c(connect_tcp(port));
    ASSERT_TRUE(toy::send(c.s, 150, i));
    EXPECT_EQ(c.echo(i), i + 1);
  }
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - t0).count();
  const std::string text = "Transaction code 150 from [127.0.0.1]";
  int counted = 0;
  EXPECT_TRUE(vt_test::eventually(
      [&] {
        // Each line stands for itself and the count it names.
        counted = 0;
        for (const std::string& l : log.snapshot()) {
          if (l.find(text) == std::string::npos) continue;
          int n = 0;
          size_t more = l.find(" more time(s) in the last ");
          size_t also = l.find("(and ");
          if (more != std::string::npos && sscanf(l.c_str() + l.find(": ") + 2, "%d", &n) == 1)
            counted += n;
          else if (also != std::string::npos && sscanf(l.c_str() + also, "(and %d", &n) == 1)
            counted += 1 + n;
          else
            counted += 1;
        }
        return counted == 20;
      },
      10000, 20));
  // One line a second at most, and one with the count after each.
  EXPECT_LE(log.count_containing(text), 2 + 2 * static_cast<int>(spent / 1000));
}

TEST_F(VtNetProcessTest, RecordsWithoutAHandlerAreLoggedOncePerConnection) {
  struct Case {
    uint64_t categories;
    int lines;
  } cases[] = {{0, 1}, {D_STREAM, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.categories);
    start();
    vt_test::PrinterCapture cap;
    cap.printer()->set_flags(c.categories);
    {
      Client cl(connect_tcp(port));
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(toy::send(cl.s, 100 + (i % 50), i));
      EXPECT_EQ(cl.echo(5), 6);
    }
    proc->stopConnections();
    EXPECT_EQ(cap.count_containing("has no handler; record skipped"), c.lines);
    EXPECT_EQ(cap.count_containing("200 records without a handler were skipped"), 1);
    cap.stop();
    delete proc;
    proc = nullptr;
  }
}

// One record (header and an int) as raw bytes, for a client that must not allocate.
std::string raw_record(int code, int value) {
  std::string out;
  for (int32_t w : {static_cast<int32_t>(0x80000000u | 16u), code, VT_PROTOCOL_VERSION, 0,
                    value}) {
    uint32_t n = htonl(static_cast<uint32_t>(w));
    out.append(reinterpret_cast<const char*>(&n), 4);
  }
  return out;
}

// A local peer of another uid does not speak for the daemon's machine: its records are
// refused, with one line naming its uid and the code, and no handler runs. As root the
// client is a child that becomes uid 65534; otherwise the daemon is told that its own
// uid is another one.
TEST(VtNetProcessLocal, AForeignUidIsRefusedWithOneLine) {
  vt_test::TempDir dir("vt_proc");
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);   // the foreign uid must reach the socket
  std::string path = dir.file("sock");
  TestProcess proc;
  const bool root = geteuid() == 0;
  const int foreign = root ? 65534 : static_cast<int>(geteuid());
  if (!root) proc.setDaemonUid(geteuid() + 1);
  proc.unixListenInfo().set_path(path.c_str());
  ASSERT_EQ(proc.startUnixConnectionThread(&proc.unixListenInfo()), 0);
  vt_test::PrinterCapture cap;
  g_handler_calls = 0;

  const std::string rec = raw_record(toy::ECHO_CODE, 7);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // 0: refused (closed without an answer), 1: answered, 2 and up: the client failed.
  auto client = [&]() -> int {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) return 4;
    char b[64];
    ssize_t n = read(fd, b, sizeof b);
    close(fd);
    return n == 0 ? 0 : n > 0 ? 1 : 5;
  };
  auto foreign_client = [&]() -> int {
    if (!root) return client();
    pid_t pid = fork();
    if (pid < 0) return 6;
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      _exit(client());
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return 7;
    return WEXITSTATUS(st);
  };
  EXPECT_EQ(foreign_client(), 0);
  EXPECT_EQ(g_handler_calls, 0);

  // A code the daemon marks as a user command is served for that uid as well.
  proc.commandTable().set_user_command(toy::ECHO_CODE);
  EXPECT_EQ(foreign_client(), 1);
  EXPECT_EQ(g_handler_calls, 1);
  proc.commandTable().set_user_command(toy::ECHO_CODE, false);

  // The daemon's own uid (and root) is served on the same socket.
  if (!root) proc.setDaemonUid(geteuid());
  {
    string err;
    Client own(Socket::connectUnix(path.c_str(), err));
    EXPECT_EQ(own.echo(7), 8);
  }
  proc.stopConnections();
  EXPECT_EQ(g_handler_calls, 2);
  std::string line = "Transaction code " + std::to_string(toy::ECHO_CODE) + " from local uid " +
                     std::to_string(foreign) + " refused";
  EXPECT_EQ(cap.count_containing(line), 1);
}

TEST_F(VtNetProcessTest, APortInUseFailsTheStart) {
  start();
  TestProcess second;
  second.streamListenInfo().set_port(port);
  EXPECT_EQ(second.startStreamConnectionThread(&second.streamListenInfo()), -1);
  EXPECT_TRUE(second.startFailed());
}

// A handler that is still running when its caller stops: `done` tells whether it finished.
class SlowProcess : public TestProcess {
 public:
  ~SlowProcess() override { stopConnections(); }
  void acceptStreamConnection(InetListenInfo* info) override {
    accept_started = 1;
    VtNetProcess::acceptStreamConnection(info);
    slow(accept_ended, accept_done);
  }
  void handleSighup() override { slow(hup_entered, hup_done); }
  std::atomic<int> accept_started{0}, accept_ended{0}, accept_done{0}, hup_entered{0}, hup_done{0};

 private:
  // Stands for work in progress that no caller can cut short.
  static void slow(std::atomic<int>& entered, std::atomic<int>& done) {
    entered = 1;
    vt_test::eventually([] { return false; }, 300);
    done = 1;
  }
};

TEST(VtNetProcessStop, EveryStopperWaitsForTheListenerThreads) {
  SlowProcess p;
  p.streamListenInfo().set_port(0);
  ASSERT_EQ(p.startStreamConnectionThread(&p.streamListenInfo()), 0);
  ASSERT_TRUE(vt_test::eventually([&] { return p.accept_started.load() == 1; }));
  std::thread first([&] { p.stopListeners(); });
  ASSERT_TRUE(vt_test::eventually([&] { return p.accept_ended.load() == 1; }));
  // A second stopper (a destructor while a signal hook stops the process) must not go on
  // while the listener thread still runs in the object.
  p.stopListeners();
  EXPECT_EQ(p.accept_done, 1);
  first.join();
}

TEST(VtNetProcessStop, StopConnectionsWaitsForARunningSignalHook) {
  SlowProcess p;
  ASSERT_EQ(p.registerSignal(SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_TRUE(vt_test::eventually([&] { return p.hup_entered.load() == 1; }));
  // A subclass destructor calls stopConnections before its members go: no hook may be
  // running in them afterwards.
  p.stopConnections();
  EXPECT_EQ(p.hup_done, 1);
}

TEST_F(VtNetProcessTest, ShutdownEndsTheConnectionsItServes) {
  start();
  Client c(connect_tcp(port));
  EXPECT_EQ(c.echo(1), 2);   // served, and now idle in its connection thread
  proc->shutdown();
  // The process ends right after shutdown: no connection thread may still be running.
  EXPECT_EQ(proc->released, 1);
  int r;
  EXPECT_FALSE(toy::receive(c.s, r));
}

TEST(VtNetProcess, DebugFlagsFromText) {
  struct Case {
    const char* text;
    uint64_t flags;
    const char* unknown;
  } cases[] = {
      {"", 0, ""},
      {"D_LOCKING D_STREAM", D_LOCKING | D_STREAM, ""},
      {"D_REFCOUNT,D_TIMER", D_REFCOUNT | D_TIMER, ""},
      {" 0x40  D_THREAD ", D_STREAM | D_THREAD, ""},
      {"D_LOCKING D_NOSUCH 12x", D_LOCKING, "D_NOSUCH 12x"},
  };
  for (const Case& c : cases) {
    string unknown;
    EXPECT_EQ(VtNetProcess::debugFlagsFromText(c.text, unknown), c.flags) << c.text;
    EXPECT_STREQ(unknown.c_str(), c.unknown) << c.text;
  }
}

TEST(VtNetProcess, DefaultHooks) {
  TestProcess p;
  EXPECT_EQ(p.netprocessDgramPort(), 0);
  EXPECT_EQ(p.netprocessUnixDgramPath(), nullptr);
  EXPECT_EQ(p.statusUpdateAck(-7, nullptr), -7);
  EXPECT_EQ(p.get_reconfig_adapters(), 0);
  EXPECT_EQ(p.get_dynamic_adapters(), 0);
  EXPECT_EQ(p.switchTableIndex(), 0);
  EXPECT_EQ(p.init_resd(), 0);
}

}  // namespace
