// The reason texts of a decision: each text once, in the order first met, equal however it
// was made (formatted, formatted already, or added).
#include "cm/dispatch/SchedulingReasons.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include <string>
#include <vector>

#include "log/Printer.h"
#include "tests/support/VtTestSupport.h"

namespace {

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.emplace_back(SchedulingReasons::reasons[i].c_str());
  return out;
}

// A text longer than any the refusals make, past every inline and stack buffer.
std::string long_text(char c) { return std::string(600, c) + "\n"; }

TEST(SchedulingReasons, EachTextOnceInTheOrderMet) {
  const std::string wide = long_text('x');
  for (int decision = 0; decision < 3; ++decision) {
    SchedulingReasons::clear();
    // The same text by each way in: formatted, formatted already, added as a string, added
    // as a literal; the first is kept.
    SchedulingReasons::record(nullptr, "Machine %s does not support job class %s.\n", "m1", "batch");
    SchedulingReasons::recordText(nullptr, "Machine m1 does not support job class batch.\n");
    SchedulingReasons::add(string("Machine m1 does not support job class batch.\n"));
    SchedulingReasons::record(nullptr, "%s", "Machine m1 does not support job class batch.\n");
    // Short texts (inline in the string) and a text only one character longer.
    SchedulingReasons::add("a\n");
    SchedulingReasons::record(nullptr, "%s\n", "a");
    SchedulingReasons::add("a\n\n");
    // A long text formatted and added: one entry.
    SchedulingReasons::record(nullptr, "%s", wide.c_str());
    SchedulingReasons::add(wide.c_str());
    SchedulingReasons::record(nullptr, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                              "h.1.0", 2, 4);
    SchedulingReasons::record(nullptr, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines",
                              "h.1.0", 2, 4 + decision);
    std::vector<std::string> want = {"Machine m1 does not support job class batch.\n", "a\n", "a\n\n", wide,
                                     "Not enough machines to start step h.1.0, available = 2, needed = 4\n"};
    if (decision > 0)
      want.push_back("Not enough machines to start step h.1.0, available = 2, needed = " + std::to_string(4 + decision) +
                     "\n");
    EXPECT_EQ(texts(), want) << "decision " << decision;
    for (const std::string& t : want) EXPECT_TRUE(SchedulingReasons::contains(t.c_str())) << t;
    EXPECT_FALSE(SchedulingReasons::contains("a"));
    EXPECT_FALSE(SchedulingReasons::contains(long_text('y').c_str()));
  }
  // A later decision with fewer, shorter texts shows none of the earlier ones.
  SchedulingReasons::clear();
  SchedulingReasons::add("b\n");
  EXPECT_EQ(texts(), std::vector<std::string>{"b\n"});
  EXPECT_FALSE(SchedulingReasons::contains("a\n"));
  // The vector is public: texts put in or taken out beside the index are still found once.
  SchedulingReasons::reasons.insert(string("c\n"));
  SchedulingReasons::add("c\n");
  EXPECT_EQ(texts(), (std::vector<std::string>{"b\n", "c\n"}));
  SchedulingReasons::reasons.clear();
  EXPECT_FALSE(SchedulingReasons::contains("b\n"));
  SchedulingReasons::add("b\n");
  EXPECT_EQ(texts(), std::vector<std::string>{"b\n"});
  SchedulingReasons::clear();
}

// A decision that refused thousands of machines, each with its own text, then decisions of a
// few texts each, some of them the large decision's: each later decision holds its own texts
// once and none of the earlier ones, whether the index was emptied or given up.
TEST(SchedulingReasons, AfterALargeDecisionTheNextOnesHoldOnlyTheirOwnTexts) {
  SchedulingReasons::clear();
  for (int i = 0; i < 4000; ++i) SchedulingReasons::record(nullptr, "Machine m%d cannot be used.\n", i);
  ASSERT_EQ(SchedulingReasons::reasons.size(), 4000);
  for (int decision = 0; decision < 3; ++decision) {
    SchedulingReasons::clear();
    EXPECT_TRUE(texts().empty());
    EXPECT_FALSE(SchedulingReasons::contains("Machine m7 cannot be used.\n"));
    const std::string own = "Machine m" + std::to_string(decision) + " cannot be used.\n";
    for (int k = 0; k < 2; ++k) {
      SchedulingReasons::record(nullptr, "Machine m%d cannot be used.\n", decision);
      SchedulingReasons::add("Not enough resources to start now.\n");
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{own, "Not enough resources to start now.\n"}));
    EXPECT_TRUE(SchedulingReasons::contains(own.c_str()));
    EXPECT_FALSE(SchedulingReasons::contains("Machine m3999 cannot be used.\n"));
    // Grown large again within the decision: still each text once.
    for (int i = 0; i < 300; ++i) SchedulingReasons::record(nullptr, "Machine n%d cannot be used.\n", i % 150);
    EXPECT_EQ(SchedulingReasons::reasons.size(), 152);
  }
  SchedulingReasons::clear();
}


