/*
 * Checks the default columns, how their widths cut or pad a cell, and the way from a category name
 * through its bit to a column heading. Both tests refill the shared dispRecs first, so neither
 * depends on what ran before it. The expected values are written out here, so a change to a
 * sampled default has to be made in both places.
 */
#include "commands/Vtq_cmd_columns.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(VtqColumns, DefaultsAndTheirWidthRules) {
  init_default_disp_recs();
  struct Case {
    int record;
    const char* header;
    int id, width;
  };
  // The samples take in the first and last records, both signs of width and the two neighbours of
  // the empty record 35.
  const Case cases[] = {{0, "Id", 757, 24},          {6, "Running On", 763, -11},
                        {9, "Preemptor", 823, 64},   {19, "Job CPU", 764, 13},
                        {26, "Partition", 768, -16}, {28, "Job Name", 147, 20},
                        {34, "Disp. Date", 153, 11}, {36, "Comp. Date", 154, 11},
                        {52, "User Requested Cluster", 659, 24}, {59, "Size", 769, -6}};
  for (const Case& c : cases) {
    const DISPLAY_RECORD& r = dispRecs[c.record];
    EXPECT_STREQ(c.header, r.header) << c.record;
    EXPECT_EQ(14, r.set);
    EXPECT_EQ(c.id, r.id) << c.record;
    EXPECT_EQ(c.width, r.width) << c.record;
  }
  // Every record but 35 has a heading.
  for (int i = 0; i < VTQ_DISP_RECS; ++i) EXPECT_EQ(i != 35, dispRecs[i].header != nullptr) << i;
  EXPECT_EQ(0, dispRecs[35].width);

  string cell;
  print_with_width(cell, &dispRecs[1], "administrator", 0);   // Owner: 10, cut
  EXPECT_STREQ("administra", cell.c_str());
  print_with_width(cell, &dispRecs[6], "node.example.com", 0);   // Running On: at least 11
  EXPECT_STREQ("node.example.com", cell.c_str());
  print_with_width(cell, &dispRecs[6], "n1", 0);
  EXPECT_STREQ("n1         ", cell.c_str());

  // -W widens a column for one cycle; the next starts from the default again.
  resize_disp_rec(&dispRecs[1], "a_very_long_owner");
  // The column takes the length of the text, 17 characters.
  EXPECT_EQ(17, dispRecs[1].width);
  init_default_disp_recs();
  EXPECT_EQ(10, dispRecs[1].width);
}

TEST(VtqColumns, CategoriesAndTheirColumns) {
  struct Case {
    const char* name;
    int result, bit;
    const char* header;
  };
  // "dd" and "dc" lie on either side of the unused bit 0x80: bits 6 and 8 give columns 34 and 36.
  // "JN" differs from "jn" only in case and is no category.
  const std::vector<Case> cases = {
      {"jn", 0, 0x1, "Job Name"},      {"st", 0, 0x10, "ST"},
      {"dd", 0, 0x40, "Disp. Date"},   {"dc", 0, 0x100, "Comp. Date"},
      {"nw", 0, 0x8000, "NW"},         {"h", 0, 0x100000, "Running On"},
      {"Xk", 0, 0x1000000, "User Requested Cluster"},
      {"BS", 0, static_cast<int>(0x80000000u), "Size"},
      {"JN", -1, -1, nullptr},         {"", -1, -1, nullptr},
      {"x", -1, -1, nullptr},
  };
  init_default_disp_recs();
  for (const Case& c : cases) {
    // Starts at 0, so the -1 expected for an unknown name shows that the call wrote it.
    int bit = 0;
    EXPECT_EQ(c.result, CheckUserFormat(c.name, nullptr, 0, &bit)) << c.name;
    EXPECT_EQ(c.bit, bit) << c.name;
    if (c.header) {
      EXPECT_STREQ(c.header, dispRecs[category_column(bit)].header) << c.name;
    }
  }
  // A category already among the bits read is a duplicate; only the first count count.
  int taken[] = {0x1, static_cast<int>(0x80000000u), 0x8};
  int bit = 0;
  EXPECT_EQ(-2, CheckUserFormat("jn", taken, 3, &bit));
  EXPECT_EQ(1, bit);
  // 0x80000000 is negative as an int, but the table's bit goes through the same conversion before
  // the comparison, so the two still match.
  EXPECT_EQ(-2, CheckUserFormat("BS", taken, 3, &bit));
  // 0x8 is the third entry and count is 2, so it is not looked at and "o" counts as new.
  EXPECT_EQ(0, CheckUserFormat("o", taken, 2, &bit));
  EXPECT_EQ(8, bit);
  EXPECT_EQ(-1, category_column(0x3));
  EXPECT_EQ(-1, category_column(0));
}

}  // namespace
