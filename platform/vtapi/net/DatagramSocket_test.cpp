#include "net/DatagramSocket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/string.h"

#include "net/PeerCredential.h"

namespace {

std::string word(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  return s;
}

TEST(DatagramSocket, SplitsTheOpeningRecordOffOnlyWhenItIsWellFormed) {
  const std::string body = word(0x80000004u) + word(68);
  const std::string good = PeerCredential::openingRecord("credential-text") + body;
  // Five credential bytes and three of padding make a 16-byte fragment, 20 bytes with its mark.
  // With the last 4 cut off, the mark still claims 16 where 12 remain.
  std::string opening5 = PeerCredential::openingRecord("abcde");
  // In "length beyond the fragment", 9 credential bytes would need 8 + 9 + 3 = 20, but the mark
  // states 12.
  struct {
    const char* what;
    std::string data;
    int ok;
  } cases[] = {
      {"opening and record", good, 1},
      {"opening alone", PeerCredential::openingRecord("abc"), 1},
      {"cut inside the credential", good.substr(0, 14), 0},
      {"no last-fragment bit", word(0x00000010u) + good.substr(4), 0},
      {"wrong magic", word(0x8000000cu) + word(0x12345678u) + word(3) + "abc" + '\0', 0},
      {"empty credential", word(0x80000008u) + word(PeerCredential::OPENING_MAGIC) + word(0), 0},
      {"length beyond the fragment", word(0x8000000cu) + word(PeerCredential::OPENING_MAGIC) +
                                         word(9) + "abcd", 0},
      {"fragment beyond the datagram", opening5.substr(0, opening5.size() - 4), 0},
      {"nothing", std::string(), 0},
  };
  for (const auto& c : cases) {
    std::string cred;
    size_t off = 0;
    EXPECT_EQ(DatagramSocket::splitOpening(c.data.data(), c.data.size(), cred, off), c.ok)
        << c.what;
    // The offset must skip the padding too: 15 credential bytes and one of padding put the
    // transaction record at 28.
    if (c.ok && c.data == good) {
      EXPECT_EQ(cred, "credential-text");
      EXPECT_EQ(good.substr(off), body);
    }
  }
}

// The port a bound descriptor got.
int bound_port(int fd) {
  struct sockaddr_in a {};
  socklen_t len = sizeof a;
  return getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port)
                                                                             : -1;
}

TEST(DatagramSocket, BindsOnePortOnSeveralLoopbackAddresses) {
  string err;
  int first = DatagramSocket::bindInet(0, err, "127.0.0.1");
  ASSERT_GE(first, 0) << err.c_str();
  int port = bound_port(first);
  // Another machine of the host takes the same port on its own address.
  int second = DatagramSocket::bindInet(port, err, "127.0.0.2");
  EXPECT_GE(second, 0) << err.c_str();
  // Every address includes the ones taken.
  EXPECT_EQ(DatagramSocket::bindInet(port, err), -1);
  EXPECT_EQ(DatagramSocket::bindInet(port, err, "127.0.0.1"), -1);
  // A name is refused before a socket is made, and err then holds the text checked next.
  EXPECT_EQ(DatagramSocket::bindInet(port, err, "localhost"), -1);
  EXPECT_NE(std::string(err.c_str()).find("not a numeric IPv4 address"), std::string::npos);
  close(first);
  if (second >= 0) close(second);
}

}  // namespace
