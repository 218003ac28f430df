/*
 * Runs vtsummary over a small fixed history file and compares the printed text with what the
 * records should give. The fixture makes a capturing printer the process default, so reports,
 * long-form records and error messages all collect in one string. A summary test fills the
 * argument struct, calls summarise and then display_lists, and checks that string. The summary
 * lists belong to the process rather than to the fixture, so they are drained before each fixture
 * test, and the string is cleared wherever older text could satisfy a later check. The date test
 * stands apart, without the fixture, and works from a table.
 */
#include "client/VtSummary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

#include "log/Printer.h"
#include "model/HistoryRecord.h"
#include "tests/support/VtTestSupport.h"

namespace {

// The small fixed history file: five steps of four jobs of alice, bob and carol in January
// and February 2030 (one never ran, one killed, one with its rusage).
std::string history() {
  // The data directory is found relative to this source, so the path the compiler put into
  // __FILE__ must still resolve from the directory the test runs in.
  std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/testdata/vtsummary_history";
}

class VtSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates are printed and grouped in local time, so the zone is fixed: 1893456000 is then
    // 01/01/2030 00:00:00 on every host. tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    printer_.set_log_file("/dev/null");
    // Text is appended, not replaced, because one report arrives here in an unknown number of
    // pieces. The lambda holds this, so the printer must not be used after the fixture is gone.
    printer_.set_capture([this](uint64_t, const char* text) { out_ += text; });
    Printer::setDefPrinter(&printer_);
    // The order matters: the capture is already installed, so whatever this drain prints lands in
    // out_ and is dropped by the clear below. Draining earlier would print through another
    // printer, and not clearing would put a stray report before the expected text.
    display_lists();  // nothing left of an earlier test
    out_.clear();
  }
  // The default printer points at a member of the fixture. It is unset here, before the member is
  // destroyed, so that no later code prints through a dangling pointer.
  void TearDown() override { Printer::setDefPrinter(nullptr); }

  // The defaults let every record pass: null filters, an empty domain and four open date bounds.
  // They ask for the resource report by user, with messages on, so a test sets only what it is
  // about.
  struct Args {
    int flags = VT_SUMMARY_MESSAGES;
    const char* group = nullptr;
    const char* unix_group = nullptr;
    const char* user = nullptr;
    const char* job_class = nullptr;
    const char* allocated = nullptr;
    std::string allocated_domain;
    const char* job_name = nullptr;
    int reports = VT_REPORT_RESOURCE;
    int sections = VT_SECTION_USER;
    int dates[4] = {0, 0, 0, 0};
    int long_form = 0;
  };

  // The null format selects the library's own routine, which matters only when long_form is set.
  // The return value is passed on unchecked, because some tests expect -1.
  int summarise(const Args& a, const std::string& file = history()) {
    return vtsummary(file.c_str(), nullptr, a.flags, a.group, a.unix_group, a.user,
                     a.job_class, a.allocated, a.allocated_domain, a.job_name, a.reports,
                     a.sections, a.dates, VT_SUMMARY_VERSION, a.long_form);
  }

  Printer printer_;
  std::string out_;
};

