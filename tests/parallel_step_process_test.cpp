// A parallel step on two real startds: the scripted central manager orders a step of two
// nodes, two tasks each, onto two machines; the schedd orders each machine once with its
// two tasks, each startd runs two task processes, each with its own task number, and the
// step is reported ended once its last task has ended, with the status of the first task
// that did not end with 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/ScriptedCentralManager.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

using Report = ScriptedCentralManager::Report;

class ParallelStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "comm_node1", "comm_node2", "spool", "log"})
      ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, mkdir(work().c_str(), 0777));
    ASSERT_EQ(0, chmod(work().c_str(), 0777));
    ASSERT_TRUE(cm_.start());
    schedd_port_ = free_port();
    std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") +
                      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STEP_STATUS_INTERVAL = 1\nSCHEDD_START_TIMEOUT = 20" +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                      "\nmachine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
                      "  startd_runs_here = false\n}\n";
    for (const char* m : {"node1", "node2"})
      cfg += std::string("machine ") + m + " {\n  startd_runs_here = true\n  address = " +
             (std::string(m) == "node1" ? "127.0.0.2" : "127.0.0.3") +
             "\n  startd_stream_port = " + std::to_string(free_port()) +
             "\n  cpus = 4\n  memory = 2048\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, env(""),
                              dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: started.") == 1;
    })) << read_file(dir_.file("schedd.out"));
    ASSERT_EQ(0, chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777));
    for (const char* m : {"node1", "node2"}) {
      Child& c = std::string(m) == "node1" ? startd1_ : startd2_;
      ASSERT_TRUE(c.start(VT_STARTD_PATH, {"-f", "-c", dir_.file(std::string("comm_") + m)}, env(m),
                          dir_.file(std::string(m) + ".out")));
    }
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/StartLog"), "Vantrel_startd: started.") == 2;
    })) << read_file(dir_.file("node1.out")) << read_file(dir_.file("node2.out"));
  }

  std::vector<std::string> env(const std::string& machine) const {
    std::vector<std::string> e = {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")};
    if (!machine.empty()) e.push_back("VANTREL_MACHINE=" + machine);
    return e;
  }
  std::string work() const { return dir_.file("work"); }

  // vtsubmit of a job command file, as the steps' owner: the id of its first step.
  std::string submit(const std::string& name, const std::string& text) {
    std::string file = work() + "/" + name;
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return "";
    std::string out = dir_.file(name + ".out");
    pid_t pid = start_as_owner({VT_VTSUBMIT_PATH, file}, env(""), out, work());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "vtsubmit: " << status << "\n" << read_file(out);
      return "";
    }
    std::string said = read_file(out);
    size_t b = said.find('"'), e = said.find('"', b + 1);
    return b == std::string::npos || e == std::string::npos ? "" : said.substr(b + 1, e - b - 1) + ".0";
  }

  Report wait_report(const std::string& step, int code) {
    Report found;
    poll_until([&] {
      for (const Report& r : cm_.reports_of(step))
        if (r.code == code) {
          found = r;
          return true;
        }
      return false;
    }, 60s);
    return found;
  }

  TempDir dir_{"vt_parallel"};
  ScriptedCentralManager cm_{"localhost", PrivateMunged::shared().socket()};
  int schedd_port_ = 0;
  Child schedd_, startd1_, startd2_;
};

}  // namespace

// Two tasks on each of two machines: four task processes run, each with its task number and
// the step's machines one a task; the step is Completed once the last of them has ended, with
// the wait status of the first task (in task order) that did not exit 0.
TEST_F(ParallelStep, EveryTaskOfEveryMachineRunsAndTheStepEndsWithTheLast) {
  struct Case {
    const char* name;
    const char* script;   // after each task has written its line
    int completion;       // the Completed report's completion code
  } cases[] = {
      // Task 3 ends a while after the others: the step ends with it.
      {"all.cmd", "if [ $VT_TASK_ID = 3 ]; then sleep 2; echo last >> $OUT; fi\n", 0},
      // Tasks 1 and 2 fail: task 1 is the first, on the first machine.
      {"fail.cmd", "if [ $VT_TASK_ID = 1 ]; then exit 4; fi\nif [ $VT_TASK_ID = 2 ]; then exit 6; fi\n", 4 << 8},
  };
  int dispatch = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = work() + "/" + c.name + ".txt";
    const std::string step =
        submit(c.name, std::string("#!/bin/sh\n# @ job_type = parallel\n# @ node = 2\n"
                                   "# @ tasks_per_node = 2\n# @ queue\nOUT=") +
                           out + "\necho $VT_TASK_ID $VT_MACHINE_LIST >> $OUT\n" +
                           c.script);
    ASSERT_FALSE(step.empty());
    ASSERT_EQ(1, cm_.start_step(schedd_port_, step, ++dispatch, {"node1", "node2"},
                                {{{"node1", 1}, {"node2", 1}}}));
    Report done = wait_report(step, 10);
    ASSERT_EQ(done.code, 10) << read_file(dir_.file("log/ScheddLog")) << read_file(dir_.file("log/StartLog"));
    EXPECT_EQ(done.value, c.completion);
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = read_file(out).find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(read_file(out).substr(at, nl - at));
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> want;
    for (int t = 0; t < 4; ++t) want.push_back(std::to_string(t) + " node1 node1 node2 node2");
    if (std::string(c.script).find("last") != std::string::npos) want.push_back("last");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(count_in_file(dir_.file("log/ScheddLog"), "Step " + step + ": 4 tasks on its 2 machines."), 1);
  }
}
