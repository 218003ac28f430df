// The schedd's reports raise the preemption coordinator's events under the backfill kind:
// a starter starts once every victim is preempted or has ended, a victim chosen while it
// was starting gets its order when it reports started, and a starter that waits longer than
// 1800 seconds is dropped with its claim given back.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/preempt/CoordinatorTestSupport.h"
#include "cm/queues/UserRec.h"
#include "cm/status/cmStatus.h"
#include "sync/Clock.h"

namespace {

using coordinator_test::CoordinatorFixture;

// The backfill model as far as the coordinator asks it: what it was asked to undo.
class RecordingModel : public BackfillStartModel {
 public:
  bool verify_assigned_resources(cmStep*) override { return true; }
  int computeLastInterferingVirtualSpace(cmStep*) override { return 0; }
  void virtual_unassign_step(cmStep* step) override { unassigned.push_back(step->id().c_str()); }
  void virtual_assign_step(cmStep*, Accumulator*) override {}
  int completeUsageDataForJobStart(cmStep*) override { return 0; }
  void takeRealResources(cmStep*, bool) override {}
  void addStartedStep(cmStep*, int32_t) override {}
  void addStartingStep(cmStep*) override {}
  bool removeStartingConsumer(cmStep*) override { return false; }
  std::vector<std::string> unassigned;
};

// The backfill bookkeeping as far as the coordinator asks it: the calls in order, each with
// the step and the readers of its lock at the call (a call that changes the step promotes
// the lock itself, so it is lent as a read lock).
class RecordingEndModel : public BackfillEndModel {
 public:
  void checkDstgDependentSteps(cmStep* step) override { calls.push_back("dstg " + std::string(step->id().c_str())); }
  bool dropPersistentTopDog(cmStep* step) override {
    calls.push_back("top-dog " + std::string(step->id().c_str()) + " readers " +
                    std::to_string(step->stepLock().shared_count()));
    return false;
  }
  bool waitsForDataStaging(cmStep* step) override {
    return std::find(staging.begin(), staging.end(), std::string(step->id().c_str())) != staging.end();
  }
  std::vector<std::string> calls, staging;
};

class PreemptEventsTest : public CoordinatorFixture {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmStatus>(); }
  void TearDown() override {
    if (on_path) {
      c->serverpath.do_dequeue(schedd);
      schedd->clear_flag(cmMachine::ON_SERVERPATH);
    }
    CoordinatorFixture::TearDown();
  }
  cmStatus* status() { return static_cast<cmStatus*>(c.get()); }

  // The schedd's report of the step, applied as the negotiation thread applies it.
  void report(cmStep* s, int code) {
    s->get_ref("test");
    status()->pendingStatusUpdate(s, code);
    status()->processPendingWork();
  }
  // A starter placed on sched1 as the backfill pass places it, sched1 on the server path.
  cmStep* placed(const std::string& job, const char* cls) {
    cmStep* s = one(job, cls);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(schedd, 1);
    s->_run_machines[0] = schedd;
    s->_first_machine = schedd;
    s->_machines_assigned = 1;
    if (!on_path) {
      c->serverpath.do_enqueue(schedd);
      schedd->set_flag(cmMachine::ON_SERVERPATH);
      on_path = true;
    }
    return s;
  }
  bool on_path = false;
};

