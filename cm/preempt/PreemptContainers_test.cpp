// The coordinator's containers and registration: what counts as preempted, the order each
// preempt method sends, the to-be-preempted list and the preempt wait list.
#include <gtest/gtest.h>

#include <memory>

#include "cm/dispatch/cmDispatch.h"
#include "cm/preempt/CoordinatorTestSupport.h"
#include "cm/preempt/PreemptResourcesTracker.h"

namespace {

using coordinator_test::CoordinatorFixture;

class ContainersTest : public CoordinatorFixture {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmDispatch>(); }
};

// A victim's state against "counts as preempted" and "may be ordered now"; the reported
// flag makes any state count.
TEST_F(ContainersTest, VictimStateAgainstPreemptedAndPreemptable) {
  const struct Row {
    int state;
    bool preempted;
    bool preemptable;
  } rows[] = {
      {Step::IDLE, false, false},      {Step::PENDING, false, true},         {Step::STARTING, false, false},
      {Step::RUNNING, false, true},    {Step::PREEMPT_PENDING, false, false}, {Step::RESUME_PENDING, false, false},
      {Step::VACATE_PENDING, false, false}, {Step::PREEMPTED, true, false},  {Step::COMPLETED, true, false},
      {Step::REMOVED, true, false},    {Step::CANCELED, true, false},        {Step::VACATED, true, false},
      {Step::TERMINATED, true, false}, {Step::REJECTED, false, false},       {Step::NOT_RUN, false, false},
  };
  cmStep* s = one("sched1.40", "d");
  for (const Row& r : rows) {
    SCOPED_TRACE(Step::stateName(r.state));
    s->set_state(r.state);
    PreemptPendingCMStepContainer v(s);
    EXPECT_EQ(v.isPreempted(), r.preempted);
    EXPECT_EQ(v.isPreemptable(), r.preemptable);
    EXPECT_FALSE(v.hasDirectPreemptor());
    v.preempted = 1;
    EXPECT_TRUE(v.isPreempted());
  }
  s->set_state(Step::IDLE);
  PreemptPendingCMStepContainer v(s);
  const int expected[] = {PreemptResourcesTracker::SUSPEND, PreemptResourcesTracker::TERMINATE,
                          PreemptResourcesTracker::TERMINATE, PreemptResourcesTracker::TERMINATE,
                          PreemptResourcesTracker::TERMINATE};
  for (int m = 0; m < 5; ++m) {
    v.preemptMethod = m;
    EXPECT_EQ(v.getPreemptMethod(), expected[m]) << m;
  }
}

// Registration with one running victim: the class rule's method decides the order and the
// state it leaves the victim in; a starter without a rule suspends. The victim's
// preempted-by text is the starter.
TEST_F(ContainersTest, MethodAgainstOrderAndMode) {
  open_schedd();
  const struct Row {
    const char* starter_class;
    const char* victim_class;
    int method;
    int state;       // the victim's, after its order
    int mode;        // terminate mode; -1: a preempt order
    uint32_t hold;   // hold flag set on the victim
  } rows[] = {
      {"a", "d", PreemptPendingCMStepContainer::SUSPEND, Step::PREEMPT_PENDING, -1, 0},
      {"a", "b", PreemptPendingCMStepContainer::VACATE, Step::VACATE_PENDING, cmStep::VACATE, 0},
      {"c", "a", PreemptPendingCMStepContainer::REMOVE, Step::REMOVE_PENDING, cmStep::REMOVE, 0},
      {"e", "d", PreemptPendingCMStepContainer::SYSTEM_HOLD, Step::VACATE_PENDING, cmStep::VACATE_SYSTEM_HOLD,
       cmStep::SYSTEM_HOLD},
      {"f", "d", PreemptPendingCMStepContainer::USER_HOLD, Step::VACATE_PENDING, cmStep::VACATE_USER_HOLD,
       cmStep::USER_HOLD},
      {"d", "a", PreemptPendingCMStepContainer::SUSPEND, Step::PREEMPT_PENDING, -1, 0},
  };
  int n = 50;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.starter_class) + " over " + r.victim_class);
    const std::string sj = "sched1." + std::to_string(n++), vj = "sched1." + std::to_string(n++);
    cmStep* starter = one(sj, r.starter_class);
    cmStep* victim = one(vj, r.victim_class, Step::RUNNING);
    const int orders = logged("Preempt order (method 0) for step " + vj + ".0 queued");
    add(starter, {victim});
    ASSERT_TRUE(jspc().isStarter(starter));
    EXPECT_EQ(starter->_start_waits_for_preemption, 1);
    EXPECT_EQ(starter->_wait_list_open, 0);
    PreemptPendingPosition vp = jspc().findPreemptPendingStep(victim);
    ASSERT_NE(vp, jspc().preemptPendingSet().end());
    EXPECT_EQ((*vp)->preemptMethod, r.method);
    EXPECT_EQ((*(*vp)->directPreemptor)->step, starter);
    EXPECT_EQ(victim->state(), r.state);
    EXPECT_EQ(victim->_preemptor_id, starter->id());
    EXPECT_EQ(victim->flag_word() & cmStep::HOLD_FLAGS, r.hold);
    const auto t = terminates(victim);
    if (r.mode < 0) {
      EXPECT_TRUE(t.empty());
      EXPECT_EQ(logged("Preempt order (method 0) for step " + vj + ".0 queued") - orders, 1);
    } else {
      ASSERT_EQ(t.size(), 1u);
      EXPECT_EQ(t[0].first, r.mode);
      EXPECT_EQ(t[0].second, "Vantrel");
    }
    EXPECT_EQ(logged("BF PR: step preempted " + vj + ".0 with state = " + Step::stateName(r.state)), 1);
    empty();
  }
}

