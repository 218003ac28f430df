// A schedd drained and resumed through its master's control requests (71), on one host run by
// a real Vantrel_master with its central manager, schedd and startd: drained, the schedd
// refuses new jobs (vtsubmit says why and fails), its running step goes on and its idle one
// waits; the central manager shows it Draining while it holds jobs and Drained once it holds
// none; it stays drained when its master restarts it, and a resume gives its jobs back to
// the central manager.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "client/VtQueryMachines.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "process/ApiProcess.h"
#include "tests/harness/ControlRequest.h"
#include "tests/harness/Harness.h"
#include "tests/harness/MasterRunCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

int control(int port, int op) { return control_request("127.0.0.1", port, op); }

constexpr int kDrainSchedd = 6, kResumeSchedd = 13;

class ScheddDrain : public ::testing::Test {
 protected:
  void SetUp() override {
    master_port_ = free_port();
    // One starter: a second job waits while the first runs.
    ASSERT_TRUE(write_master_run_cluster(dir_, master_port_, "NEGOTIATOR_DEBUG = D_NEGOTIATE\n",
                                         "  max_starters = 1\n"));
    setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
  }
  void TearDown() override {
    ApiProcess::destroy();
    unsetenv("VANTREL_CONFIG");
  }

  // vtsubmit of a job that runs until the file go is there: its exit status, its output in
  // said, and the id of its step when it was submitted.
  int submit(const std::string& name, std::string& said, std::string* step = nullptr) {
    std::string file = dir_.file("jobs/" + name);
    std::string text = "#!/bin/sh\n# @ queue\nwhile [ ! -e " + go() + " ]; do sleep 0.1; done\n";
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    std::string output = dir_.file(name + ".out");
    pid_t pid = start_as_owner({VT_VTSUBMIT_PATH, file}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                               output, dir_.file("jobs"));
    if (pid < 0) return -1;
    int status = 0;
    bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    said = read_file(output);
    size_t b = said.find('"'), e = said.find('"', b + 1);
    if (step && e != std::string::npos) *step = said.substr(b + 1, e - b - 1) + ".0";
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // vtstatus -l of the host: its output.
  std::string status_listing() {
    std::string output = dir_.file("vtstatus.out");
    pid_t pid = start_as_owner({VT_VTSTATUS_PATH, "-l"}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                               output);
    int status = 0;
    if (pid < 0 || !poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) return "";
    return read_file(output);
  }
  // The central manager's schedd state of localhost (-1 when the query gives no machine).
  int schedd_state() {
    VtQueryMachines q;
    char name[] = "localhost";
    char* hosts[] = {name, nullptr};
    if (q.setRequest(QueryParms::QUERY_HOST, hosts, 0, 0) != 0) return -1;
    int count = 0, error = 0;
    VtMachine* m = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
    return m ? m->schedd_state() : -1;
  }
  bool state_becomes(int state) { return poll_until([&] { return schedd_state() == state; }, 60s); }
  // The step's lines in the schedd's log.
  int ran(const std::string& step) { return count_in_file(schedd_log(), "Step " + step + ": running on all its 1 machines."); }
  int ended(const std::string& step) { return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0)."); }

  std::string go() const { return dir_.file("jobs/go"); }
  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string diagnostics() const {
    return "--- master ---\n" + read_file(master_log()) + read_file(dir_.file("master.out")) +
           "--- schedd ---\n" + read_file(schedd_log()) + "--- negotiator ---\n" + read_file(cm_log());
  }

  TempDir dir_{"vt_schedd_drain"};
  int master_port_ = 0;
};

}  // namespace

