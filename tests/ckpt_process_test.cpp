// vtckpt against a one-host cluster run by its Vantrel_master (central manager, schedd,
// startd), with QUINDLE_ENABLEMENT true and the checkpoint program vt_qndl-checkpoint in the
// directory of STARTER: the request goes to the schedd, its order to the startd, the
// startd's to the master, which runs the program as the step's owner; the program's end
// comes back to the waiting command. -r returns at once, -k removes the step, -u puts it on
// user hold; a failed checkpoint and refused requests end with 255. The command's own
// checks need no cluster.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness/Harness.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const char* const kLongJob = "#!/bin/sh\n# @ queue\nsleep 300\n";

struct Said {
  int status = -1;   // the exit status; -1 when the program did not end normally
  std::string out;
};

// The program at path with args as the user uid, with exactly the environment env; its
// standard output and error in one file.
Said run_as(uid_t uid, const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& out, const std::string& cwd = "/") {
  struct passwd* pw = getpwuid(uid);
  const gid_t gid = pw ? pw->pw_gid : uid;
  pid_t pid = fork();
  if (pid == 0) {
    FILE* f = freopen(out.c_str(), "w", stdout);
    if (!f || dup2(fileno(stdout), 2) < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<std::string> words = args;
    words.insert(words.begin(), path.substr(path.rfind('/') + 1));
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  Said s;
  int status = 0;
  if (pid > 0 && poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120s) && WIFEXITED(status))
    s.status = WEXITSTATUS(status);
  s.out = read_file(out);
  return s;
}

class CkptCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "spool", "log", "jobs", "bin"}) ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, chmod(dir_.file("jobs").c_str(), 0777));
    ASSERT_EQ(0, chmod(dir_.file("bin").c_str(), 0755));
    // An installation's directory of programs: the starter (not run here) and the
    // checkpoint program beside it, where the master looks for it.
    ASSERT_TRUE(write_file(dir_.file("bin/Vantrel_starter"), "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(0, chmod(dir_.file("bin/Vantrel_starter").c_str(), 0755));
    ASSERT_EQ(0, symlink(VT_CHECKPOINT_PROGRAM, dir_.file("bin/vt_qndl-checkpoint").c_str()));
    ASSERT_TRUE(write_file(dir_.file("mailer"), "#!/bin/sh\ncat >> /dev/null\n"));
    ASSERT_EQ(0, chmod(dir_.file("mailer").c_str(), 0700));
    ASSERT_TRUE(write_config(dir_.file("Vantrel_config"), true));
    ASSERT_TRUE(write_config(dir_.file("Vantrel_config_off"), false));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config\n"));
    ASSERT_TRUE(write_file(dir_.file("Vantrel_off.cfg"),
                           "VantrelUserid = " + me() + "\nVantrelConfig = Vantrel_config_off\n"));
    ASSERT_TRUE(master_.start(VT_MASTER_PATH, {"-f"},
                              {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VANTREL_MACHINE=localhost"},
                              dir_.file("master.out")));
    ASSERT_TRUE(poll_until([&] {
      return !master_.running() || count_in_file(cm_log(), "Count of available servers is 1\n") > 0;
    }, 90s) && master_.running()) << diagnostics();
  }

  void TearDown() override {
    if (!master_.running()) return;
    EXPECT_TRUE(master_.signal(SIGTERM));
    EXPECT_TRUE(master_.wait_exit(60s));
    EXPECT_TRUE(WIFEXITED(master_.status()) && WEXITSTATUS(master_.status()) == 0) << diagnostics();
  }

  bool write_config(const std::string& path, bool quindle) {
    if (ports_.empty())
      for (int i = 0; i < 6; ++i) ports_.push_back(free_port());
    std::string cfg =
        "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") + "\nLOG = " + dir_.file("log") +
        "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(ports_[0]) +
        "\nCOLLECTOR_STREAM_PORT = " + std::to_string(ports_[1]) +
        "\nSCHEDD_STREAM_PORT = " + std::to_string(ports_[2]) +
        "\nSTARTD_STREAM_PORT = " + std::to_string(ports_[3]) +
        "\nMASTER_STREAM_PORT = " + std::to_string(ports_[4]) +
        "\nMASTER_DGRAM_PORT = " + std::to_string(ports_[5]) +
        "\nMIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 5\nSCHEDD_STEP_STATUS_INTERVAL = 1" +
        "\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\nNEGOTIATOR_DEBUG = D_NEGOTIATE D_CONFIG" +
        "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
        "\nMASTER = " + VT_MASTER_PATH + "\nNEGOTIATOR = " + VT_NEGOTIATOR_PATH +
        "\nSCHEDD = " + VT_SCHEDD_PATH + "\nSTARTD = " + VT_STARTD_PATH +
        "\nSTARTER = " + dir_.file("bin/Vantrel_starter") +
        "\nVANTREL_ADMIN = " + me() + "\nMAIL = " + dir_.file("mailer") +
        "\nMASTER_SHUTDOWN_WAIT = 20\nMASTER_DEBUG = D_CKPT\nQUINDLE_ENABLEMENT = " + (quindle ? "true" : "false") +
        "\nmachine localhost {\n  central_manager = true\n  schedd_runs_here = true\n"
        "  address = 127.0.0.1\n  max_starters = 4\n}\n";
    return write_file(path, cfg);
  }

  // vtsubmit as the jobs' owner: the job's name.
  std::string submit(const std::string& name, const std::string& text) {
    std::string file = dir_.file("jobs/" + name);
    EXPECT_TRUE(write_file(file, text) && chmod(file.c_str(), 0644) == 0);
    Said s = run_as(owner_uid(), VT_VTSUBMIT_PATH, {file}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                    dir_.file(name + ".out"), dir_.file("jobs"));
    EXPECT_EQ(0, s.status) << s.out;
    size_t b = s.out.find('"'), e = s.out.find('"', b + 1);
    return b == std::string::npos || e == std::string::npos ? "" : s.out.substr(b + 1, e - b - 1);
  }

  Said vtckpt(const std::vector<std::string>& args, uid_t uid = owner_uid(), const std::string& cfg = "Vantrel.cfg") {
    return run_as(uid, VT_VTCKPT_PATH, args, {"VANTREL_CONFIG=" + dir_.file(cfg)},
                  dir_.file("vtckpt." + std::to_string(++runs_) + ".out"));
  }

  // Polls vtq -l of the step until its listing holds text.
  bool shows(const std::string& step, const std::string& text) {
    return poll_until([&] {
      last_ = run_as(owner_uid(), VT_VTQ_PATH, {"-l", step}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")},
                     dir_.file("vtq.out"));
      return last_.out.find(text) != std::string::npos;
    }, 60s);
  }

  // A running step of a new long job.
  std::string running_step(const std::string& name) {
    std::string step = submit(name, kLongJob) + ".0";
    EXPECT_TRUE(shows(step, "Status: Running")) << last_.out << diagnostics();
    return step;
  }

  std::string ckpt_file(const std::string& step, int tag) const {
    return dir_.file("jobs/" + step + ".ckpt/ckpt_" + std::to_string(tag));
  }

  std::string cm_log() const { return dir_.file("log/NegotiatorLog"); }
  std::string schedd_log() const { return dir_.file("log/ScheddLog"); }
  std::string diagnostics() const {
    return "--- master ---\n" + read_file(dir_.file("log/MasterLog")) + read_file(dir_.file("master.out")) +
           "--- startd ---\n" + read_file(dir_.file("log/StartLog")) + "--- schedd ---\n" + read_file(schedd_log());
  }

  TempDir dir_{"vt_ckpt"};
  Child master_;
  std::vector<int> ports_;
  Said last_;
  int runs_ = 0;
};

