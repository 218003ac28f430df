// The staging steps of a job as the data-staging scheduler finds them: the inbound step
// (only as the job's first step), the application step (its dependency on staging steps
// alone), the outbound step, and the dependency an ended step leaves.
#include <gtest/gtest.h>

#include <memory>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "sync/Clock.h"
#include "tests/support/VtTestSupport.h"

namespace {

class DstgJob : public ::testing::Test {
 protected:
  void SetUp() override {
    model = std::make_unique<cmModel>();
    job = new cmJob();
    job->get_ref("test");
  }
  void TearDown() override {
    for (cmStep* s : steps) {
      job->removeStep(s);
      s->rel_ref("test");
    }
    job->rel_ref("test");
    model.reset();
    cmModel::themodel = nullptr;
  }
  cmStep* add(const char* name, uint32_t flags, const char* dependency, int state = Step::IDLE) {
    auto* s = new cmStep();
    s->get_ref("test");
    s->set_id((std::string("sched1.5.") + name).c_str());
    s->set_stepName(name);
    s->stepVars().set_flags(flags);
    s->set_dependency(dependency);
    s->set_state(state);
    s->stepVars().set_wallClock(600, 600);
    job->addStep(s);
    steps.push_back(s);
    return s;
  }
  std::unique_ptr<cmModel> model;
  cmJob* job = nullptr;
  std::vector<cmStep*> steps;
};

TEST_F(DstgJob, StagingStepsOfAJob) {
  cmStep* in = add("in", StepVars::DSTG_IN, "");
  cmStep* app = add("app", StepVars::DSTG_DEPENDENT, "in");
  cmStep* out = add("out", StepVars::DSTG_OUT, "app");
  for (cmStep* s : {in, app, out}) {
    EXPECT_EQ(DstgSchedHelper::getDstgInStep(s), in);
    EXPECT_EQ(DstgSchedHelper::getDstgAppStep(s), app);
    EXPECT_EQ(DstgSchedHelper::getDstgOutStep(s), out);
  }
  EXPECT_EQ(DstgSchedHelper::dependencyState(in), 0);
  EXPECT_EQ(DstgSchedHelper::dependencyState(app), 1);
}

// An inbound mark on a later step makes no inbound step; an application step that also
// waits for an ordinary step still to end is no application step yet.
TEST_F(DstgJob, WhatIsNoStagingStep) {
  cmStep* prep = add("prep", 0, "");
  add("in", StepVars::DSTG_IN, "");
  cmStep* app = add("app", StepVars::DSTG_DEPENDENT, "in && prep");
  EXPECT_EQ(DstgSchedHelper::getDstgInStep(app), nullptr);
  EXPECT_EQ(DstgSchedHelper::dependencyState(app), 2);
  EXPECT_EQ(DstgSchedHelper::getDstgAppStep(app), nullptr);
  prep->set_state(Step::COMPLETED);
  EXPECT_EQ(DstgSchedHelper::dependencyState(app), 1);
  EXPECT_EQ(DstgSchedHelper::getDstgAppStep(app), app);
}

// The earliest start of the application step: the inbound step's end, counted from now
// while it has no window. The bounds read the helper's own clock (time() reads a coarser
// one, which can still say the second before).
TEST_F(DstgJob, EarliestStartAfterTheInboundStep) {
  cmStep* in = add("in", StepVars::DSTG_IN, "");
  cmStep* app = add("app", StepVars::DSTG_DEPENDENT, "in");
  long before = Clock::now();
  long t = DstgSchedHelper::me()->getEarliestStartTime(app);
  long after = Clock::now();
  EXPECT_GE(t, before + in->expectedWallClockRemaining());
  EXPECT_LE(t, after + in->expectedWallClockRemaining());
  // The inbound step itself may start now.
  long now = DstgSchedHelper::me()->getEarliestStartTime(in);
  EXPECT_GE(now, before);
  EXPECT_LE(now, Clock::now());
}

// Ended steps leave the dependency text; steps still to end stay in it.
// A starter waits for data staging while it is a data-staging dependent step whose
// dependency text is not blank.
TEST_F(DstgJob, WhoWaitsForDataStaging) {
  const struct Row {
    const char* name;
    uint32_t flags;
    const char* dependency;
    bool waits;
  } rows[] = {{"a1", StepVars::DSTG_DEPENDENT, "(in == 0)", true},
              {"a2", StepVars::DSTG_DEPENDENT, "", false},
              {"a3", StepVars::DSTG_DEPENDENT, " \t ", false},
              {"a4", 0, "(in == 0)", false},
              {"a5", StepVars::DSTG_IN, "x", false}};
  for (const Row& r : rows)
    EXPECT_EQ(DstgSchedHelper::waitsForDataStaging(add(r.name, r.flags, r.dependency)), r.waits) << r.name;
  EXPECT_FALSE(DstgSchedHelper::waitsForDataStaging(nullptr));
}

TEST_F(DstgJob, EndedStepsLeaveTheDependency) {
  cmStep* in = add("in", StepVars::DSTG_IN, "", Step::COMPLETED);
  cmStep* app = add("app", StepVars::DSTG_DEPENDENT, "in");
  cmStep* out = add("out", StepVars::DSTG_OUT, "app");
  DstgSchedHelper::me()->verifyDstgDependencies(app);
  EXPECT_TRUE(DstgSchedHelper::strippedEmpty(app->dependency()));
  DstgSchedHelper::me()->verifyDstgDependencies(out);
  EXPECT_STREQ(out->dependency().c_str(), "app");
  // The inbound step's own dependency is never touched.
  in->set_dependency("x");
  DstgSchedHelper::me()->verifyDstgDependencies(in);
  EXPECT_STREQ(in->dependency().c_str(), "x");
}

}  // namespace

