/*
 * Checks the accounting and the fit tests of cmCpuManager. The first two tests read the sets of a
 * bare manager, while the others go through a machine from makeMachine. The space list is
 * process-wide, so a test that needs several spaces lays them out first and the fixture resets the
 * list afterwards. Usages made by usage() carry one reference, which the test itself gives back.
 */
#include "cm/model/cmCpuManager.h"

#include <gtest/gtest.h>

#include "cm/model/AffinityTestMachine.h"

using namespace affinity_test;

namespace {

class CpuManagerTest : public ::testing::Test {
 protected:
  // Without the reset, the spaces and range of one test would still be in force when the next one
  // builds its manager.
  void TearDown() override { virtual_spaces()->reset(0); }
  // Spaces 0..n-1 in slots 0..n-1, current range [first, last].
  void spaces(int n, int first, int last) {
    // Slot and index are made equal and the times rise with the index, so the order stays valid
    // and space(i) can be read without thinking of slots. Count and range come last, over entries
    // already filled.
    VirtualSpaces* v = virtual_spaces();
    v->reset(0);
    for (int i = 0; i < n; ++i) {
      v->_order[i] = i;
      v->_times[i] = i;
    }
    v->_count = n;
    v->setRange(first, last);
  }
  // The reference taken under the name "test" is the one each test drops with rel_ref at its end.
  static CpuUsage* usage(const BitArray& b) {
    CpuUsage* u = new CpuUsage(b);
    u->get_ref("test");
    return u;
  }
};

TEST_F(CpuManagerTest, WiderUsageWidensEverySetAndFreeingRecordsItsHighestCpu) {
  spaces(2, 0, 1);
  cmCpuManager m;
  EXPECT_EQ(m.lastReleasedCpu(), -1);
  CpuUsage* u = usage(bits({1, 7}, 8));
  m.decreaseRealResources(u);
  EXPECT_EQ(m.usedCpus().real().size(), 8);
  EXPECT_EQ(m.usedCpus().space(1).size(), 8);
  // The requirement set is widened along with the others but gains no bits, as the usage was
  // entered as running and not as required.
  EXPECT_EQ(m.usedCpus().requirement().size(), 8);
  EXPECT_TRUE(m.usedCpus().requirement().empty());
  EXPECT_EQ(text(m.usedCpus().real()), "1,7");
  EXPECT_EQ(text(m.usedCpus().space(0)), "1,7");
  EXPECT_EQ(text(m.usedCpus().space(1)), "1,7");

  // Freeing a usage with no CPUs must not disturb the last released CPU, which therefore stays -1
  // until CPUs 1 and 7 are freed and 7, the higher, is kept.
  CpuUsage* none = usage(BitArray(8));
  m.increaseRealResources(none);
  EXPECT_EQ(m.lastReleasedCpu(), -1);
  m.increaseRealResources(u);
  EXPECT_EQ(m.lastReleasedCpu(), 7);
  EXPECT_TRUE(m.usedCpus().real().empty());
  EXPECT_TRUE(m.usedCpus().space(1).empty());
  u->rel_ref("test");
  none->rel_ref("test");
}

// With range [1, 2], the running CPU 0 still enters spaces 0 to 2, since real changes start at
// space 0; the required CPUs 2-3 enter spaces 1 and 2 only.
TEST_F(CpuManagerTest, VirtualSpacesCopyAndRequirementEntersOnlyTheCurrentRange) {
  spaces(3, 1, 2);
  cmCpuManager m;
  CpuUsage* run = usage(bits({0}, 4));
  m.decreaseRealResources(run);
  m.initializeRequirementsOnResources();
  CpuUsage* tried = usage(bits({2, 3}, 4));
  m.increaseRequirementsOnResources(tried);
  EXPECT_EQ(text(m.usedCpus().requirement()), "2-3");
  m.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(text(m.usedCpus().space(0)), "0");
  EXPECT_EQ(text(m.usedCpus().space(1)), "0,2-3");
  EXPECT_EQ(text(m.usedCpus().space(2)), "0,2-3");
  m.initializeVirtualResources(0);
  EXPECT_EQ(text(m.usedCpus().space(0)), "0");
  m.initializeVirtualResources(2);   // a copy of space 1
  EXPECT_EQ(text(m.usedCpus().space(2)), "0,2-3");
  m.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(text(m.usedCpus().space(1)), "0");
  // Turning the requirement into real use sets 2-3 in space 0 as well, although the range begins
  // at 1.
  m.decreaseRealResourcesByRequirements();
  EXPECT_EQ(text(m.usedCpus().real()), "0,2-3");
  EXPECT_EQ(text(m.usedCpus().space(0)), "0,2-3");
  m.decreaseRequirementsOnResources(tried);
  EXPECT_TRUE(m.usedCpus().requirement().empty());
  run->rel_ref("test");
  tried->rel_ref("test");
}

TEST_F(CpuManagerTest, RequirementTestFailsWhenARequiredCpuIsInUse) {
  auto mach = makeMachine(withCpus(4));
  cmCpuManager& m = *mach->cpuMgr();
  run(*mach, bits({1}, 4));
  CpuUsage* r0 = usage(bits({0}, 4));
  CpuUsage* u2 = usage(bits({2}, 4));
  CpuUsage* u1 = usage(bits({1}, 4));
  m.initializeRequirementsOnResources();
  m.increaseRequirementsOnResources(r0);
  EXPECT_TRUE(m.test_schedule_with_requirements(u2));
  EXPECT_FALSE(m.test_schedule_with_requirements(u1));   // in use
  EXPECT_FALSE(m.test_schedule_with_requirements(r0));   // already required
  // CPU 1 is now both used and required, so even CPU 2, which clashes with neither set, is
  // refused.
  m.increaseRequirementsOnResources(u1);                 // required and in use
  EXPECT_FALSE(m.test_schedule_with_requirements(u2));
  r0->rel_ref("test");
  u2->rel_ref("test");
  u1->rel_ref("test");
}

// One row of the fit table: the state of an 8-CPU machine, the arguments of check_usage and what
// must come back.
struct CpuFitCase {
  const char* what;
  bool consumable;
  std::vector<int> used;     // CPUs used now
  int released;              // a CPU freed last (-1: none)
  int cpt, needed, wanted;
  std::vector<int> mask;     // empty: no mask
  // Kept apart from the mask list, since check_usage treats a null mask differently from a mask
  // that is given.
  bool masked;
  int mode;
  int result;
  // The sets in the order built, separated by bars; empty when no usage is built.
  const char* usages;
  const char* record;        // "" when nothing is recorded
};

// Two rows show the effect of a mask: 3 usable CPUs at 2 per task make 1 set against 2 needed,
// which gives 0 and a record without a mask but 1 and no record with one. In the row with 0 CPUs
// per task, CPU 2 is in use and still handed out, because used CPUs are taken off only for a
// nonzero task size.
const CpuFitCase kCpuFit[] = {
    {"consumable, free machine", true, {}, -1, 2, 1, 3, {}, false, 0, 3, "0-1|2-3|4-5", ""},
    {"consumable, 3 free CPUs for 2 x 2", true, {0, 1, 2, 3, 4}, -1, 2, 2, 2, {}, false, 0, 0, "",
     "815: This machine cannot not meet the RSet/CPU request of this step. The number of tasks "
     "meeting the requirement = 1, needed = 2."},
    {"mode 1 ignores what is used", true, {0, 1, 2, 3, 4, 5, 6, 7}, -1, 2, 1, 6, {}, false, 1, 4,
     "0-1|2-3|4-5|6-7", ""},
    {"mask without an available CPU", true, {}, -1, 1, 1, 1, {9, 10}, true, 0, 0, "", ""},
    {"mask, partial count back", true, {}, -1, 2, 2, 2, {0, 1, 2}, true, 0, 1, "", ""},
    {"over-commit from the CPU after the one freed last", false, {0, 1, 2, 3, 4, 5}, 3, 2, 2, 2,
     {}, false, 0, 2, "4-5|6-7", ""},
    {"over-commit wraps to CPU 0", false, {0, 1, 2, 3, 4, 5}, 7, 2, 2, 2, {}, false, 0, 2,
     "0-1|6-7", ""},
    {"over-commit without a freed CPU runs to the end once", false, {0, 1, 2, 3, 4, 5, 6}, -1, 2,
     1, 1, {}, false, 0, 1, "0-1", ""},
    {"without consumable CPUs the count is wanted", false, {}, -1, 2, 1, 6, {}, false, 0, 6,
     "0-1|2-3|4-5|6-7|0-1|2-3", ""},
    {"0 CPUs per task takes every candidate", true, {2}, -1, 0, 1, 2, {0, 1, 2, 3}, true, 0, 2,
     "0-3|0-3", ""},
    {"unknown mode finds nothing", true, {}, -1, 1, 1, 1, {}, false, 2, 0, "",
     "815: This machine cannot not meet the RSet/CPU request of this step. The number of tasks "
     "meeting the requirement = 0, needed = 1."},
};

TEST_F(CpuManagerTest, FitTable) {
  for (const CpuFitCase& c : kCpuFit) {
    SCOPED_TRACE(c.what);
    ResultScope rs;
    MachineShape shape;
    shape.cpus = 8;
    shape.consumable = c.consumable;
    auto mach = makeMachine(shape);
    ASSERT_TRUE(mach);
    // The release comes before the used CPUs are entered. In the row that frees CPU 3 and also
    // lists it as used, the other order would clear it from the used set again.
    if (c.released >= 0) {
      run(*mach, bits({c.released}, 8));
      CpuUsage* u = usage(bits({c.released}, 8));
      mach->increaseRealResources(u, PCoreReq());
      u->rel_ref("test");
    }
    if (!c.used.empty()) {
      BitArray b(8);
      for (int x : c.used) b.set(x);
      run(*mach, b);
    }
    BitArray mask(8);
    for (int x : c.mask) mask.set(x);
    SimpleVector<CpuUsage*> out;
    int r = mach->cpuMgr()->check_usage(c.cpt, c.needed, c.wanted, out, c.masked ? &mask : nullptr,
                                        c.mode);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(rs.last(), c.record);
    // The single reference on each usage is the one check_usage took for its caller.
    for (int i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->display_ref(), 1);
    releaseCpuUsages(out, "test");
  }
}

TEST_F(CpuManagerTest, OnlyCpusFreeInEverySpaceOfTheRangeAreGiven) {
  spaces(2, 0, 1);
  auto mach = makeMachine(withCpus(4));
  cmCpuManager& m = *mach->cpuMgr();
  m.initializeVirtualResources(1);
  m.initializeRequirementsOnResources();
  CpuUsage* later = usage(bits({2, 3}, 4));
  m.increaseRequirementsOnResources(later);
  // Narrowing the range to space 1 keeps the requirement out of space 0; the range is opened again
  // before the fit test.
  virtual_spaces()->setRange(1, 1);
  m.decreaseVirtualResourcesByRequirements();   // used in space 1 only
  virtual_spaces()->setRange(0, 1);
  SimpleVector<CpuUsage*> out;
  // The union over both spaces has 2-3 in use, leaving 0-1 and so one set of 2. Over space 0 alone
  // all 4 CPUs are free, which gives 2 sets.
  EXPECT_EQ(m.check_usage(2, 1, 4, out, nullptr, 0), 1);
  EXPECT_EQ(text(out), "0-1");
  releaseCpuUsages(out, "test");
  virtual_spaces()->setRange(0, 0);
  EXPECT_EQ(m.check_usage(2, 1, 4, out, nullptr, 0), 2);
  releaseCpuUsages(out, "test");
  later->rel_ref("test");
}

}  // namespace
