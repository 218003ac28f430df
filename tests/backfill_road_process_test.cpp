// The backfill scheduler on real startds, for what only their reports make possible: CPU
// affinity on a machine whose startd reports the MCM-affinity support type with two MCMs, and
// a job that stages its data in and out around its application step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"
#include "client/VtQueryJobs.h"
#include "model/Job.h"
#include "model/Step.h"
#include "process/ApiProcess.h"

namespace {

using namespace vt_test;
using namespace std::chrono_literals;

class BackfillRoad : public Road {
 protected:
  BackfillRoad() {
    extra_config_ = "SCHEDULER_TYPE = BACKFILL\n";
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
  }
  void SetUp() override {
    // The daemons take the configuration they are given; this process reads the same one.
    unsetenv("VANTREL_CONFIG");
    Road::SetUp();
    if (HasFatalFailure()) return;
    setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
    ApiProcess::destroy();
    ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  }
  void TearDown() override {
    for (const std::string& r : releases_) write_file(r, "");
    Road::TearDown();
  }

  // The job id of the submitted file.
  std::string submit(const std::string& name, const std::string& text) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    return job_of(said);
  }
  bool running(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its") > 0;
  }
  bool ended(const std::string& step) { return count_in_file(schedd_log(), "Step " + step + ": ended (") > 0; }
  // A file the test writes to let a step end; written at the latest when the test ends.
  std::string release(const std::string& name) {
    releases_.push_back(jobs() + "/release." + name);
    return releases_.back();
  }
  static std::string wait_for(const std::string& file) {
    return "while [ ! -e " + file + " ]; do sleep 0.2; done\n";
  }
  // The messages the central manager keeps on the first step of the job ("" while it does
  // not know the job).
  std::string cm_messages(const std::string& job) {
    VtQueryJobs q;
    q.setRequest(VtQueryJobs::QUERY_JOBS_LIST, std::vector<std::string>{job}, 0, 0);
    int count = 0, error = 0;
    Job* j = q.getObjs(VtQueryJobs::VT_CENTRAL_MANAGER, nullptr, &count, &error);
    JobStepList::cursor_t cur = nullptr;
    Step* s = j ? j->getFirstStep(cur) : nullptr;
    string m;
    return s ? std::string(s->getMessages(m).c_str()) : std::string();
  }

  std::vector<std::string> releases_;
};

// node2's startd reports the MCM-affinity support type, 8 CPUs in two MCMs of four and starters
// enough for every task; the other machines report none.
class BackfillAffinity : public BackfillRoad {
 protected:
  BackfillAffinity() {
    // Counted CPUs: a task set takes a CPU of its own, none is shared.
    extra_config_ += "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
    machine_keywords_["node2"] = {
        {"cpus", "8"}, {"mcms", "2"}, {"max_starters", "12"}, {"rset_support", "RSET_MCM_AFFINITY"}};
  }
};

// A step of four tasks, each task within one MCM, runs on node2, the one machine whose startd
// reports the support type, and on no other.
TEST_F(BackfillAffinity, McmStepsRunWhereTheStartdReportsTheSupportType) {
  ASSERT_GT(count_in_file(dir_.file("log/StartLog"), "machine node2: 8 CPUs, 2 MCMs (RSET_MCM_AFFINITY)"), 0)
      << read_file(dir_.file("log/StartLog"));
  const std::string where = jobs() + "/where";
  const std::string fits =
      submit("fits.cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 4\n"
                         "# @ resources = ConsumableCpus(1)\n# @ rset = RSET_MCM_AFFINITY\n"
                         "# @ mcm_affinity_options = mcm_mem_req\n# @ wall_clock_limit = 600\n# @ queue\n"
                         "echo \"$VT_MACHINE_LIST\" > " + where + ".$VT_TASK_ID\n" + wait_for(release("fits")));
  ASSERT_TRUE(poll_until([&] { return running(fits + ".0"); }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return !read_file(where + ".3").empty(); }, 60s));
  for (int t = 0; t < 4; ++t) EXPECT_EQ("node2 node2 node2 node2\n", read_file(where + "." + std::to_string(t))) << t;
}

