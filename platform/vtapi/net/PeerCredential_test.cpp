/*
 * Exercises PeerCredential from both sides: opening records are fed by hand through a socket pair
 * into its Reader, and whole credentials are made and checked against a private munge daemon. The
 * Reader tests check its return state, its error text and how many bytes it takes from the stream.
 * The death test runs separately, because it ends its process while a thread is still reading the
 * settings.
 */
#include "net/PeerCredential.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/PrivateMunged.h"

namespace {

struct Pair {
  Pair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
    // The reading end does not block, so readFrom can answer MORE when the bytes run out; a
    // blocking end would hang the test, which writes the next piece from the same thread.
    fcntl(fd[1], F_SETFL, O_NONBLOCK);
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
  void send(const std::string& b) {
    ASSERT_EQ(write(fd[0], b.data(), b.size()), (ssize_t)b.size());
  }
  int fd[2];
};

// A daemon ends with exit() while its queue threads may still open connections: the
// settings they read outlive the static destructors.
TEST(PeerCredentialDeathTest, TheSettingsOutliveTheExitOfTheProcess) {
  // The "threadsafe" style runs the test binary anew for the child, so the reading thread starts
  // in a fresh process and not in a fork of one that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        PeerCredential::configure(std::string(64, 's'), std::string(64, 'm'));
        std::atomic<bool> reading{false};
        std::thread([&reading] {
          for (;;) {
            std::string s = PeerCredential::socketPath() + PeerCredential::machineName();
            // 64 + 64 characters are configured, so any other size means a setting changed or was
            // destroyed during exit; status 3 then fails the expected 0.
            if (s.size() != 128) _exit(3);
            reading.store(true);
          }
        }).detach();
        while (!reading.load()) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(PeerCredential, TheOpeningRecordIsReadInPiecesAndNotOneByteBeyond) {
  std::string rec = PeerCredential::openingRecord("MUNGE:abc:");
  Pair p;
  PeerCredential::Reader r;
  p.send(rec.substr(0, 3));
  EXPECT_EQ(r.readFrom(p.fd[1]), PeerCredential::Reader::MORE);
  p.send(rec.substr(3, 7));
  EXPECT_EQ(r.readFrom(p.fd[1]), PeerCredential::Reader::MORE);
  // The cuts fall after bytes 3 and 10; this last piece carries the remainder and four bytes that
  // belong to whatever follows the record.
  p.send(rec.substr(10) + "NEXT");
  ASSERT_EQ(r.readFrom(p.fd[1]), PeerCredential::Reader::DONE) << r.error();
  EXPECT_EQ(r.credential(), "MUNGE:abc:");
  char rest[8] = {0};
  EXPECT_EQ(read(p.fd[1], rest, sizeof rest), 4);   // what follows is left for the stream
  EXPECT_STREQ(rest, "NEXT");
}

TEST(PeerCredential, ABadFirstRecordFails) {
  struct Case {
    std::string bytes;
    const char* error;
  } cases[] = {
      {std::string("\x80\x00\x00\x04\x00\x00\x00\x07", 8), "not an opening record"},
      {std::string("\x80\x00\x00\x08\x56\x54\x4d\x43\x00\x01\x00\x00", 12), "garbled"},
      {std::string("\x80\x10\x00\x00", 4), "too long"},
      {std::string("\x00\x00", 2), "closed in the middle"},
      {std::string(), "closed without a credential"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Pair p;
    if (!c.bytes.empty()) p.send(c.bytes);
    // End of file follows the bytes at once, so a short record is a final failure and not a reason
    // to wait for more.
    shutdown(p.fd[0], SHUT_WR);
    PeerCredential::Reader r;
    EXPECT_EQ(r.readFrom(p.fd[1]), PeerCredential::Reader::FAILED);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(r.closedSilently(), c.bytes.empty());
  }
}

TEST(PeerCredential, MadeAndCheckedOnceWithThePayload) {
  vt_test::PrivateMunged& m = vt_test::PrivateMunged::shared();
  ASSERT_TRUE(m.running()) << m.why();
  std::string cred, err;
  ASSERT_EQ(PeerCredential::make(m.socket(), "node7", cred, err), 0) << err;
  PeerCredential::Identity who;
  ASSERT_EQ(PeerCredential::check(m.socket(), cred, who, err), 0) << err;
  EXPECT_EQ(who.uid, getuid());
  EXPECT_EQ(who.gid, getgid());
  EXPECT_EQ(who.machine, "node7");
  // The same credential a second time: it passed just above, so only its reuse can explain the
  // refusal.
  EXPECT_EQ(PeerCredential::check(m.socket(), cred, who, err), -1);
  EXPECT_EQ(err, "credential replayed");
  EXPECT_EQ(PeerCredential::make(m.file("none"), "x", cred, err), -1);
}

}   // namespace
