/*
 * Pins down the three width rules (cut and pad, pad without cutting, unchanged), the widening of a
 * column and the separator length.
 */
#include "client/DisplayRecord.h"

#include <gtest/gtest.h>

namespace {

TEST(DisplayRecord, WidthRules) {
  DISPLAY_RECORD r;
  string out;
  set_disp_rec(&r, "Name", 1, 2, 8);
  print_with_width(out, &r, "0123456789", 0);
  EXPECT_STREQ("01234567", out.c_str());
  print_with_width(out, &r, "ab", 0);
  EXPECT_STREQ("ab      ", out.c_str());
  print_with_width(out, &r, "ab", 1);
  EXPECT_STREQ("      ab", out.c_str());
  r.width = -8;
  print_with_width(out, &r, "0123456789", 0);
  // At width -8 the ten characters stay whole, where +8 cut them.
  EXPECT_STREQ("0123456789", out.c_str());
  r.width = 0;
  print_with_width(out, &r, "x", 0);
  EXPECT_STREQ("x", out.c_str());
}

TEST(DisplayRecord, WideningKeepsTheSign) {
  DISPLAY_RECORD r{"h", 0, 0, -5};
  resize_disp_rec(&r, "123456789");
  EXPECT_EQ(-9, r.width);
  r.width = 12;
  // Three characters are fewer than 12, so the width does not shrink.
  resize_disp_rec(&r, "abc");
  EXPECT_EQ(12, r.width);
  r.width = 0;
  resize_disp_rec(&r, "abcdef");
  EXPECT_EQ(6, r.width);
  resize_disp_rec(&r, -10);
  EXPECT_EQ(10, r.width);
}

TEST(DisplayRecord, Separator) {
  DISPLAY_RECORD r{"h", 0, 0, -4};
  string out;
  print_separator(out, &r, "-");
  EXPECT_STREQ("----", out.c_str());
  r.width = 0;
  // Width 0 still yields one piece, since the first is placed before any counting.
  print_separator(out, &r, "=");
  EXPECT_STREQ("=", out.c_str());
}

}  // namespace
