// The dispatch of a startable step against a recording backfill model: a coscheduled set is
// one decision with an order per member, a failure sends nothing, and a dispatched starter
// leaves the coordinator with its consumer in the availability space.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/dispatch/cmDispatch.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"
#include "net/MachineQueue.h"

namespace {

// The model's calls in order, as "<call> <step>"; verify fails for the steps listed.
class RecordingModel : public BackfillStartModel {
 public:
  bool verify_assigned_resources(cmStep* s) override {
    add("verify", s);
    return !unusable.count(s->id().c_str());
  }
  int computeLastInterferingVirtualSpace(cmStep*) override { return 0; }
  void virtual_unassign_step(cmStep* s) override { add("unassign", s); }
  void virtual_assign_step(cmStep* s, Accumulator*) override { add("assign", s); }
  int completeUsageDataForJobStart(cmStep* s) override {
    add("usage", s);
    return usage_rc;
  }
  void takeRealResources(cmStep* s, bool resume) override { add(resume ? "resume-real" : "real", s); }
  void addStartedStep(cmStep* s, int32_t) override { add("started", s); }
  bool removeStartingConsumer(cmStep* s) override {
    add("consumer", s);
    return true;
  }
  // A starter's registration entering the availability space, kept apart from the calls of
  // a dispatch (the coordinator's registration makes it where the model has it).
  void addStartingStep(cmStep* s) { starting.push_back(s->id().c_str()); }
  void add(const char* what, cmStep* s) { calls.push_back(std::string(what) + " " + s->id().c_str()); }

  std::vector<std::string> calls;
  std::vector<std::string> starting;
  std::set<std::string> unusable;
  int usage_rc = 0;
};

class Dispatch : public PreemptedTest {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmDispatch>(); }
  void SetUp() override {
    PreemptedTest::SetUp();
    coordinator().setStartModel(&model);
    // sched1 takes orders: they wait in its queue (no credential reaches it).
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    c->serverpath.do_enqueue(schedd);
    schedd->set_flag(cmMachine::ON_SERVERPATH);
  }
  void TearDown() override {
    coordinator().setStartModel(nullptr);
    // Purged, not stopped: the next test of the program queues to sched1 again.
    schedd->queueFor(VtMachine::SCHEDD)->purge();
    c->serverpath.do_dequeue(schedd);
    schedd->clear_flag(cmMachine::ON_SERVERPATH);
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
    PreemptedTest::TearDown();
  }
  static JobStartPreemptCollection& coordinator() { return JobStartPreemptCollection::theInstance(); }
  // Idle steps of one job placed on sched1 as the backfill pass places them.
  std::vector<cmStep*> placed(const std::string& job, int count, uint32_t flags) {
    std::vector<Spec> specs(count, Spec{"d", Step::IDLE, flags});
    send(job, specs);
    std::vector<cmStep*> out;
    for (int i = 0; i < count; ++i) {
      cmStep* s = step(job + "." + std::to_string(i));
      ContextList<Node>::cursor_t nc = nullptr;
      s->nodes().list().next(nc)->addMachine(schedd, 1);
      s->_run_machines[0] = schedd;
      s->_first_machine = schedd;
      s->_machines_assigned = 1;
      s->_start_waits_for_preemption = 1;
      s->_preempt_wait_list.insert(string("sched1.1.0"));
      s->_wait_list_open = 0;
      out.push_back(s);
    }
    return out;
  }
  std::vector<int> states(const std::vector<cmStep*>& steps) {
    std::vector<int> out;
    for (cmStep* s : steps) out.push_back(s->state());
    return out;
  }

  RecordingModel model;
};

// A coscheduled set: every member verified first, then member by member in the job's order
// its real resources, its running consumer and its own start order.
TEST_F(Dispatch, ACoscheduledSetStartsMemberByMember) {
  std::vector<cmStep*> set = placed("sched1.90", 2, StepVars::COSCHEDULE);
  int sent = -1;
  promotable(set[1], [&] { sent = coordinator().dispatchStartCMStepTransaction(set[1]); });
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"verify sched1.90.0", "verify sched1.90.1", "real sched1.90.0",
                                                   "started sched1.90.0", "real sched1.90.1", "started sched1.90.1"}));
  EXPECT_EQ(states(set), (std::vector<int>{Step::PENDING, Step::PENDING}));
  for (cmStep* s : set) {
    EXPECT_EQ(s->_start_waits_for_preemption, 0);
    EXPECT_EQ(s->_preempt_wait_list.size(), 0);
    EXPECT_EQ(s->_wait_list_open, 1);
    EXPECT_EQ(s->start_count, 1);
  }
}

