#include "model/StepScheduleResult.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct Current {
  explicit Current(StepScheduleResult* r) { StepScheduleResult::setCurrent(r); }
  ~Current() { StepScheduleResult::setCurrent(nullptr); }
};

// Records kept across clear() in their slots: a later decision's records show only what
// was stored for them, and growth keeps the earlier records of the decision.
TEST(StepScheduleResult, RecordsAfterAClearCarryNothingOfTheEarlierOnes) {
  StepScheduleResult r;
  Current scope(&r);
  for (int round = 0; round < 2; ++round) {
    r.clear();
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.machineResult("m0"), nullptr);
    const int n = round == 0 ? 40 : 25;
    for (int i = 0; i < n; ++i) {
      char name[16];
      snprintf(name, sizeof name, "m%d", i);
      r.setupMachineScheduleResult(name);
      if ((i + round) % 2 == 0)
        StepScheduleResult::storeMachineResult(796, "machine %d refused in round %d, with a text past the inline size\n",
                                               i, round);
      else
        StepScheduleResult::storeMachineTasksMet(i);
    }
    StepScheduleResult::storeGlobalScheduleResult(714, "global %d\n", round);
    ASSERT_EQ(r.count(), n + 1);
    for (int i = 0; i < n; ++i) {
      const StepScheduleResult::MachineResult& m = r.result(i);
      char name[16];
      snprintf(name, sizeof name, "m%d", i);
      EXPECT_EQ(m.machine, name);
      if ((i + round) % 2 == 0) {
        char text[96];
        snprintf(text, sizeof text, "machine %d refused in round %d, with a text past the inline size\n", i, round);
        EXPECT_EQ(m.code, 796);
        EXPECT_EQ(m.message, text);
        EXPECT_EQ(m.tasks_met, -1);
      } else {
        EXPECT_EQ(m.code, 0);
        EXPECT_EQ(m.message, "");
        EXPECT_EQ(m.tasks_met, i);
      }
    }
    const StepScheduleResult::MachineResult& g = r.result(n);
    EXPECT_EQ(g.machine, "");
    EXPECT_EQ(g.code, 714);
    EXPECT_EQ(g.tasks_met, -1);
    EXPECT_EQ(r.machineResult("m39") != nullptr, round == 0) << "round " << round;
  }
}

}  // namespace