// Three steps of four tasks of a CPU each, each task within one MCM: two fill node2's eight
// CPUs, the third waits, refused for its affinity there, and starts on node2 when one of the
// two ends. The other machines, without the support type, take none of them. node2's
// startd reports again and again while the two run: their CPUs and ConsumableCpus stay
// counted across the reports.
TEST_F(BackfillAffinity, TheThirdMcmStepWaitsForTheAffinityAndStartsWhenOneEnds) {
  ASSERT_GT(count_in_file(dir_.file("log/StartLog"), "machine node2: 8 CPUs, 2 MCMs (RSET_MCM_AFFINITY)"), 0)
      << read_file(dir_.file("log/StartLog"));
  std::vector<std::string> jobs_, steps;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "mcm" + std::to_string(i);
    jobs_.push_back(submit(name + ".cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 4\n"
                                          "# @ resources = ConsumableCpus(1)\n# @ rset = RSET_MCM_AFFINITY\n"
                                          "# @ mcm_affinity_options = mcm_mem_req\n"
                                          "# @ wall_clock_limit = 600\n# @ queue\n" +
                                              wait_for(release(name))));
    steps.push_back(jobs_.back() + ".0");
  }
  auto count_running = [&] {
    int n = 0;
    for (const std::string& s : steps) n += running(s) ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(poll_until([&] { return count_running() == 2; }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  int waiting = 0;
  while (running(steps[static_cast<size_t>(waiting)])) ++waiting;
  const std::string affinity = "Machine node2 cannot be used: cannot meet the affinity requirement.\n";
  std::string said;
  EXPECT_TRUE(poll_until([&] { return (said = cm_messages(jobs_[static_cast<size_t>(waiting)])).find(affinity) !=
                                      std::string::npos; }, 60s))
      << said << read_file(cm_log());
  EXPECT_EQ(2, count_running()) << read_file(schedd_log());
  EXPECT_EQ(2, count_in_file(schedd_log(), ": 4 tasks on its 1 machines.")) << read_file(schedd_log());

  // One of the two ends: the waiting step takes its MCM.
  const int first = waiting == 0 ? 1 : 0;
  ASSERT_TRUE(write_file(releases_[static_cast<size_t>(first)], ""));
  ASSERT_TRUE(poll_until([&] { return ended(steps[static_cast<size_t>(first)]); }, 60s)) << read_file(schedd_log());
  EXPECT_TRUE(poll_until([&] { return running(steps[static_cast<size_t>(waiting)]); }, 60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_GT(count_in_file(schedd_log(), "Step " + steps[static_cast<size_t>(waiting)] + ": running on all its 1 machines."),
            0)
      << read_file(schedd_log());
}

// The staging steps' class and a data-staging starter on every machine.
class BackfillStaging : public BackfillRoad {
 protected:
  BackfillStaging() {
    extra_config_ += "class data_stage {\n}\n";
    for (const auto& machine : kMachines) machine_config_[machine.first] = "  max_dstg_starters = 1\n";
  }
};

// Inbound, application and outbound steps of one job: the inbound step starts now while the
// application waits in its schedule window; the application runs once the inbound step has
// ended, the outbound step only after the application.
TEST_F(BackfillStaging, InboundRunsFirstTheApplicationInItsWindowOutboundLast) {
  const std::string in = release("in"), app = release("app"), out = release("out");
  const std::string job =
      submit("staged.cmd", "#!/bin/sh\n# @ step_name = in\n# @ data_staging = inbound\n# @ dstg_node = master\n"
                           "# @ wall_clock_limit = 60\n# @ queue\n"
                           "# @ step_name = app\n# @ dependency = (in == 0)\n# @ wall_clock_limit = 60\n# @ queue\n"
                           "# @ step_name = out\n# @ dependency = (app >= 0)\n# @ data_staging = outbound\n"
                           "# @ dstg_node = master\n# @ wall_clock_limit = 60\n# @ queue\n"
                           "case \"$VT_STEP_ID\" in\n  *.0) " + wait_for(in) + "  ;;\n  *.1) " + wait_for(app) +
                               "  ;;\n  *.2) " + wait_for(out) + "  ;;\nesac\n");
  ASSERT_FALSE(job.empty());
  const std::string s_in = job + ".0", s_app = job + ".1", s_out = job + ".2";

  // The inbound step runs now; the application has its window in the future.
  ASSERT_TRUE(poll_until([&] { return running(s_in); }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), "DSTG: Scheduled step " + s_app + " at ") > 0; }, 60s))
      << read_file(cm_log());
  EXPECT_FALSE(running(s_app));
  EXPECT_FALSE(running(s_out));

  // The inbound step ends: the application runs, the outbound step still waits.
  ASSERT_TRUE(write_file(in, ""));
  ASSERT_TRUE(poll_until([&] { return running(s_app); }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(ended(s_in));
  EXPECT_FALSE(running(s_out));

  // The application ends: the outbound step runs last and ends.
  ASSERT_TRUE(write_file(app, ""));
  ASSERT_TRUE(poll_until([&] { return running(s_out); }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(ended(s_app));
  ASSERT_TRUE(write_file(out, ""));
  EXPECT_TRUE(poll_until([&] { return ended(s_out); }, 60s)) << read_file(schedd_log());
}

}  // namespace
