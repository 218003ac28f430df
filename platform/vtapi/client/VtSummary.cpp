/*
 * Reads job history records, filters them, and either prints them one by one or adds them up into
 * tables by user, class, period, machine and the like. vtsummary stores the options in one Summary
 * shared by the whole process, reads the file and hands the chosen records to format_fn or to
 * add_to_lists. In the second case nothing is printed until display_lists runs; it prints the
 * tables and empties the sums, so several vtsummary calls before it add up. get_start_date and
 * time_cvt turn a date word into text and that text into seconds.
 */
#include "client/VtSummary.h"

#include <netdb.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "config/VtConfig.h"
#include "config/VtCluster.h"
#include "log/Printer.h"
#include "model/HistoryRecord.h"
#include "process/ApiProcess.h"
#include "sync/SemaphoreConfig.h"

namespace {

// One row of a list: its jobs and steps, CPU of all, and the throughput of the steps that
// ran (dispatched, and completed after).
struct Totals {
  // A set, because a job's steps come as separate records: three steps of one job count as one job
  // and three steps.
  std::set<std::string> jobs;
  int64_t steps = 0;
  double cpu = 0;
  // Kept apart from jobs, as a job may have steps that never ran; the throughput tables count just
  // the jobs with a step that did.
  std::set<std::string> ran_jobs;
  int64_t ran = 0;
  double queue_sum = 0, real_sum = 0, cpu_ran_sum = 0;
  double queue_max = 0, real_max = 0, cpu_max = 0;
  double queue_min = 0, real_min = 0, cpu_min = 0;

  // Takes the CPU time as an argument instead of reading it from the record, since a row of the
  // Allocated section gets only a share of it.
  void add(const HistoryRecord& r, double cpu_share) {
    jobs.insert(r.job_id);
    ++steps;
    cpu += cpu_share;
    // A step without a dispatch, or without a later completion, still counts in the jobs, steps
    // and CPU above but stays out of the throughput figures.
    if (r.dispatch_time <= 0 || r.completion_time <= r.dispatch_time) return;
    // A dispatch time before the queue time counts as no wait, so it cannot pull the average or
    // the minimum below zero.
    double q = static_cast<double>(std::max<int64_t>(0, r.dispatch_time - r.queue_time));
    double t = static_cast<double>(r.completion_time - r.dispatch_time);
    double c = cpu_share;
    ran_jobs.insert(r.job_id);
    // The first step that ran sets both ends. Were the minima compared with their initial 0, they
    // would stay 0 for good.
    if (ran++ == 0) {
      queue_max = queue_min = q;
      real_max = real_min = t;
      cpu_max = cpu_min = c;
    } else {
      queue_max = std::max(queue_max, q);
      queue_min = std::min(queue_min, q);
      real_max = std::max(real_max, t);
      real_min = std::min(real_min, t);
      cpu_max = std::max(cpu_max, c);
      cpu_min = std::min(cpu_min, c);
    }
    queue_sum += q;
    real_sum += t;
    cpu_ran_sum += c;
  }
};

struct Row {
  std::string label;
  Totals totals;
};

struct SectionInfo {
  int bit;
  const char* header;
};

// The position in this table is also the index into Summary's rows and total, and it sets the
// order in which the sections are printed. A new entry also needs a case in add_to_lists, or its
// table would show nothing but the TOTAL line.
const SectionInfo kSections[] = {
    {VT_SECTION_USER, "User"},           {VT_SECTION_GROUP, "Group"},
    {VT_SECTION_CLASS, "Class"},         {VT_SECTION_ACCOUNT, "Account"},
    {VT_SECTION_UNIXGROUP, "UnixGroup"}, {VT_SECTION_DAY, "Day"},
    {VT_SECTION_WEEK, "Week"},           {VT_SECTION_MONTH, "Month"},
    {VT_SECTION_JOBID, "JobID"},         {VT_SECTION_JOBNAME, "JobName"},
    {VT_SECTION_ALLOCATED, "Allocated"},
};
constexpr int kSectionCount = sizeof(kSections) / sizeof(kSections[0]);

struct Summary {
  // Rows by their sort key, per section.
  std::map<std::string, Row> rows[kSectionCount];
  Totals total[kSectionCount];
  int report_bits = VT_REPORT_RESOURCE;
  int section_bits = VT_SECTION_USER | VT_SECTION_GROUP | VT_SECTION_CLASS | VT_SECTION_ACCOUNT;
  int flags = 0;
};

// One instance for the process, made at the first call. It carries the options from vtsummary to
// format and display_lists, and the sums from one vtsummary call to the next.
Summary& summary() {
  static Summary s;
  return s;
}

// Used for labels and printed fields, not for the sort keys, so an empty value and a value spelled
// "(none)" keep separate rows.
std::string shown(const std::string& v) { return v.empty() ? "(none)" : v; }

std::string date_text(int64_t when, const char* fmt) {
  time_t t = static_cast<time_t>(when);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &tmv);
  return buf;
}

