#include "peers/startd/MachineProbe.h"

#include <gtest/gtest.h>

#include "peers/startd/Startd.h"

TEST(MachineProbe, KernelViewHasEveryCpuInOneMcmAndOneCore) {
  MachineProbe p;
  p.probe();
  ASSERT_FALSE(p.cpus.empty());
  size_t in_mcms = 0, in_cores = 0;
  for (auto& m : p.mcms) in_mcms += m.cpus.size();
  for (auto& c : p.cores) in_cores += c.cpus.size();
  EXPECT_EQ(in_mcms, p.cpus.size());
  EXPECT_EQ(in_cores, p.cpus.size());
  EXPECT_GT(p.memory_mb, 0);
}

TEST(MachineProbe, SimulatedSizeSplitsTheCpusEvenly) {
  MachineProbe p;
  p.probe();
  p.override(6, 3, 512);
  ASSERT_EQ(p.cpus.size(), 6u);
  ASSERT_EQ(p.mcms.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p.mcms[static_cast<size_t>(i)].id, i);
    EXPECT_EQ(p.mcms[static_cast<size_t>(i)].cpus, (std::vector<int>{2 * i, 2 * i + 1}));
  }
  EXPECT_EQ(p.cores.size(), 6u);
  EXPECT_EQ(p.memory_mb, 512);
  p.override(2, 5, 0);   // never more MCMs than CPUs
  EXPECT_EQ(p.mcms.size(), 2u);
}

TEST(MachineProbe, StateFollowsTheRunningSteps) {
  struct Case {
    int running, cpus;
    const char* state;
  } cases[] = {{0, 4, "Idle"}, {1, 4, "Running"}, {3, 4, "Running"}, {4, 4, "Busy"},
               {5, 4, "Busy"}};
  for (const Case& c : cases)
    EXPECT_STREQ(Startd::stateFor(c.running, c.cpus), c.state) << c.running;
}