TEST_F(ScheddDrain, DrainedThroughItsMasterAndResumed) {
  Child master;
  ASSERT_TRUE(master.start(VT_MASTER_PATH, {"-f"},
                           {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost"},
                           dir_.file("master.out")));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1 &&
           count_in_file(cm_log(), "Marking startd available in machine object for localhost\n") > 0 &&
           count_in_file(cm_log(), "Schedd on machine localhost is up\n") > 0;
  }, 60s)) << diagnostics();
  ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
  ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  EXPECT_EQ(schedd_state(), 0);

  // One step runs, one waits for the starter.
  std::string said, first, second;
  ASSERT_EQ(0, submit("first.cmd", said, &first)) << said;
  ASSERT_TRUE(poll_until([&] { return ran(first) == 1; }, 60s)) << diagnostics();
  ASSERT_EQ(0, submit("second.cmd", said, &second)) << said;
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(cm_log(), "Job " + second.substr(0, second.size() - 2) + " is to be put in jobpath Btree") == 1;
  }, 60s)) << diagnostics();

  // Drained while it holds both: Draining, and no new job.
  EXPECT_EQ(control(master_port_, kDrainSchedd), 0);
  ASSERT_TRUE(state_becomes(2)) << schedd_state() << diagnostics();
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(cm_log(), "Moving step " + second + " because schedd is down.") == 1;
  })) << diagnostics();
  EXPECT_NE(std::string::npos, status_listing().find("ScheddState         = Draining\n"));
  EXPECT_EQ(1, submit("refused.cmd", said)) << said;
  EXPECT_EQ("vtsubmit: The schedd refused the job: the schedd on localhost is drained: it takes no "
            "new job until it is resumed.\n"
            "vtsubmit: 2512-051 This job has not been submitted to Vantrel.\n",
            said);

  // The running step goes on to its end; the waiting one does not start in the passes after.
  ASSERT_TRUE(write_file(go(), ""));
  ASSERT_TRUE(poll_until([&] { return ended(first) == 1; }, 60s)) << diagnostics();
  const std::string pass = "Dispatching event wait";
  int passes = count_in_file(cm_log(), pass);
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), pass) >= passes + 3; }, 60s)) << diagnostics();
  EXPECT_EQ(0, ran(second)) << diagnostics();
  EXPECT_EQ(schedd_state(), 2);

  // Killed and started again by its master: still drained, the central manager not reset.
  pid_t pid = static_cast<pid_t>(std::atoi(read_file(dir_.file("comm/Vantrel_schedd.lock")).c_str()));
  ASSERT_GT(pid, 0);
  int reports = count_in_file(cm_log(), "SCHEDD update for \"localhost\"");
  ASSERT_EQ(0, kill(pid, SIGKILL));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Vantrel_schedd: started.") == 2 &&
           count_in_file(cm_log(), "SCHEDD update for \"localhost\"") > reports;
  }, 60s)) << diagnostics();
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "the schedd was drained when it stopped and stays drained") == 1 &&
           count_in_file(schedd_log(), "ScheddReset: not sent while the schedd is drained") == 1;
  })) << diagnostics();
  ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
  EXPECT_EQ(1, submit("refused.cmd", said)) << said;
  EXPECT_EQ(schedd_state(), 2);
  EXPECT_EQ(0, ran(second));

  // Resumed: its jobs go back to the central manager, the waiting step runs, new jobs are
  // taken.
  EXPECT_EQ(control(master_port_, kResumeSchedd), 0);
  ASSERT_TRUE(poll_until([&] { return ended(second) == 1; }, 60s)) << diagnostics();
  EXPECT_EQ(schedd_state(), 0);
  EXPECT_NE(std::string::npos, status_listing().find("ScheddState         = Avail\n"));
  ASSERT_EQ(0, unlink(go().c_str()));
  std::string third;
  ASSERT_EQ(0, submit("third.cmd", said, &third)) << said;
  ASSERT_TRUE(poll_until([&] { return ran(third) == 1; }, 60s)) << diagnostics();

  // Drained while a step runs: Draining, then Drained once the schedd holds no job.
  EXPECT_EQ(control(master_port_, kDrainSchedd), 0);
  ASSERT_TRUE(state_becomes(2)) << diagnostics();
  ASSERT_TRUE(write_file(go(), ""));
  ASSERT_TRUE(state_becomes(1)) << schedd_state() << diagnostics();
  EXPECT_EQ(1, ended(third));
  EXPECT_NE(std::string::npos, status_listing().find("ScheddState         = Drained\n"));
  EXPECT_EQ(control(master_port_, kResumeSchedd), 0);
  ASSERT_TRUE(state_becomes(0)) << diagnostics();

  EXPECT_TRUE(master.signal(SIGTERM) && master.wait_exit(60s)) << diagnostics();
}