// Two running victims and the reports that end them: the starter waits until the last
// one is preempted, completed or rejected (a rejected step counts as gone by the event
// alone), then starts; victims that never go keep it waiting.
TEST_F(PreemptEventsTest, EventSequences) {
  open_schedd();
  const struct Row {
    const char* name;
    std::vector<int> reports;   // for the first and second victim, in turn
    bool starts;
  } rows[] = {
      {"preempted, preempted", {98, 98}, true},
      {"completed, preempted", {10, 98}, true},
      {"rejected, preempted", {11, 98}, true},
      {"preempted, completed", {98, 10}, true},
      {"preempted only", {98}, false},
  };
  int n = 100;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string sj = "sched1." + std::to_string(n++);
    cmStep* starter = placed(sj, "a");
    cmStep* v[2];
    for (cmStep*& s : v) s = one("sched1." + std::to_string(n++), "d", Step::RUNNING);
    add(starter, {v[0], v[1]});
    ASSERT_EQ(v[0]->state(), Step::PREEMPT_PENDING);
    ASSERT_EQ(v[1]->state(), Step::PREEMPT_PENDING);
    for (size_t i = 0; i < r.reports.size(); ++i) {
      report(v[i], r.reports[i]);
      EXPECT_EQ(logged("BF PR:   located step " + std::string(v[i]->id().c_str()) + " state"), 1) << i;
      if (i + 1 < r.reports.size()) {
        EXPECT_TRUE(jspc().isStarter(starter));
        EXPECT_EQ(starter->state(), Step::IDLE);
      }
    }
    EXPECT_EQ(jspc().isStarter(starter), !r.starts);
    EXPECT_EQ(starter->state(), r.starts ? Step::PENDING : Step::IDLE);
    EXPECT_EQ(logged("BF PR: dispatching start order for " + sj + ".0"), r.starts ? 1 : 0);
    if (r.starts) {
      EXPECT_EQ(starter->_start_waits_for_preemption, 0);
      EXPECT_EQ(starter->_wait_list_open, 1);
      EXPECT_TRUE(jspc().preemptPendingSet().empty());   // every victim dropped
    } else {
      EXPECT_EQ(starter->_wait_list_open, 0);
      EXPECT_EQ(jspc().preemptPendingSet().size(), 2u);   // the preempted one until its starter drops it
    }
    empty();
  }
}

// A victim chosen while it was starting gets its order at its started report; one that
// ends before that leaves the to-be-preempted list with its end. A report of a step the
// coordinator does not know only logs.
TEST_F(PreemptEventsTest, VictimsChosenWhileStarting) {
  open_schedd();
  cmStep* starter = placed("sched1.120", "a");
  cmStep* late = one("sched1.121", "d", Step::STARTING);
  cmStep* gone = one("sched1.122", "d", Step::STARTING);
  add(starter, {late, gone});
  EXPECT_EQ(jspc().toBePreemptedList().size(), 2u);
  EXPECT_EQ(late->state(), Step::STARTING);

  report(late, 9);
  EXPECT_EQ(logged("BF PR: startSuccessEventHandler() will preempt sched1.121.0"), 1);
  EXPECT_EQ(late->state(), Step::PREEMPT_PENDING);
  EXPECT_EQ(logged("Preempt order (method 0) for step sched1.121.0 queued to schedd on sched1"), 1);
  EXPECT_EQ(jspc().toBePreemptedList().size(), 1u);

  report(gone, 10);
  EXPECT_TRUE(jspc().toBePreemptedList().empty());
  EXPECT_EQ(gone->state(), Step::COMPLETED);
  EXPECT_TRUE(jspc().isStarter(starter));
  report(late, 98);
  EXPECT_FALSE(jspc().isStarter(starter));
  EXPECT_EQ(starter->state(), Step::PENDING);

  cmStep* stranger = one("sched1.123", "d", Step::PREEMPT_PENDING);
  report(stranger, 98);
  EXPECT_EQ(stranger->state(), Step::PREEMPTED);
  EXPECT_EQ(logged("BF PR:   step sched1.123.0 state PREEMPTED not found in preempt pending or starting lists"), 1);
}

