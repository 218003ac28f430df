/*
 * Turns a job command file into a Job with its steps. read loads the text and hands it to parse,
 * which fills one working step from the "# @ keyword = value" directives and stores a copy at each
 * queue directive. prepare then resolves the steps against the submitting side's directory,
 * environment and configuration, and buildJob creates the model objects. Faults found in the
 * directives or by prepare are gathered in a VtError chain instead of stopping at the first, and
 * new results are stored only when there was none. buildJob also works without prepare, but then
 * passes directory and environment as written.
 */
#include "client/JobFile.h"
#include "model/KtDimension.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "client/CmFile.h"
#include "config/ConfigKeyword.h"
#include "config/Expression.h"
#include "log/LocalMailer.h"
#include "log/VtError.h"
#include "model/Job.h"
#include "model/MachineVariables.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "sync/Clock.h"

namespace {

// Carriage return counts as a blank, so a file with CRLF line ends reads the same as one with LF.
// Text of blanks alone gives an empty string; without that early return substr would get npos as
// its start and throw.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return std::string();
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // before the call.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// True when s is not empty and holds nothing but letters, digits and the characters in more.
// Callers pass "_.-" for names of steps, classes, machines and users, and "_" for variable names.
bool is_word(const std::string& s, const char* more) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isalnum(static_cast<unsigned char>(c)) && !strchr(more, c)) return false;
  return true;
}

// A variable name may not begin with a digit: "PATH_2" passes, "2PATH" does not.
bool is_name(const std::string& s) {
  return !s.empty() && (isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_') &&
         is_word(s, "_");
}

// path taken in the directory dir: itself when absolute or when dir is empty.
std::string in_directory(const std::string& dir, const std::string& path) {
  if (path.empty()) return dir;
  if (path[0] == '/' || dir.empty()) return path;
  // The root directory is handled apart so that "/" and "run" give "/run" and not "//run".
  return dir == "/" ? "/" + path : dir + "/" + path;
}

// Reads plain decimal digits, with no sign or blank allowed, and leaves out untouched on failure.
// At most 18 digits are taken: the largest such number, 999999999999999999, fits in an int64_t, so
// strtoll cannot overflow before the range check.
bool parse_count(const std::string& s, int64_t min, int64_t max, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  long long v = strtoll(s.c_str(), nullptr, 10);
  if (v < min || v > max) return false;
  out = v;
  return true;
}

// "unlimited", seconds, or [[hh:]mm:]ss.
bool parse_time_limit(const std::string& text, int64_t& out) {
  std::string t = lower(trim(text));
  if (t == "unlimited") {
    out = -1;
    return true;
  }
  int64_t total = 0;
  int parts = 0;
  size_t start = 0;
  // Each further part multiplies what was read so far by 60. "1:30:00" goes 1, then 90, then 5400
  // seconds. An empty part as in "1::5" fails in parse_count.
  for (;;) {
    size_t colon = t.find(':', start);
    std::string part = t.substr(start, colon == std::string::npos ? std::string::npos
                                                                  : colon - start);
    int64_t v;
    if (!parse_count(part, 0, 1000000000, v)) return false;
    // Only the leading part may exceed 59, so "90:00" is 5400 seconds but "1:90" is refused.
    if (parts > 0 && v > 59) return false;
    total = total * 60 + v;
    if (++parts > 3) return false;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // The total is computed in 64 bits, where even a leading 1000000000 with two more parts fits,
  // and is then held to the 32-bit range.
  if (total > INT32_MAX) return false;
  out = total;
  return true;
}

// A number with an optional unit (b, kb, mb, gb, tb; powers of 1024): in bytes, or in
// bare_unit bytes when no unit is written.
bool parse_size(const std::string& text, int64_t bare_unit, int64_t& out) {
  std::string t = lower(trim(text));
  // The text is split at its first non-digit. "64 mb" gives the digits "64" and, once trimmed, the
  // unit "mb"; with no digits in front parse_count gets an empty string and fails.
  size_t digits = t.find_first_not_of("0123456789");
  std::string unit = trim(digits == std::string::npos ? std::string() : t.substr(digits));
  int64_t n;
  if (!parse_count(t.substr(0, digits), 0, INT64_MAX, n)) return false;
  static const char* const units[] = {"b", "kb", "mb", "gb", "tb"};
  int64_t mult = bare_unit;
  if (!unit.empty()) {
    mult = 0;
    // The position in units is the power of 1024: "kb" is at 1 and gives 1 << 10, "mb" at 2 gives
    // 1 << 20. mult stays 0 for an unknown unit, which is refused before it could be used as a
    // divisor.
    for (int i = 0; i < 5; ++i)
      if (unit == units[i]) mult = int64_t{1} << (10 * i);
    if (!mult) return false;
  }
  // Dividing the bound instead of multiplying n keeps the test itself from overflowing. Results
  // stay at or below half of INT64_MAX.
  if (n > (INT64_MAX / 2) / mult) return false;
  out = n * mult;
  return true;
}

// The value forms of the limit keywords.
enum LimitForm { TIME_LIMIT, SIZE_LIMIT, COUNT_LIMIT };

// Reads one side of a hard[,soft] pair. "unlimited" becomes -1 for all three forms; since the
// parsers below accept no minus sign, a written number cannot be mistaken for it.
bool parse_one_limit(const std::string& text, LimitForm form, int64_t& out) {
  std::string t = lower(trim(text));
  if (t == "unlimited") {
    out = -1;
    return true;
  }
  if (form == TIME_LIMIT) return parse_time_limit(t, out);
  if (form == SIZE_LIMIT) return parse_size(t, 1, out);
  return parse_count(t, 0, INT64_MAX / 2, out);
}

// hard[,soft]: soft defaults to hard and is at most hard. False with why.
bool parse_limit(const std::string& v, LimitForm form, int64_t& hard, int64_t& soft,
                 std::string& why) {
  size_t comma = v.find(',');
  // Without a comma, substr(0, npos) takes the whole value as the hard limit. soft is parsed only
  // after a comma and is filled from hard further down.
  if (!parse_one_limit(v.substr(0, comma), form, hard) ||
      (comma != std::string::npos && !parse_one_limit(v.substr(comma + 1), form, soft))) {
    static const char* const forms[] = {"unlimited, seconds or [[hh:]mm:]ss",
                                        "unlimited or a size (a number, then b, kb, mb, gb or tb)",
                                        "unlimited or a number"};
    why = "\"" + v + "\" is not hard[,soft] with each " + forms[form];
    return false;
  }
  if (comma == std::string::npos) soft = hard;
  // -1 means unlimited, so plain comparison is not enough. Hard 100 with soft unlimited is refused
  // by soft < 0, while an unlimited hard limit accepts any soft one.
  if (hard >= 0 && (soft < 0 || soft > hard)) {
    why = "the soft limit is above the hard limit";
    return false;
  }
  return true;
}

// One word of a list of choices, without regard to case: its index, or -1.
int choice(const std::string& v, std::initializer_list<const char*> words) {
  // Several callers store the returned index as the value itself, so the order of the words they
  // pass is part of their meaning. The words must be in lower case, since only v is lowered.
  int i = 0;
  for (const char* w : words) {
    if (lower(v) == w) return i;
    ++i;
  }
  return -1;
}

// MM/DD/YYYY [HH:MM[:SS]] in local time.
bool parse_date(const std::string& text, int32_t& out) {
  int mo, d, y, h = 0, mi = 0, s = 0;
  char extra;
  std::string t = trim(text);
  // The last conversion catches trailing text: anything after the seconds makes n 7, which is
  // refused. A date alone gives 3, with hour and minute 5, with seconds 6; an hour without minutes
  // gives 4 and is refused too.
  int n = sscanf(t.c_str(), "%2d/%2d/%4d %2d:%2d:%2d %c", &mo, &d, &y, &h, &mi, &s, &extra);
  if (n != 3 && n != 5 && n != 6) return false;
  // Five fields with two colons mean that the seconds were begun but not written, as in
  // "01/02/2030 10:20:".
  if (n == 5 && t.find(':') != t.rfind(':')) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || y < 1970 || y > 2037 || h > 23 || mi > 59 ||
      s > 59 || h < 0 || mi < 0 || s < 0)
    return false;
  struct tm tmv {};
  tmv.tm_year = y - 1900;
  tmv.tm_mon = mo - 1;
  tmv.tm_mday = d;
  tmv.tm_hour = h;
  tmv.tm_min = mi;
  tmv.tm_sec = s;
  // -1 lets mktime decide whether daylight saving time applies on that date.
  tmv.tm_isdst = -1;
  time_t when = mktime(&tmv);
  // mktime rolls an impossible day over into the next month: 02/30 becomes a day in March, tm_mday
  // no longer equals d, and the date is refused.
  if (when == static_cast<time_t>(-1) || tmv.tm_mday != d || when > INT32_MAX) return false;
  out = static_cast<int32_t>(when);
  return true;
}

// Checks quotes and parentheses only, not the expression's grammar. Parentheses inside double
// quotes are not counted, and a ")" that comes before its "(" fails at once, so ")(" is refused
// even though its counts match.
bool balanced(const std::string& e, std::string& why) {
  int depth = 0;
  bool quote = false;
  for (char c : e) {
    if (c == '"') quote = !quote;
    if (quote) continue;
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) {
      why = "a \")\" has no \"(\"";
      return false;
    }
  }
  if (quote) {
    why = "a quoted text is not closed";
    return false;
  }
  if (depth) {
    why = "a \"(\" is not closed";
    return false;
  }
  return true;
}