// A waited checkpoint writes the step's checkpoint file as its owner and reports success;
// the next one (-r) returns at once and writes the other file; the step runs on.
TEST_F(CkptCluster, WaitedAndUnwaitedCheckpointsOfARunningStep) {
  const std::string step = running_step("long.cmd");
  Said s = vtckpt({step});
  EXPECT_EQ(0, s.status) << s.out << diagnostics();
  EXPECT_EQ(s.out, "vtckpt: The vtckpt command will wait for the results of the checkpoint operation on job step " +
                       step + " before returning.\nvtckpt: Checkpoint of job step " + step +
                       " completed successfully.\n");
  std::string first = read_file(ckpt_file(step, 0));
  EXPECT_NE(first.find("vt_qndl-checkpoint 1\nprocess group "), std::string::npos) << first;
  EXPECT_NE(first.find("cmdline sleep 300"), std::string::npos) << first;
  struct stat st {};
  ASSERT_EQ(0, stat(ckpt_file(step, 0).c_str(), &st));
  EXPECT_EQ(owner_uid(), st.st_uid) << "the program runs as the step's owner";

  s = vtckpt({"-r", step});
  EXPECT_EQ(0, s.status) << s.out;
  EXPECT_EQ(s.out, "vtckpt: The vtckpt command will not wait for the checkpoint of job step " + step +
                       " to complete before returning.\nvtckpt: Sending request for checkpoint of job step " +
                       step + " to the schedd machine.\n");
  EXPECT_TRUE(poll_until([&] { return read_file(ckpt_file(step, 1)).find("cmdline sleep 300") != std::string::npos; }))
      << diagnostics();
  // Quiet: nothing on success. The step still runs after all three.
  EXPECT_TRUE(poll_until([&] { return count_in_file(schedd_log(), "CkptUpdate(CKPT_ENDED) for step " + step) == 2; }))
      << diagnostics();
  s = vtckpt({"-q", step});
  EXPECT_EQ(0, s.status) << s.out;
  EXPECT_EQ("", s.out);
  EXPECT_TRUE(shows(step, "Status: Running")) << last_.out;
}