// The start of the local day, week (Sunday) or month of a time, as a sortable key and a label.
void period(int64_t when, int bit, std::string& key, std::string& label) {
  time_t t = static_cast<time_t>(when);
  struct tm tmv {};
  localtime_r(&t, &tmv);
  tmv.tm_hour = tmv.tm_min = tmv.tm_sec = 0;
  // The day may drop to zero or below here, and mktime then moves it into the month before.
  // Wednesday 05/01/2030 has tm_wday 3, so the day becomes -2, which is Sunday 04/28/2030.
  if (bit == VT_SECTION_WEEK) tmv.tm_mday -= tmv.tm_wday;
  if (bit == VT_SECTION_MONTH) tmv.tm_mday = 1;
  // Lets mktime work out whether daylight saving time holds at the new date, which may differ from
  // the time started from; a kept flag could shift midnight by an hour.
  tmv.tm_isdst = -1;
  time_t start = mktime(&tmv);
  char k[32];
  // The zeros in front make the text order of the map the same as the order in time. The labels
  // would not do: 01/05/2031 sorts before 12/29/2030.
  snprintf(k, sizeof k, "%020lld", static_cast<long long>(start));
  key = k;
  label = date_text(start, bit == VT_SECTION_MONTH ? "%m/%Y" : "%m/%d/%Y");
}

// Fills all sections, whatever section_bits says; the choice is made when display_lists prints.
void add_to_lists(const HistoryRecord& r) {
  Summary& s = summary();
  for (int i = 0; i < kSectionCount; ++i) {
    const int bit = kSections[i].bit;
    auto put = [&](const std::string& key, const std::string& label, double cpu) {
      Row& row = s.rows[i][key];
      row.label = label;
      row.totals.add(r, cpu);
    };
    switch (bit) {
      case VT_SECTION_USER: put(r.owner, shown(r.owner), r.cpu_seconds); break;
      case VT_SECTION_GROUP: put(r.group, shown(r.group), r.cpu_seconds); break;
      case VT_SECTION_CLASS: put(r.job_class, shown(r.job_class), r.cpu_seconds); break;
      case VT_SECTION_ACCOUNT: put(r.account, shown(r.account), r.cpu_seconds); break;
      case VT_SECTION_UNIXGROUP: put(r.unix_group, shown(r.unix_group), r.cpu_seconds); break;
      case VT_SECTION_JOBID: put(r.job_id, r.job_id, r.cpu_seconds); break;
      case VT_SECTION_JOBNAME: put(r.job_name, shown(r.job_name), r.cpu_seconds); break;
      case VT_SECTION_DAY:
      case VT_SECTION_WEEK:
      case VT_SECTION_MONTH: {
        std::string key, label;
        // The period is that of the queue time, so a step queued on one day and finished on the
        // next counts for the first.
        period(r.queue_time, bit, key, label);
        put(key, label, r.cpu_seconds);
        break;
      }
      case VT_SECTION_ALLOCATED:
        // The CPU of each machine is not recorded: the step's is shared evenly.
        if (r.hosts.empty()) {
          put("", "(none)", r.cpu_seconds);
        } else {
          // Keeps a machine that is listed more than once from counting the step twice in its row.
          std::set<std::string> seen;
          for (const std::string& h : r.hosts)
            if (seen.insert(h).second)
              put(h, h, r.cpu_seconds / static_cast<double>(r.hosts.size()));
        }
        break;
    }
    // The total gets the step once with its full CPU time. It can't be had by adding up the rows:
    // a step on two machines stands in two of them, and a job with steps in two classes counts in
    // both.
    s.total[i].add(r, r.cpu_seconds);
  }
}

