#include "log/Printer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/support/VtTestSupport.h"
#include "log/VtAssert.h"

namespace {

// Collects what the default printer prints; restores its categories afterwards.
using Capture = vt_test::PrinterCaptureTest;

TEST_F(Capture, CategoriesGateMessages) {
  p->set_flags(0);
  dprintfx(D_LOCKING, "hidden %d\n", 1);
  dprintfx(D_ALWAYS, "shown %d\n", 2);
  dprintfx(D_ERROR | D_CATALOG, "error %d\n", 3);
  EXPECT_FALSE(Printer::enabled(D_LOCKING));
  p->add_flags(D_LOCKING | D_RESERVATION);
  EXPECT_TRUE(Printer::enabled(D_LOCKING));
  EXPECT_TRUE(dprintf_flag_is_set(D_RESERVATION));
  EXPECT_FALSE(Printer::enabled(D_TIMER));
  dprintfx(D_LOCKING, "now %s\n", "shown");
  dprintfx(D_RESERVATION, "64-bit category\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "shown 2\n");
  EXPECT_EQ(lines[1], "error 3\n");
  EXPECT_EQ(lines[2], "now shown\n");
  EXPECT_EQ(lines[3], "64-bit category\n");
}

TEST_F(Capture, CatalogFallsBackToDefaultTextWithPositionalArguments) {
  Printer::catalog("vantrel-test-missing.cat", nullptr, 0);
  dprintfx(0x83, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", "prog", "FIELD", 5004L,
           "encoder");
  dprintfx(D_ALWAYS | D_CATALOG, 1, 1, "%2$s before %1$s\n", "first", "second");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "prog: Failed to route FIELD (5004) in encoder\n");
  EXPECT_EQ(lines[1], "second before first\n");
  Printer::catalog("vantrel.cat", nullptr, 0);
}

TEST_F(Capture, CatalogTextIsUsedWhenPresent) {
  vt_test::TempDir dir("vtcat");
  ASSERT_TRUE(dir.ok());
  std::string msg = dir.file("t.msg"), cat = dir.file("t.cat");
  FILE* f = fopen(msg.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("$set 7\n3 %2$s: catalog text for %1$d\\n\n", f);
  fclose(f);
  std::string cmd = "gencat " + cat + " " + msg + " 2>/dev/null";
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "gencat is not available";
  Printer::catalog(cat.c_str(), nullptr, 0);
  dprintfx(D_ALWAYS, 7, 3, "%2$s: default text for %1$d\n", 42, "prog");
  dprintfx(D_ALWAYS, 7, 4, "%1$s: not in the catalog\n", "prog");
  Printer::catalog("vantrel.cat", nullptr, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "prog: catalog text for 42\n");
  EXPECT_EQ(lines[1], "prog: not in the catalog\n");
}

TEST_F(Capture, DisabledPrinterPrintsNothing) {
  Printer own;
  own.set_capture(collector());
  Printer::setDefPrinter(&own);
  dprintfx(D_ALWAYS, "one\n");
  own.disablePrint();
  EXPECT_FALSE(Printer::enabled(D_ALWAYS));
  dprintfx(D_ALWAYS, "two\n");
  Printer::setDefPrinter(nullptr);
  dprintfx(D_ALWAYS, "three\n");
  Printer::setDefPrinter(p);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "one\n");
}

std::string file_text(const std::string& path) {
  std::string out;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
  }
  return out;
}

int line_count(const std::string& text) {
  int n = 0;
  for (char c : text) n += (c == '\n');
  return n;
}

// At the limit the log becomes "<log>.old" and a new log starts: no more than two files,
// neither past the limit, the newest lines kept in order.
TEST(PrinterLogLimit, KeepsOnePreviousLogBesideTheCurrentOne) {
  struct Case {
    int64_t limit;
    int lines;
    bool rotated;
  } cases[] = {
      {0, 400, false},      // no limit
      {100000, 400, false},  // below the limit
      {2000, 400, true},
      {2000, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    vt_test::TempDir dir("vtlog");
    ASSERT_TRUE(dir.ok());
    std::string log = dir.file("Log");
    Printer pr;
    ASSERT_EQ(pr.set_log_file(log.c_str()), 0);
    pr.set_max_size(c.limit);
    for (int i = 0; i < c.lines; ++i) {
      char line[64];
      snprintf(line, sizeof line, "line %05d of the log\n", i);
      pr.print(D_ALWAYS, line);
    }
    pr.flushPrint();
    std::string cur = file_text(log), old = file_text(log + ".old");
    EXPECT_EQ(!old.empty(), c.rotated);
    if (c.limit > 0) {
      EXPECT_LE(static_cast<int64_t>(cur.size()), c.limit);
      EXPECT_LE(static_cast<int64_t>(old.size()), c.limit);
    }
    char last[64];
    snprintf(last, sizeof last, "line %05d of the log\n", c.lines - 1);
    EXPECT_NE(cur.find(last), std::string::npos);
    if (c.rotated) {
      // The old file ends just before the current one begins: no line lost between them.
      std::string both = old + cur;
      int expect = atoi(both.substr(both.find("line ") + 5, 5).c_str());
      for (size_t at = both.find("line "); at != std::string::npos;
           at = both.find("line ", at + 1))
        EXPECT_EQ(atoi(both.substr(at + 5, 5).c_str()), expect++);
      EXPECT_EQ(expect, c.lines);
    } else {
      EXPECT_EQ(line_count(cur), c.lines);
    }
  }
}

// A log opened again counts what it already holds, and a line longer than the limit is
// still written whole.
TEST(PrinterLogLimit, CountsAnExistingLogAndKeepsOverlongLines) {
  vt_test::TempDir dir("vtlog");
  ASSERT_TRUE(dir.ok());
  std::string log = dir.file("Log");
  {
    FILE* f = fopen(log.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(std::string(900, 'x').append("\n").c_str(), f);
    fclose(f);
  }
  Printer pr;
  ASSERT_EQ(pr.set_log_file(log.c_str()), 0);
  pr.set_max_size(1000);
  pr.print(D_ALWAYS, "a line that no longer fits beside the old text\n");
  std::string big(3000, 'y');
  big += "\n";
  pr.print(D_ALWAYS, big.c_str());
  pr.flushPrint();
  EXPECT_NE(file_text(log + ".old").find("no longer fits"), std::string::npos);
  EXPECT_NE(file_text(log).find(big), std::string::npos);
}

TEST(Fatal, ReportsFileLineAndMessage) {
  EXPECT_DEATH(vt_fatal("some_file.cpp", 77, "broken invariant"),
               "line 77 in file some_file.cpp: broken invariant");
}

TEST(LogEscaped, PeerTextStaysOnItsLine) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain name-1.x", "plain name-1.x"},
      {"evil\nMon Dec 28 vantrel_schedd: Job x queued", "evil\\nMon Dec 28 vantrel_schedd: Job x queued"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"back\\slash", "back\\\\slash"},   // so an escape cannot be forged either
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},   // UTF-8 stays
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(log_escaped(c.in), c.out) << c.in;
  EXPECT_EQ(log_escaped(static_cast<const char*>(nullptr)), "");
}

