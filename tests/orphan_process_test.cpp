// A negotiator whose master is killed finds itself orphaned at its next check and stops in
// order (exit status 0), so that a master started again finds its ports free.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

TEST(OrphanProcess, ANegotiatorWhoseMasterIsKilledStopsInOrder) {
  // The negotiator left behind becomes this process's child, so its exit status can be read.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string d = dir.path();
  for (const char* sub : {"/log", "/spool", "/comm"}) ASSERT_EQ(mkdir((d + sub).c_str(), 0700), 0);
  std::string cfg;
  cfg += "MASTER_STREAM_PORT = " + std::to_string(free_port()) + "\n";
  cfg += "MASTER_DGRAM_PORT = " + std::to_string(free_port()) + "\n";
  cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) + "\n";
  cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(free_port()) + "\n";
  // The negotiation thread wakes every second: each wake checks on the master.
  cfg += "MAX_CM_CYCLE_DELAY = 1\nMIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_DEBUG = D_NEGOTIATE\n";
  cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n";
  cfg += "MASTER = " + std::string(VT_MASTER_PATH) + "\n";
  cfg += "MASTER_LOG = " + d + "/log/MasterLog\n";
  cfg += "NEGOTIATOR = " + std::string(VT_NEGOTIATOR_PATH) + "\n";
  cfg += "VANTREL_ADMIN = " + me() + "\n";
  cfg += "MUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n";
  cfg += "machine localhost {\n  central_manager = true\n  schedd_runs_here = false\n"
         "  startd_runs_here = false\n}\n";
  ASSERT_TRUE(write_file(dir.file("Vantrel_config"), cfg));
  ASSERT_TRUE(write_file(dir.file("Vantrel.cfg"),
                         "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
  std::string cm_log = dir.file("log/NegotiatorLog");

  Child master;
  ASSERT_TRUE(master.start(VT_MASTER_PATH, {"-f"}, {"VANTREL_CONFIG=" + dir.file("Vantrel.cfg")},
                           dir.file("master.out")));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log, "Vantrel_negotiator: started.") > 0 || !master.running(); },
                         60s) &&
              master.running())
      << read_file(dir.file("master.out")) << read_file(dir.file("log/MasterLog"));
  // Still there while its master is.
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log, "Dispatching event wait timed out") >= 2; }))
      << read_file(cm_log);
  EXPECT_EQ(count_in_file(cm_log, "is gone; stopping"), 0);

  // Whatever the master left to this process (nothing, once the test passes) is ended.
  struct Reap {
    ~Reap() {
      std::istringstream in(read_file("/proc/self/task/" + std::to_string(getpid()) + "/children"));
      for (int pid; in >> pid;) {
        char exe[4096];
        ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, n) != VT_NEGOTIATOR_PATH) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } reap;
  ASSERT_TRUE(master.signal(SIGKILL));
  ASSERT_TRUE(master.wait_exit(30s));
  pid_t negotiator = -1;
  int status = 0;
  ASSERT_TRUE(poll_until([&] {
    pid_t p = waitpid(-1, &status, WNOHANG);
    if (p > 0) negotiator = p;
    return p > 0;
  }, 30s))
      << read_file(cm_log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << read_file(cm_log);
  EXPECT_EQ(count_in_file(cm_log, "is gone; stopping"), 1) << read_file(cm_log);
  EXPECT_GT(count_in_file(cm_log, "Killed by SIGTERM"), 0) << read_file(cm_log);
  EXPECT_GT(negotiator, 0);
}

}  // namespace
