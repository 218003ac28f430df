/*
 * Tests the exit-status mapping directly, then drives command_main with hand-built specs, and last
 * runs vtsubmit as a separate program. Since command_main ends its process, each call to it sits
 * in a child, made by EXPECT_EXIT or by fork. What a child finds as configuration comes from
 * VANTREL_CONFIG, which a test sets in its own process beforehand so that the child inherits it.
 * The specs are CommandSpec rows whose run functions print one line, so the output shows whether
 * the frame got as far as the command's work.
 */
#include "commands/CommandFrame.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"

namespace {

// A process status keeps only the low 8 bits: 256 and -256 would both become 0 and are mapped to
// 1, -1 becomes 255, and 259 (256 + 3) stays 3.
TEST(CommandFrame, ExitStatusNeverReadsAFailureAsSuccess) {
  EXPECT_EQ(0, exitStatus(0));
  EXPECT_EQ(1, exitStatus(1));
  EXPECT_EQ(255, exitStatus(-1));
  EXPECT_EQ(1, exitStatus(256));
  EXPECT_EQ(1, exitStatus(-256));
  EXPECT_EQ(3, exitStatus(259));
}

// Returns 0 when reached, so an exit status of 1 can only come from the frame or from
// requireConfig.
int needs_config(CommandContext& ctx) {
  ctx.requireConfig();
  printf("used the configuration\n");
  return 0;
}

int no_config_needed(CommandContext&) {
  printf("done without a configuration\n");
  return 0;
}

// The values follow the field order of CommandSpec, so a field added there must be added here in
// the same place. needs_argument is false, which lets a command line of only the name get as far
// as run.
CommandSpec go_on_spec(int (*run)(CommandContext&)) {
  return CommandSpec{"vtgoon", true, false, true, false, CommandSpec::FIRST_PASS_HV,
                     CommandSpec::START_API_PROCESS, CommandSpec::CONFIG_GO_ON, 0,
                     1, 1, "%1$s: usage\n", 1, 2, "%1$s: help\n", nullptr, nullptr, run};
}

class NoConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // A master file naming a cluster file that does not exist: no configuration.
    std::string master = dir_.file("Vantrel.cfg");
    FILE* f = fopen(master.c_str(), "w");
    ASSERT_TRUE(f);
    fprintf(f, "VantrelConfig = missing_config\n");
    fclose(f);
    // Set before the child is made, and overwriting a value from the surrounding environment, so
    // that the child reads this master file.
    setenv("VANTREL_CONFIG", master.c_str(), 1);
  }
  vt_test::TempDir dir_;
};

// A command that goes on after 2512-023 ends with 1 where it would need the configuration.
TEST_F(NoConfig, GoingOnStopsWithOneWhereTheConfigurationIsNeeded) {
  static CommandSpec spec = go_on_spec(&needs_config);
  char name[] = "vtgoon";
  char* argv[] = {name, nullptr};
  // The empty pattern accepts whatever is written to standard error; only the exit code is
  // compared.
  EXPECT_EXIT(command_main(spec, 1, argv), ::testing::ExitedWithCode(1), "");
}

