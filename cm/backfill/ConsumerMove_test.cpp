// A running step's consumer moved over its prepared entries in one virtual space changes
// every counter as the tracker's walk over the step's lists does.
#include <gtest/gtest.h>

#include "cm/model/SchedulerBase.h"
#include "cm/preempt/TrackerTestSupport.h"

namespace {

using tracker_test::Counters;
using tracker_test::NodeSpec;
using PRT = PreemptResourcesTracker;

class ConsumerMoveTest : public tracker_test::TrackerFixture {
 protected:
  void TearDown() override {
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
  }
  Counters all(cmStep* s) {
    Counters out = counters(s, true);
    ResourceAmount<int>& idle = c->scheduler->idle_machines;
    for (int k = 0; k < virtual_spaces()->count(); ++k) out["idle.V" + std::to_string(k)] = idle.getVirtual(k);
    return out;
  }
};

struct MoveCase {
  const char* name;
  std::vector<NodeSpec> nodes;
  const char* cls;
};

TEST_F(ConsumerMoveTest, PreparedMoveInOneSpaceEqualsTheWalk) {
  const std::vector<MoveCase> cases = {
      {"one machine, two tasks", {{2, {{"m1", 1}}}}, "batch"},
      {"every starter of a machine", {{8, {{"m2", 1}}}}, "batch"},
      {"one machine serving two nodes", {{3, {{"m3", 1}, {"m4", 1}}}, {1, {{"m3", 1}}}}, "batch"},
      {"two instances on a machine", {{2, {{"m5", 2}}, 2}}, "batch"},
      {"a data staging class", {{2, {{"m6", 1}}}}, "data_stage"},
  };
  twoSpaces();
  // The idle count per space as a pass starts: every known machine free.
  for (const char* m : {"m1", "m2", "m3", "m4", "m5", "m6"}) machine(m);
  c->scheduler->idle_machines.setReal(static_cast<int>(known.size()), 1);
  VirtualSpaces* vs = virtual_spaces();
  for (const MoveCase& mc : cases) {
    SCOPED_TRACE(mc.name);
    cmStep* s = step(std::string("sched1.") + mc.name[0] + std::to_string(&mc - cases.data()), mc.nodes, mc.cls);
    ASSERT_NE(s, nullptr);
    for (int space : {1, 0}) {
      SCOPED_TRACE(space);
      vs->setRange(space, space);
      const Counters start = all(s);
      PRT::PreparedMove move;
      PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE, move);
      const Counters taken = all(s);
      PRT::increaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE, move);
      const Counters back = all(s);
      EXPECT_FALSE(diff(start, taken).empty());
      EXPECT_EQ(text(diff(start, back)), "");
      // The same moves through the step's lists.
      PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE);
      EXPECT_EQ(text(diff(taken, all(s))), "");
      PRT::increaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE);
      EXPECT_EQ(text(diff(back, all(s))), "");
      // A second prepared move over the kept entries and records.
      PRT::decreaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE, move);
      EXPECT_EQ(text(diff(taken, all(s))), "");
      PRT::increaseVirtualResourcesWithLockingBy(s, PRT::TERMINATE, move);
    }
    vs->setRange(0, 0);
  }
}

}  // namespace
