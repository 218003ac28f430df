// A central manager killed with SIGKILL while its jobs run: its master starts it again and
// tells the schedd and the startd of its machine (67); the schedd reports and asks to be
// reset, the new central manager takes the schedd's jobs back with its send-all order, and
// every job ends exactly once, whatever the daemons that died with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class CentralManagerRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_TRUE(make_cluster_dirs(dir_.path()));
    ASSERT_TRUE(write_file(dir_.file("mailer"), "#!/bin/sh\ncat >> \"" + dir_.file("mailbox") + "\"\n"));
    ASSERT_EQ(0, chmod(dir_.file("mailer").c_str(), 0700));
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
        "\nVANTREL_ADMIN = " + me() + "\nMAIL = " + dir_.file("mailer") +
        "\nMASTER_SHUTDOWN_WAIT = 20\n"
        "machine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
        "  address = 127.0.0.1\n  max_starters = 8\n  cpus = 8\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
    std::vector<std::string> env = env_;
    env.push_back("VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"));
    ASSERT_TRUE(master_.start(VT_MASTER_PATH, {"-f"}, env, dir_.file("master.out")));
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

  // The pid a daemon holds in its instance lock ("<name>.lock" of the communication directory).
  pid_t pid_of(const std::string& daemon) const {
    return static_cast<pid_t>(std::atoi(read_file(dir_.file("comm/" + daemon + ".lock")).c_str()));
  }

  // Starts vtsubmit of a job command file as the jobs' owner.
  pid_t spawn_submit(const std::string& name, const std::string& text) {
    std::string file = jobs() + "/" + name;
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    return start_as_owner({VT_VTSUBMIT_PATH, file}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                          dir_.file(name + ".out"));
  }

  // Submits n jobs named prefix0, prefix1, ..., a few at a time; each appends its name to
  // runs() when it runs, not before the start date when one is given, and exits with
  // exit_code. The step ids by job name.
  std::map<std::string, std::string> submit_jobs(const std::string& prefix, int n,
                                                 const std::string& startdate, int exit_code = 0) {
    std::map<std::string, std::string> steps;
    const int batch = 6;
    for (int first = 0; first < n; first += batch) {
      std::vector<std::pair<std::string, pid_t>> running;
      for (int i = first; i < n && i < first + batch; ++i) {
        std::string name = prefix + std::to_string(i);
        std::string text = "#!/bin/sh\n";
        if (!startdate.empty()) text += "# @ startdate = " + startdate + "\n";
        text += "# @ queue\necho " + name + " >> " + runs() + "\nsleep 1\nexit " + std::to_string(exit_code) + "\n";
        running.emplace_back(name, spawn_submit(name + ".cmd", text));
      }
      for (auto& [name, pid] : running) {
        int status = 0;
        bool ended = pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s);
        std::string said = read_file(dir_.file(name + ".cmd.out"));
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << said;
        size_t b = said.find('"'), e = said.find('"', b + 1);
        if (b != std::string::npos && e != std::string::npos) steps[name] = said.substr(b + 1, e - b - 1) + ".0";
      }
    }
    return steps;
  }

  std::string jobs() const { return dir_.file("jobs"); }
  std::string runs() const { return jobs() + "/runs"; }
  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string startd_log() const { return dir_.file("log/StartLog"); }
  std::string master_log() const { return dir_.file("log/MasterLog"); }
  std::string diagnostics() const {
    return "--- master ---\n" + read_file(master_log()) + read_file(dir_.file("master.out")) + "--- schedd ---\n" +
           read_file(schedd_log()) + "--- startd ---\n" + read_file(startd_log()) + "--- negotiator ---\n" +
           read_file(cm_log());
  }

  TempDir dir_{"vt_cm_restart"};
  // The daemons' environment beside the configuration.
  std::vector<std::string> env_;
  Child master_;
};

// The schedd kills itself once, when a step's part on its machine has ended and that change
// is on disk, before the step's own end is stored (a test-only stop).
class ScheddStopsAfterAPartEnds : public CentralManagerRestart {
 protected:
  ScheddStopsAfterAPartEnds() { env_.push_back("VANTREL_TEST_STOP_AFTER_PART_END=" + stopped()); }
  std::string stopped() const { return dir_.file("schedd_stopped"); }
};

}  // namespace

