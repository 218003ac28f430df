// The job control commands as programs: per command one table of command lines with the
// exit status and the line that matters, run without a central manager (a request that
// passes the command's checks is then not sent). The commands run under three
// configurations: none, one naming the invoking user an administrator, one naming another;
// and two of a scale-across installation, this cluster its main cluster or a local one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"

namespace {

enum Config { NONE, ADMIN, USER, SA_MAIN, SA_LOCAL };

struct Case {
  std::vector<std::string> args;
  Config config;
  int status;
  std::string line;     // the first line of the output starts with it
  bool anywhere = false;   // line is found anywhere in the output instead
};

class JobControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    const std::string me = getpwuid(getuid())->pw_name;
    const std::string other = me == "root" ? "nobody" : "root";
    for (const char* d : {"comm", "log", "spool"}) mkdir(dir_.file(d).c_str(), 0700);
    // No central manager listens on port 1: a request that is made is not sent.
    const std::string common = "COMM = " + dir_.file("comm") + "\nLOG = " + dir_.file("log") + "\nSPOOL = " +
                               dir_.file("spool") + "\nNEGOTIATOR_STREAM_PORT = 1\nCLUSTER_NAME = home\n" +
                               "machine localhost {\n  address = 127.0.0.1\n  central_manager = true\n}\n";
    write(dir_.file("admin_config"), common + "VANTREL_ADMIN = " + me + "\n");
    write(dir_.file("user_config"), common + "VANTREL_ADMIN = " + other + "\n");
    write(dir_.file("admin.cfg"), "VantrelConfig = " + dir_.file("admin_config") + "\n");
    write(dir_.file("user.cfg"), "VantrelConfig = " + dir_.file("user_config") + "\n");
    auto stanzas = [](bool home_main) {
      return std::string("SCALE_ACROSS_SCHEDULING = true\nmulticluster home {\n  inbound_hosts = localhost\n") +
             "  outbound_hosts = localhost\n" + (home_main ? "  main_scale_across_cluster = true\n" :
                                                              "  allow_scale_across_jobs = true\n") +
             "}\nmulticluster east {\n  inbound_hosts = localhost\n  outbound_hosts = localhost\n" +
             (home_main ? "  allow_scale_across_jobs = true\n" : "  main_scale_across_cluster = true\n") + "}\n";
    };
    write(dir_.file("sa_main_config"), common + "VANTREL_ADMIN = " + me + "\n" + stanzas(true));
    write(dir_.file("sa_local_config"), common + "VANTREL_ADMIN = " + me + "\n" + stanzas(false));
    write(dir_.file("sa_main.cfg"), "VantrelConfig = " + dir_.file("sa_main_config") + "\n");
    write(dir_.file("sa_local.cfg"), "VantrelConfig = " + dir_.file("sa_local_config") + "\n");
  }

  static void write(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fputs(text.c_str(), f);
    fclose(f);
  }

  static std::string slurp(const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text;
  }

  // Runs the command (no shell) with standard output and error into one file.
  int run(const std::string& command, const std::vector<std::string>& args, Config config, std::string& out) {
    const std::string path = std::string(VT_COMMANDS_DIR) + "/" + command;
    const std::string file = dir_.file("out");
    static const char* const files[] = {"missing.cfg", "admin.cfg", "user.cfg", "sa_main.cfg", "sa_local.cfg"};
    const std::string cfg = dir_.file(files[config]);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTREL_CONFIG", cfg.c_str(), 1);
      unsetenv("VT_CLUSTER_LIST");
      freopen("/dev/null", "r", stdin);
      freopen(file.c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      std::vector<std::string> words = args;
      words.insert(words.begin(), command);
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    out = slurp(file);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  void check(const std::string& command, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string label = command;
      for (const std::string& a : c.args) label += " " + a;
      static const char* const labels[] = {" (no configuration)", " (administrator)", " (user)",
                                           " (main scale-across cluster)", " (local scale-across cluster)"};
      label += labels[c.config];
      std::string out;
      const int status = run(command, c.args, c.config, out);
      EXPECT_EQ(c.status, status) << label << "\n" << out;
      if (c.anywhere) {
        EXPECT_NE(std::string::npos, out.find(c.line)) << label << "\n" << out;
      } else {
        EXPECT_EQ(0u, out.find(c.line)) << label << "\n" << out;
      }
    }
  }

  vt_test::TempDir dir_{"vt_jobcontrol"};
};

