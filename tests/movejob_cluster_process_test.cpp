// Two clusters on the loopback (tests/harness/ClusterSet.h), main on main1 and east on
// east1, one munged: vtmovejob -C east on main moves a held job through main's schedd to
// east's inbound schedd, which stores it with its owner; released there it runs, and main
// has dropped it. A move that east refuses (an excluded class) keeps the job on main, idle
// and schedulable again; a requester who is no administrator moves nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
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
#include "peers/schedd/ScheddMove.h"
#include "peers/schedd/ScheddRemote.h"
#include "tests/harness/ClusterSet.h"
#include "tests/harness/RemoteSubmitPeer.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class MoveClusters : public ClusterSet {
 protected:
  MoveClusters() {
    east_port_ = free_port();
    specs_ = {{"main", true, true, 1, "class forbidden {\n}\n", "  inbound_schedd_port = " + std::to_string(free_port()) + "\n"},
              {"east", false, true, 1, "class forbidden {\n}\n", "  inbound_schedd_port = " + std::to_string(east_port_) + "\n"}};
  }
  int east_inbound_port() const { return east_port_; }
  int east_port_ = 0;

  // A command of the cluster run as the named user (the jobs' owner when empty): its exit
  // status (-1 when it did not end) and what it said.
  int command(const std::string& cluster, const std::string& user, const std::string& program,
              const std::vector<std::string>& args, std::string& said) {
    return run_as(cluster, user, program, args, said);
  }

  // main's central manager shows the step (vtq -l) with this text.
  bool main_shows(const std::string& step, const std::string& text) {
    std::string said;
    return command("main", "", VT_VTQ_PATH, {"-l", step}, said) == 0 && said.find(text) != std::string::npos;
  }

  // Submits a user-held job on main that writes who ran it into mark; true once main's
  // central manager holds its step.
  bool submit_held(const std::string& extra, const std::string& mark) {
    std::string said;
    if (ClusterSet::submit("main", "held.cmd",
                           "#!/bin/sh\n# @ hold = user\n" + extra + "# @ queue\nid -un > " + mark + "\nexit 0\n",
                           said) != 0 ||
        said != "vtsubmit: The job \"main1.1\" has been submitted.\n") {
      ADD_FAILURE() << said << read_file(schedd_log("main"));
      return false;
    }
    return poll_until([&] { return main_shows("main1.1.0", "Status: User Hold"); }, 60s);
  }
};

TEST_F(MoveClusters, AMovedJobRunsOnTheOtherClusterAndIsGoneFromThisOne) {
  if (getuid() != 0) GTEST_SKIP() << "the commands run as the jobs' owner and as the administrator";
  const std::string mark = file("main", "jobs/who");
  ASSERT_TRUE(submit_held("", mark)) << read_file(cm_log("main"));

  // The jobs' owner is no administrator: nothing is asked of the schedd.
  std::string said;
  EXPECT_EQ(1, command("main", "", VT_VTMOVEJOB_PATH, {"-C", "east", "-j", "main1.1"}, said));
  EXPECT_EQ("vtmovejob: The central manager refused the request: only a Vantrel administrator may move a job.\n", said);
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "moving it to cluster east")) << read_file(schedd_log("main"));

  // The administrator (this test's user, root) moves it: nothing printed, exit 0.
  EXPECT_EQ(0, command("main", "root", VT_VTMOVEJOB_PATH, {"-C", "east", "-j", "main1.1"}, said)) << said;
  EXPECT_EQ("", said);
  ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log("main"), "Job main1.1: moved to cluster east, where it is east1.1;") == 1; },
                         60s))
      << read_file(schedd_log("main")) << read_file(schedd_log("east")) << read_file(cm_log("main"));
  // East stored it with its owner, proven by main's schedd; main's schedd drops it once its
  // central manager has taken the steps' end.
  EXPECT_EQ(1, count_in_file(schedd_log("east"), "RemoteSubmitJob: a job of " + owner_name() + " (uid " +
                                                      std::to_string(owner_uid()) + ") moved from cluster main"))
      << read_file(schedd_log("east"));
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("main"), "Job main1.1: all its steps have ended; it leaves the spool.") == 1; },
                         60s))
      << read_file(schedd_log("main"));
  // Main's central manager has ended the steps and no longer lists the job.
  EXPECT_TRUE(poll_until([&] {
    return command("main", "", VT_VTQ_PATH, {}, said) >= 0 && said.find("main1.1") == std::string::npos;
  }, 60s)) << said << read_file(cm_log("main"));
  EXPECT_EQ(1, count_in_file(schedd_log("main"), "Step main1.1.0: ended (JobRemoved: moved to cluster east as east1.1)."))
      << read_file(schedd_log("main"));

  // Released on east, it runs there, as its owner; main never started it.
  EXPECT_TRUE(poll_until([&] {
    return command("main", "", VT_VTHOLD_PATH, {"-X", "east", "-r", "east1.1.0"}, said) == 0;
  }, 60s)) << said;
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("east"), "Step east1.1.0: ended (JobCompleted, exit code 0).") == 1; },
                         60s))
      << read_file(schedd_log("east")) << read_file(cm_log("east"));
  EXPECT_EQ(owner_name() + "\n", read_file(mark));
  EXPECT_EQ(0, count_in_file(schedd_log("main"), "Step main1.1.0: ended (JobCompleted")) << read_file(schedd_log("main"));
}

class MoveClustersWithRules : public MoveClusters {
 protected:
  MoveClustersWithRules() { specs_[1].stanza += "  exclude_classes = forbidden\n"; }
};

