/*
 * Checks which destinations and step ids StepNotice accepts, which error a refusal gives, and the
 * exact notice line built from a parsed destination. The destination cases are table rows that
 * each sit on or just past a limit, or break one part of the form.
 */
#include "peers/schedd/StepNotice.h"

#include <gtest/gtest.h>

namespace {

// Exactly 32 characters, so substr(1) gives 31 and an added "0" gives 33, the lengths either side
// of the accepted one.
const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(StepNotice, DestinationsAreCheckedWhole) {
  const struct {
    std::string argument;
    bool ok;
    std::string why;   // part of the error when refused
  } cases[] = {
      {"node1.example.com:4711:" + kToken, true, ""},
      {"h:1:" + kToken, true, ""},
      {"h:65535:" + kToken, true, ""},
      {"h:65536:" + kToken, false, "is not a number from 1 to 65535"},
      {"h:0:" + kToken, false, "is not a number"},
      {"h::" + kToken, false, "is not a number"},
      {"h:12a:" + kToken, false, "is not a number"},
      {":4711:" + kToken, false, "empty"},
      {"h;rm -rf:4711:" + kToken, false, "no host name has"},
      {"h:4711:" + kToken.substr(1), false, "32 hexadecimal"},
      {"h:4711:" + kToken + "0", false, "32 hexadecimal"},
      {"h:4711:" + std::string(32, 'G'), false, "32 hexadecimal"},
      {"h:4711", false, "not of the form"},
      {kToken, false, "not of the form"},
      {"", false, "not of the form"},
      {std::string(256, 'h') + ":4711:" + kToken, false, "longer than 255"},
  };
  // Each row gets a fresh object, so an empty token after a refusal shows that the failed parse
  // stored nothing.
  for (const auto& c : cases) {
    StepNotice n;
    std::string error;
    EXPECT_EQ(c.ok ? 1 : 0, n.parseDestination(c.argument, error)) << c.argument;
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.find(c.why)) << c.argument << ": " << error;
      EXPECT_EQ("", n.token()) << c.argument;
    }
  }
  StepNotice n;
  std::string error;
  ASSERT_EQ(1, n.parseDestination("node1:4711:" + kToken, error));
  EXPECT_EQ("node1", n.host());
  EXPECT_EQ(4711, n.port());
  // The line starts with the token: the first 32 bytes are what vtsubmit -s reads.
  EXPECT_EQ(kToken + " node1.3.0 3 0\n", n.line("node1.3.0", 3, 0));
}

TEST(StepNotice, StepIdsTravelOnOneLine) {
  std::string error;
  EXPECT_EQ(1, StepNotice::checkStepId("node1.3.0", error));
  // Empty, a blank, a line end, and 1025 characters, one more than MAX_STEP_ID.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("a\nb"),
                                 std::string(1025, 'x')})
    EXPECT_EQ(0, StepNotice::checkStepId(bad, error)) << bad;
}

}  // namespace