// A preempted step suspended again by a system preemption of the command is Preempt
// Pending with its resources given back already: the schedd's second preempted report
// leaves its machine's and records' counts as the first one left them.
TEST_F(PreemptEventsTest, ASecondPreemptedReportReleasesNothingAgain) {
  open_schedd();
  cmStep* v = one("sched1.130", "d", Step::RUNNING);
  ASSERT_NE(v->_user_rec, nullptr);
  auto counts = [&] {
    return std::vector<int>{schedd->tasks_running.getReal(), schedd->steps_running.getReal(),
                            schedd->steps_scheduled.getReal(), v->_user_rec->steps_running.getReal(),
                            v->_user_rec->cur_total_tasks.getReal()};
  };
  // As the preempt command orders a suspension: under its locks.
  auto suspend = [&] {
    c->update_queues_lock.p();
    JobStartPreemptCollection::lock().p();
    v->writeLock("test", __LINE__);
    v->_preemptor_id = "Vantrel";
    v->preempt_nohold();
    v->unlock("test", __LINE__);
    JobStartPreemptCollection::lock().v();
    c->update_queues_lock.v();
  };
  const std::vector<int> running = counts();
  suspend();
  ASSERT_EQ(v->state(), Step::PREEMPT_PENDING);
  report(v, 98);
  ASSERT_EQ(v->state(), Step::PREEMPTED);
  EXPECT_EQ(v->_preempt_released, 1);
  const std::vector<int> released = counts();
  EXPECT_EQ(released,
            (std::vector<int>{running[0] - 2, running[1] - 1, running[2] - 1, running[3] - 1, running[4] - 2}));

  suspend();
  ASSERT_EQ(v->state(), Step::PREEMPT_PENDING);
  report(v, 98);
  EXPECT_EQ(v->state(), Step::PREEMPTED);
  EXPECT_EQ(counts(), released);
  EXPECT_EQ(logged("the resources of sched1.130.0 were released already"), 1);
}

// A victim whose order the schedd queue refuses keeps running; its starter stays 1800
// seconds and is dropped after 1801, unassigned and without its kept solution, so that the
// next pass decides it afresh; it is not started.
TEST_F(PreemptEventsTest, AStuckStarterIsDroppedAfter1800Seconds) {
  TestClock clock;
  RecordingModel model;
  BackfillStartModel* saved = jspc().startModel();
  jspc().setStartModel(&model);
  cmStep* starter = placed("sched1.130", "a");
  cmStep* victim = one("sched1.131", "d", Step::RUNNING);
  add(starter, {victim});
  EXPECT_EQ(victim->state(), Step::RUNNING);
  ASSERT_TRUE(jspc().isStarter(starter));

  clock.advance(1800 * 1000);
  c->update_queues_lock.p();
  jspc().startStartableCMSteps();
  jspc().removeStuckStartingCMSteps();
  c->update_queues_lock.v();
  EXPECT_TRUE(jspc().isStarter(starter));

  clock.advance(1000);
  c->update_queues_lock.p();
  jspc().startStartableCMSteps();
  jspc().removeStuckStartingCMSteps();
  c->update_queues_lock.v();
  jspc().setStartModel(saved);
  EXPECT_FALSE(jspc().isStarter(starter));
  EXPECT_EQ(logged("BF PR:   removing stuck starting step sched1.130.0 (created="), 1);
  EXPECT_EQ(logged("diff=1801, max=1800)"), 1);
  EXPECT_EQ(model.unassigned, std::vector<std::string>{"sched1.130.0"});
  EXPECT_EQ(starter->state(), Step::IDLE);
  EXPECT_EQ(starter->_start_waits_for_preemption, 0);
  EXPECT_EQ(logged("BF PR: dispatching start order for sched1.130.0"), 0);
  EXPECT_EQ(victim->state(), Step::RUNNING);
  PreemptPendingPosition vp = jspc().findPreemptPendingStep(victim);
  ASSERT_NE(vp, jspc().preemptPendingSet().end());
  EXPECT_FALSE((*vp)->hasDirectPreemptor());
}

