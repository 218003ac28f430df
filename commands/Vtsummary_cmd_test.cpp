// vtsummary's command line against the library calls it makes (recorded through
// VtSummaryCalls), and the program itself over a history file.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/CommandFrame.h"
#include "commands/Vtsummary_cmd_run.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Filled by the recorders below and emptied before each row, so a row's expected list checks the
// order of the calls as well as their arguments.
std::vector<std::string> g_calls;
// What test_domain answers; each row sets it from its own domain field.
std::string g_domain;

// Streaming a null char pointer is undefined, so null is written as "-". An empty string stays
// empty, which lets a row tell an option not given from one given as "".
const char* opt(const char* v) { return v ? v : "-"; }

// Writes the arguments as one line whose field order and spacing must match the default line built
// in call(); a change to one needs the same change in the other.
int record_summary(const char* file, VtSummaryFormatFn fmt, int flags, const char* group,
                   const char* unix_group, const char* user, const char* job_class,
                   const char* allocated, const std::string& allocated_domain,
                   const char* job_name, int report_bits, int section_bits, const int dates[4],
                   int version, int long_form) {
  std::ostringstream s;
  s << "summary(" << file << ")" << " flags=" << flags << " g=" << opt(group)
    << " G=" << opt(unix_group) << " u=" << opt(user) << " c=" << opt(job_class)
    << " a=" << opt(allocated) << "|" << allocated_domain << " j=" << opt(job_name)
    << " r=" << report_bits << " d=" << section_bits << " w=" << dates[0] << ","
    << dates[1] << "," << dates[2] << "," << dates[3] << " v=" << version
    << " l=" << long_form << (fmt == &format ? "" : " (not the library's format)");
  // The format function is compared by address before this, and its note is added only on a
  // mismatch, so passing another function fails every row that expects a summary.
  g_calls.push_back(s.str());
  // The file name "fail" stands for a library error. The rows using it expect result 1, no call
  // for the files after it and no display.
  return std::string(file) == "fail" ? -1 : 0;
}

void record_display() { g_calls.push_back("display"); }
std::string test_domain() { return g_domain; }

// The initialisers are positional and follow the member order of VtSummaryCalls: summary, display,
// domain.
const VtSummaryCalls kRecorder = {&record_summary, &record_display, &test_domain};

// The call with the defaults and what differs.
std::string call(const std::string& file, const std::string& changes = "") {
  std::string c = "summary(" + file +
                  ") flags=2 g=- G=- u=- c=- a=-| j=- r=2 d=15 w=0,0,0,0 v=210 l=0";
  // changes: "key=value" words replacing the default of that key
  std::istringstream words(changes);
  for (std::string w; words >> w;) {
    // The key is taken with the blank before it and its "=", so "d=31" looks for " d=" and cannot
    // hit a letter inside another field. A key that is not in the default line leaves at as npos,
    // and the replace below then throws std::out_of_range.
    const std::string key = " " + w.substr(0, w.find('=') + 1);
    size_t at = c.find(key);
    size_t end = c.find(' ', at + 1);
    // The old value runs to the next blank, or to the end of the line for l=, the last field. With
    // "r=5", " r=2" becomes " r=5" and " d=15" after it is untouched. For a= the value includes
    // the part after the bar, so a change must give both halves.
    c.replace(at, end == std::string::npos ? std::string::npos : end - at, key + w.substr(w.find('=') + 1));
  }
  return c;
}

// The full text expected after a usage error. The -H row uses its first line alone, so that line
// must stay the complete synopsis.
const std::string kUsage =
    "vtsummary: Usage: vtsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] "
    "[-e <MM/DD/YYYY> to <MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] "
    "[-r <report>] [-j <jobname>] [-d <section>] [-c <class>] [-u <user>] [<filelist>]\n"
    "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n";

