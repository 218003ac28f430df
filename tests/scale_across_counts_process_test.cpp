// The main cluster's counts of its scale-across steps over two clusters of the loopback
// (tests/harness/ClusterSet.h): main (the scale-across main cluster, 2 machines) and east (a
// local cluster, 3 machines). On main the class "road" allows 3 tasks at a time: a running
// step of 3 tasks holds them all, and the next step of that class starts only once the
// first has ended and given its tasks back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ScaleAcrossCounts : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossCounts() {
    negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG";
    const std::string backfill = "SCHEDULER_TYPE = BACKFILL\n";
    specs_ = {{"main", true, true, 2, backfill + "class road {\n  max_total_tasks = 3\n}\n", ""},
              {"east", false, true, 3, backfill + "class road {\n}\n", ""}};
  }
  std::string logs() {
    std::string s;
    for (const char* c : {"main", "east"})
      s += std::string("---- ") + c + "'s central manager\n" + read_file(cm_log(c)) + "\n---- " + c +
           "'s schedd\n" + read_file(schedd_log(c));
    return s;
  }
  bool logged(const std::string& f, const std::string& text, std::chrono::milliseconds bound = 90s) {
    return poll_until([&] { return count_in_file(f, text) >= 1; }, bound);
  }
  // vtsubmit -S on main of a step of class road, 3 nodes of one task: its tasks wait until
  // the file go.<name> exists, then exit 0.
  int submit_step(const std::string& name, std::string& said) {
    const std::string go = file("main", "jobs/go." + name);
    return submit("main", name + ".cmd",
                  "#!/bin/sh\n# @ job_type = parallel\n# @ class = road\n# @ node = 3\n# @ tasks_per_node = 1\n"
                  "# @ wall_clock_limit = 600\n# @ queue\n"
                  "while [ ! -e " + go + " ]; do sleep 0.1; done\nexit 0\n",
                  said, {"-S"});
  }
  std::string status_of(const std::string& step) {
    std::string said;
    run_as("main", "", VT_VTQ_PATH, {"-l", step}, said);
    size_t at = said.find("Status: ");
    return at == std::string::npos ? said : said.substr(at, said.find('\n', at) - at);
  }
};

TEST_F(ScaleAcrossCounts, AnEndedStepGivesItsTasksBackForTheNextOne) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit_step("first", said)) << said;
  const std::string first = "main1.1.0", second = "main1.2.0";
  ASSERT_TRUE(logged(cm_log("main"), "Sent ScaleAcrossJobStart (110) to schedd on main1 for step " + first)) << logs();
  ASSERT_TRUE(poll_until([&] { return status_of(first) == "Status: Running"; }, 90s)) << status_of(first) << logs();

  // The running step holds the class's 3 tasks: the second waits for them.
  ASSERT_EQ(0, submit_step("second", said)) << said;
  EXPECT_TRUE(logged(cm_log("main"),
                     "globalResource_check:: ClassRec road, max_total_tasks = 3, cur_total_tasks = 3.\n"))
      << logs();
  EXPECT_TRUE(logged(cm_log("main"), "Not enough class initiators to start step " + second +
                                         ", initiators available = 0, initiators needed = 3\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(cm_log("main"), "Sent ScaleAcrossJobStart (110) to schedd on main1 for step " + second))
      << logs();

  // The first ends: its tasks are given back and the second starts, runs and ends.
  ASSERT_TRUE(write_file(file("main", "jobs/go.first"), ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.", 120s))
      << logs();
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log("main"), "->COMPLETED(new)") >= 1; }, 90s)) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "Sent ScaleAcrossJobStart (110) to schedd on main1 for step " + second, 180s))
      << logs();
  EXPECT_TRUE(poll_until([&] { return status_of(second) == "Status: Running"; }, 90s)) << status_of(second) << logs();
  ASSERT_TRUE(write_file(file("main", "jobs/go.second"), ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Job main1.2: all its steps have ended; it leaves the spool.", 120s))
      << logs();
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log("main"), "->COMPLETED(new)") >= 2; }, 90s)) << logs();
}

}  // namespace
}  // namespace vt_test
