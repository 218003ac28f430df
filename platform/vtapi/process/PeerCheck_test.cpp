// Who is talking: a daemon on a real listener with a private munged and a configuration
// of two machines refuses every peer it cannot prove, each with one log line, and goes on
// serving good peers.
#include "process/PeerCheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/VtStream.h"
#include "net/PeerCredential.h"
#include "net/PeerDirectory.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "process/VtNetProcess.h"
#include "sync/SemaphoreConfig.h"
#include "process/testd/ToyTransactions.h"
#include "tests/support/PeerSupport.h"

namespace {

// Echo is a schedd's code here; a refused Echo is answered -1.
class RefusedEcho : public InboundTransAction {
 public:
  RefusedEcho(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override {
    int v = 0;
    _status = xdr_int(_stream->xdr(), &v) && toy::reply(*_stream, -1);
  }
};

class CheckedProcess : public VtNetProcess, public PeerDirectory {
 public:
  CheckedProcess() {
    commandTable().set(toy::ECHO_CODE, "Echo", &toy::Driver<toy::EchoTransaction>::run, ROLE_SCHEDD,
                       &toy::Driver<RefusedEcho>::run);
    commandTable().set(toy::WHO_CODE, "Who", &toy::Driver<toy::WhoTransaction>::run, ROLE_COMMAND);
    setPeerDirectory(this);
  }
  ~CheckedProcess() override { stopConnections(); }
  const char* myName() override { return "checkd"; }
  int identifyPeer(PeerIdentity& peer) override {
    configuration_lock().pr("identifyPeer");
    int ok = PeerCheck::classify(peer);
    configuration_lock().v("identifyPeer");
    if (ok) peer.machine = reinterpret_cast<Machine*>(&_stand_in);
    return ok;
  }
  void releasePeer(PeerIdentity& peer) override { peer.machine = nullptr; }

 private:
  int _stand_in = 0;
};

// A TCP connection from the loopback address `from` to 127.0.0.1:port; -1 on failure.
int connect_from(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  inet_pton(AF_INET, from, &src.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    close(fd);
    return -1;
  }
  Socket::setTimeout(fd, 10);
  return fd;
}

bool write_all(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// A credential for payload made by uid (another user's: made in a child that becomes it).
std::string credential_of(const std::string& sock, const std::string& payload, uid_t uid = 0,
                          int ttl = 0) {
  std::string cred, err;
  if (uid == getuid()) {
    EXPECT_EQ(PeerCredential::make(sock, payload, cred, err, ttl), 0) << err;
    return cred;
  }
  // The munge program, run as that user (only exec after fork: the test has threads).
  std::string munge = vt_test::PrivateMunged::find_program("munge");
  std::string socket_arg = "--socket=" + sock, string_arg = "--string=" + payload;
  char* argv[] = {munge.data(), socket_arg.data(), string_arg.data(), nullptr};
  int p[2];
  if (munge.empty() || pipe(p) != 0) return cred;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    dup2(p[1], 1);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    execv(argv[0], argv);
    _exit(127);
  }
  close(p[1]);
  char buf[PeerCredential::MAX_CREDENTIAL];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) cred.append(buf, n);
  while (!cred.empty() && (cred.back() == '\n' || cred.back() == '\r')) cred.pop_back();
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  return cred;
}

class PeerCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::PrivateMunged& m = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(m.running()) << m.why();
    sock = m.socket();
    PeerCredential::configure(sock, "localhost");
    vt_test::install_config(
        "VANTREL_ADMIN = vt_no_such_admin\n"
        "machine localhost {\n  address = 127.0.0.1\n  schedd_runs_here = true\n}\n"
        "machine node2 {\n  address = 127.0.0.2\n  schedd_runs_here = false\n"
        "  startd_runs_here = false\n}\n");
    proc = new CheckedProcess;
    proc->streamListenInfo().set_port(0);
    ASSERT_EQ(proc->startStreamConnectionThread(&proc->streamListenInfo()), 0);
    port = proc->streamListenInfo().port();
  }
  void TearDown() override { delete proc; }

  // Echo over fd after opening it with cred: the answer, or -2 when the connection ended.
  int echo(int fd, int v) {
    VtStream s(fd, false);
    int r = -2;
    if (!toy::send(s, toy::ECHO_CODE, v) || !toy::receive(s, r)) return -2;
    return r;
  }
  int good_echo(int v) {
    // Made before the connection: the listener's wait for it must not include munged's time.
    std::string opening = PeerCredential::openingRecord(credential_of(sock, "localhost"));
    int fd = connect_from("127.0.0.1", port);
    if (fd < 0 || !write_all(fd, opening)) return -3;
    int r = echo(fd, v);
    close(fd);
    return r;
  }

  std::string sock;
  CheckedProcess* proc = nullptr;
  int port = 0;
};

