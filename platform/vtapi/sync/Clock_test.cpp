/*
 * Tests the clock that can be put under test control, first by reading its times directly and then
 * through the stamps in a log file. Both tests depend on the TestClock's scope, since its
 * destructor hands time back to the system.
 */
#include "sync/Clock.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"

namespace {

TEST(Clock, ATestClockMovesOnlyWhenAdvancedAndGivesBackTheSystemTime) {
  int64_t mono = Clock::monotonic_now();
  {
    TestClock clock(1700000000500);
    EXPECT_EQ(Clock::now(), 1700000000);
    EXPECT_EQ(Clock::now_ms(), 1700000000500);
    EXPECT_EQ(Clock::time_of_day().tv_usec, 500000);
    int64_t start = Clock::monotonic_now();
    // The monotonic side starts from the system's reading, not from the epoch argument, so only a
    // lower bound is known here.
    EXPECT_GE(start, mono);
    clock.advance(1500);
    EXPECT_EQ(Clock::now_ms(), 1700000002000);
    EXPECT_EQ(Clock::monotonic_now(), start + 1500);
  }
  EXPECT_GT(Clock::now(), 1700000000 + 86400);   // the system's time again
  EXPECT_GE(Clock::monotonic_now(), mono);
}

TEST(Clock, LogFileStampsReadTheClock) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  Printer p;
  ASSERT_EQ(p.set_log_file(dir.file("log").c_str()), 0);
  TestClock clock(1700000000000);
  clock.advance(3600 * 1000);
  p.print(D_ALWAYS, "stamped\n");
  p.flushPrint();
  // 1700000000 s plus the 3600 s advanced; localtime_r keeps the expected stamp right in any time
  // zone.
  time_t t = 1700003600;
  struct tm tmv;
  localtime_r(&t, &tmv);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%m/%d %H:%M:%S ", &tmv);
  std::ifstream in(dir.file("log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(stamp) + "stamped\n");
}

}  // namespace
