// Crontab schedules: conversion, occurrence numbering and the searches over occurrences, in UTC.
#include "model/RecurringSchedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// 2030-01-01 00:00:00 UTC, a Tuesday.
constexpr int64_t JAN1 = 1893456000;
// Adding D steps exactly one calendar day only because the fixture pins the time zone to UTC,
// which has no daylight saving changes.
constexpr int64_t H = 3600, D = 86400;

// Crontab fields are read in local time, so each test runs with TZ set to UTC and the expected
// values can be written as plain offsets from JAN1. The zone belongs to the whole process, so
// TearDown puts back what was there, including the case of no TZ.
class RecurringScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The value is copied before setenv, because the pointer getenv returns may no longer be valid
    // once the environment changes.
    if (tz) saved = tz, had_tz = true;
    setenv("TZ", "UTC", 1);
    // The C library takes up the new TZ at tzset; localtime_r, for one, need not look at the
    // variable again by itself.
    tzset();
  }
  void TearDown() override {
    if (had_tz)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string saved;
  bool had_tz = false;
};

// Rows that convert are compared through crontab_to_string, which shows ranges and steps spelled
// out: 9-17/2 becomes 9,11,13,15,17, and 0-6 for the day of the week becomes "*". Failing rows
// carry no normal form, and a wrong number of fields is 6 whether there are too few or too many.
TEST_F(RecurringScheduleTest, ConversionNamesTheFieldAtFault) {
  struct Row {
    const char* text;
    int error;
    const char* normal;   // crontab_to_string of the result
  } rows[] = {
      {"0 10 * * *", 0, "0 10 * * *"},
      {"0,30 9-17/2 1,15 * 1-5", 0, "0,30 9,11,13,15,17 1,15 * 1-5"},
      {"0 10 * * 7", 0, "0 10 * * 0"},
      {"*/15 0 1 1 0-6", 0, "0,15,30,45 0 1 1 *"},
      {"0 10 * *", 6, nullptr},
      {"0 10 * * * *", 6, nullptr},
      {"", 6, nullptr},
      {"60 * * * *", 1, nullptr},
      {"*/0 * * * *", 1, nullptr},
      {"5-1 * * * *", 1, nullptr},
      {"1- * * * *", 1, nullptr},
      {"a * * * *", 1, nullptr},
      {"* 24 * * *", 2, nullptr},
      {"* * 0 * *", 3, nullptr},
      {"* * 32 * *", 3, nullptr},
      {"* * * 13 *", 4, nullptr},
      {"* * * * 8", 5, nullptr},
      {"* * * * 1,,2", 5, nullptr},
  };
  for (const Row& r : rows) {
    // Starting from -1 shows that a successful conversion writes the 0 itself.
    int error = -1;
    VT_crontab_time* c = cvt_string_to_crontab(r.text, error);
    EXPECT_EQ(error, r.error) << r.text;
    EXPECT_EQ(c != nullptr, r.error == 0) << r.text;
    if (c) {
      EXPECT_STREQ(crontab_to_string(c).c_str(), r.normal) << r.text;
    }
    // Failing rows arrive here with null, so free_crontab has to accept it.
    free_crontab(c);
  }
}