namespace {

// The model's queues under the backfill scheduler: the outbound step of a job waits in its
// records' not-queued trees while the application step runs, and is queued when the
// application step ends.
class DstgQueues : public tracker_test::TrackerFixture {
 protected:
  std::unique_ptr<cmModel> make() override {
    auto m = std::make_unique<cmDispatch>();
    m->scheduler = new Hard();
    return m;
  }
  // Every step ends with the test: a later test meets none in its user's records.
  void TearDown() override {
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
  }
  static cmStep* newStep(const char* id, const char* name, uint32_t flags, const char* dependency) {
    auto* s = new cmStep();
    s->set_id(id);
    s->set_stepName(name);
    s->set_state(Step::IDLE);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(600, 600);
    s->stepVars().set_flags(flags);
    s->set_dependency(dependency);
    s->addNode(new Node());
    return s;
  }
  cmStep* find(const char* id) {
    string key(id);
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  static bool held(cmStep* s) {
    return s->_user_class_rec->not_queued.find(s) != nullptr && s->_user_class_rec->queued.find(s) == nullptr &&
           !(s->queue_flags & cmStep::QUEUED_STEP);
  }
};

TEST_F(DstgQueues, OutboundStepWaitsForTheApplicationStep) {
  cmJob* j = new cmJob();
  j->set_id("sched1.7");
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost("sched1");
  j->addStep(newStep("sched1.7.0", "app", 0, ""));
  j->addStep(newStep("sched1.7.1", "out", StepVars::DSTG_OUT, "app"));
  ASSERT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  cmStep* app = find("sched1.7.0");
  cmStep* out = find("sched1.7.1");
  ASSERT_TRUE(app && out);
  EXPECT_FALSE(held(app));
  EXPECT_TRUE(held(out));

  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(D_NEGOTIATE);
  c->update_queues_lock.p();
  app->writeLock("test", __LINE__);
  c->dequeue_step(app);
  c->make_state(app, Step::COMPLETED);
  c->enqueue_step(app);
  app->unlock("test", __LINE__);
  c->update_queues_lock.v();
  EXPECT_EQ(cap.count_containing("DSTG: sched1.7.0 state is COMPLETED. Removing dependency of outbound step"), 1);
  EXPECT_TRUE(DstgSchedHelper::strippedEmpty(out->dependency()));
  EXPECT_FALSE(held(out));
  EXPECT_TRUE(out->queue_flags & cmStep::QUEUED_STEP);
}

// An inbound step that was removed has its dependent removed, once: the end of the step
// reaches the helper from the coordinator and again from the queues, and the second call
// orders nothing more.
TEST_F(DstgQueues, ARemovedInboundStepRemovesItsDependentOnce) {
  cmJob* j = new cmJob();
  j->set_id("sched1.8");
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost("sched1");
  j->addStep(newStep("sched1.8.0", "in", StepVars::DSTG_IN, ""));
  j->addStep(newStep("sched1.8.1", "app", StepVars::DSTG_DEPENDENT, "(in == 0)"));
  ASSERT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  cmStep* in = find("sched1.8.0");
  cmStep* app = find("sched1.8.1");
  ASSERT_TRUE(in && app);
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(D_QUEUE_COUNTS);
  c->update_queues_lock.p();
  in->writeLock("test", __LINE__);
  c->dequeue_step(in);
  c->make_state(in, Step::REMOVED);
  DstgSchedHelper::me()->checkDstgDependentSteps(in);   // the coordinator's call
  c->enqueue_step(in);                                  // the queues' call
  in->unlock("test", __LINE__);
  c->update_queues_lock.v();
  EXPECT_EQ(app->state(), Step::REMOVE_PENDING);
  EXPECT_EQ(cap.count_containing("Removing step sched1.8.1"), 1);
}

}  // namespace
