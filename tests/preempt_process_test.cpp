// The preempt and resume command (95) and the clean machine command (21) on the whole
// road's cluster: the requests go from this process over the core library's road to a
// real central manager, which orders the real schedd; the step's processes are looked at
// in /proc.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/VtRequestCommands.h"
#include "core/SimpleVector.h"
#include "core/string.h"
#include "log/VtError.h"
#include "tests/harness/RoadCluster.h"
#include "tests/support/VtConfigSupport.h"

namespace {

using namespace vt_test;

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

// The state letter of a process (/proc/<pid>/stat), '?' when it cannot be read.
char process_state(const std::string& pid) {
  // read_file, not an istreambuf_iterator: the read of a process that ends meanwhile fails
  // with ESRCH, which the iterator throws.
  const std::string text = read_file("/proc/" + pid + "/stat");
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

class PreemptRoad : public Road {
 protected:
  PreemptRoad() { extra_config_ = "VANTREL_ADMIN = " + me() + "\n"; }
  void SetUp() override {
    Road::SetUp();
    // This process asks the central manager as a command does.
    install_config(read_file(dir_.file("Vantrel_config")));
  }
  // A step that writes its shell's pid and waits for its stop file; its step id.
  std::string submit_waiting(const std::string& name, const std::string& requirements = "") {
    std::string text = "#!/bin/sh\n" + requirements + "# @ queue\necho $$ > " + jobs() + "/" + name +
                       ".pid\nwhile [ ! -f " + jobs() + "/" + name + ".stop ]; do sleep 0.1; done\nexit 0\n";
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    std::string step = job_of(said) + ".0";
    EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": running on all its") == 1; },
                           60s))
        << read_file(schedd_log()) << read_file(cm_log());
    EXPECT_TRUE(poll_until([&] { return read_file(jobs() + "/" + name + ".pid").size() > 1; }, 60s));
    return step;
  }
  std::string pid_of(const std::string& name) {
    std::string p = read_file(jobs() + "/" + name + ".pid");
    while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
    return p;
  }
  int preempt(int operation, int method, const std::string& step) {
    std::vector<std::string> words = {step};
    std::vector<char*> list;
    for (auto& w : words) list.push_back(w.data());
    list.push_back(nullptr);
    PreemptRecord record{operation, method, nullptr, nullptr, list.data()};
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
};

// vtpreempt's suspend (the default method): the schedd stops the step's processes and
// reports it preempted; the resume makes them go on, and the step runs to its end.
TEST_F(PreemptRoad, ASuspendedStepIsResumedAndRunsToItsEnd) {
  std::string step = submit_waiting("suspend.cmd");
  std::string pid = pid_of("suspend.cmd");
  ASSERT_FALSE(pid.empty());

  ASSERT_EQ(preempt(0, -1, step), 0) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": preempted by its user; its processes are stopped.") == 1;
  }, 60s)) << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(cm_state(step, "PREEMPTED")) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return process_state(pid) == 'T'; }, 30s)) << process_state(pid);

  // A second suspend of the preempted step is taken (answer 0) and sends no new order.
  ASSERT_EQ(preempt(0, 0, step), 0);
  ASSERT_EQ(preempt(1, 0, step), 0) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "Step " + step + ": resumed; its processes go on.") == 1; },
                         60s))
      << read_file(schedd_log()) << read_file(cm_log());
  EXPECT_TRUE(cm_state(step, "RUNNING")) << read_file(cm_log());
  EXPECT_TRUE(poll_until([&] { return process_state(pid) != 'T'; }, 30s));
  EXPECT_EQ(count_in_file(schedd_log(), "Step " + step + ": preempted by"), 1);

  ASSERT_TRUE(write_file(jobs() + "/suspend.cmd.stop", "x"));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0).") == 1;
  }, 60s)) << read_file(schedd_log());
}

// vtcancel -f node2: the central manager declares node2 down and its step's schedd gets one
// MachineDownCommand naming it.
TEST_F(PreemptRoad, ACleanedMachineGoesDownAndItsStepsScheddIsTold) {
  std::string step = submit_waiting("there.cmd", "# @ requirements = (Machine == \"node2\")\n");
  // The machine's steps are the ones the central manager knows run there.
  ASSERT_TRUE(cm_state(step, "RUNNING")) << read_file(cm_log());
  VtCancelCommand cancel("vtcancel -f");
  SimpleVector<string> hosts(0, 5);
  hosts.insert(string("node2"));
  ASSERT_EQ(cancel.sendTransaction(&hosts), VtRequestCommand::SENT);
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Queued MachineDownCommand for step " + step + " to ") == 1; },
                         60s))
      << read_file(cm_log());
  EXPECT_GE(count_in_file(cm_log(), "Startd on machine node2 is down"), 1);   // the monitor may say it again
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": machine node2 may be down") == 1;
  }, 60s)) << read_file(schedd_log());
  ASSERT_TRUE(write_file(jobs() + "/there.cmd.stop", "x"));
}

}  // namespace
