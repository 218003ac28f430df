// vtclass as a program against the whole road's cluster (a real Vantrel_negotiator,
// Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit): the free and maximum slots
// follow max_starters and the steps that run; a class list; a class that no machine serves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const char* const kLongJob =
    "#!/bin/sh\n"
    "# @ step_name = a\n"
    "# @ queue\n"
    "# @ step_name = b\n"
    "# @ queue\n"
    "sleep 120\n";

struct Said {
  int status = -1;
  std::string out;
};

class VtclassProgram : public Road {
 protected:
  VtclassProgram() { extra_config_ = "class limited {\n  maxjobs = 0\n}\n"; }

  Said vtclass(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {VT_VTCLASS_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("vtclass." + std::to_string(++runs_) + ".out");
    std::vector<std::string> environment = {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")};
    environment.insert(environment.end(), env.begin(), env.end());
    pid_t pid = start_as_owner(argv, environment, out, jobs());
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  // The Free and Max cells of the row whose name cell is name ("" the unnamed class); -1
  // when there is no such row.
  static std::pair<int, int> slots(const std::string& out, const std::string& name) {
    std::istringstream lines(out);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (++n <= 3 || line.size() < 16) continue;   // the headers and the separator
      std::string cell = line.substr(0, 15);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      if (cell != name) continue;
      std::istringstream rest(line.substr(16));
      std::string job_cpu, proc_cpu;
      int free = -1, max = -1;
      rest >> job_cpu >> proc_cpu >> free >> max;
      return {free, max};
    }
    return {-1, -1};
  }

  int runs_ = 0;
};

TEST_F(VtclassProgram, SlotsFollowTheMachinesAndTheRunningSteps) {
  // Each machine serves the unnamed class and "limited" with its max_starters: 2 on
  // localhost and node2, one per CPU (2) on node3.
  Said s = vtclass({});
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("Name" + std::string(17, ' ') + "MaxJobCPU     MaxProcCPU  Free   Max Description"), 0u) << s.out;
  EXPECT_EQ(slots(s.out, ""), std::make_pair(6, 6)) << s.out;
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;   // maxjobs 0
  EXPECT_NE(s.out.find(std::string(80, '-') +
                       "\n\"Free Slots\" value of the class \"limited\" is constrained by the MAXJOBS limit.\n"),
            std::string::npos) << s.out;

  // Two steps run: two starters fewer are free, the maximum stays.
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("long.cmd", kLongJob, false), "long.cmd", said)) << said;
  ASSERT_TRUE(poll_until([&] {
    s = vtclass({});
    return slots(s.out, "") == std::make_pair(4, 6);
  }, 60s)) << s.out << read_file(cm_log());

  // A class list shows only those classes; a class no machine serves prints nothing.
  s = vtclass({"-c", "limited"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;
  EXPECT_EQ(slots(s.out, ""), std::make_pair(-1, -1)) << s.out;
  s = vtclass({"no_such_class"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "");

  // Bare words twice without -c: the usage, exit 1; with -c they change nothing. -X
  // without a multicluster record: the message, exit 0.
  s = vtclass({"limited", "-W", "other"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_EQ(s.out.find("vtclass: Usage: vtclass [-?]"), 0u) << s.out;
  s = vtclass({"-c", "limited", "-W", "no_such_class"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(slots(s.out, "limited"), std::make_pair(0, 6)) << s.out;
  s = vtclass({"-X", "all", "-l"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtclass: No multicluster environment found.\n");

  // -l: one block per class.
  s = vtclass({"-l", "limited"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("=============== Class limited ===============\n                    Name: limited\n"),
            std::string::npos) << s.out;
  EXPECT_NE(s.out.find("                 Maxjobs: 0\n"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("           Maximum_slots: 6\n"), std::string::npos) << s.out;
}

// Without a central manager the query fails: 2512-041, exit 1; under an inherited
// VT_CLUSTER_LIST the line names that cluster, and the exit status is 1 as well.
TEST_F(VtclassProgram, NoCentralManager) {
  Child& cm = *children_.front().second;
  ASSERT_TRUE(cm.signal(SIGTERM));
  ASSERT_TRUE(cm.wait_exit(30s));
  Said s = vtclass({});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("vtclass: 2512-041 Failed to connect to Vantrel.\n"), std::string::npos) << s.out;
  s = vtclass({}, {"VT_CLUSTER_LIST=elsewhere"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("vtclass: Failed to connect to Vantrel in elsewhere.\n"), std::string::npos) << s.out;
}

}  // namespace
