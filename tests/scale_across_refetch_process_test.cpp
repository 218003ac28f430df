// A scale-across local cluster that stops and comes back, on two clusters of the loopback
// (tests/harness/ClusterSet.h): main (the scale-across main cluster) and east (a local
// cluster). Stopped by its master, east tells main (186) and main marks it down; started
// again it makes contact, main marks it up and asks its schedd to fetch the jobs again for
// east (116): the schedd makes itself known to east's central manager again (180), which
// takes the copies in (181) and reports their arrival (172).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ScaleAcrossRefetch : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossRefetch() { negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG"; }
  std::string logs() {
    std::string s;
    for (const char* c : {"main", "east"})
      s += std::string("---- ") + c + "'s central manager\n" + read_file(cm_log(c)) + "\n---- " + c +
           "'s schedd\n" + read_file(schedd_log(c)) + "\n";
    return s;
  }
  bool logged(const std::string& f, const std::string& text, int times = 1) {
    return poll_until([&] { return count_in_file(f, text) >= times; }, 120s);
  }
  // Stops east (its notice marks it down on main) and starts it again; true once main
  // marked it up again (the times-th time).
  bool bounce_east(int times_up) {
    if (!stop_cluster("east")) return false;
    if (!logged(cm_log("main"), "Cluster east is marked DOWN.")) return false;
    std::string why;
    if (!restart_cluster("east", why)) {
      ADD_FAILURE() << why;
      return false;
    }
    return logged(cm_log("main"), "Cluster east is marked UP.", times_up);
  }
  const std::string arrived = "SA: Step main1.1.0 arrived\n";
};

// The copy on east of a running job (main's default scheduler runs it on main's machine):
// east's central manager loses it when it stops. Main's central manager sends a running step
// nowhere again; the refetch order it sends when east returns (116) is what brings the copy
// back: main's schedd answers it and resets itself at east's new central manager, which
// takes the copy in again and reports it.
TEST_F(ScaleAcrossRefetch, TheRefetchOrderBringsTheCopyBackToAReturningCluster) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  ASSERT_EQ(0, submit("main", "sa.cmd", "#!/bin/sh\n# @ queue\nsleep 600\n", said, {"-S"})) << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  ASSERT_TRUE(logged(cm_log("east"), arrived)) << logs();
  ASSERT_TRUE(logged(cm_log("main"), "VT: Step main1.1.0: STARTING from Schedd")) << logs();

  ASSERT_TRUE(bounce_east(2)) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RefetchJobs: the central manager asks for the jobs of cluster(s) east "
                                         "again.\n"))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RefetchJobs: schedd reset (180) queued to the central manager of cluster "
                                         "east.\n"))
      << logs();
  // East's new central manager holds the copy again and reports it.
  EXPECT_TRUE(logged(cm_log("east"), arrived, 2)) << logs();
  EXPECT_EQ(1, count_in_file(schedd_log("main"), "DistributeJob: job main1.1 is passed to cluster(s) east."))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "Transaction code 116")) << logs();
}

// Both clusters run the backfill scheduler, whose pass distributes the idle scale-across
// steps.
class ScaleAcrossReturn : public ScaleAcrossRefetch {
 protected:
  ScaleAcrossReturn() {
    const std::string backfill = "SCHEDULER_TYPE = BACKFILL\n";
    specs_ = {{"main", true, true, 1, backfill, ""}, {"east", false, true, 2, backfill, ""}};
  }
};

// A job submitted while east is down is not sent there; once east is back it is
// distributed to east, whose central manager takes the copy in and reports it.
TEST_F(ScaleAcrossReturn, AJobSubmittedWhileEastIsDownReachesEastWhenItReturns) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  ASSERT_TRUE(stop_cluster("east"));
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked DOWN.")) << logs();
  std::string said;
  // More nodes than main has machines: only east can give them.
  ASSERT_EQ(0, submit("main", "sa.cmd",
                      "#!/bin/sh\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                      "# @ wall_clock_limit = 600\n# @ queue\nsleep 600\n",
                      said, {"-S"}))
      << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);
  // Main's passes see the step and send it nowhere while east is down.
  const int passes = count_in_file(cm_log("main"), "SA: Distribute: step main1.1.0 is ready");
  ASSERT_TRUE(logged(cm_log("main"), "SA: Distribute: step main1.1.0 is ready", passes + 2)) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("main"), "SA: Distribute: job main1.1 to clusters")) << logs();

  std::string why;
  ASSERT_TRUE(restart_cluster("east", why)) << why;
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.", 2)) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "SA: Distribute: job main1.1 to clusters east \n")) << logs();
  EXPECT_TRUE(logged(cm_log("east"), arrived)) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "SA: post(), wake up main1.1.0\n")) << logs();
  // The refetch order that came with east's return was taken (no job was meant for east yet).
  EXPECT_TRUE(logged(schedd_log("main"), "RefetchJobs: the central manager asks for the jobs of cluster(s) east "
                                         "again.\n"))
      << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "Transaction code 116")) << logs();
}

}  // namespace
}  // namespace vt_test
