// The preemption history of a step: its record lines and the rule that a resumption right
// after a resumption replaces it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "cm/model/cmStep.h"

namespace {

// record() fills the five log fields and calls generatePreemptionLog, as preempt_unhold does. The
// log grows over the calls within one test; each test gets its own fixture and so starts with a
// fresh step.
class PreemptionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The records hold local time, so the zone is fixed to make the expected text the same on
    // every host. tzset makes the change take effect.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Local time of 14:05:09 on 3 March.
  static int32_t march3() {
    struct tm t = {};
    // struct tm counts years from 1900 and months from 0, so month 2 is March.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 3;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    t.tm_isdst = -1;
    return static_cast<int32_t>(mktime(&t));
  }
  void record(int action, int32_t time, const char* by, int32_t end, int cause) {
    s._pmpt_log_action = action;
    s._pmpt_log_time = time;
    s._pmpt_log_by = by;
    s._pmpt_log_end_time = end;
    s._pmpt_log_cause = cause;
    s.generatePreemptionLog();
  }
  std::string log() const { return s._preemption_log.c_str(); }
  cmStep s;
};

// The time is "%m/%d %H:%M:%S", two digits each; a negative time is "N/A".
TEST_F(PreemptionLogTest, RecordFieldsByTable) {
  int32_t t = march3();
  // Action 7 and the causes -1 and 4 lie outside the known values and must come out as "N/A".
  struct Case {
    int action;
    int32_t time;
    const char* by;
    int32_t end;
    int cause;
    const char* line;
  } cases[] = {
      {0, t, "user", -1, 0, "P#03/03 14:05:09#user#N/A#RN#\n"},
      {1, t, "user", -1, 1, "R#03/03 14:05:09#user#N/A#PM#\n"},
      {0, t, "sched1.7.0", t + 3600, 2, "P#03/03 14:05:09#sched1.7.0#03/03 15:05:09#ST#\n"},
      {0, -1, "x", t + 60, 3, "P#N/A#x#03/03 14:06:09#TD#\n"},
      {7, t, "user", -1, -1, "N/A#03/03 14:05:09#user#N/A#N/A#\n"},
      {0, t, "user", -1, 4, "P#03/03 14:05:09#user#N/A#N/A#\n"},
  };
  for (const Case& c : cases) {
    // Without this the records would pile up, and the comparison expects a single line.
    s._preemption_log.clear();
    record(c.action, c.time, c.by, c.end, c.cause);
    EXPECT_EQ(log(), c.line);
  }
  // 3 March is day 62 of 2026, and 300 days later is day 362, 28 December.
  EXPECT_EQ(std::string(cmStep::preemptionLogTime(march3() + 86400 * 300).c_str()), "12/28 14:05:09");
}

TEST_F(PreemptionLogTest, AResumptionAfterAResumptionReplacesIt) {
  int32_t t = march3();
  record(0, t, "user", -1, 0);
  record(1, t + 1, "user", -1, 1);   // the preemption stays
  EXPECT_EQ(log(), "P#03/03 14:05:09#user#N/A#RN#\nR#03/03 14:05:10#user#N/A#PM#\n");
  record(1, t + 2, "user", -1, 1);   // replaces the resumption before it
  EXPECT_EQ(log(), "P#03/03 14:05:09#user#N/A#RN#\nR#03/03 14:05:11#user#N/A#PM#\n");
  // A preemption in between ends the replacement: the next resumption is appended, and the earlier
  // one stays.
  record(0, t + 3, "sched1.2.0", -1, 1);
  record(1, t + 4, "user", -1, 1);
  EXPECT_EQ(log(),
            "P#03/03 14:05:09#user#N/A#RN#\nR#03/03 14:05:11#user#N/A#PM#\n"
            "P#03/03 14:05:12#sched1.2.0#N/A#PM#\nR#03/03 14:05:13#user#N/A#PM#\n");
}

// Covers the branch where the log holds one record and is cleared as a whole.
TEST_F(PreemptionLogTest, ALoneResumptionIsReplacedByTheNextOne) {
  int32_t t = march3();
  record(1, t, "user", -1, 1);
  record(1, t + 1, "user", -1, 1);
  EXPECT_EQ(log(), "R#03/03 14:05:10#user#N/A#PM#\n");
}

}  // namespace