const std::string kCancelUsage =
    "vtcancel: Usage: vtcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] "
    "[-h <hostlist>] [<joblist>] }\n";
const std::string k019 = "vtcancel: 2512-019 Job ids must not be specified when host or user names are also specified.\n";
const std::string kCancelNotSent = "vtcancel: 2512-283 Cancel command has not been sent to the central manager.\n";

TEST_F(JobControl, Vtcancel) {
  check("vtcancel", {
      {{}, NONE, 1, kCancelUsage},
      {{"-?"}, NONE, 0, kCancelUsage},
      {{"-H"}, NONE, 0, kCancelUsage + "\nOptions:"},
      {{"-x", "-v"}, NONE, 0, "vtcancel         "},
      {{"-v", "\xe9"}, NONE, 1, "vtcancel: 2512-297 The arguments of this command contain characters not in the ASCII "
                                "character set. Exiting.\n"},
      {{"12"}, NONE, 1, "vtcancel: 2512-023 Could not obtain configuration data.\n", true},
      {{"12"}, USER, 1, kCancelNotSent, true},
      {{"-q", "12"}, USER, 1, "", true},
      {{"-h", "nodeA"}, USER, 1, kCancelNotSent, true},
      {{"-u", "alice"}, USER, 1, kCancelNotSent, true},
      {{"12", "-u", "alice"}, USER, 1, k019},
      {{"-h", "nodeA", "-q", "12"}, USER, 1, k019},
      {{"-f", "nodeA", "-q", "12"}, ADMIN, 1, k019},
      {{"12", "-f", "nodeA"}, ADMIN, 1, k019},
      {{"nodeA.bad"}, USER, 1, "vtcancel: 2512-232 The format of character string specified \"nodeA.bad\" is not "
                               "valid for a Vantrel job or job step.\n"},
      {{"-q"}, USER, 1, "vtcancel: 2512-282 A userlist, hostlist or joblist must be specified.\n" + kCancelUsage},
      {{"-h"}, USER, 1, kCancelUsage},   // a list of no names counts as not given
      {{"-X"}, USER, 1, "vtcancel: 2512-284 The cluster must be provided for -X for this command.\n" + kCancelUsage},
      {{"-X", "all", "12"}, USER, 1, "vtcancel: The reserved word \"all\" is not a valid value for -X for this "
                                     "command.\n" + kCancelUsage},
      {{"-X", "any", "12"}, USER, 1, "vtcancel: The reserved word \"any\" is not a valid value for -X for this "
                                     "command.\n"},
      {{"-X", "other", "-u", "alice"}, USER, 1, "vtcancel: The hostlist must be specified when the cluster name and "
                                                "the userlist are specified.\n" + kCancelUsage},
      // No multicluster configuration: -X other is refused, naming it; so is ALL (a name).
      {{"-X", "other", "12"}, USER, 1, "vtcancel: The request for cluster \"other\" was not sent: this cluster has no "
                                       "multicluster configuration, so cluster other cannot be reached.\n" + kCancelNotSent},
      {{"-X", "ALL", "12"}, USER, 1, "vtcancel: The request for cluster \"ALL\" was not sent"},
      // The local cluster's name: sent as without -X (users and the local host).
      {{"-X", "home", "-u", "alice"}, USER, 1, "vtcancel: the central manager on localhost"},
      {{"-o", "x", "12"}, USER, 1, kCancelUsage},
      {{"-z", "12"}, USER, 1, kCancelUsage},
      // -f: administrators only, its own machines only.
      {{"-f", "nodeA"}, USER, 1, "vtcancel -f: 2512-025 Only the Vantrel administrator is permitted to issue this "
                                 "command.\n"},
      {{"-f", "nodeA"}, ADMIN, 1, "vtcancel -f: 2512-283 Cancel command has not been sent to the central manager.\n", true},
      {{"-f"}, ADMIN, 1, kCancelUsage},
      {{"-f", "nodeA", "-h", "nodeB"}, ADMIN, 1, kCancelUsage},
      {{"-f", "nodeA", "-u", "alice"}, ADMIN, 1, kCancelUsage},
      {{"-u", "alice", "-f", "nodeA"}, ADMIN, 1, kCancelUsage},
      {{"-f", "nodeA", "-X", "other"}, ADMIN, 1, kCancelUsage},
  });
}

