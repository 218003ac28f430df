/*
 * Checks key order, duplicate claims, refused keys and exhaustion, with a fresh JobKeys in each
 * test.
 */
#include "model/JobKeys.h"

#include <gtest/gtest.h>

namespace {

TEST(JobKeys, LowestFreeKeyAndDuplicatesOfRecordedKeys) {
  JobKeys keys;
  EXPECT_EQ(keys.createJobKey(), 0);
  EXPECT_EQ(keys.createJobKey(), 1);
  EXPECT_EQ(keys.returnJobKey(0), 1);
  EXPECT_EQ(keys.createJobKey(), 0);   // a returned key is handed out again

  // Two resent steps claim key 5: the second return frees it.
  EXPECT_EQ(keys.recordJobKey(5), 1);
  EXPECT_EQ(keys.recordJobKey(5), 1);
  EXPECT_EQ(keys.duplicateCount(), 1);
  EXPECT_EQ(keys.returnJobKey(5), 1);
  EXPECT_TRUE(keys.inUse(5));
  EXPECT_EQ(keys.returnJobKey(5), 1);
  EXPECT_FALSE(keys.inUse(5));

  struct Bad {
    int32_t key;
  } bad[] = {{-1}, {JobKeys::KEY_COUNT}, {0x7fffffff}};
  // -1 and 65536 lie just outside the range 0..65535; the largest int32_t is far beyond it.
  for (const Bad& b : bad) {
    EXPECT_EQ(keys.recordJobKey(b.key), 0) << b.key;
    EXPECT_EQ(keys.returnJobKey(b.key), 0) << b.key;
  }
  EXPECT_EQ(keys.returnJobKey(9), 0);   // not in use
  // Keys 0 and 1 remain; key 5 was freed and the refused keys never counted.
  EXPECT_EQ(keys.usedCount(), 2);
}

TEST(JobKeys, ExhaustedTableAnswersNoKey) {
  JobKeys keys;
  for (int32_t i = 0; i < JobKeys::KEY_COUNT; ++i) ASSERT_EQ(keys.createJobKey(), i);
  EXPECT_EQ(keys.createJobKey(), -1);
  // Pulls the search start back from 65536 to 300, so the only free key is found again.
  keys.returnJobKey(300);
  EXPECT_EQ(keys.createJobKey(), 300);
}

}  // namespace
