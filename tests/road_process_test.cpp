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

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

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
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + waited + ": ended (JobCompleted, exit code 0)."))
      << read_file(schedd_log());

  for (const auto& [job, c] : jobs) {
    for (size_t i = 0; i < c->codes.size(); ++i) {
      std::string step = job + "." + std::to_string(i);
      std::string line = "Step " + step + ": ended (JobCompleted, exit code " +
                         std::to_string(c->codes[i] >> 8) + ").";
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
          return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0).") == 1;
        },
        60s))
        << step << read_file(schedd_log()) << read_file(cm_log());
}

namespace {

// A cluster that holds a machine's rejection for a few seconds.
class RejectRoad : public Road {
 protected:
  static constexpr int kDefer = 4;
  RejectRoad() { extra_config_ = "NEGOTIATOR_REJECT_DEFER_INTERVAL = " + std::to_string(kDefer) + "\n"; }

  // The seconds of the day of each line of the log that holds needle, in order.
  static std::vector<int> times_of(const std::string& log, const std::string& needle) {
    std::vector<int> t;
    std::string text = read_file(log);
    for (size_t b = 0, e = 0; b < text.size(); b = e + 1) {
      e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      std::string line = text.substr(b, e - b);
      int h = 0, m = 0, s = 0;
      if (line.find(needle) != std::string::npos && sscanf(line.c_str(), "%*d/%*d %d:%d:%d", &h, &m, &s) == 3)
        t.push_back(h * 3600 + m * 60 + s);
    }
    return t;
  }
};

}  // namespace

// A step whose program no machine can start (its output cannot be made) is rejected by each machine in turn: every start
// order names the one machine of its assignment, a machine that rejected it is ordered it
// again only after the reject defer interval, and nothing starts it twice.
TEST_F(RejectRoad, ARejectedStepIsOrderedOncePerMachineAndInterval) {
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("missing.cmd", "# @ executable = /bin/true\n# @ output = /no/such/dir/out\n# @ queue\n", false),
                             "missing.cmd", said))
      << said;
  std::string step = job_of(said) + ".0";
  // Each machine rejects it twice: a second rejection comes after the machine's hold ended.
  auto rejected_by = [&](const std::string& machine) {
    return count_in_file(schedd_log(), "Step " + step + ": cannot start on " + machine + ":");
  };
  ASSERT_TRUE(poll_until(
      [&] {
        for (const auto& [name, address] : kMachines)
          if (rejected_by(name) < 2) return false;
        return true;
      },
      120s))
      << read_file(schedd_log()) << read_file(cm_log());

  // Every order the schedd took names one machine.
  int taken = count_in_file(schedd_log(), "Step " + step + ": start order dispatched at ");
  EXPECT_EQ(taken, count_in_file(schedd_log(), "taken; 1 machines ordered.")) << read_file(schedd_log());
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + step + ": running")) << read_file(schedd_log());
  // A machine gets the step again only once its hold is over.
  for (const auto& [name, address] : kMachines) {
    std::vector<int> t = times_of(schedd_log(), "Step " + step + ": cannot start on " + name + ":");
    for (size_t i = 1; i < t.size(); ++i)
      EXPECT_GE(t[i] - t[i - 1], kDefer - 1) << name << "\n" << read_file(schedd_log());
  }
  // The orders sent: those taken, and those the schedd refused while the answer to the
  // step's last rejection was still on its way to it.
  int sent = count_in_file(cm_log(), "Sent JobStart (3) to schedd on localhost for step " + step + ",");
  int refused = count_in_file(schedd_log(), "JobStart: the start of step " + step + " is refused");
  EXPECT_EQ(sent, taken + refused);
  std::vector<int> orders = times_of(cm_log(), "Sent JobStart (3) to schedd on localhost for step " + step + ",");
  ASSERT_FALSE(orders.empty());
  int span = orders.back() - orders.front() + 1;
  // At most one order per machine and interval, beside the refused ones.
  EXPECT_LE(taken, static_cast<int>(kMachines.size()) * (span / kDefer + 1)) << read_file(cm_log());
  std::cout << "start orders of the rejected step: " << sent << " sent (" << taken << " taken, " << refused
            << " refused) in " << span << " s, reject defer " << kDefer << " s, " << kMachines.size()
            << " machines\n";
}

// Dependencies from the job command file: a step whose dependency holds runs, one whose
// dependency is false ends Not Run (2544-869), as does one that depends on a step that did
// not run; a step without a dependency of its own runs after them; each job leaves the spool.
TEST_F(Road, DependenciesDecideWhichStepsRunAndTheJobEnds) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int> codes;   // completion code of each step (a wait status); -1: not run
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
        EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code " +
                                                     std::to_string(WEXITSTATUS(c->codes[i])) + ")."))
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
      EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0)."))
          << c->name;
    }
  }
  EXPECT_EQ(0, count_in_file(cm_log(), "does not support interactive jobsteps"));
}