const std::string kHoldUsage =
    "vthold: Usage: vthold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const std::string kHoldNotSent = "vthold: 2512-231 Hold command has not been sent to the central manager.\n";
const std::string k229 = "vthold: 2512-229 Only a Vantrel administrator is permitted to use the -s option of this command.\n";

TEST_F(JobControl, Vthold) {
  check("vthold", {
      {{}, NONE, 1, kHoldUsage},
      {{"-?"}, NONE, 0, kHoldUsage},
      {{"-H"}, NONE, 0, kHoldUsage + "\nOptions:"},
      {{"-q", "-v"}, NONE, 0, "vthold           "},
      {{"12"}, USER, 1, kHoldNotSent, true},
      {{"-r", "12"}, USER, 1, kHoldNotSent, true},
      {{"-s", "12"}, USER, 1, k229},
      {{"-s", "-r", "12"}, USER, 1, k229},   // the -s test comes first
      {{"-r", "-s", "12"}, ADMIN, 1, kHoldNotSent, true},
      {{"-q", "-u", "bob"}, USER, 1, "", true},
      {{"-u"}, USER, 1, kHoldNotSent, true},   // no names: the invoking user on the local host
      {{"-q"}, USER, 1, "vthold: 2512-282 A userlist, hostlist or joblist must be specified.\n" + kHoldUsage},
      {{"12", "-u", "alice"}, USER, 1, "vthold: 2512-019 Job ids must not be specified"},
      {{"-X", "any", "12"}, USER, 1, "vthold: The reserved word \"any\" is not a valid value for -X for this "
                                     "command.\n" + kHoldUsage},
      {{"-X", "other", "-u", "alice"}, USER, 1, "vthold: The hostlist is not specified when the cluster name and "
                                                "the userlist are specified.\n" + kHoldUsage},
      {{"-X", "other", "12"}, USER, 1, "vthold: The request for cluster \"other\" was not sent"},
      {{"-o", "x", "12"}, USER, 1, kHoldUsage},
      {{"12.x"}, USER, 1, "vthold: 2512-232 The format of character string specified \"12.x\""},
  });
}

const std::string kPrioUsage =
    "vtprio: Usage: vtprio { -? | -H | -v | [-q] [-X <cluster_name>] [+<integer> | -<integer> | -p <priority>] "
    "<joblist> }\n";
const std::string kPrioNotSent = "vtprio: 2512-243 Priority command has not been sent to the central manager.\n";
const std::string k244 =
    "vtprio: 2512-244 Blank space is not allowed between + or - sign and priority adjustment specification.\n";

