// The reason texts of a decision: each text once, in the order first met, equal however it
// was made (formatted, formatted already, or added).
#include "cm/dispatch/SchedulingReasons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