// The default reports and sections over the fixed file; a second file adds to the lists
// and display_lists empties them.
TEST_F(VtSummaryTest, ResourceReportBySection) {
  // CPU time is summed in fractions and rounded only when printed. Alice has 4200.5 seconds, shown
  // as 01:10:01, and carol 55.25, shown as 00:00:55. Their group staff has 4255.75, shown as
  // 01:10:56, and the total of 4845.75 shows as 01:20:46.
  Args a;
  a.sections = VT_SECTION_USER | VT_SECTION_GROUP | VT_SECTION_CLASS | VT_SECTION_ACCOUNT;
  ASSERT_EQ(summarise(a), 0) << out_;
  display_lists();
  EXPECT_EQ(out_,
            "User                    Jobs   Steps        Job Cpu\n"
            "alice                      1       2       01:10:01\n"
            "bob                        2       2       00:09:50\n"
            "carol                      1       1       00:00:55\n"
            "TOTAL                      4       5       01:20:46\n"
            "\n"
            "Group                   Jobs   Steps        Job Cpu\n"
            "physics                    2       2       00:09:50\n"
            "staff                      2       3       01:10:56\n"
            "TOTAL                      4       5       01:20:46\n"
            "\n"
            "Class                   Jobs   Steps        Job Cpu\n"
            "long                       2       2       00:09:50\n"
            "short                      2       3       01:10:56\n"
            "TOTAL                      4       5       01:20:46\n"
            "\n"
            "Account                 Jobs   Steps        Job Cpu\n"
            "(none)                     1       1       00:00:55\n"
            "acct1                      1       2       01:10:01\n"
            "acct2                      2       2       00:09:50\n"
            "TOTAL                      4       5       01:20:46\n"
            "\n");
  // The same file is read twice before printing. Steps and CPU time double, but a job is counted
  // once by its identity: alice stays at 1 job while her steps go from 2 to 4 and her CPU from
  // 4200.5 to 8401.00 seconds.
  out_.clear();
  a.sections = VT_SECTION_USER;
  a.reports = VT_REPORT_RESOURCE | VT_REPORT_NUMERIC;
  ASSERT_EQ(summarise(a), 0);
  ASSERT_EQ(summarise(a), 0);
  display_lists();
  EXPECT_EQ(out_,
            "User                    Jobs   Steps        Job Cpu\n"
            "alice                      1       4        8401.00\n"
            "bob                        2       4        1180.00\n"
            "carol                      1       2         110.50\n"
            "TOTAL                      4      10        9691.50\n"
            "\n");
  // Emptied: the same reports, no rows.
  out_.clear();
  // No vtsummary call comes between, so the section and the numeric form of the last call are
  // still in force. Only the rows are gone, while the header and a zero TOTAL are still printed.
  display_lists();
  EXPECT_EQ(out_, "User                    Jobs   Steps        Job Cpu\n"
                  "TOTAL                      0       0           0.00\n\n");
}

// Throughput counts only the steps that ran: queue time is dispatch less submission, real
// time completion less dispatch; months by the submission date; a step on two machines
// shares its CPU between them.
TEST_F(VtSummaryTest, ThroughputByMonthAndMachine) {
  // The January averages come from three steps that ran: queue times of 60, 120 and 10 seconds
  // give 190 / 3, shown as 00:01:03. Bob's January job was never dispatched, so it is missing from
  // the month's jobs and steps, and under Allocated it leaves a (none) row with zero counts and
  // dashes.
  Args a;
  a.reports = VT_REPORT_AVG_THROUGHPUT | VT_REPORT_MAX_THROUGHPUT;
  a.sections = VT_SECTION_MONTH | VT_SECTION_ALLOCATED;
  ASSERT_EQ(summarise(a), 0);
  display_lists();
  // One of alice's steps ran on both hosta and hostb. Its 1200 CPU seconds count as 600 on each,
  // but its queue and real time count in full on both: hostb averages (600 + 590) / 2 = 595
  // seconds, shown as 00:09:55. The step appears in two rows but once in TOTAL, so the rows add up
  // to 5 steps and TOTAL says 4.
  EXPECT_EQ(out_,
            "Month                   Jobs   Steps   AvgQueueTime    AvgRealTime     AvgCPUTime\n"
            "01/2030                    2       3       00:01:03       00:30:20       00:23:39\n"
            "02/2030                    1       1       00:00:30       00:10:00       00:09:50\n"
            "TOTAL                      3       4       00:00:55       00:25:15       00:20:11\n"
            "\n"
            "Month                   Jobs   Steps   MaxQueueTime    MaxRealTime     MaxCPUTime\n"
            "01/2030                    2       3       00:02:00       01:00:00       00:50:01\n"
            "02/2030                    1       1       00:00:30       00:10:00       00:09:50\n"
            "TOTAL                      3       4       00:02:00       01:00:00       00:50:01\n"
            "\n"
            "Allocated               Jobs   Steps   AvgQueueTime    AvgRealTime     AvgCPUTime\n"
            "(none)                     0       0              -              -              -\n"
            "hosta                      1       2       00:01:30       00:45:00       00:30:00\n"
            "hosta.example.com          1       1       00:00:10       00:01:00       00:00:55\n"
            "hostb                      2       2       00:01:15       00:20:00       00:09:55\n"
            "TOTAL                      3       4       00:00:55       00:25:15       00:20:11\n"
            "\n"
            "Allocated               Jobs   Steps   MaxQueueTime    MaxRealTime     MaxCPUTime\n"
            "(none)                     0       0              -              -              -\n"
            "hosta                      1       2       00:02:00       01:00:00       00:50:01\n"
            "hosta.example.com          1       1       00:00:10       00:01:00       00:00:55\n"
            "hostb                      2       2       00:02:00       00:30:00       00:10:00\n"
            "TOTAL                      3       4       00:02:00       01:00:00       00:50:01\n"
            "\n");
}