// The numeric form gives seconds with two decimals. The clock form rounds to whole seconds and
// shows negative values as zero; its hours do not wrap at a day, so 90061 seconds gives 25:01:01.
std::string time_value(double seconds, bool numeric) {
  char buf[48];
  if (numeric) {
    snprintf(buf, sizeof buf, "%.2f", seconds);
    return buf;
  }
  long long s = std::llround(std::max(0.0, seconds));
  snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  return buf;
}

// The line is passed as an argument and not as the format, so a percent sign in a job or user name
// is printed as it stands.
void print_line(const std::string& line) { dprintfx(1, "%s\n", line.c_str()); }

// Pads the name to 20 columns, then sets the values to the right in their widths. A longer name is
// not cut to 20 but pushes its line out of line with the others, up to the 63 characters the
// buffer holds.
std::string cells(const char* name, const std::vector<std::string>& values) {
  char buf[64];
  std::string out;
  snprintf(buf, sizeof buf, "%-20s", name);
  out += buf;
  static const int widths[] = {7, 7, 14, 14, 14};
  for (size_t i = 0; i < values.size(); ++i) {
    // From the fifth value on the last width is used again, so the index stays inside the table.
    snprintf(buf, sizeof buf, " %*s", widths[std::min<size_t>(i, 4)], values[i].c_str());
    out += buf;
  }
  return out;
}

void print_table(int section, int report) {
  const Summary& s = summary();
  const bool numeric = s.report_bits & VT_REPORT_NUMERIC;
  const char* header = kSections[section].header;
  auto row_values = [&](const Totals& t) -> std::vector<std::string> {
    if (report == VT_REPORT_RESOURCE)
      return {std::to_string(t.jobs.size()), std::to_string(t.steps), time_value(t.cpu, numeric)};
    std::vector<std::string> v = {std::to_string(t.ran_jobs.size()), std::to_string(t.ran)};
    // Without a step that ran there is nothing to divide by, and the zeros in the extremes would
    // look like measured times; dashes are shown instead.
    if (t.ran == 0) return {v[0], v[1], "-", "-", "-"};
    // Averages are taken over the steps that ran, not over the jobs or over all steps of the row.
    double n = static_cast<double>(t.ran);
    if (report == VT_REPORT_AVG_THROUGHPUT) {
      v.push_back(time_value(t.queue_sum / n, numeric));
      v.push_back(time_value(t.real_sum / n, numeric));
      v.push_back(time_value(t.cpu_ran_sum / n, numeric));
    } else if (report == VT_REPORT_MAX_THROUGHPUT) {
      v.push_back(time_value(t.queue_max, numeric));
      v.push_back(time_value(t.real_max, numeric));
      v.push_back(time_value(t.cpu_max, numeric));
    } else {
      v.push_back(time_value(t.queue_min, numeric));
      v.push_back(time_value(t.real_min, numeric));
      v.push_back(time_value(t.cpu_min, numeric));
    }
    return v;
  };
  const char* prefix = report == VT_REPORT_AVG_THROUGHPUT   ? "Avg"
                       : report == VT_REPORT_MAX_THROUGHPUT ? "Max"
                                                            : "Min";
  if (report == VT_REPORT_RESOURCE) {
    print_line(cells(header, {"Jobs", "Steps", "Job Cpu"}));
  } else {
    print_line(cells(header, {"Jobs", "Steps", std::string(prefix) + "QueueTime",
                              std::string(prefix) + "RealTime", std::string(prefix) + "CPUTime"}));
  }
  for (const auto& entry : s.rows[section])
    print_line(cells(entry.second.label.c_str(), row_values(entry.second.totals)));
  print_line(cells("TOTAL", row_values(s.total[section])));
  print_line("");
}

// A null filter lets everything pass; otherwise the match is exact, with case.
bool matches(const char* filter, const std::string& value) {
  return !filter || value == filter;
}

