// The road of a step through Vantrel_schedd and Vantrel_startd on the loopback, with a
// scripted central manager: a job submitted with vtsubmit, the central manager's start
// order, the startd's run, and the step reports with their exact completion codes; the
// terminate order and the step limit; the central manager's other orders about a step; a
// schedd killed with SIGKILL while its step runs; a startd that does not take a start order.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/harness/Harness.h"
#include "tests/harness/ScriptedCentralManager.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/CmdParms.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

using Report = ScriptedCentralManager::Report;

class StepRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The owner reaches the job files, the schedd's socket and the work directory.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "startd_comm", "spool", "log"})
      ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, mkdir(work().c_str(), 0777));
    ASSERT_EQ(0, chmod(work().c_str(), 0777));
    ASSERT_TRUE(cm_.start());
    schedd_port_ = free_port();
    startd_port_ = free_port();
    std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") +
                      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STEP_STATUS_INTERVAL = " + std::to_string(status_interval_) +
                      "\nSCHEDD_START_TIMEOUT = 8" +
                      "\nSTEP_NOTIFY_PROGRAM = " + VT_VTSTEPNOTIFY_PATH +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                      "\nmachine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
                      "  startd_runs_here = true\n  startd_stream_port = " +
                      std::to_string(startd_port_) + "\n  cpus = 8\n  memory = 2048\n}\n";
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
    start_schedd();
    ASSERT_TRUE(startd_.start(VT_STARTD_PATH, {"-f", "-c", dir_.file("startd_comm")}, env(),
                              dir_.file("startd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/StartLog"), "Vantrel_startd: started.") == 1;
    })) << read_file(dir_.file("startd.out"));
  }

  std::vector<std::string> env() const { return {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}; }
  std::string work() const { return dir_.file("work"); }
  std::string logs() const {
    return read_file(dir_.file("log/ScheddLog")) + read_file(dir_.file("log/StartLog"));
  }

  void start_schedd() {
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, env(),
                              dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: started.") == starts_ + 1;
    })) << read_file(dir_.file("schedd.out"));
    ++starts_;
    // The submitting user reaches the socket.
    ASSERT_EQ(0, chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777));
  }

  // vtsubmit of a job command file with text, run as the steps' owner: the step id of its
  // first step ("" when it was not queued).
  std::string submit(const std::string& name, const std::string& text) {
    pid_t pid = spawn_submit(name, text, false);
    std::string out = dir_.file(name + ".out");
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << "vtsubmit: " << status << "\n" << read_file(out);
      return "";
    }
    return step_of(read_file(out));
  }

  // The first step id in what vtsubmit said ("" when none).
  static std::string step_of(const std::string& said) {
    size_t b = said.find('"'), e2 = said.find('"', b + 1);
    if (b == std::string::npos || e2 == std::string::npos) return "";
    return said.substr(b + 1, e2 - b - 1) + ".0";
  }

  // Starts vtsubmit (with -s when wait) as the steps' owner; its output in <name>.out.
  pid_t spawn_submit(const std::string& name, const std::string& text, bool wait) {
    std::string file = work() + "/" + name;
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return -1;
    std::string out = dir_.file(name + ".out");
    std::vector<std::string> argv = {VT_VTSUBMIT_PATH};
    if (wait) argv.push_back("-s");
    argv.push_back(file);
    return start_as_owner(argv, env(), out, work());   // the steps run in work()
  }

  // The report of step with code, waited for with a bound; code -1 when none came.
  Report wait_report(const std::string& step, int code) {
    Report found;
    poll_until([&] {
      for (const Report& r : cm_.reports_of(step))
        if (r.code == code) {
          found = r;
          return true;
        }
      return false;
    }, 30s);
    return found;
  }

  std::vector<int> codes_of(const std::string& step) {
    std::vector<int> c;
    for (const Report& r : cm_.reports_of(step)) c.push_back(r.code);
    return c;
  }

  // The state letter of process pid ('T' stopped), or 0 when it is gone.
  static char proc_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t p = stat.rfind(") ");
    return p == std::string::npos || p + 2 >= stat.size() ? 0 : stat[p + 2];
  }

  // A step that runs /bin/sleep under the pid it wrote to <name>.pid, reported Started.
  std::string start_sleeper(const std::string& name, int dispatch, pid_t& pid) {
    std::string pidfile = work() + "/" + name + ".pid";
    std::string step = submit(name, "#!/bin/sh\n# @ queue\necho $$ > " + pidfile +
                                        "\nexec /bin/sleep 300\n");
    pid = -1;
    if (step.empty() || cm_.start_step(schedd_port_, step, dispatch, {"localhost"}) != 1 ||
        wait_report(step, 9).code != 9 || !poll_until([&] { return !read_file(pidfile).empty(); }))
      return "";
    pid = std::stoi(read_file(pidfile));
    return step;
  }

  bool spooled_any() { return access((dir_.file("spool") + "/job.1").c_str(), F_OK) == 0; }

  bool spooled(const std::string& step) {
    // "localhost.<n>.0": the job file job.<n>.
    size_t a = step.find('.'), b = step.rfind('.');
    return access((dir_.file("spool") + "/job." + step.substr(a + 1, b - a - 1)).c_str(), F_OK) == 0;
  }

  TempDir dir_{"vt_road"};
  ScriptedCentralManager cm_{"localhost", PrivateMunged::shared().socket()};
  int schedd_port_ = 0, startd_port_ = 0, starts_ = 0;
  int status_interval_ = 1;   // SCHEDD_STEP_STATUS_INTERVAL
  Child schedd_, startd_;
};

