// The job control commands as programs against the whole road's cluster (a real
// Vantrel_negotiator, Vantrel_schedd and three Vantrel_startd, jobs from vtsubmit), run as the
// jobs' owner, who is the cluster's administrator here: vtcancel of a running step ends it
// Canceled; vthold and its release; vtprio; vtfavorjob; vtpreempt and its resume; vtcancel -f;
// under root another user's step refused; vtrunscheduler with MAX_CM_CYCLE_DELAY 0 and not 0.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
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

// The other user of the tests that run as root.
const char* const kOther = "daemon";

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
    // D_CONFIG carries the user commands' lines of what each did.
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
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
  Said command_as(uid_t uid, const std::string& name, const std::vector<std::string>& args,
                  const std::string& cfg = "Vantrel.cfg") {
    return run_as(uid, std::string(VT_COMMANDS_DIR) + "/" + name, args, cfg);
  }

  // The program at path as the user uid (the test runs as root), with the configuration
  // file cfg of the test's directory.
  Said run_as(uid_t uid, const std::string& path, const std::vector<std::string>& args, const std::string& cfg) {
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string out = dir_.file(name + "." + std::to_string(++runs_) + ".out");
    const std::string config = "VANTREL_CONFIG=" + dir_.file(cfg);
    struct passwd* pw = getpwuid(uid);
    const gid_t gid = pw ? pw->pw_gid : uid;
    pid_t pid = fork();
    if (pid == 0) {
      FILE* f = freopen(out.c_str(), "w", stdout);
      if (!f || dup2(fileno(stdout), 2) < 0 || chdir("/") != 0 || setgroups(0, nullptr) != 0 || setgid(gid) != 0 ||
          setuid(uid) != 0)
        _exit(126);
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

  // A step that runs on machine until its stop file jobs()/name.stop is there.
  std::string until_stopped(const std::string& name, const std::string& machine) {
    return "#!/bin/sh\n# @ requirements = (Machine == \"" + machine + "\")\n# @ queue\nwhile [ ! -f " + jobs() +
           "/" + name + ".stop ]; do sleep 0.1; done\n";
  }
  bool stop(const std::string& name) { return write_file(jobs() + "/" + name + ".stop", "x"); }

  // vtsubmit of the job file text as the user uid; the job id.
  std::string submit_as(uid_t uid, const std::string& name, const std::string& text) {
    const std::string file = jobs() + "/" + name;
    EXPECT_TRUE(write_file(file, text) && chmod(file.c_str(), 0644) == 0);
    Said s = run_as(uid, VT_VTSUBMIT_PATH, {file}, "Vantrel.cfg");
    EXPECT_EQ(s.status, 0) << s.out;
    return job_of(s.out);
  }

  // The line of text that starts with start, "" when there is none.
  static std::string line_of(const std::string& text, const std::string& start) {
    const size_t at = text.find(start);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  }

  // The uid of kOther, another user than the jobs' owner, when the test runs as root; else 0.
  static uid_t other_uid() {
    struct passwd* other = geteuid() == 0 ? getpwnam(kOther) : nullptr;
    return other && other->pw_uid != owner_uid() && other->pw_uid != 0 ? other->pw_uid : 0;
  }

  std::string owner_name() {
    struct passwd* pw = getpwuid(owner_uid());
    return pw ? pw->pw_name : "";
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

// With one free initiator a favoured step queued last starts before the step queued first;
// its SYSPRIO stays what it was. node2's two initiators are taken by two steps; both waiting
// steps want node2; the favour is given, then one of the two ends.
TEST_F(JobControlProgram, AFavouredStepQueuedLastStartsFirst) {
  struct Case {
    const char* command;
    bool by_user;   // vtfavoruser of the last step's owner, another user; else vtfavorjob of the step
  };
  const uid_t other = other_uid();
  int n = 0;
  for (const Case& c : {Case{"vtfavorjob", false}, Case{"vtfavoruser", true}}) {
    SCOPED_TRACE(c.command);
    if (c.by_user && other == 0) {
      std::cout << c.command << " is not tried: only root runs a job as another user\n";
      continue;
    }
    const std::string tag = std::to_string(++n);
    std::vector<std::string> names;
    for (const char* x : {"busy1", "busy2", "first", "last"}) names.push_back(x + tag + ".cmd");
    const std::string busy1 = submit(names[0], until_stopped(names[0], "node2").c_str());
    const std::string busy2 = submit(names[1], until_stopped(names[1], "node2").c_str());
    Said s;
    ASSERT_TRUE(shows(busy1 + ".0", "Status: Running", &s)) << s.out << read_file(cm_log());
    ASSERT_TRUE(shows(busy2 + ".0", "Status: Running", &s)) << s.out << read_file(cm_log());
    const std::string first = submit(names[2], until_stopped(names[2], "node2").c_str());
    const std::string last = c.by_user ? submit_as(other, names[3], until_stopped(names[3], "node2"))
                                       : submit(names[3], until_stopped(names[3], "node2").c_str());
    ASSERT_FALSE(first.empty() || last.empty());
    ASSERT_TRUE(shows(first + ".0", "Status: Idle", &s)) << s.out;
    ASSERT_TRUE(shows(last + ".0", "Status: Idle", &s)) << s.out;
    const std::string sysprio = line_of(s.out, "    System Priority:");
    ASSERT_FALSE(sysprio.empty()) << s.out;

    s = command(c.command, {c.by_user ? kOther : last + ".0"});
    EXPECT_EQ(s.status, 0) << s.out;
    const std::string done = c.by_user ? std::string("Ordered user ") + kOther + "\n" : "Ordered step " + last + ".0\n";
    ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), done) == 1; }, 60s)) << read_file(cm_log());
    if (!c.by_user) {
      EXPECT_TRUE(shows(last + ".0", "Favored Job: Yes", &s)) << s.out;
    }

    ASSERT_TRUE(stop(names[0]));
    EXPECT_TRUE(shows(last + ".0", "Status: Running", &s)) << s.out << read_file(cm_log());
    EXPECT_EQ(line_of(s.out, "    System Priority:"), sysprio) << s.out;
    s = command_vtq({"-l", first + ".0"});
    EXPECT_NE(s.out.find("Status: Idle"), std::string::npos) << s.out;

    // node2 free again for the next case.
    s = command("vtcancel", {busy2 + ".0", first + ".0", last + ".0"});
    EXPECT_EQ(s.status, 0) << s.out;
    for (const std::string& step : {busy2, first, last})
      EXPECT_TRUE(shows(step + ".0", "Status: Canceled", &s)) << s.out;
  }
}