// One row: the arguments after the program name and what they must lead to. The domain comes last
// with a default, so that only a row testing an empty domain has to name it.
struct Case {
  std::vector<std::string> args;
  int result;
  std::vector<std::string> calls;
  std::string output;  // the whole output
  std::string domain = "example.org";
};

// 01/01/2011 and the last second of 01/31/2011, UTC.
const std::string kJan1 = "1293840000", kJan31End = "1296518399";

TEST(VtsummaryCommand, ArgvAgainstTheCallsMade) {
  // The expected seconds are UTC, and dates on the command line are read in the local zone.
  // Without a fixed zone the -s and -e rows would depend on the machine; tzset makes the C library
  // take up the new value.
  setenv("TZ", "UTC", 1);
  tzset();
  const std::string display = "display";
  // Repeated -r or -d options add up and replace the default: numeric with avgthroughput gives 5
  // without the default 2, week with month gives 192 without the default 15. An end date covers
  // its whole day, so 01/02/2011 ends at 1293840000 + 2 * 86400 - 1 = 1294012799. An empty file
  // name ends the list: "f1", "", "f3" summarises f1 alone.
  const Case cases[] = {
      {{}, 0, {call(""), display}, ""},
      {{"-r", "numeric", "-r", "avgthroughput"}, 0, {call("", "r=5"), display}, ""},
      {{"-r", "THROUGHPUT"}, 0, {call("", "r=28"), display}, ""},
      {{"-r", "all", "-d", "ALL"}, 0, {call("", "r=31 d=2047"), display}, ""},
      {{"-d", "week", "-d", "month"}, 0, {call("", "d=192"), display}, ""},
      {{"-s", "01/01/2011", "to", "01/31/2011"}, 0,
       {call("", "w=" + kJan1 + "," + kJan31End + ",0,0"), display}, ""},
      {{"-s", "01/01/11", "to", "01/31/11", "f1"}, 0,
       {call("f1", "w=" + kJan1 + "," + kJan31End + ",0,0"), display}, ""},
      {{"-s", "all", "to", "01/31/2011"}, 0, {call("", "w=0," + kJan31End + ",0,0"), display}, ""},
      {{"-s", "01/01/2011"}, 0, {call("", "w=" + kJan1 + ",0,0,0"), display}, ""},
      {{"-s", "all", "to", "all"}, 0, {call(""), display}, ""},
      {{"-s", "1293840000", "to", "1293840001"}, 0,
       {call("", "w=" + kJan1 + ",1293840001,0,0"), display}, ""},
      {{"-e", "01/01/2011", "to", "01/02/2011", "f1", "f2"}, 0,
       {call("f1", "w=0,0," + kJan1 + ",1294012799"), call("f2", "w=0,0," + kJan1 + ",1294012799"),
        display},
       ""},
      {{"f1", "-u", "bob", "f2"}, 0, {call("f1", "u=bob"), call("f2", "u=bob"), display}, ""},
      {{"-x", "-l", "-a", "hostb"}, 0, {call("", "flags=3 l=1 a=hostb|hostb.example.org")}, ""},
      {{"-a", "hostb"}, 0, {call("", "a=hostb|hostb"), display}, "", ""},
      {{"-g", "a", "-g", "b", "-G", "wheel", "-c", "short", "-j", "hosta.1", "-u", "alice"}, 0,
       {call("", "g=b G=wheel c=short j=hosta.1 u=alice"), display}, ""},
      {{"", "f2"}, 0, {call(""), display}, ""},
      {{"f1", "", "f3"}, 0, {call("f1"), display}, ""},
      {{"fail", "f2"}, 1, {call("fail")}, ""},
      {{"f1", "fail", "f3"}, 1, {call("f1"), call("fail")}, ""},
      {{"-u", "alice", "-?"}, 0, {}, kUsage},
      {{"-u", "-?x"}, 0, {}, kUsage},
      {{"-H"}, 0, {}, ""},  // checked below
      {{"-s", "01/31/2011", "to", "01/01/2011"}, 1, {},
       "vtsummary: 2512-313 The date range specified is not valid.\n" + kUsage},
      {{"-s", "01/01/2011", "to"}, 1, {}, "vtsummary: 2512-312 Missing date for -s or -e flag\n" + kUsage},
      {{"-e", "01/01/2011", "to", ""}, 1, {},
       "vtsummary: 2512-312 Missing date for -s or -e flag\n" + kUsage},
      {{"-e", "02/30/2011"}, 1, {},
       "vtsummary: 2512-125 Unable to convert \"date = 20110230000000\" to a valid date/time "
       "format.\n" + kUsage},
      {{"-s", "all", "to", "13/01/2011"}, 1, {},
       "vtsummary: 2512-125 Unable to convert \"date = 20111301235959\" to a valid date/time "
       "format.\n" + kUsage},
      {{"-s", "1x"}, 1, {}, kUsage},
      {{"-r", "bad"}, 1, {},
       "vtsummary: 2512-311 bad is not a valid option for the -r flag.\nValid options are: all, "
       "resource, throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
      {{"-d", "users"}, 1, {},
       "vtsummary: 2512-318 users is not a valid option for the -d flag.\nValid options are: all, "
       "user, group, class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
      {{"-q"}, 1, {}, kUsage},
      {{"-u"}, 1, {}, kUsage},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = {"vtsummary"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::string label;
    for (const std::string& w : words) label += " '" + w + "'";
    SCOPED_TRACE(label);
    std::vector<char*> argv;
    // The pointers lead into the strings of words, so words must not grow or change after this
    // loop while the context is in use. The null that follows ends argv and is not counted in the
    // argc passed below.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // Both globals are shared by all rows; without the reset a row would also see the calls of the
    // rows before it.
    g_calls.clear();
    g_domain = c.domain;
    testing::internal::CaptureStdout();
    int result;
    {
      // The context lives in its own block, so it is gone before the captured text is fetched and
      // whatever it writes at its end is still captured.
      CommandContext ctx(vtsummarySpec(), static_cast<int>(words.size()), argv.data());
      ctx.useOut();
      result = vtsummary_run(ctx, kRecorder);
      fflush(stdout);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(g_calls, c.calls);
    if (c.args == std::vector<std::string>{"-H"}) {
      // A search from the back limited to position 0 is a starts-with test. For -H only the
      // beginning and one later passage are compared, not the whole option list.
      EXPECT_EQ(out.rfind(kUsage.substr(0, kUsage.find('\n') + 1) + "\nOptions:\n\n -?  ", 0), 0u)
          << out;
      EXPECT_NE(out.find("single history file.\n\nDate can be specified"), std::string::npos);
    } else {
      // An exact comparison, so a row with an empty output also proves that nothing extra was
      // printed.
      EXPECT_EQ(out, c.output);
    }
  }
}

// A file that cannot be opened gives an empty string, not an error; a missing history file
// therefore shows up only as wrong output later.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Finds the test data from this source's own path: "/src/commands/x.cpp" is cut to "/src". It
// needs a compile path with a directory before "/commands/", and the source tree present when the
// test runs.
std::string history() {
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/commands/")) +
         "/platform/vtapi/client/testdata/vtsummary_history";
}

// The program: runs it (no shell) with standard output and error into one file.
int run_program(const std::vector<std::string>& args, const std::string& cfg,
                const std::string& out_file, std::string& out) {
  const std::string path = std::string(VT_COMMANDS_DIR) + "/vtsummary";
  pid_t pid = fork();
  if (pid == 0) {
    // Set in the child, after the fork, so the test process keeps its own environment.
    setenv("VANTREL_CONFIG", cfg.c_str(), 1);
    setenv("TZ", "UTC", 1);
    freopen("/dev/null", "r", stdin);
    freopen(out_file.c_str(), "w", stdout);
    // Descriptor 2 becomes a copy of descriptor 1 and shares its file offset, so messages and
    // output follow one another in the file and do not overwrite each other.
    dup2(fileno(stdout), 2);
    std::vector<std::string> words = args;
    words.insert(words.begin(), "vtsummary");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(path.c_str(), argv.data());
    // Reached only when execv fails. _exit leaves out the exit handlers and stream buffers copied
    // from the test process, and 127 matches no status expected in the rows.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  out = slurp(out_file);
  // A program ended by a signal gives -1, which no row expects.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The program over history files: the file named, the local default file from the
// configuration's HISTORY, a line that cannot be read (exit 1, file and line named, no
// summary), and the refusals of its front end.
TEST(VtsummaryProgram, SummarisesHistoryFiles) {
  vt_test::TempDir dir("vt_vtsummary");
  ASSERT_TRUE(dir.ok());
  const std::string local = dir.file("history");
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // program reads it.
  std::ofstream(local) << slurp(history());
  // The chain for the default file: vantrel.cfg names config, and the HISTORY line in config names
  // the local copy.
  std::ofstream(dir.file("config")) << "HISTORY = " << local << "\n";
  std::ofstream(dir.file("vantrel.cfg")) << "VantrelConfig = " << dir.file("config") << "\n";
  const std::string bad = dir.file("bad");
  // The added line has 4 fields and comes sixth, after the five of the history file, hence ":6: 4
  // fields" in the expected message.
  std::ofstream(bad) << slurp(history()) << "1|x.1|x.1.0|n\n";
  // The second path is never created. Rows that name their files must succeed with it, which shows
  // that they need no configuration.
  const std::string cfg = dir.file("vantrel.cfg"), none = dir.file("missing.cfg");
  const std::string users =
      "User                    Jobs   Steps        Job Cpu\n"
      "alice                      1       2       01:10:01\n"
      "bob                        2       2       00:09:50\n"
      "carol                      1       1       00:00:55\n"
      "TOTAL                      4       5       01:20:46\n\n";
  // The cfg member is a reference to one of the two strings above, which outlive the table. When
  // the same history is read twice, alice's steps go from 2 to 4 but her jobs stay at 1.
  struct {
    std::vector<std::string> args;
    const std::string& cfg;
    int status;
    std::string output;   // the start of the output
  } rows[] = {
      {{"-d", "user", history()}, none, 0, users},
      {{"-d", "user"}, cfg, 0, users},
      {{"-d", "user", history(), local}, none, 0,
       "User                    Jobs   Steps        Job Cpu\n"
       "alice                      1       4       02:20:01\n"},
      {{"-d", "user", history(), bad}, none, 1,
       "vtsummary: " + bad + ":6: 4 fields, not 15 or 24\n"},
      {{"-d", "user"}, none, 1, ""},  // no configuration: no local file; checked below
      {{"-u", "\xe9"}, none, 1,
       "vtsummary: 2512-297 The arguments of this command contain characters not in the ASCII "
       "character set. Exiting.\n"},
      {{"-v"}, none, 0, "vtsummary"},
      {{"-l", "-j", "hostb.3", history()}, none, 0, "            Job Step: hostb.3.0\n"},
  };
  for (const auto& r : rows) {
    std::string label;
    for (const std::string& a : r.args) label += " " + a;
    SCOPED_TRACE(label);
    std::string out;
    EXPECT_EQ(run_program(r.args, r.cfg, dir.file("out"), out), r.status) << out;
    EXPECT_EQ(out.rfind(r.output, 0), 0u) << out;
    // An empty expected start matches any output, so the row without a configuration gets its real
    // check here, wherever in the output the message stands.
    if (r.status == 1 && r.output.empty())
      EXPECT_NE(out.find("vtsummary: 2512-023 Could not obtain configuration data.\n"),
                std::string::npos)
          << out;
  }
}

}  // namespace
