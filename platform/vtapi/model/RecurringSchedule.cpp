// Crontab schedules of recurring reservations.
#include "model/RecurringSchedule.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/VtStream.h"
#include "log/Printer.h"

namespace {

struct FieldRange {
  int lo, hi;
};
// Indexed by field position in the text: minute, hour, day of month, month, weekday. Weekday
// accepts 7 as well as 0, and cvt_string_to_crontab folds the two together.
const FieldRange ranges[5] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 7}};
const char* const day_names[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const month_names[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// Occurrences a schedule numbers at most (a bound on the work of one look-up).
constexpr int MAX_OCCURRENCES = 200000;

// Reads a non-negative decimal number at p (at most 4 digits); -1 when none.
int read_number(const char*& p) {
  if (!isdigit(static_cast<unsigned char>(*p))) return -1;
  int v = 0, digits = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    // Four digits keep v at 9999 or less, so the arithmetic cannot overflow; a fifth digit fails
    // the number.
    if (++digits > 4) return -1;
    v = v * 10 + (*p++ - '0');
  }
  return v;
}

// One field into set (indexes lo..hi); false when it does not parse.
bool parse_field(const std::string& text, int field, bool* set) {
  // Walks a comma-separated list of items, each a star, a value or a range with an optional step.
  // For example "1-10/3" sets 1, 4, 7 and 10. On failure set may already hold some values, so the
  // caller has to discard it.
  const FieldRange r = ranges[field];
  const char* p = text.c_str();
  if (!*p) return false;
  for (;;) {
    int a, b;
    if (*p == '*') {
      a = r.lo, b = r.hi;
      ++p;
    } else {
      a = read_number(p);
      // A missing number arrives as -1, which lies below each field's lower bound, so empty items
      // as in "1,,2" or "1," fail here.
      if (a < r.lo || a > r.hi) return false;
      b = a;
      if (*p == '-') {
        ++p;
        b = read_number(p);
        // Refuses a reversed range such as "5-2", and a missing end, which is -1 and so below a.
        if (b < a || b > r.hi) return false;
      }
    }
    int step = 1;
    if (*p == '/') {
      ++p;
      step = read_number(p);
      // A step of 0 would keep the marking loop from ever advancing.
      if (step < 1) return false;
    }
    for (int v = a; v <= b; v += step) set[v] = true;
    if (*p == '\0') return true;
    if (*p != ',') return false;
    ++p;
  }
}

// Builds the list form the other helpers walk: ascending values ended by -1, hence the extra
// element. Ascending order matters, since next_of takes the first fitting time and field_text
// joins neighbours into ranges. The memory comes from malloc and is released by free_crontab.
int* to_array(const bool* set, int lo, int hi) {
  int n = 0;
  for (int v = lo; v <= hi; ++v) n += set[v];
  int* a = static_cast<int*>(malloc(sizeof(int) * (n + 1)));
  int k = 0;
  for (int v = lo; v <= hi; ++v)
    if (set[v]) a[k++] = v;
  a[k] = -1;
  return a;
}

int count_of(const int* a) {
  int n = 0;
  while (a && a[n] >= 0) ++n;
  return n;
}

bool contains(const int* a, int v) {
  for (int i = 0; a && a[i] >= 0; ++i)
    if (a[i] == v) return true;
  return false;
}

int* copy_array(const int* a) {
  int n = count_of(a);
  int* c = static_cast<int*>(malloc(sizeof(int) * (n + 1)));
  memcpy(c, a, sizeof(int) * n);
  c[n] = -1;
  return c;
}

// A field allows its whole range.
bool full(const int* a, int lo, int hi) { return count_of(a) == hi - lo + 1; }

std::vector<std::string> words_of(const char* text) {
  std::vector<std::string> words;
  std::string w;
  for (const char* p = text ? text : ""; ; ++p) {
    if (*p == '\0' || isspace(static_cast<unsigned char>(*p))) {
      if (!w.empty()) words.push_back(w), w.clear();
      if (*p == '\0') break;
    } else {
      w += *p;
    }
  }
  return words;
}

// Looks at the characters alone; whether the field parses is left to parse_field.
bool crontab_word(const std::string& w) {
  for (char c : w)
    if (!isdigit(static_cast<unsigned char>(c)) && c != '*' && c != ',' && c != '-' && c != '/') return false;
  return !w.empty();
}

// The shortest list form of one field: "*" for its whole range, else values and ranges.
std::string field_text(const int* a, int lo, int hi) {
  if (full(a, lo, hi)) return "*";
  std::string out;
  for (int i = 0; a[i] >= 0;) {
    // Extends j while the values stay consecutive: 1, 2, 3, 5 gives "1-3" and then "5", joined as
    // "1-3,5".
    int j = i;
    while (a[j + 1] >= 0 && a[j + 1] == a[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(a[i]);
    if (j > i) out += "-" + std::to_string(a[j]);
    i = j + 1;
  }
  return out;
}

// Turns local calendar values into seconds since the epoch, letting mktime decide on daylight
// saving. Because mktime normalises impossible dates, the result is compared with what was asked:
// 30 February comes back as a day in March and yields -1.
int64_t local_time(int year, int mon, int mday, int hour, int min) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_isdst = -1;
  time_t v = mktime(&t);
  // A time the clock skips (a daylight saving gap) is no occurrence.
  if (v == static_cast<time_t>(-1) || t.tm_hour != hour || t.tm_min != min || t.tm_mday != mday) return -1;
  return static_cast<int64_t>(v);
}

bool day_matches(const VT_crontab_time* c, int month, int mday, int wday) {
  if (!contains(c->months, month)) return false;
  // When both day fields are restricted, either one is enough: "0 0 13 * 5" matches each 13th and
  // each Friday. When just one is restricted, that one decides.
  bool dom_all = full(c->dom, 1, 31), dow_all = full(c->dow, 0, 6);
  bool dom = contains(c->dom, mday), dow = contains(c->dow, wday);
  if (dom_all && dow_all) return true;
  if (dom_all) return dow;
  if (dow_all) return dom;
  return dom || dow;
}

// The first occurrence of the schedule at or after t within the horizon, -1 none.
int64_t next_of(const VT_crontab_time* c, int64_t t) {
  if (!c || t < 0) return -1;
  // Rounds up to a whole minute, the finest unit a schedule has: 61 becomes 120, while 120 stays.
  if (t % 60) t += 60 - t % 60;
  time_t tt = static_cast<time_t>(t);
  struct tm d;
  if (!localtime_r(&tt, &d)) return -1;
  int year = d.tm_year + 1900, mon = d.tm_mon + 1, mday = d.tm_mday;
  const int days = static_cast<int>(RecurringSchedule::HORIZON / 86400);
  for (int n = 0; n <= days; ++n) {
    // The day's weekday from its local noon (stable across daylight saving changes).
    struct tm noon = {};
    noon.tm_year = year - 1900, noon.tm_mon = mon - 1, noon.tm_mday = mday, noon.tm_hour = 12, noon.tm_isdst = -1;
    if (mktime(&noon) == static_cast<time_t>(-1)) return -1;
    // Takes the date back from mktime, which has carried a day past the month's end into the next
    // month: 32 January becomes 1 February.
    year = noon.tm_year + 1900, mon = noon.tm_mon + 1, mday = noon.tm_mday;
    if (!contains(c->months, mon)) {   // on to the first of the next month
      // Charges the skipped days to n as if the month had 28, so the horizon is not cut short.
      // From day 1 this adds 27 and the loop's own increment makes 28; from day 31 it adds
      // nothing.
      n += 27 - std::min(27, mday - 1);
      mday = 1, ++mon;
      if (mon > 12) mon = 1, ++year;
      continue;
    }
    if (day_matches(c, mon, mday, noon.tm_wday)) {
      // Hours and minutes ascend, so the first time not before t is taken. Times that do not exist
      // that day come back as -1 and fail the comparison, as t is not negative here.
      for (int h = 0; c->hours[h] >= 0; ++h)
        for (int m = 0; c->minutes[m] >= 0; ++m) {
          int64_t v = local_time(year, mon, mday, c->hours[h], c->minutes[m]);
          if (v >= t) return v;
        }
    }
    ++mday;
  }
  return -1;
}

bool in_list(const SimpleVector<int32_t>* list, int v) {
  if (!list) return false;
  for (int i = 0; i < list->size(); ++i)
    if ((*list)[i] == v) return true;
  return false;
}

}  // namespace

// ---- the C form ----

VT_crontab_time* cvt_string_to_crontab(const char* text, int& error) {
  // Sets error to 0 on success, to 1 to 5 for the field that failed, or to 6 when there are not
  // exactly five words. The caller owns the result and releases it with free_crontab.
  std::vector<std::string> words = words_of(text);
  if (words.size() != 5) {
    error = 6;
    return nullptr;
  }
  int* arrays[5] = {};
  for (int f = 0; f < 5; ++f) {
    bool set[60] = {};
    if (!parse_field(words[f], f, set)) {
      // Only the fields before f have arrays yet.
      for (int k = 0; k < f; ++k) free(arrays[k]);
      error = f + 1;
      return nullptr;
    }
    // With "5-7" the set gains 0, and the array built up to 6 becomes 0, 5, 6.
    if (f == 4 && set[7]) set[0] = true;   // 7 is Sunday too
    arrays[f] = to_array(set, ranges[f].lo, f == 4 ? 6 : ranges[f].hi);
  }
  auto* c = static_cast<VT_crontab_time*>(malloc(sizeof(VT_crontab_time)));
  c->minutes = arrays[0], c->hours = arrays[1], c->dom = arrays[2], c->months = arrays[3], c->dow = arrays[4];
  error = 0;
  return c;
}

void free_crontab(VT_crontab_time* c) {
  if (!c) return;
  free(c->minutes), free(c->hours), free(c->dom), free(c->months), free(c->dow);
  free(c);
}

// Copies the five arrays too, so that each copy can be freed on its own.
VT_crontab_time* copy_crontab(const VT_crontab_time* c) {
  if (!c) return nullptr;
  auto* n = static_cast<VT_crontab_time*>(malloc(sizeof(VT_crontab_time)));
  n->minutes = copy_array(c->minutes), n->hours = copy_array(c->hours), n->dom = copy_array(c->dom);
  n->months = copy_array(c->months), n->dow = copy_array(c->dow);
  return n;
}

// Gives one text per set of values, however the schedule was written: "0-59" and "*" both come out
// as "*". checkMismatch depends on this.
string crontab_to_string(const VT_crontab_time* c) {
  if (!c) return string("");
  std::string out = field_text(c->minutes, 0, 59) + " " + field_text(c->hours, 0, 23) + " " +
                    field_text(c->dom, 1, 31) + " " + field_text(c->months, 1, 12) + " " + field_text(c->dow, 0, 6);
  return string(out.c_str());
}

// Returns 1 for a crontab schedule, 0 for a single readable time and -1 for neither. The crontab
// test is by characters in the first five words, so "99 * * * *" gives 1 here and is refused only
// when parsed.
int isRecurringReservation(const char* word) {
  std::vector<std::string> words = words_of(word);
  if (words.empty()) return -1;
  if (words[0].find(':') == std::string::npos && words.size() >= 5) {
    bool cron = true;
    for (int i = 0; i < 5 && cron; ++i) cron = crontab_word(words[i]);
    if (cron) return 1;
  }
  return cvt_time_text(word) >= 0 ? 0 : -1;
}

int parseCmdTimeInput(string& schedule, string& first, const char* word) {
  std::vector<std::string> words = words_of(word);
  // Both outputs keep their values on this failure.
  if (words.size() < 5) return -1;
  std::string s, f;
  for (size_t i = 0; i < words.size(); ++i) {
    // The first five words form the schedule and the rest the first start: "0 8 * * 1 03/15 09:00"
    // splits into "0 8 * * 1" and "03/15 09:00". With five words exactly, first becomes empty.
    std::string& to = i < 5 ? s : f;
    if (!to.empty()) to += " ";
    to += words[i];
  }
  schedule = string(s.c_str());
  first = string(f.c_str());
  return 0;
}

int64_t cvt_time_text(const char* text, int64_t now) {
  std::vector<std::string> words = words_of(text);
  if (words.empty() || words.size() > 2) return -1;
  // A now of zero or less stands for the current clock.
  if (now <= 0) now = static_cast<int64_t>(time(nullptr));
  const std::string& hm = words.back();
  int hour = -1, minute = -1;
  {
    const char* p = hm.c_str();
    hour = read_number(p);
    if (hour < 0 || hour > 23 || *p++ != ':') return -1;
    // Minutes need exactly two digits and nothing after them: "9:05" is read, "9:5" is not. The
    // p[1] test is reached only when p[0] is a digit, so it stays within the string.
    if (!isdigit(static_cast<unsigned char>(p[0])) || !isdigit(static_cast<unsigned char>(p[1])) || p[2]) return -1;
    minute = read_number(p);
    if (minute > 59) return -1;
  }
  time_t tn = static_cast<time_t>(now);
  struct tm today;
  if (!localtime_r(&tn, &today)) return -1;
  int year = today.tm_year + 1900, mon = today.tm_mon + 1, mday = today.tm_mday;
  if (words.size() == 2) {
    const char* p = words[0].c_str();
    mon = read_number(p);
    if (mon < 1 || mon > 12 || *p++ != '/') return -1;
    mday = read_number(p);
    if (mday < 1 || mday > 31) return -1;
    if (*p == '/') {
      ++p;
      const char* start = p;
      int y = read_number(p);
      // The width tells a short year from a full one, which the value cannot: "25" means 2025,
      // while "0025" is the year 25 and fails the range check below.
      int digits = static_cast<int>(p - start);
      if (y < 0 || (digits != 2 && digits != 4)) return -1;
      year = digits == 2 ? 2000 + y : y;
      if (year < 1970 || year > 2100) return -1;
    }
    if (*p) return -1;
    // A time with a date is taken as given, even when it is past; only a bare time of day moves to
    // tomorrow.
    int64_t v = local_time(year, mon, mday, hour, minute);
    return v;
  }
  int64_t v = local_time(year, mon, mday, hour, minute);
  // Compared with the start of the current minute: at 10:30:40 the time 10:30 still means today,
  // and 10:29 means tomorrow.
  if (v >= 0 && v < now - now % 60) {   // a time of day already past: tomorrow
    struct tm t = {};
    t.tm_year = year - 1900, t.tm_mon = mon - 1, t.tm_mday = mday + 1, t.tm_hour = 12, t.tm_isdst = -1;
    // Normalises mday + 1 across a month or year end; noon keeps the date clear of clock changes.
    mktime(&t);
    v = local_time(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, hour, minute);
  }
  return v;
}

int64_t cvt_dateTime_to_utc(const char* text, const char* cmd) {
  int64_t v = cvt_time_text(text);
  if (v < 0)
    dprintfx(D_RESERVATION, "%s: \"%s\" is not a time of the form [mm/dd[/[cc]yy] ]HH:MM.\n", cmd ? cmd : "",
             text ? text : "");
  return v;
}

// Returns 0 when the time falls on the schedule, 1 when it does not, and -1 when there is no
// schedule or the time cannot be read.
int compareFirstOccurrence(const char* first, const VT_crontab_time* schedule) {
  if (!schedule) return -1;
  int64_t t = cvt_time_text(first);
  if (t < 0) return -1;
  time_t tt = static_cast<time_t>(t);
  struct tm d;
  if (!localtime_r(&tt, &d)) return -1;
  bool at = contains(schedule->minutes, d.tm_min) && contains(schedule->hours, d.tm_hour) &&
            day_matches(schedule, d.tm_mon + 1, d.tm_mday, d.tm_wday);
  return at ? 0 : 1;
}

// ---- RecurringSchedule ----

RecurringSchedule::RecurringSchedule() = default;

RecurringSchedule::RecurringSchedule(const string& crontab, int64_t first_start) { set(crontab, first_start); }

// Assignment frees _cron before replacing it, so the member has to start out null.
RecurringSchedule::RecurringSchedule(const RecurringSchedule& o) { *this = o; }

RecurringSchedule& RecurringSchedule::operator=(const RecurringSchedule& o) {
  if (this == &o) return *this;
  std::vector<int64_t> starts;
  bool exhausted;
  {
    // The source's cache is copied out and its lock released before this object's lock is taken.
    // Holding both could deadlock two threads that assign the objects to each other. The locks
    // cover the cache alone, not the crontab, first start or anchor.
    std::lock_guard<std::mutex> g(o._cache_lock);
    starts = o._starts;
    exhausted = o._exhausted;
  }
  free_crontab(_cron);
  _text = o._text;
  _cron = copy_crontab(o._cron);
  _first = o._first;
  _anchor = o._anchor;
  std::lock_guard<std::mutex> g(_cache_lock);
  _starts = std::move(starts);
  _exhausted = exhausted;
  return *this;
}

RecurringSchedule::~RecurringSchedule() { free_crontab(_cron); }

int RecurringSchedule::set(const string& crontab, int64_t first_start) {
  int error = 0;
  VT_crontab_time* c = cvt_string_to_crontab(crontab.c_str(), error);
  // The new text is parsed before anything is released, so a bad one leaves the current schedule
  // whole.
  if (!c) return error;
  free_crontab(_cron);
  _cron = c;
  _text = crontab;
  _anchor = 0;
  // The first start becomes the earliest occurrence at or after the one given. For a date that
  // never comes, such as 30 February, _first is -1 and set still returns 0.
  _first = next_of(_cron, first_start < 0 ? 0 : first_start);
  std::lock_guard<std::mutex> g(_cache_lock);
  // The cached starts belong to the previous schedule and would give wrong positions for this one.
  _starts.clear();
  _exhausted = _first < 0;
  return 0;
}

// Works from the crontab alone and may return a time before _first; nextOccurrence adds that lower
// bound.
int64_t RecurringSchedule::nextFrom(int64_t t) const { return next_of(_cron, t); }

// Grows the cache until it holds position index or the schedule runs out. The caller must hold
// _cache_lock. Entry k is the k-th occurrence counted from _first, in ascending order.
void RecurringSchedule::extendTo(int index) const {
  if (!_cron || _first < 0) return;
  if (_starts.empty()) _starts.push_back(_first);
  while (static_cast<int>(_starts.size()) <= index && !_exhausted) {
    if (static_cast<int>(_starts.size()) >= MAX_OCCURRENCES) {
      _exhausted = true;
      break;
    }
    // Searching from a minute later steps past the last start itself, which next_of would
    // otherwise return again.
    int64_t n = nextFrom(_starts.back() + 60);
    if (n < 0)
      _exhausted = true;
    else
      _starts.push_back(n);
  }
}

// k counts from zero and must not be negative; timeAtIndex checks for that before it subtracts the
// anchor.
int64_t RecurringSchedule::startAt(int k) const {
  std::lock_guard<std::mutex> g(_cache_lock);
  extendTo(k);
  return k < static_cast<int>(_starts.size()) ? _starts[k] : -1;
}

int RecurringSchedule::positionOf(int64_t t, bool after, bool& exact) const {
  std::lock_guard<std::mutex> g(_cache_lock);
  extendTo(0);
  exact = false;
  if (_starts.empty()) return 0;
  while (_starts.back() <= t && !_exhausted) extendTo(static_cast<int>(_starts.size()));
  // The cache now reaches beyond t unless the schedule has run out. With starts 60, 120, 180 and t
  // 120, after gives 2 (starts up to and including t) and otherwise 1 (starts before t). exact can
  // be true only when after is false, since the upper bound lies past t.
  auto it = after ? std::upper_bound(_starts.begin(), _starts.end(), t) : std::lower_bound(_starts.begin(), _starts.end(), t);
  exact = it != _starts.end() && *it == t;
  return static_cast<int>(it - _starts.begin());
}

// Indexes begin at _anchor: with an anchor of 5, index 5 is _first and index 7 the third
// occurrence.
int64_t RecurringSchedule::timeAtIndex(int index) const {
  if (!_cron || _first < 0 || index < _anchor) return -1;
  return startAt(index - _anchor);
}

// Only the exact start of an occurrence has an index; a time in between gives -1.
int RecurringSchedule::indexAtTime(int64_t t) const {
  if (!_cron || _first < 0 || t < _first) return -1;
  bool exact = false;
  int k = positionOf(t, false, exact);
  return exact ? _anchor + k : -1;
}

int64_t RecurringSchedule::nextOccurrence(int64_t t) const {
  if (!_cron || _first < 0) return -1;
  if (t <= _first) return _first;
  return nextFrom(t);
}

// Renumbers the occurrences without moving them; the cache stays valid because it is kept by
// position, not by index.
void RecurringSchedule::backOffFirst(int index) { _anchor = index < 0 ? 0 : index; }

int RecurringSchedule::getFirstIncludeInterruptID(int64_t begin, int64_t expiration, int64_t duration) const {
  // Finds the first occurrence still running at begin. With a duration of 3600, one that started
  // exactly 3600 seconds earlier has just ended, and the + 1 leaves it out.
  int64_t s = nextOccurrence(begin - (duration > 0 ? duration : 0) + 1);
  if (s < 0 || (expiration != -1 && s > expiration)) return -1;
  return indexAtTime(s);
}

int RecurringSchedule::getLastInterruptID(int64_t end, int64_t expiration, int64_t setup) const {
  if (!_cron || _first < 0) return -1;
  // Setup comes before a start, so an occurrence starting up to setup seconds after end already
  // reaches into the interval.
  int64_t limit = end + (setup > 0 ? setup : 0);
  if (expiration != -1 && expiration < limit) limit = expiration;
  if (limit < _first) return -1;
  bool exact = false;
  // Counts the starts up to the limit and steps back to the last of them; the check against _first
  // ensures there is at least one.
  return _anchor + positionOf(limit, true, exact) - 1;
}

bool RecurringSchedule::isInterruptRecurringReservation(int64_t begin, int64_t end, int64_t expiration,
                                                        int64_t duration, int64_t setup,
                                                        const SimpleVector<int32_t>* skip) const {
  int64_t s = nextOccurrence(begin - (duration > 0 ? duration : 0) + 1);
  for (int n = 0; s >= 0 && n < MAX_OCCURRENCES; ++n) {
    // Starts ascend, so once one lies too late, the later ones do too.
    if (s - setup > end || (expiration != -1 && s > expiration)) return false;
    // The skip list holds occurrence indexes, anchor included, not times; a skipped occurrence
    // does not end the search.
    if (!in_list(skip, indexAtTime(s))) return true;
    s = nextFrom(s + 60);
  }
  return false;
}

int RecurringSchedule::period() const {
  if (!_cron) return -1;
  // Tested from the longest cycle down: 3 for restricted months, 2 for days of the month, 1 for
  // weekdays, 0 for daily. A schedule restricting both months and weekdays therefore gives 3.
  if (!full(_cron->months, 1, 12)) return 3;
  if (!full(_cron->dom, 1, 31)) return 2;
  if (!full(_cron->dow, 0, 6)) return 1;
  return 0;
}

int RecurringSchedule::calcOccurrenceNumInOnePeriod() const {
  int p = period();
  if (p < 0 || _first < 0) return 0;
  time_t tf = static_cast<time_t>(_first);
  struct tm d;
  if (!localtime_r(&tf, &d)) return 0;
  if (p == 0) d.tm_mday += 1;
  else if (p == 1) d.tm_mday += 7;
  else if (p == 2) d.tm_mon += 1;
  else d.tm_year += 1;
  // Lets mktime settle daylight saving anew, so the period ends at the same wall-clock time it
  // began.
  d.tm_isdst = -1;
  int64_t end = static_cast<int64_t>(mktime(&d));
  int n = 0;
  // The end is exclusive: a daily schedule at 08:00 and 20:00 counts 2, as the next day's 08:00
  // belongs to the following period.
  for (int64_t s = _first; s >= 0 && s < end && n < MAX_OCCURRENCES; s = nextFrom(s + 60)) ++n;
  return n;
}

string RecurringSchedule::timesOfTheDay() const {
  std::string out;
  if (!_cron) return string("");
  // Pairs each hour with each minute: hours 8 and 20 with minutes 0 and 30 give "08:00, 08:30,
  // 20:00, 20:30".
  for (int h = 0; _cron->hours[h] >= 0; ++h)
    for (int m = 0; _cron->minutes[m] >= 0; ++m) {
      char buf[16];
      snprintf(buf, sizeof buf, "%02d:%02d", _cron->hours[h], _cron->minutes[m]);
      if (!out.empty()) out += ", ";
      out += buf;
    }
  return string(out.c_str());
}

string RecurringSchedule::daysOfTheWeek() const {
  std::string out;
  // An empty text covers both no schedule and no restriction on weekdays.
  if (!_cron || full(_cron->dow, 0, 6)) return string("");
  for (int i = 0; _cron->dow[i] >= 0; ++i) out += (out.empty() ? "" : ", ") + std::string(day_names[_cron->dow[i]]);
  return string(out.c_str());
}

string RecurringSchedule::daysOfTheMonth() const {
  std::string out;
  if (!_cron || full(_cron->dom, 1, 31)) return string("");
  for (int i = 0; _cron->dom[i] >= 0; ++i) out += (out.empty() ? "" : ", ") + std::to_string(_cron->dom[i]);
  return string(out.c_str());
}

string RecurringSchedule::months() const {
  std::string out;
  if (!_cron || full(_cron->months, 1, 12)) return string("");
  for (int i = 0; _cron->months[i] >= 0; ++i)
    out += (out.empty() ? "" : ", ") + std::string(month_names[_cron->months[i] - 1]);
  return string(out.c_str());
}

int RecurringSchedule::route(VtStream& s) {
  // Locals serve both directions, and a read that breaks off midway leaves the schedule unchanged.
  string text = _text;
  int64_t first = _first;
  int anchor = _anchor;
  if (!s.route(text) || !s.route(first) || !s.route(anchor)) return 0;
  if (!s.decoding()) return 1;
  // An empty text is how an object without a schedule travels; reading it clears this one.
  if (text.empty()) {
    free_crontab(_cron);
    _cron = nullptr;
    _text = "";
    _first = -1;
    _anchor = 0;
    std::lock_guard<std::mutex> g(_cache_lock);
    _starts.clear();
    _exhausted = false;
    return 1;
  }
  // The anchor is checked first so that a negative one changes nothing, and stored after set,
  // which resets it to 0.
  if (anchor < 0 || set(text, first) != 0) return 0;
  _anchor = anchor;
  return 1;
}

bool RecurringSchedule::dayMatches(int, int month, int mday, int wday) const {
  return _cron && day_matches(_cron, month, mday, wday);
}

// ---- comparisons of two schedules ----

bool checkHourOverlap(const RecurringSchedule& a, int64_t setup_a, int64_t duration_a, const RecurringSchedule& b,
                      int64_t setup_b, int64_t duration_b) {
  const VT_crontab_time* ca = a.cron();
  const VT_crontab_time* cb = b.cron();
  // Without a schedule to compare, the answer is the cautious one: an overlap.
  if (!ca || !cb) return true;
  const int64_t day = 86400;
  int64_t len_a = std::max<int64_t>(0, setup_a) + std::max<int64_t>(0, duration_a);
  int64_t len_b = std::max<int64_t>(0, setup_b) + std::max<int64_t>(0, duration_b);
  // A window of a whole day or more covers each time of day, so it meets the other whatever the
  // hours.
  if (len_a >= day || len_b >= day) return true;
  // Window starts as seconds of the day, setup included. The double modulo wraps negatives: 00:10
  // with 1800 seconds of setup is -1200, which becomes 85200, or 23:40. Dates and weekdays play no
  // part in this comparison.
  std::vector<int64_t> starts_a, starts_b;
  for (int h = 0; ca->hours[h] >= 0; ++h)
    for (int m = 0; ca->minutes[m] >= 0; ++m)
      starts_a.push_back(((ca->hours[h] * 3600 + ca->minutes[m] * 60 - std::max<int64_t>(0, setup_a)) % day + day) % day);
  for (int h = 0; cb->hours[h] >= 0; ++h)
    for (int m = 0; cb->minutes[m] >= 0; ++m)
      starts_b.push_back(((cb->hours[h] * 3600 + cb->minutes[m] * 60 - std::max<int64_t>(0, setup_b)) % day + day) % day);
  // Two windows on the day's circle meet when either begins inside the other.
  for (int64_t x : starts_a)
    for (int64_t y : starts_b) {
      // With x at 85200 and y at 600, y - x wraps to 1800, so a window of 3600 seconds from x
      // reaches y across midnight.
      if (((x - y) % day + day) % day < len_b) return true;
      if (((y - x) % day + day) % day < len_a) return true;
    }
  return false;
}

bool checkMismatch(const RecurringSchedule& other, const RecurringSchedule& schedule) {
  // Only the allowed values are compared, not the first start or the anchor; two objects without a
  // schedule count as matching.
  return strcmpx(crontab_to_string(other.cron()).c_str(), crontab_to_string(schedule.cron()).c_str()) != 0;
}