// A victim whose preempt order its schedd refuses runs on: Running again, on no preempted
// path, its preemption count and preemptor taken back; it stays its starter's victim, not
// preempted, so the starter is not started on it (nor at the pass's end). Its later end
// counts as gone as any other end does, and the starter then starts.
TEST_F(PreemptEventsTest, ARefusedPreemptOrderLeavesTheVictimRunningAndItsStarterWaiting) {
  open_schedd();
  cmStep* starter = placed("sched1.140", "a");
  cmStep* refused = one("sched1.141", "d", Step::RUNNING);
  cmStep* other = one("sched1.142", "d", Step::RUNNING);
  add(starter, {refused, other});
  ASSERT_EQ(refused->state(), Step::PREEMPT_PENDING);
  ASSERT_EQ(refused->_preempt_count, 1);

  cmStep::preemptOrderRefused(refused->id(), 0);
  EXPECT_EQ(refused->state(), Step::RUNNING);
  EXPECT_EQ(path(refused), "");
  EXPECT_EQ(refused->_preempt_count, 0);
  EXPECT_TRUE(refused->_preemptor_id.empty());
  EXPECT_EQ(logged("Step sched1.141.0: the schedd refused its preempt order (ack 0); the step is RUNNING again."), 1);
  PreemptPendingPosition vp = jspc().findPreemptPendingStep(refused);
  ASSERT_NE(vp, jspc().preemptPendingSet().end());
  EXPECT_FALSE((*vp)->isPreempted());
  EXPECT_TRUE((*vp)->hasDirectPreemptor());

  report(other, 98);
  c->update_queues_lock.p();
  jspc().startStartableCMSteps();
  c->update_queues_lock.v();
  EXPECT_TRUE(jspc().isStarter(starter));
  EXPECT_EQ(starter->state(), Step::IDLE);
  EXPECT_EQ(logged("BF PR: dispatching start order for sched1.140.0"), 0);

  // A refusal that comes after the step left Preempt Pending changes nothing.
  cmStep::preemptOrderRefused(refused->id(), 0);
  EXPECT_EQ(logged("the step is RUNNING and stays so."), 1);
  EXPECT_EQ(refused->state(), Step::RUNNING);

  report(refused, 10);
  EXPECT_FALSE(jspc().isStarter(starter));
  EXPECT_EQ(starter->state(), Step::PENDING);
}

// Every end of a step settles its data-staging dependents, then its persistent top dog,
// before the step is handled as a victim or a starter; the top-dog call gets the step's lock
// as a read lock. A starter that waits for no victim (a later step may have preempted it)
// but for a data-staging step of its job is not started at the pass's end until that wait
// is over.
TEST_F(PreemptEventsTest, TheEndOfAStepAndTheDataStagingWaitReachTheBackfillBookkeeping) {
  open_schedd();
  RecordingEndModel model;
  BackfillEndModel* saved = jspc().endModel();
  jspc().setEndModel(&model);
  cmStep* starter = placed("sched1.150", "a");
  starter->_preempt_dependency = 1;
  add(starter, {});
  ASSERT_TRUE(jspc().isStarter(starter));
  cmStep* victim = one("sched1.151", "d", Step::RUNNING);
  cmStep* stranger = one("sched1.152", "d", Step::RUNNING);
  cmStep* other = placed("sched1.153", "a");
  add(other, {victim});
  model.staging = {"sched1.150.0"};

  report(stranger, 10);
  report(victim, 10);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"dstg sched1.152.0", "top-dog sched1.152.0 readers 1",
                                                   "dstg sched1.151.0", "top-dog sched1.151.0 readers 1"}));
  EXPECT_FALSE(jspc().isStarter(other));   // its victim is gone
  c->update_queues_lock.p();
  jspc().startStartableCMSteps();
  c->update_queues_lock.v();
  EXPECT_TRUE(jspc().isStarter(starter));
  EXPECT_EQ(starter->state(), Step::IDLE);

  model.staging.clear();
  c->update_queues_lock.p();
  jspc().startStartableCMSteps();
  c->update_queues_lock.v();
  jspc().setEndModel(saved);
  EXPECT_FALSE(jspc().isStarter(starter));
  EXPECT_EQ(starter->state(), Step::PENDING);
}

// A starter removed while it waits for its victims leaves the coordinator with the start
// solution it kept given back: the step ends without it.
TEST_F(PreemptEventsTest, ARemovedStarterGivesBackItsKeptSolution) {
  open_schedd();
  cmStep* starter = placed("sched1.160", "a");
  cmStep* victim = one("sched1.161", "d", Step::RUNNING);
  add(starter, {victim});
  ASSERT_TRUE(jspc().isStarter(starter));
  Accumulator* solution = new Accumulator(1);
  solution->get_ref("test");
  solution->get_ref("accForJobStart");
  starter->_start_solution = solution;
  report(starter, 8);
  EXPECT_EQ(starter->state(), Step::REMOVED);
  EXPECT_FALSE(jspc().isStarter(starter));
  EXPECT_EQ(starter->_start_solution, nullptr);
  EXPECT_EQ(solution->display_ref(), 1);   // the test's own reference alone
  solution->rel_ref("test");
}

}  // namespace
