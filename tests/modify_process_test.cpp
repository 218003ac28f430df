// vtmodify against a real cluster started by its master (Vantrel_negotiator, Vantrel_schedd
// and Vantrel_startd on 127.0.0.1), run as the jobs' owner, who is the cluster's
// administrator here: the change of an idle step reaches the schedd and outlives a central
// manager killed and started again (the new one takes the job back from the schedd's
// send-all); a running step whose hard limit grows is killed at the new limit, not the old.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

struct Said {
  int status = -1;   // the exit status; -1 when the program did not end normally
  std::string out;
};

class ModifyProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_cluster_dirs(dir_.path()));
    struct passwd* pw = getpwuid(owner_uid());
    const std::string admin = pw ? pw->pw_name : "nobody";
    std::string cfg =
        "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " + dir_.file("log") +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) +
        "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(free_port()) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMASTER_STREAM_PORT = " + std::to_string(free_port()) +
        "\nMASTER_DGRAM_PORT = " + std::to_string(free_port()) +
        "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 2\nSCHEDD_STEP_STATUS_INTERVAL = 1" +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
        "\nMASTER = " + VT_MASTER_PATH + "\nNEGOTIATOR = " + VT_NEGOTIATOR_PATH +
        "\nSCHEDD = " + VT_SCHEDD_PATH + "\nSTARTD = " + VT_STARTD_PATH +
        "\nVANTREL_ADMIN = " + admin + "\nMASTER_SHUTDOWN_WAIT = 20\n"
        "machine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
        "  address = 127.0.0.1\n  max_starters = 8\n  cpus = 8\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(master_.start(VT_MASTER_PATH, {"-f"}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                              dir_.file("master.out")));
    ASSERT_TRUE(poll_until([&] {
      return !master_.running() ||
             (count_in_file(schedd_log(), "Vantrel_schedd: started.") == 1 &&
              count_in_file(cm_log(), "Marking startd available in machine object for localhost") > 0);
    }, 60s) && master_.running()) << diagnostics();
    ASSERT_EQ(0, chmod(dir_.file("comm/Vantrel_schedd_stream").c_str(), 0777));
  }

  void TearDown() override {
    if (!master_.running()) return;
    EXPECT_TRUE(master_.signal(SIGTERM));
    EXPECT_TRUE(master_.wait_exit(60s)) << diagnostics();
  }

  // The program with args as the jobs' owner, with the cluster's configuration.
  Said run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("run." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    Said said;
    int status = 0;
    bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    said.out = read_file(out);
    said.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return said;
  }

  // vtsubmit of a job command file: its first step's id ("" when it was not queued).
  std::string submit(const std::string& name, const std::string& text) {
    std::string file = jobs() + "/" + name;
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return "";
    Said s = run(VT_VTSUBMIT_PATH, {file});
    size_t b = s.out.find('"'), e = s.out.find('"', b + 1);
    if (s.status != 0 || b == std::string::npos || e == std::string::npos) {
      ADD_FAILURE() << "vtsubmit: " << s.status << "\n" << s.out;
      return "";
    }
    return s.out.substr(b + 1, e - b - 1) + ".0";
  }

  // Polls vtq -l of the step until its listing holds text; the last listing in last.
  bool listing_holds(const std::string& step, const std::string& text, std::string* last = nullptr) {
    std::string seen;
    bool found = poll_until([&] {
      seen = run(VT_VTQ_PATH, {"-l", step}).out;
      return seen.find(text) != std::string::npos;
    }, 60s);
    if (last) *last = seen;
    return found;
  }

  pid_t pid_of(const std::string& daemon) const {
    return static_cast<pid_t>(std::atoi(read_file(dir_.file("comm/" + daemon + ".lock")).c_str()));
  }

  std::string jobs() const { return dir_.file("jobs"); }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string startd_log() const { return dir_.file("log/StartLog"); }
  std::string diagnostics() const {
    return "--- master ---\n" + read_file(dir_.file("log/MasterLog")) + read_file(dir_.file("master.out")) +
           "--- schedd ---\n" + read_file(schedd_log()) + "--- startd ---\n" + read_file(startd_log()) +
           "--- negotiator ---\n" + read_file(cm_log());
  }

  TempDir dir_{"vt_modify"};
  Child master_;
  int runs_ = 0;
};

const char* const kSent = "vtmodify: request has been sent to Vantrel.";

}  // namespace