// vtpreempt's methods with each way of choosing the steps, one running step a case. A
// selection that must miss the step comes first with another method: had it taken the step,
// the step would not end as the case says.
TEST_F(JobControlProgram, PreemptMethodsAndSelections) {
  struct Case {
    const char* method;
    std::vector<std::string> miss, hit;   // "STEP" and "OWNER" stand for the step and its owner
    const char* status;                   // vtq -l's status at the end
    int runs;                             // the times the step was started
  };
  const std::vector<Case> cases = {
      {"vc", {"nosuchhost.99.0"}, {"STEP"}, "Status: Running", 2},
      {"rm", {"-h", "node2"}, {"-h", "localhost"}, "Status: Canceled", 1},   // ended from Remove Pending
      {"uh", {"-u", kOther}, {"-u", "OWNER"}, "Status: User Hold", 1},
      {"sh", {"-u", "OWNER", "-h", "node2"}, {"-u", "OWNER", "-h", "localhost"}, "Status: System Hold", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string name = "preempt" + std::to_string(++n) + ".cmd";
    const std::string step = submit(name, until_stopped(name, "node3").c_str()) + ".0";
    Said s;
    const std::string started = "Step " + step + ": running on all its";
    ASSERT_TRUE(poll_until([&] { return count_in_file(schedd_log(), started) == 1; }, 60s)) << read_file(cm_log());
    auto words = [&](const std::vector<std::string>& sel, const char* method) {
      std::vector<std::string> args = {"-m", method};
      for (const std::string& w : sel) args.push_back(w == "STEP" ? step : w == "OWNER" ? owner_name() : w);
      return args;
    };
    s = command("vtpreempt", words(c.miss, std::string(c.method) == "rm" ? "uh" : "rm"));
    EXPECT_EQ(s.status, 0) << s.out;
    s = command("vtpreempt", words(c.hit, c.method));
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_EQ(s.out, "vtpreempt: request has been sent to Vantrel.\n");
    EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), started) == c.runs; }, 60s)) << read_file(schedd_log());
    EXPECT_TRUE(shows(step, c.status, &s)) << s.out << read_file(schedd_log()) << read_file(dir_.file("log/StartLog"));
    EXPECT_EQ(count_in_file(schedd_log(), started), c.runs);
    // Ended, or out of the way of the next case's -u and -h.
    if (c.runs == 2 || std::string(c.status).find("Hold") != std::string::npos) {
      s = command("vtcancel", {step});
      EXPECT_EQ(s.status, 0) << s.out;
      EXPECT_TRUE(shows(step, "Status: Canceled", &s)) << s.out;
    }
  }
}

