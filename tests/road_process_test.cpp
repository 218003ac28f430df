// The whole road on the loopback: a real Vantrel_negotiator, Vantrel_schedd and three
// Vantrel_startd on 127.0.0.1 to 127.0.0.3, jobs submitted with vtsubmit, each step matched,
// started, run and its end reported with its completion code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::pair<std::string, std::string>> kMachines = {
    {"localhost", "127.0.0.1"}, {"node2", "127.0.0.2"}, {"node3", "127.0.0.3"}};

class Road : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "spool", "log", "jobs"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, chmod(jobs().c_str(), 0777));
    // A port handed out free may be taken by another program before a daemon binds it: the
    // cluster is then started again on other ports.
    std::string why;
    bool up = false;
    for (int attempt = 0; attempt < 3 && !up; ++attempt) {
      if ((up = start_cluster(why))) break;
      stop_all();
      for (const char* f : {"log/NegotiatorLog", "log/ScheddLog", "log/StartLog"}) unlink(dir_.file(f).c_str());
    }
    ASSERT_TRUE(up) << (why.empty() ? std::string("a port was taken on each attempt") : why);
  }

  // Writes the configuration on fresh ports and starts the daemons: true when every machine
  // is on the server path; else why tells what did not start, empty when a port was taken.
  bool start_cluster(std::string& why) {
    std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") +
                      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 5"
                      "\nSCHEDD_STEP_STATUS_INTERVAL = 1\nNEGOTIATOR_DEBUG = D_NEGOTIATE" +
                      "\nSTEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() + "\n" + extra_config_;
    for (const auto& [name, address] : kMachines) {
      cfg += "machine " + name + " {\n  address = " + address + "\n";
      if (name == "localhost") cfg += "  central_manager = true\n  schedd_runs_here = true\n";
      // node3 gives no max_starters: it runs one step per CPU.
      cfg += name == "node3" ? "  cpus = 2\n" : "  max_starters = 2\n";
      cfg += "}\n";
    }
    why = "the configuration cannot be written";
    if (!write_file(dir_.file("Vantrel_config"), cfg) ||
        !write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"))
      return false;
    // Waits for the daemon's start line; a daemon that ended on a taken port leaves why empty.
    auto started = [&](const std::string& name, const std::string& log, const std::string& line, int count) {
      Child& c = *children_.back().second;
      if (poll_until([&] { return count_in_file(log, line) == count || !c.running(); }, 60s) &&
          count_in_file(log, line) == count)
        return true;
      why = count_in_file(log, "Address already in use") > 0
                ? ""
                : name + " did not start:\n" + read_file(dir_.file(name + ".out")) + read_file(log);
      return false;
    };
    if (!start("negotiator", VT_NEGOTIATOR_PATH, {}, {}) ||
        !started("negotiator", cm_log(), "Vantrel_negotiator: started.", 1))
      return false;
    if (!start("schedd", VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, {}) ||
        !started("schedd", schedd_log(), "Vantrel_schedd: started.", 1))
      return false;
    why = "the schedd's socket cannot be opened to the owner";
    if (chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777) != 0) return false;
    int n = 0;
    for (const auto& [name, address] : kMachines) {
      std::string comm = dir_.file("comm_" + name);
      mkdir(comm.c_str(), 0700);
      if (!start("startd_" + name, VT_STARTD_PATH, {"-f", "-c", comm}, {"VANTREL_MACHINE=" + name}) ||
          !started("startd_" + name, dir_.file("log/StartLog"), "Vantrel_startd: started.", ++n))
        return false;
    }
    // Every machine reported a run policy that puts it on the server path.
    if (!poll_until([&] { return count_in_file(cm_log(), "Count of available servers is 3\n") > 0; }, 30s)) {
      why = "the machines did not join the server path:\n" + read_file(cm_log()) + read_file(dir_.file("log/StartLog"));
      return false;
    }
    why.clear();
    return true;
  }

  // SIGTERM to every daemon, startds first; waits for each.
  void stop_all() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it)
      if (it->second->running()) {
        it->second->signal(SIGTERM);
        if (!it->second->wait_exit(30s)) it->second->kill_now();
      }
    children_.clear();
  }

  void TearDown() override {
    // Startds first, then the schedd and the central manager; each ends with 0.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
      Child& c = *it->second;
      if (!c.running()) continue;
      EXPECT_TRUE(c.signal(SIGTERM));
      EXPECT_TRUE(c.wait_exit(30s)) << it->first;
      EXPECT_TRUE(WIFEXITED(c.status()) && WEXITSTATUS(c.status()) == 0) << it->first << " " << c.status();
    }
  }

  bool start(const std::string& name, const std::string& program, const std::vector<std::string>& args,
             std::vector<std::string> env) {
    env.push_back("VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"));
    children_.emplace_back(name, std::make_unique<Child>());
    return children_.back().second->start(program, args, env, dir_.file(name + ".out"));
  }

  std::string jobs() const { return dir_.file("jobs"); }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }

  // Starts vtsubmit (with -s when wait) of a job command file as the jobs' owner.
  pid_t spawn_submit(const std::string& name, const std::string& text, bool wait) {
    std::string file = jobs() + "/" + name;
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    std::string out = dir_.file(name + ".out");
    std::string config = "VANTREL_CONFIG=" + dir_.file("Vantrel.cfg");
    std::vector<std::string> argv = {VT_VTSUBMIT_PATH};
    if (wait) argv.push_back("-s");
    argv.push_back(file);
    return start_as_owner(argv, {config}, out);
  }

  // vtsubmit's exit status (-1 when it did not end normally); what it said in said.
  int finish_submit(pid_t pid, const std::string& name, std::string& said) {
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    said = read_file(dir_.file(name + ".out"));
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The job id vtsubmit named ("" when none).
  static std::string job_of(const std::string& said) {
    size_t b = said.find('"'), e = said.find('"', b + 1);
    return b == std::string::npos || e == std::string::npos ? "" : said.substr(b + 1, e - b - 1);
  }

  std::string extra_config_;   // more cluster settings, set before SetUp
  TempDir dir_{"vt_whole_road"};
  std::vector<std::pair<std::string, std::unique_ptr<Child>>> children_;
};

}  // namespace

