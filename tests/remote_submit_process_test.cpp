// Two clusters on the loopback (tests/harness/ClusterSet.h), main on main1 and east on
// east1, one munged: vtsubmit -X east on main goes through main's outbound schedd to east's
// inbound schedd, which proves the submitter from the credential the job carries, spools it
// as that user and runs it; east's exclude lists refuse a job (nothing is queued) and a
// user's commands; vtq -X (its listing and -s, the step analysis from east's central
// manager) and vtcancel -X act on east's central manager as the user who runs them, vtq -x
// and -w are refused with -X, a cluster that does not answer is named; east's inbound schedd refuses a request that names the wrong cluster or carries a
// credential of another use.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/JobFile.h"
#include "client/RemoteCluster.h"
#include "core/VtStream.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "peers/schedd/ScheddRemote.h"
#include "tests/harness/ClusterSet.h"
#include "tests/harness/RemoteSubmitPeer.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class TwoClusters : public ClusterSet {
 protected:
  TwoClusters() {
    // Each inbound schedd on a port of its own (every configuration names both).
    east_port_ = free_port();
    specs_ = {{"main", true, true, 1, "class forbidden {\n}\n", "  inbound_schedd_port = " + std::to_string(free_port()) + "\n"},
              {"east", false, true, 1, "class forbidden {\n}\n", "  inbound_schedd_port = " + std::to_string(east_port_) + "\n"}};
  }

  // vtsubmit with args, as the jobs' owner on main.
  int submit(const std::vector<std::string>& args, const std::string& name, const std::string& text,
             std::string& said) {
    return ClusterSet::submit("main", name, text, said, args);
  }

  // A command of main run as the named user (the jobs' owner when empty): its exit status
  // (-1 when it did not end) and what it said.
  int command(const std::string& user, const std::string& program, const std::vector<std::string>& args,
              std::string& said) {
    return run_as("main", user, program, args, said);
  }

  int east_port_ = 0;
};

TEST_F(TwoClusters, ARemoteSubmissionRunsOnTheOtherClusterAsItsSubmitter) {
  std::string said;
  const std::string mark = file("main", "jobs/who");
  ASSERT_EQ(0, submit({"-X", "east"}, "there.cmd", "#!/bin/sh\n# @ queue\nid -un > " + mark + "\nexit 0\n", said))
      << said << read_file(schedd_log("main")) << read_file(schedd_log("east"));
  EXPECT_EQ("vtsubmit: The job \"east1.1\" has been submitted.\n", said);
  // It ran on east, as the user who submitted it on main.
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("east"), "Step east1.1.0: ended (JobCompleted, exit code 0).") == 1; },
                         60s))
      << read_file(schedd_log("east"));
  EXPECT_EQ(owner_name() + "\n", read_file(mark));
  EXPECT_EQ(1, count_in_file(schedd_log("east"), "RemoteSubmitJob: a job of " + owner_name() + " (uid " +
                                                      std::to_string(owner_uid()) + ") from cluster main"))
      << read_file(schedd_log("east"));
  // Main queued nothing of its own.
  EXPECT_EQ(1, count_in_file(schedd_log("main"), "RemoteSubmitJob: job for cluster east queued by the inbound schedd east1 as east1.1."))
      << read_file(schedd_log("main"));
  EXPECT_EQ(0, count_in_file(cm_log("main"), "main1.1")) << read_file(cm_log("main"));
}

TEST_F(TwoClusters, AClusterThatIsNotConfiguredOrSeveralClustersAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"-X", "west"}, "cluster west is not configured (no multicluster stanza names it)."},
      {{"-X", "east", "main"}, "a list of several clusters needs the choice of a cluster (CLUSTER_METRIC), which is "
                               "not available; name one cluster."},
  };
  for (const Case& c : cases) {
    std::string said;
    EXPECT_NE(0, submit(c.args, "nowhere.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", said));
    EXPECT_EQ("vtsubmit: The schedd refused the job: " + c.why + "\n"
              "vtsubmit: 2512-051 This job has not been submitted to Vantrel.\n",
              said);
  }
  EXPECT_EQ(0, count_in_file(schedd_log("east"), "RemoteSubmitJob")) << read_file(schedd_log("east"));
}