// vtcancel by users and by the submitting host: names that select no step change nothing;
// -u takes the named user's steps only, -h the invoking user's steps of that host.
TEST_F(JobControlProgram, CancelSelectsByUserAndHost) {
  const std::string mine = submit("mine.cmd", kNowhereJob) + ".0";
  const uid_t other = other_uid();
  const std::string theirs = other ? submit_as(other, "theirs.cmd", kNowhereJob) + ".0" : "";
  Said s;
  ASSERT_TRUE(shows(mine, "Status: Idle", &s)) << s.out;
  if (other) {
    ASSERT_TRUE(shows(theirs, "Status: Idle", &s)) << s.out;
  }

  for (const std::vector<std::string>& miss : std::vector<std::vector<std::string>>{
           {"-h", "node2"}, {"-u", "nosuchuser"}, {"-u", owner_name(), "-h", "node2"}}) {
    s = command("vtcancel", miss);
    EXPECT_EQ(s.status, 0) << miss[1] << ": " << s.out;
    EXPECT_EQ(s.out, "vtcancel: Cancel command has been sent to the central manager.\n");
  }
  if (other) {
    s = command("vtcancel", {"-u", kOther});
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_TRUE(shows(theirs, "Status: Canceled", &s)) << s.out << read_file(cm_log());
  }
  // No cancel took the invoking user's step: a priority change still reaches it.
  s = command("vtprio", {"-p", "7", mine});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(shows(mine, "User Priority: 7\n", &s)) << s.out;
  EXPECT_NE(s.out.find("Status: Idle"), std::string::npos) << s.out;

  s = command("vtcancel", {"-h", "localhost"});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(shows(mine, "Status: Canceled", &s)) << s.out << read_file(cm_log());
  const std::string again = submit("again.cmd", kNowhereJob) + ".0";
  ASSERT_TRUE(shows(again, "Status: Idle", &s)) << s.out;
  s = command("vtcancel", {"-u", owner_name()});
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_TRUE(shows(again, "Status: Canceled", &s)) << s.out << read_file(cm_log());
}

// A user who is not an administrator sends vtfavoruser (41): the central manager refuses it
// by the connection's proven user. The command is given a configuration that names that
// user an administrator, so that its own early refusal lets the request go.
TEST_F(JobControlProgram, TheCentralManagerRefusesANonAdministratorsFavour) {
  const uid_t other = other_uid();
  if (other == 0) GTEST_SKIP() << "only root runs a command as another user";
  std::string text = read_file(dir_.file("Vantrel_config"));
  const std::string admin = "VANTREL_ADMIN = " + owner_name() + "\n";
  const size_t at = text.find(admin);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, admin.size(), std::string("VANTREL_ADMIN = ") + kOther + "\n");
  ASSERT_TRUE(write_file(dir_.file("other_config"), text));
  ASSERT_TRUE(write_file(dir_.file("other.cfg"), "VantrelConfig = other_config\n"));

  Said s = command_as(other, "vtfavoruser", {owner_name()}, "other.cfg");
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_EQ(s.out,
            "vtfavoruser: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"
            "vtfavoruser: 2512-225 Favoruser command has not been sent to the central manager.\n");
  // The listener's role test turned it away; no favour was given.
  const std::string refused = "uid " + std::to_string(other) + " refused: it needs the role administrator";
  EXPECT_TRUE(poll_until([&] {
    const std::string line = line_of(read_file(cm_log()), "Vantrel_negotiator: Transaction OrderUser (41) from local peer");
    return line.find(refused) != std::string::npos;
  }, 60s)) << read_file(cm_log());
  EXPECT_EQ(count_in_file(cm_log(), "Ordered user "), 0);
}

}  // namespace