TEST_F(JobControl, Vtprio) {
  check("vtprio", {
      {{}, NONE, 1, kPrioUsage},
      {{"-?"}, NONE, 0, kPrioUsage},
      {{"-H"}, NONE, 0, kPrioUsage + "\nOptions:"},
      {{"-v"}, NONE, 0, "vtprio           "},
      {{"-p", "50", "12"}, NONE, 1, "vtprio: 2512-023 Could not obtain configuration data.\n", true},
      {{"-p", "50", "12"}, USER, 1, kPrioNotSent, true},
      {{"-p50", "50", "12"}, USER, 1, kPrioNotSent, true},   // judged by its second character
      {{"+10", "12"}, USER, 1, kPrioNotSent, true},
      {{"-10", "12"}, USER, 1, kPrioNotSent, true},
      {{"-p", "150", "12"}, USER, 1, kPrioNotSent, true},     // the central manager clamps it
      {{"-", "12"}, USER, 1, k244 + kPrioUsage},
      {{"+", "12"}, USER, 1, k244},
      {{"-p", "50", "+10", "12"}, USER, 1, kPrioUsage},
      {{"+1x", "12"}, USER, 1, kPrioUsage},
      {{"+99999999999", "12"}, USER, 1, kPrioUsage},
      {{"-p", "-5", "12"}, USER, 1, kPrioUsage},
      {{"-p"}, USER, 1, kPrioUsage},
      {{"-q", "-p", "50"}, USER, 1, kPrioUsage},
      {{"-q", "12"}, USER, 1, kPrioUsage},   // no priority
      {{"12", "-p", "50"}, USER, 1, "vtprio: 2512-232 The format of character string specified \"-p\""},
      {{"12", "-v"}, USER, 1, "vtprio: 2512-232 The format of character string specified \"-v\""},
      {{"-o", "x", "12"}, USER, 1, kPrioUsage},
      {{"-X", "all", "-p", "5", "12"}, USER, 1, "vtprio: The reserved word \"all\" is not a valid value for -X for "
                                                "this command.\n" + kPrioUsage},
      {{"-X", "-p", "5", "12"}, USER, 1, "vtprio: 2512-284 The cluster must be provided for -X for this command.\n"},
      {{"-X", "other", "-p", "5", "12"}, USER, 1, "vtprio: The request for cluster \"other\" was not sent"},
  });
}

TEST_F(JobControl, VtfavorjobAndVtfavoruser) {
  const std::string job_usage = "vtfavorjob: Usage: vtfavorjob [-?] [-H] [-v] [-q] [-u] <joblist>\n";
  const std::string k025 = "vtfavorjob: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n";
  check("vtfavorjob", {
      {{}, NONE, 1, job_usage},
      {{"-?"}, NONE, 0, job_usage},
      {{"-H"}, NONE, 0, job_usage + "\nOptions:"},
      {{"-v"}, NONE, 0, "vtfavorjob       "},
      {{"12"}, NONE, 1, "vtfavorjob: 2512-023 Could not obtain configuration data.\n" + k025, true},
      {{"12"}, USER, 1, k025},
      {{"-x"}, USER, 1, k025},   // the options are not read
      {{"-u", "12"}, ADMIN, 1, "vtfavorjob: 2512-220 Favorjob command has not been sent to the central manager.\n", true},
      {{"-q", "12"}, ADMIN, 1, "", true},
      {{"12", "-x"}, ADMIN, 1, job_usage},
      {{"-q"}, ADMIN, 1, job_usage},
      {{"nodeA.bad"}, ADMIN, 1, "vtfavorjob: 2512-232 The format of character string specified \"nodeA.bad\" is not "
                                "valid for a Vantrel job or job step.\n"},
  });
  const std::string user_usage = "vtfavoruser: Usage: vtfavoruser [-?] [-H] [-v] [-q] [-u] <userlist>\n";
  check("vtfavoruser", {
      {{}, NONE, 1, user_usage},
      {{"-H"}, NONE, 0, user_usage + "\nOptions:"},
      {{"alice"}, USER, 1, "vtfavoruser: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"},
      {{"alice", "bob"}, ADMIN, 1, "vtfavoruser: 2512-225 Favoruser command has not been sent to the central "
                                   "manager.\n", true},
      {{"-u"}, ADMIN, 1, user_usage},
      {{"-k", "alice"}, ADMIN, 1, user_usage},
  });
}

