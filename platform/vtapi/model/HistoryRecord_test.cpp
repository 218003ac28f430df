#include "model/HistoryRecord.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/VtStream.h"
#include "tests/support/VtTestSupport.h"

namespace {

HistoryRecord sample() {
  HistoryRecord r;
  r.job_id = "hosta.7";
  r.step_id = "hosta.7.0";
  r.job_name = "a|b\\c,d\ne\x01";
  r.owner = "alice";
  r.group = "staff";
  r.unix_group = "users";
  r.job_class = "short";
  r.account = "";
  r.queue_time = 1893456000;
  r.dispatch_time = 1893456010;
  r.completion_time = 1893456070;
  r.hosts = {"hosta", "host,b"};
  r.cpu_seconds = 12.5;
  r.exit_status = HistoryRecord::waitStatus(3, 0);
  r.rusage.user_usec = 10000000;
  r.rusage.system_usec = 2500000;
  r.rusage.maxrss_kb = 2048;
  r.rusage.nvcsw = 9;
  return r;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<HistoryRecord> read_text(const std::string& text, int& rc, std::string& error,
                                     std::vector<std::string>& warnings) {
  std::vector<HistoryRecord> got;
  rc = readHistoryBuffer(text.data(), text.size(), "h", [&](const HistoryRecord& r) {
    got.push_back(r);
    return true;
  }, error, &warnings);
  return got;
}

// A record goes out and comes back whole, its separators and control bytes escaped, with
// and without the rusage; the line is one line.
TEST(HistoryRecord, LineRoundTrip) {
  for (bool detail : {false, true}) {
    SCOPED_TRACE(detail);
    HistoryRecord r = sample();
    std::string line = formatHistoryLine(r, detail);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.compare(0, 2, "1|"), 0);
    HistoryRecord got;
    std::string why;
    ASSERT_TRUE(parseHistoryLine(line.substr(0, line.size() - 1), got, why)) << why;
    r.has_rusage = detail;
    if (!detail) r.rusage = StepRusage();
    EXPECT_EQ(got, r);
    EXPECT_EQ(got.hosts, (std::vector<std::string>{"hosta", "host,b"}));
    EXPECT_EQ(got.job_name, r.job_name);
  }
}

// Each bad line fails the read with the file and its line number; the records before it
// were handed over, none after it.
TEST(HistoryRecord, ReaderTableOfLines) {
  const std::string good = formatHistoryLine(sample(), false);
  std::string g = good.substr(0, good.size() - 1);
  auto with = [&](int field, const std::string& v) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t i = 0; i <= g.size(); ++i) {
      if (i == g.size() || (g[i] == '|' && g[i - 1] != '\\')) {
        f.push_back(g.substr(start, i - start));
        start = i + 1;
      }
    }
    f[field] = v;
    std::string out;
    for (size_t i = 0; i < f.size(); ++i) out += (i ? "|" : "") + f[i];
    return out;
  };
  struct {
    std::string line;
    const char* why;  // nullptr: read
  } rows[] = {
      {g, nullptr},
      {formatHistoryLine(sample(), true).substr(0, formatHistoryLine(sample(), true).size() - 1),
       nullptr},
      {with(12, ""), nullptr},                  // no allocated hosts
      {with(14, "-1"), nullptr},                // exit status unknown
      {with(13, "0"), nullptr},                 // whole seconds
      {"", "empty line"},
      {with(0, "2"), "unknown version 2"},
      {with(0, "x"), "no version field"},
      {g + "|extra", "16 fields"},
      {g.substr(0, g.rfind('|')), "14 fields"},
      {g + "|1|2|3|4|5|6|7|8|-9", "bad rusage field 24"},
      {with(1, ""), "empty job or step id"},
      {with(3, "bad\\q"), "bad escape in the job name"},
      {with(3, "x\\x4"), "bad escape in the job name"},
      {with(9, "-5"), "bad queue time \"-5\""},
      {with(10, "12a"), "bad dispatch time"},
      {with(11, "1234567890123456789"), "bad completion time"},
      {with(12, "a,,b"), "bad allocated host"},
      {with(13, "1.1234567"), "bad CPU seconds"},
      {with(13, "1,5"), "bad CPU seconds"},
      {with(13, "nan"), "bad CPU seconds"},
      {with(14, "99999999999"), "bad exit status"},
      {with(14, ""), "bad exit status"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    std::string text = good + row.line + "\n" + good;
    int rc = 0;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<HistoryRecord> got = read_text(text, rc, error, warnings);
    if (!row.why) {
      EXPECT_EQ(rc, 0) << error;
      EXPECT_EQ(got.size(), 3u);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(error.rfind("h:2: ", 0), 0u) << error;
      EXPECT_NE(error.find(row.why), std::string::npos) << error;
      EXPECT_EQ(got.size(), 1u);
    }
    EXPECT_TRUE(warnings.empty());
  }
  // A line over the bound fails as it is read, without holding it whole.
  int rc = 0;
  std::string error;
  std::vector<std::string> warnings;
  read_text(good + std::string(HistoryRecord::MAX_LINE + 10, 'a') + "\n", rc, error, warnings);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(error.find("h:2: line longer than"), std::string::npos) << error;
}