// Each filter and date window against the steps it lets through (the TOTAL of the user
// section): a job passes a window when one of its steps does, with all its steps.
TEST_F(VtSummaryTest, FiltersAndDateWindows) {
  // Midnight UTC of 1 January, 2 January and 1 February 2030. The value jan31 is the last second
  // before 31 January begins.
  const int jan1 = 1893456000, jan2 = 1893542400, jan31 = 1896047999, feb1 = 1896134400;
  struct Row {
    const char* what;
    Args args;
    const char* total;  // jobs and steps
  };
  // Builds a full set of arguments from the defaults and lets the given lambda change a few, so
  // that a row shows only what differs from taking everything.
  auto with = [](auto set) {
    Args a;
    set(a);
    return a;
  };
  // The host filter works on single steps: hostb takes one of alice's two steps and one of bob's,
  // giving 2 jobs and 2 steps. A date window works on whole jobs instead. With a domain given,
  // hosta matches records that hold either the short or the full name. Window bounds are
  // inclusive: the job queued exactly at feb1 passes a window starting there.
  Row rows[] = {
      {"all", Args(), "4       5"},
      {"user", with([](Args& a) { a.user = "bob"; }), "2       2"},
      {"group", with([](Args& a) { a.group = "staff"; }), "2       3"},
      {"unix group", with([](Args& a) { a.unix_group = "wheel"; }), "1       1"},
      {"class", with([](Args& a) { a.job_class = "short"; }), "2       3"},
      {"job", with([](Args& a) { a.job_name = "hosta.1"; }), "1       2"},
      {"job name is not the job", with([](Args& a) { a.job_name = "sim"; }), "0       0"},
      {"host short", with([](Args& a) { a.allocated = "hostb"; }), "2       2"},
      {"host with domain", with([](Args& a) {
         a.allocated = "hosta";
         a.allocated_domain = "hosta.example.com";
       }), "2       3"},
      {"host unknown", with([](Args& a) { a.allocated = "hostz"; }), "0       0"},
      {"start window, a job with a step in it",
       with([&](Args& a) { a.dates[0] = jan1; a.dates[1] = jan1 + 86399; }), "1       2"},
      {"start window open at the start",
       with([&](Args& a) { a.dates[1] = jan31; }), "3       4"},
      {"start window open at the end", with([&](Args& a) { a.dates[0] = feb1; }), "1       1"},
      {"end window", with([&](Args& a) { a.dates[2] = jan2; a.dates[3] = jan31; }), "2       2"},
      {"end window holding one step of a job: the job whole",
       with([&](Args& a) { a.dates[2] = jan1 + 1900; a.dates[3] = jan1 + 2000; }), "1       2"},
      {"both windows, no step in both",
       with([&](Args& a) { a.dates[0] = feb1; a.dates[3] = jan31; }), "0       0"},
      {"filters and window",
       with([&](Args& a) { a.user = "alice"; a.dates[2] = jan1 + 5000; }), "0       0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Without this clear, the TOTAL line of an earlier row could satisfy the search. The lists
    // need no such care, since display_lists empties them for the next row.
    out_.clear();
    ASSERT_EQ(summarise(r.args), 0) << out_;
    display_lists();
    // The search text holds the exact column padding, so a change in the report's column widths
    // has to be made here too.
    const std::string want = std::string("TOTAL                      ") + r.total;
    EXPECT_NE(out_.find(want), std::string::npos) << out_;
  }
}

// The long form: each record in file order, the measured use with the extended flag only;
// nothing goes to the lists.
TEST_F(VtSummaryTest, LongForm) {
  // Bob's two records cover the edge cases of the layout. The first was never dispatched, so its
  // times are dashes and its exit status is unknown, and its job name contains the character that
  // separates fields in the history file. The second ran and was killed by a signal.
  Args a;
  a.long_form = 1;
  a.user = "bob";
  ASSERT_EQ(summarise(a), 0);
  EXPECT_EQ(out_,
            "            Job Step: hostb.2.0\n"
            "              Job Id: hostb.2\n"
            "            Job Name: big|run\n"
            "               Owner: bob\n"
            "               Group: physics\n"
            "          Unix Group: users\n"
            "               Class: long\n"
            "             Account: acct2\n"
            "          Queue Date: 01/06/2030 00:00:00\n"
            "       Dispatch Date: (none)\n"
            "     Completion Date: 01/06/2030 00:01:40\n"
            "     Allocated Hosts: (none)\n"
            "          Queue Time: -\n"
            "           Real Time: -\n"
            "            CPU Time: 00:00:00\n"
            "         Exit Status: unknown\n"
            "\n"
            "            Job Step: hostb.3.0\n"
            "              Job Id: hostb.3\n"
            "            Job Name: fit\n"
            "               Owner: bob\n"
            "               Group: physics\n"
            "          Unix Group: wheel\n"
            "               Class: long\n"
            "             Account: acct2\n"
            "          Queue Date: 02/01/2030 00:00:00\n"
            "       Dispatch Date: 02/01/2030 00:00:30\n"
            "     Completion Date: 02/01/2030 00:10:30\n"
            "     Allocated Hosts: hostb\n"
            "          Queue Time: 00:00:30\n"
            "           Real Time: 00:10:00\n"
            "            CPU Time: 00:09:50\n"
            "         Exit Status: killed by signal 9\n"
            "\n");
  // Alice's two steps show both sides of the extended flag. One has measured use, 3000 user and
  // 0.5 system seconds, while the other has none and must say so rather than print zeros.
  out_.clear();
  a.user = "alice";
  a.flags |= VT_SUMMARY_EXTENDED;
  a.job_class = "short";
  ASSERT_EQ(summarise(a), 0);
  EXPECT_NE(out_.find("       User CPU Time: 3000.000000 seconds\n"
                      "     System CPU Time: 0.500000 seconds\n"
                      "             Max RSS: 20480 kB\n"
                      "         Page Faults: 100 minor, 2 major\n"
                      "           Block I/O: 8 in, 16 out\n"
                      "    Context Switches: 30 voluntary, 40 involuntary\n"),
            std::string::npos)
      << out_;
  EXPECT_NE(out_.find("         Exit Status: exited 1\n        Resource Use: not recorded\n"),
            std::string::npos)
      << out_;
  out_.clear();
  display_lists();
  EXPECT_NE(out_.find("TOTAL                      0       0"), std::string::npos) << out_;
}

// A file with a line that cannot be read fails the call with its file and line, and adds
// nothing; a missing file and a wrong version fail too.
TEST_F(VtSummaryTest, AFileThatCannotBeReadFailsWhole) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::ifstream in(history());
  std::string first;
  std::getline(in, first);
  const std::string bad = dir.file("bad");
  std::ofstream(bad) << first << "\n1|x.1|x.1.0|n|u|g|ug|c|a|1|2|3|h|1.0|0\n"
                     << first << "\n1|x.2|broken\n";
  Args a;
  EXPECT_EQ(summarise(a, bad), -1);
  EXPECT_NE(out_.find("vtsummary: " + bad + ":4: 3 fields, not 15 or 24\n"), std::string::npos)
      << out_;
  EXPECT_EQ(summarise(a, dir.file("none")), -1);
  EXPECT_NE(out_.find(dir.file("none") + ": cannot open: No such file or directory"),
            std::string::npos);
  // The arguments are otherwise valid, with 2 and 1 standing for the resource report and the user
  // section, so only the version 209 can cause the failure.
  EXPECT_EQ(vtsummary(history().c_str(), nullptr, VT_SUMMARY_MESSAGES, nullptr, nullptr,
                      nullptr, nullptr, nullptr, "", nullptr, 2, 1, a.dates, 209, 0),
            -1);
  out_.clear();
  // This one check covers all three failed calls: had any of them added a record, TOTAL would not
  // be zero.
  display_lists();
  EXPECT_NE(out_.find("TOTAL                      0       0"), std::string::npos) << out_;

  // A cut last line: the records before it count, a warning names it.
  const std::string torn = dir.file("torn");
  // The same kind of incomplete record as above, but without a final newline. That difference
  // alone turns the failure into a warning and a return of 0.
  std::ofstream(torn) << first << "\n1|x.2|bro";
  out_.clear();
  EXPECT_EQ(summarise(a, torn), 0);
  EXPECT_NE(out_.find("vtsummary: warning: " + torn + ":2: last line has no newline"),
            std::string::npos)
      << out_;
}

