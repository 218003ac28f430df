// The job control commands as programs against the whole road's cluster (a real
// Vantrel_negotiator, Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit), run as the
// jobs' owner, who is the cluster's administrator here: vtcancel of a running step ends it
// Canceled; vthold and its release; vtprio; vtfavorjob; vtpreempt and its resume; vtcancel -f;
// under root another user's step refused; vtrunscheduler with MAX_CM_CYCLE_DELAY 0 and not 0.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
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

struct Said {
  int status = -1;   // the exit status; -1 when the program did not end normally
  std::string out;
};

class JobControlProgram : public Road {
 protected:
  JobControlProgram() {
    struct passwd* pw = getpwuid(owner_uid());
    extra_config_ = std::string("VANTREL_ADMIN = ") + (pw ? pw->pw_name : "nobody") +
                    "\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n";
  }

  // The command with args as the jobs' owner, with the cluster's configuration.
  Said command(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(VT_COMMANDS_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file(name + "." + std::to_string(++runs_) + ".out");
    pid_t pid = start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs());
    return finish(pid, out);
  }

  // The command as the user uid (the test runs as root).
  Said command_as(uid_t uid, const std::string& name, const std::vector<std::string>& args) {
    const std::string path = std::string(VT_COMMANDS_DIR) + "/" + name;
    const std::string out = dir_.file(name + "." + std::to_string(++runs_) + ".out");
    const std::string config = "VANTREL_CONFIG=" + dir_.file("Vantrel.cfg");
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (!f || dup2(fileno(stdout), 2) < 0 || chdir("/") != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(126);
      std::vector<std::string> words = args;
      words.insert(words.begin(), name);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      char* env[] = {const_cast<char*>(config.c_str()), nullptr};
      execve(path.c_str(), argv.data(), env);
      _exit(127);
    }
    return finish(pid, out);
  }

  Said finish(pid_t pid, const std::string& out) {
    Said s;
    int status = 0;
    if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s) && WIFEXITED(status))
      s.status = WEXITSTATUS(status);
    s.out = read_file(out);
    return s;
  }

  std::string submit(const std::string& name, const char* text) {
    std::string said;
    EXPECT_EQ(0, finish_submit(spawn_submit(name, text, false), name, said)) << said;
    return job_of(said);
  }

  // Polls vtq -l of the step until its listing holds text.
  bool shows(const std::string& step, const std::string& text, Said* last) {
    return poll_until([&] {
      *last = command_vtq({"-l", step});
      return last->out.find(text) != std::string::npos;
    }, 60s);
  }

  Said command_vtq(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VT_VTQ_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out = dir_.file("vtq." + std::to_string(++runs_) + ".out");
    return finish(start_as_owner(argv, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}, out, jobs()), out);
  }

  int runs_ = 0;
};

