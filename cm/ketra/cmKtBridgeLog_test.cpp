#include "cm/ketra/cmKtBridgeLog.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/VtTestSupport.h"

namespace {

// The log lines copied from what the bridge wrote (in the writes given) before the write
// end closed, and whether the stream was switched off.
std::vector<std::string> copied(const std::vector<std::string>& writes, bool& off) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  for (const std::string& w : writes) EXPECT_EQ(write(p[1], w.data(), w.size()), static_cast<ssize_t>(w.size()));
  close(p[1]);
  off = false;
  vt_test::PrinterCapture cap;
  kt_copy_bridge_log(p[0], [&] { off = true; });
  cap.stop();
  std::vector<std::string> out;
  for (const std::string& l : cap.lines)
    if (l.find("kt_copy_bridge_log") == std::string::npos) out.push_back(l);
  return out;
}

TEST(KtBridgeLog, EachLineIsOneMessageInOrder) {
  const std::string x4095(4095, 'x');
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  } cases[] = {
      {"two lines in one read", {"first\nsecond\n"}, {"first\n", "second\n"}},
      {"a line over three writes", {"par", "tial", "ly\n"}, {"partially\n"}},
      {"a blank line", {"\n"}, {"\n"}},
      {"5000 bytes without a newline", {std::string(5000, 'x')}, {x4095 + "\n", std::string(905, 'x') + "\n"}},
      {"a last line without its newline", {"done\nhalf"}, {"done\n", "half\n"}},
  };
  for (const Case& c : cases) {
    bool off = false;
    EXPECT_EQ(copied(c.writes, off), c.lines) << c.what;
    EXPECT_TRUE(off) << c.what;
  }
}

// A read error ends the copy; the read end is closed, so the bridge's next write fails at
// once instead of waiting on a pipe nobody reads.
TEST(KtBridgeLog, AReadErrorEndsItAndTheWriterNoLongerBlocks) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[0], F_SETFL, O_NONBLOCK), 0);   // an empty pipe reads as an error
  bool off = false;
  vt_test::PrinterCapture cap;
  kt_copy_bridge_log(p[0], [&] { off = true; });
  cap.stop();
  EXPECT_TRUE(off);
  EXPECT_EQ(cap.count_containing("read of bridge API messages failed, errno=11"), 1);
  signal(SIGPIPE, SIG_IGN);   // as the daemon has it
  const std::string big(1 << 20, 'm');
  errno = 0;
  EXPECT_EQ(write(p[1], big.data(), big.size()), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
}

}  // namespace
