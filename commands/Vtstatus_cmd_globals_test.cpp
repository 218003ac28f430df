#include "commands/Vtstatus_cmd_globals.h"

#include <gtest/gtest.h>

// The width flags reach the columns they widen on the next set-up, and a view's measuring
// does not outlive it.
TEST(VtstatusColumns, WidthFlagsApplyAndMeasuringDoesNotCarry) {
  init_default_disp_recs();
  EXPECT_EQ(dispRecs[COL_INQ].width, 4);
  EXPECT_EQ(dispRecs[COL_R_RESOURCES].width, -49);
  EXPECT_EQ(dispRecs[COL_F_TOTAL].width, 13);
  resize_disp_rec(&dispRecs[COL_NAME], 40);
  ShortFormat_wide = 1;
  F_resource_larger = 1;
  F_FORMAT_virt_mem_64 = 1;
  init_default_disp_recs();
  EXPECT_EQ(dispRecs[COL_NAME].width, 25);
  EXPECT_EQ(dispRecs[COL_INQ].width, 6);
  EXPECT_EQ(dispRecs[COL_ACT].width, 6);
  EXPECT_EQ(dispRecs[COL_RUN].width, 6);
  EXPECT_EQ(dispRecs[COL_F_AVAILABLE].width, 20);
  EXPECT_EQ(dispRecs[COL_F_TOTAL].width, 20);
  EXPECT_EQ(dispRecs[32].width, 20);
  EXPECT_EQ(dispRecs[33].width, 12);
  EXPECT_STREQ(dispRecs[38].header, "ClusterName");
  EXPECT_EQ(dispRecs[38].id, 149);
  ShortFormat_wide = F_resource_larger = F_FORMAT_virt_mem_64 = 0;
}
