// Backfill preemption on the whole road's cluster: three low steps fill the three one-starter
// startds, a high step needing two machines arrives, and the pass preempts two of them by
// suspension (their processes stopped by their startds), starts the high step when the schedd
// reports them preempted, and resumes them once it ends (their processes go on, and complete).
// The remove and hold methods take their victims for good. The step processes are looked at
// in /proc.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

namespace {

using namespace vt_test;
using namespace std::chrono_literals;

// The state letter of a process (/proc/<pid>/stat), '?' when it cannot be read.
char process_state(const std::string& pid) {
  // read_file, not an istreambuf_iterator: the read of a process that ends meanwhile fails
  // with ESRCH, which the iterator throws.
  const std::string text = read_file("/proc/" + pid + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class BackfillPreempt : public Road {
 protected:
  explicit BackfillPreempt(const std::string& method = "suspend") {
    extra_config_ = "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = 2\nclass low {\n}\nclass high {\n"
                    "  preempt_class = ENOUGH:" + method + "(low)\n}\n";
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
    for (const auto& machine : kMachines) machine_keywords_[machine.first]["max_starters"] = "1";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
  }
  void TearDown() override {
    for (const std::string& name : stops_) write_file(jobs() + "/" + name + ".stop", "");
    Road::TearDown();
  }

  // A step of the class that writes its shell's pid and runs until its stop file is there;
  // its step id. tasks: one task on each of that many machines.
  std::string submit(const std::string& name, const std::string& cls, int machines = 1) {
    std::string text = "#!/bin/sh\n# @ class = " + cls + "\n# @ wall_clock_limit = 600\n";
    if (machines > 1) text += "# @ job_type = parallel\n# @ node = " + std::to_string(machines) + "\n";
    text += "# @ queue\necho $$ > " + jobs() + "/" + name + ".pid.$VT_TASK_ID\nwhile [ ! -f " + jobs() + "/" + name +
            ".stop ]; do sleep 0.1; done\nexit 0\n";
    stops_.push_back(name);
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name + ".cmd", text, false), name + ".cmd", said)) << said;
    return job_of(said) + ".0";
  }
  void stop(const std::string& name) { ASSERT_TRUE(write_file(jobs() + "/" + name + ".stop", "")); }
  std::string pid_of(const std::string& name) {
    std::string p = read_file(jobs() + "/" + name + ".pid.0");
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
    return p;
  }
  bool running(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0;
  }
  bool ended(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted") > 0;
  }
  bool preempted(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": preempted by") > 0;
  }
  std::string logs() { return read_file(schedd_log()) + read_file(cm_log()) + read_file(dir_.file("log/StartLog")); }

  // Three low steps, each running with its pid written.
  bool fill(std::vector<std::string>& low) {
    for (int i = 0; i < 3; ++i) low.push_back(submit("low" + std::to_string(i), "low"));
    return poll_until([&] {
      for (int i = 0; i < 3; ++i)
        if (!running(low[i]) || pid_of("low" + std::to_string(i)).empty()) return false;
      return true;
    }, 60s);
  }

  std::vector<std::string> stops_;
};