// Date words into time texts and seconds: a date keeps the time of day of the text it is
// read into; two-digit years pivot at 69; digits are seconds.
TEST(VtSummaryDates, WordsTextsAndSeconds) {
  // This test does not use the fixture, so it sets the zone itself; time_cvt works in local time.
  setenv("TZ", "UTC", 1);
  tzset();
  // The two steps judge different things. get_start_date looks only at the form of the word, so
  // 02/29/2031 and 13/01/2030 give rc 0 and a text, and time_cvt then finds that no such time
  // exists. A string of digits replaces the preset entirely, so the 235959 in it is lost.
  struct {
    const char* word;
    const char* preset;
    int rc;
    const char* text;
    int64_t seconds;
  } rows[] = {
      {"01/01/2030", "00000000000000", 0, "20300101000000", 1893456000},
      {"01/31/2030", "00000000235959", 0, "20300131235959", 1896134399},
      {"1/2/30", "00000000000000", 0, "20300102000000", 1893542400},
      {"12/31/69", "00000000000000", 0, "19691231000000", -1},
      {"02/29/2031", "00000000000000", 0, "20310229000000", -1},
      {"13/01/2030", "00000000000000", 0, "20301301000000", -1},
      {"01/01/2039", "00000000000000", 0, "20390101000000", -1},
      {"1893456000", "00000000235959", 0, "@1893456000", 1893456000},
      {"99999999999", "00000000000000", 0, "@99999999999", -1},
      {"01/01/203", "00000000000000", 1, "", 0},
      {"01-01-2030", "00000000000000", 1, "", 0},
      {"01/01/2030x", "00000000000000", 1, "", 0},
      {"+5", "00000000000000", 1, "", 0},
      {"", "00000000000000", 1, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    // The text is both input and output: the preset supplies the time of day, and a date word
    // overwrites only the part before it.
    std::string text = r.preset;
    ASSERT_EQ(get_start_date(r.word, nullptr, "date", text, "vtsummary"), r.rc);
    if (r.rc) continue;
    EXPECT_EQ(text, r.text);
    EXPECT_EQ(time_cvt(text, "date", "vtsummary"), r.seconds);
  }
}

}  // namespace