// vtq -X east shows east's job; vtcancel -X east is refused to another user and cancels the
// job for its owner: each acts on east's central manager as the user who runs it on main.
TEST_F(TwoClusters, CommandsActOnTheOtherClusterAsTheirRequester) {
  if (getuid() != 0) GTEST_SKIP() << "the commands run as two users";
  std::string said;
  ASSERT_EQ(0, submit({"-X", "east"}, "held.cmd", "#!/bin/sh\n# @ hold = user\n# @ queue\nexit 0\n", said)) << said;
  ASSERT_EQ("vtsubmit: The job \"east1.1\" has been submitted.\n", said);
  // East's central manager has it once east's schedd has handed it over.
  int rc = -1;
  EXPECT_TRUE(poll_until([&] {
    rc = command("", VT_VTQ_PATH, {"-X", "east"}, said);
    return rc == 0 && said.find("east1.1.0") != std::string::npos;
  }, 60s)) << rc << said << read_file(schedd_log("main")) << read_file(schedd_log("east"));
  EXPECT_EQ(0u, said.find("===== Cluster east =====\n\n")) << said;
  EXPECT_NE(std::string::npos, said.find(owner_name())) << said;
  // "all": this cluster, then east, each under its banner.
  EXPECT_EQ(0, command("", VT_VTQ_PATH, {"-X", "all"}, said)) << said;
  const size_t at_main = said.find("===== Cluster main =====\n"), at_east = said.find("===== Cluster east =====\n");
  EXPECT_EQ(0u, at_main) << said;
  ASSERT_NE(std::string::npos, at_east) << said;
  EXPECT_NE(std::string::npos, said.find("east1.1.0", at_east)) << said;
  // East's machines and classes, under east's banner.
  EXPECT_EQ(0, command("", VT_VTSTATUS_PATH, {"-X", "east"}, said)) << "[" << said << "]";
  EXPECT_EQ(0u, said.find("=================== Cluster east ====================================\n\n")) << said;
  EXPECT_NE(std::string::npos, said.find(host("east"))) << said;
  EXPECT_EQ(std::string::npos, said.find(host("main"))) << said;
  EXPECT_EQ(0, command("", VT_VTCLASS_PATH, {"-X", "east"}, said)) << said;
  EXPECT_EQ(0u, said.find("=================== Cluster east ====================================\n\n")) << said;
  EXPECT_NE(std::string::npos, said.find("forbidden")) << said;
  // Main's own queue does not hold it.
  EXPECT_EQ(0, command("", VT_VTQ_PATH, {}, said));
  EXPECT_EQ(std::string::npos, said.find("east1.1")) << said;

  EXPECT_EQ(1, command("daemon", VT_VTCANCEL_PATH, {"-X", "east", "east1.1.0"}, said));
  EXPECT_EQ("vtcancel: You are not authorized to issue this command. Only the owner of the job or the Vantrel "
            "administrator may issue the vtcancel command.\n"
            "vtcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
            said);
  EXPECT_EQ(0, command("", VT_VTCANCEL_PATH, {"-X", "east", "east1.1.0"}, said)) << said;
  EXPECT_EQ("vtcancel: Cancel command has been sent to the central manager.\n", said);
  EXPECT_TRUE(poll_until([&] {
    return command("", VT_VTQ_PATH, {"-X", "east"}, said) == 0 && said.find("east1.1.0") == std::string::npos;
  }, 60s)) << said << read_file(cm_log("east"));
  // The requests reached east's central manager through the two schedds, as their users.
  EXPECT_EQ(1, count_in_file(schedd_log("east"), "RemoteRelay: daemon (uid 1) of cluster main")) << read_file(schedd_log("east"));
  EXPECT_LE(3, count_in_file(schedd_log("east"), "RemoteRelay: " + owner_name() + " (uid " + std::to_string(owner_uid()) +
                                                      ") of cluster main"));
}

// vtprio, vtmodify and vthold -X east change east's held job for its owner; released, it
// runs there.
TEST_F(TwoClusters, TheOwnersChangesReachTheOtherCluster) {
  if (getuid() != 0) GTEST_SKIP() << "the commands run as the jobs' owner";
  std::string said;
  ASSERT_EQ(0, submit({"-X", "east"}, "held.cmd", "#!/bin/sh\n# @ hold = user\n# @ queue\nexit 0\n", said)) << said;
  ASSERT_TRUE(poll_until([&] {
    return command("", VT_VTQ_PATH, {"-X", "east"}, said) == 0 && said.find("east1.1.0") != std::string::npos;
  }, 60s)) << said;
  EXPECT_EQ(0, command("", VT_VTPRIO_PATH, {"-X", "east", "-p", "80", "east1.1.0"}, said)) << said;
  EXPECT_EQ(0, command("", VT_VTMODIFY_PATH, {"-X", "east", "-c", "1", "east1.1.0"}, said)) << said;
  EXPECT_EQ(0, command("", VT_VTHOLD_PATH, {"-X", "east", "-r", "east1.1.0"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("east"), "Step east1.1.0: ended (JobCompleted, exit code 0).") == 1; },
                         60s))
      << read_file(schedd_log("east")) << read_file(cm_log("east"));
}