// step_name op number, joined by && and ||, with parentheses; names of earlier steps only.
bool check_dependency(const std::string& e, const std::set<std::string>& earlier,
                      std::string& why) {
  size_t i = 0;
  // The scan alternates between two states. While want_term is true it accepts "(" or a whole
  // comparison; afterwards it accepts ")" or a connective, which asks for a term again. For "(prep
  // == 0) && fetch != 1" the term flag goes true, false after 0, true after "&&", and false after
  // 1, so the expression may end there. "()" fails because a name is expected after "(".
  bool want_term = true;
  int depth = 0;
  auto skip = [&] { while (i < e.size() && (e[i] == ' ' || e[i] == '\t')) ++i; };
  for (;;) {
    skip();
    if (i >= e.size()) break;
    if (want_term) {
      if (e[i] == '(') {
        ++depth;
        ++i;
        continue;
      }
      size_t b = i;
      // "-" and "." belong to names, so "a-1 == 0" compares a step called "a-1".
      while (i < e.size() && (isalnum(static_cast<unsigned char>(e[i])) || e[i] == '_' ||
                              e[i] == '.' || e[i] == '-'))
        ++i;
      std::string name = e.substr(b, i - b);
      if (name.empty()) {
        why = "a step name is expected at \"" + e.substr(b) + "\"";
        return false;
      }
      if (!earlier.count(name)) {
        why = "\"" + name + "\" is not the name of an earlier step";
        return false;
      }
      skip();
      // The two-character operators come first: with "<" ahead of "<=", the "=" would be left over
      // and the number after it not found.
      static const char* const ops[] = {"==", "!=", "<=", ">=", "<", ">"};
      bool found = false;
      for (const char* op : ops) {
        if (e.compare(i, strlen(op), op) == 0) {
          i += strlen(op);
          found = true;
          break;
        }
      }
      if (!found) {
        why = "a comparison is expected after \"" + name + "\"";
        return false;
      }
      skip();
      size_t nb = i;
      if (i < e.size() && e[i] == '-') ++i;
      while (i < e.size() && isdigit(static_cast<unsigned char>(e[i]))) ++i;
      // A number needs at least one digit, so a lone "-" is refused like a missing number.
      if (i == nb || (i == nb + 1 && e[nb] == '-')) {
        why = "a number is expected after the comparison of \"" + name + "\"";
        return false;
      }
      want_term = false;
      continue;
    }
    if (e[i] == ')') {
      if (--depth < 0) {
        why = "a \")\" has no \"(\"";
        return false;
      }
      ++i;
      continue;
    }
    if (e.compare(i, 2, "&&") == 0 || e.compare(i, 2, "||") == 0) {
      i += 2;
      want_term = true;
      continue;
    }
    why = "\"&&\" or \"||\" is expected at \"" + e.substr(i) + "\"";
    return false;
  }
  // The flag is still set for an expression without any term and for one ending in a connective,
  // such as "prep == 0 &&".
  if (want_term) {
    why = "the expression ends without a step";
    return false;
  }
  if (depth) {
    why = "a \"(\" is not closed";
    return false;
  }
  return true;
}

