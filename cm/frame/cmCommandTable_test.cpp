#include "frame/cmCommandTable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST(cmCommandTable, CodesAreUniqueAscendingAndWithinTheTable) {
  std::set<int32_t> codes;
  int32_t last = -1;
  for (const auto& r : cmCommandTable::rows) {
    EXPECT_GT(r.code, last) << r.name;
    last = r.code;
    codes.insert(r.code);
    EXPECT_LE(r.code, cmCommandTable::LARGEST_CODE);
  }
  EXPECT_EQ(codes.size(), 66u);
  EXPECT_EQ(last, 206);
}

TEST(cmCommandTable, SharedHandlersAndSharedNames) {
  struct {
    int32_t remote, plain;
  } twins[] = {{147, 31}, {174, 11}, {175, 9}, {176, 8}, {177, 12}, {178, 10}, {179, 114},
               {180, 22}};
  for (const auto& t : twins) {
    const cmCommandRow* a = cmCommandTable::find(t.remote);
    const cmCommandRow* b = cmCommandTable::find(t.plain);
    ASSERT_TRUE(a && b);
    EXPECT_STREQ(a->handler_class, b->handler_class) << t.remote;
    EXPECT_STRNE(a->name, b->name);
  }
  // One name on two codes, with different handlers.
  EXPECT_STREQ(cmCommandTable::find(19)->name, "ScheddInfo");
  EXPECT_STREQ(cmCommandTable::find(23)->name, "ScheddInfo");
  EXPECT_STRNE(cmCommandTable::find(19)->handler_class, cmCommandTable::find(23)->handler_class);
  EXPECT_STREQ(cmCommandTable::find(153)->name, "sendFairShareData");
}

TEST(cmCommandTable, CodesOutsideTheTableAreNotAccepted) {
  for (int32_t code : {0, 6, 13, 17, 25, 26, 30, 33, 44, 67, 81, 83, 121, 159, 173, 182, 187,
                       205, 207, 1000})
    EXPECT_EQ(cmCommandTable::find(code), nullptr) << code;
}

}  // namespace
