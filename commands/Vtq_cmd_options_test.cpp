// vtq's command line through the command front end: each line's first output line, whether
// the short usage follows, and the exit status.
#include "commands/Vtq_cmd_options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commands/CommandFrame.h"
#include "commands/Vtq_cmd_help.h"

namespace {

// The adjacent pieces join into one line without a newline, because run() returns lines with
// theirs cut off and the checks compare this text whole with the last one.
const char* const kUsage =
    "Usage: vtq [ -? ] [ -H ] [ -v ] [ -W ] [ -x [ -d ] ] [ -s ] [ -p ] [ -l ] [ -w ] "
    "[ -X {cluster_list | all} ] [ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] "
    "[ -c classlist ] [ -R reservationlist ] [ -f category_list ] [ -r category_list ] [ -b ]";

// The comma goes in only once s holds something: {"a", "b"} gives "a,b", and an empty vector gives
// an empty text.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& w : v) s += (s.empty() ? "" : ",") + w;
  return s;
}

// Reads the line; when the command would go on, prints what it read.
int read_line(CommandContext& ctx) {
  VtqSetting setting;
  // Stands in for the reservation library: a "!" makes an id malformed.
  setting.full_rid = [](std::string& id) {
    // The id is left as it was on -1; otherwise it is rewritten in place, so "r1" becomes
    // "sched.r1.r" and "h.r2" becomes "sched.h.r2.r", the texts the -R cases expect.
    if (id.find('!') != std::string::npos) return -1;
    id = "sched." + id + ".r";
    return 0;
  };
  VtqOptions o;
  int rc = vtq_read_options(ctx.argc(), ctx.argv(), setting, o);
  // -1 is the one result that lets the command go on; every other value is handed back as it is,
  // so a finished or refused line prints no "format=" line.
  if (rc != -1) return rc;
  // The expected lines of both tests repeat this format character for character, so a field added
  // or moved here has to change there too. The strings joined() returns live until the printf call
  // is over.
  printf("format=%d mode=%d jobs=%s steps=%s all=%d analyse=%d schedd=%d categories=%zu "
         "hosts=%s R=%s\n", o.format, o.mode, joined(o.jobs).c_str(), joined(o.steps).c_str(),
         o.query_all_jobs, o.analyse, o.schedd_query, o.categories.size(),
         joined(o.hosts).c_str(), joined(o.reservations).c_str());
  return 0;
}

// The initialisers go by position, so a member added to CommandSpec shifts those after it. The
// last three are functions for the front end: the two help texts and read_line, which prints the
// options where the command would do its work.
const CommandSpec kVtq = {"vtq", true, false, true, false, CommandSpec::FIRST_PASS_HV,
                          CommandSpec::START_IN_REQUEST, CommandSpec::CONFIG_NO_CHECK, 0,
                          1, 41, "", 1, 61, "", &vtq_usage, &vtq_extended_usage, &read_line};

struct Outcome {
  int status = -1;
  std::vector<std::string> lines;
};

// Runs one command line in a forked child and returns its exit status and its stdout cut into
// lines. The child is needed because the command ends its process, which would otherwise end the
// tests.
Outcome run(const std::vector<std::string>& args) {
  std::vector<std::string> words = args;
  // The program name must go in before the pointers are taken, because an insert moves the strings
  // and would leave argv pointing at old storage.
  words.insert(words.begin(), "vtq");
  std::vector<char*> argv;
  // The pointers lead into words, a copy of args, so a parser that edits its arguments in place
  // leaves the case table alone.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Text still in the stdio buffer has to leave before the fork, or the child would inherit a copy
  // and could write it into the captured output.
  fflush(stdout);
  // The redirection must precede the fork so that the child inherits it. Only stdout is caught, so
  // the messages are expected there and not on stderr.
  testing::internal::CaptureStdout();
  pid_t pid = fork();
  // command_main has to end the child itself; a return would let a second copy of the tests run on
  // from here.
  if (pid == 0) command_main(kVtq, static_cast<int>(words.size()), argv.data());
  int st = 0;
  // The capture is read only after the child has ended, when all its output has been written.
  waitpid(pid, &st, 0);
  std::string out = testing::internal::GetCapturedStdout();
  Outcome r;
  // A child that did not exit by itself gives -1, which matches no case because WEXITSTATUS yields
  // 0 to 255.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  size_t at = 0;
  // A newline ends a line and does not start another: "a\n\nb\n" gives "a", "" and "b". Empty
  // output gives no lines, and a last line without a newline is kept.
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    r.lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return r;
}

