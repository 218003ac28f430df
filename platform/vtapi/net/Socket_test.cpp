#include "net/Socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "core/string.h"

namespace {

// A local listener that never accepts, its backlog filled: a connect to it cannot complete.
struct FullListener {
  explicit FullListener(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, 0) < 0)
      return;
    for (int i = 0; i < 64 && !full; ++i) {
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0 && errno == EAGAIN)
        full = true;
      pending.push_back(c);
    }
  }
  ~FullListener() {
    close_listener();
    for (int c : pending) ::close(c);
  }
  void close_listener() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fd = -1;
  bool full = false;
  std::vector<int> pending;
};

TEST(Socket, ConnectToABusyLocalListenerIsBounded) {
  vt_test::TempDir dir("vt_sock");
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("busy");
  FullListener busy(path);
  ASSERT_TRUE(busy.full);

  std::atomic<int> done{0}, fd{-2};
  std::thread t([&] {
    string err;
    fd = Socket::connectUnix(path.c_str(), err, 200);
    done = 1;
  });
  bool bounded = vt_test::eventually([&] { return done.load() == 1; }, 5000);
  if (!bounded) busy.close_listener();   // wakes a connect that would wait for ever
  t.join();
  EXPECT_TRUE(bounded);
  EXPECT_EQ(fd, -1);

  // A live listener that is merely busy is not taken for a stale file: it is refused and
  // its file stays.
  if (bounded) {
    std::atomic<int> listen_done{0};
    Socket* s = nullptr;
    string err;
    std::thread l([&] {
      s = Socket::listenUnix(path.c_str(), err);
      listen_done = 1;
    });
    bool listen_bounded = vt_test::eventually([&] { return listen_done.load() == 1; }, 30000);
    if (!listen_bounded) busy.close_listener();
    l.join();
    EXPECT_TRUE(listen_bounded);
    EXPECT_EQ(s, nullptr);
    delete s;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
  }
}

TEST(Socket, ConnectUnixStillConnectsAndRefusesAStaleFile) {
  vt_test::TempDir dir("vt_sock");
  ASSERT_TRUE(dir.ok());
  std::string path = dir.file("live");
  string err;
  Socket* l = Socket::listenUnix(path.c_str(), err);
  ASSERT_NE(l, nullptr) << err.c_str();
  int c = Socket::connectUnix(path.c_str(), err);
  EXPECT_GE(c, 0) << err.c_str();
  if (c >= 0) {
    // Blocking again once connected.
    EXPECT_EQ(fcntl(c, F_GETFL) & O_NONBLOCK, 0);
    ::close(c);
  }
  l->close();   // the file stays behind, nobody listens
  EXPECT_EQ(Socket::connectUnix(path.c_str(), err), -1);
  delete l;
}

TEST(Socket, OutgoingConnectionsStartFromTheOutboundSource) {
  string err;
  Socket* l = Socket::listenInet(0, err);
  ASSERT_NE(l, nullptr) << err.c_str();
  for (const char* source : {"127.0.0.3", ""}) {
    SCOPED_TRACE(source);
    Socket::setOutboundSource(source);
    EXPECT_STREQ(Socket::outboundSource().c_str(), source);
    int c = Socket::connectInet("127.0.0.1", l->localPort(), 5000, err);
    ASSERT_GE(c, 0) << err.c_str();
    struct sockaddr_storage a;
    socklen_t len = sizeof a;
    int s = l->accept(a, len);
    ASSERT_GE(s, 0);
    char num[64];
    inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&a)->sin_addr, num, sizeof num);
    EXPECT_STREQ(num, *source ? source : "127.0.0.1");
    close(s);
    close(c);
  }
  delete l;
}

// A listener bound to its own loopback address leaves the port free on the others: two
// machines of one host listen on one port, each reached at its address alone.
TEST(Socket, AListenerBoundToItsAddressSharesThePort) {
  string err;
  // A port the kernel gives for 127.0.0.2 alone is free there only: other processes'
  // outgoing connections from 127.0.0.3 may hold it there. A port bound on every address
  // (not listening, so the listeners may share it) is free on both and stays so.
  int hold = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(hold, 0);
  int on = 1;
  setsockopt(hold, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in any {};
  any.sin_family = AF_INET;
  socklen_t any_len = sizeof any;
  ASSERT_EQ(bind(hold, reinterpret_cast<struct sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(getsockname(hold, reinterpret_cast<struct sockaddr*>(&any), &any_len), 0);
  int port = ntohs(any.sin_port);
  Socket* two = Socket::listenInet(port, err, "127.0.0.2");
  ASSERT_NE(two, nullptr) << err.c_str();
  Socket* three = Socket::listenInet(port, err, "127.0.0.3");
  ASSERT_NE(three, nullptr) << err.c_str();
  EXPECT_EQ(Socket::listenInet(port, err, "127.0.0.2"), nullptr);   // taken
  EXPECT_EQ(Socket::listenInet(port, err, "node2"), nullptr);       // no numeric address
  EXPECT_NE(std::string(err.c_str()).find("not a numeric address: node2"), std::string::npos);
  Socket::setOutboundSource("");
  EXPECT_LT(Socket::connectInet("127.0.0.4", port, 5000, err), 0);
  int c = Socket::connectInet("127.0.0.3", port, 5000, err);
  ASSERT_GE(c, 0) << err.c_str();
  struct sockaddr_storage a;
  socklen_t len = sizeof a;
  int s = three->accept(a, len);
  EXPECT_GE(s, 0);
  if (s >= 0) close(s);
  close(c);
  delete two;
  delete three;
  close(hold);
}

}  // namespace
