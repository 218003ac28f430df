/*
 * Checks the arithmetic that turns configured intervals into effective ones and the rule that
 * decides whether a changed limit calls for a rescan. The functions are called directly with
 * tables of inputs, without a cm object or an installed configuration. The cases concentrate on
 * boundaries: equal to the minimum, negative, and too large for 32 bits.
 */
#include "cm/model/cmParams.h"
#include "cm/frame/RescanRule.h"

#include <gtest/gtest.h>

namespace {

struct IntervalCase {
  int32_t configured, min_delay, expected;
  bool replaced;
};

TEST(cmParams, RescanAndParallelHoldBelowMinimumAreReplaced) {
  // The replacement is three times the minimum: 29 is below 30 and becomes 90, while 30 itself is
  // kept. With -4 and a minimum of 0 it is 3 x 0 = 0.
  const IntervalCase rescan[] = {
      {29, 30, 90, true}, {30, 30, 30, false}, {0, 0, 0, false}, {-4, 0, 0, true},
      {5, 1000000000, INT32_MAX, true},  // 3 x min saturates instead of overflowing
      {10, -7, 10, false},               // a negative minimum counts as none
  };
  for (const auto& c : rescan) {
    // Seeded with the opposite of the expected answer, so a call that leaves the flag unwritten
    // fails the check.
    bool r = !c.replaced;
    EXPECT_EQ(cmParams::rescanQueueInterval(c.configured, c.min_delay, &r), c.expected)
        << c.configured << " " << c.min_delay;
    EXPECT_EQ(r, c.replaced);
  }
  // Here the factor is five: 0 with a minimum of 30 gives 150. Five times 500000000 is 2500000000,
  // above INT32_MAX, so the result saturates.
  const IntervalCase hold[] = {
      {0, 30, 150, true}, {30, 30, 30, false}, {-1, 0, 0, true}, {7, 0, 7, false},
      {1, 500000000, INT32_MAX, true},
  };
  for (const auto& c : hold) {
    bool r = !c.replaced;
    EXPECT_EQ(cmParams::parallelHoldInterval(c.configured, c.min_delay, &r), c.expected);
    EXPECT_EQ(r, c.replaced);
  }
}

// 2147483 seconds is the largest whole number of seconds whose milliseconds fit into 32 bits. From
// 2147484 on the result stays at 2147483000 and is reported as replaced.
TEST(cmParams, MillisecondsNeverOverflow) {
  struct {
    int32_t seconds, ms;
    bool replaced;
  } cases[] = {
      {0, 0, false},         {60, 60000, false},        {600, 600000, false},
      {-1, 0, true},         {INT32_MIN, 0, true},      {2147483, 2147483000, false},
      {2147484, 2147483000, true}, {INT32_MAX, 2147483000, true},
  };
  for (const auto& c : cases) {
    bool r = !c.replaced;
    EXPECT_EQ(cmParams::toMilliseconds(c.seconds, &r), c.ms) << c.seconds;
    EXPECT_EQ(r, c.replaced) << c.seconds;
  }
  bool r = true;
  EXPECT_EQ(cmParams::minCycleDelay(-3, &r), 0);
  EXPECT_TRUE(r);
  EXPECT_EQ(cmParams::minCycleDelay(30, &r), 30);
  EXPECT_FALSE(r);
}

TEST(cmParams, RebalanceIsWokenOnlyForAnIntervalAboveZero) {
  struct {
    int32_t seconds;
    bool woken;
  } cases[] = {{0, false}, {-1, false}, {1, true}, {60, true}};
  for (const auto& c : cases) EXPECT_EQ(cmParams::wakesRebalance(c.seconds), c.woken) << c.seconds;
}

// The rows agree on one rule: a rescan needs an old limit that was not -1, a changed value, and a
// new limit that is -1 or above the count. So 4 to 2 with one running rescans, and with two
// running it does not.
TEST(RescanRule, LimitChanges) {
  struct {
    int32_t old_limit, new_limit, count;
    bool rescan;
  } cases[] = {
      {2, 5, 2, true},    // raised above what runs
      {5, 2, 3, false},   // lowered below what runs
      {-1, 2, 0, false},  // there was no limit
      {2, -1, 2, true},   // limit removed
      {3, 3, 0, false},   // unchanged
      {4, 2, 2, false},   // count reaches the new limit
      {4, 2, 1, true},    // count below the new limit
      {1, 0, 0, false},   // limit 0 is reached by count 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(RescanRule::needed(c.old_limit, c.new_limit, c.count), c.rescan)
        << c.old_limit << "->" << c.new_limit << " count " << c.count;
}

}  // namespace
