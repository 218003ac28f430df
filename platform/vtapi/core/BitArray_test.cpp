#include "core/BitArray.h"

#include <gtest/gtest.h>

#include "core/string.h"
#include "core/VtStream.h"

namespace {

TEST(BitArray, SetClearTestCountGrow) {
  BitArray b(32);
  EXPECT_EQ(b.size(), 32);
  EXPECT_EQ(b.count(), 0);
  b.set(3);
  b += 70;   // grows
  EXPECT_EQ(b.size(), 71);
  EXPECT_TRUE(b == 70);
  EXPECT_TRUE(b != 69);
  EXPECT_EQ(b.test(1000), 0);
  b.clear(1000);   // beyond the size: nothing
  b.set(4);
  b.set(5);
  string text;
  EXPECT_STREQ(b.to_string(text).c_str(), "3-5,70");
  EXPECT_EQ(b.count(), 4);
  b -= 4;
  EXPECT_EQ(b.count(), 3);
  b.resize(4);
  EXPECT_EQ(b.count(), 1);
  b.resize(80);   // bits cut away come back clear
  EXPECT_EQ(b.count(), 1);
}

TEST(BitArray, SetOperationsKeepWidthsAndClearBitsPastTheSize) {
  BitArray a(8), b(4);
  a.set(1);
  a.set(6);
  b.set(1);
  b.set(2);
  string text;
  EXPECT_STREQ((a & b).to_string(text).c_str(), "1");
  EXPECT_EQ((a & b).size(), 8);
  EXPECT_STREQ((a | b).to_string(text).c_str(), "1-2,6");
  BitArray c = ~a;   // flips within the width only
  EXPECT_EQ(c.size(), 8);
  EXPECT_STREQ(c.to_string(text).c_str(), "0,2-5,7");
  c.resize(40);
  EXPECT_EQ(c.count(), 6);
  a -= b;
  EXPECT_STREQ(a.to_string(text).c_str(), "6");
  EXPECT_TRUE(c.intersects(b));
  EXPECT_FALSE(a.intersects(b));
  EXPECT_EQ(a.last_set(), 6);
  EXPECT_EQ(BitArray(70).last_set(), -1);
  c.set(69);
  EXPECT_EQ(c.last_set(), 69);
  c.reset(3);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(c.size(), 3);
  EXPECT_EQ(b.ones(), 2);
}

TEST(BitArray, RoutesAndRefusesOversizedCounts) {
  BitArray b;
  b.set(0);
  b.set(33);
  b.set(64);
  VtStream out;
  ASSERT_TRUE(b.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  BitArray r(500);
  r.set(400);
  ASSERT_TRUE(r.route(in));
  EXPECT_EQ(r.size(), 65);
  EXPECT_TRUE(r == b);

  VtStream bad;
  int n = BitVector::MAX_BITS + 1;
  bad.route(n);
  bad.endofrecord(1);
  VtStream in2(bad.buffer().data(), bad.buffer().size());
  in2.skiprecord();
  EXPECT_EQ(r.route(in2), 0);
}

}  // namespace
