// The external scheduler's start (84) on the whole road's cluster under SCHEDULER_TYPE = API:
// the central manager starts nothing itself; the stand-in scheduler (tests/harness) starts
// steps on the machines it names and resumes a preempted step, and each refusal comes back
// as its code, also from the stand-in program run as an ordinary user.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/VtRequestCommands.h"
#include "client/VtStartJob.h"
#include "log/VtError.h"
#include "tests/harness/RoadCluster.h"
#include "tests/harness/StandInScheduler.h"
#include "tests/support/VtConfigSupport.h"

namespace {

using namespace vt_test;

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

char process_state(const std::string& pid) {
  // read_file, not an istreambuf_iterator: the read of a process that ends meanwhile fails
  // with ESRCH, which the iterator throws.
  const std::string text = read_file("/proc/" + pid + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ExternalStart : public Road {
 protected:
  explicit ExternalStart(const std::string& type = "API") {
    extra_config_ = "SCHEDULER_TYPE = " + type + "\nVANTREL_ADMIN = " + me() + "\n";
    if (type == "API") {
      // No negotiation cycle counts the servers: each machine's arrival on the server path.
      negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
      servers_ready_ = [this] {
        for (const auto& machine : kMachines)
          if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
        return true;
      };
    }
  }
  void SetUp() override {
    Road::SetUp();
    // This process asks the central manager as a command does.
    install_config(read_file(dir_.file("Vantrel_config")));
  }
  // A job whose tasks write their shell's pid and machine list and wait for its stop file;
  // its step id, once the central manager has it.
  std::string submit_waiting(const std::string& name, const std::string& keywords = "") {
    const std::string base = jobs() + "/" + name;
    std::string text = "#!/bin/sh\n" + keywords + "# @ queue\necho $$ >> " + base + ".pid\necho $VT_MACHINE_LIST > " +
                       base + ".machines\nwhile [ ! -f " + base + ".stop ]; do sleep 0.1; done\nexit 0\n";
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    const std::string step = job_of(said) + ".0";
    EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), "New step id - " + step + ", ") == 1; }, 60s))
        << read_file(cm_log());
    return step;
  }
  bool running(const std::string& step) {
    return poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": running on all its") == 1; }, 60s);
  }
  int preempt(int operation, const std::string& step) {
    std::string word = step;
    char* list[] = {word.data(), nullptr};
    PreemptRecord record{operation, 0, nullptr, nullptr, list};
    PreemptRecord* records[] = {&record, nullptr};
    VtError* error = nullptr;
    int rc = vt_preempt_jobs(VT_API_VERSION, &error, records);
    delete error;
    return rc;
  }
  bool cm_state(const std::string& step, const std::string& state) {
    return poll_until([&] {
             std::string log = read_file(cm_log());
             size_t at = log.rfind("VT: Step " + step + ": state change");
             size_t end = log.find('\n', at);
             return at != std::string::npos && log.substr(at, end - at).find("->" + state + "(new)") != std::string::npos;
           }, 60s);
  }
  // The stand-in program's one start request as an ordinary user: its exit status and
  // what it printed.
  int start_as_user(const std::string& step, const std::string& machines, std::string& said) {
    const std::string out = dir_.file("standin.out");
    pid_t pid = start_as_owner({VT_STANDIN_SCHEDULER_PATH, "-s", step, "-m", machines},
                               {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    said = read_file(out);
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void finish(const std::string& name, const std::string& step) {
    ASSERT_TRUE(write_file(jobs() + "/" + name + ".stop", "x"));
    EXPECT_TRUE(poll_until([&] {
      return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0).") == 1;
    }, 60s)) << read_file(schedd_log());
  }
};

class InternalScheduler : public ExternalStart {
 protected:
  InternalScheduler() : ExternalStart("HOLD_AND_DEFER") {}
};

// A step of two machines of two tasks each waits until the scheduler names its machines:
// A A B B runs two tasks on each, and its tasks see both machines.
TEST_F(ExternalStart, TheStepStartsOnTheMachinesNamed) {
  const std::string step = submit_waiting("two.cmd", "# @ node = 2\n# @ tasks_per_node = 2\n");
  EXPECT_EQ(count_in_file(schedd_log(), "Step " + step + ": running"), 0);
  std::string why;
  ASSERT_EQ(StandInScheduler::start(step, {"node2", "node2", "node3", "node3"}, &why), 0) << why << read_file(cm_log());
  EXPECT_TRUE(running(step)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return trimmed(read_file(jobs() + "/two.cmd.machines")).size() > 0; }, 60s));
  const std::string machines = read_file(jobs() + "/two.cmd.machines");
  EXPECT_NE(machines.find("node2"), std::string::npos) << machines;
  EXPECT_NE(machines.find("node3"), std::string::npos) << machines;
  EXPECT_EQ(machines.find("localhost"), std::string::npos) << machines;
  // A second start of the running step is refused: it is not idle.
  EXPECT_EQ(StandInScheduler::start(step, {"localhost", "localhost", "node2", "node2"}), -9);
  finish("two.cmd", step);
}

