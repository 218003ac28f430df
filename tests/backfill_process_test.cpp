// The backfill scheduler on the whole road's cluster: what it refuses at intake reaches the
// schedd and the user; a wide step waits as a top dog while only the steps that end before
// its start fill the idle starters; a fast-path step goes before older waiting steps; a
// step's tasks run several a machine; coscheduled steps start together.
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


// Each starter taken by a filler held until its own release file: the steps the tests submit
// wait until the test releases one.
class BackfillFull : public Backfill {
 protected:
  std::string submit(const std::string& name, const std::string& text) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    return job_of(said);
  }
  bool running(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0;
  }
  std::string release(int i) const { return jobs() + "/release" + std::to_string(i); }
  // n fillers, each running; true when all run.
  bool fill(int n) {
    for (int i = 0; i < n; ++i)
      fillers_.push_back(submit("filler" + std::to_string(i) + ".cmd",
                                "#!/bin/sh\n# @ wall_clock_limit = 600\n# @ queue\nwhile [ ! -e " + release(i) +
                                    " ]; do sleep 0.2; done\n") +
                         ".0");
    return poll_until([&] {
      for (const std::string& f : fillers_)
        if (!running(f)) return false;
      return true;
    }, 60s);
  }
  void TearDown() override {
    for (size_t i = 0; i < fillers_.size(); ++i) write_file(release(static_cast<int>(i)), "");
    Backfill::TearDown();
  }
  std::vector<std::string> fillers_;
};

class BackfillFastPath : public BackfillFull {
 protected:
  BackfillFastPath() { extra_config_ += "class quick {\n  fast_path = true\n}\n"; }
};

// The six starters full, two ordinary steps wait; a step of a fast-path class submitted after
// them takes the first starter that frees.
TEST_F(BackfillFastPath, AFastPathStepStartsBeforeOlderWaitingSteps) {
  ASSERT_TRUE(fill(6)) << read_file(schedd_log()) << read_file(cm_log());
  const std::string step = "#!/bin/sh\n# @ wall_clock_limit = 60\n# @ queue\nexit 0\n";
  const std::string first = submit("first.cmd", step) + ".0";
  const std::string second = submit("second.cmd", step) + ".0";
  const std::string fast = submit("fast.cmd", "#!/bin/sh\n# @ class = quick\n# @ wall_clock_limit = 60\n# @ queue\nexit 0\n") + ".0";
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Step " + fast + " enqueued to fastpath") > 0; }, 60s))
      << read_file(cm_log());
  ASSERT_TRUE(write_file(release(0), ""));
  ASSERT_TRUE(poll_until([&] { return running(fast) || running(first) || running(second); }, 60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(running(fast)) << read_file(schedd_log());
  EXPECT_FALSE(running(first));
  EXPECT_FALSE(running(second));
}

// node = 2 and tasks_per_node = 2 through the central manager: four task processes, two a
// machine with consecutive numbers; the step ends with its last task, not with its first
// machine's end.
TEST_F(BackfillFull, TwoTasksOnEachOfTwoMachinesRunAndTheStepEndsWithTheLast) {
  const std::string last = jobs() + "/last";
  const std::string step =
      submit("tasks.cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n"
                          "# @ wall_clock_limit = 60\n# @ queue\necho \"$VT_MACHINE_LIST\" > " + jobs() +
                              "/task.$VT_TASK_ID\nif [ \"$VT_TASK_ID\" = 3 ]; then\n  while [ ! -e " + last +
                              " ]; do sleep 0.2; done\nfi\nexit 0\n") +
      ".0";
  auto task = [&](int t) { return jobs() + "/task." + std::to_string(t); };
  ASSERT_TRUE(poll_until([&] {
    for (int t = 0; t < 4; ++t)
      if (read_file(task(t)).empty()) return false;
    return true;
  }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_GT(count_in_file(schedd_log(), "Step " + step + ": 4 tasks on its 2 machines."), 0) << read_file(schedd_log());
  EXPECT_TRUE(read_file(task(4)).empty());
  // One name a task, a machine's two tasks in a row, two machines.
  std::vector<std::string> names;
  {
    std::string list = read_file(task(0)), word;
    for (char c : list + " ")
      if (c == ' ' || c == '\n') {
        if (!word.empty()) names.push_back(word);
        word.clear();
      } else {
        word += c;
      }
  }
  ASSERT_EQ(4u, names.size()) << read_file(task(0));
  EXPECT_EQ(names[0], names[1]);
  EXPECT_EQ(names[2], names[3]);
  EXPECT_NE(names[0], names[2]);
  for (int t = 1; t < 4; ++t) EXPECT_EQ(read_file(task(0)), read_file(task(t))) << t;

  // Tasks 0 and 1 end, their machine's run with them; the step runs on.
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": ended on " + names[0]) > 0; }, 60s))
      << read_file(schedd_log());
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + step + ": ended (")) << read_file(schedd_log());
  ASSERT_TRUE(write_file(last, ""));
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": ended (") > 0; }, 60s))
      << read_file(schedd_log());
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended on " + names[2])) << read_file(schedd_log());
}

// Two coscheduled steps of a job and one free starter: neither starts, while a later single
// step takes the starter; once a second starter frees, both start.
TEST_F(BackfillFull, CoscheduledStepsStartTogetherOrNotAtAll) {
  ASSERT_TRUE(fill(5)) << read_file(schedd_log()) << read_file(cm_log());
  const std::string job = submit("cosched.cmd",
                                 "#!/bin/sh\n# @ coschedule = yes\n# @ wall_clock_limit = 60\n# @ queue\n"
                                 "# @ coschedule = yes\n# @ wall_clock_limit = 60\n# @ queue\nexit 0\n");
  const std::string single = submit("single.cmd", "#!/bin/sh\n# @ wall_clock_limit = 60\n# @ queue\nexit 0\n") + ".0";
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + single + ": ended (") > 0; }, 60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_FALSE(running(job + ".0")) << read_file(schedd_log());
  EXPECT_FALSE(running(job + ".1")) << read_file(schedd_log());
  ASSERT_TRUE(write_file(release(0), ""));
  EXPECT_TRUE(poll_until([&] { return running(job + ".0") && running(job + ".1"); }, 60s))
      << read_file(schedd_log()) << read_file(cm_log());
}

}  // namespace
