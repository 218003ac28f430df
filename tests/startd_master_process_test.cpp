// The startd under its master on one host (central manager, schedd and startd on
// 127.0.0.1): an administrator's class drain through the master's control request (71)
// keeps the drained class's steps from starting while the other classes' run, and its
// class resume gives the class back, also to a central manager started again, which learns
// the drain from the startd's report; an accounting event logs each running step's usage
// under the event's name.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/VtQueryMachines.h"
#include "core/VtStream.h"
#include "model/CtlParms.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "model/VtRunpolicy.h"
#include "net/PeerCredential.h"
#include "net/TransAction.h"
#include "process/ApiProcess.h"
#include "tests/harness/ControlRequest.h"
#include "tests/harness/Harness.h"
#include "tests/harness/MasterRunCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

int control(int port, int op, const std::vector<std::string>& names = {}) {
  return control_request("127.0.0.1", port, op, names);
}

class StartdUnderMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    master_port = free_port();
    ASSERT_TRUE(write_master_run_cluster(dir_, master_port, "class short {\n  maxjobs = 10\n}\n",
                                         "  max_starters = 2\n"));
    ASSERT_TRUE(master_.start(VT_MASTER_PATH, {"-f"},
                              {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost"},
                              dir_.file("master.out")));
    ASSERT_TRUE(poll_until([&] {
      return !master_.running() ||
             (count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1 &&
              count_in_file(cm_log(), "Marking startd available in machine object for localhost\n") > 0);
    }, 60s) && master_.running()) << diagnostics();
    ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
    setenv("VANTREL_CONFIG", dir_.file("Vantrel.cfg").c_str(), 1);
    ApiProcess::destroy();
    ASSERT_TRUE(ApiProcess::create(1)->haveConfig());
  }

  void TearDown() override {
    ApiProcess::destroy();
    unsetenv("VANTREL_CONFIG");
    if (master_.running()) {
      EXPECT_TRUE(master_.signal(SIGTERM) && master_.wait_exit(60s) && WIFEXITED(master_.status()) &&
                  WEXITSTATUS(master_.status()) == 0) << diagnostics();
    }
  }

  // vtsubmit of a job command file as the jobs' owner: the id of its first step ("" when
  // the submission failed).
  std::string submit(const std::string& name, const std::string& text) {
    std::string file = dir_.file("jobs/" + name);
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return "";
    std::string output = dir_.file(name + ".out");
    pid_t pid = start_as_owner({VT_VTSUBMIT_PATH, file}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                               output, dir_.file("jobs"));
    int status = 0;
    if (pid < 0 || !poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "";
    std::string said = read_file(output);
    size_t b = said.find('"'), e = said.find('"', b + 1);
    return e == std::string::npos ? "" : said.substr(b + 1, e - b - 1) + ".0";
  }

  // The drain flags of the run classes of localhost as the central manager's machine
  // query answers them.
  std::map<std::string, int> drains() {
    std::map<std::string, int> out;
    VtQueryMachines q;
    char name[] = "localhost";
    char* hosts[] = {name, nullptr};
    if (q.setRequest(QueryParms::QUERY_HOST, hosts, 0, 0) != 0) return out;
    int count = 0, error = 0;
    VtMachine* m = q.getObjs(VtQueryMachines::CENTRAL_MANAGER, nullptr, &count, &error);
    if (!m || !m->runpolicy()) return out;
    UiList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = m->runpolicy()->_classes.list().next(cur)) out[rc->_name.c_str()] = rc->_drain;
    return out;
  }

  int running(const std::string& step) {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its 1 machines.");
  }
  bool ended(const std::string& step, int code) {
    return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code " +
                                           std::to_string(code) + ").") == 1;
  }

  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string startd_log() const { return dir_.file("log/StartLog"); }
  std::string diagnostics() const {
    return "--- master ---\n" + read_file(dir_.file("log/MasterLog")) + read_file(dir_.file("master.out")) +
           "--- startd ---\n" + read_file(startd_log()) + "--- schedd ---\n" + read_file(schedd_log());
  }

  TempDir dir_{"vt_startd_master"};
  Child master_;
  int master_port = 0;
};

}  // namespace