// With the daily 10:00 schedule, occurrence i lies at JAN1 + i days + 10 hours, which makes each
// expected value easy to check by hand.
TEST_F(RecurringScheduleTest, OccurrencesAreNumberedFromTheFirstStart) {
  RecurringSchedule s(string("0 10 * * *"), JAN1);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(s.timeAtIndex(0), JAN1 + 10 * H);
  EXPECT_EQ(s.timeAtIndex(3), JAN1 + 3 * D + 10 * H);
  EXPECT_EQ(s.timeAtIndex(-1), -1);
  EXPECT_EQ(s.indexAtTime(JAN1 + D + 10 * H), 1);
  // Only an exact start has an index; a minute into occurrence 1 gives -1, not 1.
  EXPECT_EQ(s.indexAtTime(JAN1 + D + 10 * H + 60), -1);
  EXPECT_EQ(s.indexAtTime(JAN1), -1);
  // At or after t; never before occurrence 0.
  EXPECT_EQ(s.nextOccurrence(JAN1 + D + 10 * H), JAN1 + D + 10 * H);
  EXPECT_EQ(s.nextOccurrence(JAN1 + D + 10 * H + 1), JAN1 + 2 * D + 10 * H);
  EXPECT_EQ(s.nextOccurrence(0), JAN1 + 10 * H);

  // A first start after the day's time begins with the next day.
  RecurringSchedule late(string("0 10 * * *"), JAN1 + 11 * H);
  EXPECT_EQ(late.timeAtIndex(0), JAN1 + D + 10 * H);

  // Renumbered: the first occurrence becomes index 5.
  s.backOffFirst(5);
  // The times stay and only the numbers move: January 1 at 10:00 is now 5, January 2 is 6, and 4
  // has no occurrence although it was valid before the call.
  EXPECT_EQ(s.timeAtIndex(5), JAN1 + 10 * H);
  EXPECT_EQ(s.timeAtIndex(4), -1);
  EXPECT_EQ(s.indexAtTime(JAN1 + D + 10 * H), 6);

  // Copies keep their numbering.
  RecurringSchedule copy = s;
  EXPECT_EQ(copy.timeAtIndex(6), JAN1 + D + 10 * H);
}

TEST_F(RecurringScheduleTest, DayOfMonthAndDayOfWeekMatchEither) {
  // The 13th, or any Friday; 2030-01-04 is the first Friday, the 13th a Sunday.
  RecurringSchedule s(string("0 0 13 * 5"), JAN1);
  // The day offsets 3, 10, 12 and 17 are January 4, 11, 13 and 18: three Fridays with the 13th
  // between them. If both fields had to match, none of these days would qualify.
  EXPECT_EQ(s.timeAtIndex(0), JAN1 + 3 * D);
  EXPECT_EQ(s.timeAtIndex(1), JAN1 + 10 * D);
  EXPECT_EQ(s.timeAtIndex(2), JAN1 + 12 * D);
  EXPECT_EQ(s.timeAtIndex(3), JAN1 + 17 * D);
  // A date that never comes: a valid schedule without occurrences.
  RecurringSchedule never(string("0 0 31 2 *"), JAN1);
  // valid() says only that the text converted. The search for February 31 gives up at HORIZON, so
  // each lookup answers -1 instead of running on.
  EXPECT_TRUE(never.valid());
  EXPECT_EQ(never.timeAtIndex(0), -1);
  EXPECT_EQ(never.nextOccurrence(JAN1), -1);
  EXPECT_EQ(never.getFirstIncludeInterruptID(JAN1, -1, H), -1);
}

// The rows sit on the borders of the windows. Occurrence 1 lasting two hours has ended at o1 + 2
// h, so the first one still open there is 2; an expiration equal to a start still admits that
// start, while one before it does not.
TEST_F(RecurringScheduleTest, OccurrencesMeetingAWindow) {
  RecurringSchedule s(string("0 10 * * *"), JAN1);   // occurrence i at JAN1 + i days + 10 h
  const int64_t o1 = JAN1 + D + 10 * H, o2 = o1 + D;
  struct Row {
    const char* what;
    int64_t begin, expiration, duration;
    int first;
  } firsts[] = {
      {"inside occurrence 1", o1 + H, -1, 2 * H, 1},
      {"at occurrence 1's end", o1 + 2 * H, -1, 2 * H, 2},
      {"before every occurrence", 0, -1, H, 0},
      {"next one after the expiration", o1 + 3 * H, o1 + H, H, -1},
      {"expiration on the next start", o1 + 3 * H, o2, H, 2},
  };
  for (const Row& r : firsts)
    EXPECT_EQ(s.getFirstIncludeInterruptID(r.begin, r.expiration, r.duration), r.first) << r.what;
  // With a set-up of 600 seconds occurrence 2 begins to count at o2 - 600, which is included; one
  // second earlier the answer is still 1.
  struct Last {
    const char* what;
    int64_t end, expiration, setup;
    int last;
  } lasts[] = {
      {"just before occurrence 2's set-up", o2 - 601, -1, 600, 1},
      {"at occurrence 2's set-up", o2 - 600, -1, 600, 2},
      {"the expiration cuts", o2 + 5 * D, o2, 0, 2},
      {"before occurrence 0", JAN1, -1, 0, -1},
  };
  for (const Last& r : lasts) EXPECT_EQ(s.getLastInterruptID(r.end, r.expiration, r.setup), r.last) << r.what;

  SimpleVector<int32_t> skip(0, 5);
  EXPECT_TRUE(s.isInterruptRecurringReservation(o1 + H, o1 + 2 * H, -1, 2 * H, 0));
  // Occurrence 1 ended at o1 + 2 h and occurrence 2 starts a day after o1, so the asked span falls
  // in the gap.
  EXPECT_FALSE(s.isInterruptRecurringReservation(o1 + 3 * H, o1 + 5 * H, -1, 2 * H, 0));
  // The set-up lead widens the window back.
  EXPECT_TRUE(s.isInterruptRecurringReservation(o1 - 2 * H, o1 - H, -1, 2 * H, 2 * H));
  skip.insert(1);
  // The same span met occurrence 1 above; with 1 in the skip list nothing else reaches it. In the
  // next check the expiration is the start of occurrence 0, which shuts out occurrence 1 as well.
  EXPECT_FALSE(s.isInterruptRecurringReservation(o1 + H, o1 + 2 * H, -1, 2 * H, 0, &skip));
  EXPECT_FALSE(s.isInterruptRecurringReservation(o1 + H, o1 + 2 * H, o1 - D, 2 * H, 0));
}

