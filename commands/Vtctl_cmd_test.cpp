// vtctl's pieces and the program's refusals. The words a remote shell gets are quoted so
// that the shell at the other end gives back each word as it was; the program is run under
// small configurations (no master listens on port 1) with a stand-in configurator that
// records how it was called.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/Vtctl_cmd_remote.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Each word through "sh -c" as a remote shell runs it: printf gives the words back one per
// line, exactly.
TEST(VtctlRemote, EveryWordReachesTheRemoteCommandAsItWas) {
  const std::vector<std::string> words = {
      "plain", "two words", "it's", "$(touch /nonexistent/x)", "`id`", "a;b", "a|b&c", "*",
      "", "back\\slash", "\"quoted\"", "new\nline", "-n", "~root", "x=y", "%s"};
  std::vector<std::string> argv = vtctl::remote_argv("/usr/bin/rsh", "node2", words, "en_US.UTF-8");
  ASSERT_GE(argv.size(), 4u);
  EXPECT_EQ("/usr/bin/rsh", argv[0]);
  EXPECT_EQ("node2", argv[1]);
  EXPECT_EQ("-n", argv[2]);
  EXPECT_EQ("LANG=en_US.UTF-8", argv[3]);
  // The remote side: the words after the host joined by blanks, read by sh.
  std::string line = "printf '%s\\n' ";
  for (size_t i = 4; i < argv.size(); ++i) line += argv[i] + " ";
  FILE* p = popen(("/bin/sh -c " + vtctl::shell_quote(line)).c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[256];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  std::string expected;
  for (const std::string& w : words) expected += w + "\n";
  EXPECT_EQ(expected, out);

  // A LANG that is no locale name does not travel.
  for (const char* bad : {"C; rm -rf ~", "$(id)", "a b", ""})
    EXPECT_EQ(3u, vtctl::remote_argv("/r", "h", {}, bad).size()) << bad;
  EXPECT_EQ("/opt/v/bin/vtrctl", vtctl::vtrctl_path("/opt/v/bin"));
  EXPECT_EQ("/opt/v/bin/vtrctl", vtctl::vtrctl_path("/opt/v/bin/"));
  EXPECT_EQ("", vtctl::vtrctl_path(""));
}

TEST(VtctlRemote, RunArgvGivesTheExitStatusAndNeverAShell) {
  EXPECT_EQ(0, vtctl::run_argv({"/bin/true"}));
  EXPECT_EQ(3, vtctl::run_argv({"/bin/sh", "-c", "exit 3"}));
  EXPECT_EQ(-1, vtctl::run_argv({"/no/such/program"}));
  EXPECT_EQ(-1, vtctl::run_argv({"true"}));   // no PATH search
  EXPECT_EQ(-1, vtctl::run_argv({}));
}

enum Config { NONE, ADMIN, USER, NO_ADMINS, NO_MASTER, BAD_RSH, CONFIG_HOSTS };

struct Case {
  Config config;
  std::vector<std::string> args;
  int status;
  std::string line;   // found in the output
};

class VtctlCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    me_ = getpwuid(getuid())->pw_name;
    for (const char* d : {"comm", "log", "spool"}) mkdir(dir_.file(d).c_str(), 0700);
    // The remote shell: runs the words as the named host; node3 cannot be reached.
    write(dir_.file("rsh"), "#!/bin/sh\nhost=$1\nshift\n[ \"$1\" = -n ] && shift\n"
          "case $host in node3) exit 1;; esac\nVANTREL_MACHINE=$host exec /bin/sh -c \"$*\"\n");
    chmod(dir_.file("rsh").c_str(), 0700);
    write(dir_.file("configurator"), "#!/bin/sh\n[ $# -gt 0 ] && echo \"$VANTREL_MACHINE $*\" >> " +
          dir_.file("configurator.log") + "\nexit 0\n");
    chmod(dir_.file("configurator").c_str(), 0700);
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
      for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
      fclose(f);
    }
    return text;
  }

  // The master file of a configuration.
  std::string master_file(Config config) {
    if (config == NONE) return dir_.file("missing.cfg");
    const std::string other = me_ == "root" ? "nobody" : "root";
    std::string admins = config == USER ? other : config == NO_ADMINS ? "" : me_;
    std::string cfg = "COMM = " + dir_.file("comm") + "\nLOG = " + dir_.file("log") + "\nSPOOL = " +
                      dir_.file("spool") + "\nMASTER_STREAM_PORT = 1\nNEGOTIATOR_STREAM_PORT = 1\n" +
                      "VANTREL_ADMIN = " + admins + "\nMASTER = " +
                      (config == NO_MASTER ? dir_.file("no_master") : std::string("/bin/true")) + "\n" +
                      (config == BAD_RSH ? "VT_RSH_COMMAND = " + dir_.file("no_rsh") + "\n"
                                         : "VT_RSH_COMMAND = " + dir_.file("rsh") + "\n") +
                      "class short {\n}\n"
                      "machine localhost {\n  address = 127.0.0.1\n  central_manager = true\n}\n"
                      "machine node2 {\n  address = 127.0.0.2\n}\n";
    std::string name = "c" + std::to_string(config);
    write(dir_.file(name + "_config"), cfg);
    write(dir_.file(name + ".cfg"), "VantrelConfig = " + dir_.file(name + "_config") +
                                        "\nVantrelConfigurator = " + dir_.file("configurator") + "\n" +
                                        (config == CONFIG_HOSTS ? "VantrelConfigHosts = localhost\n" : ""));
    return dir_.file(name + ".cfg");
  }

  // Runs vtctl (no shell) as localhost, standard output and error into one file.
  int run(const std::vector<std::string>& args, Config config, std::string& out) {
    const std::string path = std::string(VT_COMMANDS_DIR) + "/vtctl";
    const std::string file = dir_.file("out");
    const std::string cfg = master_file(config);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      setenv("VANTREL_CONFIG", cfg.c_str(), 1);
      setenv("VANTREL_MACHINE", "localhost", 1);
      freopen("/dev/null", "r", stdin);
      freopen(file.c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      std::vector<std::string> words = args;
      words.insert(words.begin(), "vtctl");
      std::vector<char*> argv;
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    out = slurp(file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  vt_test::TempDir dir_{"vt_vtctl_cmd"};
  std::string me_;
};

TEST_F(VtctlCommand, RefusalsExitWithTheirMessageBeforeAnythingIsSent) {
  const Case cases[] = {
      {ADMIN, {"-h", "node2", "-g", "stop"}, 1,
       "vtctl: 2512-039 The -g option is not compatible with any of the following options: -h.\n"},
      {ADMIN, {"-g", "-h", "node2", "stop"}, 1,
       "vtctl: 2512-039 The -h option is not compatible with any of the following options: -g.\n"},
      {ADMIN, {}, 1, "vtctl: Usage: vtctl [-?]"},
      {ADMIN, {"-"}, 1, "vtctl: Usage: vtctl [-?]"},
      {ADMIN, {"stop", "-q"}, 1, "vtctl: Usage: vtctl [-?]"},
      {ADMIN, {"-a", "stop"}, 1, "vtctl: Usage: vtctl [-?]"},
      {ADMIN, {"-s", "stop"}, 1, "vtctl: Usage: vtctl [-?]"},
      {ADMIN, {"stop", "-?"}, 0, "    rmshm\n"},
      {ADMIN, {"-H"}, 0, "    purge <machinelist>\n"},
      {ADMIN, {"halt"}, 1, "vtctl: 2512-182 The keyword halt is not valid.\n"},
      {ADMIN, {"stop", "now"}, 1, "vtctl: 2512-182 The keyword now is not valid.\n"},
      {ADMIN, {"purge"}, 1, "vtctl: 2512-181 No machinelist specified for purge. Command was not sent.\n"},
      {ADMIN, {"capture"}, 1, "vtctl: 2512-185 No event name specified for capture. Command was not sent.\n"},
      {ADMIN, {"dumplogs", "all"}, 1,
       "vtctl: 2512-040 Invalid input specified: \"all\" is not valid for \"dumplogs\".\n"},
      {ADMIN, {"stop", "n\xc3\xa4me"}, 1, "2512-297"},
      {NONE, {"stop"}, 1, "vtctl: 2512-023 Could not obtain configuration data.\n"},
      {NO_ADMINS, {"stop"}, 1, "vtctl: 2512-007 VANTREL_ADMIN not specified in configuration file!\n"},
      {USER, {"stop"}, 1,
       "vtctl: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"},
      {USER, {"rmshm"}, 1,
       "vtctl: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"},
      {USER, {"-h", "node2", "rmshm"}, 1,
       "vtctl: 2512-025 Only the Vantrel administrator is permitted to issue this command.\n"},
      // Anybody may start the system (MASTER here is /bin/true).
      {USER, {"start"}, 0, "vtctl: Attempting to start Vantrel on host localhost\n"},
      {NO_MASTER, {"stop"}, 1, "vtctl: 2512-034 File "},
      {ADMIN, {"-h", "bad;host", "stop"}, 1,
       "vtctl: 2512-040 Invalid input specified: \"bad;host\" is not valid for \"-h\".\n"},
      {ADMIN, {"drain", "startd", "long"}, 22, "vtctl: class long is not a class of the configuration.\n"},
      {ADMIN, {"-h", "node9", "resume", "startd", "short"}, 22,
       "vtctl: host node9 is not a machine of the configuration.\n"},
      {BAD_RSH, {"stop"}, 1, "vtctl: 2512-629 The configuration keyword VT_RSH_COMMAND is set to \""},
      // No master answers on port 1: the host counts as failed.
      {ADMIN, {"stop"}, 1, "vtctl: 2512-183 Error occurred sending stop command to localhost\n"},
      {ADMIN, {"-g", "ckconfig"}, 0,
       "vtctl: 2512-040 Invalid input specified: \"-g\" is not valid for \"ckconfig\".\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    const std::string line = ::testing::PrintToString(c.args);
    EXPECT_EQ(c.status, run(c.args, c.config, out)) << line << "\n" << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << line << "\n" << out;
  }
  // No refusal ran the configurator.
  EXPECT_EQ("", slurp(dir_.file("configurator.log")));
}

// rmshm of an administrator runs the master file's configurator with -d on this host.
TEST_F(VtctlCommand, RmshmRunsTheMasterFilesConfiguratorForAnAdministrator) {
  std::string out;
  EXPECT_EQ(0, run({"rmshm"}, ADMIN, out)) << out;
  EXPECT_EQ("localhost -d\n", slurp(dir_.file("configurator.log")));
  EXPECT_EQ(0, run({"-h", "node2", "rmshm"}, ADMIN, out)) << out;
  EXPECT_EQ("localhost -d\nnode2 -d\n", slurp(dir_.file("configurator.log")));
}

// With configuration hosts, stop, recycle, reconfig and rmshm run the configurator on the
// host instead of asking its master; a host the remote shell cannot reach fails the run.
TEST_F(VtctlCommand, DatabaseModeRunsTheConfiguratorOnTheHostAndCountsAnUnreachableOne) {
  std::string out;
  EXPECT_EQ(0, run({"reconfig"}, CONFIG_HOSTS, out)) << out;
  EXPECT_NE(out.find("vtctl: Sent reconfig command to host localhost\n"), std::string::npos) << out;
  EXPECT_EQ(0, run({"-h", "node2", "stop"}, CONFIG_HOSTS, out)) << out;
  EXPECT_EQ(0, run({"-q", "-h", "node2", "recycle"}, CONFIG_HOSTS, out)) << out;
  EXPECT_EQ(std::string::npos, out.find("Sent")) << out;
  EXPECT_EQ(1, run({"-h", "node3", "stop"}, CONFIG_HOSTS, out)) << out;
  EXPECT_NE(out.find("vtctl: Unable to reach host node3.\n"), std::string::npos) << out;
  // -g needs the database's registered hosts; configuration hosts alone name none.
  EXPECT_EQ(1, run({"-g", "stop"}, CONFIG_HOSTS, out)) << out;
  EXPECT_NE(out.find("names no configuration database"), std::string::npos) << out;
  EXPECT_EQ("localhost -u reconfig\nnode2 -u stop\nnode2 -u recycle\n", slurp(dir_.file("configurator.log")));
}

}  // namespace
