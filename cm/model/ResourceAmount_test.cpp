#include "cm/model/ResourceAmount.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lays out the process-wide space list: one space per time, in slot order, and a range.
class SpacesFixture : public ::testing::Test {
 protected:
  void SetUp() override { spaces = virtual_spaces(); }
  void TearDown() override { spaces->reset(0); }
  void layout(std::initializer_list<int> slots, int first, int last) {
    spaces->reset(0);
    int i = 0;
    for (int s : slots) {
      spaces->_order[i] = s;
      spaces->_times[s] = i;
      ++i;
    }
    spaces->_count = i;
    spaces->setRange(first, last);
  }
  VirtualSpaces* spaces = nullptr;
};

TEST_F(SpacesFixture, UsedAmountFitTestReportsFailingSpace) {
  layout({0}, 0, 0);
  ResourceAmount<int> a(USED);
  a.setReal(2);
  EXPECT_TRUE(a.testVirtual(1, 3));
  EXPECT_FALSE(a.testVirtual(2, 3));

  layout({0, 1, 2}, 0, 2);
  ResourceAmount<int> b(USED);
  b.setReal(1, 0);
  b.increaseVirtual(3, 1, 1);
  b.increaseVirtual(2, 2, 2);
  int failing = 99;
  EXPECT_FALSE(b.testVirtual(1, 3, failing));
  EXPECT_EQ(failing, 1);
  EXPECT_TRUE(b.testVirtual(0, 3, failing));
  EXPECT_EQ(failing, -1);
}

TEST_F(SpacesFixture, WorstOfRangeAndRangeLimitedChanges) {
  layout({0, 1, 2, 3, 4}, 0, 2);
  ResourceAmount<int> avail(AVAILABLE);
  avail.increaseVirtual(5, 0, 0);
  avail.increaseVirtual(2, 1, 1);
  avail.increaseVirtual(4, 2, 2);
  EXPECT_EQ(avail.getVirtual(), 2);

  spaces->setRange(0, 3);
  ResourceAmount<int> c(USED);
  c.setReal(7);
  for (int i = 0; i <= 3; ++i) EXPECT_EQ(c.getVirtual(i), 7);
  EXPECT_EQ(c.getVirtual(4), 0);

  // A negative int requirement counts as none.
  c.decreaseRequirement(2);
  EXPECT_EQ(c.getBoundedAmountRequirement(), 0);
  c.decreaseRealResourcesByRequirements();
  EXPECT_EQ(c.getReal(), 7);
}

TEST_F(SpacesFixture, UnsignedFormsNeverWrap) {
  layout({0, 1}, 0, 1);
  ResourceAmountUnsigned<unsigned long long, long long> u(AVAILABLE);
  u.setReal(3);
  u.decreaseReal(5);
  EXPECT_EQ(u.getReal(), 0u);
  EXPECT_EQ(u.getVirtual(0), 0u);
  EXPECT_EQ(u.getVirtual(1), 0u);

  ResourceAmount<unsigned long long> v(AVAILABLE);
  v.setReal(3);
  EXPECT_FALSE(v.testVirtual(5, 0));
  EXPECT_TRUE(v.testVirtual(3, 0));
}

// A space holding less than what is taken ends at zero, never wrapping around.
TEST_F(SpacesFixture, UnsignedDecreasesClampEachSpace) {
  layout({0, 1, 2}, 0, 2);
  struct Case {
    const char* form;
    unsigned long long take;
    unsigned long long real, s1, s2;   // after the decrease
  } cases[] = {
      {"ResourceAmount<unsigned long long>", 4, 6, 0, 2},
      {"ResourceAmountUnsigned", 4, 6, 0, 2},
      {"ResourceAmount<unsigned long long>", 20, 0, 0, 0},
      {"ResourceAmountUnsigned", 20, 0, 0, 0},
  };
  for (const Case& k : cases) {
    ResourceAmount<unsigned long long> plain(AVAILABLE);
    ResourceAmountUnsigned<unsigned long long, long long> clamped(AVAILABLE);
    ResourceAmount<unsigned long long>& a =
        std::string(k.form) == "ResourceAmountUnsigned" ? clamped : plain;
    a.setReal(10);                  // real and every space: 10
    a.decreaseVirtual(9, 1, 1);     // space 1 holds 1
    a.decreaseVirtual(4, 2, 2);     // space 2 holds 6
    a.decreaseReal(k.take);
    EXPECT_EQ(a.getReal(), k.real) << k.form << " " << k.take;
    EXPECT_EQ(a.getVirtual(0), k.real) << k.form;
    EXPECT_EQ(a.getVirtual(1), k.s1) << k.form;
    EXPECT_EQ(a.getVirtual(2), k.s2) << k.form;
  }
}