TEST_F(NoConfig, GoingOnFinishesWhatNeedsNoConfiguration) {
  static CommandSpec spec = go_on_spec(&no_config_needed);
  char name[] = "vtgoon";
  char* argv[] = {name, nullptr};
  EXPECT_EXIT(command_main(spec, 1, argv), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

struct ProgramRun {
  // Stays -1 for a program that did not end by exiting, for instance one killed by a signal.
  int status = -1;
  std::string out, err;
};

// Without a newline find gives npos, and substr then returns the whole text.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison.
std::string slurp(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// Runs the program with args (no shell), standard input from /dev/null.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                const vt_test::TempDir& dir) {
  ProgramRun r;
  std::string out = dir.file("out"), err = dir.file("err");
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "r", stdin);
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    // The program goes in front before any pointer is taken, because an insertion can move the
    // strings and leave earlier pointers dangling.
    copy.insert(copy.begin(), program);
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails; _exit leaves without running the exit handlers copied from
    // the test process.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

const char* const kUsageLine =
    "vtsubmit: Usage: vtsubmit [-H] [-?] [-v] [-q] [-S] [-s] [-X {cluster_list | any}] "
    "[<cmdfile> | -]";

// The common front end, run against each command that is built.
TEST(CommandFrontEnd, CommonOptionsOfEachCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;           // where the first line is
    std::string first;        // its start
  };
  const std::vector<Case> cases = {
      {{"-?"}, 0, false, kUsageLine},
      {{"-?", "job.cmd"}, 0, false, kUsageLine},
      {{"-H"}, 0, false, kUsageLine},
      {{"-v"}, 0, true, "vtsubmit         "},
      {{"-vq"}, 0, true, "vtsubmit         "},
      {{"-x", "-v"}, 0, true, "vtsubmit         "},
      {{"-p", "-v"}, 1, false, kUsageLine},   // -p skips the word after it, then is refused
      {{"-H", "-v"}, 0, false, kUsageLine},   // the first of them wins
      {{}, 1, false, kUsageLine},
      {{"-X"}, 0, false, kUsageLine},
      {{"-X", "c1"}, 1, false, kUsageLine},
      {{"a.cmd", "b.cmd"}, 1, false, kUsageLine},
      {{"-Z", "job.cmd"}, 1, false, kUsageLine},
  };
  vt_test::TempDir dir;
  // No such file is created, so the expected results do not depend on a configuration of the host.
  setenv("VANTREL_CONFIG", dir.file("none.cfg").c_str(), 1);
  for (const Case& c : cases) {
    ProgramRun r = run_program(VT_VTSUBMIT, c.args, dir);
    std::string label;
    for (const std::string& a : c.args) label += a + " ";
    EXPECT_EQ(c.status, r.status) << label;
    const std::string& where = c.on_stdout ? r.out : r.err;
    // Position 0 means that the line starts with the expected text; the rest of the output is not
    // compared.
    EXPECT_EQ(0u, first_line(where).find(c.first)) << label << ": " << where;
  }
  // The version banner: the name left-aligned in 16 columns, then the build values.
  ProgramRun v = run_program(VT_VTSUBMIT, {"-v"}, dir);
  // The 8 letters of vtsubmit are padded to columns 0 to 15, column 16 is the separating blank,
  // and the build values start at 17.
  EXPECT_EQ(' ', v.out[16]);
  EXPECT_NE(' ', v.out[17]);
  // vtsubmit takes a non-ASCII argument as a file name: it does not refuse it with
  // 2512-297, and ends with 1 because the file cannot be submitted.
  ProgramRun n = run_program(VT_VTSUBMIT, {"j\xe9.cmd"}, dir);
  EXPECT_EQ(1, n.status);
  EXPECT_EQ(std::string::npos, n.err.find("2512-297"));
  EXPECT_NE(std::string::npos, n.err.find("2512-051"));
}

int reached(CommandContext&) {
  printf("reached\n");
  return 0;
}

// CONFIG_NO_CHECK lets the plain word reach run on a host without a configuration, and
// needs_argument turns the empty command line into usage with exit 1.
CommandSpec hv_spec() {
  return CommandSpec{"vtcheck", true, false, true, true, CommandSpec::FIRST_PASS_HV,
                     CommandSpec::START_IN_REQUEST, CommandSpec::CONFIG_NO_CHECK, 0,
                     1, 1, "%1$s: usage\n", 1, 2, "%1$s: help\n", nullptr, nullptr,
                     &reached};
}

// A command with the non-ASCII check and a "?Hv" first pass.
TEST(CommandFrontEnd, CheckedCommandFrame) {
  static CommandSpec spec = hv_spec();
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* output;
  };
  // "-xv" gives the banner because this pass looks at every letter, and "-?" before "-v" gives the
  // usage because the first one wins. The row with "-v" and a non-ASCII word shows that the
  // character check comes before the first pass.
  const std::vector<Case> cases = {
      {{"-?"}, 0, "vtcheck: usage\n"},
      {{"-H"}, 0, "vtcheck: help\n"},
      {{"-xv"}, 0, "vtcheck          "},
      {{"-a", "-v"}, 0, "vtcheck          "},
      {{"-?", "-v"}, 0, "vtcheck: usage\n"},
      {{"-v", "\xe9"}, 1, "vtcheck: 2512-297 The arguments of this command contain characters "
                          "not in the ASCII character set. Exiting.\n"},
      {{}, 1, "vtcheck: usage\n"},
      {{"word"}, 0, "reached\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.args;
    words.insert(words.begin(), "vtcheck");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    EXPECT_EXIT(command_main(spec, argc, argv.data()), ::testing::ExitedWithCode(c.status), "")
        << words.size();
    // The same command line runs a second time, because EXPECT_EXIT matches standard error only
    // and these specs print to standard output. The child inherits the captured descriptor.
    testing::internal::CaptureStdout();
    pid_t pid = fork();
    if (pid == 0) command_main(spec, argc, argv.data());
    int st;
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, out.find(c.output)) << out;
  }
}

}  // namespace
