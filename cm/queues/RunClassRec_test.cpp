#include "cm/queues/RunClassRec.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/queues/ClassRec.h"

namespace {

struct Case {
  const char* name;
  int max_count, running;
  std::vector<int> machine_before, machine_after;   // now, then space 0
  int mach_lost, init_lost;                         // in each of now and space 0
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunClassTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    vt_test::install_config("class batch {\n}\n");
    virtual_spaces()->reset(0);
    cls.reset(ClassRec::create("batch"));
    ASSERT_TRUE(cls);
    rc = std::make_unique<RunClassRec>(cls.get());
    const Case& k = GetParam();
    rc->max_count = k.max_count;
    rc->tasks_running.increaseReal(k.running);
    rc->tasks_running.increaseRequirement(1);
  }
  std::unique_ptr<ClassRec> cls;
  std::unique_ptr<RunClassRec> rc;
};

TEST_P(RunClassTest, RealFormFollowsTheEffectiveAvailabilityNowAndPerSpace) {
  const Case& k = GetParam();
  std::vector<int> before = k.machine_before, after = k.machine_after;
  rc->decreaseRealResourcesByRequirements(before, after);
  EXPECT_EQ(rc->tasks_running.getReal(), k.running + 1);
  EXPECT_EQ(rc->tasks_running.getVirtual(0), k.running + 1);
  EXPECT_EQ(cls->numMachAvail.getReal(), -k.mach_lost);
  EXPECT_EQ(cls->numMachAvail.getVirtual(0), -k.mach_lost);
  EXPECT_EQ(cls->numInitAvail.getReal(), -k.init_lost);
  EXPECT_EQ(cls->numInitAvail.getVirtual(0), -k.init_lost);
}

TEST_P(RunClassTest, VirtualFormsChangeTheCurrentRangeAndGiveBack) {
  const Case& k = GetParam();
  std::vector<int> before{k.machine_before[1]}, after{k.machine_after[1]};
  rc->decreaseVirtualResourcesByRequirements(before, after);
  EXPECT_EQ(rc->tasks_running.getReal(), k.running);
  EXPECT_EQ(rc->tasks_running.getVirtual(0), k.running + 1);
  EXPECT_EQ(cls->numMachAvail.getVirtual(0), -k.mach_lost);
  EXPECT_EQ(cls->numInitAvail.getVirtual(0), -k.init_lost);
  EXPECT_EQ(cls->numInitAvail.getReal(), 0);
  rc->increaseVirtualResourcesByRequirements(after, before);
  EXPECT_EQ(rc->tasks_running.getVirtual(0), k.running);
  EXPECT_EQ(cls->numMachAvail.getVirtual(0), 0);
  EXPECT_EQ(cls->numInitAvail.getVirtual(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, RunClassTest,
    ::testing::Values(
        // 4 initiators, 2 in use, the machine's last free starter goes: the class loses the
        // machine and one initiator.
        Case{"LastStarter", 4, 2, {1, 1}, {0, 0}, 1, 1},
        // The class's own free initiators stay above the machine's starters: the
        // initiators follow the machine's change.
        Case{"MachineBound", 10, 2, {3, 3}, {2, 2}, 0, 1},
        // The class's own last initiator goes while the machine has starters left.
        Case{"ClassBound", 3, 2, {5, 5}, {4, 4}, 1, 1}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