// a is the option the message names first, which in these cases is the one read later: {"-u",
// "alice", "-s"} expects m038("-s", "-u").
std::string m038(const char* a, const char* b) {
  return std::string("vtq: 2512-038 The ") + a + " option and the " + b +
         " option are not compatible.";
}

const char* const kRead = "format=2 mode=1 jobs= steps= all=1 analyse=0 schedd=0 categories=0 "
                          "hosts= R=";

TEST(VtqOptions, LinesGiveTheirFirstLineUsageAndExit) {
  struct Case {
    std::vector<std::string> args;
    // A text that ends in a blank is only matched as the start of the line; the "-v" case uses
    // this to leave the rest of its line open.
    std::string first;
    bool usage;   // the short usage ends the output
    int status;
  };
  const std::vector<Case> cases = {
      // the option read second names the conflict
      {{"-u", "alice", "-s"}, m038("-s", "-u"), true, 1},
      {{"-s", "-u", "alice"}, "vtq: 2512-253 The -u option and the -s option are incompatible.",
       true, 1},
      {{"-l", "-b"}, m038("-b", "-l"), true, 1},
      {{"-b", "-l"}, m038("-l", "-b"), true, 1},
      {{"-s", "-d"}, "vtq: 2512-039 The -d option is not compatible with any of the following "
                     "options: -l, -s, -f, -c, -u, -w, -r, -p, -R or -b.", true, 1},
      {{"-b", "-d"}, m038("-d", "-b"), true, 1},
      {{"-s", "-x"}, "vtq: 2512-267 The -x option is not compatible with the -s, -p, -r, or -f "
                     "options.", true, 1},
      {{"-w", "-x"}, m038("-x", "-w"), true, 1},
      {{"-c", "batch", "-j", "h.1"}, "vtq: 2512-254 The -c option can not be used when a job list is "
                               "also specified.", true, 1},
      {{"h.1", "-R", "r1"}, "vtq: 2512-254 The -R option can not be used when a job list is "
                            "also specified.", true, 1},
      {{"-u", "bob", "-j", "h.1"}, "vtq: 2512-274 A job list can not be specified when a user list "
                             "has also been specified.", false, 1},
      {{"h.1", "-u", "bob"}, "vtq: 2512-261 The -u option can not be used when a job list has "
                             "already been specified.", true, 1},
      {{"h.1", "-l", "h.2"}, "vtq: 2512-273 A job list can be specified only once.", true, 1},
      // lists
      {{"-j"}, "vtq: 2512-275 An error was detected while processing the list of job names.",
       false, 1},
      {{"-u"}, "vtq: 2512-251 No userlist was specified. A userlist is required with the -u "
               "option.", true, 1},
      {{"-h", "-l"}, "vtq: 2512-250 No hostlist was specified. A hostlist is required with the "
                     "-h option.", true, 1},
      {{"-R", "bad!"}, "vtq: 2512-252 Encountered one or more errors while processing the list "
                       "of reservation IDs.", false, 1},
      {{"-f", "%jn", "%jn"}, "vtq: 2512-293 A duplicate category associated with -f or -r "
                             "option has been specified.", false, 1},
      {{"-r", "jn"}, "vtq: 2512-271 An error was detected while processing the parameters of "
                     "the -r or -f option.", false, 1},
      // after the options
      {{"-d"}, "vtq: 2512-416 The -d option must be specified with the -x option.", false, 1},
      {{"-s"}, "vtq: 2512-255 A job list must be specified if the -s option is used.", true, 1},
      {{"-p"}, "vtq: 2512-276 A list of job names or step names must be specified when the -p "
               "option is specified.", true, 1},
      {{"host.12", "-h", "nodeA"}, "vtq: 2512-277 The -h option is compatible with a job list "
                                   "only when the -s option is also specified.", true, 1},
      {{"-w", "host.12", "-h", "nodeA"}, "vtq: 2512-278 A step id must be specified when the "
                                         "-w and -h options are specified.", true, 1},
      {{"-w", "-h", "nodeA", "host.12.0"}, "vtq: 2512-278 A step id must be specified when the "
                                           "-w and -h options are specified.", true, 1},
      {{"-w", "host.12.0", "-h", "nodeA", "nodeB"}, "vtq: 2512-279 The -w option only supports "
                                                    "a single hostname.", true, 1},
      {{"-w", "h.1.0", "h.2.0", "-h", "nodeA"}, "vtq: 2512-280 The combination of -w and -h "
                                                "only supports a single step id.", true, 1},
      {{"-x", "-b"}, "vtq: 2512-176 Internal errors detected. Exiting.", false, 1},
      {{"-X", "all"}, "vtq: No multicluster environment found.", false, 0},
      {{"-Z"}, kUsage, false, 1},
      // the front end
      {{"-l", "-?"}, kUsage, false, 0},
      {{"-u", "alice", "-s", "-?"}, kUsage, false, 0},
      {{"-v"}, "vtq              ", false, 0},
      {{"j\xe9"}, "vtq: 2512-297 The arguments of this command contain characters not in the "
                  "ASCII character set. Exiting.", false, 1},
      // accepted lines
      {{}, kRead, false, 0},
      {{"-b", "-b"}, "format=2 mode=128 jobs= steps= all=1 analyse=0 schedd=0 categories=0 "
                     "hosts= R=", false, 0},
      {{"-x", "-d"}, "format=64 mode=2 jobs= steps= all=1 analyse=0 schedd=1 categories=0 "
                     "hosts= R=", false, 0},
      {{"-s", "host.12", "h.3.1@east"}, "format=1 mode=4 jobs=host.12 steps=h.3.1 all=0 "
                                        "analyse=1 schedd=0 categories=0 hosts= R=", false, 0},
      {{"-f", "%BS", "%jn", "h.4"}, "format=4 mode=1 jobs=h.4 steps= all=0 analyse=0 schedd=0 "
                                    "categories=2 hosts= R=", false, 0},
      {{"-w", "h.1.0", "-h", "nodeA"}, "format=2 mode=64 jobs= steps=h.1.0 all=0 analyse=0 "
                                       "schedd=0 categories=0 hosts=nodeA R=", false, 0},
      // a list ends at the next option: h.1 is a class here
      {{"-c", "batch", "h.1"}, "format=2 mode=1 jobs= steps= all=0 analyse=0 schedd=0 "
                               "categories=0 hosts= R=", false, 0},
      {{"-D", "-R", "r1"}, "relist[0]=r1 sched.r1.r", false, 0},
      {{"-R", "r1", "h.r2"}, "format=2 mode=1 jobs= steps= all=0 analyse=0 schedd=0 "
                             "categories=0 hosts= R=sched.r1.r,sched.h.r2.r", false, 0},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args);
    std::string label = joined(c.args);
    EXPECT_EQ(c.status, r.status) << label;
    // An ASSERT, because lines[0] below does not exist without output; it ends the whole test,
    // while the EXPECTs go on to the next row.
    ASSERT_FALSE(r.lines.empty()) << label;
    if (c.first.back() == ' ')
      EXPECT_EQ(0u, r.lines[0].find(c.first)) << label << ": " << r.lines[0];
    else
      EXPECT_EQ(c.first, r.lines[0]) << label;
    // Two lines are needed for usage to be true: where the usage is the whole output, as for "-Z",
    // it is already checked as first and the row says false.
    EXPECT_EQ(c.usage, r.lines.size() > 1 && r.lines.back() == kUsage) << label;
  }
}

