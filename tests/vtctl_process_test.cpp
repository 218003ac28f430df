// vtctl on a cluster of masters: localhost (127.0.0.1, central manager, schedd, startd),
// node2 (127.0.0.2, startd) and node3 (127.0.0.3), a configured machine where nothing
// runs and which the remote shell cannot reach. The remote shell is a stand-in that runs
// the command line as the named simulated host (VANTREL_MACHINE) and refuses node3; BIN
// holds a stand-in vtrctl that starts its host's master and records every call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/MasterRunCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class VtctlCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The caller's locale, which version and ckconfig pass on.
    setenv("LANG", "C.UTF-8", 1);
    const std::string bin = dir_.file("bin");
    ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
    // The remote shell: "<host> -n <words>", the words joined into one command line for sh,
    // as a remote shell does.
    ASSERT_TRUE(write_file(dir_.file("rsh"),
                           "#!/bin/sh\nhost=$1\nshift\n[ \"$1\" = -n ] && shift\n"
                           "printf '%s|%s\\n' \"$host\" \"$*\" >> " + dir_.file("rsh.log") + "\n"
                           "case $host in localhost|node2) ;; *) echo \"$host: unknown host\" >&2; exit 1;; esac\n"
                           "VANTREL_MACHINE=$host exec /bin/sh -c \"$*\"\n"));
    ASSERT_TRUE(write_file(bin + "/vtrctl",
                           "#!/bin/sh\nprintf '%s|%s\\n' \"$VANTREL_MACHINE\" \"$*\" >> " +
                               dir_.file("vtrctl.log") + "\n"
                           "case \"$*\" in *start*) exec " VT_MASTER_PATH " ;; esac\nexit 0\n"));
    for (const std::string& f : {dir_.file("rsh"), bin + "/vtrctl"})
      ASSERT_EQ(0, chmod(f.c_str(), 0700));
    for (const char* d : {"comm_node2", "comm_node3"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_TRUE(write_master_run_cluster(
        dir_, free_port(),
        "BIN = " + bin + "\nVT_RSH_COMMAND = " + dir_.file("rsh") +
            "\nMASTER_DEBUG = D_CONFIG\nclass short {\n  maxjobs = 10\n}\n"
            "machine node2 {\n  address = 127.0.0.2\n  COMM = " + dir_.file("comm_node2") + "\n}\n"
            "machine node3 {\n  address = 127.0.0.3\n  COMM = " + dir_.file("comm_node3") + "\n}\n",
        ""));
  }

  void TearDown() override {
    // The masters vtctl started run detached: each is stopped by the pid in its lock file.
    for (const char* lock : {"comm/Vantrel_master.lock", "comm_node2/Vantrel_master.lock"}) {
      pid_t pid = atoi(read_file(dir_.file(lock)).c_str());
      if (pid <= 1 || kill(pid, 0) != 0) continue;
      kill(pid, SIGTERM);
      if (!poll_until([&] { return kill(pid, 0) != 0; }, 60s)) kill(pid, SIGKILL);
    }
  }

  // vtctl with args as the test user on localhost: its exit status, its output in said.
  int vtctl(const std::vector<std::string>& args, std::string& said) {
    const std::string out = dir_.file("vtctl.out");
    Child c;
    if (!c.start(VT_VTCTL_PATH, args,
                 {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost"},
                 out))
      return -1;
    if (!c.wait_exit(120s)) return -2;
    said = read_file(out);
    return WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -3;
  }

  int started() { return count_in_file(master_log(), "Vantrel_master: started."); }
  int got(const std::string& what) { return count_in_file(master_log(), "Got " + what + " command from"); }
  bool master_runs(const char* lock) {
    pid_t pid = atoi(read_file(dir_.file(lock)).c_str());
    return pid > 1 && kill(pid, 0) == 0;
  }
  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string diagnostics() const {
    return "--- rsh ---\n" + read_file(dir_.file("rsh.log")) + "--- vtrctl ---\n" +
           read_file(dir_.file("vtrctl.log")) + "--- masters ---\n" + read_file(master_log());
  }

  TempDir dir_{"vt_vtctl"};
};

}  // namespace

