// Data-staging schedule windows: the spacing of window starts, a window's step and
// references, the host-list entries its placements write, and the window list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/model/cmStep.h"

namespace {

cmStep* new_step(const char* id, int64_t wall_clock) {
  auto* s = new cmStep();
  s->get_ref("test");
  s->set_id(id);
  s->stepVars().set_wallClock(wall_clock, wall_clock);
  return s;
}

// A window asked for less than the interval after an existing one starts the interval
// after it; less than the interval before one starts with it; equal or exactly the
// interval away stays.
TEST(SchedWindowSpacing, ByTable) {
  struct Row {
    long t;
    int32_t m;
    std::vector<long> existing;
    long want;
  } rows[] = {
      {1100, 300, {1000}, 1300}, {900, 300, {1000}, 1000},  {1000, 300, {1000}, 1000},
      {1300, 300, {1000}, 1300}, {700, 300, {1000}, 700},   {1100, 0, {1000}, 1100},
      {1100, 300, {}, 1100},     {1100, 300, {1200, 1000}, 1200},   // the first match in list order
  };
  for (const Row& r : rows) {
    SimpleVector<long> have(0, 5);
    for (long s : r.existing) have.insert(s);
    EXPECT_EQ(DstgSchedHelper::spacedStartTime(r.t, r.m, have, "sched1.1.1"), r.want)
        << "asked " << r.t << " interval " << r.m;
  }
}

TEST(SchedWindowTest, StepAndReferences) {
  cmStep* a = new_step("sched1.1.1", 600);
  cmStep* b = new_step("sched1.1.2", 600);
  auto* w = new SchedWindow(a, 1000);
  w->get_ref("test");
  EXPECT_EQ(w->end(), 1000 + a->expectedWallClockRemaining());
  EXPECT_STREQ(w->name().c_str(), "sched1.1.1");
  EXPECT_EQ(SchedWindow::of(a), w);
  // A second step is refused; the first stays.
  EXPECT_EQ(w->assignStep(b), 0);
  EXPECT_EQ(w->step(), a);
  EXPECT_EQ(SchedWindow::of(b), nullptr);
  // The window holds its step until it goes.
  EXPECT_EQ(a->rel_ref("test"), 1);
  EXPECT_EQ(w->rel_ref("test"), 0);   // destroyed: the step's reference went with it
  b->rel_ref("test");
}

// Every placement of a window replaces the entries the last one wrote; the user's stay.
TEST(SchedWindowTest, PlacementsReplaceTheirHostEntries) {
  cmStep* s = new_step("sched1.1.1", 600);
  s->addHostList("user1");
  auto* w = new SchedWindow(s, 1000);
  w->get_ref("test");
  struct Row {
    std::vector<const char*> placed;
    std::vector<const char*> want;
  } rows[] = {
      {{"m1", "m2"}, {"user1", "m1", "m2"}},
      {{"m3"}, {"user1", "m3"}},
      {{"m4", "m5"}, {"user1", "m4", "m5"}},
      {{}, {"user1"}},
  };
  for (const Row& r : rows) {
    SimpleVector<string> names(0, 5);
    for (const char* n : r.placed) names.insert(string(n));
    w->replacePlacedHosts(*s, names);
    std::vector<std::string> got;
    for (int i = 0; i < s->hostListCount(); ++i) got.push_back(s->hostList()[i].c_str());
    EXPECT_EQ(got, std::vector<std::string>(r.want.begin(), r.want.end()));
  }
  w->rel_ref("test");
  s->rel_ref("test");
}

TEST(SchedWindowTest, WindowList) {
  DstgSchedHelper* h = DstgSchedHelper::me();
  cmStep* s = new_step("sched1.2.1", 600);
  cmStep* t = new_step("sched1.2.2", 600);
  auto* w = new SchedWindow(s, 1000);
  auto* other = new SchedWindow();
  EXPECT_TRUE(h->insertSchedWindowInList(w, s));
  EXPECT_FALSE(h->insertSchedWindowInList(other, s));   // at most one window per step
  EXPECT_EQ(h->countOfSchedWindows(), 1);
  EXPECT_EQ(h->findSchedWindowInList(s), 0);
  EXPECT_EQ(h->findSchedWindowInList(t), -1);
  EXPECT_FALSE(h->removeSchedWindowInList(t));
  EXPECT_TRUE(h->removeSchedWindowInList(s));           // the list's reference was the last
  EXPECT_EQ(SchedWindow::of(s), nullptr);
  EXPECT_EQ(h->countOfSchedWindows(), 0);
  auto* u = new SchedWindow(t, 3000);
  EXPECT_TRUE(h->insertSchedWindowInList(u, t));
  EXPECT_EQ(h->removeAllSchedWindows(), 0);
  EXPECT_EQ(SchedWindow::of(t), nullptr);
  other->get_ref("test");
  other->rel_ref("test");
  s->rel_ref("test");
  t->rel_ref("test");
}

// A dependency loses the names of the steps that ended.
TEST(DstgDependencies, DropName) {
  struct Row {
    const char* text;
    const char* name;
    bool dropped;
    const char* left;
    bool empty;
  } rows[] = {
      {"in", "in", true, "", true},
      {" in ", "in", true, "  ", true},
      {"in app", "app", true, "in ", false},
      {"in", "out", false, "in", false},
      {"in", "", false, "in", false},
      // In an expression the comparison goes with the name, and what it leaves behind.
      {"(in == 0)", "in", true, "", true},
      {"(app >= 0)", "app", true, "", true},
      {"(in == 0) && (x == 0)", "in", true, "(x == 0)", false},
      {"(x == 0) || (in != 1)", "in", true, "(x == 0)", false},
      {"(input == 0)", "in", false, "(input == 0)", false},
  };
  for (const Row& r : rows) {
    string text(r.text);
    EXPECT_EQ(DstgSchedHelper::dropName(text, string(r.name)), r.dropped) << r.text;
    EXPECT_STREQ(text.c_str(), r.left) << r.text;
    EXPECT_EQ(DstgSchedHelper::strippedEmpty(text), r.empty) << r.text;
  }
}

}  // namespace