// Names are compared without regard to case, as host names are, and either the name as given or
// its form with the domain may match. A record that lists no machines fails as soon as a machine
// is asked for.
bool host_matches(const HistoryRecord& r, const char* allocated, const std::string& with_domain) {
  if (!allocated) return true;
  for (const std::string& h : r.hosts)
    if (strcasecmp(h.c_str(), allocated) == 0 ||
        (!with_domain.empty() && strcasecmp(h.c_str(), with_domain.c_str()) == 0))
      return true;
  return false;
}

// Both bounds are included, and a bound of 0 is open. With first 100 and last 0 everything from
// 100 on passes.
bool in_range(int64_t when, int first, int last) {
  return (first == 0 || when >= first) && (last == 0 || when <= last);
}

// The local default history file: the configuration's HISTORY (read once, here).
bool default_history_file(std::string& path, bool messages) {
  ApiProcess* p = ApiProcess::create(1);
  if (!p || !p->haveConfig()) {
    if (messages)
      dprintfx(0x83, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", "vtsummary");
    return false;
  }
  configuration_lock().pr("vtsummary");
  VtCluster* c = VtConfig::this_cluster;
  // A missing cluster gives an empty path and so ends in the same message as a cluster without a
  // history file.
  path = c ? c->history_file() : std::string();
  configuration_lock().v("vtsummary");
  if (path.empty()) {
    if (messages) dprintfx(1, "vtsummary: no history file is configured (HISTORY).\n");
    return false;
  }
  return true;
}

// Null and empty words fail, so a caller can convert the word without testing for them first.
bool all_digits(const char* w) {
  if (!w || !*w) return false;
  for (const char* c = w; *c; ++c)
    if (*c < '0' || *c > '9') return false;
  return true;
}

}  // namespace

int vtsummary(const char* file, VtSummaryFormatFn format_fn, int flags, const char* group,
              const char* unix_group, const char* user, const char* job_class,
              const char* allocated, const std::string& allocated_domain, const char* job_name,
              int report_bits, int section_bits, const int dates[4], int version,
              int long_form) {
  const bool messages = flags & VT_SUMMARY_MESSAGES;
  // Comes before the shared Summary is touched, so a refused call leaves the options of the last
  // one in place.
  if (version != VT_SUMMARY_VERSION) {
    if (messages)
      dprintfx(1, "vtsummary: interface version %d is not %d.\n", version, VT_SUMMARY_VERSION);
    return -1;
  }
  Summary& s = summary();
  s.flags = flags;
  // Zero bits mean that the caller made no choice and select the defaults, not an empty report.
  s.report_bits = report_bits ? report_bits : VT_REPORT_RESOURCE;
  s.section_bits = section_bits ? section_bits
                                : VT_SECTION_USER | VT_SECTION_GROUP | VT_SECTION_CLASS |
                                      VT_SECTION_ACCOUNT;
  std::string path = file ? file : "";
  if (path.empty() && !default_history_file(path, messages)) return -1;
  static const int open_window[4] = {0, 0, 0, 0};
  const int* d = dates ? dates : open_window;
  // With four zeros no window is applied, and the job set below is neither filled nor consulted.
  const bool windowed = d[0] || d[1] || d[2] || d[3];

  // Records wait here until the whole file is read, because a later record can still bring its job
  // into the window. Memory use thus grows with the number of records that pass the filters.
  std::vector<HistoryRecord> passing;
  std::set<std::string> jobs_in_window;
  std::string error;
  std::vector<std::string> warnings;
  int rc = readHistoryFile(path, [&](const HistoryRecord& r) {
    // The window chooses whole jobs: one step inside both ranges brings in the job's other steps.
    // With d = {100, 0, 0, 0}, a job with steps queued at 50 and 150 is reported with both. The
    // test comes before the filters, so a step they drop can still qualify its job.
    if (windowed && in_range(r.queue_time, d[0], d[1]) && in_range(r.completion_time, d[2], d[3]))
      jobs_in_window.insert(r.job_id);
    if (matches(group, r.group) && matches(unix_group, r.unix_group) &&
        matches(user, r.owner) && matches(job_class, r.job_class) &&
        matches(job_name, r.job_id) && host_matches(r, allocated, allocated_domain))
      passing.push_back(r);
    return true;
  }, error, &warnings);
  if (messages)
    for (const std::string& w : warnings) dprintfx(1, "vtsummary: warning: %s\n", w.c_str());
  // Leaves before any record is counted or printed, so a failed read adds nothing to the sums.
  if (rc != 0) {
    if (messages) dprintfx(1, "vtsummary: %s\n", error.c_str());
    return -1;
  }
  if (!format_fn) format_fn = &format;
  for (HistoryRecord& r : passing) {
    if (windowed && !jobs_in_window.count(r.job_id)) continue;
    if (long_form)
      format_fn(&r);
    else
      add_to_lists(r);
  }
  return 0;
}

