// vtmodify and vtmovejob, the programs, against the whole road's cluster (a real
// Vantrel_negotiator, Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit), run as the
// jobs' owner: once an administrator, once not. The central manager's answer comes back as
// the command prints it: accepted, or one line naming the cause (and the central manager's
// message) before the not-sent message.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const char* const kLongJob = "#!/bin/sh\n# @ queue\nsleep 120\n";
// A step no machine takes: it stays Idle.
const char* const kNowhereJob =
    "#!/bin/sh\n# @ requirements = (Machine == \"no_such_machine\")\n# @ queue\nexit 0\n";

// An idle step with a wall clock limit of an hour (hard) and 50 minutes (soft).
const char* const kLimitedJob =
    "#!/bin/sh\n# @ wall_clock_limit = 1:00:00,50:00\n# @ requirements = (Machine == \"no_such_machine\")\n"
    "# @ queue\nexit 0\n";

const std::string kSent = "vtmodify: request has been sent to Vantrel.\n";
const std::string kNotSent = "vtmodify: request has not been sent to Vantrel.\n";

struct Said {
  int status = -1;
  std::string out;
};

class JobChangeProgram : public Road {
 protected:
  explicit JobChangeProgram(bool owner_is_administrator) {
    struct passwd* pw = getpwuid(owner_uid());
    // root is never the jobs' owner (the tests run the owner as nobody under root).
    const std::string admin = owner_is_administrator && pw ? pw->pw_name : "root";
    extra_config_ = "VANTREL_ADMIN = " + admin + "\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n";
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
  }