// Jobs queued and running when the central manager (in the last case the schedd with it)
// is killed: the master starts what died, the daemons take the new central manager's name,
// and every job runs once and ends once; each job leaves the schedd's spool, so every end
// reached the new central manager, by its report or by the send-all reply. In the first
// case no step runs yet (they wait for their start date): only the master's notice tells
// the schedd that the new central manager holds none of its jobs.
TEST_F(CentralManagerRestart, EveryJobEndsOnceWhateverDiesWithTheCentralManager) {
  const int n = 36;
  struct Case {
    const char* what;
    const char* prefix;
    int wait;   // seconds to the jobs' start date; 0: none, the kill comes once 8 have ended
    std::vector<const char*> killed;
  } cases[] = {
      {"the central manager, the jobs waiting", "w", 20, {"Vantrel_negotiator"}},
      {"the central manager, the jobs running", "a", 0, {"Vantrel_negotiator"}},
      {"the central manager and the schedd", "b", 0, {"Vantrel_negotiator", "Vantrel_schedd"}},
  };
  std::map<std::string, std::string> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ended_before = count_in_file(schedd_log(), ": ended (JobCompleted");
    int handed_before = count_in_file(schedd_log(), "JobNew: job ");
    int cm_starts = count_in_file(cm_log(), "Vantrel_negotiator: started.");
    int schedd_starts = count_in_file(schedd_log(), "Vantrel_schedd: started.");
    std::string startdate;
    if (c.wait > 0) {
      time_t at = time(nullptr) + c.wait;
      char text[64];
      strftime(text, sizeof text, "%m/%d/%Y %H:%M:%S", localtime(&at));
      startdate = text;
    }
    std::map<std::string, std::string> steps = submit_jobs(c.prefix, n, startdate);
    ASSERT_EQ(static_cast<int>(steps.size()), n) << diagnostics();
    if (c.wait > 0) {
      // The central manager holds them all, and none has started.
      ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "JobNew: job ") >= handed_before + n; }))
          << diagnostics();
      ASSERT_EQ(0, count_in_file(schedd_log(), ": ended (JobCompleted") - ended_before) << diagnostics();
    } else {
      // Some have ended, others run or wait: the daemons die.
      ASSERT_TRUE(poll_until(
          [&] { return count_in_file(schedd_log(), ": ended (JobCompleted") >= ended_before + 8; }, 120s))
          << diagnostics();
    }
    for (const char* d : c.killed) {
      pid_t pid = pid_of(d);
      ASSERT_GT(pid, 0) << d;
      ASSERT_EQ(0, kill(pid, SIGKILL)) << d;
    }
    int schedd_restarts = c.killed.size() > 1 ? 1 : 0;
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(cm_log(), "Vantrel_negotiator: started.") == cm_starts + 1 &&
             count_in_file(schedd_log(), "Vantrel_schedd: started.") == schedd_starts + schedd_restarts;
    }, 60s)) << diagnostics();
    auto ended = [&](const std::string& step) {
      return count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0).") >= 1;
    };
    EXPECT_TRUE(poll_until([&] {
      for (const auto& [name, step] : steps)
        if (!ended(step)) return false;
      return true;
    }, 180s)) << diagnostics();
    for (const auto& [name, step] : steps) {
      EXPECT_TRUE(ended(step)) << name << " " << step;
      all[name] = step;
    }
    EXPECT_TRUE(poll_until([&] {
      return count_in_file(schedd_log(), "all its steps have ended; it leaves the spool.") >=
             static_cast<int>(all.size());
    }, 60s)) << diagnostics();
    if (HasFailure()) return;
  }
  // Each job ran once and ended once; the central manager took every end.
  std::string ran = read_file(runs());
  std::string cm_text = read_file(cm_log());
  // A central manager that did not know the step when its end came (a new one) learns the
  // end afterwards: a state change of the step's with Completed in it follows the refusal.
  auto cm_took_end = [&](const std::string& step) {
    size_t refused = cm_text.rfind("Step " + step + " not found by JobCompleted command.");
    if (refused == std::string::npos) return true;
    std::string head = "VT: Step " + step + ": state change ";
    for (size_t at = cm_text.find(head, refused); at != std::string::npos; at = cm_text.find(head, at + 1)) {
      size_t end = cm_text.find('\n', at);
      if (cm_text.substr(at, end - at).find("COMPLETED(") != std::string::npos) return true;
    }
    return false;
  };

  for (const auto& [name, step] : all) {
    int times = 0;
    for (size_t at = ran.find(name + "\n"); at != std::string::npos; at = ran.find(name + "\n", at + 1))
      times += at == 0 || ran[at - 1] == '\n';
    EXPECT_EQ(times, 1) << name;
    EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 0)."))
        << name;
    EXPECT_TRUE(cm_took_end(step)) << name << " " << step;
    // A schedd killed before the removal was on disk lets the job leave again at its start.
    EXPECT_GE(count_in_file(schedd_log(), "Job " + step.substr(0, step.size() - 2) +
                                              ": all its steps have ended; it leaves the spool."),
              1)
        << name;
  }
  // A step that ran when its central manager died is taken back as running, on its machine.
  EXPECT_EQ(0, count_in_file(cm_log(), "No machines assigned to pending or running step")) << diagnostics();
  // The master's notice is taken where it is sent.
  for (const std::string& log : {schedd_log(), startd_log(), master_log()}) {
    EXPECT_EQ(0, count_in_file(log, "code 67 ")) << log;
    EXPECT_EQ(0, count_in_file(log, "transaction 67 ")) << log;
  }
}

// Read back by the restarted schedd, the step's only machine has ended its part while the step
// still runs: no startd is asked about it again, yet it ends once, with the exit code its
// machine reported, and its job leaves the spool.
TEST_F(ScheddStopsAfterAPartEnds, AStepReadBackWithEveryPartEndedEndsWithTheirStatus) {
  std::map<std::string, std::string> steps = submit_jobs("p", 1, "", 3);
  ASSERT_EQ(steps.size(), 1u) << diagnostics();
  const std::string step = steps.begin()->second;
  const std::string job = step.substr(0, step.size() - 2);
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Step " + step + ": its part's end is on disk; the schedd stops") == 1 &&
           count_in_file(schedd_log(), "Vantrel_schedd: started.") == 2;
  }, 120s)) << diagnostics();
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), "Job " + job + ": all its steps have ended; it leaves the spool.") == 1;
  }, 90s)) << diagnostics();
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + step + ": ended (JobCompleted, exit code 3).")) << diagnostics();
  EXPECT_EQ(0, count_in_file(schedd_log(), "Step " + step + ": ended (JobVacated")) << diagnostics();
  EXPECT_EQ(read_file(runs()), "p0\n");
}