// vtq -s -X east: east's central manager's view of a step queued there, asked through the
// schedds as the user who runs it; with "all" this cluster answers first. -x and -w with -X
// are refused before anything is asked.
TEST_F(TwoClusters, TheStepAnalysisAsksTheOtherCluster) {
  std::string said;
  ASSERT_EQ(0, submit({"-X", "east"}, "nowhere.cmd",
                      "#!/bin/sh\n# @ requirements = (Machine == \"no_such_machine\")\n# @ queue\nexit 0\n", said))
      << said;
  ASSERT_EQ("vtsubmit: The job \"east1.1\" has been submitted.\n", said);
  const std::string east_view =
      "===== Cluster east =====\n\n\n===== EVALUATIONS FOR JOB STEP east1.1.0 =====\n\n"
      "Step state                       : Idle\n";
  int rc = -1;
  // East's central manager has the step once east's schedd has handed it over.
  EXPECT_TRUE(poll_until([&] {
    rc = command("", VT_VTQ_PATH, {"-s", "-X", "east", "-j", "east1.1.0"}, said);
    return rc == 0 && said.find(east_view) == 0;
  }, 60s)) << rc << "[" << said << "]" << read_file(schedd_log("east")) << read_file(cm_log("east"));
  // The machine-by-machine part judges by this cluster's configuration: not for east's steps.
  EXPECT_EQ(std::string::npos, said.find("The requirements expression")) << said;
  const int relayed = count_in_file(schedd_log("east"), "RemoteRelay: " + owner_name() + " (uid " +
                                                             std::to_string(owner_uid()) + ") of cluster main");
  EXPECT_LE(1, relayed) << read_file(schedd_log("east"));

  // With -l each step's long listing from east comes before its banner.
  EXPECT_EQ(0, command("", VT_VTQ_PATH, {"-s", "-l", "-X", "east", "-j", "east1.1.0"}, said)) << said;
  const size_t long_at = said.find("===== Job Step east1.1.0 =====\n");
  EXPECT_NE(std::string::npos, long_at) << said;
  EXPECT_LT(long_at, said.find("===== EVALUATIONS FOR JOB STEP east1.1.0 =====")) << said;
  EXPECT_NE(std::string::npos, said.find("Owner: " + owner_name() + "\n")) << said;

  EXPECT_EQ(0, command("", VT_VTQ_PATH, {"-X", "all", "-s", "east1.1.0"}, said)) << said;
  EXPECT_EQ(0u, said.find("===== Cluster main =====\n\nvtq: There is currently no job status to report.\n\n\n" +
                          east_view))
      << "[" << said << "]";

  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x", "-X", "east"},
                                               std::vector<std::string>{"-X", "east", "-w"}}) {
    EXPECT_EQ(1, command("", VT_VTQ_PATH, args, said)) << args[0];
    EXPECT_EQ("vtq: 2512-038 The -X option and the -x or -w option are not compatible.\n", said) << args[0];
  }
  EXPECT_EQ(relayed + 2, count_in_file(schedd_log("east"), "RemoteRelay: " + owner_name() + " (uid " +
                                                                 std::to_string(owner_uid()) + ") of cluster main"))
      << read_file(schedd_log("east"));
}

// A cluster that does not answer: the command names it, and a later cycle still runs.
TEST_F(TwoClusters, AClusterThatDoesNotAnswerIsNamed) {
  ASSERT_TRUE(stop_cluster("east"));
  std::string said;
  const std::string east_down = "===== Cluster east =====\n\nvtq: 2512-304 An error occurred while receiving data "
                                "from the Vantrel_negotiator daemon in cluster east.\n";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"-X", "east"}, east_down},
      {{"-s", "-X", "east", "-j", "east1.1.0"}, east_down},
      {{"-s", "east1.1.0", "-X", "east", "main"},
       east_down + "\n\n===== Cluster main =====\n\nvtq: There is currently no job status to report.\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(1, command("", VT_VTQ_PATH, c.args, said)) << c.args[0] << said;
    EXPECT_EQ(c.said, said) << c.args[0];
  }
  EXPECT_EQ(1, command("", VT_VTSTATUS_PATH, {"-X", "east"}, said));
  EXPECT_EQ("=================== Cluster east ====================================\n\nvtstatus: 2512-304 An error "
            "occurred while receiving data from the Vantrel_negotiator daemon in cluster east.\n",
            said);
}

