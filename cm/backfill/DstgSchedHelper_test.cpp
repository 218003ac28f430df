// The staging steps of a job as the data-staging scheduler finds them: the inbound step
// (only as the job's first step), the application step (its dependency on staging steps
// alone), the outbound step, and the dependency an ended step leaves.
#include <gtest/gtest.h>

#include <memory>

#include "cm/backfill/DstgSchedHelper.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "model/StepVars.h"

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
// while it has no window.
TEST_F(DstgJob, EarliestStartAfterTheInboundStep) {
  cmStep* in = add("in", StepVars::DSTG_IN, "");
  cmStep* app = add("app", StepVars::DSTG_DEPENDENT, "in");
  long before = time(nullptr);
  long t = DstgSchedHelper::me()->getEarliestStartTime(app);
  long after = time(nullptr);
  EXPECT_GE(t, before + in->expectedWallClockRemaining());
  EXPECT_LE(t, after + in->expectedWallClockRemaining());
  // The inbound step itself may start now.
  long now = DstgSchedHelper::me()->getEarliestStartTime(in);
  EXPECT_GE(now, before);
  EXPECT_LE(now, time(nullptr));
}

// Ended steps leave the dependency text; steps still to end stay in it.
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