// The suspend road: two of the three low steps are preempted (stopped, state T), the third runs
// on; the high step starts once both are reported preempted; when it ends the two resume
// (Resume Pending to Running, their processes go on) and every low step completes.
TEST_F(BackfillPreempt, TwoLowStepsSuspendedForAHighStepAndResumedAfterIt) {
  std::vector<std::string> low;
  ASSERT_TRUE(fill(low)) << logs();
  const std::string high = submit("high", "high", 2);

  ASSERT_TRUE(poll_until([&] { return running(high); }, 90s)) << logs();
  EXPECT_GT(count_in_file(cm_log(), "BF PR: NO SOLUTION IN V0 :-(. Trying preemption, then top-dog"), 0) << logs();
  EXPECT_EQ(1, count_in_file(cm_log(), "BF PR: PREEMPT. Preemption helps!!!!")) << logs();
  EXPECT_EQ(1, count_in_file(cm_log(),
                             "BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=2, minimization=0, savings=1"))
      << logs();
  std::vector<int> stopped, kept;
  for (int i = 0; i < 3; ++i) (preempted(low[i]) ? stopped : kept).push_back(i);
  ASSERT_EQ(2u, stopped.size()) << logs();
  ASSERT_EQ(1u, kept.size());
  // The startds stopped the two (their shells stopped), the third never stops.
  for (int i : stopped)
    EXPECT_TRUE(poll_until([&] { return process_state(pid_of("low" + std::to_string(i))) == 'T'; }, 30s))
        << "low" << i << " " << process_state(pid_of("low" + std::to_string(i)));
  const std::string third = pid_of("low" + std::to_string(kept[0]));
  EXPECT_NE('T', process_state(third));
  EXPECT_NE('?', process_state(third));
  EXPECT_EQ(0, count_in_file(cm_log(), "Resume order for step")) << logs();

  // The high step ends; the suspended steps resume and go on.
  stop("high");
  ASSERT_TRUE(poll_until([&] { return ended(high); }, 60s)) << logs();
  for (int i : stopped) {
    EXPECT_TRUE(poll_until([&] {
      return count_in_file(schedd_log(), "Step " + low[i] + ": resumed; its processes go on.") == 1;
    }, 60s)) << logs();
    EXPECT_EQ(1, count_in_file(cm_log(), "Resume order for step " + low[i] + " queued")) << logs();
    EXPECT_TRUE(poll_until([&] {
      char s = process_state(pid_of("low" + std::to_string(i)));
      return s == 'S' || s == 'R';
    }, 30s)) << "low" << i << " " << process_state(pid_of("low" + std::to_string(i)));
  }
  for (int i = 0; i < 3; ++i) stop("low" + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll_until([&] { return ended(low[i]); }, 60s)) << low[i] << logs();
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + low[kept[0]] + ": preempted by"));
}

class BackfillPreemptVacate : public BackfillPreempt {
 protected:
  BackfillPreemptVacate() : BackfillPreempt("vacate") {}
};

// The vacate road: the two victims are vacated (their processes end) and go back to Idle; the
// high step starts once both are reported vacated, and after it ends they run again and
// complete; the third low step runs on throughout.
TEST_F(BackfillPreemptVacate, TwoLowStepsVacatedForAHighStepRunAgainAfterIt) {
  std::vector<std::string> low;
  ASSERT_TRUE(fill(low)) << logs();
  std::vector<std::string> first_pids;
  for (int i = 0; i < 3; ++i) first_pids.push_back(pid_of("low" + std::to_string(i)));
  const std::string high = submit("high", "high", 2);

  ASSERT_TRUE(poll_until([&] { return running(high); }, 90s)) << logs();
  EXPECT_EQ(1, count_in_file(cm_log(),
                             "BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=2, minimization=0, savings=1"))
      << logs();
  auto vacated = [&](int i) { return count_in_file(schedd_log(), "Step " + low[i] + ": vacate ordered by") > 0; };
  std::vector<int> gone, kept;
  for (int i = 0; i < 3; ++i) (vacated(i) ? gone : kept).push_back(i);
  ASSERT_EQ(2u, gone.size()) << logs();
  ASSERT_EQ(1u, kept.size());
  // The victims' processes ended; none of them runs again while the high step runs.
  for (int i : gone) {
    EXPECT_TRUE(poll_until([&] { return process_state(first_pids[i]) == '?'; }, 30s)) << "low" << i;
    EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + low[i] + ": running on all its")) << logs();
  }
  EXPECT_NE('?', process_state(first_pids[kept[0]]));

  stop("high");
  ASSERT_TRUE(poll_until([&] { return ended(high); }, 60s)) << logs();
  for (int i : gone)
    EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + low[i] + ": running on all its") == 2; },
                           60s))
        << low[i] << logs();
  for (int i = 0; i < 3; ++i) stop("low" + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(poll_until([&] { return ended(low[i]); }, 60s)) << low[i] << logs();
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + low[kept[0]] + ": running on all its"));
}

