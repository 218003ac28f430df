#include "cm/frame/cmCommandTable.h"

#include "net/PeerIdentity.h"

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
  EXPECT_EQ(codes.size(), 71u);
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

// Each code is accepted only from the peers that send it.
TEST(cmCommandTable, EachCodeNamesTheRolesThatSendIt) {
  struct {
    int32_t code;
    uint32_t roles;
  } cases[] = {{7, ROLE_SCHEDD},        {10, ROLE_SCHEDD},          {171, ROLE_SCHEDD},
               {20, ROLE_STARTD},       {90, ROLE_STARTD},          {169, ROLE_MASTER},
               {85, ROLE_STARTD},       {134, ROLE_ADMINISTRATOR},  {82, ROLE_ADMINISTRATOR},
               {38, ROLE_COMMAND | ROLE_ADMINISTRATOR},            {31, ROLE_COMMAND | ROLE_ADMINISTRATOR},
               {172, ROLE_REMOTE_CLUSTER}, {206, ROLE_DAEMON},         {175, ROLE_REMOTE_CLUSTER},
               {180, ROLE_REMOTE_CLUSTER}, {45, ROLE_STARTD},
               {46, ROLE_STARTD},       {86, ROLE_STARTD},          {47, ROLE_MASTER},
               {36, ROLE_MASTER},       {111, ROLE_MASTER},         {112, ROLE_MASTER},
               {170, ROLE_MASTER},      {153, ROLE_SCHEDD},         {155, ROLE_ADMINISTRATOR},
               {123, ROLE_SCHEDD},
               // The links between central managers come only from another cluster's
               // daemon; the distribution failure only from this cluster's schedd.
               {104, ROLE_REMOTE_CLUSTER}, {184, ROLE_REMOTE_CLUSTER}, {185, ROLE_REMOTE_CLUSTER},
               {186, ROLE_REMOTE_CLUSTER}, {183, ROLE_SCHEDD}};
  for (const auto& k : cases) EXPECT_EQ(cmCommandTable::find(k.code)->roles, k.roles) << k.code;
  // The remote twins (174..180) come only from a daemon of another cluster, a role that no
  // peer of this cluster holds, whatever else it may send.
  EXPECT_EQ(ROLE_ALL & ROLE_REMOTE_CLUSTER, 0u);
  for (const auto& r : cmCommandTable::rows) {
    bool remote = (r.code >= 174 && r.code <= 180) || r.code == 172 || r.code == 104 ||
                  (r.code >= 184 && r.code <= 186);
    EXPECT_EQ(r.roles == ROLE_REMOTE_CLUSTER, remote) << r.code;
  }
  // No daemon code can be sent by a user command, and every row names some role.
  for (const auto& r : cmCommandTable::rows) {
    EXPECT_NE(r.roles, 0u) << r.code;
    if (r.roles & ROLE_DAEMON) {
      EXPECT_EQ(r.roles & ROLE_COMMAND, 0u) << r.code;
    }
  }
}

TEST(cmCommandTable, CodesOutsideTheTableAreNotAccepted) {
  for (int32_t code : {0, 6, 13, 17, 25, 26, 30, 33, 44, 67, 81, 83, 121, 159, 173, 182, 187,
                       205, 207, 1000})
    EXPECT_EQ(cmCommandTable::find(code), nullptr) << code;
}

}  // namespace