TEST_F(MoveClustersWithRules, AMoveTheOtherClusterRefusesKeepsTheJobHereAndSchedulable) {
  if (getuid() != 0) GTEST_SKIP() << "the commands run as the jobs' owner and as the administrator";
  const std::string mark = file("main", "jobs/who");
  ASSERT_TRUE(submit_held("# @ class = forbidden\n", mark)) << read_file(cm_log("main"));
  std::string said;
  // Accepted by the central manager; the schedd's attempt is refused by east's rule.
  EXPECT_EQ(0, command("main", "root", VT_VTMOVEJOB_PATH, {"-C", "east", "-j", "main1.1"}, said)) << said;
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log("main"), "did not move job main1.1 to cluster east") == 1; }, 60s))
      << read_file(cm_log("main")) << read_file(schedd_log("main"));
  EXPECT_EQ(1, count_in_file(schedd_log("main"), "MoveJob: job main1.1 is not moved to cluster east: cluster east does "
                                                 "not take jobs of class forbidden from other clusters (exclude_classes)."))
      << read_file(schedd_log("main"));
  EXPECT_EQ(0, count_in_file(schedd_log("east"), "east1.1")) << read_file(schedd_log("east"));
  // Its steps are no longer being moved: a second request is taken (not 2512-388) and
  // refused the same way.
  EXPECT_EQ(0, command("main", "root", VT_VTMOVEJOB_PATH, {"-C", "east", "-j", "main1.1"}, said)) << said;
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log("main"), "did not move job main1.1 to cluster east") == 2; }, 60s))
      << read_file(cm_log("main"));
  EXPECT_EQ(0, count_in_file(cm_log("main"), "2512-388")) << read_file(cm_log("main"));
  EXPECT_TRUE(main_shows("main1.1.0", "Status: User Hold"));
  // Released, it runs here.
  EXPECT_EQ(0, command("main", "", VT_VTHOLD_PATH, {"-r", "main1.1.0"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log("main"), "Step main1.1.0: ended (JobCompleted, exit code 0).") == 1; },
                         60s))
      << read_file(schedd_log("main")) << read_file(cm_log("main"));
  EXPECT_EQ(owner_name() + "\n", read_file(mark));
}


// East's inbound port against a daemon of main's host (this test, as root, speaking for
// main1 from its address), each request a job record that names the owner: a move
// credential made by a user, or made for another cluster, is refused with its reason, a
// daemon's move credential for east stores the job as the owner it names (root excepted).
TEST_F(MoveClusters, TheInboundScheddTakesAMovedJobsOwnerOnlyFromADaemonsMoveCredential) {
  if (getuid() != 0) GTEST_SKIP() << "a daemon's credential needs root or the daemons' user";
  auto job_of = [](const std::string& owner) {
    JobFile f;
    VtError* errors = nullptr;
    EXPECT_EQ(0, f.parse("moved.cmd", "#!/bin/sh\n# @ hold = user\n# @ queue\nexit 0\n", errors));
    return f.buildJob(owner.c_str());
  };
  // A credential of uid with payload, made by the shared munged in a child of that uid.
  auto credential_of = [](uid_t uid, const std::string& payload) {
    int p[2];
    if (pipe(p) != 0) return std::string();
    pid_t pid = fork();
    if (pid == 0) {
      ::close(p[0]);
      if (uid != getuid() && setuid(uid) != 0) _exit(1);
      std::string c, err;
      if (PeerCredential::make(PrivateMunged::shared().socket(), payload, c, err) != 0) _exit(2);
      ssize_t w = ::write(p[1], c.data(), c.size());
      _exit(w == static_cast<ssize_t>(c.size()) ? 0 : 3);
    }
    ::close(p[1]);
    std::string c;
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) c.append(buf, static_cast<size_t>(n));
    ::close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << payload;
    return c;
  };
  auto ask = [&](const std::string& credential, Job* job, ScheddRemote::ForwardAnswer& a) {
    return remote_submit(host("main"), address(0), address(1), east_inbound_port(), "main", credential, job, a);
  };
  struct Case {
    const char* what;
    std::string credential, owner;
    int result;
    std::string message;
  } cases[] = {
      {"a user's move credential", credential_of(owner_uid(), ScheddMove::movePayload("east")), owner_name(), 1,
       "the moved job's credential is no daemon's made for a move to cluster east."},
      {"a daemon's move credential for another cluster", credential_of(0, ScheddMove::movePayload("west")),
       owner_name(), 1, "the requester's credential was not made for a request to cluster east."},
      {"a moved job of root", credential_of(0, ScheddMove::movePayload("east")), "root", 1,
       "a step may not run as root."},
      {"a daemon's move credential for east", credential_of(0, ScheddMove::movePayload("east")), owner_name(), 0, ""},
  };
  for (const Case& c : cases) {
    Job* job = job_of(c.owner);
    ScheddRemote::ForwardAnswer a;
    ASSERT_TRUE(ask(c.credential, job, a)) << c.what << read_file(schedd_log("east"));
    delete job;
    EXPECT_EQ(c.result, a.result) << c.what << ": " << a.message;
    EXPECT_EQ(0u, a.message.find(c.message)) << c.what << ": " << a.message;
  }
  // Only the last was stored, as its owner.
  EXPECT_EQ(1, count_in_file(schedd_log("east"), "RemoteSubmitJob: a job of " + owner_name() + " (uid " +
                                                      std::to_string(owner_uid()) + ") moved from cluster main"))
      << read_file(schedd_log("east"));
  EXPECT_EQ(1, count_in_file(schedd_log("east"), "Job east1.1 of " + owner_name())) << read_file(schedd_log("east"));
  EXPECT_EQ(0, count_in_file(schedd_log("east"), "east1.2")) << read_file(schedd_log("east"));
}

}  // namespace