// Jobs of one and of two steps and a parallel step over two machines run and end with their
// exit codes; a step no machine can take stays idle with its reason logged; vtsubmit -s ends
// 0 once its step has ended.
TEST_F(Road, StepsRunAndEndWithTheirCompletionCodes) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> codes;   // completion code of each step (a wait status)
    int machines;             // of its first step
  } cases[] = {
      {"zero.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", {0}, 1},
      {"three.cmd", "#!/bin/sh\n# @ queue\nexit 3\n", {3 << 8}, 1},
      {"two.cmd", "#!/bin/sh\n# @ step_name = a\n# @ queue\n# @ step_name = b\n# @ queue\nexit 5\n",
       {5 << 8, 5 << 8}, 1},
      {"wide.cmd", "#!/bin/sh\n# @ node = 2\n# @ queue\nexit 0\n", {0}, 2},
  };
  std::map<std::string, const Case*> jobs;
  for (const Case& c : cases) {
    std::string said;
    ASSERT_EQ(0, finish_submit(spawn_submit(c.name, c.text, false), c.name, said)) << said;
    jobs[job_of(said)] = &c;
  }
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("nowhere.cmd",
                                          "# @ executable = /bin/true\n"
                                          "# @ requirements = (Machine == \"no_such_machine\")\n# @ queue\n",
                                          false),
                             "nowhere.cmd", said))
      << said;
  std::string nowhere = job_of(said) + ".0";
  // -s waits for the end of its step: it has been reported by then.
  pid_t waiting = spawn_submit("wait.cmd", "#!/bin/sh\n# @ queue\nexit 0\n", true);
  ASSERT_EQ(0, finish_submit(waiting, "wait.cmd", said)) << said << read_file(schedd_log());
  std::string waited = job_of(said) + ".0";
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + waited + ": ended (JobCompleted, completion code 0)."))
      << read_file(schedd_log());

  for (const auto& [job, c] : jobs) {
    for (size_t i = 0; i < c->codes.size(); ++i) {
      std::string step = job + "." + std::to_string(i);
      std::string line = "Step " + step + ": ended (JobCompleted, completion code " +
                         std::to_string(c->codes[i]) + ").";
      EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), line) == 1; }, 60s))
          << c->name << ": " << line << "\n" << read_file(schedd_log());
      // The central manager took the end.
      EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Step " + step + ": COMPLETED from Schedd") > 0; }))
          << c->name << read_file(cm_log());
    }
    EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + job + ".0: running on all its " +
                                                 std::to_string(c->machines) + " machines."))
        << c->name << read_file(schedd_log());
  }
  // The parallel step had two machines assigned before it started.
  std::string wide;
  for (const auto& [job, c] : jobs)
    if (c->machines == 2) wide = job + ".0";
  EXPECT_GE(count_in_file(cm_log(), "assigned to step " + wide + " as processor"), 2) << read_file(cm_log());

  // The step nobody can take was looked at on every machine, refused for its requirements
  // and never started.
  for (const auto& [name, address] : kMachines)
    EXPECT_GT(count_in_file(cm_log(), "Machine " + name + " looking at step " + nowhere + ":\n"), 0) << name;
  EXPECT_GT(count_in_file(cm_log(), "Requirements FALSE; step skipped"), 0);
  EXPECT_EQ(0, count_in_file(cm_log(), "assigned to step " + nowhere + " "));
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + nowhere + ": start order"));
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + nowhere + ": ended"));
}

