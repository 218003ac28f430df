// RecurringSchedule: the occurrences of a recurring reservation, given by a crontab form
// ('minute hour day_of_month month day_of_week') and the start of the first occurrence.
// Occurrences are numbered 0, 1, 2 ... from the first; times are seconds since the epoch,
// crontab fields are read in local time. When both the day of the month and the day of the
// week are restricted, a day matches either (the usual crontab rule).
//
// Also the crontab helpers of the reservation commands: the C form VT_crontab_time and its
// conversion from text (cvt_string_to_crontab), the split of a -t word into schedule and
// first occurrence (parseCmdTimeInput) and the classification of a -t word
// (isRecurringReservation).
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/SimpleVector.h"
#include "core/string.h"

class VtStream;

// The C form of a crontab schedule: each member an array of the values it allows, in
// ascending order and ended by -1 ("*" lists the whole range). minutes 0-59, hours 0-23,
// dom 1-31, months 1-12, dow 0-6 (0 Sunday; 7 in the text also means Sunday).
struct VT_crontab_time {
  int* minutes;
  int* hours;
  int* dom;
  int* months;
  int* dow;
};

// Converts a crontab text (five fields separated by blanks; each field "*", a number, a
// range a-b, a step (*/n, a-b/n) or a comma list of those). On success error is 0 and a new
// schedule is returned (free it with free_crontab); otherwise error is nonzero (the number
// of the field at fault, 1 to 5, or 6 for a wrong number of fields) and null is returned.
VT_crontab_time* cvt_string_to_crontab(const char* text, int& error);
void free_crontab(VT_crontab_time* schedule);
// A copy of the schedule (null for null); free it with free_crontab.
VT_crontab_time* copy_crontab(const VT_crontab_time* schedule);
// The text form of the schedule, each field in its shortest list form ("*" for a whole
// range); cvt_string_to_crontab of it gives the same schedule.
string crontab_to_string(const VT_crontab_time* schedule);

// Classifies a -t word: 0 a one-time start ("[mm/dd[/[cc]yy] ]HH:MM"), 1 a crontab
// schedule (optionally followed by a first-occurrence date and time), -1 neither.
int isRecurringReservation(const char* word);
// Splits a recurring -t word into its five crontab fields (schedule, joined by one blank)
// and the rest of the word (first, the first occurrence's date and time, maybe empty).
// 0 on success; -1 when the word holds fewer than five fields.
int parseCmdTimeInput(string& schedule, string& first, const char* word);
// 0 when the first-occurrence time text ("[mm/dd[/[cc]yy] ]HH:MM", local time) names a
// time at which the schedule has an occurrence; 1 when it does not; -1 when the text is not
// a time or the schedule is null.
int compareFirstOccurrence(const char* first, const VT_crontab_time* schedule);
// Seconds since the epoch of a time text "[mm/dd[/[cc]yy] ]HH:MM" (local time; without a
// date the next such time from now, today or tomorrow); -1 when the text is not a time.
int64_t cvt_time_text(const char* text, int64_t now = 0);
// The same for a command (cmd names it in the debug log): -1 when the text is not a time.
int64_t cvt_dateTime_to_utc(const char* text, const char* cmd);

class RecurringSchedule {
 public:
  // How far the search for an occurrence reaches past its starting point.
  static constexpr int64_t HORIZON = 30LL * 366 * 86400;

  RecurringSchedule();
  // A schedule of the crontab text whose occurrence 0 is the first occurrence at or after
  // first_start. valid() is false when the text does not convert.
  RecurringSchedule(const string& crontab, int64_t first_start);
  RecurringSchedule(const RecurringSchedule& other);
  RecurringSchedule& operator=(const RecurringSchedule& other);
  ~RecurringSchedule();

  // Replaces the schedule: 0 on success, the conversion's error otherwise (the schedule is
  // left as it was).
  int set(const string& crontab, int64_t first_start);
  bool valid() const { return _cron != nullptr; }
  const string& crontab() const { return _text; }
  const VT_crontab_time* cron() const { return _cron; }
  int64_t firstStart() const { return _first; }
  int anchor() const { return _anchor; }

