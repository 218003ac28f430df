#include "log/LogLimiter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>


namespace {

TEST(LogLimiter, OneLinePerKeyAndIntervalWithTheCountHeldBack) {
  LogLimiter lim(10000, 3);
  int held = -1;
  EXPECT_TRUE(lim.admit("a", 0, held));
  EXPECT_EQ(held, 0);
  for (int i = 1; i <= 5; ++i) EXPECT_FALSE(lim.admit("a", i * 1000, held));
  EXPECT_TRUE(lim.admit("b", 500, held));   // another key has its own line
  // The next line after the interval carries the count.
  EXPECT_TRUE(lim.admit("a", 10000, held));
  EXPECT_EQ(held, 5);
  EXPECT_FALSE(lim.admit("a", 10001, held));
  EXPECT_FALSE(lim.admit("b", 600, held));
  // Past the bound of keys new keys share one count.
  EXPECT_TRUE(lim.admit("c", 700, held));
  EXPECT_FALSE(lim.admit("d", 800, held));
  EXPECT_FALSE(lim.admit("e", 900, held));
  std::map<std::string, int> out;
  auto emit = [&](const std::string& k, int n) { out[k] = n; };
  lim.flush(9999, emit);
  EXPECT_TRUE(out.empty());   // no interval is over yet
  lim.flush(20001, emit);
  EXPECT_EQ(out, (std::map<std::string, int>{{"", 2}, {"a", 1}, {"b", 1}}));
  out.clear();
  lim.flush(40000, emit);   // flushed keys are forgotten
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(lim.admit("a", 40000, held));
  EXPECT_EQ(held, 0);
}

}  // namespace