// The schedd's status orders an hour apart: after the one at its start, only what the startd
// tells it of its own accord reaches it.
class StepRoadWithoutPolls : public StepRoad {
 protected:
  StepRoadWithoutPolls() { status_interval_ = 3600; }
};

}  // namespace

// Each end is reported as the central manager reads it: Starting, Started and Completed
// with the wait status, or Rejected by the machine for a program that cannot be started.
TEST_F(StepRoad, EachEndIsReportedWithItsExactStatus) {
  struct Case {
    const char* name;
    std::string text;
    int end;            // the end report's code
    int value;          // its completion code
    std::string said;   // in the schedd's log (an end: how the step ended)
    std::string out = "";   // not empty: what the step wrote to its output file
    bool gone = false;      // its executable is there at the submission, gone at the start
  } cases[] = {
      {"zero.cmd", "#!/bin/sh\n# @ output = " + work() + "/zero.out\n# @ queue\necho hello $GREETING\n",
       10, 0, "exit code 0"},
      {"three.cmd", "#!/bin/sh\n# @ queue\nexit 3\n", 10, 3 << 8, "exit code 3"},
      {"signal.cmd", "#!/bin/sh\n# @ queue\nkill -TERM $$\n", 10, SIGTERM, "signal 15"},
      {"missing.cmd", "# @ executable = " + work() + "/no_such_program\n# @ queue\n", 11, 0,
       "cannot execute the program " + work() + "/no_such_program: No such file or directory",
       "", true},
      {"nofile.cmd", "#!/bin/sh\n# @ output = " + work() + "/nofile.cmd.out\n"
       "# @ nofile_limit = 64\n# @ queue\nulimit -n\n", 10, 0, "", "64\n"},
      {"initialdir.cmd", "#!/bin/sh\n# @ output = " + work() + "/initialdir.cmd.out\n"
       "# @ initialdir = sub\n# @ queue\npwd\n", 10, 0, "", work() + "/sub\n"},
      // The "#!" line names a shell without arrays: the step's shell decides.
      {"bash.cmd", "#!/bin/sh\n# @ output = " + work() + "/bash.cmd.out\n"
       "# @ shell = /bin/bash\n# @ queue\na=(x y z)\necho ${#a[@]}\n", 10, 0, "", "3\n"},
  };
  ASSERT_EQ(0, mkdir((work() + "/sub").c_str(), 0777));
  ASSERT_EQ(0, chmod((work() + "/sub").c_str(), 0777));
  std::map<std::string, const Case*> steps;
  std::map<std::string, int> dispatched;
  int dispatch = 1700000100;
  for (const Case& c : cases) {
    // vtsubmit refuses a program it cannot see: this one goes between submission and start.
    std::string gone = work() + "/no_such_program";
    if (c.gone) {
      ASSERT_TRUE(write_file(gone, "#!/bin/sh\n"));
      ASSERT_EQ(0, chmod(gone.c_str(), 0755));
    }
    std::string step = submit(c.name, c.text);
    if (c.gone) {
      ASSERT_EQ(0, unlink(gone.c_str()));
    }
    ASSERT_FALSE(step.empty()) << c.name;
    steps[step] = &c;
    dispatched[step] = ++dispatch;
    EXPECT_EQ(1, cm_.start_step(schedd_port_, step, dispatch, {"localhost"})) << c.name << logs();
  }
  for (auto& [step, c] : steps) {
    Report end = wait_report(step, c->end);
    ASSERT_EQ(c->end, end.code) << c->name << "\n" << logs();
    EXPECT_EQ(c->value, end.value) << c->name;
    if (c->end == 10 && !c->said.empty()) {
      // The log gives the exit code or the signal; the central manager the wait status.
      EXPECT_NE(std::string::npos,
                logs().find("Step " + step + ": ended (JobCompleted, " + c->said + ")."))
          << c->name << "\n" << logs();
    }
    if (c->end == 11) {
      EXPECT_EQ("localhost", end.machine);
      EXPECT_EQ((std::vector<int>{114, 11}), codes_of(step)) << c->name;
      EXPECT_NE(std::string::npos, logs().find(c->said)) << logs();
    } else {
      EXPECT_EQ((std::vector<int>{114, 9, 10}), codes_of(step)) << c->name;
    }
    for (const Report& r : cm_.reports_of(step))
      if (r.code != 114) {
        EXPECT_EQ(dispatched[step], r.dispatch) << c->name << " " << r.code;
      }
  }
  EXPECT_EQ("hello\n", read_file(work() + "/zero.out"));
  for (const Case& c : cases)
    if (!c.out.empty()) {
      EXPECT_EQ(c.out, read_file(work() + "/" + c.name + ".out")) << c.name;
    }
  // A completed step's job leaves the spool; a rejected one waits for its next start.
  for (auto& [step, c] : steps)
    EXPECT_TRUE(poll_until([&, s = step, rejected = c->end == 11] { return spooled(s) == rejected; }))
        << step;
  // The rejected step, removed, is done.
  for (auto& [step, c] : steps)
    if (c->end == 11) {
      EXPECT_EQ(1, cm_.terminate(schedd_port_, step, "admin", 0));
      EXPECT_EQ(8, wait_report(step, 8).code) << logs();
      EXPECT_TRUE(poll_until([&, s = step] { return !spooled(s); })) << step;
    }
}

