// vtq as a program against the whole road's cluster (a real Vantrel_negotiator,
// Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit), run as the jobs' owner, who
// is no administrator: the standard listing and its summary, -l of a completed step, -s and
// -s -h, -x and -x -d, -w with ZORM true, nothing to report; and with no central manager.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

// Two steps that run long enough to stay in the queue while the test asks.
const char* const kLongJob =
    "#!/bin/sh\n"
    "# @ step_name = a\n"
    "# @ queue\n"
    "# @ step_name = b\n"
    "# @ queue\n"
    "sleep 120\n";
// A step no machine takes.
const char* const kNowhereJob =
    "#!/bin/sh\n"
    "# @ requirements = (Machine == \"no_such_machine\")\n"
    "# @ queue\n"
    "exit 0\n";
const char* const kQuickJob =
    "#!/bin/sh\n"
    "# @ queue\n"
    "exit 0\n";

struct Said {
  int status = -1;   // the exit status; -1 when vtq did not end normally
  std::string out;
};

class VtqProgram : public Road {
 protected:
  VtqProgram() {
    extra_config_ = "VANTREL_ADMIN = daemon\nZORM = true\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
                    "class limited {\n  maxjobs = 1\n}\n";
  }

  // vtq with args as the jobs' owner (no administrator), with the cluster's configuration.
  Said vtq(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VT_VTQ_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("vtq." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  std::string submit(const std::string& name, const char* text, bool wait) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, wait), name, said)) << said;
    return job_of(said);
  }

  // Polls vtq until its listing holds text.
  bool listed(const std::vector<std::string>& args, const std::string& text, Said* last) {
    return poll_until([&] {
      *last = vtq(args);
      return last->out.find(text) != std::string::npos;
    }, 60s);
  }

  int runs_ = 0;
};

std::string short_id(const std::string& id) { return id.substr(id.find('.')); }

