#include "net/TransActionCounter.h"

#include <gtest/gtest.h>

namespace {

TEST(TransActionCounter, CountsByKindAndAccumulates) {
  TransActionCounter a, b;
  a.incrData(TransActionCounter::TOTAL_CONNECTIONS);
  a.incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
  b.incrData(TransActionCounter::FAILED_OUT_TRANSACTIONS);
  b.incrData(static_cast<TransActionCounter::countType>(6));    // ignored
  b.incrData(static_cast<TransActionCounter::countType>(-1));   // ignored
  TransActionCounter sum;
  sum.accumData(a);
  sum.accumData(b);
  const int expected[6] = {1, 0, 0, 0, 0, 2};
  for (int k = 0; k < 6; ++k)
    EXPECT_EQ(sum.getData(static_cast<TransActionCounter::countType>(k)), expected[k]) << k;
  EXPECT_EQ(sum.getData(static_cast<TransActionCounter::countType>(6)), 0);
}

}  // namespace