class TwoClustersWithRules : public TwoClusters {
 protected:
  TwoClustersWithRules() { specs_[1].stanza += "  exclude_classes = forbidden\n  exclude_users = daemon\n"; }
};

TEST_F(TwoClustersWithRules, AJobOfAnExcludedClassIsRefusedAndNothingIsQueued) {
  std::string said;
  EXPECT_NE(0, submit({"-X", "east"}, "banned.cmd", "#!/bin/sh\n# @ class = forbidden\n# @ queue\nexit 0\n", said));
  EXPECT_EQ("vtsubmit: The schedd refused the job: cluster east does not take jobs of class forbidden from other "
            "clusters (exclude_classes).\n"
            "vtsubmit: 2512-051 This job has not been submitted to Vantrel.\n",
            said);
  // East numbered nothing: the next job is its first.
  ASSERT_EQ(0, submit({"-X", "east"}, "fine.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", said)) << said;
  EXPECT_EQ("vtsubmit: The job \"east1.1\" has been submitted.\n", said);
  // An excluded user's command does not reach east's central manager.
  EXPECT_EQ(1, command("daemon", VT_VTQ_PATH, {"-X", "east"}, said));
  EXPECT_EQ("===== Cluster east =====\n\nvtq: 2512-304 An error occurred while receiving data from the "
            "Vantrel_negotiator daemon in cluster east.\n",
            said);
  EXPECT_EQ(1, count_in_file(schedd_log("east"), "RemoteRelay from cluster main refused: cluster east does not take "
                                                 "jobs of user daemon from other clusters (exclude_users)."))
      << read_file(schedd_log("east"));
}

// East's inbound port against a daemon of main's host (this test, as root, with a credential
// for main1 from its address): a request naming another cluster than the sender's, a credential made for
// another cluster and a replayed one are refused, each with its reason; nothing is queued.
TEST_F(TwoClusters, TheInboundScheddChecksTheSenderAndTheCredential) {
  if (getuid() != 0) GTEST_SKIP() << "a daemon's credential needs root or the daemons' user";
  JobFile f;
  VtError* errors = nullptr;
  ASSERT_EQ(0, f.parse("forged.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", errors));
  Job* job = f.buildJob("root");
  auto ask = [&](const std::string& sender, const std::string& credential, ScheddRemote::ForwardAnswer& a) {
    // A daemon of main1, from its address.
    return remote_submit(host("main"), address(0), address(1), east_port_, sender, credential, job, a);
  };
  auto credential = [](const std::string& payload) {
    std::string c, err;
    EXPECT_EQ(0, PeerCredential::make(PrivateMunged::shared().socket(), payload, c, err)) << err;
    return c;
  };
  const std::string good = credential(remoteRequestPayload("east"));
  struct Case {
    const char* what;
    std::string sender, credential;
    std::string message;
  } cases[] = {
      {"another sender cluster", "west", credential(remoteRequestPayload("east")),
       "the request names cluster west, but its sender main1 is an outbound schedd of cluster main."},
      {"a credential for another cluster", "main", credential(remoteRequestPayload("west")),
       "the requester's credential was not made for a request to cluster east."},
      {"a machine credential", "main", credential(host("main")),
       "the requester's credential was not made for a request to cluster east."},
      {"the submitter is root", "main", good, "a step may not run as root."},
      {"a replayed credential", "main", good, "the requester's credential is refused: "},
  };
  for (const Case& c : cases) {
    ScheddRemote::ForwardAnswer a;
    ASSERT_TRUE(ask(c.sender, c.credential, a)) << c.what << read_file(schedd_log("east"));
    EXPECT_EQ(1, a.result) << c.what;
    EXPECT_EQ(0u, a.message.find(c.message)) << c.what << ": " << a.message;
  }
  delete job;
  EXPECT_EQ(0, count_in_file(schedd_log("east"), "east1.1")) << read_file(schedd_log("east"));
}

}  // namespace