TEST_F(StartdUnderMaster, ADrainedClassWaitsWhileTheOthersRunUntilItIsResumed) {
  const int drainclass = CtlParms::DRAINCLASS, resumeclass = CtlParms::RESUMECLASS;
  // A class the machine does not run is logged and skipped; short carries the mark at the
  // central manager, the unnamed class none.
  ASSERT_EQ(control(master_port, drainclass, {"short", "nightly"}), 0) << diagnostics();
  std::map<std::string, int> d;
  ASSERT_TRUE(poll_until([&] {
    d = drains();
    return d["short"] == VtRunclass::DRAIN_CLASS;
  }, 60s)) << diagnostics();
  EXPECT_EQ(d[""], 0);
  EXPECT_EQ(count_in_file(startd_log(), "class nightly is not configured here; skipped."), 1);

  // A step of short waits; a step of the unnamed class submitted after it runs and ends.
  const std::string waiting = submit("short.cmd", "#!/bin/sh\n# @ class = short\n# @ queue\nexit 3\n");
  ASSERT_NE(waiting, "") << diagnostics();
  const std::string other = submit("other.cmd", "#!/bin/sh\n# @ queue\nexit 4\n");
  ASSERT_NE(other, "") << diagnostics();
  ASSERT_TRUE(poll_until([&] { return ended(other, 4); }, 60s)) << diagnostics() << read_file(cm_log());
  // The short step was queued at the central manager before the other step was started: the
  // pass that started the other passed it over.
  const std::string cm = read_file(cm_log());
  const size_t queued = cm.find("Job " + waiting.substr(0, waiting.size() - 2) + " is to be put in jobpath");
  const size_t started = cm.find("Sent JobStart (3) to schedd on localhost for step " + other + ",");
  ASSERT_NE(queued, std::string::npos) << cm;
  ASSERT_NE(started, std::string::npos) << cm;
  EXPECT_LT(queued, started) << cm;
  EXPECT_EQ(running(waiting), 0) << diagnostics();

  // The class resume gives short back: the step runs and ends.
  ASSERT_EQ(control(master_port, resumeclass, {"short"}), 0);
  ASSERT_TRUE(poll_until([&] { return ended(waiting, 3); }, 60s)) << diagnostics() << read_file(cm_log());
  EXPECT_EQ(drains()["short"], 0);
}

TEST_F(StartdUnderMaster, AnAccountingEventLogsTheRunningStepsUsage) {
  const std::string step = submit("long.cmd", "#!/bin/sh\n# @ queue\nexec sleep 120\n");
  ASSERT_NE(step, "") << diagnostics();
  ASSERT_TRUE(poll_until([&] { return running(step) == 1; }, 60s)) << diagnostics();
  ASSERT_EQ(control(master_port, CtlParms::CAPTURE, {"quarter_end"}), 0);
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(startd_log(), "AcctEvent quarter_end: 1 running steps captured.") == 1;
  }, 60s)) << diagnostics();
  const std::string text = read_file(startd_log());
  const std::string line = "AcctEvent quarter_end: step " + step + ": CPU time ";
  size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  long long cpu = -1, memory = -1;
  EXPECT_EQ(sscanf(text.c_str() + at + line.size(), "%lld ms, largest memory %lld KiB.", &cpu, &memory), 2);
  EXPECT_GE(cpu, 0);
  EXPECT_GT(memory, 0);
}

// A central manager started again (its master restarts it after a kill) learns the drained
// class from the startd's report alone: the class's step still waits until the resume.
TEST_F(StartdUnderMaster, ANewCentralManagerLearnsTheDrainFromTheStartdsReport) {
  ASSERT_EQ(control(master_port, CtlParms::DRAINCLASS, {"short"}), 0) << diagnostics();
  ASSERT_TRUE(poll_until([&] { return drains()["short"] == VtRunclass::DRAIN_CLASS; }, 60s)) << diagnostics();
  const pid_t cm = static_cast<pid_t>(atoi(read_file(dir_.file("comm/Vantrel_negotiator.lock")).c_str()));
  ASSERT_GT(cm, 0);
  ASSERT_EQ(0, kill(cm, SIGKILL));
  const std::string available = "Marking startd available in machine object for localhost\n";
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(cm_log(), "Vantrel_negotiator: started.") == 2 && count_in_file(cm_log(), available) == 2;
  }, 60s)) << diagnostics() << read_file(cm_log());
  std::map<std::string, int> d;
  ASSERT_TRUE(poll_until([&] {
    d = drains();
    return d.count("short") == 1;
  }, 60s)) << read_file(cm_log());
  EXPECT_EQ(d["short"], VtRunclass::DRAIN_CLASS);
  EXPECT_EQ(count_in_file(startd_log(), "Order 85 passed on to the central manager."), 1);

  const std::string waiting = submit("short.cmd", "#!/bin/sh\n# @ class = short\n# @ queue\nexit 3\n");
  ASSERT_NE(waiting, "") << diagnostics();
  const std::string other = submit("other.cmd", "#!/bin/sh\n# @ queue\nexit 4\n");
  ASSERT_NE(other, "") << diagnostics();
  ASSERT_TRUE(poll_until([&] { return ended(other, 4); }, 60s)) << diagnostics() << read_file(cm_log());
  const std::string text = read_file(cm_log());
  const size_t queued = text.find("Job " + waiting.substr(0, waiting.size() - 2) + " is to be put in jobpath");
  const size_t started = text.find("Sent JobStart (3) to schedd on localhost for step " + other + ",");
  ASSERT_NE(queued, std::string::npos) << text;
  ASSERT_NE(started, std::string::npos) << text;
  EXPECT_LT(queued, started) << text;
  EXPECT_EQ(running(waiting), 0) << diagnostics();

  ASSERT_EQ(control(master_port, CtlParms::RESUMECLASS, {"short"}), 0);
  ASSERT_TRUE(poll_until([&] { return ended(waiting, 3); }, 60s)) << diagnostics() << read_file(cm_log());
}