// Takes the flags and the numeric choice from the shared Summary, so they are those of the last
// vtsummary call. A null record prints nothing and still gives 0.
int format(HistoryRecord* record) {
  if (!record) return 0;
  const HistoryRecord& r = *record;
  const Summary& s = summary();
  const bool numeric = s.report_bits & VT_REPORT_NUMERIC;
  auto field = [](const char* label, const std::string& value) {
    dprintfx(1, "%20s: %s\n", label, value.c_str());
  };
  auto when = [](int64_t t) {
    return t > 0 ? date_text(t, "%m/%d/%Y %H:%M:%S") : std::string("(none)");
  };
  field("Job Step", r.step_id);
  field("Job Id", r.job_id);
  field("Job Name", shown(r.job_name));
  field("Owner", shown(r.owner));
  field("Group", shown(r.group));
  field("Unix Group", shown(r.unix_group));
  field("Class", shown(r.job_class));
  field("Account", shown(r.account));
  field("Queue Date", when(r.queue_time));
  field("Dispatch Date", when(r.dispatch_time));
  field("Completion Date", when(r.completion_time));
  std::string hosts;
  for (const std::string& h : r.hosts) hosts += (hosts.empty() ? "" : ", ") + h;
  field("Allocated Hosts", shown(hosts));
  const bool ran = r.dispatch_time > 0 && r.completion_time >= r.dispatch_time;
  field("Queue Time",
        ran ? time_value(static_cast<double>(std::max<int64_t>(0, r.dispatch_time - r.queue_time)),
                         numeric)
            : "-");
  field("Real Time",
        ran ? time_value(static_cast<double>(r.completion_time - r.dispatch_time), numeric) : "-");
  field("CPU Time", time_value(r.cpu_seconds, numeric));
  std::string status;
  // The status is read with the wait macros, so it must be kept in the form wait delivers. A
  // negative value is caught first, since the macros would decode it as if it were real. On Linux
  // 256 reads as "exited 1" and 9 as "killed by signal 9".
  if (r.exit_status < 0) {
    status = "unknown";
  } else if (WIFSIGNALED(r.exit_status)) {
    status = "killed by signal " + std::to_string(WTERMSIG(r.exit_status));
  } else {
    status = "exited " + std::to_string(WEXITSTATUS(r.exit_status));
  }
  field("Exit Status", status);
  if (s.flags & VT_SUMMARY_EXTENDED) {
    // Tells a step without usage figures from one whose figures are zero.
    if (!r.has_rusage) {
      field("Resource Use", "not recorded");
    } else {
      const StepRusage& u = r.rusage;
      char buf[96];
      snprintf(buf, sizeof buf, "%.6f seconds", static_cast<double>(u.user_usec) / 1e6);
      field("User CPU Time", buf);
      snprintf(buf, sizeof buf, "%.6f seconds", static_cast<double>(u.system_usec) / 1e6);
      field("System CPU Time", buf);
      field("Max RSS", std::to_string(u.maxrss_kb) + " kB");
      field("Page Faults",
            std::to_string(u.minflt) + " minor, " + std::to_string(u.majflt) + " major");
      field("Block I/O",
            std::to_string(u.inblock) + " in, " + std::to_string(u.oublock) + " out");
      field("Context Switches", std::to_string(u.nvcsw) + " voluntary, " +
                                    std::to_string(u.nivcsw) + " involuntary");
    }
  }
  dprintfx(1, "\n");
  return 0;
}

