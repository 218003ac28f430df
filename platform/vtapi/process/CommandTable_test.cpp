#include "process/CommandTable.h"

#include <gtest/gtest.h>

namespace {

int handler_a(VtStream&, Machine*, void*) { return 1; }
int handler_b(VtStream&, Machine*, void*) { return 0; }

TEST(CommandTable, HoldsEveryCodeUpTo206) {
  CommandTable t;
  EXPECT_GE(t.size(), 207);
  EXPECT_EQ(t.set(206, "SendHeartbeatStatus", &handler_a), 1);
  EXPECT_EQ(t.handler(206), &handler_a);
  EXPECT_STREQ(t.name(206), "SendHeartbeatStatus");
}

TEST(CommandTable, TwoCodesMayShareANameWithDifferentHandlers) {
  CommandTable t;
  t.set(19, "ScheddInfo", &handler_a);
  t.set(23, "ScheddInfo", &handler_b);
  EXPECT_STREQ(t.name(19), t.name(23));
  EXPECT_NE(t.handler(19), t.handler(23));
}

TEST(CommandTable, MissingAndOutOfRangeCodesHaveNoHandler) {
  CommandTable t;
  t.set(7, "JobNew", &handler_a);
  for (int code : {-1, 0, 6, 8, 205, CommandTable::SIZE, 0xFFFFFF}) {
    EXPECT_EQ(t.handler(code), nullptr) << code;
    EXPECT_STREQ(t.name(code), "") << code;
  }
  EXPECT_EQ(t.set(-1, "bad", &handler_a), 0);
  EXPECT_EQ(t.set(CommandTable::SIZE, "bad", &handler_a), 0);
  EXPECT_EQ(t.entry(CommandTable::SIZE), nullptr);
}

TEST(CommandTable, ACodeNeedsTheDaemonsRolesUnlessItsEntrySaysOtherwise) {
  CommandTable t;
  t.set(7, "JobNew", &handler_a);
  t.set(31, "QueryJobs", &handler_a, ROLE_COMMAND, &handler_b);
  EXPECT_EQ(t.roles(7), static_cast<uint32_t>(ROLE_DAEMON));   // never a command's
  EXPECT_EQ(t.refusal(7), nullptr);
  EXPECT_EQ(t.roles(31), static_cast<uint32_t>(ROLE_COMMAND));
  EXPECT_EQ(t.refusal(31), &handler_b);
  EXPECT_EQ(t.roles(-1), static_cast<uint32_t>(ROLE_NONE));
  t.clear();
  EXPECT_EQ(t.roles(31), static_cast<uint32_t>(ROLE_DAEMON));
}

TEST(CommandTable, ClearEmptiesEveryEntry) {
  CommandTable t;
  t.set(7, "JobNew", &handler_a);
  t.clear();
  EXPECT_EQ(t.handler(7), nullptr);
  EXPECT_STREQ(t.name(7), "");
}

}  // namespace