// Counts saturate at the limits of their type instead of wrapping around.
TEST_F(SpacesFixture, SignedCountsSaturate) {
  layout({0, 1}, 0, 1);
  ResourceAmount<int> a(USED);
  a.setReal(INT32_MAX - 1);
  a.increaseReal(5);
  EXPECT_EQ(a.getReal(), INT32_MAX);
  EXPECT_EQ(a.getVirtual(1), INT32_MAX);
  a.setReal(INT32_MIN + 1);
  a.decreaseReal(5);
  EXPECT_EQ(a.getReal(), INT32_MIN);
  a.setReal(0);
  a.increaseVirtual(INT32_MAX, 1, 1);
  a.increaseVirtual(1, 1, 1);
  EXPECT_EQ(a.getVirtual(1), INT32_MAX);

  ResourceAmount<unsigned long long> u(USED);
  u.setReal(~0ULL - 1);
  u.increaseReal(3);
  EXPECT_EQ(u.getReal(), ~0ULL);
  u.setReal(2);
  u.decreaseVirtual(5, 1, 1);
  EXPECT_EQ(u.getVirtual(1), 0u);
}

// Slots past the ones an amount holds in place: each keeps its own amount, one never
// written reads 0, a copy carries them all, and the spaces' order maps onto them.
TEST_F(SpacesFixture, AmountsPastTheFirstSlotsKeepTheirOwn) {
  // The first spaces lie on slots past the in-place ones, mixed with slots held in place.
  const int past = SlotAmounts<int>::kInline;
  layout({past + 2, 0, past + 1, 1, past, 2, 3, past + 3}, 0, 6);
  ResourceAmount<int> a(USED);
  a.setReal(1, 0);    // index 0 is slot past + 2
  a.increaseVirtual(2, 1, 1);
  a.increaseVirtual(3, 2, 2);
  a.increaseVirtual(4, 4, 5);
  const int expected[] = {1, 2, 3, 0, 4, 4, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(a.getVirtual(i), expected[i]) << "space " << i;
  EXPECT_EQ(a.getVirtual(), 4);

  ResourceAmount<int> b(USED);
  b = a;
  a.increaseVirtual(10, 0, 6);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.getVirtual(i), expected[i]) << "copy, space " << i;
  EXPECT_EQ(a.getVirtual(0), 11);
  EXPECT_EQ(a.getVirtual(6), 10);
  const std::string p = std::to_string(past);
  const std::string text = "cVS:0 Real:1 Req:0 V" + std::to_string(past + 2) + ":1 V0:2 V" +
                           std::to_string(past + 1) + ":3 V1:0 V" + p + ":4 V2:4 V3:0 V" +
                           std::to_string(past + 3) + ":0";
  EXPECT_EQ(std::string(string(b).c_str()), text);
}

TEST_F(SpacesFixture, TextFormListsSlots) {
  layout({0, 2}, 1, 1);
  ResourceAmount<int> a(USED);
  a.setReal(4, 0);
  a.increaseRequirement(1);
  a.increaseVirtual(3, 1, 1);
  EXPECT_STREQ(string(a).c_str(), "cVS:1 Real:4 Req:1 V0:4 V2:3");

  ResourceAmount<unsigned long long> big(USED);
  big.setReal(1ULL << 40, 1);
  EXPECT_NE(big.text().find("Real:1099511627776"), std::string::npos);
}

}  // namespace