// Checks the form of each item between semicolons: COPY_ALL, $NAME, !NAME, NAME or NAME=value.
// Values are not looked at here; expandEnvironment turns the items into variables later. Empty
// items, as after a final semicolon, are skipped.
bool check_environment(const std::string& v, std::string& why) {
  size_t start = 0;
  for (;;) {
    size_t semi = v.find(';', start);
    std::string item = trim(v.substr(start, semi == std::string::npos ? std::string::npos
                                                                      : semi - start));
    if (!item.empty() && item != "COPY_ALL") {
      std::string name = item;
      if (name[0] == '$' || name[0] == '!') name = name.substr(1);
      size_t eq = name.find('=');
      if (eq != std::string::npos) {
        // "$" refers to a variable of the submitting side and "!" leaves one out, so "$A=b" and
        // "!A=b" contradict themselves.
        if (item[0] == '$' || item[0] == '!') {
          why = "\"" + item + "\" cannot both name and set a variable";
          return false;
        }
        name = trim(name.substr(0, eq));
      }
      if (!is_name(name)) {
        why = "\"" + name + "\" is not a variable name";
        return false;
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return true;
}

// The words of mcm_affinity_options: each sets one of the three MCM options.
struct McmWord {
  const char* word;
  int kind;   // 0 memory, 1 adapter, 2 placement
  int32_t value;
};
const McmWord mcm_words[] = {
    {"mcm_mem_req", 0, McmReq::MEM_REQ},      {"mcm_mem_pref", 0, McmReq::MEM_PREF},
    {"mcm_mem_none", 0, McmReq::MEM_NONE},    {"mcm_adapter_req", 1, McmReq::ADP_REQ},
    {"mcm_adapter_pref", 1, McmReq::ADP_PREF}, {"mcm_adapter_none", 1, McmReq::ADP_NONE},
    {"mcm_distribute", 2, McmReq::PLACE_CYCLE}, {"mcm_accumulate", 2, 0},
};
const char* const mcm_kinds[] = {"memory", "adapter", "placement"};

// "opt opt ...": at most one word of each kind; the kinds not named keep their defaults.
bool parse_mcm_options(const std::string& v, int32_t values[3], std::string& why) {
  const int32_t defaults[3] = {McmReq::MEM_NONE, McmReq::ADP_NONE, 0};
  std::string seen[3];
  size_t i = 0;
  // The defaults are written first, so a new mcm_affinity_options value replaces all three
  // options. One that names only a memory word puts adapter and placement back to their defaults.
  for (int k = 0; k < 3; ++k) values[k] = defaults[k];
  while (i < v.size()) {
    size_t b = v.find_first_not_of(" \t", i);
    if (b == std::string::npos) break;
    size_t e = v.find_first_of(" \t", b);
    std::string w = v.substr(b, e == std::string::npos ? std::string::npos : e - b);
    i = e == std::string::npos ? v.size() : e;
    const McmWord* found = nullptr;
    for (const McmWord& m : mcm_words)
      if (lower(w) == m.word) found = &m;
    if (!found) {
      why = "\"" + w + "\" is not an MCM affinity option (mcm_mem_req, mcm_mem_pref, "
            "mcm_mem_none, mcm_adapter_req, mcm_adapter_pref, mcm_adapter_none, mcm_distribute "
            "or mcm_accumulate)";
      return false;
    }
    // One word per kind: "mcm_mem_req mcm_mem_pref" is refused as two memory options, and so is
    // one word written twice. On failure values may be partly filled, which is why the caller
    // passes a local array.
    if (!seen[found->kind].empty()) {
      why = "\"" + seen[found->kind] + "\" and \"" + w + "\" are both " +
            mcm_kinds[found->kind] + " options";
      return false;
    }
    seen[found->kind] = w;
    values[found->kind] = found->value;
  }
  return true;
}

// core(n) or cpu(n), n from 1 to MAX_AFFINITY_COUNT: the kind and the count.
bool parse_task_affinity(const std::string& v, int32_t& kind, int32_t& count) {
  // For "core(4)" the "(" is at 4 and the length is 7, so one character from position 5 is read as
  // the count. Both outputs are written only after the count and the word were accepted; parse
  // relies on this when it passes the working step's own fields.
  std::string t = lower(v);
  size_t open = t.find('(');
  if (open == std::string::npos || t.back() != ')') return false;
  std::string word = trim(t.substr(0, open));
  int64_t n;
  if (!parse_count(trim(t.substr(open + 1, t.size() - open - 2)), 1, JobFile::MAX_AFFINITY_COUNT, n))
    return false;
  if (word == "core")
    kind = PCoreReq::AFFINITY_CORE;
  else if (word == "cpu")
    kind = PCoreReq::AFFINITY_CPU;
  else
    return false;
  count = static_cast<int32_t>(n);
  return true;
}

// The ConsumableCpus a step's tasks each ask for in resources; -1 when not named.
int64_t consumable_cpus(const JobFileStep& st) {
  for (const JobFileResource& r : st.resources)
    if (r.name == "ConsumableCpus") return r.count;
  return -1;
}

// Either an rset type or a task_affinity is enough. check_affinity and buildJob share this test,
// so the CPU count is checked for the same steps that get an affinity request.
bool asks_affinity(const JobFileStep& st) {
  return st.rset != RSET_NONE || st.task_affinity != PCoreReq::AFFINITY_NONE;
}

// The class a step runs in: a data-staging step's is the data-staging class.
const char* const kDataStageClass = "data_stage";
// A class taken over from an earlier step is overridden here for a data-staging step and stays in
// job_class for the steps after it. Only a different class written in the staging step itself is a
// fault, which parse reports.
std::string class_of(const JobFileStep& st) { return st.data_staging ? kDataStageClass : st.job_class; }

// The names of a dependency that begin with a letter (the ones a dependency can read).
std::set<std::string> dependency_names(const std::string& e) {
  std::set<std::string> out;
  for (size_t i = 0; i < e.size();) {
    if (!isalpha(static_cast<unsigned char>(e[i]))) {
      ++i;
      continue;
    }
    size_t b = i;
    while (i < e.size() && (isalnum(static_cast<unsigned char>(e[i])) || e[i] == '_' || e[i] == '.' || e[i] == '-'))
      ++i;
    out.insert(e.substr(b, i - b));
  }
  return out;
}

// One key for each keyword, except that the process and step limits share K_LIMIT; parse then
// tells them apart by the keyword's text.
enum Key {
  K_JOB_NAME, K_STEP_NAME, K_JOB_TYPE, K_CLASS, K_GROUP, K_ACCOUNT, K_WALL_CLOCK, K_NODE,
  K_TASKS_PER_NODE, K_TOTAL_TASKS, K_RESOURCES, K_REQUIREMENTS, K_PREFERENCES, K_DEPENDENCY,
  K_STARTDATE, K_INPUT, K_OUTPUT, K_ERROR, K_ENVIRONMENT, K_EXECUTABLE, K_ARGUMENTS,
  K_COMMENT, K_SHELL, K_INITIALDIR, K_NOTIFICATION, K_NOTIFY_USER, K_HOLD, K_IMAGE_SIZE,
  K_LARGE_PAGE, K_LIMIT, K_RSET, K_MCM_AFFINITY, K_TASK_AFFINITY, K_CPUS_PER_CORE,
  K_PARALLEL_THREADS, K_QUINDLE_JOB, K_NODE_USAGE, K_BLOCKING, K_TASK_GEOMETRY, K_HOST_LIST,
  K_COSCHEDULE, K_DATA_STAGING, K_DSTG_NODE, K_KT_SIZE, K_KT_SHAPE, K_KT_PARTITION, K_KT_CONNECTION,
  K_KT_ROTATE, K_KT_REQUIREMENTS, K_KT_PARTITION_TYPE, K_KT_USER_LIST,
};

// The limit keywords other than wall_clock_limit, in StepVars::Limit order.
struct LimitKeyword {
  const char* keyword;
  LimitForm form;
};
// A keyword's position is also its row in JobFileStep::limits and is cast to StepVars::Limit in
// buildJob. The assertions below compare the counts only, so two swapped entries would compile and
// exchange their limits.
const LimitKeyword limit_keywords[] = {
    {"ckpt_time_limit", TIME_LIMIT}, {"core_limit", SIZE_LIMIT},   {"cpu_limit", TIME_LIMIT},
    {"data_limit", SIZE_LIMIT},      {"as_limit", SIZE_LIMIT},     {"nproc_limit", COUNT_LIMIT},
    {"memlock_limit", SIZE_LIMIT},   {"locks_limit", COUNT_LIMIT}, {"nofile_limit", COUNT_LIMIT},
    {"file_limit", SIZE_LIMIT},      {"rss_limit", SIZE_LIMIT},    {"stack_limit", SIZE_LIMIT},
    {"step_cpu_limit", TIME_LIMIT},
};
static_assert(sizeof limit_keywords / sizeof limit_keywords[0] == StepVars::LIMIT_COUNT,
              "one keyword per limit");
static_assert(sizeof JobFileStep{}.limits / sizeof JobFileStep{}.limits[0] == StepVars::LIMIT_COUNT,
              "one pair per limit");

// Keywords are stored in lower case, and parse lowers what it reads before looking it up.
const std::map<std::string, Key>& keywords() {
  static std::map<std::string, Key> k = {
      {"job_name", K_JOB_NAME},         {"step_name", K_STEP_NAME},
      {"job_type", K_JOB_TYPE},         {"class", K_CLASS},
      {"group", K_GROUP},               {"account_no", K_ACCOUNT},
      {"wall_clock_limit", K_WALL_CLOCK}, {"node", K_NODE},
      {"tasks_per_node", K_TASKS_PER_NODE}, {"total_tasks", K_TOTAL_TASKS},
      {"resources", K_RESOURCES},       {"requirements", K_REQUIREMENTS},
      {"preferences", K_PREFERENCES},   {"dependency", K_DEPENDENCY},
      {"startdate", K_STARTDATE},       {"input", K_INPUT},
      {"output", K_OUTPUT},             {"error", K_ERROR},
      {"environment", K_ENVIRONMENT},   {"executable", K_EXECUTABLE},
      {"arguments", K_ARGUMENTS},       {"comment", K_COMMENT},
      {"shell", K_SHELL},               {"initialdir", K_INITIALDIR},
      {"notification", K_NOTIFICATION}, {"notify_user", K_NOTIFY_USER},
      {"hold", K_HOLD},                 {"image_size", K_IMAGE_SIZE},
      {"large_page", K_LARGE_PAGE},     {"rset", K_RSET},
      {"mcm_affinity_options", K_MCM_AFFINITY}, {"task_affinity", K_TASK_AFFINITY},
      {"cpus_per_core", K_CPUS_PER_CORE}, {"parallel_threads", K_PARALLEL_THREADS},
      {"quindle_job", K_QUINDLE_JOB},   {"node_usage", K_NODE_USAGE},
      {"blocking", K_BLOCKING},         {"task_geometry", K_TASK_GEOMETRY},
      {"host_list", K_HOST_LIST},       {"coschedule", K_COSCHEDULE},
      {"data_staging", K_DATA_STAGING}, {"dstg_node", K_DSTG_NODE},
      {"kt_size", K_KT_SIZE},           {"kt_shape", K_KT_SHAPE},
      {"kt_partition", K_KT_PARTITION}, {"kt_connection", K_KT_CONNECTION},
      {"kt_rotate", K_KT_ROTATE},       {"kt_requirements", K_KT_REQUIREMENTS},
      {"kt_partition_type", K_KT_PARTITION_TYPE}, {"kt_user_list", K_KT_USER_LIST},
  };
  // The initializer of this static runs once, on the first call, and adds the limit keywords to
  // the map, so limit_keywords stays their single source.
  static const bool with_limits = [] {
    for (const LimitKeyword& l : limit_keywords) k.emplace(l.keyword, K_LIMIT);
    return true;
  }();
  (void)with_limits;
  return k;
}

// Builds the message of each fault and hangs it on the caller's error chain: the first becomes the
// head, later ones are appended in the order found. count() is what parse and prepare use to
// decide between success and -1.
class Faults {
 public:
  // Path and chain are held by reference, so both must outlive this object. Faults added here show
  // up in the caller's errors pointer at once.
  Faults(const std::string& path, VtError*& chain) : _path(path), _chain(chain) {}
  void add(int line, const std::string& keyword, const std::string& why) {
    // A fault of the whole file names no line.
    std::string text = std::string(MyName) + ": " + _path;
    if (line > 0) text += ": line " + std::to_string(line);
    if (!keyword.empty()) text += ": keyword \"" + keyword + "\"";
    text += ": " + why + ".\n";
    VtError* e = new VtError(VtError::ERROR, text);
    if (_chain)
      _chain->append(e);
    else
      _chain = e;
    ++_count;
  }
  int count() const { return _count; }

 private:
  const std::string& _path;
  VtError*& _chain;
  int _count = 0;
};

}  // namespace

// Loads the whole file into memory and passes it to parse. The return value is 0, or -1 with
// errors set. When loading fails parse is not called, so the steps of an earlier parse stay in
// place.
int JobFile::read(const char* path, VtError*& errors) {
  errors = nullptr;
  std::string name = path ? path : "";
  Faults faults(name, errors);
  int fd = path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    faults.add(0, "", std::string("the job command file cannot be opened: ") + strerror(errno));
    return -1;
  }
  struct stat st;
  // fstat looks at the open descriptor, so the type checked is that of the file actually being
  // read, whatever the name refers to by now. Directories and devices are refused.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    faults.add(0, "", "the job command file is not a regular file");
    return -1;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal before it got any data is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      faults.add(0, "", std::string("the job command file cannot be read: ") + strerror(errno));
      return -1;
    }
    if (n == 0) break;
    // The limit is tested against the bytes really read, before they are appended, so a file that
    // grows while being read is held to it as well. Exactly MAX_FILE_SIZE bytes are accepted.
    if (text.size() + static_cast<size_t>(n) > MAX_FILE_SIZE) {
      ::close(fd);
      faults.add(0, "", "the job command file is larger than " +
                            std::to_string(MAX_FILE_SIZE) + " bytes");
      return -1;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse(name, text, errors);
}

bool JobFile::parseWallClockLimit(const std::string& value, int64_t& hard, int64_t& soft,
                                  std::string& why) {
  return parse_limit(value, TIME_LIMIT, hard, soft, why);
}

// Applies the same date rule as the startdate keyword in parse and words the fault for callers
// that have a value without a file.
bool JobFile::parseStartDate(const std::string& value, int32_t& when, std::string& why) {
  if (parse_date(value, when)) return true;
  why = "\"" + value + "\" is not a date MM/DD/YYYY [HH:MM[:SS]]";
  return false;
}

// Reads the directives and fills the object. The previous content is cleared first and the new
// steps are built in local variables, which move to the members at the end only when no fault was
// found; after a return of -1 the object holds no steps. A bad directive does not stop the scan,
// so one run reports the faults of the whole file.
int JobFile::parse(const std::string& path, const std::string& text, VtError*& errors) {
  errors = nullptr;
  _path = path;
  _text.clear();
  _job_name.clear();
  _steps.clear();
  _notices.clear();
  std::vector<std::string> notices;
  Faults faults(_path, errors);
  // buildJob hands many fields on as C strings, which would end at a NUL byte, so such a text is
  // refused before anything is read.
  if (text.find('\0') != std::string::npos) {
    faults.add(0, "", "the job command file holds a NUL byte");
    return -1;
  }
  std::vector<JobFileStep> steps;
  // The working step lives through the whole scan, so each step starts with the values of the one
  // before. Its lines map keeps the line of every keyword in force, taken-over ones included,
  // while written below starts empty for each step.
  JobFileStep cur;
  std::map<std::string, int> written;   // keyword -> line, in the step being built
  std::set<std::string> names;          // step names of the steps queued
  std::string job_name;
  int first_pending = 0;                // line of the first keyword after the last queue
  // The affinity keywords that only go together, checked as each step is queued: a keyword
  // that needs another where the step writes it (a later step may change rset under MCM
  // options it takes over, which then go unused), the CPUs per task of a step asking for
  // affinity. A fault of a keyword later steps take over is named once.
  std::set<std::string> said;
  auto check_affinity = [&](const JobFileStep& st, const std::map<std::string, int>& written,
                            int queue_line) {
    // A fault is placed on the line where the keyword was written, possibly in an earlier step, or
    // on the queue line when it was not written. Steps sharing a taken-over keyword produce the
    // same line, keyword and reason, which said lets through once.
    auto fault = [&](const char* kw, const std::string& why) {
      auto at = st.lines.find(kw);
      int l = at == st.lines.end() ? queue_line : at->second;
      if (said.insert(std::to_string(l) + " " + kw + " " + why).second) faults.add(l, kw, why);
    };
    if (written.count("mcm_affinity_options") && st.rset != RSET_MCM_AFFINITY)
      fault("mcm_affinity_options", "MCM affinity options need rset = RSET_MCM_AFFINITY");
    for (const char* kw : {"cpus_per_core", "parallel_threads"})
      if (written.count(kw) && st.task_affinity == PCoreReq::AFFINITY_NONE)
        fault(kw, std::string(kw) + " needs task_affinity");
    // With RSET_CONSUMABLE_CPUS the resource must be named, so -1 and 0 both fail. Other affinity
    // requests may leave it out, and buildJob then takes 1 CPU per task; an explicit 0 or a count
    // above MAX_AFFINITY_COUNT is still refused.
    const int64_t cpus = consumable_cpus(st);
    if (st.rset == RSET_CONSUMABLE_CPUS && cpus < 1)
      fault("rset", "RSET_CONSUMABLE_CPUS needs ConsumableCpus(n), n at least 1, in resources");
    else if (asks_affinity(st) && (cpus == 0 || cpus > JobFile::MAX_AFFINITY_COUNT))
      fault("resources", "a step asking for CPU affinity needs from 1 to " +
                             std::to_string(JobFile::MAX_AFFINITY_COUNT) +
                             " ConsumableCpus per task, not " + std::to_string(cpus));
  };
  // How the step's tasks are laid out, checked as each step is queued (with the keywords
  // it takes over): blocking places total_tasks, a task geometry names every task, a host
  // list names a machine for each node; data staging marks one step each.
  bool outbound_seen = false;
  auto check_shape = [&](const JobFileStep& st, int queue_line, size_t index) {
    auto fault = [&](const char* kw, const std::string& why) {
      auto at = st.lines.find(kw);
      int l = at == st.lines.end() ? queue_line : at->second;
      if (said.insert(std::to_string(l) + " " + kw + " " + why).second) faults.add(l, kw, why);
    };
    // Looks in st.lines, so a keyword taken over from an earlier step conflicts just like one
    // written here. With node in the first step and blocking in the second, the second step is
    // refused.
    auto given = [&](const char* kw) { return st.lines.count(kw) != 0; };
    if (given("blocking") && st.blocking != 0) {
      if (st.total_tasks == 0) fault("blocking", "blocking needs total_tasks");
      for (const char* kw : {"node", "tasks_per_node", "task_geometry", "host_list"})
        if (given(kw)) fault("blocking", std::string("blocking and ") + kw + " cannot both be given for one step");
    }
    if (given("task_geometry") && !st.geometry.empty()) {
      for (const char* kw : {"node", "tasks_per_node", "total_tasks", "host_list"})
        if (given(kw)) fault("task_geometry", std::string("task_geometry and ") + kw + " cannot both be given for one step");
      std::string why;
      if (!Step::checkTaskGeometry(st.geometry, why)) fault("task_geometry", why);
    }
    if (given("host_list") && !st.host_list.empty()) {
      if (given("total_tasks")) fault("host_list", "host_list and total_tasks cannot both be given for one step");
      // buildJob creates one node for each of the first node_max listed machines, so a shorter
      // list could not serve them. Without the node keyword the list itself sets the number of
      // nodes.
      if (given("node") && st.host_list.size() < static_cast<size_t>(st.node_max))
        fault("host_list", "the host list names " + std::to_string(st.host_list.size()) + " machine" +
                               (st.host_list.size() == 1 ? "" : "s") + ", the step needs " +
                               std::to_string(st.node_max));
    }
    if (st.dstg_node != 0 && st.data_staging == 0) fault("dstg_node", "dstg_node needs data_staging");
    // index is the number of steps already stored, so 0 marks the first step of the job.
    if (st.data_staging == StepVars::DSTG_IN && index != 0)
      fault("data_staging", "the inbound data-staging step must be the first step of its job");
    if (st.data_staging == StepVars::DSTG_OUT) {
      // outbound_seen is declared outside the lambda, so it carries over from step to step within
      // one parse.
      if (outbound_seen) fault("data_staging", "a job has at most one outbound data-staging step");
      outbound_seen = true;
    }
  };
  // A Ketra step asks for its partition one way (size, shape or name), given in the step
  // itself or taken over; its Ketra keywords belong to Ketra steps only.
  auto check_ketra = [&](const JobFileStep& st, const std::map<std::string, int>& written, int queue_line) {
    static const char* const ketra[] = {"kt_size", "kt_shape", "kt_partition", "kt_connection",
                                        "kt_rotate", "kt_requirements", "kt_partition_type", "kt_user_list"};
    // 4 is the value the job_type keyword stores for "ketra". In a step of another type, only the
    // Ketra keywords it writes itself are faults; values taken over from an earlier Ketra step are
    // let through.
    if (st.job_type != 4) {
      for (const char* kw : ketra)
        if (written.count(kw)) faults.add(written.at(kw), kw, std::string(kw) + " needs job_type = ketra");
      return;
    }
    int ways = 0;
    // Only keywords written in this step are counted. Each of the three clears the other two when
    // it is stored, so taken-over values do not mix with new ones. A keyword whose value was
    // refused still counts, which spares the user a second fault saying that none was given.
    for (const char* kw : {"kt_size", "kt_shape", "kt_partition"}) ways += static_cast<int>(written.count(kw));
    if (ways > 1)
      faults.add(queue_line, "kt_size", "kt_size, kt_shape and kt_partition cannot be given together for one step");
    else if (ways == 0 && st.kt_size == 0 && st.kt_shape[0] == 0 && st.kt_partition.empty())
      faults.add(queue_line, "job_type", "a Ketra step needs kt_size, kt_shape or kt_partition");
  };
  int line = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string raw = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // A last line without a line end is still processed: pos moves to the end of the text and the
    // loop stops after it.
    pos = end == std::string::npos ? text.size() : end + 1;
    ++line;
    std::string l = trim(raw);
    // A directive is "#", optional blanks, "@" and then the keyword. Other lines, such as comments
    // and the script's own commands, are skipped without a fault but still counted, so the line
    // numbers match the file.
    if (l.size() < 2 || l[0] != '#') continue;
    size_t at = l.find_first_not_of(" \t", 1);
    if (at == std::string::npos || l[at] != '@') continue;
    std::string d = trim(l.substr(at + 1));
    if (d.empty()) {
      faults.add(line, "", "the directive names no keyword");
      continue;
    }
    if (lower(d) == "queue") {
      // tasks_per_node counts here only when this step writes it, whereas a total_tasks taken over
      // from an earlier step counts too.
      if (cur.total_tasks > 0 && written.count("tasks_per_node"))
        faults.add(line, "total_tasks", "tasks_per_node and total_tasks cannot both be given "
                                        "for one step");
      // The checks across keywords wait for the queue directive because the keywords of a step may
      // come in any order.
      check_affinity(cur, written, line);
      check_shape(cur, line, steps.size());
      check_ketra(cur, written, line);
      if (cur.data_staging && written.count("class") && cur.job_class != kDataStageClass)
        faults.add(written["class"], "class", std::string("a data-staging step runs in the class ") + kDataStageClass);
      // An unnamed step gets its position as name, "0" for the first. Written names must begin
      // with a letter, so the two kinds cannot collide.
      if (cur.step_name.empty()) cur.step_name = std::to_string(steps.size());
      if (names.count(cur.step_name))
        faults.add(written.count("step_name") ? written["step_name"] : line, "step_name",
                   "the step name \"" + cur.step_name + "\" is used by an earlier step");
      // The name becomes known only now, after the step's dependency was checked, so a step can
      // depend on earlier steps but not on itself.
      names.insert(cur.step_name);
      cur.line = line;
      if (static_cast<int>(steps.size()) >= MAX_STEPS) {
        faults.add(line, "queue", "a job has at most " + std::to_string(MAX_STEPS) + " steps");
        break;
      }
      // This is a copy; cur goes on as the base of the next step.
      steps.push_back(cur);
      // The next step starts from this one, less what names, links or stages one step only.
      cur.step_name.clear();
      cur.dependency.clear();
      cur.data_staging = 0;
      cur.dstg_node = 0;
      // The recorded lines go together with the values. Otherwise given() would still find these
      // keywords, and a fault in the next step would point at a line of this one.
      for (const char* kw : {"step_name", "dependency", "data_staging", "dstg_node"}) cur.lines.erase(kw);
      written.clear();
      first_pending = 0;
      continue;
    }
    // The first "=" separates keyword and value, so "environment = A=b" keeps "A=b" as its value.
    // Without any "=" the whole directive is named as the keyword in the fault.
    size_t eq = d.find('=');
    std::string kw = lower(trim(d.substr(0, eq)));
    if (eq == std::string::npos) {
      faults.add(line, kw, "\"=\" and a value are missing");
      continue;
    }
    std::string v = trim(d.substr(eq + 1));
    auto k = keywords().find(kw);
    if (k == keywords().end()) {
      faults.add(line, kw, "not a job command file keyword");
      continue;
    }
    // Remembers where the keywords of a step not yet queued begin. If no queue directive follows,
    // this line is named at the end.
    if (!first_pending) first_pending = line;
    if (written.count(kw)) {
      faults.add(line, kw, "given twice for one step (first on line " +
                               std::to_string(written[kw]) + ")");
      continue;
    }
    // The keyword is recorded before its value is examined, so a second use is reported as a
    // repeat even when the first value was bad.
    written[kw] = line;
    cur.lines[kw] = line;
    // Empty values end here, so the cases below may look at v[0].
    if (v.empty()) {
      faults.add(line, kw, "the value is empty");
      continue;
    }
    std::string why;
    int64_t n = 0;
    // The checkpoint time and the step's CPU time are no process limits.
    if (kw == "ckpt_time_limit" || kw == "step_cpu_limit")
      notices.push_back(std::string(MyName) + ": " + _path + ": line " + std::to_string(line) +
                        ": keyword \"" + kw + "\": kept with the job, but not acted on yet.\n");
    // Each case checks its value first and changes cur only when it is accepted. After a refusal
    // the value taken over from the previous step stays, which lets later checks go on with usable
    // data; the parse fails in the end anyway.
    switch (k->second) {
      case K_JOB_NAME:
        if (!steps.empty())
          faults.add(line, kw, "the job name is given before the first queue directive only");
        else if (!is_word(v, "_.-"))
          faults.add(line, kw, "\"" + v + "\" holds characters other than letters, digits, "
                               "\"_\", \".\" and \"-\"");
        else
          job_name = v;
        break;
      case K_STEP_NAME:
        // The leading letter keeps written names apart from the default numbers and lets
        // dependency_names find them in an expression.
        if (!is_word(v, "_.-") || !isalpha(static_cast<unsigned char>(v[0])))
          faults.add(line, kw, "\"" + v + "\" is not a step name (a letter, then letters, "
                               "digits, \"_\", \".\" or \"-\")");
        else
          cur.step_name = v;
        break;
      case K_JOB_TYPE:
        if (lower(v) == "serial")
          cur.job_type = 0;
        else if (lower(v) == "parallel")
          cur.job_type = 1;
        else if (lower(v) == "ketra")
          cur.job_type = 4;
        else
          faults.add(line, kw, "\"" + v + "\" is not serial, parallel or ketra");
        break;
      case K_KT_SIZE:
        if (!parse_count(v, 1, INT32_MAX, n)) {
          faults.add(line, kw, "\"" + v + "\" is not a number of c-nodes above 0");
          break;
        }
        cur.kt_size = static_cast<int32_t>(n);
        // A new size replaces a shape or partition taken over from an earlier step, since a step
        // asks for its partition in one way. The shape and partition cases do the same for their
        // alternatives.
        cur.kt_shape[0] = cur.kt_shape[1] = cur.kt_shape[2] = 0;
        cur.kt_partition.clear();
        break;
      case K_KT_SHAPE: {
        std::vector<int32_t> dims;
        // parseDimension returns the number of dimensions it found, and exactly three, all
        // positive, are required.
        if (parseDimension(v.c_str(), dims) != 3 || dims[0] < 1 || dims[1] < 1 || dims[2] < 1) {
          faults.add(line, kw, "\"" + v + "\" is not a shape XxYxZ of numbers above 0");
          break;
        }
        for (int i = 0; i < 3; ++i) cur.kt_shape[i] = dims[i];
        cur.kt_size = 0;
        cur.kt_partition.clear();
        break;
      }
      case K_KT_PARTITION:
        if (!is_word(v, "_.-")) {
          faults.add(line, kw, "\"" + v + "\" is not a single partition name");
          break;
        }
        cur.kt_partition = v;
        cur.kt_size = 0;
        cur.kt_shape[0] = cur.kt_shape[1] = cur.kt_shape[2] = 0;
        break;
      case K_KT_CONNECTION: {
        // The index is stored as the connection value. The third entry only holds a place so that
        // prefer_torus becomes 3; index 2 itself is refused.
        int c = choice(v, {"mesh", "torus", "", "prefer_torus"});
        if (c < 0 || c == 2)
          faults.add(line, kw, "\"" + v + "\" is not MESH, TORUS or PREFER_TORUS");
        else
          cur.kt_connection = c;
        break;
      }
      case K_KT_ROTATE: {
        int c = choice(v, {"false", "true"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not true or false");
        else
          cur.kt_rotate = c == 1;
        break;
      }
      case K_KT_REQUIREMENTS: {
        std::string why;
        if (!balanced(v, why))
          faults.add(line, kw, why);
        else
          cur.kt_requirements = v;
        break;
      }
      case K_KT_PARTITION_TYPE: {
        // The position in this list, 0 to 4, is stored as the partition type, so new words may
        // only be added at the end.
        int c = choice(v, {"hpc", "htc_smp", "htc_dual", "htc_vn", "htc_linux_smp"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not HPC, HTC_SMP, HTC_DUAL, HTC_VN or HTC_LINUX_SMP");
        else
          cur.kt_partition_type = c;
        break;
      }
      case K_KT_USER_LIST: {
        std::vector<std::string> users;
        for (size_t b = 0; b < v.size();) {
          size_t e = v.find_first_of(" \t", b);
          std::string name = v.substr(b, e == std::string::npos ? std::string::npos : e - b);
          // Two blanks in a row produce an empty piece, which is skipped.
          if (!name.empty()) users.push_back(name);
          if (e == std::string::npos) break;
          b = e + 1;
        }
        // The list is taken whole or not at all: no names, or a single bad one, refuses it and
        // leaves the earlier list in place.
        bool names = !users.empty();
        for (const std::string& u : users) names = names && is_word(u, "_.-");
        if (!names)
          faults.add(line, kw, "\"" + v + "\" is not a list of user names");
        else
          cur.kt_users = users;
        break;
      }
      case K_CLASS:
      case K_GROUP:
        if (!is_word(v, "_.-"))
          faults.add(line, kw, "\"" + v + "\" is not a single name");
        else
          (k->second == K_CLASS ? cur.job_class : cur.group) = v;
        break;
      case K_ACCOUNT:
        if (v.find_first_of(" \t") != std::string::npos)
          faults.add(line, kw, "\"" + v + "\" holds a blank");
        else
          cur.account = v;
        break;
      case K_WALL_CLOCK: {
        int64_t hard, soft;
        if (!parse_limit(v, TIME_LIMIT, hard, soft, why)) {
          faults.add(line, kw, why);
          break;
        }
        cur.wall_clock_hard = hard;
        cur.wall_clock_soft = soft;
        break;
      }
      case K_NODE: {
        size_t comma = v.find(',');
        int64_t lo, hi;
        if (!parse_count(trim(v.substr(0, comma)), 1, Node::MAX_INSTANCES, lo) ||
            (comma != std::string::npos &&
             !parse_count(trim(v.substr(comma + 1)), 1, Node::MAX_INSTANCES, hi))) {
          faults.add(line, kw, "\"" + v + "\" is not min[,max] with numbers from 1 to " +
                                   std::to_string(Node::MAX_INSTANCES));
          break;
        }
        // hi is set above only when there is a comma. "4" gives 4 and 4, while "2,6" gives a least
        // count of 2 and a largest of 6.
        if (comma == std::string::npos) hi = lo;
        if (lo > hi) {
          faults.add(line, kw, "the least node count is above the largest");
          break;
        }
        cur.node_min = static_cast<int32_t>(lo);
        cur.node_max = static_cast<int32_t>(hi);
        break;
      }
      case K_TASKS_PER_NODE:
      case K_TOTAL_TASKS:
        if (!parse_count(v, 1, Node::MAX_INSTANCES, n)) {
          faults.add(line, kw, "\"" + v + "\" is not a number from 1 to " +
                                   std::to_string(Node::MAX_INSTANCES));
          break;
        }
        (k->second == K_TASKS_PER_NODE ? cur.tasks_per_node : cur.total_tasks) =
            static_cast<int32_t>(n);
        break;
      case K_RESOURCES: {
        std::vector<std::pair<std::string, int64_t>> items;
        if (!ConfigKeyword::parse_resources(v, items, why)) {
          faults.add(line, kw, why);
          break;
        }
        std::vector<JobFileResource> list;
        for (const auto& [name, count] : items) list.push_back(JobFileResource{name, count});
        // The new list replaces the one taken over; resources of an earlier step are not merged
        // into it.
        cur.resources = list;
        break;
      }
      case K_REQUIREMENTS:
      case K_PREFERENCES:
        if (!balanced(v, why))
          faults.add(line, kw, why);
        else
          (k->second == K_REQUIREMENTS ? cur.requirements : cur.preferences) = v;
        break;
      case K_DEPENDENCY:
        // names holds the steps queued so far, so a name that appears only further down in the
        // file is refused.
        if (!check_dependency(v, names, why))
          faults.add(line, kw, why);
        else
          cur.dependency = v;
        break;
      case K_STARTDATE: {
        int32_t t;
        if (!parse_date(v, t))
          faults.add(line, kw, "\"" + v + "\" is not a date MM/DD/YYYY [HH:MM[:SS]]");
        else
          cur.start_date = t;
        break;
      }
      case K_INPUT:
        cur.input = v;
        break;
      case K_OUTPUT:
        cur.output = v;
        break;
      case K_ERROR:
        cur.error = v;
        break;
      case K_ENVIRONMENT:
        if (!check_environment(v, why))
          faults.add(line, kw, why);
        else
          cur.environment = v;
        break;
      case K_EXECUTABLE:
        cur.executable = v;
        break;
      case K_ARGUMENTS:
        cur.arguments = v;
        break;
      case K_COMMENT:
        cur.comment = v;
        break;
      case K_SHELL:
        if (v[0] != '/' || v.find_first_of(" \t") != std::string::npos)
          faults.add(line, kw, "\"" + v + "\" is not an absolute path without blanks");
        else
          cur.shell = v;
        break;
      case K_INITIALDIR:
        cur.initial_dir = v;
        break;
      case K_NOTIFICATION: {
        int c = choice(v, {"always", "error", "start", "never", "complete"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not always, error, start, never or complete");
        else
          cur.notification = c;
        break;
      }
      case K_NOTIFY_USER:
        if (v.find_first_of(" \t") != std::string::npos)
          faults.add(line, kw, "\"" + v + "\" holds a blank");
        else if (!LocalMailer::is_address(v, why))
          faults.add(line, kw, "\"" + v + "\" is refused: " + why);
        else
          cur.notify_user = v;
        break;
      case K_HOLD: {
        int c = choice(v, {"user", "system", "usersys"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not user, system or usersys");
        else
          cur.hold = c + 1;   // USER_HOLD, SYSTEM_HOLD, USERSYS_HOLD
        break;
      }
      case K_IMAGE_SIZE: {
        int64_t bytes;
        if (!parse_size(v, 1024, bytes) || bytes == 0)
          faults.add(line, kw, "\"" + v + "\" is not a size above 0 (a number of KB, or a "
                               "number then b, kb, mb, gb or tb)");
        else
          cur.image_size = (bytes + 1023) / 1024;
        break;
      }
      case K_LARGE_PAGE: {
        // N, Y, M as StepVars::LARGE_PAGE_N, _Y, _M.
        int c = choice(v, {"n", "y", "m"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not Y, N or M");
        else
          cur.large_page = c;
        break;
      }
      case K_RSET: {
        // RSetSupportType: RSET_MCM_AFFINITY 0, RSET_CONSUMABLE_CPUS 1, RSET_NONE 3.
        int c = choice(v, {"rset_mcm_affinity", "rset_consumable_cpus", "rset_none"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not RSET_MCM_AFFINITY, RSET_CONSUMABLE_CPUS "
                               "or RSET_NONE (resource sets of the user's own are not supported)");
        else
          cur.rset = c == 2 ? RSET_NONE : c;
        break;
      }
      case K_MCM_AFFINITY: {
        int32_t values[3];
        if (!parse_mcm_options(v, values, why)) {
          faults.add(line, kw, why);
          break;
        }
        // The three options are copied only after the whole value was accepted, so a bad word
        // cannot leave the step half changed.
        cur.mcm_mem = values[0];
        cur.mcm_adapter = values[1];
        cur.mcm_placement = values[2];
        break;
      }
      case K_TASK_AFFINITY:
        if (!parse_task_affinity(v, cur.task_affinity, cur.task_affinity_count))
          faults.add(line, kw, "\"" + v + "\" is not core(n) or cpu(n) with n from 1 to " +
                                   std::to_string(MAX_AFFINITY_COUNT));
        break;
      case K_CPUS_PER_CORE:
      case K_PARALLEL_THREADS:
        if (!parse_count(v, 1, MAX_AFFINITY_COUNT, n)) {
          faults.add(line, kw, "\"" + v + "\" is not a number from 1 to " +
                                   std::to_string(MAX_AFFINITY_COUNT));
          break;
        }
        (k->second == K_CPUS_PER_CORE ? cur.cpus_per_core : cur.parallel_threads) =
            static_cast<int32_t>(n);
        break;
      case K_QUINDLE_JOB: {
        int c = choice(v, {"no", "yes"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not yes or no");
        else
          cur.quindle_job = c == 1;
        break;
      }
      case K_NODE_USAGE: {
        int c = choice(v, {"shared", "not_shared", "slice_not_shared"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not shared, not_shared or slice_not_shared");
        else
          cur.node_usage = c == 0 ? Step::SHARED : c == 1 ? Step::NOT_SHARED : Step::SLICE_NOT_SHARED;
        break;
      }
      case K_BLOCKING: {
        if (lower(v) == "unlimited") {
          cur.blocking = StepVars::BLOCKING_UNLIMITED;
          break;
        }
        // The sign is taken off before the digits are checked, so "-3" is reported as below 1 and
        // not as something other than a number. "+4" is accepted as 4.
        std::string digits = v[0] == '-' || v[0] == '+' ? v.substr(1) : v;
        if (!parse_count(digits, 0, Node::MAX_INSTANCES, n)) {
          faults.add(line, kw, "\"" + v + "\" is not unlimited or a number from 1 to " +
                                   std::to_string(Node::MAX_INSTANCES));
          break;
        }
        if (v[0] == '-' || n < 1) {
          faults.add(line, kw, "the blocking factor " + v + " is below 1");
          break;
        }
        // A factor of 1 groups nothing: stored as unlimited (StepVars::blocking).
        cur.blocking = n == 1 ? StepVars::BLOCKING_UNLIMITED : static_cast<int32_t>(n);
        break;
      }
      case K_TASK_GEOMETRY:
        if (!Step::parseTaskGeometry(v, cur.geometry, why)) {
          // parseTaskGeometry writes straight into the working step, so a failure clears the
          // groups; the layout checks at the queue directive then skip the geometry instead of
          // judging a partial one.
          cur.geometry.clear();
          faults.add(line, kw, why);
        } else {
          cur.task_geometry = v;
        }
        break;
      case K_HOST_LIST: {
        std::vector<std::string> list;
        for (size_t b = 0; b < v.size();) {
          // Blanks and commas both separate names, so "h1, h2" gives h1 and h2; the empty piece
          // between the comma and the blank is dropped.
          size_t e = v.find_first_of(" \t,", b);
          std::string name = v.substr(b, e == std::string::npos ? std::string::npos : e - b);
          if (!name.empty()) list.push_back(name);
          if (e == std::string::npos) break;
          b = e + 1;
        }
        bool ok = !list.empty() && list.size() <= static_cast<size_t>(Step::MAX_HOST_LIST);
        for (const std::string& name : list)
          if (!is_word(name, "_.-")) {
            faults.add(line, kw, "\"" + name + "\" is not a machine name");
            ok = false;
            break;
          }
        if (ok)
          cur.host_list = list;
        else if (list.size() > static_cast<size_t>(Step::MAX_HOST_LIST))
          faults.add(line, kw, "the host list names more than " + std::to_string(Step::MAX_HOST_LIST) + " machines");
        break;
      }
      case K_COSCHEDULE: {
        int c = choice(v, {"no", "yes"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not yes or no");
        else
          cur.coschedule = c == 1;
        break;
      }
      case K_DATA_STAGING: {
        int c = choice(v, {"inbound", "outbound"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not inbound or outbound");
        else
          cur.data_staging = c == 0 ? StepVars::DSTG_IN : StepVars::DSTG_OUT;
        break;
      }
      case K_DSTG_NODE: {
        int c = choice(v, {"master", "all"});
        if (c < 0)
          faults.add(line, kw, "\"" + v + "\" is not master or all");
        else
          cur.dstg_node = c == 0 ? Task::DSTG_NODE_MASTER : Task::DSTG_NODE_ALL;
        break;
      }
      case K_LIMIT: {
        // The search needs no end test, because keywords() gives K_LIMIT only to entries of
        // limit_keywords. Inside this case l is the row of the limit and hides the line text of
        // the same name.
        size_t l = 0;
        while (kw != limit_keywords[l].keyword) ++l;
        int64_t hard, soft;
        if (!parse_limit(v, limit_keywords[l].form, hard, soft, why)) {
          faults.add(line, kw, why);
          break;
        }
        cur.limits[l][0] = hard;
        cur.limits[l][1] = soft;
        break;
      }
    }
  }
  // Keywords take effect through the queue directive that follows them, so those after the last
  // one would be lost without notice.
  if (first_pending)
    faults.add(first_pending, "", "keywords after the last queue directive belong to no step");
  // Reported only when nothing else was wrong, so a file with bad directives shows the specific
  // faults and not this general one.
  if (steps.empty() && faults.count() == 0)
    faults.add(0, "", "the job command file has no queue directive, so it holds no step");
  // Up to here everything is in local variables; past this point nothing can fail, and the results
  // are stored together.
  if (faults.count()) return -1;
  // An application step: its dependency names a data-staging step.
  for (JobFileStep& st : steps) {
    // The mark is set on the stored steps after the scan and not on cur, so the next step does not
    // take it over. Data-staging steps are not marked, even when they depend on one another.
    if (st.dependency.empty() || st.data_staging) continue;
    for (const std::string& name : dependency_names(st.dependency))
      for (const JobFileStep& other : steps)
        if (other.data_staging && other.step_name == name) st.dstg_dependent = true;
  }
  _text = text;
  _job_name = job_name;
  _steps = std::move(steps);
  _notices = std::move(notices);
  // The new steps have no resolved directory or environment yet, so buildJob must not use those
  // fields until prepare has run again.
  _prepared = false;
  return 0;
}

int64_t JobFile::executableSize(const std::string& executable, const std::string& iwd) const {
  // Without an executable the size is that of the job command file's text. Otherwise it is the
  // size of the regular file found, taken in iwd when the path is relative, and 0 when there is no
  // such file.
  if (executable.empty()) return static_cast<int64_t>(_text.size());
  std::string path = in_directory(iwd, executable);
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// Works through the items from left to right, and later ones override earlier ones. With HOME=/u/a
// submitted, "COPY_ALL; HOME=/tmp; !EDITOR" sends every submitted variable that can travel except
// EDITOR, with HOME as /tmp. out is written only on success. left_out names variables that
// COPY_ALL could not pass and no later item set or removed.
bool JobFile::expandEnvironment(const std::string& items, const std::vector<std::string>& env,
                                std::string& out, std::vector<std::string>& left_out,
                                std::string& why) {
  // Finds the first entry of the form name=value. The length test comes first, so reading the
  // character after the name stays inside the entry, and the "=" test keeps "PATH" from matching
  // "PATH2=x".
  auto submitted = [&env](const std::string& name, std::string& value) {
    for (const std::string& e : env)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
        value = e.substr(name.size() + 1);
        return true;
      }
    return false;
  };
  // The schedd splits the items at ";" and trims the blanks around each value.
  auto travels = [](const std::string& name, const std::string& value) {
    return is_name(name) && value.find(';') == std::string::npos &&
           (value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                              value.back() != ' ' && value.back() != '\t')) &&
           name.size() + 1 + value.size() <= MAX_ENV_ITEM;
  };
  std::map<std::string, std::string> set;
  std::set<std::string> dropped;
  size_t start = 0;
  for (;;) {
    size_t semi = items.find(';', start);
    std::string item = trim(items.substr(start, semi == std::string::npos ? std::string::npos
                                                                          : semi - start));
    if (item == "COPY_ALL") {
      std::set<std::string> seen;   // a name given twice: the first, as getenv answers
      for (const std::string& e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string name = e.substr(0, eq), value = e.substr(eq + 1);
        if (!seen.insert(name).second) continue;
        // COPY_ALL skips a variable that cannot travel and notes it in dropped, whereas asking for
        // the same variable by name below is an error. A value set by an earlier item is erased
        // too, since the submitted one would have replaced it.
        if (!travels(name, value)) {
          dropped.insert(name);
          set.erase(name);
          continue;
        }
        set[name] = value;
      }
    } else if (!item.empty() && item[0] == '!') {
      set.erase(trim(item.substr(1)));
      // A variable the user leaves out on purpose is also taken off the dropped list, so no notice
      // is given for it.
      dropped.erase(trim(item.substr(1)));
    } else if (!item.empty() && item.find('=') != std::string::npos) {
      size_t eq = item.find('=');
      std::string name = trim(item.substr(0, eq)), value = trim(item.substr(eq + 1));
      // Length is the only check needed here: the value holds no ";" because the items were split
      // there, and its outer blanks were trimmed above. The 1 stands for the "=".
      if (name.size() + 1 + value.size() > MAX_ENV_ITEM) {
        why = "the item of " + name + " is longer than " + std::to_string(MAX_ENV_ITEM) + " bytes";
        return false;
      }
      set[name] = value;
      dropped.erase(name);
    } else if (!item.empty()) {
      // $NAME or NAME: its value where vtsubmit runs; unset there, the item sets nothing.
      std::string name = trim(item[0] == '$' ? item.substr(1) : item), value;
      if (submitted(name, value)) {
        if (!travels(name, value)) {
          why = "the value of " + name + " cannot travel: it holds a \";\", begins or ends "
                "with a blank or is longer than " + std::to_string(MAX_ENV_ITEM) + " bytes";
          return false;
        }
        set[name] = value;
        dropped.erase(name);
      }
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  left_out.assign(dropped.begin(), dropped.end());
  if (set.size() > MAX_ENV_ITEMS) {
    why = "the environment has " + std::to_string(set.size()) + " variables, more than " +
          std::to_string(MAX_ENV_ITEMS);
    return false;
  }
  std::string text;
  // The map is sorted by name, so the result does not depend on the order of the items. {B=2, A=1}
  // becomes "A=1;B=2".
  for (const auto& [name, value] : set) {
    if (!text.empty()) text += ';';
    text += name + "=" + value;
  }
  if (text.size() >= JobFile::MAX_FILE_SIZE) {
    why = "the environment is longer than " + std::to_string(JobFile::MAX_FILE_SIZE) + " bytes";
    return false;
  }
  out = text;
  return true;
}

// Checks the parsed steps against the submitting host and works out each step's directory and
// environment. It runs after a successful parse. Faults of all steps are collected, and only when
// there is none are the results stored and _prepared set, so after a failure the steps are
// unchanged.
int JobFile::prepare(const SubmitSide& side, VtError*& errors) {
  errors = nullptr;
  Faults faults(_path, errors);
  std::set<std::string> said;   // a keyword taken over by later steps is named once
  auto fault = [&](const JobFileStep& st, const char* kw, const std::string& why) {
    auto at = st.lines.find(kw);
    int line = at == st.lines.end() ? st.line : at->second;
    if (said.insert(std::to_string(line) + " " + kw + " " + why).second) faults.add(line, kw, why);
  };
  // Relative directories, executables and input files are resolved against this directory, so
  // without an absolute one nothing below could be checked.
  if (side.directory.empty() || side.directory[0] != '/') {
    faults.add(0, "", "the directory vtsubmit runs in cannot be named");
    return -1;
  }
  std::vector<std::string> notices;
  // One entry is added for each step, faulty or not, so index i here belongs to _steps[i] when the
  // results are stored.
  std::vector<std::pair<std::string, std::string>> resolved;   // iwd, environment per step
  for (const JobFileStep& st : _steps) {
    std::string iwd = in_directory(side.directory, st.initial_dir);
    struct stat sb;
    bool iwd_ok = true;
    // Only a directory the user wrote is checked. Without one, iwd is the submitting directory
    // itself.
    if (!st.initial_dir.empty()) {
      if (stat(iwd.c_str(), &sb) != 0) {
        fault(st, "initialdir", "the directory \"" + iwd + "\" cannot be found: " + strerror(errno));
        iwd_ok = false;
      } else if (!S_ISDIR(sb.st_mode)) {
        fault(st, "initialdir", "\"" + iwd + "\" is not a directory");
        iwd_ok = false;
      }
    }
    // What runs and what it reads, as this host sees them; taken in the step's directory.
    if (!st.executable.empty() && (iwd_ok || st.executable[0] == '/')) {
      std::string exe = in_directory(iwd, st.executable);
      // The tests go from general to specific, and the first that fails gives the only fault.
      // access answers for the real user id of the process, and the regular-file test is needed
      // before it because a directory can also have execute permission.
      if (stat(exe.c_str(), &sb) != 0)
        fault(st, "executable", "\"" + exe + "\" cannot be found: " + strerror(errno));
      else if (!S_ISREG(sb.st_mode))
        fault(st, "executable", "\"" + exe + "\" is not a file");
      else if (access(exe.c_str(), X_OK) != 0)
        fault(st, "executable", "\"" + exe + "\" is not executable");
    }
    if (!st.input.empty() && (iwd_ok || st.input[0] == '/')) {
      std::string in = in_directory(iwd, st.input);
      if (stat(in.c_str(), &sb) != 0)
        fault(st, "input", "\"" + in + "\" cannot be found: " + strerror(errno));
      else if (access(in.c_str(), R_OK) != 0)
        fault(st, "input", "\"" + in + "\" cannot be read");
    }
    // What the configuration shows no machine can take.
    if (side.configured && !class_of(st).empty() && !side.classes.count(class_of(st)))
      fault(st, st.data_staging && !st.lines.count("class") ? "data_staging" : "class",
            "\"" + class_of(st) + "\" is not a class of the configuration");
    // The least node count decides, since a step with node = 2,6 can still run on two machines. A
    // negative machine count turns this test off, while 0 makes it fail for any step that needs a
    // node.
    if (side.configured && side.machines >= 0 && st.node_min > side.machines)
      fault(st, "node", "the step needs " + std::to_string(st.node_min) + " machine" +
                            (st.node_min == 1 ? "" : "s") + ", the configuration has " +
                            (side.machines ? std::to_string(side.machines) : std::string("none")) +
                            " that run" + (side.machines == 1 ? "s" : "") + " a startd");
    if (!st.requirements.empty()) {
      std::string why;
      // scan reads a whole "name = expression" line, so the text is wrapped as one. The added
      // parentheses keep the user's expression together as a single value.
      ExprPtr e(scan(("REQUIREMENTS = (" + st.requirements + ")").c_str(), &why));
      if (!e) {
        fault(st, "requirements", "\"" + st.requirements + "\" is not an expression: " + why);
      } else {
        // Every variable in the expression must be one that machine_answers knows; each unknown
        // name is its own fault.
        for (const std::string& name : e->variables())
          if (!machine_answers(name.c_str()))
            fault(st, "requirements", "\"" + name + "\" is not a variable a machine reports");
      }
    }
    std::string env, why;
    std::vector<std::string> left_out;
    if (!expandEnvironment(st.environment, side.environment, env, left_out, why)) {
      fault(st, "environment", why);
    } else if (!left_out.empty()) {
      auto at = st.lines.find("environment");
      std::string names;
      for (const std::string& n : left_out) names += (names.empty() ? "" : ", ") + n;
      std::string notice = std::string(MyName) + ": " + _path + ": line " +
                           std::to_string(at == st.lines.end() ? st.line : at->second) +
                           ": keyword \"environment\": not passed, as a value holding \";\" or "
                           "beginning or ending with a blank cannot travel: " + names + ".\n";
      // Steps that share a taken-over environment line produce the same text, which is kept once.
      if (std::find(notices.begin(), notices.end(), notice) == notices.end())
        notices.push_back(notice);
    }
    resolved.emplace_back(iwd, env);
  }
  // The notices gathered above are dropped together with the results when any step has a fault.
  if (faults.count()) return -1;
  for (size_t i = 0; i < _steps.size(); ++i) {
    _steps[i].iwd = resolved[i].first;
    _steps[i].environment_sent = resolved[i].second;
  }
  // Added behind the notices that parse left, so both kinds remain.
  _notices.insert(_notices.end(), notices.begin(), notices.end());
  _prepared = true;
  return 0;
}

// Creates a Job with one Step for each stored step, in file order, and returns the pointer to the
// caller. The object itself is not changed. The values are taken as they stand, so parse must have
// succeeded before.
Job* JobFile::buildJob(const std::string& owner) const {
  Job* job = Job::allocate();
  // The schedd gives the job its id; until then it is known by its name.
  job->set_id(_job_name.empty() ? string("job") : string(_job_name.c_str()));
  job->set_owner(owner.c_str());
  job->set_queueDate(static_cast<int32_t>(Clock::now()));
  int32_t number = 0;
  for (const JobFileStep& fs : _steps) {
    Step* s = Step::allocate();
    // The schedd numbers the step; its name stays, for dependencies and job attributes.
    s->set_id(fs.step_name.c_str());
    s->set_stepName(fs.step_name.c_str());
    // Steps are numbered from 0 in the order of their queue directives.
    s->set_number(number++);
    s->set_jobType(fs.job_type);
    s->set_dependency(fs.dependency.c_str());
    StepVars& vars = s->stepVars();
    vars.set_step_class(class_of(fs).c_str());
    vars.set_group(fs.group.c_str());
    vars.set_wallClock(fs.wall_clock_hard, fs.wall_clock_soft);
    vars.set_start_date(fs.start_date);
    vars.set_account(fs.account.c_str());
    // Standard input, output and error not named are /dev/null.
    auto or_null = [](const std::string& p) { return string(p.empty() ? "/dev/null" : p.c_str()); };
    vars.set_input(or_null(fs.input));
    vars.set_output(or_null(fs.output));
    vars.set_error(or_null(fs.error));
    // Prepared: the environment as it travels and the step's directory, else as written.
    vars.set_environment((_prepared ? fs.environment_sent : fs.environment).c_str());
    vars.set_executable(fs.executable.c_str());
    vars.set_arguments(fs.arguments.c_str());
    vars.set_comment(fs.comment.c_str());
    vars.set_shell(fs.shell.c_str());
    vars.set_initial_dir((_prepared ? fs.iwd : fs.initial_dir).c_str());
    vars.set_notification(fs.notification);
    vars.set_notify_user(fs.notify_user.c_str());
    vars.set_hold(fs.hold);
    for (int l = 0; l < StepVars::LIMIT_COUNT; ++l)
      vars.set_limit(static_cast<StepVars::Limit>(l), fs.limits[l][0], fs.limits[l][1]);
    vars.set_image_size(fs.image_size);
    vars.set_large_page(fs.large_page);
    // The flags are read, extended and written back here and further down, so bits set earlier
    // survive.
    if (fs.quindle_job) vars.set_flags(vars.flags() | StepVars::QUINDLE_JOB);
    if (asks_affinity(fs)) {
      // A step that asks for none keeps the request of no affinity.
      RSetReq& rset = s->rsetReq();
      rset._type = fs.rset;
      // The MCM options serve the MCM-affinity type only.
      if (fs.rset == RSET_MCM_AFFINITY) {
        rset.mcmReq()._mem_option = fs.mcm_mem;
        rset.mcmReq()._adapter_option = fs.mcm_adapter;
        rset.mcmReq()._placement_option = fs.mcm_placement;
      }
      PCoreReq& core = rset.pcoreReq();
      core._affinity_kind = fs.task_affinity;
      core._count = fs.task_affinity_count;
      core._cpus_per_core = fs.cpus_per_core;
      core._parallel_threads = fs.parallel_threads;
      const int64_t cpus = consumable_cpus(fs);
      // -1, for a step that does not name ConsumableCpus, becomes 1 CPU per task. The upper bound
      // checked in parse keeps the cast in range.
      rset._cpus_per_task = cpus > 0 ? static_cast<int32_t>(cpus) : 1;
    }
    s->set_prio(vars.user_priority());
    // Without prepare the directory is empty, so a relative executable is looked up from the
    // process's current directory.
    s->set_execSize(executableSize(fs.executable, _prepared ? fs.iwd : std::string()));
    if (fs.coschedule) vars.set_flags(vars.flags() | StepVars::COSCHEDULE);
    if (fs.job_type == 4) {
      vars.set_kt_size(fs.kt_size);
      vars.set_kt_shape(fs.kt_shape[0], fs.kt_shape[1], fs.kt_shape[2]);
      vars.set_kt_partition(string(fs.kt_partition.c_str()));
      vars.set_kt_connection(fs.kt_connection);
      vars.set_kt_requirements(string(fs.kt_requirements.c_str()));
      vars.set_kt_partition_type(fs.kt_partition_type);
      // The rotate bit is set or cleared explicitly, so the step's own choice holds whatever the
      // flags held before.
      vars.set_flags(fs.kt_rotate ? vars.flags() | StepVars::KT_ROTATE : vars.flags() & ~StepVars::KT_ROTATE);
      vars.kt_user_list().clear();
      for (const std::string& u : fs.kt_users) vars.kt_user_list().insert(string(u.c_str()));
    }
    // data_staging already holds a flag value or 0, so it can be merged directly.
    vars.set_flags(vars.flags() | fs.data_staging | (fs.dstg_dependent ? StepVars::DSTG_DEPENDENT : 0));
    vars.set_blocking(fs.blocking);
    s->_sharing = fs.node_usage;
    // The step's nodes: one a geometry group (its tasks on one machine), one a host-list
    // machine, one of total_tasks tasks for blocking, else the one node of node and
    // tasks_per_node.
    auto add_node = [&](int32_t min, int32_t max, int32_t per_machine, int32_t hostlist_index) {
      Node* n = new Node();
      n->set_instances(min, max);
      n->set_initiatorCount(per_machine);
      // With a task geometry the groups already fix the tasks of each node, so no total is passed.
      n->set_totalTasks(fs.geometry.empty() ? fs.total_tasks : 0);
      n->set_hostListIndex(hostlist_index);
      n->set_requirements(fs.requirements.c_str());
      n->set_preferences(fs.preferences.c_str());
      for (const JobFileResource& r : fs.resources)
        n->resourceReqs().add(new VtResource(string(r.name.c_str()), static_cast<uint64_t>(r.count)));
      // One task, run per_machine times on each machine of the node.
      Task* t = new Task();
      t->set_instances(per_machine);
      n->addTask(t);
      s->addNode(n);
    };
    // parse refused the combinations of these layouts, so the order of the branches seldom decides
    // anything. Groups of 2 and 1 tasks give two single-machine nodes with 2 and 1 tasks, while
    // node = 2,4 with tasks_per_node = 3 gives one node of 2 to 4 machines with 3 tasks each.
    if (!fs.geometry.empty()) {
      s->set_taskGeometry(fs.task_geometry.c_str());
      for (const auto& g : fs.geometry) add_node(1, 1, static_cast<int32_t>(g.size()), -1);
    } else if (fs.blocking != 0) {
      // Packing and blocking read the step's total in the first node's least count.
      add_node(fs.total_tasks, fs.total_tasks, 1, -1);
    } else if (!fs.host_list.empty()) {
      // node_max counts only when the node keyword was given, here or in an earlier step;
      // otherwise each listed machine gets a node. The loop's second bound keeps the index inside
      // the list.
      const size_t nodes = fs.lines.count("node") ? static_cast<size_t>(fs.node_max) : fs.host_list.size();
      for (size_t i = 0; i < nodes && i < fs.host_list.size(); ++i) {
        s->addHostList(string(fs.host_list[i].c_str()));
        // i is the machine's position in the host list built by the line before, so name and node
        // have to be added in step.
        add_node(1, 1, fs.tasks_per_node, static_cast<int32_t>(i));
      }
    } else {
      add_node(fs.node_min, fs.node_max, fs.tasks_per_node, -1);
    }
    // This comes after the nodes were added, because the master task is one of the tasks made
    // there. If masterTask gives null, the setting is skipped.
    if (fs.dstg_node != 0)
      if (Task* master = s->masterTask()) master->set_dstgNode(fs.dstg_node);
    // The step is handed to the job last, when its variables and nodes are complete.
    job->addStep(s);
  }
  return job;
}