// After a successful checkpoint -k removes the step, -u holds it and vacates it: it is back
// Idle on user hold at the central manager.
TEST_F(CkptCluster, KillAndHoldAfterTheCheckpoint) {
  const std::string removed = running_step("removed.cmd");
  const std::string held = running_step("held.cmd");
  Said s = vtckpt({"-k", removed});
  EXPECT_EQ(0, s.status) << s.out << diagnostics();
  EXPECT_NE(s.out.find("Checkpoint of job step " + removed + " completed successfully."), std::string::npos) << s.out;
  EXPECT_TRUE(shows(removed, "Status: Removed")) << last_.out << diagnostics();
  EXPECT_NE(read_file(ckpt_file(removed, 0)).find("cmdline sleep 300"), std::string::npos);

  s = vtckpt({"-u", held});
  EXPECT_EQ(0, s.status) << s.out << diagnostics();
  EXPECT_TRUE(shows(held, "Status: User Hold")) << last_.out << diagnostics();
  // The hold is the schedd's own request (origin 2), which the central manager believes.
  EXPECT_EQ(1, count_in_file(schedd_log(), "Step " + held + ": user hold after its checkpoint sent to the central "
                                           "manager (answer 0)."));
  EXPECT_EQ(0, count_in_file(cm_log(), "claims origin 2"));
  EXPECT_NE(read_file(ckpt_file(held, 0)).find("cmdline sleep 300"), std::string::npos);
}

