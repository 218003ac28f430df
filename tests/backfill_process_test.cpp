// The backfill scheduler on the whole road's cluster: what it refuses at intake reaches the
// schedd and the user.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