// A Ketra step's program learns its partition from its environment (VT_KT_PARTITION, which
// vtktrun reads) as the start order gives it, in place of a value the job set; another
// step's program keeps the job's own.
TEST_F(StepRoad, AKetraStepsProgramIsGivenItsPartition) {
  const struct {
    const char* name;
    const char* partition;   // "": not a Ketra step
    const char* seen;
  } rows[] = {{"kt.cmd", "VT26122900000001", "VT26122900000001"}, {"plain.cmd", "", "mine"}};
  int dispatch = 1700000900;
  for (const auto& r : rows) {
    const std::string seen = work() + "/" + r.name + ".seen";
    std::string step = submit(r.name, "#!/bin/sh\n# @ environment = VT_KT_PARTITION=mine\n# @ queue\necho "
                                      "${VT_KT_PARTITION-unset} > " + seen + "\n");
    ASSERT_FALSE(step.empty()) << r.name;
    ASSERT_EQ(1, *r.partition ? cm_.start_ketra_step(schedd_port_, step, dispatch++, {"localhost"}, r.partition)
                              : cm_.start_step(schedd_port_, step, dispatch++, {"localhost"}))
        << r.name << logs();
    EXPECT_EQ(10, wait_report(step, 10).code) << r.name << logs();
    EXPECT_EQ(std::string(r.seen) + "\n", read_file(seen)) << r.name;
  }
}

// The start order answers 1 only for a step the schedd holds idle; the same order again is
// taken without a second run.
TEST_F(StepRoad, AStartOrderIsTakenOnce) {
  std::string step = submit("once.cmd", "#!/bin/sh\n# @ queue\necho run >> " + work() + "/runs\n");
  ASSERT_FALSE(step.empty());
  EXPECT_EQ(0, cm_.start_step(schedd_port_, "localhost.99.0", 1700000200, {"localhost"}));
  EXPECT_EQ(0, cm_.start_step(schedd_port_, step, 1700000200, {}));
  EXPECT_EQ(1, cm_.start_step(schedd_port_, step, 1700000200, {"localhost"}));
  EXPECT_EQ(1, cm_.start_step(schedd_port_, step, 1700000200, {"localhost"}));
  EXPECT_EQ(10, wait_report(step, 10).code) << logs();
  EXPECT_EQ("run\n", read_file(work() + "/runs"));
}

// vtsubmit -s ends once the schedd's step-notification program told it of every step's end.
TEST_F(StepRoad, AWaitingVtsubmitEndsWithItsSteps) {
  pid_t pid = spawn_submit("wait.cmd", "#!/bin/sh\n# @ queue\nexit 3\n", true);
  ASSERT_GT(pid, 0);
  std::string step;
  ASSERT_TRUE(poll_until([&] {
    return !(step = step_of(read_file(dir_.file("wait.cmd.out")))).empty() || spooled_any();
  })) << logs();
  if (step.empty()) step = "localhost.1.0";
  // The spool file can be there before the schedd queues the job: the order is refused
  // (0) until it holds the step idle.
  EXPECT_TRUE(poll_until(
      [&] { return cm_.start_step(schedd_port_, step, 1700000300, {"localhost"}) == 1; }))
      << logs();
  EXPECT_EQ(768, wait_report(step, 10).value) << logs();
  int status = -1;
  ASSERT_TRUE(poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s)) << logs();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(std::string::npos, logs().find("Step " + step + ": the end of the step was notified."))
      << logs();
}

