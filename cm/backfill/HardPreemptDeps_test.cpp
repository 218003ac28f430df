// Which waiting steps a step later in the pass's walk (the system-preempted path, then
// globalwaitpath) may preempt: classes e (names f), f (no rules), g (every class) and h (a
// class that does not exist).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "model/StepVars.h"

namespace {

class PreemptDeps : public PreemptedTest {
 protected:
  void SetUp() override {
    start("class e {\n preempt_class = ENOUGH:suspend(f)\n}\n"
          "class f {\n}\n"
          "class g {\n preempt_class = ALL:vacate(allclasses)\n}\n"
          "class h {\n preempt_class = ENOUGH:suspend(nosuch)\n}\n");
    hard = new Hard();
  }
  void TearDown() override {
    delete hard;
    PreemptedTest::TearDown();
  }
  struct Walk {
    const char* cls;
    bool preempted;        // on the system-preempted path, else globalwaitpath
    uint32_t flags;        // step variable flags
  };
  // One job per step, sent in walk order; answers the steps.
  std::vector<cmStep*> walk(const std::vector<Walk>& steps) {
    std::vector<cmStep*> out;
    for (const Walk& w : steps) {
      const std::string id = "sched1." + std::to_string(next++);
      send(id, {{w.cls, w.preempted ? Step::RUNNING : Step::IDLE, w.flags}});
      cmStep* s = step(id + ".0");
      if (w.preempted) {
        s->_preemptor_id = "sched1.1.0";
        change(s, Step::PREEMPTED);
        EXPECT_EQ(path(s), "system");
      }
      out.push_back(s);
    }
    return out;
  }
  void pass() {
    c->update_queues_lock.p();
    hard->initializeStepPreemptDependencies();
    c->update_queues_lock.v();
  }
  static std::vector<int> flags(const std::vector<cmStep*>& steps) {
    std::vector<int> out;
    for (cmStep* s : steps) out.push_back(s->_preempt_dependency);
    return out;
  }

  Hard* hard = nullptr;
  static int next;   // machines outlive a test: each step id is new in the program
};

// A step is marked when a later step's rule names its class; the system-preempted path
// comes first, a step named only by earlier steps is not marked, and a data-staging step
// ignores named classes.
TEST_F(PreemptDeps, NamedByALaterStep) {
  std::vector<cmStep*> s = walk({{"f", true, 0},
                                 {"f", false, 0},
                                 {"e", false, 0},
                                 {"f", false, 0},
                                 {"f", false, StepVars::DSTG_IN}});
  pass();
  EXPECT_EQ(flags(s), (std::vector<int>{1, 1, 0, 0, 0}));
}

// An "allclasses" rule on the last step marks every step before it, data staging included,
// but not itself.
TEST_F(PreemptDeps, AllClassesOnTheLastStepMarksEveryEarlierStep) {
  std::vector<cmStep*> s = walk({{"f", true, 0}, {"f", false, StepVars::DSTG_OUT}, {"e", false, 0}, {"g", false, 0}});
  pass();
  EXPECT_EQ(flags(s), (std::vector<int>{1, 1, 1, 0}));
}

// A rule naming a class that does not exist marks nothing and is logged once per step
// carrying it, in each pass.
TEST_F(PreemptDeps, AnUnknownClassIsLoggedOncePerStepAndPass) {
  // Every name finds the default class stanza here: h's rule is made to name a class
  // without a record.
  ClassRec* h = cls("h");
  ASSERT_NE(h->preempt_class, nullptr);
  ASSERT_EQ(h->preempt_class->count(), 1);
  h->preempt_class->classes[0] = nullptr;
  std::vector<cmStep*> s = walk({{"h", false, 0}, {"f", false, 0}, {"h", false, 0}});
  pass();
  pass();
  EXPECT_EQ(flags(s), (std::vector<int>{0, 0, 0}));
  for (cmStep* x : {s[0], s[2]})
    EXPECT_EQ(logged("BF PR: computeStepPreemptDependencies() ERROR " + std::string(x->id().c_str()) +
                     " *pclass==NULL for nosuch!\n"),
              2);
  EXPECT_EQ(logged("*pclass==NULL"), 4);
}

// The flags are the pass's: a step no longer named loses its mark, and a fast-path step
// (on neither path) is cleared. Empty paths mark nothing.
TEST_F(PreemptDeps, StaleFlagsAreCleared) {
  pass();
  std::vector<cmStep*> s = walk({{"f", false, 0}, {"e", false, 0}});
  pass();
  EXPECT_EQ(flags(s), (std::vector<int>{1, 0}));
  // e's step leaves the wait path for the fast path.
  c->update_queues_lock.p();
  c->globalwaitpath.dequeue(s[1]);
  c->fastpath.enqueue(s[1]);
  c->update_queues_lock.v();
  s[1]->_preempt_dependency = 1;
  pass();
  EXPECT_EQ(flags(s), (std::vector<int>{0, 0}));
  c->update_queues_lock.p();
  c->fastpath.dequeue(s[1]);
  c->globalwaitpath.enqueue(s[1]);
  c->update_queues_lock.v();
}

// A starter's consumer is taken out of the pass's availability space once (then there is
// none to take); without a space nothing is done.
TEST_F(PreemptDeps, AStartersConsumerLeavesTheAvailabilitySpace) {
  std::vector<cmStep*> s = walk({{"f", false, 0}});
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  auto* starter = new StartingCMStepContainer(s[0], PreemptResourcesTracker::TERMINATE, 0);
  coordinator.insertStartingCMStepContainer(starter);
  // The space is made under the coordinator's lock (its rebuild gives it up and takes it again).
  JobStartPreemptCollection::lock().p();
  ClusterAvailabilityVSpace* cas = hard->getClusterAvailabilityVSpace();
  JobStartPreemptCollection::lock().v();
  ASSERT_GE(cas->findStartingCMStepContainer(s[0]), 0);
  EXPECT_TRUE(hard->removeStartingConsumer(s[0]));
  EXPECT_EQ(cas->findStartingCMStepContainer(s[0]), -1);
  EXPECT_FALSE(hard->removeStartingConsumer(s[0]));
  EXPECT_EQ(logged("BF PR: " + std::string(s[0]->id().c_str()) + " (s) removed from CAS\n"), 1);
  hard->deleteClusterAvailabilityVSpace();
  EXPECT_FALSE(hard->removeStartingConsumer(s[0]));
  coordinator.removeStartingCMStep(starter);
  EXPECT_FALSE(coordinator.isStarter(s[0]));
}

int PreemptDeps::next = 100;

}  // namespace