const std::string kPreemptUsage =
    "Usage: vtpreempt -? | -H | -v | [-q] [-r | -m method]\n        { [-u userlist] [-h hostlist] | [joblist] }\n";
const std::string kPreemptNotSent = "vtpreempt: request has not been sent to Vantrel.\n";

TEST_F(JobControl, Vtpreempt) {
  check("vtpreempt", {
      {{"-?"}, NONE, 1, kPreemptUsage},
      {{"-H"}, NONE, 0, kPreemptUsage + "\nOptions:"},
      {{"-xv"}, NONE, 0, "vtpreempt        "},
      {{"\xe9"}, NONE, 255, "vtpreempt: 2512-297 The arguments of this command contain characters not in the ASCII "
                            "character set. Exiting.\n"},
      {{"12"}, NONE, 255, "vtpreempt: 2512-023 Could not obtain configuration data.\n", true},
      {{}, USER, 255, kPreemptUsage},
      {{"-q"}, USER, 255, kPreemptUsage},
      {{"-m", "xx", "12"}, USER, 255, kPreemptUsage},
      {{"-m"}, USER, 255, kPreemptUsage},
      {{"-h"}, USER, 255, kPreemptUsage},
      {{"-u"}, USER, 255, kPreemptUsage},
      {{"-k", "12"}, USER, 255, kPreemptUsage},
      // A failed request exits with 1, never with the low bits of its result.
      {{"12"}, USER, 1, kPreemptNotSent, true},
      {{"-m", "vc", "-u", "alice"}, USER, 1, kPreemptNotSent, true},
      {{"-r"}, USER, 1, kPreemptNotSent, true},
      {{"-q", "-r"}, USER, 1, "", true},
  });
}

// The main cluster of a scale-across installation serves neither preemption nor
// checkpoints: refused before the options are read; a local cluster goes on.
TEST_F(JobControl, PreemptAndCheckpointOnTheMainScaleAcrossCluster) {
  const std::string refused = " 2512-722 The request is ignored. The main scale-across cluster does not support "
                              "this command.\n";
  check("vtpreempt", {
      {{"12"}, SA_MAIN, 255, "vtpreempt:" + refused},
      {{"-k", "12"}, SA_MAIN, 255, "vtpreempt:" + refused},
      {{"-?"}, SA_MAIN, 1, kPreemptUsage},
      {{"12"}, SA_LOCAL, 1, kPreemptNotSent, true},
  });
  check("vtckpt", {
      {{"home.1.0"}, SA_MAIN, 0, "vtckpt:" + refused},
      {{"home.1.0"}, SA_LOCAL, 255, "This command is not available since the value of the QUINDLE_ENABLEMENT", true},
  });
}

const std::string kRunUsage = "Usage: vtrunscheduler { -? | -H | -v | [-q ] }\n";

TEST_F(JobControl, Vtrunscheduler) {
  check("vtrunscheduler", {
      {{"-?"}, NONE, 0, kRunUsage},
      {{"x", "-?z"}, NONE, 0, kRunUsage},
      {{"-H"}, NONE, 0, kRunUsage + "\nOptions:\n\n -?  Provides a short usage message.\n\n"},
      {{"-v"}, NONE, 0, "vtrunscheduler   "},
      {{"\xe9"}, NONE, 1, "vtrunscheduler: 2512-297 The arguments of this command contain characters not in the "
                          "ASCII character set. Exiting.\n"},
      {{"-x", "host"}, USER, 1, kRunUsage},   // in the option string, yet refused
      {{"-p", "5"}, USER, 1, kRunUsage},
      {{"-k"}, USER, 1, kRunUsage},
      {{}, USER, 1, "vtrunscheduler: request has not been sent to Vantrel.\n", true},
      // -q keeps the failure's message.
      {{"-q", "anything"}, USER, 1, "vtrunscheduler: request has not been sent to Vantrel.\n", true},
  });
}

}  // namespace