// The terminate order kills what runs of the step and reports it removed or vacated; the
// step limit from the central manager kills the step's processes at its startd.
TEST_F(StepRoad, RemovedAndLimitedStepsLoseTheirProcesses) {
  const struct {
    const char* name;
    int mode;    // the terminate order's mode; -1: the step limit instead
    int end;
    int value;
    bool leaves;   // the job leaves the spool
  } cases[] = {{"removed.cmd", 0, 8, 0, true},
               {"vacated.cmd", 2, 12, 1, false},
               {"limited.cmd", -1, 10, SIGKILL, true}};
  for (const auto& c : cases) {
    std::string pidfile = work() + "/" + c.name + ".pid";
    std::string step = submit(c.name, "#!/bin/sh\n# @ queue\necho $$ > " + pidfile +
                                          "\nexec /bin/sleep 300\n");
    ASSERT_FALSE(step.empty());
    ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700000300, {"localhost"}));
    ASSERT_EQ(9, wait_report(step, 9).code) << logs();
    ASSERT_TRUE(poll_until([&] { return !read_file(pidfile).empty(); }));
    pid_t pid = std::stoi(read_file(pidfile));
    if (c.mode >= 0)
      EXPECT_EQ(1, cm_.terminate(schedd_port_, step, "admin", c.mode));
    else
      EXPECT_EQ(1, cm_.step_limit(startd_port_, step, 2));
    Report end = wait_report(step, c.end);
    ASSERT_EQ(c.end, end.code) << c.name << "\n" << logs();
    EXPECT_EQ(c.value, end.value) << c.name;
    EXPECT_EQ(1700000300, end.dispatch);
    EXPECT_EQ((std::vector<int>{114, 9, c.end}), codes_of(step));
    EXPECT_TRUE(poll_until([&] { return kill(pid, 0) != 0 && errno == ESRCH; })) << c.name;
    if (c.leaves) {
      EXPECT_TRUE(poll_until([&] { return !spooled(step); })) << c.name;
    } else {
      // A vacated step is idle again: the same step takes its next start.
      EXPECT_TRUE(spooled(step));
      EXPECT_TRUE(poll_until([&] {
        return cm_.start_step(schedd_port_, step, 1700000301, {"localhost"}) == 1;
      })) << logs();
      EXPECT_EQ(9, wait_report(step, 9).code);
      EXPECT_EQ(1, cm_.terminate(schedd_port_, step, "admin", 0));
      EXPECT_EQ(8, wait_report(step, 8).code) << logs();
    }
  }
  // An idle step is removed at once.
  std::string idle = submit("idle.cmd", "#!/bin/sh\n# @ queue\ntrue\n");
  ASSERT_FALSE(idle.empty());
  EXPECT_EQ(1, cm_.terminate(schedd_port_, idle, "admin", 0));
  EXPECT_EQ(8, wait_report(idle, 8).code);
  EXPECT_EQ(0, cm_.terminate(schedd_port_, "localhost.99.0", "admin", 0));
}

// A schedd killed while its step runs and started again follows the same step: it runs once
// and its end is reported once the step has ended.
TEST_F(StepRoad, TheScheddKilledWhileItsStepRuns) {
  std::string go = work() + "/go";
  std::string step = submit("restart.cmd", "#!/bin/sh\n# @ queue\necho run >> " + work() +
                                               "/runs\nwhile [ ! -f " + go +
                                               " ]; do /bin/sleep 0.1; done\nexit 4\n");
  ASSERT_FALSE(step.empty());
  ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700000400, {"localhost"}));
  ASSERT_EQ(9, wait_report(step, 9).code) << logs();
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(20s));
  start_schedd();
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: 1 jobs read back"))
      << logs();
  ASSERT_TRUE(write_file(go, ""));
  Report end = wait_report(step, 10);
  ASSERT_EQ(10, end.code) << logs();
  EXPECT_EQ(4 << 8, end.value);
  EXPECT_EQ(1700000400, end.dispatch);
  EXPECT_EQ("run\n", read_file(work() + "/runs"));
  EXPECT_EQ(1, count_in_file(dir_.file("log/StartLog"), "StartStep: step " + step));
  EXPECT_TRUE(poll_until([&] { return !spooled(step); }));
}