// A preempted step resumes on its own machine with the resume order (96), whatever the
// request names; its processes go on where they were stopped.
TEST_F(ExternalStart, APreemptedStepResumesOnItsMachine) {
  const std::string step = submit_waiting("resume.cmd");
  vt_test::StandInScheduler scheduler({"node3"});
  ASSERT_EQ(scheduler.start_anywhere(step, 1), 0) << read_file(cm_log());
  ASSERT_TRUE(running(step)) << read_file(schedd_log());
  ASSERT_TRUE(poll_until([&] { return trimmed(read_file(jobs() + "/resume.cmd.pid")).size() > 0; }, 60s));
  const std::string pid = trimmed(read_file(jobs() + "/resume.cmd.pid"));

  ASSERT_EQ(preempt(0, step), 0) << read_file(cm_log());
  ASSERT_TRUE(cm_state(step, "PREEMPTED")) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return process_state(pid) == 'T'; }, 30s)) << process_state(pid);
  // Resumed by its user: under the external scheduler it waits for the scheduler.
  ASSERT_EQ(preempt(1, step), 0) << read_file(cm_log());
  EXPECT_EQ(count_in_file(schedd_log(), "Step " + step + ": resumed"), 0);

  std::string why;
  ASSERT_EQ(StandInScheduler::start(step, {"localhost"}, &why), 0) << why << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": resumed; its processes go on.") == 1; },
                         60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(cm_state(step, "RUNNING")) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return process_state(pid) != 'T'; }, 30s));
  EXPECT_EQ(trimmed(read_file(jobs() + "/resume.cmd.machines")), "node3");
  EXPECT_EQ(count_in_file(cm_log(), "Started step " + step), 1) << "started once, resumed once";
  finish("resume.cmd", step);
}

// Each refusal comes back as its code: not an administrator (-7, the stand-in program run as
// the jobs' owner), an unknown step (-5), an unknown machine (-10); the step stays idle and
// is started afterwards.
TEST_F(ExternalStart, RefusalsComeBackAsTheirCodes) {
  const std::string step = submit_waiting("refused.cmd");
  std::string said;
  EXPECT_EQ(start_as_user(step, "node2", said), 1) << said;
  EXPECT_NE(said.find("answer -7"), std::string::npos) << said;
  EXPECT_NE(said.find("not a Vantrel administrator"), std::string::npos) << said;
  EXPECT_GE(count_in_file(cm_log(), "not an adminstrator, job start command rejected."), 1) << read_file(cm_log());

  std::string why;
  EXPECT_EQ(StandInScheduler::start(step + "9", {"node2"}, &why), -5);
  EXPECT_NE(why.find("not known to the central manager"), std::string::npos) << why;
  EXPECT_EQ(StandInScheduler::start(step, {"no-such-node"}), -10);
  EXPECT_EQ(StandInScheduler::start(step, {}), -10);
  EXPECT_EQ(count_in_file(schedd_log(), "Step " + step + ": running"), 0);
  EXPECT_EQ(StandInScheduler::start(step, {"node2"}), 0) << read_file(cm_log());
  EXPECT_TRUE(running(step)) << read_file(schedd_log());
  finish("refused.cmd", step);
}

// Under the central manager's own scheduler every start request is answered -14, from an
// administrator or not.
TEST_F(InternalScheduler, EveryStartIsRefused) {
  std::string said;
  EXPECT_EQ(start_as_user("localhost.1.0", "node2", said), 1) << said;
  EXPECT_NE(said.find("answer -14"), std::string::npos) << said;
  std::string why;
  EXPECT_EQ(StandInScheduler::start("localhost.1.0", {"node2"}, &why), -14);
  EXPECT_NE(why.find("does not run the external scheduler"), std::string::npos) << why;
  EXPECT_EQ(count_in_file(cm_log(), "Internal scheduler on, can't start job."), 2);
}

}  // namespace