TEST_F(PeerCheckTest, EveryUnprovenPeerIsRefusedWithItsLogLineAndGoodPeersAreServed) {
  // A credential used once already, and one that has expired by the time it is sent.
  std::string used = credential_of(sock, "localhost");
  {
    int fd = connect_from("127.0.0.1", port);
    ASSERT_TRUE(write_all(fd, PeerCredential::openingRecord(used)));
    EXPECT_EQ(echo(fd, 1), 2);
    close(fd);
  }
  std::string expired = credential_of(sock, "localhost", getuid(), 1);
  std::string probe = credential_of(sock, "localhost", getuid(), 1);
  ASSERT_TRUE(vt_test::eventually(
      [&] {
        PeerCredential::Identity who;
        std::string err;
        PeerCredential::check(sock, probe, who, err);
        return err == "credential expired";
      },
      15000, 100));
  bool root = getuid() == 0;

  struct Case {
    const char* name;
    const char* from;
    std::function<std::string()> opening;   // bytes sent first
    const char* log;                        // in the refusal's log line
    bool command_only;                      // accepted, but only as a command
  } cases[] = {
      {"missing", "127.0.0.1",
       [] {
         return std::string(
             "\x80\x00\x00\x10\x00\x00\x00\x01\x00\x00\x00\xd4\x00\x00\x00\x00"
             "\x00\x00\x00\x05",
             20);
       },
       "refused: no credential", false},
      {"garbage", "127.0.0.1",
       [] { return PeerCredential::openingRecord("MUNGE:not-a-credential:"); },
       "refused: credential refused", false},
      {"replayed", "127.0.0.1", [&] { return PeerCredential::openingRecord(used); },
       "refused: credential replayed", false},
      {"expired", "127.0.0.1", [&] { return PeerCredential::openingRecord(expired); },
       "refused: credential expired", false},
      {"unknown machine", "127.0.0.1",
       [&] { return PeerCredential::openingRecord(credential_of(sock, "nosuch")); },
       "speaks for machine nosuch, which is not configured", false},
      {"other address", "127.0.0.1",
       [&] { return PeerCredential::openingRecord(credential_of(sock, "node2")); },
       "speaks for machine node2, whose addresses do not include 127.0.0.1", false},
      {"wrong role", "127.0.0.2",
       [&] { return PeerCredential::openingRecord(credential_of(sock, "node2")); },
       "refused: it needs the role schedd, the peer holds master|command", true},
      {"another uid", "127.0.0.1",
       [&] { return PeerCredential::openingRecord(credential_of(sock, "localhost", 65534)); },
       "refused: it needs the role schedd, the peer holds command", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another uid" && !root) continue;   // needs setuid
    vt_test::PrinterCapture log;
    // The opening first (another uid's is made by a munge process of that uid): a peer that
    // waits longer than the listener's credential time is refused for that instead.
    std::string opening = c.opening();
    int fd = connect_from(c.from, port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, opening));
    int r = echo(fd, 5);
    if (c.command_only) {
      EXPECT_EQ(r, -1);   // the transaction's failure answer
      // The connection goes on, and a command acts with the credential's uid.
      VtStream s(fd, false);
      int uid = -2;
      ASSERT_TRUE(toy::send(s, toy::WHO_CODE, 0));
      ASSERT_TRUE(toy::receive(s, uid));
      EXPECT_EQ(uid, std::string(c.name) == "another uid" ? 65534 : 0);
    } else {
      EXPECT_EQ(r, -2);   // closed before any record was read
    }
    close(fd);
    EXPECT_TRUE(vt_test::eventually([&] { return log.count_containing(c.log) == 1; }))
        << (log.snapshot().empty() ? "" : log.snapshot().back());
    EXPECT_EQ(log.count_containing("refused"), 1);
    EXPECT_EQ(good_echo(7), 8);
  }
}

TEST(PeerCheck, RolesFromTheConfiguration) {
  vt_test::install_config(
      "VANTREL_ADMIN = root\n"
      "machine a {\n  address = 127.0.0.1\n  schedd_runs_here = true\n"
      "  startd_runs_here = false\n}\n");
  const StanzaTrees* trees = VtConfig::current();
  struct Case {
    const char* machine;
    uid_t uid;
    int result;
    uint32_t roles;
  } cases[] = {
      {"a", 0, 1, ROLE_SCHEDD | ROLE_MASTER | ROLE_ADMINISTRATOR | ROLE_COMMAND},
      {"", 0, 1, ROLE_ADMINISTRATOR | ROLE_COMMAND},
      {"a", 65534, 1, ROLE_COMMAND},
      {"b", 0, 0, ROLE_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    PeerIdentity peer;
    vt_test::set_tcp_peer(peer, "127.0.0.1", c.uid, c.machine);
    EXPECT_EQ(PeerCheck::classify(peer, trees), c.result);
    EXPECT_EQ(peer.roles, c.roles) << peer_role_names(peer.roles).c_str();
  }
}

}   // namespace