// A schedd killed after it took a start order and before the startd answered: started again,
// it finds the step at the startd (or orders it there once): one run, one end.
TEST_F(StepRoad, TheScheddKilledBeforeTheStartdAnswered) {
  std::string step = submit("early.cmd", "#!/bin/sh\n# @ queue\necho run >> " + work() +
                                             "/runs\nexit 5\n");
  ASSERT_FALSE(step.empty());
  ASSERT_TRUE(startd_.signal(SIGSTOP));
  ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700000500, {"localhost"}));
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(20s));
  ASSERT_TRUE(startd_.signal(SIGCONT));
  start_schedd();
  Report end = wait_report(step, 10);
  ASSERT_EQ(10, end.code) << logs();
  EXPECT_EQ(5 << 8, end.value);
  EXPECT_EQ(1700000500, end.dispatch);
  EXPECT_EQ("run\n", read_file(work() + "/runs"));
  EXPECT_TRUE(poll_until([&] { return !spooled(step); }));
  EXPECT_EQ(1, count_in_file(work() + "/runs", "run"));
}

namespace {

bool text(VtStream& s, const std::string& t) {
  string v(t.c_str());
  return s.route(v);
}

bool number(VtStream& s, int v) { return s.route(v); }

}  // namespace

// Each order of the central manager about a step gets its answer, and what it changes is
// kept by the schedd (a send-all reads it back), reported (Preempted, Resumed, Vacated) or
// done to the step's processes; a peer that is no central manager changes nothing.
TEST_F(StepRoad, TheCentralManagersOrdersAreAnsweredAndKept) {
  using Body = std::function<bool(VtStream&)>;
  std::string idle = submit("idle.cmd", "#!/bin/sh\n# @ queue\ntrue\n");
  ASSERT_FALSE(idle.empty());
  pid_t pid = -1;
  std::string run = start_sleeper("run.cmd", 1700000600, pid);
  ASSERT_FALSE(run.empty()) << logs();
  auto held = [&](const std::string& id) {
    for (const auto& h : cm_.send_all(schedd_port_))
      if (h.id == id) return h;
    return ScriptedCentralManager::HeldStep{};
  };
  auto in_logs = [&](const std::string& said) {
    return poll_until([&] { return logs().find(said) != std::string::npos; });
  };
  auto reported = [&](int code) { return wait_report(run, code).code == code; };
  auto flags = [](const std::string& id, int word) -> Body {
    return [=](VtStream& s) {
      return text(s, id) && number(s, word) && number(s, 5) && number(s, 1700000000) &&
             number(s, 0);
    };
  };
  auto preempt = [&](int method) -> Body {
    return [=](VtStream& s) { return text(s, run) && text(s, "") && number(s, method); };
  };
  Body resume = [&](VtStream& s) { return text(s, run); };
  const int CLOSED = ScriptedCentralManager::CLOSED, NOT_READ = ScriptedCentralManager::NOT_READ;
  ScriptedCentralManager other{"other", PrivateMunged::shared().socket()};

  const struct Case {
    const char* what;
    ScriptedCentralManager* from;
    int route_word;
    Body body;
    int answer;
    std::function<bool()> then;
  } cases[] = {
      {"flags from a peer that is no central manager", &other, 4, flags(idle, 0x10), CLOSED,
       [&] { return held(idle).flags == 0; }},
      {"user hold", &cm_, 4, flags(idle, 0x10), 1, [&] { return held(idle).flags == 0x10; }},
      {"flags of an unknown step", &cm_, 4, flags("localhost.99.0", 0x10), 0, [] { return true; }},
      {"priority", &cm_, 5, [&](VtStream& s) { return text(s, idle) && number(s, 42); }, 1,
       [&] { return held(idle).priority == 42; }},
      {"eligibility time", &cm_, 235,
       [&](VtStream& s) { return text(s, idle) && number(s, 1700000123); }, NOT_READ,
       [&] { return in_logs("Step " + idle + ": eligible to run since 1700000123."); }},
      {"modify", &cm_, 0x32000023,
       [](VtStream& s) {
         ElementString e(string("request"));
         return s.route(static_cast<Element&>(e)) != 0;
       },
       NOT_READ, [&] { return in_logs("ModifyJob: the order holds no modify request; nothing is changed."); }},
      {"machine down, its startd answers", &cm_, 2,
       [&](VtStream& s) {
         ElementString id(string(run.c_str()));
         SimpleVector<string> names(0, 5);
         names.insert(string("localhost"));
         ElementArray down(names);
         return s.route(static_cast<Element&>(id)) && s.route(static_cast<Element&>(down));
       },
       1, [&] { return in_logs("Step " + run + ": machine localhost may be down"); }},
      {"suspend", &cm_, 0x3200005F, preempt(0), 1,
       [&] { return reported(98) && poll_until([&] { return proc_state(pid) == 'T'; }); }},
      {"suspend again", &cm_, 0x3200005F, preempt(0), 1, [] { return true; }},
      {"unknown preempt method", &cm_, 0x3200005F, preempt(9), 0, [] { return true; }},
      {"resume", &cm_, 0x32000060, resume, 1,
       [&] { return reported(99) && poll_until([&] { return proc_state(pid) == 'S'; }); }},
      {"resume of a step not suspended", &cm_, 0x32000060, resume, 0, [] { return true; }},
      {"not run of a running step", &cm_, 65,
       [&](VtStream& s) { return text(s, run) && text(s, "no machine"); }, 0, [] { return true; }},
      {"not run", &cm_, 65, [&](VtStream& s) { return text(s, idle) && text(s, "no machine"); }, 1,
       [&] { return poll_until([&] { return !spooled(idle); }) && held(idle).id.empty(); }},
      {"not run of a step that ended", &cm_, 65,
       [&](VtStream& s) { return text(s, idle) && text(s, "no machine"); }, 0, [] { return true; }},
      {"preempt by vacating", &cm_, 0x3200005F, preempt(1), 1,
       [&] {
         return wait_report(run, 12).value == 0 &&
                poll_until([&] { return kill(pid, 0) != 0 && errno == ESRCH; });
       }},
      {"an order the schedd does not know", &cm_, 199, [](VtStream&) { return true; }, CLOSED,
       [&] { return in_logs("Transaction code 199 from"); }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.answer, c.from->send(schedd_port_, c.route_word, c.body, c.answer != NOT_READ))
        << c.what << "\n" << logs();
    EXPECT_TRUE(c.then()) << c.what << "\n" << logs();
  }
  EXPECT_EQ((std::vector<int>{114, 9, 98, 99, 12}), codes_of(run));
  // The startd's verify order is read without an answer and looks at its steps.
  EXPECT_EQ(NOT_READ, cm_.send(startd_port_, 50, [](VtStream&) { return true; }, false));
  EXPECT_TRUE(in_logs("VerifyJobs: 1 steps held, 0 of them running.")) << logs();
}