  // The command with args as the jobs' owner, with the cluster's configuration.
  Said command(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(VT_COMMANDS_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file(name + "." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 90s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  std::string submit(const std::string& name, const char* text) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    return job_of(said);
  }

  bool shows(const std::string& step, const std::string& text) {
    return poll_until([&] { return command("vtq", {"-l", step}).out.find(text) != std::string::npos; }, 60s);
  }

  int runs_ = 0;
};

class JobChangeAsAdministrator : public JobChangeProgram {
 protected:
  JobChangeAsAdministrator() : JobChangeProgram(true) {}
};

class JobChangeAsUser : public JobChangeProgram {
 protected:
  JobChangeAsUser() : JobChangeProgram(false) {}
};

TEST_F(JobChangeAsAdministrator, ModifyAnsweredAndRefused) {
  const std::string waiting = submit("nowhere.cmd", kNowhereJob);
  const std::string running = submit("long.cmd", kLongJob);
  ASSERT_FALSE(waiting.empty() || running.empty());
  ASSERT_TRUE(shows(running + ".0", "Status: Running")) << read_file(cm_log());
  const std::string host = waiting.substr(0, waiting.rfind('.'));
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Row rows[] = {
      // Accepted, nothing to change.
      {{"-k", "cluster_option=none", waiting + ".0"}, 0, kSent},
      {{"-q", "-k", "cluster_option=none", waiting + ".0"}, 0, ""},
      // Refused by the central manager: the cause, then its message where it gives one.
      {{"-c", "4", host + ".999.0"}, 1, "vtmodify: Not changed: Step " + host + ".999.0 does not exist.\n" + kNotSent},
      {{"-C", "short", running + ".0"}, 1,
       "vtmodify: Not changed: Step " + running + ".0 is not idle, and class can be changed only while a step waits "
       "to run.\n" + kNotSent},
      {{"-k", "kt_size=4", waiting + ".0"}, 1,
       "vtmodify: Not changed: Step " + waiting + ".0 is not a Ketra step.\n" + kNotSent},
      // A command line the command refuses itself reaches nobody.
      {{waiting + ".0"}, 1, "Usage: vtmodify {"},
  };
  for (const Row& r : rows) {
    std::string label;
    for (const std::string& a : r.args) label += " " + a;
    const Said s = command("vtmodify", r.args);
    EXPECT_EQ(r.status, s.status) << label << "\n" << s.out << read_file(cm_log());
    if (r.out.rfind("Usage:", 0) == 0) {
      EXPECT_EQ(0u, s.out.find(r.out)) << label << "\n" << s.out;
    } else {
      EXPECT_EQ(r.out, s.out) << label;
    }
  }
  // The refused cluster option carries the central manager's message between the two.
  const Said s = command("vtmodify", {"-k", "cluster_option=scale_across", waiting + ".0"});
  EXPECT_EQ(1, s.status) << s.out;
  EXPECT_EQ(0u, s.out.find("vtmodify: Not changed: The cluster option \"scale_across\" is refused.\n")) << s.out;
  EXPECT_NE(std::string::npos, s.out.find("2512-098 The current configuration does not support scale-across "
                                          "scheduling.\n")) << s.out;
  EXPECT_EQ(s.out.size() - kNotSent.size(), s.out.rfind(kNotSent)) << s.out;
  EXPECT_TRUE(shows(waiting + ".0", "Status: Idle"));
}

// The wall clock limits of an idle step: -W adds minutes to both, -k wall_clock_limit (the
// job file's form) sets them, but only upward.
TEST_F(JobChangeAsAdministrator, WallClockLimits) {
  const std::string step = submit("limited.cmd", kLimitedJob) + ".0";
  ASSERT_NE(".0", step);
  ASSERT_TRUE(shows(step, "Wall Clk Hard Limit: 01:00:00 (3600 seconds)")) << command("vtq", {"-l", step}).out;
  Said s = command("vtmodify", {"-W", "10", step});
  EXPECT_EQ(0, s.status) << s.out;
  EXPECT_EQ(kSent, s.out);
  EXPECT_TRUE(shows(step, "Wall Clk Hard Limit: 01:10:00 (4200 seconds)")) << command("vtq", {"-l", step}).out;
  EXPECT_TRUE(shows(step, "Wall Clk Soft Limit: 01:00:00 (3600 seconds)")) << command("vtq", {"-l", step}).out;
  s = command("vtmodify", {"-k", "wall_clock_limit=2:00:00,1:30:00", step});
  EXPECT_EQ(0, s.status) << s.out;
  EXPECT_TRUE(shows(step, "Wall Clk Hard Limit: 02:00:00 (7200 seconds)")) << command("vtq", {"-l", step}).out;
  EXPECT_TRUE(shows(step, "Wall Clk Soft Limit: 01:30:00 (5400 seconds)")) << command("vtq", {"-l", step}).out;
  s = command("vtmodify", {"-k", "wall_clock_limit=1:00:00", step});
  EXPECT_EQ(1, s.status) << s.out;
  EXPECT_EQ("vtmodify: Not changed: The new wall clock limit of step " + step + " is not above the current one.\n" +
                kNotSent,
            s.out);
  EXPECT_TRUE(shows(step, "Wall Clk Hard Limit: 02:00:00 (7200 seconds)"));
}

TEST_F(JobChangeAsAdministrator, MoveRefused) {
  const std::string waiting = submit("nowhere.cmd", kNowhereJob);
  ASSERT_FALSE(waiting.empty());
  const std::string host = waiting.substr(0, waiting.rfind('.'));
  Said s = command("vtmovejob", {"-C", "c2", "-j", waiting});
  EXPECT_EQ(1, s.status) << s.out;
  EXPECT_EQ("vtmovejob: Job " + waiting + " was not moved to cluster c2: no cluster of a multicluster installation "
            "takes jobs from this cluster.\n",
            s.out);
  s = command("vtmovejob", {"-C", "c2", "-j", host + ".999"});
  EXPECT_EQ(1, s.status) << s.out;
  EXPECT_EQ("vtmovejob: Job " + host + ".999 does not exist.\n", s.out);
  // Nothing was marked: the step waits as it did.
  EXPECT_TRUE(shows(waiting + ".0", "Status: Idle"));
}

TEST_F(JobChangeAsUser, AdministratorChangesRefused) {
  const std::string waiting = submit("nowhere.cmd", kNowhereJob);
  ASSERT_FALSE(waiting.empty());
  Said s = command("vtmodify", {"-W", "10", waiting + ".0"});
  EXPECT_EQ(1, s.status) << s.out;
  EXPECT_EQ("vtmodify: Not changed: Only a Vantrel administrator may change wclimit_add.\n" + kNotSent, s.out);
  // The owner's own change passes the permission test.
  s = command("vtmodify", {"-k", "cluster_option=none", waiting + ".0"});
  EXPECT_EQ(0, s.status) << s.out;
  EXPECT_EQ(kSent, s.out);
  s = command("vtmovejob", {"-C", "c2", "-j", waiting});
  EXPECT_EQ(1, s.status) << s.out;
  EXPECT_EQ("vtmovejob: The central manager refused the request: only a Vantrel administrator may move a job.\n",
            s.out);
}

}  // namespace
