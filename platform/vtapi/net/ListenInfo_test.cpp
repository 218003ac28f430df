#include "net/ListenInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "tests/support/VtTestSupport.h"
#include "net/Socket.h"

namespace {

TEST(ListenInfo, InetIdentityIsBuiltOnce) {
  InetListenInfo l;
  l.set_port(9614);
  EXPECT_STREQ(l.identity().c_str(), "port 9614");
  l.set_port(9612);
  EXPECT_STREQ(l.identity().c_str(), "port 9614");   // not appended again
}

TEST(ListenInfo, UnixIdentityNamesThePath) {
  UnixListenInfo l;
  l.set_path("/var/comm/sock");
  EXPECT_STREQ(l.identity().c_str(), "path /var/comm/sock");
}

TEST(ListenInfo, StateChangesOnlyFromTheExpectedValue) {
  InetListenInfo l;
  EXPECT_EQ(l.state(), ListenInfo::LISTEN_IDLE);
  EXPECT_EQ(l.change_state(ListenInfo::LISTEN_RUNNING, ListenInfo::LISTEN_STOPPED), 0);
  EXPECT_EQ(l.change_state(ListenInfo::LISTEN_IDLE, ListenInfo::LISTEN_RUNNING), 1);
  EXPECT_EQ(l.change_state(ListenInfo::LISTEN_RUNNING, ListenInfo::LISTEN_STOPPED), 1);
  EXPECT_EQ(l.change_state(ListenInfo::LISTEN_RUNNING, ListenInfo::LISTEN_STOPPED), 0);
  EXPECT_EQ(l.state(), ListenInfo::LISTEN_STOPPED);
}

TEST(ListenInfo, CloseWithoutSocketDoesNothing) {
  InetListenInfo l;
  l.close();
  EXPECT_EQ(l.socket(), nullptr);
}

// The local socket's file: a stale one is replaced, a live one or a plain file refuses,
// and closing the record removes the file it made.
TEST(ListenInfo, UnixSocketFileLifecycle) {
  vt_test::TempDir dir("vt_listen");
  ASSERT_TRUE(dir.ok());
  string path(dir.file("sock").c_str());
  string err;

  Socket* first = Socket::listenUnix(path.c_str(), err);
  ASSERT_NE(first, nullptr) << err.c_str();
  EXPECT_EQ(Socket::listenUnix(path.c_str(), err), nullptr);   // somebody listens there
  first->close();
  delete first;   // the file stays behind, as after a crash

  UnixListenInfo l;
  l.set_path(path.c_str());
  l.set_socket(Socket::listenUnix(path.c_str(), err));
  ASSERT_NE(l.socket(), nullptr) << err.c_str();
  l.set_created(true);
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  l.close();
  EXPECT_NE(stat(path.c_str(), &st), 0);

  string plain(dir.file("plain").c_str());
  FILE* f = fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(Socket::listenUnix(plain.c_str(), err), nullptr);
  EXPECT_EQ(stat(plain.c_str(), &st), 0);   // never removed
}

}  // namespace