// A step whose machine the central manager finds down, and whose startd does not answer, is
// vacated; a startd that does not take its start order gets the step rejected in time.
TEST_F(StepRoad, LostMachinesEndTheirSteps) {
  pid_t pid = -1;
  std::string step = start_sleeper("lost.cmd", 1700000700, pid);
  ASSERT_FALSE(step.empty()) << logs();
  ASSERT_TRUE(startd_.signal(SIGKILL));
  ASSERT_TRUE(startd_.wait_exit(20s));
  kill(pid, SIGKILL);
  EXPECT_EQ(1, cm_.send(schedd_port_, 2, [&](VtStream& s) {
    ElementString id(string(step.c_str()));
    SimpleVector<string> names(0, 5);
    names.insert(string("localhost"));
    ElementArray down(names);
    return s.route(static_cast<Element&>(id)) && s.route(static_cast<Element&>(down));
  }));
  Report end = wait_report(step, 12);
  ASSERT_EQ(12, end.code) << logs();
  EXPECT_EQ(0, end.value);
  EXPECT_NE(std::string::npos, logs().find("Step " + step + ": machine localhost is down; the step is vacated."));

  ASSERT_TRUE(startd_.start(VT_STARTD_PATH, {"-f", "-c", dir_.file("startd_comm")}, env(),
                            dir_.file("startd2.out")));
  ASSERT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/StartLog"), "Vantrel_startd: started.") == 2;
  }));
  ASSERT_TRUE(startd_.signal(SIGSTOP));
  std::string late = submit("late.cmd", "#!/bin/sh\n# @ queue\ntrue\n");
  ASSERT_FALSE(late.empty());
  ASSERT_EQ(1, cm_.start_step(schedd_port_, late, 1700000800, {"localhost"}));
  Report rejected = wait_report(late, 11);
  startd_.signal(SIGCONT);
  ASSERT_EQ(11, rejected.code) << logs();
  EXPECT_EQ("localhost", rejected.machine);
  EXPECT_NE(std::string::npos,
            logs().find("Step " + late + ": the startd on localhost did not take the start order "
                        "within 8 seconds"));
}

// SIGHUP makes the startd read its configuration again and report its machine as it now is.
TEST_F(StepRoad, TheStartdRereadsItsConfigurationOnSighup) {
  std::string cfg = read_file(dir_.file("Vantrel_config"));
  size_t at = cfg.find("cpus = 8");
  ASSERT_NE(std::string::npos, at);
  cfg.replace(at, 8, "cpus = 3");
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
  ASSERT_TRUE(startd_.signal(SIGHUP));
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(dir_.file("log/StartLog"), "machine localhost: 3 CPUs") == 1;
  })) << logs();
}