// A preemption whose victims do not come back (remove, system_hold, user_hold): two low
// steps get the schedd's terminate order (order: "remove" or "vacate") and their processes
// end, the third runs on, the high step starts; once it ends a probe low step runs on a
// machine the victims left, which they, queued before it, would have taken were they still
// runnable, and the victims never run again.
class BackfillPreemptGone : public BackfillPreempt, public ::testing::WithParamInterface<std::string> {
 protected:
  BackfillPreemptGone() : BackfillPreempt(GetParam()) {}

  void preemptedForGood() {
    const std::string order = GetParam() == "remove" ? "remove" : "vacate";
    std::vector<std::string> low;
    ASSERT_TRUE(fill(low)) << logs();
    std::vector<std::string> first_pids;
    for (int i = 0; i < 3; ++i) first_pids.push_back(pid_of("low" + std::to_string(i)));
    const std::string high = submit("high", "high", 2);

    ASSERT_TRUE(poll_until([&] { return running(high); }, 90s)) << logs();
    EXPECT_EQ(1, count_in_file(cm_log(),
                               "BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=2, minimization=0, savings=1"))
        << logs();
    std::vector<int> gone, kept;
    for (int i = 0; i < 3; ++i)
      (count_in_file(schedd_log(), "Step " + low[i] + ": " + order + " ordered by") > 0 ? gone : kept).push_back(i);
    ASSERT_EQ(2u, gone.size()) << logs();
    ASSERT_EQ(1u, kept.size());
    for (int i : gone)
      EXPECT_TRUE(poll_until([&] { return process_state(first_pids[i]) == '?'; }, 30s)) << "low" << i;
    EXPECT_NE('?', process_state(first_pids[kept[0]]));
    if (order == "remove")
      for (int i : gone)
        EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + low[i] + ": ended (JobRemoved") == 1; },
                               30s))
            << low[i] << logs();
    if (GetParam() == "user_hold")
      for (int i : gone)
        EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Step " + low[i] + " already on user hold") == 1; },
                               30s))
            << low[i] << logs();

    stop("high");
    ASSERT_TRUE(poll_until([&] { return ended(high); }, 60s)) << logs();
    const std::string probe = submit("probe", "low");
    ASSERT_TRUE(poll_until([&] { return running(probe); }, 60s)) << logs();
    for (int i : gone) EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + low[i] + ": running on all its")) << logs();
    stop("probe");
    stop("low" + std::to_string(kept[0]));
    EXPECT_TRUE(poll_until([&] { return ended(probe) && ended(low[kept[0]]); }, 60s)) << logs();
    for (int i : gone) EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + low[i] + ": running on all its")) << logs();
  }
};

TEST_P(BackfillPreemptGone, TwoLowStepsTakenForGoodForAHighStep) { preemptedForGood(); }