// Prints the chosen reports section by section, then clears the sums of all sections, printed or
// not. A second call therefore shows empty tables until vtsummary has run again. The options are
// kept.
void display_lists() {
  Summary& s = summary();
  for (int i = 0; i < kSectionCount; ++i) {
    if (!(s.section_bits & kSections[i].bit)) continue;
    for (int report : {VT_REPORT_RESOURCE, VT_REPORT_AVG_THROUGHPUT, VT_REPORT_MAX_THROUGHPUT,
                       VT_REPORT_MIN_THROUGHPUT})
      if (s.report_bits & report) print_table(i, report);
  }
  for (int i = 0; i < kSectionCount; ++i) {
    s.rows[i].clear();
    s.total[i] = Totals();
  }
}

// Returns 0 on success and 1 for a word it cannot read, leaving text unchanged in that case. text
// is also an input: if it already holds 14 characters, its time of day is kept and just the date
// is replaced.
int get_start_date(const char* word, const char*, const char*, std::string& text,
                   const char*) {
  if (!word) return 1;
  if (all_digits(word)) {
    // A word of digits alone is taken as a count of seconds, marked with @ so that time_cvt can
    // tell it from a date. The length limit keeps the number well inside a long long.
    if (strlen(word) > 12) return 1;
    text = std::string("@") + word;
    return 0;
  }
  int mo = 0, d = 0, y = 0, n = 0;
  // The %n count must reach the end of the word, which refuses anything after the year, such as
  // "5/1/2030x".
  if (sscanf(word, "%2d/%2d/%4d%n", &mo, &d, &y, &n) != 3 || word[n] != '\0') return 1;
  // Digits only between the slashes.
  for (const char* c = word; *c; ++c)
    if (*c != '/' && (*c < '0' || *c > '9')) return 1;
  // Cannot be null: the scan above succeeded only by matching two slashes.
  const char* year = strrchr(word, '/') + 1;
  size_t ylen = strlen(year);
  if (ylen == 2) {
    // Two-digit years from 69 on belong to the 1900s and the others to the 2000s: 69 gives 1969
    // and 30 gives 2030. The length of the text decides, so 0030 stays the year 30.
    y += y >= 69 ? 1900 : 2000;
  } else if (ylen != 4) {
    return 1;
  }
  // Without an earlier time of day the date means local midnight: "5/1/30" with an empty text
  // gives "20300501000000". Month and day are not checked here; time_cvt refuses 13/45/2030.
  std::string hms = text.size() == 14 ? text.substr(8) : "000000";
  char buf[16];
  snprintf(buf, sizeof buf, "%04d%02d%02d", y, mo, d);
  text = buf + hms;
  return 0;
}

// Takes either @ with seconds or 14 digits of local time, year first, and returns -1 for anything
// else. Results stay within INT32_MAX, because vtsummary takes its dates as int.
int64_t time_cvt(const std::string& text, const char*, const char*) {
  if (!text.empty() && text[0] == '@') {
    if (!all_digits(text.c_str() + 1)) return -1;
    long long v = std::atoll(text.c_str() + 1);
    return v > INT32_MAX ? -1 : v;
  }
  if (text.size() != 14 || !all_digits(text.c_str())) return -1;
  auto num = [&](size_t at, size_t len) { return std::atoi(text.substr(at, len).c_str()); };
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2),
      sec = num(12, 2);
  if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59)
    return -1;
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = sec;
  tmv.tm_isdst = -1;
  time_t t = mktime(&tmv);
  // mktime does not refuse a day the month lacks but moves it on: 02/30/2030 comes back as
  // 03/02/2030. Comparing the day and month with the input catches this.
  if (t == static_cast<time_t>(-1) || t < 0 || t > INT32_MAX || tmv.tm_mday != d ||
      tmv.tm_mon != mo - 1)
    return -1;
  return static_cast<int64_t>(t);
}

// Returns what follows the first dot of the host name, so a.b.c gives b.c, or an empty string if
// no domain can be found. host_matches skips its second comparison when given an empty name.
std::string getDomain() {
  char host[256] = {};
  // The last byte is held back and the array starts zeroed, so the name is terminated even if it
  // is cut off.
  if (gethostname(host, sizeof host - 1) != 0) return "";
  std::string name = host;
  // A short name is looked up for its canonical form. If the lookup fails the short name stays,
  // and the result is empty.
  if (name.find('.') == std::string::npos) {
    struct addrinfo hints {};
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
      if (res->ai_canonname) name = res->ai_canonname;
      freeaddrinfo(res);
    }
  }
  size_t dot = name.find('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}