TEST_F(JobControlProgram, CancelHoldPrioFavorPreempt) {
  const std::string running = submit("long.cmd", kLongJob);
  const std::string waiting = submit("nowhere.cmd", kNowhereJob);
  ASSERT_FALSE(running.empty() || waiting.empty());
  Said s;
  ASSERT_TRUE(shows(running + ".0", "Status: Running", &s)) << s.out << read_file(cm_log());

  // vthold of the waiting step, then its release.
  s = command("vthold", {waiting + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vthold: Hold command has been sent to the central manager.\n");
  EXPECT_TRUE(shows(waiting + ".0", "Status: User Hold", &s)) << s.out;
  // The hold reached the schedd (4), which keeps it in its spool: its flags and the start of
  // the user hold.
  const std::string flags_line = "Step " + waiting + ".0: flags ";
  std::string line;
  EXPECT_TRUE(poll_until([&] {
    const std::string log = read_file(schedd_log());
    const size_t at = log.find(flags_line);
    if (at == std::string::npos) return false;
    line = log.substr(at, log.find('\n', at) - at);
    return true;
  }, 60s)) << read_file(schedd_log());
  EXPECT_EQ(line.find("user hold since 0,"), std::string::npos) << line;
  s = command("vthold", {"-q", "-r", waiting + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(shows(waiting + ".0", "Status: Idle", &s)) << s.out;

  // vtprio: absolute, then an adjustment; the central manager keeps it within 0 to 100.
  s = command("vtprio", {"-p", "90", waiting});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtprio: Priority command has been sent to the central manager.\n");
  EXPECT_TRUE(shows(waiting + ".0", "User Priority: 90\n", &s)) << s.out;
  s = command("vtprio", {"+20", waiting + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(shows(waiting + ".0", "User Priority: 100\n", &s)) << s.out;

  // vtfavorjob by the administrator.
  s = command("vtfavorjob", {waiting});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtfavorjob: Favorjob command has been sent to the central manager.\n");

  // vtpreempt without -m (the cluster's default, suspend), then -r resumes it.
  s = command("vtpreempt", {running + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtpreempt: request has been sent to Vantrel.\n");
  EXPECT_TRUE(shows(running + ".0", "Status: Preempted", &s)) << s.out << read_file(cm_log());
  s = command("vtpreempt", {"-r", running + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(shows(running + ".0", "Status: Running", &s)) << s.out << read_file(cm_log());

  // Another user's step: refused, nothing changes (the test must be root to be another user).
  if (geteuid() == 0) {
    struct passwd* other = getpwnam("daemon");
    if (other && other->pw_uid != owner_uid()) {
      s = command_as(other->pw_uid, "vtcancel", {running + ".0"});
      EXPECT_EQ(s.status, 1) << s.out;
      EXPECT_EQ(s.out,
                "vtcancel: You are not authorized to issue this command. Only the owner of the job or the Vantrel "
                "administrator may issue the vtcancel command.\n"
                "vtcancel: 2512-283 Cancel command has not been sent to the central manager.\n");
      s = command_vtq({"-l", running + ".0"});
      EXPECT_NE(s.out.find("Status: Running"), std::string::npos) << s.out;
    }
  }

  // vtcancel of the running step: Remove Pending, its schedd ends it, and the end report of
  // a step removed from Remove Pending leaves it Canceled; so does the waiting one.
  s = command("vtcancel", {running + ".0"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtcancel: Cancel command has been sent to the central manager.\n");
  EXPECT_TRUE(shows(running + ".0", "Status: Canceled", &s)) << s.out << read_file(cm_log());
  s = command("vtcancel", {"-q", waiting});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(shows(waiting + ".0", "Status: Canceled", &s)) << s.out;

  // vtcancel -f by the administrator: the machine's steps go and it is marked down.
  s = command("vtcancel", {"-f", "node3"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "vtcancel -f: Cancel command has been sent to the central manager.\n");

  // The central manager's delay is not 0: vtrunscheduler is refused with its cause.
  s = command("vtrunscheduler", {});
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("MAX_CM_CYCLE_DELAY is not 0"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("vtrunscheduler: request has not been sent to Vantrel.\n"), std::string::npos) << s.out;
}

// With MAX_CM_CYCLE_DELAY 0 (the cluster reconfigured to it) the administrator's request
// starts a pass at once.
TEST_F(JobControlProgram, RunSchedulerStartsAPass) {
  const std::string config = dir_.file("Vantrel_config");
  std::string text = read_file(config);
  const size_t at = text.find("MAX_CM_CYCLE_DELAY = 5\n");
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, strlen("MAX_CM_CYCLE_DELAY = 5\n"), "MAX_CM_CYCLE_DELAY = 0\n");
  ASSERT_TRUE(write_file(config, text));
  ASSERT_EQ(children_.front().first, "negotiator");
  ASSERT_TRUE(children_.front().second->signal(SIGHUP));
  Said s;
  ASSERT_TRUE(poll_until([&] {
    s = command("vtrunscheduler", {});
    return s.status == 0;
  }, 60s)) << s.out << read_file(cm_log());
  EXPECT_EQ(s.out, "vtrunscheduler: request has been sent to Vantrel.\n");
  // The central manager logs the pass it asks for after its answer.
  const std::string posted = "Posting event to do negotiation.";
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), posted) >= 1; }, 30s)) << read_file(cm_log());
  const int before = count_in_file(cm_log(), posted);
  s = command("vtrunscheduler", {"-q"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(poll_until([&] { return count_in_file(cm_log(), posted) == before + 1; }, 30s)) << read_file(cm_log());
  if (geteuid() == 0) {
    struct passwd* other = getpwnam("daemon");
    if (other && other->pw_uid != owner_uid()) {
      s = command_as(other->pw_uid, "vtrunscheduler", {});
      EXPECT_EQ(s.status, 1) << s.out;
      EXPECT_NE(s.out.find("only a Vantrel administrator may run the scheduler"), std::string::npos) << s.out;
      EXPECT_NE(s.out.find("vtrunscheduler: request has not been sent to Vantrel.\n"), std::string::npos) << s.out;
    }
  }
}

}  // namespace
