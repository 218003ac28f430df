// A scale-across job on two clusters of the loopback (tests/harness/ClusterSet.h): main (the
// scale-across main cluster) and east (a local cluster). Submitted with vtsubmit -S on main,
// its central manager orders main's schedd to distribute it (173); the schedd resets itself
// at east's central manager as east's remote schedd (180), answers east's send-all (181)
// with the job and its job maps and east's enable order (182); east takes the copy in and
// reports its arrival to main (172), where the step's arrival state for east is RECEIVED.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/harness/ClusterSet.h"

namespace vt_test {
namespace {

class ScaleAcrossClusters : public ClusterSet {
 protected:
  // D_CONFIG shares its bit with the scale-across lines.
  ScaleAcrossClusters() { negotiator_debug_ = "D_NEGOTIATE D_MUSTER D_CONFIG"; }
  std::string logs() {
    return read_file(cm_log("main")) + "\n---- main's schedd\n" + read_file(schedd_log("main")) +
           "\n---- east\n" + read_file(cm_log("east"));
  }
  bool logged(const std::string& file, const std::string& text) {
    return poll_until([&] { return count_in_file(file, text) >= 1; }, 60s);
  }
};

TEST_F(ScaleAcrossClusters, AJobSubmittedOnMainReachesEastAsADistributedCopy) {
  if (getuid() != 0) GTEST_SKIP() << "vtsubmit runs as the jobs' owner";
  ASSERT_TRUE(logged(cm_log("main"), "Cluster east is marked UP.")) << logs();
  std::string said;
  // It runs until the test has seen what it waits for, so that main's schedd holds it.
  const std::string go = file("main", "jobs/go");
  ASSERT_EQ(0, submit("main", "sa.cmd", "#!/bin/sh\n# @ queue\nwhile [ ! -e " + go + " ]; do sleep 0.1; done\n", said,
                      {"-S"}))
      << said;
  ASSERT_EQ("vtsubmit: The job \"main1.1\" has been submitted.\n", said);

  // Main's central manager distributes it; its schedd passes it on.
  EXPECT_TRUE(logged(cm_log("main"), "SA: Distribute: job main1.1 to clusters east \n")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "DistributeJob: job main1.1 is passed to cluster(s) east.")) << logs();
  EXPECT_TRUE(logged(schedd_log("main"),
                     "RemoteSendAllJobs: 1 scale-across job(s) sent to the central manager of cluster east."))
      << logs();
  EXPECT_TRUE(logged(schedd_log("main"), "RemoteEnableNegotiatorQueue: the central manager of cluster east took the "
                                         "jobs."))
      << logs();
  // East takes the copy in and reports it; main takes the report.
  EXPECT_TRUE(logged(cm_log("east"), "SA: Step main1.1.0 arrived\n")) << logs();
  EXPECT_TRUE(logged(cm_log("main"), "SA: post(), wake up main1.1.0\n")) << logs();
  // East asked in its own name, and main's schedd answered east alone.
  EXPECT_EQ(0, count_in_file(cm_log("east"), "runs no schedd")) << logs();
  EXPECT_EQ(0, count_in_file(cm_log("east"), "Unable to find local cluster information")) << logs();
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "DistributeFail")) << logs();
  EXPECT_TRUE(write_file(go, ""));
}

}  // namespace
}  // namespace vt_test
