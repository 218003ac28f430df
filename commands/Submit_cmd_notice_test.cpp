// Which peers vtsubmit -s counts a step notice from.
#include "commands/Submit_cmd_notice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

namespace {

// Tries the text as IPv4, then as IPv6. Text that is neither, such as "local socket", becomes an
// AF_UNIX peer, which allowed_notifier refuses without a lookup.
struct sockaddr_storage address(const char* text) {
  struct sockaddr_storage a {};
  auto* in = reinterpret_cast<struct sockaddr_in*>(&a);
  auto* in6 = reinterpret_cast<struct sockaddr_in6*>(&a);
  if (inet_pton(AF_INET, text, &in->sin_addr) == 1) {
    // inet_pton fills in just the address, so the family is set here; the port stays zero.
    in->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
  } else {
    a.ss_family = AF_UNIX;
  }
  return a;
}

TEST(SubmitNotice, CountedOnlyFromTheLoopbackOrTheScheddsHost) {
  struct Case {
    const char* peer;
    const char* schedd_host;
    bool counted;
  } cases[] = {
      {"127.0.0.1", "", true},
      {"127.8.9.10", "192.0.2.7", true},    // all of 127/8 is loopback
      {"::1", "", true},
      {"192.0.2.7", "192.0.2.7", true},     // the schedd's host
      {"192.0.2.8", "192.0.2.7", false},    // another host
      {"192.0.2.7", "", false},             // no schedd host known
      {"128.0.0.1", "", false},
      {"2001:db8::5", "2001:db8::5", true},
      {"2001:db8::6", "2001:db8::5", false},
      {"192.0.2.7", "2001:db8::5", false},  // another family
      {"::ffff:192.0.2.8", "192.0.2.7", false},
      {"10.0.0.1", "no-such-host.invalid", false},
      {"local socket", "192.0.2.7", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(allowed_notifier(address(c.peer), c.schedd_host), c.counted)
        << c.peer << " with the schedd on \"" << c.schedd_host << "\"";
}

}  // namespace
