// A scale-across step over two clusters of the loopback (tests/harness/ClusterSet.h), end to
// end: main (the scale-across main cluster, 2 machines) and east (a local cluster, 3
// machines). A step submitted with vtsubmit -S on main is distributed to east, placed there,
// and started by both clusters: main with 110 to its schedd, east with 109 to main's schedd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ScaleAcrossRoad : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossRoad() {
    negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG";
    // Only the backfill scheduler schedules a step over clusters.
    const std::string backfill = "SCHEDULER_TYPE = BACKFILL\n";
    specs_ = {{"main", true, true, 2, backfill, ""}, {"east", false, true, 3, backfill, ""}};
  }
  std::string logs() {
    std::string s;
    for (const char* c : {"main", "east"})
      s += std::string("---- ") + c + "'s central manager\n" + read_file(cm_log(c)) + "\n---- " + c +
           "'s schedd\n" + read_file(schedd_log(c)) + "\n---- " + c + "'s startds\n" + read_file(file(c, "log/StartLog"));
    return s;
  }
  bool logged(const std::string& f, const std::string& text, std::chrono::milliseconds bound = 90s) {
    return poll_until([&] { return count_in_file(f, text) >= 1; }, bound);
  }
  // vtq -l of the step on main: the line of its status.
  std::string status_of(const std::string& step) {
    std::string said;
    run_as("main", "", VT_VTQ_PATH, {"-l", step}, said);
    size_t at = said.find("Status: ");
    return at == std::string::npos ? said : said.substr(at, said.find('\n', at) - at);
  }
};

// How far the road runs: distribution, arrival, the synchronised passes, the placement of
// the step's 3 nodes on east (main's central manager places no node on its own cluster's
// machines), main's start of its share with 110, which runs on main's startd, and east's
// start with 109 to main's schedd, believed there as east's central manager and refused,
// since a share on another cluster's startds is not run yet.
TEST_F(ScaleAcrossRoad, AStepPlacedOnEastIsStartedByBothClusters) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  const std::string out = file("main", "jobs/road.txt");
  const std::string go = file("main", "jobs/go");
  std::string said;
  // Each task writes its number and machines, then waits until the test has seen the step
  // running. A step of more nodes than main has machines: its nodes are other clusters'.
  ASSERT_EQ(0, submit("main", "road.cmd",
                      "#!/bin/sh\n# @ job_type = parallel\n# @ node = 3\n# @ tasks_per_node = 1\n"
                      "# @ wall_clock_limit = 600\n# @ queue\n"
                      "echo $VT_TASK_ID $VT_MACHINE_LIST >> " + out + "\nwhile [ ! -e " + go +
                          " ]; do sleep 0.1; done\nexit $VT_TASK_ID\n",
                      said, {"-S"}))
      << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  const std::string step = "main1.1.0";

  ASSERT_TRUE(logged(cm_log("east"), "SA: Step " + step + " arrived\n")) << logs();
  // East offers its three machines (another cluster's schedd limits no step here); main places
  // the step there and orders its start.
  EXPECT_TRUE(logged(cm_log("main"), "SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to "
                                     "cluster east, tasks/nodes [3/3], start_time_delta 0\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "max_jobs_scheduled=0 is exceeded")) << logs();
  EXPECT_TRUE(logged(cm_log("east"), "SA: MetaOrderStartStep(" + step + ") dispatch_time = ")) << logs();
  // Main's share: 110 to its schedd, which runs it on main's startd.
  EXPECT_TRUE(logged(cm_log("main"), "Sent ScaleAcrossJobStart (110) to schedd on main1 for step " + step)) << logs();
  EXPECT_TRUE(logged(file("main", "log/StartLog"), "Step " + step + ": started ")) << logs();
  EXPECT_TRUE(poll_until([&] { return status_of(step) == "Status: Running"; }, 60s)) << status_of(step) << logs();
  // East's share: 109 with east's own name to main's schedd, from east's central manager.
  EXPECT_TRUE(logged(cm_log("east"), "Sent RemoteJobStart (109) to schedd on main1 for step " + step)) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "Unable to find local cluster information")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteJobStart: the start of step " + step + " dispatched at ")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "its share runs on the machines of cluster east, and a share on another "
                                         "cluster's startds is not available here.\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "RemoteJobStart (109) from")) << logs();
  EXPECT_EQ(0, count_in_file(file("east", "log/StartLog"), "Step " + step + ": started ")) << logs();

  // Main's share ends; its task exits 0.
  ASSERT_TRUE(write_file(go, ""));
  EXPECT_TRUE(logged(schedd_log("main"), "Step " + step + ": ended (JobCompleted, exit code 0).")) << logs();
}

}  // namespace
}  // namespace vt_test