// A step's end reaches the schedd and the central manager when its program exits, with no
// status order in between: the step waits on a FIFO the test opens; until then it is
// Started and not ended, and once it has written its last line it is Completed.
TEST_F(StepRoadWithoutPolls, AStepsEndIsReportedWhenItsProgramExits) {
  std::string gate = work() + "/gate", done = work() + "/done";
  ASSERT_EQ(0, mkfifo(gate.c_str(), 0666));
  ASSERT_EQ(0, chmod(gate.c_str(), 0666));
  std::string step = submit("gated.cmd", "#!/bin/sh\n# @ queue\nread line < " + gate +
                                             "\necho \"$line\" > " + done + "\n");
  ASSERT_FALSE(step.empty());
  ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700000900, {"localhost"}));
  ASSERT_EQ(9, wait_report(step, 9).code) << logs();
  // Open for writing only once the step holds the other end: the step is blocked in read.
  int fd = -1;
  ASSERT_TRUE(poll_until([&] { return (fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  EXPECT_EQ((std::vector<int>{114, 9}), codes_of(step));
  EXPECT_EQ("", read_file(done));
  ASSERT_EQ(4, write(fd, "go!\n", 4));
  close(fd);
  Report end = wait_report(step, 10);
  ASSERT_EQ(10, end.code) << logs();
  EXPECT_EQ(0, end.value);
  EXPECT_EQ("go!\n", read_file(done));
  EXPECT_EQ((std::vector<int>{114, 9, 10}), codes_of(step));
  EXPECT_EQ(1, count_in_file(dir_.file("log/StartLog"), "StepEnded: step " + step + " reported to its schedd."))
      << logs();
}

// An end the central manager refuses (one that restarted and holds none of the schedd's
// steps) is not taken as delivered: the job stays in the spool and the schedd asks to be
// reset; the send-all carries the step ended, and the enable order that follows it
// delivers the end, which is not reported again.
TEST_F(StepRoad, AnEndTheCentralManagerRefusedGoesWithTheSendAll) {
  auto count = [&](int code) {
    int n = 0;
    for (int c : cm_.codes()) n += c == code;
    return n;
  };
  auto ends = [&](const std::string& step) {
    int n = 0;
    for (int c : codes_of(step)) n += c == 10;
    return n;
  };
  std::string step = submit("refused.cmd", "#!/bin/sh\n# @ queue\nexit 0\n");
  ASSERT_FALSE(step.empty());
  // The reset of the schedd's start is done: the enable order ends it.
  ASSERT_TRUE(poll_until([&] { return count(22) >= 1; })) << logs();
  ASSERT_EQ(1, cm_.send(schedd_port_, 118, [](VtStream&) { return true; }));
  int resets = count(22), reports = count(23);
  cm_.set_end_answer(0);
  ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700000700, {"localhost"}));
  ASSERT_EQ(10, wait_report(step, 10).code) << logs();
  ASSERT_TRUE(poll_until([&] { return count(22) == resets + 1 && count(23) == reports + 1; })) << logs();
  cm_.set_end_answer(1);
  EXPECT_TRUE(spooled(step));

  int state = -1;
  for (const auto& h : cm_.send_all(schedd_port_))
    if (h.id == step) state = h.state;
  EXPECT_EQ(state, 8) << "Completed";
  EXPECT_EQ(1, cm_.send(schedd_port_, 118, [](VtStream&) { return true; }));
  EXPECT_TRUE(poll_until([&] { return !spooled(step); })) << logs();
  EXPECT_EQ(1, ends(step));
  EXPECT_EQ(count(22), resets + 1);
}

namespace {

// The central manager's modify order (35) for step: the request with its change flags in
// the type list and its values.
std::function<bool(VtStream&)> modify(const std::string& step, std::vector<int> types,
                                      std::function<void(VtModifyParms&)> values) {
  return [=](VtStream& s) {
    VtModifyParms o;
    for (int t : types) o.types.insert(t);
    values(o);
    o.steps.insert(string(step.c_str()));
    return s.route(static_cast<Element&>(o)) != 0;
  };
}

constexpr int HARD = VtModifyParms::HARD_LIMIT_CHANGED, SOFT = VtModifyParms::SOFT_LIMIT_CHANGED;

}  // namespace

// What the central manager's modify orders change in an idle step is kept: a send-all reads
// it back, also after the schedd was killed and started again; an order the schedd cannot
// apply, or from a peer that is no central manager, changes nothing.
TEST_F(StepRoad, AModifiedStepIsKeptInTheSpool) {
  std::string step = submit("modified.cmd", "#!/bin/sh\n# @ wall_clock_limit = 1:00:00,50:00\n"
                                            "# @ account_no = a1\n# @ queue\ntrue\n");
  ASSERT_FALSE(step.empty());
  auto held = [&] {
    for (const auto& h : cm_.send_all(schedd_port_))
      if (h.id == step) return h;
    return ScriptedCentralManager::HeldStep{};
  };
  auto text = [](const char* t) {
    return [t](VtModifyParms& o) { o.values.insert(Element::allocate_string(t)); };
  };
  ScriptedCentralManager other{"other", PrivateMunged::shared().socket()};
  const struct Case {
    const char* what;
    ScriptedCentralManager* from;
    std::string step;
    std::vector<int> types;
    std::function<void(VtModifyParms&)> values;
    std::string said;   // in the schedd's log
  } cases[] = {
      {"ten minutes more", &cm_, step, {VtModifyParms::WCLIMIT_ADD_MIN | HARD | SOFT},
       [](VtModifyParms& o) { o.values.insert(Element::allocate_int(10)); },
       "Step " + step + ": modified (WCLIMIT_ADD_MIN): wall clock limits 4200,3600."},
      {"class", &cm_, step, {VtModifyParms::JOB_CLASS}, text("long"),
       "Step " + step + ": modified (JOB_CLASS): class long."},
      {"account", &cm_, step, {VtModifyParms::ACCOUNT_NO}, text("b2"),
       "Step " + step + ": modified (ACCOUNT_NO): account \"b2\"."},
      {"an account from a peer that is no central manager", &other, step,
       {VtModifyParms::ACCOUNT_NO}, text("c3"), "it speaks for machine other, which is not configured"},
      {"a class given as an int", &cm_, step, {VtModifyParms::JOB_CLASS},
       [](VtModifyParms& o) { o.values.insert(Element::allocate_int(4)); },
       "ModifyJob: the order (JOB_CLASS) for step " + step + " is not applied: it names no class."},
      {"an unknown step", &cm_, "localhost.99.0", {VtModifyParms::ACCOUNT_NO}, text("d4"),
       "ModifyJob: the order (ACCOUNT_NO) for step localhost.99.0 is not applied"},
  };
  for (const Case& c : cases) {
    c.from->send(schedd_port_, 0x32000023, modify(c.step, c.types, c.values), false);
    EXPECT_TRUE(poll_until([&] { return logs().find(c.said) != std::string::npos; }))
        << c.what << "\n" << logs();
  }
  auto expect_modified = [&](const char* when) {
    ScriptedCentralManager::HeldStep h = held();
    EXPECT_EQ(4200, h.hard_limit) << when;
    EXPECT_EQ(3600, h.soft_limit) << when;
    EXPECT_EQ("long", h.step_class) << when;
    EXPECT_EQ("b2", h.account) << when;
  };
  expect_modified("held");
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(20s));
  start_schedd();
  expect_modified("read back from the spool");
}