// A checkpoint program that fails is reported with its error (255); so are the schedd's
// refusals: another user's step, an unknown step, a step that does not run. With -r a
// refusal is 2512-844. Nothing is ordered for a refused request.
TEST_F(CkptCluster, FailedAndRefusedCheckpoints) {
  const std::string step = running_step("fails.cmd");
  // The owner cannot write the checkpoint directory.
  ASSERT_EQ(0, mkdir(dir_.file("jobs/" + step + ".ckpt").c_str(), 0755));
  Said s = vtckpt({step});
  EXPECT_EQ(255, s.status) << s.out << diagnostics();
  EXPECT_NE(s.out.find("vtckpt: 2512-754 Checkpoint FAILED for job step " + step +
                       ", with the following error:\nvt_qndl-checkpoint: cannot write " + ckpt_file(step, 0)),
            std::string::npos)
      << s.out;
  EXPECT_TRUE(shows(step, "Status: Running")) << last_.out;

  struct Case {
    std::vector<std::string> args;
    uid_t uid;
    std::string said;
  };
  struct passwd* other = getpwnam("daemon");
  std::vector<Case> cases = {
      {{"localhost.999.0"}, owner_uid(), "Job step localhost.999.0 is not known to the schedd on localhost."},
      {{"-r", "localhost.999.0"}, owner_uid(),
       "vtckpt: 2512-844 Initialization of checkpoint for job step localhost.999.0 has been unsuccessful. \n "
       "Job step localhost.999.0 is not known"},
  };
  if (geteuid() == 0 && other && other->pw_uid != owner_uid())
    cases.push_back({{step}, other->pw_uid, "may not checkpoint job step " + step});
  for (const Case& c : cases) {
    Said r = vtckpt(c.args, c.uid);
    EXPECT_EQ(255, r.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
  }
  // An idle step: a job no machine takes.
  const std::string idle = submit("idle.cmd", "#!/bin/sh\n# @ requirements = (Machine == \"none\")\n# @ queue\nexit 0\n") + ".0";
  s = vtckpt({idle});
  EXPECT_EQ(255, s.status) << s.out;
  EXPECT_NE(s.out.find("Job step " + idle + " is not running."), std::string::npos) << s.out;
  EXPECT_EQ(1, count_in_file(schedd_log(), "CkptRequest: ")) << "only the first request was ordered";
}

// The command's own checks, before anything is sent: option conflicts, operands, the
// checkpoint product switched off.
TEST_F(CkptCluster, TheCommandsOwnChecks) {
  const std::string usage = "Usage: vtckpt { -? | -H | -v | [-k|-u] [-r] [-q] <jobstep> }\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-k", "-u", "a.1.0"}, 255, "vtckpt: 2512-038 The -u option and the -k option are not compatible.\n" + usage},
      {{"-u", "-k", "a.1.0"}, 255, "vtckpt: 2512-038 The -k option and the -u option are not compatible.\n" + usage},
      {{"a.1.0", "b.1.0"}, 255, usage},
      {{}, 255, usage},
      {{"-x", "a.1.0"}, 255, usage},
      {{"-r", "-?"}, 0, usage},
  };
  for (const Case& c : cases) {
    Said s = vtckpt(c.args);
    EXPECT_EQ(c.status, s.status) << s.out;
    EXPECT_EQ(c.out, s.out);
  }
  // -v and -H are answered by the parser, before anything is started.
  Said v = vtckpt({"-v", "a.1.0"});
  EXPECT_EQ(0, v.status) << v.out;
  EXPECT_EQ(0u, v.out.rfind("vtckpt           ", 0)) << v.out;
  Said h = vtckpt({"-H"});
  EXPECT_EQ(0, h.status) << h.out;
  EXPECT_EQ(0u, h.out.find(usage + "\n\t        Options:\n")) << h.out;
  EXPECT_NE(h.out.find("-u  Specifies that the job step is to be put on user hold after a\n"), std::string::npos);
  Said s = vtckpt({"localhost.1.0"}, owner_uid(), "Vantrel_off.cfg");
  EXPECT_EQ(255, s.status) << s.out;
  EXPECT_EQ("This command is not available since the value of the QUINDLE_ENABLEMENT configuration keyword is "
            "FALSE.\n",
            s.out);
  EXPECT_EQ(0, count_in_file(schedd_log(), "CkptRequest"));
}

}  // namespace