// A refused order leaves the victim running; a victim that is starting waits on the
// to-be-preempted list without an order; one in no state to be ordered only logs. The
// starter waits for all of them.
TEST_F(ContainersTest, VictimsThatCannotBeOrderedNow) {
  cmStep* starter = one("sched1.70", "a");
  cmStep* refused = one("sched1.71", "d", Step::RUNNING);
  cmStep* starting = one("sched1.72", "d", Step::STARTING);
  cmStep* vacating = one("sched1.73", "d", Step::VACATE_PENDING);
  add(starter, {refused, starting, vacating});
  EXPECT_EQ(refused->state(), Step::RUNNING);
  EXPECT_EQ(logged("Preempt order for step sched1.71.0 could not be queued to schedd on sched1"), 1);
  EXPECT_EQ(starting->state(), Step::STARTING);
  ASSERT_EQ(jspc().toBePreemptedList().size(), 1u);
  EXPECT_EQ(jspc().toBePreemptedList()[0]->step, starting);
  EXPECT_TRUE(jspc().toBePreemptedList()[0]->queuedForPreemption);
  EXPECT_EQ(logged("BF PR: add step sched1.72.0 to the to-be-preempted list"), 1);
  EXPECT_EQ(vacating->state(), Step::VACATE_PENDING);
  EXPECT_EQ(logged("BF PR: step sched1.73.0 state VACATE_PENDING != R/P/MP/ST so cannot preempt."), 1);
  StartingPosition sp = jspc().findStartingStep(starter);
  ASSERT_NE(sp, jspc().startingList().end());
  EXPECT_EQ((*sp)->directDependencies.size(), 3u);
  EXPECT_FALSE((*sp)->isIndependent());
}

// The to-be-preempted list keeps one entry per step; the victim set one container per
// step; the wait list names the direct victims in the order they were added, preempted
// ones included, and is empty and current for a step that is no starter; an empty
// collection prints its two headers only.
TEST_F(ContainersTest, ListsAndWaitList) {
  cmStep* starter = one("sched1.80", "a");
  cmStep* v[3] = {one("sched1.81", "d", Step::VACATE_PENDING), one("sched1.82", "d", Step::VACATE_PENDING),
                  one("sched1.83", "d", Step::VACATE_PENDING)};
  cmStep* other = one("sched1.84", "d");

  cap.clear();
  jspc().print();
  EXPECT_EQ(cap.snapshot(), (std::vector<std::string>{"BF PR: StartingSet: \n", "BF PR: PreemptPendingSet: \n"}));

  PreemptPendingPosition p = jspc().getPreemptPendingCMStepContainer(v[1]);
  EXPECT_EQ(jspc().getPreemptPendingCMStepContainer(v[1]), p);
  EXPECT_EQ(jspc().preemptPendingSet().size(), 1u);
  jspc().addToBePreemptedStep(*p);
  jspc().addToBePreemptedStep(*p);
  EXPECT_EQ(jspc().toBePreemptedList().size(), 1u);
  EXPECT_EQ(logged("BF PR: ERROR tried adding duplicate step sched1.82.0 to to-be-preempted list"), 1);
  jspc().removeToBePreemptedStep(*p);
  jspc().removeToBePreemptedStep(*p);
  EXPECT_EQ(logged("BF PR: removeToBePreemptedStep(sched1.82.0) found on toBePreempted list; list size - old=1, new=0"),
            1);
  EXPECT_EQ(
      logged("BF PR: removeToBePreemptedStep(sched1.82.0) not found on toBePreempted list; list size - old=0, new=0"),
      1);
  EXPECT_TRUE((*p)->queuedForPreemption);   // never cleared

  add(starter, {v[2], v[0], v[1]});
  change(v[0], Step::PREEMPTED);   // preempted, not yet dropped
  EXPECT_EQ(jspc().buildPreemptWaitList(starter), 3);
  EXPECT_EQ(starter->_wait_list_open, 1);
  ASSERT_EQ(starter->_preempt_wait_list.size(), 3);
  EXPECT_EQ(starter->_preempt_wait_list[0], v[2]->id());
  EXPECT_EQ(starter->_preempt_wait_list[1], v[0]->id());
  EXPECT_EQ(starter->_preempt_wait_list[2], v[1]->id());

  other->_preempt_wait_list.insert(string("old.1.0"));
  other->_wait_list_open = 0;
  EXPECT_EQ(jspc().buildPreemptWaitList(other), 0);
  EXPECT_EQ(other->_preempt_wait_list.size(), 0);
  EXPECT_EQ(other->_wait_list_open, 1);
  EXPECT_EQ(jspc().role(starter), 's');
  EXPECT_EQ(jspc().role(v[0]), 'p');
  EXPECT_EQ(jspc().role(other), 'r');

  // The preempted victim is dropped with the starter; the others stay without a preemptor.
  jspc().removeStartingCMStep(*jspc().findStartingStep(starter));
  EXPECT_FALSE(jspc().isStarter(starter));
  EXPECT_EQ(starter->_start_waits_for_preemption, 0);
  EXPECT_EQ(jspc().findPreemptPendingStep(v[0]), jspc().preemptPendingSet().end());
  for (cmStep* s : {v[1], v[2]}) {
    PreemptPendingPosition q = jspc().findPreemptPendingStep(s);
    ASSERT_NE(q, jspc().preemptPendingSet().end());
    EXPECT_FALSE((*q)->hasDirectPreemptor());
  }
}

