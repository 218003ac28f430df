/*
 * Tests that reused record slots carry nothing over, that messages survive whole at different
 * lengths, and that the formatter agrees with snprintf. The record tests install a local result
 * through a scope object and then call the static store functions as a caller would. The formatter
 * test compares whole buffers, not just the text.
 */
#include "model/StepScheduleResult.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Undoes setCurrent on leaving the scope, also when a failed ASSERT returns early, so the thread
// is not left pointing at a destroyed result. Declared after the result, it is destroyed before
// it.
struct Current {
  explicit Current(StepScheduleResult* r) { StepScheduleResult::setCurrent(r); }
  ~Current() { StepScheduleResult::setCurrent(nullptr); }
};

// Records kept across clear() in their slots: a later decision's records show only what
// was stored for them, and growth keeps the earlier records of the decision.
TEST(StepScheduleResult, RecordsAfterAClearCarryNothingOfTheEarlierOnes) {
  StepScheduleResult r;
  Current scope(&r);
  for (int round = 0; round < 2; ++round) {
    r.clear();
    EXPECT_EQ(r.count(), 0);
    EXPECT_EQ(r.machineResult("m0"), nullptr);
    // The second round is shorter, so slots past its last record still hold first-round data that
    // count() and lookups must not show.
    const int n = round == 0 ? 40 : 25;
    for (int i = 0; i < n; ++i) {
      char name[16];
      snprintf(name, sizeof name, "m%d", i);
      r.setupMachineScheduleResult(name);
      // The parity flips with the round: slot 0 holds a message in round 0 and a task count in
      // round 1, so a field that add() failed to reset would show up.
      if ((i + round) % 2 == 0)
        StepScheduleResult::storeMachineResult(796, "machine %d refused in round %d, with a text past the inline size\n",
                                               i, round);
      else
        StepScheduleResult::storeMachineTasksMet(i);
    }
    // In round 1 this record lands in slot 25, which held machine m25 with a task count of 25; the
    // checks below expect an empty name and -1 there.
    StepScheduleResult::storeGlobalScheduleResult(714, "global %d\n", round);
    ASSERT_EQ(r.count(), n + 1);
    for (int i = 0; i < n; ++i) {
      const StepScheduleResult::MachineResult& m = r.result(i);
      char name[16];
      snprintf(name, sizeof name, "m%d", i);
      EXPECT_EQ(m.machine, name);
      if ((i + round) % 2 == 0) {
        char text[96];
        snprintf(text, sizeof text, "machine %d refused in round %d, with a text past the inline size\n", i, round);
        EXPECT_EQ(m.code, 796);
        EXPECT_EQ(m.message, text);
        EXPECT_EQ(m.tasks_met, -1);
      } else {
        EXPECT_EQ(m.code, 0);
        EXPECT_EQ(m.message, "");
        EXPECT_EQ(m.tasks_met, i);
      }
    }
    const StepScheduleResult::MachineResult& g = r.result(n);
    EXPECT_EQ(g.machine, "");
    EXPECT_EQ(g.code, 714);
    EXPECT_EQ(g.tasks_met, -1);
    // Slot 39 still holds m39 in round 1, but lies beyond the 26 records of that round.
    EXPECT_EQ(r.machineResult("m39") != nullptr, round == 0) << "round " << round;
  }
}

// A message is the whole formatted text whatever its length, into a slot that held a longer
// or a shorter one; a text stored already formatted is taken as it is.
TEST(StepScheduleResult, MessagesOfEveryLength) {
  StepScheduleResult r;
  Current scope(&r);
  const std::string wide(700, 'w');
  // The 700-character text exceeds the 256-byte stack buffer of the formatter and takes its second
  // pass. The order makes a slot go from short to long, to empty, to medium and to long again.
  const char* const texts[] = {"short\n", wide.c_str(), "", "a text past the inline size of a string\n", wide.c_str()};
  for (const char* t : texts) {
    r.clear();
    r.setupMachineScheduleResult("m0");
    StepScheduleResult::storeMachineResult(796, "%s", t);
    StepScheduleResult::storeGlobalScheduleResult(714, "%s%s", t, "!");
    StepScheduleResult::storeGlobalScheduleText(714, t);
    ASSERT_EQ(r.count(), 3);
    EXPECT_EQ(r.result(0).message, t);
    EXPECT_EQ(r.result(0).machine, "m0");
    EXPECT_EQ(r.result(1).message, (std::string(t) + "!").c_str());
    EXPECT_EQ(r.result(1).machine, "");
    EXPECT_EQ(r.result(2).message, t);
    EXPECT_EQ(r.result(2).code, 714);
    EXPECT_EQ(r.result(2).machine, "");
  }
}

int format_text(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// vformatText takes a va_list, so this wrapper gives it the same call shape as snprintf.
int format_text(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = StepScheduleResult::vformatText(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// The refusal texts' formatting gives what snprintf gives, cut short or not, for the formats
// written directly and for one passed on.
TEST(StepScheduleResult, FormattingAsSnprintf) {
  // Size 0 must write nothing, 1 only the terminator, 9 cuts each text, 40 cuts only the first,
  // and 200 holds all three.
  for (size_t size : {size_t{0}, size_t{1}, size_t{9}, size_t{40}, size_t{200}}) {
    char want[200], got[200];
    // The fill makes stray writes past the terminator visible, since all 200 bytes are compared.
    memset(want, '#', sizeof want);
    memset(got, '#', sizeof got);
    // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
    int w = snprintf(want, size, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", "h.1.0",
                     -2147483647 - 1, 40);
    int g = format_text(got, size, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                        "h.1.0", -2147483647 - 1, 40);
    EXPECT_EQ(g, w) << size;
    EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << size;
    w = snprintf(want, size, "100%% of %s, %s%d", "", "x", 7);
    g = format_text(got, size, "100%% of %s, %s%d", "", "x", 7);
    EXPECT_EQ(g, w) << size;
    EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << size;
    // The length modifier, width and alignment make plain_format refuse this format, so it tests
    // the vsnprintf path.
    w = snprintf(want, size, "disk %lld, %5d|%-4s|", 12345678901LL, 42, "ab");
    g = format_text(got, size, "disk %lld, %5d|%-4s|", 12345678901LL, 42, "ab");
    EXPECT_EQ(g, w) << size;
    EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << size;
  }
}

}  // namespace
