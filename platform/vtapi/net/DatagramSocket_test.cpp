#include "net/DatagramSocket.h"

#include <gtest/gtest.h>

#include <string>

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
  std::string opening5 = PeerCredential::openingRecord("abcde");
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
    if (c.ok && c.data == good) {
      EXPECT_EQ(cred, "credential-text");
      EXPECT_EQ(good.substr(off), body);
    }
  }
}

}  // namespace