// The count per period multiplies times by days, and by months for a yearly schedule: two times on
// each day give 2, one time on Monday and Wednesday gives 2, and one time on the 1st of January
// and July gives 2.
TEST_F(RecurringScheduleTest, PeriodsAndTheirWording) {
  struct Row {
    const char* text;
    int period, per_period;
    const char *times, *week, *month_days, *months;
  } rows[] = {
      {"0 10,14 * * *", 0, 2, "10:00, 14:00", "", "", ""},
      {"30 9 * * 1,3", 1, 2, "09:30", "Monday, Wednesday", "", ""},
      {"0 9 1,15 * *", 2, 2, "09:00", "", "1, 15", ""},
      {"0 9 1 1,7 *", 3, 2, "09:00", "", "1", "January, July"},
  };
  for (const Row& r : rows) {
    RecurringSchedule s(string(r.text), JAN1);
    EXPECT_EQ(s.period(), r.period) << r.text;
    EXPECT_EQ(s.calcOccurrenceNumInOnePeriod(), r.per_period) << r.text;
    EXPECT_STREQ(s.timesOfTheDay().c_str(), r.times) << r.text;
    EXPECT_STREQ(s.daysOfTheWeek().c_str(), r.week) << r.text;
    EXPECT_STREQ(s.daysOfTheMonth().c_str(), r.month_days) << r.text;
    EXPECT_STREQ(s.months().c_str(), r.months) << r.text;
  }
  EXPECT_EQ(RecurringSchedule().period(), -1);
}

TEST_F(RecurringScheduleTest, TwoSchedulesMeetWithinADay) {
  RecurringSchedule ten(string("0 10 * * *"), JAN1), half(string("30 10 * * *"), JAN1),
      noon(string("0 12 * * *"), JAN1), late(string("30 23 * * *"), JAN1), midnight(string("0 0 * * *"), JAN1);
  EXPECT_TRUE(checkHourOverlap(ten, 0, H, half, 0, H));
  EXPECT_FALSE(checkHourOverlap(ten, 0, H, noon, 0, H));
  EXPECT_TRUE(checkHourOverlap(ten, 0, H, noon, 2 * H, H));   // noon's set-up begins at 10:00
  // The 23:30 window runs to 00:30 of the next day and so meets the one from 00:00 to 01:00;
  // windows compared without wrapping at midnight would miss it.
  EXPECT_TRUE(checkHourOverlap(late, 0, H, midnight, 0, H));  // across midnight
  EXPECT_TRUE(checkHourOverlap(ten, 0, D, noon, 0, 60));      // a day long meets everything

  RecurringSchedule sunday7(string("0 10 * * 7"), JAN1), sunday0(string("0 10 * * 0"), JAN1);
  // Day 7 and day 0 convert to the same Sunday, so the comparison must work on the converted
  // values and not on the text.
  EXPECT_FALSE(checkMismatch(sunday7, sunday0));
  EXPECT_TRUE(checkMismatch(ten, noon));
}