TEST(LogEscaped, ANameWithANewlineIsLoggedAsOneLine) {
  vt_test::PrinterCapture log;
  std::string name = "job1\nschedd: Job forged.1 queued";
  dprintfx(D_ALWAYS, "Job %s refused.\n", log_escaped(name).c_str());
  std::string all;
  for (const std::string& l : log.snapshot()) all += l;
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;   // its own newline alone
  EXPECT_EQ(log.count_containing("Job job1\\nschedd: Job forged.1 queued refused."), 1);
}

}  // namespace


namespace {

// The logging buffer keeps the newest lines within its size, also while printing is off;
// a dump writes them between its marker lines into the log and empties it.
TEST(PrinterBuffer, KeepsTheNewestLinesAndDumpsThemIntoTheLog) {
  vt_test::TempDir dir("vtlogbuf");
  ASSERT_TRUE(dir.ok());
  std::string log = dir.file("Log");
  Printer pr;
  EXPECT_EQ(pr.dumpLogsToFile(), Printer::BUFFER_DISABLED);
  pr.set_buffer_size(200);
  EXPECT_EQ(pr.dumpLogsToFile(), Printer::BUFFER_EMPTY);
  pr.print(D_ALWAYS, "before the file\n");
  // No log file yet: nothing can be written and the line stays buffered.
  EXPECT_EQ(pr.dumpLogsToFile(), -1);
  ASSERT_EQ(pr.set_log_file(log.c_str()), 0);
  for (int i = 0; i < 40; ++i) {
    char line[64];
    snprintf(line, sizeof line, "buffered line %02d\n", i);
    pr.print(D_ALWAYS, line);
  }
  pr.disablePrint();
  pr.print(D_ALWAYS, "while the log is off\n");
  pr.print(D_LOCKING, "a category the log does not take\n");
  EXPECT_EQ(file_text(log).find("while the log is off"), std::string::npos);
  ASSERT_EQ(pr.dumpLogsToFile(), 0);
  std::string text = file_text(log);
  size_t start = text.find("======== The logging buffer: ");
  size_t end = text.find("======== End of the logging buffer ========");
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // From the line after the opening marker to the end marker's line.
  start = text.find('\n', start) + 1;
  end = text.rfind('\n', end) + 1;
  std::string dumped = text.substr(start, end - start);
  EXPECT_NE(dumped.find("while the log is off"), std::string::npos);
  EXPECT_NE(dumped.find("buffered line 39"), std::string::npos);
  // Bounded: the oldest lines fell out, no category the printer does not take went in.
  EXPECT_EQ(dumped.find("buffered line 00"), std::string::npos);
  EXPECT_EQ(dumped.find("before the file"), std::string::npos);
  EXPECT_EQ(dumped.find("a category the log does not take"), std::string::npos);
  EXPECT_LE(static_cast<int64_t>(dumped.size()), 200);
  EXPECT_EQ(pr.dumpLogsToFile(), Printer::BUFFER_EMPTY);
  pr.set_buffer_size(0);
  EXPECT_EQ(pr.dumpLogsToFile(), Printer::BUFFER_DISABLED);
}

// The rotation hook hears of each new log with the previous one's path, after the
// printer's lock: it may print itself.
TEST(PrinterBuffer, TheRotationHookGetsThePreviousLogAndMayPrint) {
  vt_test::TempDir dir("vtlogrot");
  ASSERT_TRUE(dir.ok());
  std::string log = dir.file("Log");
  Printer pr;
  ASSERT_EQ(pr.set_log_file(log.c_str()), 0);
  pr.set_max_size(300);
  std::vector<std::string> heard;
  pr.set_rotated_hook([&](const std::string& old) {
    heard.push_back(old);
    pr.print(D_ALWAYS, "the hook speaks\n");
  });
  for (int i = 0; i < 30; ++i) pr.print(D_ALWAYS, "a line of some length for the log\n");
  ASSERT_FALSE(heard.empty());
  for (const std::string& h : heard) EXPECT_EQ(h, log + ".old");
  EXPECT_NE(file_text(log).find("the hook speaks"), std::string::npos);
  EXPECT_GE(heard.size(), 3u);
}

}  // namespace
