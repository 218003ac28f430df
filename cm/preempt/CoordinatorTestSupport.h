// Fixture of the preemption coordinator's tests: the preemption classes of
// PreemptedTestFixture.h under the backfill kind, plus e (system_hold of d) and f
// (user_hold of d); one-step jobs of sched1; registration as the backfill pass makes it;
// the schedd's queue open (orders wait in it) or absent (orders refused). The coordinator
// is emptied after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "model/VtMachine.h"
#include "net/MachineQueue.h"

namespace coordinator_test {

class CoordinatorFixture : public PreemptedTest {
 protected:
  void SetUp() override {
    start(
        "SCHEDULER_TYPE = BACKFILL\n"
        "class e {\n preempt_class = ENOUGH:system_hold(d)\n}\n"
        "class f {\n preempt_class = ENOUGH:user_hold(d)\n}\n");
    cap.printer()->add_flags(0x100000);
  }
  void TearDown() override {
    empty();
    if (opened) {
      // Purged, not stopped: the machine outlives the test, and a later test of the
      // program queues to sched1 again.
      if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->purge();
      schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
    }
    PreemptedTest::TearDown();
  }

  static JobStartPreemptCollection& jspc() { return JobStartPreemptCollection::theInstance(); }

  // Every starter and victim container freed: the coordinator lives for the process.
  static void empty() {
    JobStartPreemptCollection& j = jspc();
    for (StartingCMStepContainer* s : j.startingList()) {
      if (s->step) {
        s->step->_start_waits_for_preemption = 0;
        s->step->_wait_list_open = 1;
      }
      delete s;
    }
    j.startingList().clear();
    for (PreemptPendingCMStepContainer* v : j.preemptPendingSet()) delete v;
    j.preemptPendingSet().clear();
    j.toBePreemptedList().clear();
  }

  // The schedd's queue: orders are queued and wait there (nothing listens).
  void open_schedd() {
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    opened = true;
  }

  // A one-step job of sched1 with a wall clock limit (a step not Idle runs on sched1).
  cmStep* one(const std::string& job, const char* cls, int state = Step::IDLE) {
    cmJob* j = new cmJob();
    j->set_id(job.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((job + ".0").c_str());
    s->set_state(state);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class(cls);
    s->stepVars().set_wallClock(600, 600);   // the backfill kind needs one
    Node* node = new Node();
    node->set_initiatorCount(2);
    s->addNode(node);
    if (state != Step::IDLE) {
      node->addMachine(schedd, 1);
      s->addMachine(schedd);
    }
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    return step(job + ".0");
  }

  // Registration as the backfill pass makes it: under "Update Queues", the coordinator's
  // lock and the starter's lock read-to-promote.
  void add(cmStep* starter, const std::vector<cmStep*>& direct, const std::vector<cmStep*>& indirect = {}) {
    Vector<cmStep*> d(0, 5), i(0, 5), f(0, 5);
    for (cmStep* s : direct) d.insert(s);
    for (cmStep* s : indirect) i.insert(s);
    c->update_queues_lock.p();
    JobStartPreemptCollection::lock().p();
    starter->stepLock().pr_promote();
    jspc().addStartingCMStep(starter, d, i, f);
    starter->unlock("test", __LINE__);
    JobStartPreemptCollection::lock().v();
    c->update_queues_lock.v();
  }

  // The terminate orders listed for the step: their modes and requesters.
  static std::vector<std::pair<int, std::string>> terminates(cmStep* s) {
    std::vector<std::pair<int, std::string>> out;
    s->_active_transactions_lock.p();
    UiList<OutboundTransAction>::cursor_t cur = nullptr;
    while (OutboundTransAction* t = s->_active_transactions.next(cur))
      if (auto* term = dynamic_cast<JobTerminateCommand*>(t))
        out.emplace_back(term->mode(), std::string(term->requester().c_str()));
    s->_active_transactions_lock.v();
    return out;
  }

  bool opened = false;
};

}  // namespace coordinator_test