INSTANTIATE_TEST_SUITE_P(Methods, BackfillPreemptGone, ::testing::Values("remove", "system_hold", "user_hold"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A victim that completes before its preempt order takes effect: the schedd acknowledges the
// first preempt order it gets but carries it out only once the test has seen that victim
// complete (a test-only hold). The other victim is suspended; the completed one counts as
// gone, so the high step starts; the held order then finds nothing running and changes nothing.
class BackfillPreemptVictimEnds : public BackfillPreempt {
 protected:
  BackfillPreemptVictimEnds() { schedd_env_.push_back("VANTREL_TEST_HOLD_PREEMPT_ORDER=" + release()); }
  std::string release() const { return dir_.file("release_preempt_order"); }
};

TEST_F(BackfillPreemptVictimEnds, AVictimThatCompletesBeforeItsOrderLetsItsStarterStart) {
  std::vector<std::string> low;
  ASSERT_TRUE(fill(low)) << logs();
  const std::string high = submit("high", "high", 2);

  // The step whose order the schedd holds.
  int held = -1;
  ASSERT_TRUE(poll_until([&] {
    for (int i = 0; i < 3; ++i)
      if (count_in_file(schedd_log(), "PreemptJob: the order for step " + low[i] + " waits for") == 1) held = i;
    return held >= 0;
  }, 90s)) << logs();
  EXPECT_EQ(1, count_in_file(schedd_log(), "PreemptJob: the order for step")) << logs();
  stop("low" + std::to_string(held));
  ASSERT_TRUE(poll_until([&] { return running(high); }, 90s)) << logs();
  EXPECT_TRUE(ended(low[held])) << logs();
  EXPECT_EQ(1, count_in_file(cm_log(), "BF PR: terminateSuccessEventHandler(" + low[held] + ")")) << logs();
  std::vector<int> stopped;
  for (int i = 0; i < 3; ++i)
    if (preempted(low[i])) stopped.push_back(i);
  ASSERT_EQ(1u, stopped.size()) << logs();
  EXPECT_NE(held, stopped[0]);
  EXPECT_TRUE(poll_until([&] { return process_state(pid_of("low" + std::to_string(stopped[0]))) == 'T'; }, 30s));

  ASSERT_TRUE(write_file(release(), ""));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "PreemptJob: the held order for step " + low[held] + " goes on: ") == 1;
  }, 30s)) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + low[held] + ": preempted by")) << logs();
}

// A victim chosen while it is still Starting: the schedd holds the third low step's started
// report (a test-only hold), so the central manager has it Starting when a high step needing
// all three machines arrives. The two running steps get their orders at once; the Starting one
// waits on the to-be-preempted list and gets its order at its started report, after which the
// high step starts.
class BackfillPreemptStarting : public BackfillPreempt {
 protected:
  // The third job of a fresh schedd is localhost.3.
  BackfillPreemptStarting() { schedd_env_.push_back("VANTREL_TEST_HOLD_STARTED=localhost.3.0:" + release()); }
  std::string release() const { return dir_.file("release_started"); }
};

TEST_F(BackfillPreemptStarting, AVictimChosenWhileStartingGetsItsOrderAtItsStartedReport) {
  std::vector<std::string> low;
  for (int i = 0; i < 3; ++i) low.push_back(submit("low" + std::to_string(i), "low"));
  ASSERT_EQ(low[2], "localhost.3.0");
  ASSERT_TRUE(poll_until([&] {
    return running(low[0]) && running(low[1]) &&
           count_in_file(schedd_log(), "JobStarted: the report of step localhost.3.0 waits for") == 1;
  }, 60s)) << logs();
  const std::string high = submit("high", "high", 3);

  // The two running victims are suspended; the Starting one has no order yet.
  ASSERT_TRUE(poll_until([&] { return preempted(low[0]) && preempted(low[1]); }, 90s)) << logs();
  EXPECT_EQ(0, count_in_file(cm_log(), "Preempt order (method 0) for step " + low[2])) << logs();
  EXPECT_FALSE(preempted(low[2]));
  EXPECT_FALSE(running(high));

  ASSERT_TRUE(write_file(release(), ""));
  ASSERT_TRUE(poll_until([&] { return running(high); }, 90s)) << logs();
  EXPECT_EQ(1, count_in_file(cm_log(), "BF PR: startSuccessEventHandler() will preempt " + low[2])) << logs();
  EXPECT_EQ(1, count_in_file(cm_log(), "Preempt order (method 0) for step " + low[2] + " queued")) << logs();
  EXPECT_TRUE(preempted(low[2])) << logs();
  EXPECT_TRUE(poll_until([&] { return process_state(pid_of("low2")) == 'T'; }, 30s)) << process_state(pid_of("low2"));
}

}  // namespace