// A running step whose hard wall clock limit grows is killed at the new limit, not the old:
// the schedd tells its startd (256), which counts the new limit from the run's start.
TEST_F(StepRoad, ARunningStepIsKilledAtItsNewLimit) {
  std::string step = submit("longer.cmd", "#!/bin/sh\n# @ wall_clock_limit = 6\n# @ queue\n"
                                          "exec /bin/sleep 300\n");
  ASSERT_FALSE(step.empty());
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700001000, {"localhost"}));
  ASSERT_EQ(9, wait_report(step, 9).code) << logs();
  cm_.send(schedd_port_, 0x32000023,
           modify(step, {VtModifyParms::WALL_CLOCK_LIMIT | HARD | SOFT}, [](VtModifyParms& o) {
             o.values.insert(Element::allocate_int64(14));
             o.values.insert(Element::allocate_int64(14));
           }),
           false);
  ASSERT_TRUE(poll_until([&] {
    return logs().find("StepLimitChange: step " + step + " from localhost, hard 14, soft 14: "
                       "re-armed.") != std::string::npos;
  })) << logs();
  Report end;
  poll_until([&] {
    for (const Report& r : cm_.reports_of(step))
      if (r.code == 10) end = r;
    return end.code == 10;
  }, 60s);
  ASSERT_EQ(10, end.code) << logs();
  EXPECT_EQ(SIGKILL, end.value);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 14s);
  EXPECT_EQ(1, count_in_file(dir_.file("log/StartLog"),
                             "Step " + step + ": hard wall clock limit of 14 seconds reached."))
      << logs();
  // The spool holds the new limit, which a start order given again would carry.
  EXPECT_NE(std::string::npos,
            logs().find("Step " + step + ": modified (WALL_CLOCK_LIMIT): wall clock limits 14,14."));
}