// -b against every option it meets, in both orders: the option read second names the
// conflict when its own checks hold the first; the lines it leaves alone read as the
// Ketra form.
TEST(VtqOptions, KetraFormConflicts) {
  // The common start of the accepted rows with all=0 and no job list. It stops before "hosts=" so
  // that a row can add its own tail, such as "hosts= R=sched.r1.r".
  const char* const ketra = "format=2 mode=128 jobs= steps= all=0 analyse=0 schedd=0 categories=0 ";
  const struct {
    std::vector<std::string> args;
    std::string first;
    bool usage;
    int status;
  } cases[] = {
      {{"-b", "-s", "h.1"}, m038("-s", "-b"), true, 1},
      {{"-s", "h.1", "-b"}, m038("-b", "-s"), true, 1},
      {{"-b", "-p", "h.1"}, m038("-p", "-b"), true, 1},
      {{"-p", "h.1", "-b"}, m038("-b", "-p"), true, 1},
      {{"-b", "-r", "%jn"}, m038("-r", "-b"), true, 1},
      {{"-r", "%jn", "-b"}, m038("-b", "-r"), true, 1},
      {{"-f", "%KT", "-b"}, m038("-b", "-f"), true, 1},
      {{"-b", "-w"}, m038("-w", "-b"), true, 1},
      {{"-w", "-b"}, m038("-b", "-w"), true, 1},
      {{"-x", "-d", "-b"}, m038("-b", "-d"), true, 1},
      {{"-b", "-x", "-d"}, m038("-d", "-b"), true, 1},
      {{"-b", "-l"}, m038("-l", "-b"), true, 1},
      {{"-l", "-b"}, m038("-b", "-l"), true, 1},
      {{"-b", "-R", "r1"}, m038("-R", "-b"), true, 1},
      {{"-b", "-x"}, "vtq: 2512-176 Internal errors detected. Exiting.", false, 1},
      // what -f and -R check before -b does not hold -b
      {{"-b", "-f", "%KT", "%BB"}, "format=4 mode=128 jobs= steps= all=1 analyse=0 schedd=0 categories=2 "
                                   "hosts= R=", false, 0},
      {{"-R", "r1", "-b"}, std::string(ketra) + "hosts= R=sched.r1.r", false, 0},
      {{"-b", "-u", "alice"}, std::string(ketra) + "hosts= R=", false, 0},
      {{"-b", "-c", "batch"}, std::string(ketra) + "hosts= R=", false, 0},
      {{"-b", "h.1"}, "format=2 mode=128 jobs=h.1 steps= all=0 analyse=0 schedd=0 categories=0 hosts= R=",
       false, 0},
      {{"-b", "-W"}, "format=2 mode=128 jobs= steps= all=1 analyse=0 schedd=0 categories=0 hosts= R=", false,
       0},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    const std::string label = joined(c.args);
    EXPECT_EQ(c.status, r.status) << label;
    ASSERT_FALSE(r.lines.empty()) << label;
    EXPECT_EQ(c.first, r.lines[0]) << label;
    EXPECT_EQ(c.usage, r.lines.size() > 1 && r.lines.back() == kUsage) << label;
  }
}