// Readers side by side (a reservation's read lock) fill the one cache of starts.
TEST_F(RecurringScheduleTest, ReadersSideBySideAgree) {
  // Starts are 20 minutes apart, hence occurrence i at JAN1 + i * 1200.
  RecurringSchedule s(string("0,20,40 * * * *"), JAN1);
  std::vector<std::thread> readers;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&s, &wrong, t] {
      // Threads 0 and 3 ask for the same multiples of 3 and the other two for the indexes between,
      // so the readers extend and search the cache over the same stretch. Each thread counts only
      // in its own element of wrong, which needs no lock.
      for (int i = t; i < 3000; i += 3) {
        if (s.timeAtIndex(i) != JAN1 + i * 1200) ++wrong[t];
        if (s.indexAtTime(JAN1 + i * 1200) != i) ++wrong[t];
      }
    });
  for (std::thread& r : readers) r.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

TEST_F(RecurringScheduleTest, CommandTimeWords) {
  // A fixed now keeps the results independent of the clock: 13:30 is still to come today, 11:00
  // has passed and moves to tomorrow.
  const int64_t now = JAN1 + 12 * H;   // 12:00
  EXPECT_EQ(cvt_time_text("13:30", now), JAN1 + 13 * H + 30 * 60);
  EXPECT_EQ(cvt_time_text("11:00", now), JAN1 + D + 11 * H);   // past today: tomorrow
  EXPECT_EQ(cvt_time_text("12/31/2030 23:00", now), JAN1 + 364 * D + 23 * H);
  EXPECT_EQ(cvt_time_text("12/31/30 23:00", now), JAN1 + 364 * D + 23 * H);
  // February 3 is 31 + 2 = 33 days after January 1; without a year the date falls in the year of
  // now.
  EXPECT_EQ(cvt_time_text("02/03 08:00", now), JAN1 + 33 * D + 8 * H);
  for (const char* bad : {"", "25:00", "10:60", "10:5", "13/01 10:00", "1/2/345 10:00", "10:00 11:00 x", "x"})
    EXPECT_EQ(cvt_time_text(bad, now), -1) << bad;

  struct Row {
    const char* word;
    int kind;
  } kinds[] = {{"10:00", 0},       {"12/31 10:00", 0}, {"0 10 * * *", 1}, {"0 10 * * * 12/31 10:00", 1},
               {"*/5 * * * *", 1}, {"0 10 *", -1},     {"tomorrow", -1}};
  for (const Row& r : kinds) EXPECT_EQ(isRecurringReservation(r.word), r.kind) << r.word;

  string schedule, first;
  // The first five words form the schedule and the rest stays together as the first occurrence,
  // date and time included.
  EXPECT_EQ(parseCmdTimeInput(schedule, first, "0 10 * * 1-5 12/31/2030 10:00"), 0);
  EXPECT_STREQ(schedule.c_str(), "0 10 * * 1-5");
  EXPECT_STREQ(first.c_str(), "12/31/2030 10:00");
  EXPECT_EQ(parseCmdTimeInput(schedule, first, "0 10 * *"), -1);

  int error = 0;
  VT_crontab_time* weekdays = cvt_string_to_crontab("0 10 * * 1-5", error);
  // 2030-12-31 is 364 days, exactly 52 weeks, after JAN1 and so a Tuesday too. Full dates are
  // needed here, since compareFirstOccurrence takes no now.
  EXPECT_EQ(compareFirstOccurrence("12/31/2030 10:00", weekdays), 0);   // a Tuesday
  EXPECT_EQ(compareFirstOccurrence("12/29/2030 10:00", weekdays), 1);   // a Sunday
  EXPECT_EQ(compareFirstOccurrence("12/31/2030 10:30", weekdays), 1);
  EXPECT_EQ(compareFirstOccurrence("later", weekdays), -1);
  EXPECT_EQ(compareFirstOccurrence("10:00", nullptr), -1);
  free_crontab(weekdays);
}

}  // namespace