// Refusals kept unformatted (recordLater, D_NEGOTIATE off) read as the same texts, once each,
// in the order recorded, among texts added at once; a decision cleared unread shows none of
// them; a text argument is copied when recorded. Each case runs its calls once through
// record and once through recordLater, and the two must read alike.
TEST(SchedulingReasons, RefusalsFormattedWhenReadReadAsTheFormattedOnes) {
  using Rec = std::function<void(bool later)>;
  auto refuse = [](bool later, const char* m, int max, int used, int reserved, int needed) {
    const char* fmt = "Machine %s cannot be used: MAX_STARTERS = %d, %d is in use, %d is reserved, %d is needed\n";
    if (later)
      SchedulingReasons::recordLater(nullptr, fmt, m, max, used, reserved, needed);
    else
      SchedulingReasons::record(nullptr, fmt, m, max, used, reserved, needed);
  };
  const std::string wide(400, 'w');
  struct Case {
    const char* what;
    std::vector<Rec> calls;
    size_t texts;
  };
  const Case cases[] = {
      {"refusals alone, one repeated",
       {[&](bool l) { refuse(l, "m1", 4, 3, 4, 1); }, [&](bool l) { refuse(l, "m2", 4, 3, 4, 1); },
        [&](bool l) { refuse(l, "m1", 4, 3, 4, 1); }},
       2},
      {"texts added at once between them, equal ones either way in",
       {[&](bool l) { refuse(l, "m1", 4, 3, 4, 1); }, [](bool) { SchedulingReasons::add("Not enough resources.\n"); },
        [](bool) {
          SchedulingReasons::recordText(
              nullptr, "Machine m1 cannot be used: MAX_STARTERS = 4, 3 is in use, 4 is reserved, 1 is needed\n");
        },
        [&](bool l) { refuse(l, "m2", -4, 0, -2147483647 - 1, 2147483647); },
        [](bool) { SchedulingReasons::add(string("Not enough resources.\n")); }},
       3},
      {"an added text first, the refusal equal to it later",
       {[](bool) { SchedulingReasons::add("Machine m9 is no longer available.\n"); },
        [](bool l) {
          if (l)
            SchedulingReasons::recordLater(nullptr, "Machine %s is no longer available.\n", "m9");
          else
            SchedulingReasons::record(nullptr, "Machine %s is no longer available.\n", "m9");
        }},
       1},
      {"a null text, a percent sign and a text past the stack buffer",
       {[&](bool l) {
          const char* none = nullptr;
          if (l)
            SchedulingReasons::recordLater(nullptr, "Machine %s: 100%% of %d, %s.\n", none, 7, wide.c_str());
          else
            SchedulingReasons::record(nullptr, "Machine %s: 100%% of %d, %s.\n", none, 7, wide.c_str());
        }},
       1},
  };
  for (const Case& k : cases) {
    std::vector<std::string> got[2];
    for (int later = 0; later < 2; ++later) {
      SchedulingReasons::clear();
      for (const Rec& r : k.calls) r(later != 0);
      got[later] = texts();
    }
    EXPECT_EQ(got[1], got[0]) << k.what;
    EXPECT_EQ(got[1].size(), k.texts) << k.what;
  }
  // The machine name is copied when recorded: a buffer changed before the read leaves the text.
  char name[8];
  strcpy(name, "m5");
  SchedulingReasons::clear();
  SchedulingReasons::recordLater(nullptr, "Machine %s does not support job class %s.\n", name, "batch");
  strcpy(name, "zz");
  EXPECT_TRUE(SchedulingReasons::contains("Machine m5 does not support job class batch.\n"));
  EXPECT_EQ(texts(), std::vector<std::string>{"Machine m5 does not support job class batch.\n"});
  // Cleared unread: the next decision holds only its own.
  SchedulingReasons::clear();
  refuse(true, "m6", 4, 4, 4, 1);
  SchedulingReasons::clear();
  SchedulingReasons::add("b\n");
  EXPECT_EQ(texts(), std::vector<std::string>{"b\n"});
  SchedulingReasons::clear();
}

// With D_NEGOTIATE on a refusal is formatted and logged at once, as record logs it.
TEST(SchedulingReasons, ALoggedRefusalIsLoggedWhenRecorded) {
  vt_test::PrinterCapture cap;
  if (!cap.printer()) GTEST_SKIP() << "no printer";
  cap.printer()->add_flags(D_NEGOTIATE);
  SchedulingReasons::clear();
  SchedulingReasons::recordLater(nullptr, "Machine %s is no longer available.\n", "m3");
  EXPECT_EQ(cap.count_containing("Machine m3 is no longer available."), 1);
  cap.stop();
  EXPECT_EQ(texts(), std::vector<std::string>{"Machine m3 is no longer available.\n"});
  SchedulingReasons::clear();
}

}  // namespace