namespace {

// A cluster with one floating license.
class FloatingRoad : public Road {
 protected:
  FloatingRoad() { extra_config_ = "FLOATING_RESOURCES = Licenses(1)\n"; }
};

}  // namespace

// A step that needs the license while another step holds it is looked at on every machine,
// idle ones too, refused with its reason and started on none; it starts once the holder
// has ended.
TEST_F(FloatingRoad, AStepWaitsForTheFloatingResourceAnotherStepHolds) {
  std::string gate = jobs() + "/gate";
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("holder.cmd",
                                          "#!/bin/sh\n# @ resources = Licenses(1)\n# @ queue\n"
                                          "while [ ! -e " + gate + " ]; do sleep 0.1; done\nexit 0\n",
                                          false),
                             "holder.cmd", said))
      << said;
  std::string holder = job_of(said) + ".0";
  ASSERT_TRUE(poll_until(
      [&] { return count_in_file(schedd_log(), "Step " + holder + ": running on all its 1 machines.") == 1; }, 60s))
      << read_file(schedd_log()) << read_file(cm_log());

  ASSERT_EQ(0, finish_submit(spawn_submit("waiter.cmd", "#!/bin/sh\n# @ resources = Licenses(1)\n# @ queue\nexit 0\n",
                                          false),
                             "waiter.cmd", said))
      << said;
  std::string waiter = job_of(said) + ".0";
  for (const auto& [name, address] : kMachines)
    EXPECT_TRUE(poll_until(
        [&] { return count_in_file(cm_log(), "Machine " + name + " looking at step " + waiter + ":\n") > 0; }, 60s))
        << name << read_file(cm_log());
  EXPECT_EQ(0, count_in_file(cm_log(), "assigned to step " + waiter + " "));
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + waiter + ": running"));
  // The refusal is logged with its reason on each machine.
  for (const auto& [name, address] : kMachines)
    EXPECT_GT(count_in_file(cm_log(), "\tNot enough consumable resources on machine " + name + " or in the cluster"), 0)
        << name;

  ASSERT_TRUE(write_file(gate, "")) << gate;
  for (const std::string& step : {holder, waiter})
    EXPECT_TRUE(poll_until(
        [&] {
          return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, completion code 0).") == 1;
        },
        60s))
        << step << read_file(schedd_log()) << read_file(cm_log());
}