// -H: every piece of the extended help, from "Options:" to the -b text and a blank line.
TEST(VtqOptions, ExtendedHelp) {
  // -s without a job list ends in message 2512-255 and status 1 when given alone; with -H after it
  // the help must come out and the status be 0.
  Outcome r = run({"-s", "-H"});
  EXPECT_EQ(0, r.status);
  ASSERT_GT(r.lines.size(), 10u);
  EXPECT_EQ("", r.lines[0]);
  EXPECT_EQ("Options:", r.lines[1]);
  EXPECT_EQ(" -?  Provides a short usage message.", r.lines[3]);
  std::string all;
  // run() cut the newlines off, so they are put back to let the searches below match text that
  // spans lines.
  for (const std::string& l : r.lines) all += l + "\n";
  EXPECT_NE(std::string::npos, all.find("     %R     Reservation ID\n"));
  EXPECT_NE(std::string::npos, all.find(" -X {cluster_list | all}\n\n     List of clusters"));
  const std::string end = "     NOTE: -f, -r, -w, -d and -l options are mutually exclusive "
                          "with -b.\n\n";
  // The last place where the -b note is found must lie exactly its own length before the end, so
  // nothing may follow the blank line.
  EXPECT_EQ(all.size() - end.size(), all.rfind(end)) << all.substr(all.size() - 200);
}

}  // namespace
