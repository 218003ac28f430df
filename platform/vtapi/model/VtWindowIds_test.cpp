#include "model/VtWindowIds.h"

#include <gtest/gtest.h>


namespace {

// The free preempted window count grows and shrinks by what is asked, and a count that
// shrinks stops at zero.
TEST(VtWindowIds, FreePreemptedCountNeverGoesBelowZero) {
  struct Row {
    int64_t change;
    int32_t after;
  } rows[] = {{5, 5}, {-3, 2}, {-4, 0}, {-1, 0}, {7, 7}, {-7, 0}};
  VtWindowIds w;
  for (const Row& r : rows) {
    w.changeFreePreemptedWindowCount(r.change);
    EXPECT_EQ(w.freePreemptedWindowCount(), r.after) << r.change;
  }
  w.changeFreePreemptedWindowCount(2);
  w.preemptedStepStart(9);
  EXPECT_EQ(w.freePreemptedWindowCount(), 0);
  w.useWindows(3);
  w.releaseWindows(5);
  EXPECT_EQ(w.usedWindows(), 0);
}

TEST(VtWindowIds, PreemptingStepsAndTheirTransfer) {
  VtWindowIds w;
  w.setPreemptingStepUsedPreemptedWindow(string("p"), string("a"), 3);
  w.setPreemptingStepUsedPreemptedWindow(string("p"), string("b"), 2);
  w.setPreemptingStepUsedPreemptedWindow(string("q"), string("p"), 4);
  EXPECT_EQ(w.getUsingPreemptedWindowCount(string("p")), 5);
  EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount(string("q"), string("p")), 4);
  // p ends while q uses its windows: q takes over 4 of p's borrowed windows.
  w.transferPreemptingWindowList(string("q"), string("p"), 4);
  EXPECT_EQ(w.getUsingPreemptedWindowCount(string("p")), 0);
  EXPECT_EQ(w.getUsingPreemptedWindowCount(string("q")), 4);
  EXPECT_EQ(w.getPreemptingUsingPreemptedWindowCount(string("q"), string("p")), 0);
  w.removePreemptingWindowElement(string("q"), string("a"));
  EXPECT_EQ(w.getUsingPreemptedWindowCount(string("q")), 1);
  w.removePreemptingStep(string("q"));
  EXPECT_EQ(w.getUsingPreemptedWindowCount(string("q")), 0);
}

}  // namespace
