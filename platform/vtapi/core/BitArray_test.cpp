/*
 * Checks growth, clearing and text form of the bit sets, and a round trip through VtStream, where
 * a written record is read back through a second stream over the same bytes.
 */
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
  // Starts larger and with bit 400 set, to show that reading replaces the old content and size.
  BitArray r(500);
  r.set(400);
  ASSERT_TRUE(r.route(in));
  EXPECT_EQ(r.size(), 65);
  EXPECT_TRUE(r == b);

  VtStream bad;
  // One bit over the limit, sent without words: the count alone must cause the refusal.
  int n = BitVector::MAX_BITS + 1;
  bad.route(n);
  bad.endofrecord(1);
  VtStream in2(bad.buffer().data(), bad.buffer().size());
  in2.skiprecord();
  EXPECT_EQ(r.route(in2), 0);
}

}  // namespace