TEST_F(VtctlCluster, StartThroughTheRemoteShellThenEveryKeywordReachesTheMastersAndAFailingHostCounts) {
  std::string said;
  // This host's master is started directly; it detaches once it serves.
  ASSERT_EQ(0, vtctl({"start"}, said)) << said << diagnostics();
  EXPECT_NE(said.find("vtctl: Attempting to start Vantrel on host localhost\n"), std::string::npos) << said;
  ASSERT_TRUE(poll_until([&] { return started() == 1; }, 60s)) << diagnostics();

  // node2's through the remote shell and its own vtrctl: -h and its host are not passed on,
  // -q and the keyword's words are, each word quoted for the remote shell.
  ASSERT_EQ(0, vtctl({"-q", "-h", "node2", "start"}, said)) << said << diagnostics();
  EXPECT_EQ(std::string::npos, said.find("vtctl:")) << said;
  ASSERT_TRUE(poll_until([&] { return started() == 2; }, 60s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("rsh.log"), "node2|" + dir_.file("bin") + "/vtrctl -q start\n"))
      << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "node2|-q start\n")) << diagnostics();
  EXPECT_TRUE(master_runs("comm_node2/Vantrel_master.lock"));

  // ckconfig runs the master's check on the host with the caller's LANG, an assignment word
  // the remote shell reads as such.
  EXPECT_EQ(0, vtctl({"-h", "node2", "ckconfig"}, said)) << said;
  EXPECT_EQ(1, count_in_file(dir_.file("rsh.log"), std::string("node2|LANG=C.UTF-8 ") + VT_MASTER_PATH + " -c\n"))
      << diagnostics();

  // node3 cannot be reached: not started, and the run says so in its status.
  EXPECT_EQ(1, vtctl({"-h", "node3", "start"}, said)) << said;
  EXPECT_NE(said.find("vtctl: Not starting Vantrel on node3.\n"), std::string::npos) << said;

  // -g asks the central manager for the cluster's machines: those whose startds report,
  // not node3. Drain: this host's vtrctl first (-g drain), then each master.
  for (const char* m : {"localhost", "node2"})
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/NegotiatorLog"),
                           std::string("Marking startd available in machine object for ") + m + "\n") > 0;
    }, 60s)) << m << "\n" << diagnostics();
  EXPECT_EQ(0, vtctl({"-g", "drain"}, said)) << said;
  for (const char* h : {"localhost", "node2"})
    EXPECT_NE(said.find(std::string("vtctl: Sent drain command to host ") + h + "\n"), std::string::npos) << said;
  // node3's master does not answer: the run fails, after the hosts before it.
  EXPECT_EQ(1, vtctl({"-h", "node3", "drain"}, said)) << said;
  EXPECT_NE(said.find("vtctl: 2512-183 Error occurred sending drain command to node3\n"), std::string::npos)
      << said;
  EXPECT_TRUE(poll_until([&] { return got("DRAIN") == 2; }, 30s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|-g drain\n")) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|-h node3 drain\n")) << diagnostics();

  // A class drain of one host, then its resume; a class the configuration does not name is
  // refused with 22 before anything is sent.
  EXPECT_EQ(22, vtctl({"-h", "node2", "drain", "startd", "long"}, said)) << said;
  EXPECT_NE(said.find("class long is not a class of the configuration"), std::string::npos) << said;
  EXPECT_EQ(0, vtctl({"-h", "node2", "drain", "startd", "short"}, said)) << said;
  EXPECT_EQ(0, vtctl({"-h", "node2", "resume", "startd", "short"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return got("DRAINCLASS") == 1 && got("RESUMECLASS") == 1; }, 30s))
      << diagnostics();

  // Resume and reconfig on every host; drain schedd sends no control request at all.
  EXPECT_EQ(0, vtctl({"-g", "resume"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return got("RESUME") == 2; }, 30s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|-g resume\n")) << diagnostics();
  EXPECT_EQ(0, vtctl({"drain", "schedd"}, said)) << said;
  EXPECT_EQ(1, count_in_file(dir_.file("vtrctl.log"), "localhost|drain\n")) << diagnostics();
  EXPECT_EQ(0, vtctl({"-g", "reconfig"}, said)) << said;
  EXPECT_TRUE(poll_until([&] { return got("RECONFIG") == 2; }, 30s)) << diagnostics();
  EXPECT_EQ(0, got("DRAINSCHEDD"));

  // Stop: both masters end.
  EXPECT_EQ(0, vtctl({"-g", "stop"}, said)) << said;
  EXPECT_TRUE(poll_until([&] {
    return !master_runs("comm/Vantrel_master.lock") && !master_runs("comm_node2/Vantrel_master.lock");
  }, 90s)) << diagnostics();
  EXPECT_EQ(2, got("SHUTDOWN")) << diagnostics();
}

// Without a vtrctl in BIN, drain and resume go to the masters alone, with a line that says
// the resource manager was skipped; a master that is not running fails the run.
TEST_F(VtctlCluster, DrainWithoutVtrctlSkipsItAndAStoppedMasterFails) {
  ASSERT_EQ(0, unlink(dir_.file("bin/vtrctl").c_str()));
  std::string said;
  EXPECT_EQ(1, vtctl({"drain"}, said)) << said;
  EXPECT_NE(said.find("vtrctl is not found: the resource manager is not sent drain."), std::string::npos)
      << said;
  EXPECT_NE(said.find("vtctl: 2512-183 Error occurred sending drain command to localhost\n"),
            std::string::npos) << said;
}
