// The backfill scheduler on the whole road's cluster: what it refuses at intake reaches the
// schedd and the user; a wide step waits as a top dog while only the steps that end before
// its start fill the idle starters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

namespace {

using namespace vt_test;
using namespace std::chrono_literals;

class Backfill : public Road {
 protected:
  Backfill() {
    extra_config_ = "SCHEDULER_TYPE = BACKFILL\n";
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
  }
};

// A step the backfill scheduler cannot plan in time (no wall clock limit) is sent back Not
// Run with its reason; a step with a limit is taken in and waits.
TEST_F(Backfill, StepWithoutWallClockLimitIsNotRun) {
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("nolimit.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", false), "nolimit.cmd", said))
      << said;
  const std::string refused = job_of(said) + ".0";
  ASSERT_EQ(0, finish_submit(spawn_submit("limit.cmd", "#!/bin/sh\n# @ wall_clock_limit = 60\n# @ queue\nexit 0\n", false),
                             "limit.cmd", said))
      << said;
  const std::string kept = job_of(said) + ".0";
  EXPECT_TRUE(poll_until(
      [&] {
        return count_in_file(schedd_log(), "Step " + refused +
                                               ": not run: Vantrel_negotiator: 2544-851 Wall_clock_limit not specified, "
                                               "but is required when using this scheduler.") == 1;
      },
      60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + kept + ": not run")) << read_file(schedd_log());
}

// Five fillers take five of the six starters until the test releases them. A wide step
// (two tasks on each machine) becomes a top dog at the fillers' end; a step whose limit
// would run past that start is held back, a short one fills the free starter. Once the
// fillers end, the wide step starts on all three machines.
TEST_F(Backfill, AWideStepWaitsAsTopDogWhileShortStepsFillTheIdleStarters) {
  const std::string release = jobs() + "/release";
  const std::string filler = "#!/bin/sh\n# @ wall_clock_limit = 600\n# @ queue\nwhile [ ! -e " + release +
                             " ]; do sleep 0.2; done\n";
  std::string said;
  auto submit = [&](const std::string& name, const std::string& text) {
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    return job_of(said) + ".0";
  };
  auto running = [&](const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0;
  };
  std::vector<std::string> fillers;
  for (int i = 0; i < 5; ++i) fillers.push_back(submit("filler" + std::to_string(i) + ".cmd", filler));
  ASSERT_TRUE(poll_until([&] {
    for (const std::string& f : fillers)
      if (!running(f)) return false;
    return true;
  }, 60s)) << read_file(schedd_log()) << read_file(cm_log());

  const std::string wide = submit("wide.cmd",
                                  "#!/bin/sh\n# @ job_type = parallel\n# @ node = 3\n# @ tasks_per_node = 2\n"
                                  "# @ wall_clock_limit = 60\n# @ queue\nexit 0\n");
  const std::string late = submit("late.cmd", "#!/bin/sh\n# @ wall_clock_limit = 900\n# @ queue\nexit 0\n");
  const std::string quick = submit("quick.cmd", "#!/bin/sh\n# @ wall_clock_limit = 60\n# @ queue\nexit 0\n");
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + quick + ": ended") > 0; }, 60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_GT(count_in_file(cm_log(), "BF PR: TopDog = " + wide + ","), 0) << read_file(cm_log());
  EXPECT_FALSE(running(wide));
  EXPECT_FALSE(running(late)) << "a step that would delay the top dog started";

  ASSERT_TRUE(write_file(release, ""));
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + wide + ": running on all its 3 machines.") > 0; },
                         60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + late + ": ended") > 0; }, 60s))
      << read_file(schedd_log());
}

}  // namespace
