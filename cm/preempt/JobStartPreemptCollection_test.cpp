// The backfill scheduler's start coordinator: a preempted step is resumed with the resume
// order to its schedd, a preemptor starts with its job start order once its victims' orders
// are out.
#include <gtest/gtest.h>

#include <memory>

#include "cm/dispatch/cmDispatch.h"
#include "cm/orders/JobStartCommand.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "model/Node.h"
#include "model/VtMachine.h"
#include "net/MachineQueue.h"
#include "net/TransAction.h"

namespace {

class CoordinatorTest : public PreemptedTest {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmDispatch>(); }
};

// The coordinator resumes a preempted step with the resume order to its schedd; a refused
// order leaves it Preempted.
TEST_F(CoordinatorTest, TheCoordinatorSendsTheResumeOrderOfAPreemptedStep) {
  send("sched1.30", {{"a", Step::RUNNING}});
  cmStep* preempted = step("sched1.30.0");
  preempted->_preemptor_id = "sched1.9.0";
  change(preempted, Step::PREEMPTED);
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  // sched1 has no schedd port here: the order is made and refused by the queue.
  EXPECT_EQ(coordinator.dispatchStartSingleCMStepTransaction(preempted), 0);
  EXPECT_EQ(logged("Resume order for step sched1.30.0 could not be queued to schedd on sched1"), 1);
  EXPECT_EQ(preempted->state(), Step::PREEMPTED);
  EXPECT_EQ(path(preempted), "system");
  // With a schedd port the order waits in the queue and the step waits Resume Pending.
  schedd->set_address(string("127.0.0.1"));
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  int sent = -1;
  locked(preempted, [&] { sent = coordinator.dispatchStartSingleCMStepTransaction(preempted); });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(logged("Resume order for step sched1.30.0 queued to schedd on sched1"), 1);
  EXPECT_EQ(preempted->state(), Step::RESUME_PENDING);
  EXPECT_EQ(path(preempted), "");
  EXPECT_TRUE(preempted->_preemptor_id.empty());
  schedd->queueFor(VtMachine::SCHEDD)->purge();
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
}

// A step that preempts another: the victim's preempt order goes to its schedd, and once
// the victim is gone the coordinator starts the preemptor with its job start order. While
// the preemptor's machine is off the server path it gets no order.
TEST_F(CoordinatorTest, APreemptorStartsThroughTheCoordinatorAfterItsVictimsOrder) {
  cap.printer()->add_flags(0x100000);   // the preempt order's line
  send("sched1.31", {{"d", Step::RUNNING}, {"a"}});
  cmStep* victim = step("sched1.31.0");
  cmStep* starter = step("sched1.31.1");
  int type = -1, method = -1;
  ASSERT_EQ(starter->getPreemptRuleForStep(victim, type, method), 1);
  ASSERT_EQ(method, PreemptClassRec::SUSPEND);
  // The schedd queue delivers over the loopback; without a credential the first attempt
  // fails and the orders wait in the queue.
  schedd->set_address(string("127.0.0.1"));
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  victim->_preemptor_id = starter->id();
  victim->_preempt_method = method;
  locked(victim, [&] { victim->preempt_nohold(); });
  EXPECT_EQ(logged("Preempt order (method 0) for step sched1.31.0 queued to schedd on sched1"), 1);
  EXPECT_EQ(victim->state(), Step::PREEMPT_PENDING);
  EXPECT_EQ(path(victim), "system");

  // Placed on sched1 as the backfill pass places a starter.
  ContextList<Node>::cursor_t nc = nullptr;
  starter->nodes().list().next(nc)->addMachine(schedd, 1);
  ASSERT_GE(starter->_run_machine_slots, 1);
  starter->_run_machines[0] = schedd;
  starter->_first_machine = schedd;
  starter->_machines_assigned = 1;
  starter->_start_waits_for_preemption = 1;
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  int sent = -1;
  promotable(starter, [&] { sent = coordinator.dispatchStartSingleCMStepTransaction(starter); });
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(logged("some resources of step sched1.31.1 are not available"), 1);
  EXPECT_EQ(starter->state(), Step::IDLE);
  EXPECT_EQ(starter->activeTransactionCount(), 0);

  c->serverpath.do_enqueue(schedd);
  schedd->set_flag(cmMachine::ON_SERVERPATH);
  const int32_t adjustments = schedd->loadavg_adjustments;
  promotable(starter, [&] { sent = coordinator.dispatchStartSingleCMStepTransaction(starter); });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(starter->state(), Step::PENDING);
  EXPECT_EQ(starter->_start_waits_for_preemption, 0);
  EXPECT_EQ(starter->start_count, 1);
  EXPECT_EQ(schedd->loadavg_adjustments, adjustments + 1);   // the start's load prediction
  starter->_active_transactions_lock.p();
  UiList<OutboundTransAction>::cursor_t cur = nullptr;
  auto* start = dynamic_cast<JobStartCommand*>(starter->_active_transactions.next(cur));
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->code(), JobStartCommand::CODE);
  EXPECT_EQ(start->step(), starter);
  EXPECT_EQ(starter->_active_transactions.next(cur), nullptr);
  starter->_active_transactions_lock.v();
  schedd->queueFor(VtMachine::SCHEDD)->purge();
  c->serverpath.do_dequeue(schedd);
  schedd->clear_flag(cmMachine::ON_SERVERPATH);
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
}

// The end of a backfill pass starts the starters no victim is preempted for any more, and
// leaves the others waiting.
TEST_F(CoordinatorTest, StartStartableStepsStartsOnlyTheStartersWithoutVictims) {
  cap.printer()->add_flags(0x100000);
  send("sched1.32", {{"d", Step::RUNNING}, {"a"}});
  cmStep* victim = step("sched1.32.0");
  cmStep* starter = step("sched1.32.1");
  schedd->set_address(string("127.0.0.1"));
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  c->serverpath.do_enqueue(schedd);
  schedd->set_flag(cmMachine::ON_SERVERPATH);
  ContextList<Node>::cursor_t nc = nullptr;
  starter->nodes().list().next(nc)->addMachine(schedd, 1);
  ASSERT_GE(starter->_run_machine_slots, 1);
  starter->_run_machines[0] = schedd;
  starter->_first_machine = schedd;
  starter->_machines_assigned = 1;
  starter->_start_waits_for_preemption = 1;
  victim->_preemptor_id = starter->id();
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  StartingCMStepContainer* registered = new StartingCMStepContainer(starter, PreemptResourcesTracker::TERMINATE, 0);
  StartingPosition sp = coordinator.insertStartingCMStepContainer(registered);
  PreemptPendingPosition vp = coordinator.getPreemptPendingCMStepContainer(victim);
  registered->directDependencies.push_back(vp);
  (*vp)->directPreemptor = sp;

  c->update_queues_lock.p();
  coordinator.startStartableCMSteps();
  c->update_queues_lock.v();
  EXPECT_TRUE(coordinator.isStarter(starter));
  EXPECT_EQ(starter->state(), Step::IDLE);

  (*vp)->preempted = 1;
  c->update_queues_lock.p();
  coordinator.startStartableCMSteps();
  c->update_queues_lock.v();
  EXPECT_FALSE(coordinator.isStarter(starter));
  EXPECT_EQ(starter->state(), Step::PENDING);
  EXPECT_EQ(logged("BF PR:   starting startable step sched1.32.1"), 1);
  schedd->queueFor(VtMachine::SCHEDD)->purge();
  c->serverpath.do_dequeue(schedd);
  schedd->clear_flag(cmMachine::ON_SERVERPATH);
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
}

}  // namespace