// vtmodify -W 10, -s and -p nopreempt of an idle step: the central manager answers 0, the
// schedd keeps the new limits, the fixed SYSPRIO and the mark, and a central manager killed
// and started again holds them too (it has the job only from the schedd's send-all).
TEST_F(ModifyProgram, AnIdleStepsChangeOutlivesTheCentralManager) {
  std::string step = submit("idle.cmd", "#!/bin/sh\n# @ wall_clock_limit = 1:00:00,50:00\n"
                                        "# @ requirements = (Machine == \"no_such_machine\")\n"
                                        "# @ queue\nexit 0\n");
  ASSERT_FALSE(step.empty());
  std::string listing;
  ASSERT_TRUE(listing_holds(step, "(3600 seconds)", &listing)) << listing << diagnostics();
  Said said = run(VT_VTMODIFY_PATH, {"-W", "10", step});
  EXPECT_EQ(0, said.status) << said.out << diagnostics();
  EXPECT_NE(std::string::npos, said.out.find(kSent)) << said.out;
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": modified (WCLIMIT_ADD_MIN): wall clock limits "
                                                        "4200,3600.") == 1;
  })) << diagnostics();
  EXPECT_TRUE(listing_holds(step, "(4200 seconds)", &listing)) << listing;
  // A fixed SYSPRIO and a step made not preemptable travel with the job as well.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-s", "42", step},
                                               std::vector<std::string>{"-p", "nopreempt", step}}) {
    said = run(VT_VTMODIFY_PATH, args);
    EXPECT_EQ(0, said.status) << said.out << diagnostics();
  }
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": modified (SYSPRIO): SYSPRIO fixed at 42.") == 1 &&
           count_in_file(schedd_log(), "Step " + step + ": modified (PREEMPTABLE): not preemptable.") == 1;
  })) << diagnostics();
  EXPECT_TRUE(listing_holds(step, "          q_sysprio: 42\n", &listing)) << listing;

  int cm_starts = count_in_file(cm_log(), "Vantrel_negotiator: started.");
  pid_t cm = pid_of("Vantrel_negotiator");
  ASSERT_GT(cm, 0);
  ASSERT_EQ(0, kill(cm, SIGKILL));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), "Vantrel_negotiator: started.") == cm_starts + 1; },
                         60s)) << diagnostics();
  EXPECT_TRUE(listing_holds(step, "Wall Clk Hard Limit: 01:10:00 (4200 seconds)", &listing))
      << listing << diagnostics();
  EXPECT_NE(std::string::npos, listing.find("Wall Clk Soft Limit: 01:00:00 (3600 seconds)")) << listing;
  EXPECT_NE(std::string::npos, listing.find("          q_sysprio: 42\n")) << listing;
  EXPECT_NE(std::string::npos, listing.find("        Preemptable: no\n")) << listing;
}

// A running step whose hard limit grows from 10 to 24 seconds runs on past 10 seconds and is
// killed at 24: the central manager's end time moves and the startd re-arms its limit.
TEST_F(ModifyProgram, ARunningStepIsKilledAtItsNewLimit) {
  auto submitted = std::chrono::steady_clock::now();
  std::string step = submit("longer.cmd", "#!/bin/sh\n# @ wall_clock_limit = 10\n# @ queue\nexec sleep 300\n");
  ASSERT_FALSE(step.empty());
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": running on all its 1 machines.") == 1;
  })) << diagnostics();
  Said said = run(VT_VTMODIFY_PATH, {"-k", "wall_clock_limit=00:00:24,00:00:24", step});
  EXPECT_EQ(0, said.status) << said.out << diagnostics();
  EXPECT_NE(std::string::npos, said.out.find(kSent)) << said.out;
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(startd_log(), "StepLimitChange: step " + step + " from localhost, hard 24, soft 24: "
                                       "re-armed.") == 1;
  })) << diagnostics();
  // The central manager's soft and hard limit orders (90) and the startd's own limit come
  // at about the same time: the first names the limit reached.
  const std::string ended = "Step " + step + ": ended (JobCompleted, signal 9: ";
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), ended + "hard wall clock limit reached).") +
               count_in_file(schedd_log(), ended + "soft wall clock limit reached).") == 1;
  }, 90s)) << diagnostics();
  // Long past the old limit; the central manager counts the new one from the dispatch time
  // (whole seconds), so its own limit order (90) may come a little before the startd's.
  EXPECT_GE(std::chrono::steady_clock::now() - submitted, 20s) << diagnostics();
  EXPECT_EQ(0, count_in_file(startd_log(), "Step " + step + ": hard wall clock limit of 10 seconds reached."))
      << diagnostics();
}