// Indirect links are kept on both sides: a starter waiting indirectly on another's victim
// is detached from it when it goes.
TEST_F(ContainersTest, IndirectLinksOnBothSides) {
  cmStep* first = one("sched1.90", "a");
  cmStep* second = one("sched1.91", "a");
  cmStep* victim = one("sched1.92", "d", Step::VACATE_PENDING);
  add(first, {victim});
  add(second, {}, {victim});
  PreemptPendingPosition vp = jspc().findPreemptPendingStep(victim);
  ASSERT_NE(vp, jspc().preemptPendingSet().end());
  ASSERT_EQ((*vp)->indirectPreemptors.size(), 1u);
  EXPECT_EQ((*(*vp)->indirectPreemptors.front())->step, second);
  EXPECT_EQ((*(*vp)->directPreemptor)->step, first);
  jspc().removeStartingCMStep(*jspc().findStartingStep(second));
  EXPECT_TRUE((*vp)->indirectPreemptors.empty());
  EXPECT_EQ(logged("BF PR: sched1.92.0(p)->removeIndirectDependency(sched1.91.0(s)) succeeded!"), 1);
  // A second starter naming the same victim directly waits for it indirectly: the first
  // keeps its link and no second order goes out.
  add(second, {victim});
  StartingPosition sp = jspc().findStartingStep(second);
  ASSERT_NE(sp, jspc().startingList().end());
  EXPECT_TRUE((*sp)->directDependencies.empty());
  EXPECT_EQ((*sp)->indirectDependencies.size(), 1u);
  EXPECT_EQ((*(*vp)->directPreemptor)->step, first);
}

}  // namespace

namespace {

using coordinator_test::CoordinatorFixture;

class StarterAsVictimTest : public CoordinatorFixture {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmDispatch>(); }
};

// A starter chosen as a victim is dropped; one already on its way gets its order first (a
// vacate when it took windows over from other steps), an Idle one none.
TEST_F(StarterAsVictimTest, AStarterChosenAsAVictimIsDropped) {
  open_schedd();
  const struct Row {
    int state;
    bool took_windows;
    int after;   // its state after
    int mode;    // terminate mode; -1 a preempt order; -2 no order
  } rows[] = {
      {Step::IDLE, false, Step::IDLE, -2},
      {Step::RUNNING, false, Step::PREEMPT_PENDING, -1},
      {Step::RUNNING, true, Step::VACATE_PENDING, cmStep::VACATE},
      {Step::VACATE_PENDING, false, Step::VACATE_PENDING, -2},
  };
  int n = 140;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(Step::stateName(r.state)) + (r.took_windows ? " with windows" : ""));
    const std::string job = "sched1." + std::to_string(n++);
    cmStep* s = one(job, "d", r.state);
    s->_preempt_dependency = 1;   // a later step may preempt it: registered, not started
    add(s, {});
    StartingPosition sp = jspc().findStartingStep(s);
    ASSERT_NE(sp, jspc().startingList().end());
    s->_preempting_windows = r.took_windows ? 1 : 0;
    const int orders = logged("Preempt order (method 0) for step " + job + ".0 queued");
    c->update_queues_lock.p();
    jspc().preemptStartingCMStep(*sp);
    c->update_queues_lock.v();
    EXPECT_FALSE(jspc().isStarter(s));
    EXPECT_EQ(s->state(), r.after);
    EXPECT_EQ(logged("Preempt order (method 0) for step " + job + ".0 queued") - orders, r.mode == -1 ? 1 : 0);
    const auto t = terminates(s);
    EXPECT_EQ(t.size(), r.mode >= 0 ? 1u : 0u);
    if (r.mode >= 0 && !t.empty()) {
      EXPECT_EQ(t[0].first, r.mode);
    }
    EXPECT_EQ(logged("BF PR: Cannot preempt starting step " + job + ".0 (s) in VACATE_PENDING != R/P/ST/I/E"),
              r.state == Step::VACATE_PENDING ? 1 : 0);
    s->_preempting_windows = 0;
    s->_preempt_dependency = 0;
    empty();
  }
}

}  // namespace