// The job listings, the step explanations and the schedds' and startds' answers on one
// cluster: a job that ran to its end, one whose two steps run, one no machine takes.
TEST_F(VtqProgram, ListsExplainsAndAsksTheDaemons) {
  const std::string done = submit("quick.cmd", kQuickJob, true);
  const std::string running = submit("long.cmd", kLongJob, false);
  const std::string nowhere = submit("nowhere.cmd", kNowhereJob, false);
  ASSERT_FALSE(done.empty() || running.empty() || nowhere.empty());
  Said s;
  // The standard listing: both steps of the long job run, the other waits; the summary.
  ASSERT_TRUE(listed({}, "2 running", &s)) << s.out << read_file(cm_log());
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("Id                       Owner      Submitted   ST PRI Class        Running On"),
            std::string::npos) << s.out;
  EXPECT_NE(s.out.find("localhost" + short_id(running) + ".0"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("localhost" + short_id(nowhere) + ".0"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("job step(s) in queue, 1 waiting, 0 pending, 2 running, 0 held, 0 preempted"),
            std::string::npos) << s.out;
  // The running rows come before the waiting one.
  EXPECT_LT(s.out.find(short_id(running) + ".0"), s.out.find(short_id(nowhere) + ".0")) << s.out;

  // -l of the completed step.
  s = vtq({"-l", done + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("Job Step Id: " + done + ".0"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Status: Completed"), std::string::npos) << s.out;
  // A completed step is listed but not counted.
  EXPECT_NE(s.out.find("0 job step(s) in query"), std::string::npos) << s.out;

  // -r: the raw values of the categories asked, "!" between them, no summary; -f: under
  // their heading; -p: each step's preemption rows under its identifier.
  s = vtq({"-r", "%id", "%st", "%o", running + ".1"});
  EXPECT_EQ(s.status, 0) << s.out;
  struct passwd* pw = getpwuid(owner_uid());
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(s.out.find(running + ".1!R!" + pw->pw_name + "\n"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("job step(s)"), std::string::npos) << s.out;
  s = vtq({"-f", "%id", "%st", running});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("localhost" + short_id(running) + ".0"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("2 job step(s) in query, 0 waiting, 0 pending, 2 running"), std::string::npos) << s.out;
  s = vtq({"-p", running + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("localhost" + short_id(running) + ".0:\n"), 0u) << s.out;

  // -s: the central manager's view, then every machine named under the one banner.
  s = vtq({"-s", nowhere + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  const std::string banner = "===== EVALUATIONS FOR JOB STEP " + nowhere + ".0 =====";
  EXPECT_EQ(s.out.find(banner), s.out.rfind(banner)) << s.out;
  EXPECT_NE(s.out.find("Step state                       : Idle"), std::string::npos) << s.out;
  for (const char* m : {"localhost", "node2", "node3"})
    EXPECT_NE(s.out.find(std::string(m) + " : The requirements expression of the job step evaluates to FALSE."),
              std::string::npos) << m << "\n" << s.out;
  // -h narrows the machines (the list ends at the next option); a name that is no machine
  // is refused.
  s = vtq({"-s", nowhere + ".0", "-h", "node2"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("node2 : The requirements expression"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("node3 :"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("localhost :"), std::string::npos) << s.out;
  s = vtq({"-s", nowhere + ".0", "-h", "no_such_machine"});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("no_such_machine is not a machine of this cluster"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find("EVALUATIONS"), std::string::npos) << s.out;
  // A running step is not analysed.
  s = vtq({"-s", running + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("Since job step status is not Idle, Not Queued, or Deferred"), std::string::npos) << s.out;

  // -x: the schedd's own listing with the CPU column, then the summary of every schedd.
  s = vtq({"-x"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("localhost" + short_id(running) + ".1"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("job step(s) in queue"), std::string::npos) << s.out;
  // -x -d: the job command file the schedd keeps, shown to its owner.
  s = vtq({"-x", "-d", running});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("================== Job " + running + " =================="), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("# @ step_name = b\n"), std::string::npos) << s.out;

  // -w: the startds' figures of each running step, one banner a step.
  s = vtq({"-w"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("===== Job Step " + running + ".0 ====="), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Resource: CPU"), std::string::npos) << s.out;
  EXPECT_EQ(s.out.find(nowhere), std::string::npos) << s.out;
  // -w with one host and one step asks that host's startd alone.
  s = vtq({"-w", running + ".1", "-h", "node3"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out.find("node3:\n"), 0u) << s.out;
  EXPECT_EQ(s.out.find("localhost:"), std::string::npos) << s.out;

  // -X without a multicluster environment.
  s = vtq({"-X", "all"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtq: No multicluster environment found.\n");

  // Nothing to report: exit 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", "no_such_user"}, {"-s", "localhost.9999.0"}}) {
    s = vtq(args);
    EXPECT_EQ(s.status, 0) << args[0] << "\n" << s.out;
    EXPECT_EQ(s.out, "vtq: There is currently no job status to report.\n") << args[0];
  }
}

// Two steps of a class that runs one at a time: -s asks the central manager to make the
// class-limit mark current, and says so of the step that waits.
TEST_F(VtqProgram, ClassLimitMark) {
  const std::string job = submit("limited.cmd",
                                 "#!/bin/sh\n# @ class = limited\n# @ queue\n# @ queue\nsleep 120\n", false);
  ASSERT_FALSE(job.empty());
  Said s;
  ASSERT_TRUE(listed({}, "1 waiting, 0 pending, 1 running", &s)) << s.out << read_file(cm_log());
  const std::string idle = s.out.find(short_id(job) + ".0 ") < s.out.find(short_id(job) + ".1 ") ? ".1" : ".0";
  s = vtq({"-s", job + idle});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_NE(s.out.find("Class = limited has reached the maximum number jobs allowed running."), std::string::npos)
      << s.out;
  EXPECT_EQ(s.out.find("This step is waiting to be scheduled."), std::string::npos) << s.out;
}

// No central manager listens: every query is 2512-301 naming it, and exit status 1.
TEST_F(VtqProgram, NoCentralManager) {
  const std::string job = submit("long.cmd", kLongJob, false);
  ASSERT_FALSE(job.empty());
  Child& cm = *children_.front().second;
  ASSERT_TRUE(cm.signal(SIGTERM));
  ASSERT_TRUE(cm.wait_exit(30s));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-l", job}, {"-s", job + ".0"}, {"-x", job}, {"-w"}}) {
    const Said s = vtq(args);
    EXPECT_EQ(s.status, 1) << (args.empty() ? "" : args[0]) << "\n" << s.out;
    EXPECT_NE(s.out.find("vtq: 2512-301 An error occurred while receiving data from the Vantrel_negotiator daemon "
                         "on host localhost."),
              std::string::npos)
        << (args.empty() ? "" : args[0]) << "\n" << s.out;
  }
}

}  // namespace