  // Start of occurrence index, -1 when there is none (negative index, below the anchor of
  // backOffFirst, or no occurrence within the horizon).
  int64_t timeAtIndex(int index) const;
  // Index of the occurrence that starts at t, -1 when none does.
  int indexAtTime(int64_t t) const;
  // Start of the first occurrence at or after t (never before occurrence 0), -1 when none.
  int64_t nextOccurrence(int64_t t) const;
  // Numbers the occurrences so that the current occurrence 0 becomes occurrence index
  // (the occurrences keep their times; indexes below it have none).
  void backOffFirst(int index);

  // Index of the first occurrence whose window [start, start + duration) has not ended at
  // begin (start + duration > begin) and that does not start after a set expiration (-1
  // none); -1 when there is none.
  int getFirstIncludeInterruptID(int64_t begin, int64_t expiration, int64_t duration) const;
  int getFirstIncludeInterruptID(int64_t begin, int64_t duration) const {
    return getFirstIncludeInterruptID(begin, -1, duration);
  }
  // Index of the last occurrence whose setup (start - setup) is not after end and that does
  // not start after a set expiration; -1 when there is none.
  int getLastInterruptID(int64_t end, int64_t expiration, int64_t setup) const;
  int getLastInterruptID(int64_t end) const { return getLastInterruptID(end, -1, 0); }
  // Whether some occurrence's window [start - setup, start + duration) meets [begin, end]
  // (occurrences starting after a set expiration and those listed in skip do not count).
  bool isInterruptRecurringReservation(int64_t begin, int64_t end, int64_t expiration, int64_t duration,
                                       int64_t setup, const SimpleVector<int32_t>* skip = nullptr) const;

  // 0 daily (only times), 1 weekly (days of the week), 2 monthly (days of the month),
  // 3 yearly (months restricted); -1 without a schedule.
  int period() const;
  // Number of occurrences in one period, counted from occurrence 0.
  int calcOccurrenceNumInOnePeriod() const;
  // Wording of the schedule for listings: "10:00, 14:30"; "Monday, Friday";
  // "1, 15"; "January, July". Empty when the field is not restricted.
  string timesOfTheDay() const;
  string daysOfTheWeek() const;
  string daysOfTheMonth() const;
  string months() const;

  // The schedule as it travels inside a reservation: crontab text, first start, anchor.
  int route(VtStream& s);

 private:
  // Whether day d (local midnight of it) is a day of the schedule.
  bool dayMatches(int year, int month, int mday, int wday) const;
  // First occurrence at or after t with no bound below, -1 none within the horizon.
  int64_t nextFrom(int64_t t) const;
  // Fills the cache up to index (or the horizon); the caller holds _cache_lock.
  void extendTo(int index) const;
  // Under _cache_lock: the start of cached occurrence k (relative to the anchor), -1 none;
  // the position of t among the cached starts (lower bound, or upper bound when after),
  // the cache extended past t first.
  int64_t startAt(int k) const;
  int positionOf(int64_t t, bool after, bool& exact) const;

  string _text;
  VT_crontab_time* _cron = nullptr;
  int64_t _first = -1;    // start of occurrence 0 (the anchor's occurrence)
  int32_t _anchor = 0;    // index of the first occurrence (backOffFirst)
  // The cache of starts of occurrences _anchor + i, filled on demand by readers that may
  // run side by side (under a reservation's read lock), so it has its own lock.
  mutable std::mutex _cache_lock;
  mutable std::vector<int64_t> _starts;
  mutable bool _exhausted = false;         // no occurrence past the cache
};

// False when two recurring schedules can never meet within a day: the daily windows
// [time - setup, time + duration) of one never meet those of the other. True otherwise.
bool checkHourOverlap(const RecurringSchedule& a, int64_t setup_a, int64_t duration_a, const RecurringSchedule& b,
                      int64_t setup_b, int64_t duration_b);
// True when the two schedules differ in their crontab form (their occurrences do not repeat
// together, so a bounded walk of both cannot prove that they never meet).
bool checkMismatch(const RecurringSchedule& other, const RecurringSchedule& schedule);
