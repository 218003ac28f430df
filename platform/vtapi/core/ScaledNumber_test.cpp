/*
 * Checks parse and format against tables of literal cases, including the edges of the 64-bit range
 * and a negative amount.
 */
#include "core/ScaledNumber.h"

#include <gtest/gtest.h>

namespace {

TEST(ScaledNumber, ReadsAmountsWithBinaryPrefixesAndRefusesTheRest) {
  // 8191P is the largest P amount below 2^63, and 8192P is exactly 2^63. The twenty nines overflow
  // already while the digits are gathered.
  struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"0", true, 0},           {"1000", true, 1000},
      {"1K", true, 1024},       {"2kb", true, 2048},
      {"500MB", true, 500LL << 20}, {"1 GB", true, 1LL << 30},
      {"3T", true, 3LL << 40},  {"8191P", true, 8191LL << 50},
      {"8192P", false, 0},      {"-1", false, 0},
      {"1.5G", false, 0},       {"GB", false, 0},
      {"10 apples", false, 0},  {"", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = -7;
    EXPECT_EQ(ScaledNumber::parse(c.text, v), c.ok) << c.text;
    // The value is compared only for accepted texts; a refused one is judged by its result alone.
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

TEST(ScaledNumber, WritesTheLargestPrefixThatKeepsTheAmountAtLeastOne) {
  // Below 1024 no decimals appear. -2048 is scaled by its magnitude, with the sign put back in
  // front.
  struct {
    int64_t v;
    const char* unit;
    const char* text;
  } cases[] = {
      {512, "B", "512 B"},  {1536, "B", "1.50 KB"}, {3LL << 30, "B", "3.00 GB"},
      {20, "", "20"},       {2048, "", "2.00 K"},   {-2048, "B", "-2.00 KB"},
  };
  for (const auto& c : cases) {
    ScaledNumber n(c.v);
    n.createUnitLabels(c.unit);
    EXPECT_EQ(n.format(), c.text);
  }
}

}  // namespace