// What stops a dispatch, one row each: no member gets an order, the set's virtual
// assignment is undone once, and nothing is taken from the real counters.
TEST_F(Dispatch, AFailureSendsNothingToAnyMember) {
  struct Row {
    const char* what;
    int member_unusable;   // -1: none
    int job_type;
    bool solution;
    int usage_rc;
    std::vector<std::string> calls;
    const char* log;
  } rows[] = {
      {"a member's machine has left the server path", 1, 0, false, 0,
       {"verify #.0", "verify #.1", "unassign #.1"}, "some resources of step #.1 are not available\n"},
      {"a Ketra step", -1, 4, false, 0, {"verify #.0", "verify #.1", "unassign #.1"},
       "ketra step's partition is NULL!\n"},
      {"the kept start solution cannot be completed", -1, 0, true, -3,
       {"verify #.0", "verify #.1", "unassign #.1", "usage #.1", "unassign #.1"},
       "some resources of step #.1 are not available, rc = -3.\n"},
  };
  int n = 91;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string job = "sched1." + std::to_string(n++);
    auto subst = [&](std::string t) {
      for (size_t p; (p = t.find('#')) != std::string::npos;) t.replace(p, 1, job);
      return t;
    };
    std::vector<cmStep*> set = placed(job, 2, StepVars::COSCHEDULE);
    model.calls.clear();
    model.unusable.clear();
    if (r.member_unusable >= 0) model.unusable.insert(set[r.member_unusable]->id().c_str());
    for (cmStep* s : set) s->set_jobType(r.job_type);
    model.usage_rc = r.usage_rc;
    Accumulator* solution = nullptr;
    if (r.solution) {
      solution = new Accumulator(1);
      solution->get_ref("test");
      solution->get_ref("accForJobStart");
      set[1]->_start_solution = solution;
    }
    int sent = -1;
    promotable(set[1], [&] { sent = coordinator().dispatchStartCMStepTransaction(set[1]); });
    EXPECT_EQ(sent, 0);
    std::vector<std::string> expected;
    for (const std::string& t : r.calls) expected.push_back(subst(t));
    EXPECT_EQ(model.calls, expected);
    EXPECT_EQ(states(set), (std::vector<int>{Step::IDLE, Step::IDLE}));
    EXPECT_EQ(logged(subst(r.log)), 1);
    if (solution) {
      EXPECT_EQ(set[1]->_start_solution, nullptr);
      EXPECT_EQ(solution->display_ref(), 1);   // the kept start solution's reference is gone
      solution->rel_ref("test");
    }
  }
}

// A dispatched starter leaves the coordinator, and its consumer leaves the availability
// space with it, whether its dispatch sent an order or not.
TEST_F(Dispatch, ADispatchedStarterTakesItsConsumerAlong) {
  for (bool usable : {true, false}) {
    SCOPED_TRACE(usable);
    std::vector<cmStep*> one = placed(usable ? "sched1.95" : "sched1.96", 1, 0);
    cmStep* s = one[0];
    model.calls.clear();
    model.unusable.clear();
    if (!usable) model.unusable.insert(s->id().c_str());
    StartingPosition p =
        coordinator().insertStartingCMStepContainer(new StartingCMStepContainer(s, PreemptResourcesTracker::TERMINATE, 0));
    c->update_queues_lock.p();
    coordinator().dispatchStartableCMStep(p);
    c->update_queues_lock.v();
    EXPECT_FALSE(coordinator().isStarter(s));
    const std::string id = s->id().c_str();
    if (usable)
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + id, "real " + id, "started " + id, "consumer " + id}));
    else
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + id, "unassign " + id, "consumer " + id}));
    EXPECT_EQ(s->state(), usable ? Step::PENDING : Step::IDLE);
    EXPECT_EQ(s->_start_waits_for_preemption, 0);
    EXPECT_EQ(s->_wait_list_open, 1);
  }
}

// A preempted coscheduled set resumes as one decision: every member verified, then member
// by member what its suspension holds taken back to the real counters, its running consumer
// and its own resume order; each waits Resume Pending, off the preempted paths, its preemptor
// forgotten. A member whose machine is no longer usable stops the whole set: no member gets
// an order, every member stays Preempted on the system path, and nothing is unassigned (a
// resumed step keeps its machines).
TEST_F(Dispatch, APreemptedCoscheduledSetResumesMemberByMember) {
  for (bool usable : {true, false}) {
    SCOPED_TRACE(usable);
    const std::string job = usable ? "sched1.97" : "sched1.98";
    send(job, {{"d", Step::RUNNING, StepVars::COSCHEDULE}, {"d", Step::RUNNING, StepVars::COSCHEDULE}});
    std::vector<cmStep*> set = {step(job + ".0"), step(job + ".1")};
    for (cmStep* s : set) {
      s->_preemptor_id = "sched1.9.0";
      change(s, Step::PREEMPTED);
      ASSERT_EQ(path(s), "system");
    }
    model.calls.clear();
    model.unusable.clear();
    if (!usable) model.unusable.insert(set[0]->id().c_str());
    int sent = -1;
    locked(set[1], [&] { sent = coordinator().dispatchStartCMStepTransaction(set[1]); });
    const std::string a = set[0]->id().c_str(), b = set[1]->id().c_str();
    if (usable) {
      EXPECT_EQ(sent, 2);
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + a, "verify " + b, "resume-real " + a, "started " + a,
                                                       "resume-real " + b, "started " + b}));
      EXPECT_EQ(states(set), (std::vector<int>{Step::RESUME_PENDING, Step::RESUME_PENDING}));
    } else {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + a}));
      EXPECT_EQ(states(set), (std::vector<int>{Step::PREEMPTED, Step::PREEMPTED}));
      EXPECT_EQ(logged("some resources of step " + b + " are not available"), 1);
    }
    for (cmStep* s : set) {
      const std::string id = s->id().c_str();
      EXPECT_EQ(logged("Resume order for step " + id + " queued to schedd on sched1"), usable ? 1 : 0) << id;
      EXPECT_EQ(path(s), usable ? "" : "system") << id;
      EXPECT_EQ(s->_preemptor_id.empty(), usable) << id;
    }
  }
}

}  // namespace