// A last line without its newline is skipped with a warning that names it; the records
// before it count.
TEST(HistoryRecord, TornLastLineIsSkippedWithAWarning) {
  const std::string good = formatHistoryLine(sample(), true);
  for (const std::string& tail : {good.substr(0, 20), good.substr(0, good.size() - 1)}) {
    int rc = 0;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<HistoryRecord> got = read_text(good + good + tail, rc, error, warnings);
    EXPECT_EQ(rc, 0) << error;
    EXPECT_EQ(got.size(), 2u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("h:3: last line has no newline", 0), 0u) << warnings[0];
  }
}

// The writer appends whole lines to a 0600 file, the reader gives them back in order; a cut
// tail left by a failed write is removed before the next append, a whole record without its
// newline kept; a symbolic link, a directory and a missing directory are refused with the
// errno text, nothing written.
TEST(HistoryRecord, AppendAndReadBack) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("history");
  HistoryRecord a = sample(), b = sample();
  b.step_id = "hosta.7.1";
  b.has_rusage = true;
  std::string error;
  ASSERT_EQ(appendHistoryRecord(path, a, false, error), 0) << error;
  ASSERT_EQ(appendHistoryRecord(path, b, true, error), 0) << error;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path), formatHistoryLine(a, false) + formatHistoryLine(b, true));

  // A torn tail, then an append: the fragment is gone.
  {
    std::ofstream out(path, std::ios::app);
    out << "1|hosta.8|hos";
  }
  ASSERT_EQ(appendHistoryRecord(path, a, false, error), 0) << error;
  // A whole record without its newline, then an append: both kept.
  {
    std::ofstream out(path, std::ios::app);
    std::string l = formatHistoryLine(b, true);
    out << l.substr(0, l.size() - 1);
  }
  ASSERT_EQ(appendHistoryRecord(path, a, false, error), 0) << error;
  std::vector<HistoryRecord> got;
  std::vector<std::string> warnings;
  ASSERT_EQ(readHistoryFile(path, [&](const HistoryRecord& r) {
    got.push_back(r);
    return true;
  }, error, &warnings), 0) << error;
  EXPECT_TRUE(warnings.empty());
  HistoryRecord plain = a;
  plain.rusage = StepRusage();
  std::vector<HistoryRecord> want = {plain, b, plain, b, plain};
  EXPECT_EQ(got, want);

  // The callback stops the read, which then succeeds.
  int seen = 0;
  EXPECT_EQ(readHistoryFile(path, [&](const HistoryRecord&) { return ++seen < 2; }, error), 0);
  EXPECT_EQ(seen, 2);

  ASSERT_EQ(symlink(path.c_str(), dir.file("link").c_str()), 0);
  const off_t size = static_cast<off_t>(slurp(path).size());
  struct {
    std::string path;
    const char* text;
  } refused[] = {
      {dir.file("link"), "Too many levels of symbolic links"},
      {dir.path(), "Is a directory"},
      {dir.file("none/history"), "No such file or directory"},
      {"", "no history file named"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    error.clear();
    EXPECT_EQ(appendHistoryRecord(r.path, a, false, error), -1);
    EXPECT_NE(error.find(r.text), std::string::npos) << error;
  }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  EXPECT_EQ(readHistoryFile(dir.file("none"), [](const HistoryRecord&) { return true; }, error),
            -1);
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

// A short write (the file size limit standing in for a full file system) is reported and
// taken back: the file keeps only whole lines.
TEST(HistoryRecord, ShortWriteIsTakenBack) {
  vt_test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.file("history");
  std::string error;
  HistoryRecord r = sample();
  ASSERT_EQ(appendHistoryRecord(path, r, false, error), 0) << error;
  const std::string one = slurp(path);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {static_cast<rlim_t>(one.size() + 10), static_cast<rlim_t>(one.size() + 10)};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string e;
    int rc = appendHistoryRecord(path, r, false, e);
    _exit(rc == -1 && e.find("short write") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(path), one);
}

// The rusage travels whole; a value below 0 or above the bound fails the read and leaves
// the record zero, and is not written either.
TEST(StepRusage, RouteIsBounded) {
  StepRusage u;
  u.user_usec = 1500000;
  u.system_usec = 500000;
  u.maxrss_kb = 4096;
  u.minflt = 1;
  u.majflt = 2;
  u.inblock = 3;
  u.oublock = 4;
  u.nvcsw = 5;
  u.nivcsw = StepRusage::MAX_VALUE;
  EXPECT_DOUBLE_EQ(u.cpuSeconds(), 2.0);
  VtStream out;
  ASSERT_TRUE(u.route(out));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  in.decode();
  StepRusage got;
  ASSERT_TRUE(got.route(in));
  EXPECT_EQ(got, u);

  for (int64_t bad : {INT64_C(-1), StepRusage::MAX_VALUE + 1, INT64_MIN}) {
    for (int field = 0; field < 9; ++field) {
      SCOPED_TRACE(std::to_string(bad) + " in field " + std::to_string(field));
      VtStream o;
      for (int i = 0; i < 9; ++i) {
        int64_t v = i == field ? bad : 7;
        ASSERT_TRUE(o.route(v));
      }
      ASSERT_TRUE(o.endofrecord(1));
      VtStream r(o.buffer().data(), o.buffer().size());
      ASSERT_TRUE(r.skiprecord());
      r.decode();
      StepRusage p;
      EXPECT_FALSE(p.route(r));
      EXPECT_EQ(p, StepRusage());
    }
  }
  StepRusage neg;
  neg.majflt = -1;
  VtStream w;
  EXPECT_FALSE(neg.route(w));
}

// One getrusage's fields; measures of two machines add, the larger resident set kept.
TEST(StepRusage, FromRusageAndAdd) {
  struct rusage ru = {};
  ru.ru_utime = {2, 250000};
  ru.ru_stime = {1, 0};
  ru.ru_maxrss = 100;
  ru.ru_minflt = 10;
  ru.ru_majflt = 1;
  ru.ru_inblock = 8;
  ru.ru_oublock = 16;
  ru.ru_nvcsw = 3;
  ru.ru_nivcsw = 4;
  StepRusage a = StepRusage::fromRusage(ru);
  EXPECT_EQ(a.user_usec, 2250000);
  EXPECT_EQ(a.system_usec, 1000000);
  EXPECT_DOUBLE_EQ(a.cpuSeconds(), 3.25);
  ru.ru_maxrss = 300;
  ru.ru_utime = {-1, 0};
  StepRusage b = StepRusage::fromRusage(ru);
  EXPECT_EQ(b.user_usec, 0);
  a.add(b);
  EXPECT_EQ(a.user_usec, 2250000);
  EXPECT_EQ(a.system_usec, 2000000);
  EXPECT_EQ(a.maxrss_kb, 300);
  EXPECT_EQ(a.minflt, 20);
  EXPECT_EQ(a.nivcsw, 8);
  StepRusage big;
  big.minflt = StepRusage::MAX_VALUE;
  big.add(big);
  EXPECT_EQ(big.minflt, StepRusage::MAX_VALUE);
}

}  // namespace