// Dependencies from the job command file: a step whose dependency holds runs, one whose
// dependency is false ends Not Run (2544-869), as does one that depends on a step that did
// not run; a step without a dependency of its own runs after them; each job leaves the spool.
TEST_F(Road, DependenciesDecideWhichStepsRunAndTheJobEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> codes;   // completion code of each step; -1: not run
  } cases[] = {
      {"true.cmd",
       "#!/bin/sh\n# @ step_name = first\n# @ queue\n"
       "# @ step_name = on_zero\n# @ dependency = (first == 0)\n# @ queue\n"
       "# @ step_name = on_nonzero\n# @ dependency = (first != 0)\n# @ queue\n"
       "# @ step_name = after_skipped\n# @ dependency = (on_nonzero == 0)\n# @ queue\n"
       "# @ step_name = plain\n# @ queue\nexit 0\n",
       {0, 0, -1, -1, 0}},
      {"false.cmd",
       "# @ step_name = bad\n# @ executable = /bin/false\n# @ queue\n"
       "# @ step_name = on_failure\n# @ executable = /bin/true\n# @ dependency = (bad != 0) && (bad < 1000)\n"
       "# @ queue\n"
       "# @ step_name = on_success\n# @ dependency = (bad == 0)\n# @ queue\n",
       {1 << 8, 0, -1}},
  };
  std::map<std::string, const Case*> jobs;
  for (const Case& c : cases) {
    std::string said;
    ASSERT_EQ(0, finish_submit(spawn_submit(c.name, c.text, false), c.name, said)) << said;
    jobs[job_of(said)] = &c;
  }
  for (const auto& [job, c] : jobs) {
    EXPECT_TRUE(poll_until(
        [&] { return count_in_file(schedd_log(), "Job " + job + ": all its steps have ended; it leaves the spool.") == 1; },
        90s))
        << c->name << "\n" << read_file(schedd_log()) << read_file(cm_log());
    for (size_t i = 0; i < c->codes.size(); ++i) {
      std::string step = job + "." + std::to_string(i);
      if (c->codes[i] < 0) {
        EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": not run: ")) << c->name << " " << step;
        EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + step + ": start order")) << c->name << " " << step;
        EXPECT_EQ(1, count_in_file(schedd_log(), "2544-869 Step " + step + " was marked \"not runnable\""))
            << c->name << " " << step;
      } else {
        EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, completion code " +
                                                     std::to_string(c->codes[i]) + ")."))
            << c->name << " " << step << "\n" << read_file(schedd_log());
      }
    }
  }
}

// Parallel steps under the default scheduler: one task per machine runs over its machines,
// whether it gives node alone or total_tasks; several tasks per machine are refused with
// 2544-852 and the job ends.
TEST_F(Road, ParallelStepsRunOneTaskPerMachineOrAreRefused) {
  struct Case {
    const char* name;
    std::string text;
    int machines;   // 0: refused
  } cases[] = {
      {"parallel.cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ node = 2\n# @ queue\nexit 0\n", 2},
      {"spread.cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ node = 1,3\n# @ total_tasks = 2\n# @ queue\nexit 0\n",
       2},
      {"per_node.cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n# @ queue\nexit 0\n",
       0},
      {"total.cmd", "#!/bin/sh\n# @ job_type = parallel\n# @ total_tasks = 4\n# @ queue\nexit 0\n", 0},
  };
  std::map<std::string, const Case*> jobs;
  for (const Case& c : cases) {
    std::string said;
    ASSERT_EQ(0, finish_submit(spawn_submit(c.name, c.text, false), c.name, said)) << said;
    jobs[job_of(said)] = &c;
  }
  for (const auto& [job, c] : jobs) {
    std::string step = job + ".0";
    EXPECT_TRUE(poll_until(
        [&] { return count_in_file(schedd_log(), "Job " + job + ": all its steps have ended; it leaves the spool.") == 1; },
        60s))
        << c->name << "\n" << read_file(schedd_log()) << read_file(cm_log());
    if (c->machines == 0) {
      EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": not run: ")) << c->name;
      EXPECT_GT(count_in_file(schedd_log(), "2544-852 The default scheduler does not support multiple tasks per node."),
                0)
          << c->name;
      EXPECT_EQ(0, count_in_file(cm_log(), "2544-854")) << c->name;
      EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + step + ": start order")) << c->name;
    } else {
      EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": running on all its " +
                                                   std::to_string(c->machines) + " machines."))
          << c->name << "\n" << read_file(schedd_log());
      EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, completion code 0)."))
          << c->name;
    }
  }
  EXPECT_EQ(0, count_in_file(cm_log(), "does not support interactive jobsteps"));
}
