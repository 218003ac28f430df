/*
 * Checks how holders share one counted usage, and that a release nobody is entitled to ends the
 * process.
 */
#include "model/CpuUsage.h"

#include <gtest/gtest.h>

#include "model/RSetUsage.h"

namespace {

TEST(CpuUsage, SharedByResourceSetUsagesAndFreedWithTheLastReference) {
  BitArray cpus(4);
  cpus.set(2);
  CpuUsage* u = new CpuUsage(cpus);
  EXPECT_EQ(u->get_ref("fit test"), 1);
  RSetUsage* a = new RSetUsage(u);
  RSetUsage* b = new RSetUsage(u);
  // The test's own reference and one from each RSetUsage make 3; the release below leaves 2, and
  // deleting a leaves 1.
  EXPECT_EQ(u->display_ref(), 3);
  EXPECT_EQ(u->rel_ref("fit test"), 2);
  u->addMcmId(1);
  EXPECT_EQ(b->mcmIds().size(), 1);
  delete a;
  EXPECT_EQ(u->display_ref(), 1);
  delete b;   // the last reference: the usage is gone (the sanitizer sees any leak)
}

TEST(CpuUsageDeathTest, CountBelowZeroStopsTheProcess) {
  EXPECT_DEATH(
      {
        CpuUsage* u = new CpuUsage(BitArray(2));
        u->rel_ref("nobody");
      },
      "CpuUsage reference count below zero");
}

}  // namespace
