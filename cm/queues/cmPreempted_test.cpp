// Preemption through the queues: the preempt and start rules the classes read from the
// configuration, the decision between two steps, and the preempted-step paths. Jobs are
// routed through a memory VtStream into cm::receive_steps and taken in by the intake.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/support/PrivateMunged.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"
#include "net/MachineQueue.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/UserRec.h"
#include "cm/orders/JobStartCommand.h"
#include "sync/SemaphoreConfig.h"

namespace {


TEST_F(PreemptedTest, ClassesReadTheirRulesFromTheConfiguration) {
  PreemptClassRec* a = cls("a")->preempt_class;
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->count(), 2);
  EXPECT_EQ(a->classes[0], cls("b"));
  EXPECT_EQ(a->classes[1], nullptr);   // allclasses
  EXPECT_EQ(a->rule_types[0], PreemptClassRec::ALL);
  EXPECT_EQ(a->methods[0], PreemptClassRec::VACATE);
  EXPECT_EQ(cls("d")->preempt_class, nullptr);
  EXPECT_EQ(cls("d")->start_class, nullptr);

  PreemptClassRec* cr = cls("c")->preempt_class;
  ASSERT_NE(cr, nullptr);
  ASSERT_EQ(cr->count(), 2);   // data_stage skipped
  EXPECT_STREQ(cr->class_names[0].c_str(), "a");
  EXPECT_EQ(cr->rule_indexes[0], 1);
  EXPECT_EQ(cr->rule_indexes[1], 2);
  // A start rule keeps an entry without a record and marks it.
  ASSERT_NE(cls("c")->start_class, nullptr);
  EXPECT_EQ(cls("c")->start_class->classes[0], nullptr);
  EXPECT_EQ(cls("c")->start_class_valid, 1);
}

// "allclasses" is matched exactly in preempt rules (ALLCLASSES is a class of its own, and
// gets a record) and in any case in start rules.
TEST_F(PreemptedTest, AllclassesIsExactInPreemptRulesAndCaselessInStartRules) {
  ClassRec* a = cls("a");   // files b through its rules, after itself
  ClassRec* b = cls("b");
  ASSERT_NE(b->preempt_class, nullptr);
  ASSERT_NE(b->preempt_class->classes[0], nullptr);
  EXPECT_STREQ(b->preempt_class->classes[0]->name, "ALLCLASSES");
  ASSERT_NE(b->start_class, nullptr);
  EXPECT_EQ(b->start_class->classes[0], nullptr);
  EXPECT_EQ(b->start_class->classes[1], a);
  EXPECT_EQ(b->start_class->limits[0], 3);
  ASSERT_EQ(b->start_class->excluded_classes.size(), 1);
  EXPECT_STREQ(b->start_class->excluded_classes[0].c_str(), "c");
  EXPECT_EQ(b->start_class_valid, 0);

  send("sched1.1", {{"a"}, {"b"}});
  int type = -1, method = -1;
  EXPECT_EQ(step("sched1.1.1")->getPreemptRuleForStep(step("sched1.1.0"), type, method), 0);
  EXPECT_EQ(step("sched1.1.0")->getPreemptRuleForStep(step("sched1.1.1"), type, method), 1);
}

TEST_F(PreemptedTest, DecisionsBetweenStepsByTable) {
  send("sched1.2", {{"a"}, {"a"}, {"b"}, {"c"}, {"d"}});
  send("sched1.3", {{"a", Step::IDLE, StepVars::COSCHEDULE}, {"c", Step::IDLE, StepVars::COSCHEDULE}});
  send("sched1.4", {{"b", Step::IDLE, StepVars::COSCHEDULE}, {"d", Step::IDLE, StepVars::COSCHEDULE}});
  struct Case {
    const char* preemptor;
    const char* victim;
    int rc, type, method;
  } cases[] = {
      {"sched1.2.0", "sched1.2.1", 0, 1, 0},   // the same class never
      {"sched1.2.0", "sched1.2.2", 1, PreemptClassRec::ALL, PreemptClassRec::VACATE},      // b first
      {"sched1.2.0", "sched1.2.3", 1, PreemptClassRec::ENOUGH, PreemptClassRec::SUSPEND},  // allclasses
      {"sched1.2.0", "sched1.2.4", 1, PreemptClassRec::ENOUGH, PreemptClassRec::SUSPEND},
      {"sched1.2.3", "sched1.2.0", 1, PreemptClassRec::ENOUGH, PreemptClassRec::REMOVE},
      {"sched1.2.3", "sched1.2.4", 0, 1, 0},   // c names no d
      {"sched1.2.4", "sched1.2.0", 0, 1, 0},   // d has no rules
      // Coscheduled preemptors a and c against b: ALL vacate and ENOUGH remove give ALL remove.
      {"sched1.3.0", "sched1.2.2", 1, PreemptClassRec::ALL, PreemptClassRec::REMOVE},
      // Against the coscheduled b and d: c has no rule for d.
      {"sched1.3.0", "sched1.4.0", 0, PreemptClassRec::ALL, PreemptClassRec::REMOVE},
      // One preemptor a against the coscheduled b and d: ALL vacate and ENOUGH suspend.
      {"sched1.2.0", "sched1.4.0", 1, PreemptClassRec::ALL, PreemptClassRec::VACATE},
  };
  for (const Case& k : cases) {
    cmStep* p = step(k.preemptor);
    cmStep* v = step(k.victim);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(v, nullptr);
    int type = -1, method = -1;
    EXPECT_EQ(p->getPreemptRuleForStep(v, type, method), k.rc) << k.preemptor << " " << k.victim;
    EXPECT_EQ(type, k.type) << k.preemptor << " " << k.victim;
    EXPECT_EQ(method, k.method) << k.preemptor << " " << k.victim;
    EXPECT_EQ(p->canPreemptStep(v), k.rc);
  }
  EXPECT_EQ(step("sched1.2.0")->canPreempt(), 1);
  EXPECT_EQ(step("sched1.2.4")->canPreempt(), 0);
  EXPECT_EQ(step("sched1.3.0")->canPreempt(), 1);   // a and c both have rules
  EXPECT_EQ(step("sched1.4.0")->canPreempt(), 0);   // d has none
  step("sched1.4.1")->_preemptable = 0;
  EXPECT_EQ(step("sched1.4.0")->isStepPreemptable(), 0);
  EXPECT_EQ(step("sched1.2.0")->isStepPreemptable(), 1);
}

// A running step preempted by its user, resumed by its user, preempted by the system and
// running again: where it waits and what it counts, change by change.
TEST_F(PreemptedTest, PreemptedPathsByStateChange) {
  send("sched1.5", {{"a", Step::RUNNING}});
  cmStep* s = step("sched1.5.0");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state(), Step::RUNNING);
  UserRec* u = s->_user_rec;
  GroupRec* g = s->_group_rec;
  AuxClassRec* uc = s->_user_class_rec;
  struct Change {
    const char* what;
    int state;           // -1: the user's resume
    const char* preemptor;
    const char* path;
    int user_q, sys_q, initiators;
  } changes[] = {
      {"user preempts", Step::PREEMPT_PENDING, "", "user", 1, 0, 2},
      {"schedd reports preempted", Step::PREEMPTED, "", "user", 1, 0, 2},
      {"user resumes", -1, nullptr, "system", 0, 1, 2},
      {"runs again", Step::RUNNING, nullptr, "", 0, 0, 0},
      {"system preempts", Step::PREEMPT_PENDING, "sched1.9.0", "system", 0, 1, 2},
      {"preempted", Step::PREEMPTED, nullptr, "system", 0, 1, 2},
      {"removed", Step::REMOVED, nullptr, "", 0, 0, 0},
  };
  for (const Change& k : changes) {
    if (k.state < 0) {
      locked(s, [&] { s->preempt_unhold(); });
    } else {
      if (k.preemptor) s->_preemptor_id = k.preemptor;
      change(s, k.state);
    }
    EXPECT_EQ(path(s), k.path) << k.what;
    for (int q : {u->user_preempted_steps_queued, g->user_preempted_steps_queued, uc->user_preempted_steps_queued})
      EXPECT_EQ(q, k.user_q) << k.what;
    for (int q : {u->sys_preempted_steps_queued, g->sys_preempted_steps_queued, uc->sys_preempted_steps_queued})
      EXPECT_EQ(q, k.sys_q) << k.what;
    EXPECT_EQ(schedd->preempt_count, k.initiators) << k.what;
    EXPECT_EQ(schedd->dstg_preempt_count, 0) << k.what;
  }
  EXPECT_STREQ(s->_preemptor_id.c_str(), "sched1.9.0");
  std::string history = s->_preemption_log.c_str();
  EXPECT_EQ(history.rfind("R#", 0), 0u) << history;
  EXPECT_NE(history.find("#user#N/A#PM#\n"), std::string::npos) << history;
  EXPECT_EQ(logged("Step sched1.5.0 enqueued user preempted"), 2);
}

TEST_F(PreemptedTest, ResumingAStepNotOnTheUserPathChangesNothing) {
  send("sched1.6", {{"a", Step::RUNNING}});
  cmStep* s = step("sched1.6.0");
  s->_preemptor_id = "Vantrel";
  change(s, Step::PREEMPTED);
  ASSERT_EQ(path(s), "system");
  locked(s, [&] { s->preempt_unhold(); });
  EXPECT_EQ(logged("step sched1.6.0 not found in user preempted queue\n"), 1);
  EXPECT_EQ(path(s), "system");
  EXPECT_TRUE(s->_preemption_log.empty());
  EXPECT_STREQ(s->_preemptor_id.c_str(), "Vantrel");
}

// Taking steps in, preempting a step and resuming a user-preempted one each ask for
// dispatching; a resume that finds nothing does not. (The end of a cycle clears the
// request: HoldandDefer_test.)
TEST_F(PreemptedTest, DispatchIsRequestedByIntakePreemptionAndResume) {
  cmStep* s = nullptr;
  struct Row {
    const char* what;
    std::function<void()> act;
    int32_t word;
  } rows[] = {
      {"intake",
       [&] {
         send("sched1.12", {{"a", Step::RUNNING}});
         s = step("sched1.12.0");
       },
       1},
      {"preemption by the user",
       [&] {
         s->_preempt_method = PreemptClassRec::SUSPEND;
         locked(s, [&] { s->preempt_hold(); });
       },
       1},
      {"resume by the user", [&] { locked(s, [&] { s->preempt_unhold(); }); }, 1},
      {"resume of a step not preempted by its user", [&] { locked(s, [&] { s->preempt_unhold(); }); }, 0},
  };
  for (const Row& r : rows) {
    c->dispatch_requested = 0;
    r.act();
    ASSERT_NE(s, nullptr) << r.what;
    EXPECT_EQ(c->dispatch_requested, r.word) << r.what;
  }
}

// The hold form sends the order, releases the step's machine resources and makes it
// Preempt Pending once: a second call sends another order but changes no state.
TEST_F(PreemptedTest, PreemptHoldOrdersReleasesAndWaitsPreemptPending) {
  send("sched1.7", {{"a", Step::RUNNING}});
  cmStep* s = step("sched1.7.0");
  int32_t tasks = schedd->tasks_running.getReal(), steps = schedd->steps_running.getReal();
  int before = -1;
  s->_preempt_method = PreemptClassRec::SUSPEND;
  locked(s, [&] { before = s->preempt_hold(); });
  EXPECT_EQ(before, Step::RUNNING);
  EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
  EXPECT_EQ(s->_queued_state, Step::RUNNING);
  EXPECT_EQ(path(s), "user");
  EXPECT_EQ(schedd->tasks_running.getReal(), tasks - 2);
  EXPECT_EQ(schedd->steps_running.getReal(), steps - 1);
  EXPECT_EQ(s->_preempt_released, 1);
  EXPECT_EQ(s->_preempt_count, 1);
  EXPECT_EQ(s->_mpl_id, -1);
  // sched1 has no schedd port here: the order is refused and never reported as queued.
  EXPECT_EQ(logged("Preempt order for step sched1.7.0 could not be queued to schedd on sched1"), 1);
  EXPECT_EQ(logged("Preempt order (method 0) for step sched1.7.0 queued"), 0);
  int changes = logged("VT: Step sched1.7.0: state change");
  locked(s, [&] { s->preempt_hold(); });
  EXPECT_EQ(logged("VT: Step sched1.7.0: state change"), changes);
  EXPECT_EQ(logged("Preempt order for step sched1.7.0 could not be queued"), 2);
  EXPECT_EQ(path(s), "user");
  EXPECT_EQ(s->_preempt_count, 2);
}

// A stand-in schedd on the loopback: takes one connection, checks its credential, reads one
// preempt order and answers it with ack (1: delivered).
class StandInSchedd {
 public:
  explicit StandInSchedd(int ack = 1) : _ack(ack) {}
  struct Order {
    int code = 0;
    std::string step, preemptor, machine;
    int method = -1;
  };
  bool start() {
    string err;
    _sock = Socket::listenInet(0, err, "127.0.0.1");
    if (!_sock) return false;
    _thread = std::thread([this] { serve(); });
    return true;
  }
  ~StandInSchedd() {
    if (!_sock) return;
    _sock->close();
    _thread.join();
    delete _sock;
  }
  int port() const { return _sock->localPort(); }
  bool received(Order& out) {
    std::lock_guard<std::mutex> g(_m);
    out = _order;
    return _done;
  }

 private:
  void serve() {
    PeerCredential::Identity who;
    int fd = vt_test::accept_peer(*_sock, who);
    if (fd < 0) return;
    VtStream in(fd, true);
    in.decode();
    TransActionHeader h;
    string step, preemptor;
    int method = -1;
    if (!in.skiprecord() || !h.route(in) || !in.route(step) || !in.route(preemptor) || !in.route(method)) return;
    {
      std::lock_guard<std::mutex> g(_m);
      _order = Order{h.code(), step.c_str(), preemptor.c_str(), who.machine, method};
      _done = true;
    }
    in.encode();
    int ack = _ack;
    in.route(ack);
    in.endofrecord(1);
  }
  Socket* _sock = nullptr;
  std::thread _thread;
  std::mutex _m;
  Order _order;
  bool _done = false;
  int _ack;
};

// A preempted step's order reaches its schedd over the schedd machine's queue: the step, its
// preemptor and the method, from the central manager's machine.
TEST_F(PreemptedTest, ThePreemptOrderReachesTheSchedd) {
  vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
  ASSERT_TRUE(munged.running()) << munged.why();
  PeerCredential::configure(munged.socket(), "cm1");
  StandInSchedd peer;
  ASSERT_TRUE(peer.start());
  send("sched1.31", {{"a", Step::RUNNING}});
  cmStep* s = step("sched1.31.0");
  ASSERT_NE(s, nullptr);
  s->_preemptor_id = "sched1.9.0";
  s->_preempt_method = PreemptClassRec::VACATE;
  schedd->set_address(string("127.0.0.1"));
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, peer.port());
  schedd->refreshDestinations();   // a queue an earlier test made goes to the stand-in too
  cap.printer()->add_flags(D_NEGOTIATE);   // the preemption lines
  locked(s, [&] { s->preempt_nohold(); });
  EXPECT_EQ(logged("Preempt order (method 1) for step sched1.31.0 queued to schedd on sched1"), 1);
  StandInSchedd::Order got;
  EXPECT_TRUE(vt_test::eventually([&] { return peer.received(got); }, 10000, 10));
  EXPECT_EQ(got.code, 95);
  EXPECT_EQ(got.step, "sched1.31.0");
  EXPECT_EQ(got.preemptor, "sched1.9.0");
  EXPECT_EQ(got.method, PreemptClassRec::VACATE);
  EXPECT_EQ(got.machine, "cm1");
  EXPECT_EQ(schedd->queueFor(VtMachine::SCHEDD)->drain(10000), 1);
  EXPECT_EQ(logged("Preempt command"), 0);   // neither send nor ack failed
  EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
  schedd->queueFor(VtMachine::SCHEDD)->purge();
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
}


// The schedd refuses the preempt order: the step runs on as it did before the order, under
// either kind (outside backfill its machine counts are taken again), and the refused order
// is not tried again.
class RefusedOrderTest : public PreemptedTest {
 protected:
  void refused(const std::string& job) {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(munged.running()) << munged.why();
    PeerCredential::configure(munged.socket(), "cm1");
    StandInSchedd peer(0);
    ASSERT_TRUE(peer.start());
    send(job, {{"a", Step::RUNNING}});
    cmStep* s = step(job + ".0");
    ASSERT_NE(s, nullptr);
    const int32_t tasks = schedd->tasks_running.getReal(), steps = schedd->steps_running.getReal();
    const int32_t scheduled = schedd->steps_scheduled.getReal();
    s->_preemptor_id = "sched1.9.0";
    s->_preempt_method = PreemptClassRec::SUSPEND;
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, peer.port());
    schedd->refreshDestinations();   // a queue an earlier test made goes to the stand-in too
    locked(s, [&] { s->preempt_nohold(); });
    EXPECT_EQ(schedd->queueFor(VtMachine::SCHEDD)->drain(10000), 1);
    EXPECT_TRUE(vt_test::eventually([&] { return s->state() == Step::RUNNING; }, 10000, 10));
    StandInSchedd::Order got;
    EXPECT_TRUE(peer.received(got));
    EXPECT_EQ(got.step, job + ".0");
    EXPECT_EQ(logged("The schedd on sched1 refused the preempt order for step " + job + ".0 (ack 0)"), 1);
    EXPECT_EQ(logged("transaction 95 dropped after 1 attempts"), 1);
    EXPECT_EQ(path(s), "");
    EXPECT_EQ(s->_preempt_count, 0);
    EXPECT_EQ(s->_preempt_released, 0);
    EXPECT_TRUE(s->_preemptor_id.empty());
    EXPECT_EQ(schedd->tasks_running.getReal(), tasks);
    EXPECT_EQ(schedd->steps_running.getReal(), steps);
    EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled);
    schedd->queueFor(VtMachine::SCHEDD)->purge();
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
  }
};

class RefusedOrderBackfillTest : public RefusedOrderTest {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\n"); }
};

TEST_F(RefusedOrderTest, ARefusedPreemptOrderPutsTheStepBackRunning) { refused("sched1.32"); }

TEST_F(RefusedOrderBackfillTest, ARefusedPreemptOrderPutsTheStepBackRunning) { refused("sched1.33"); }


// A preempted data staging step holds data staging initiators only; enqueue and dequeue
// change them by the same amount.
TEST_F(PreemptedTest, ADataStagingStepCountsOnlyDataStagingInitiators) {
  send("sched1.8", {{"a", Step::RUNNING, StepVars::DSTG_IN}});
  cmStep* s = step("sched1.8.0");
  int32_t dstg = schedd->dstg_preempt_count, plain = schedd->preempt_count;
  s->_preemptor_id = "sched1.9.0";
  change(s, Step::PREEMPTED);
  EXPECT_EQ(schedd->dstg_preempt_count, dstg + 2);
  EXPECT_EQ(schedd->preempt_count, plain);
  change(s, Step::RUNNING);
  EXPECT_EQ(schedd->dstg_preempt_count, dstg);
  EXPECT_EQ(schedd->preempt_count, plain);
}

// A schedd's report of a preempted step: with machines it is counted again and waits on a
// path; without any it is logged and ended, and the daemon goes on.
TEST_F(PreemptedTest, ReceivedPreemptedStepsArePlacedOrDiscarded) {
  send("sched1.10", {{"a", Step::PREEMPTED}, {"a", Step::IDLE}});
  cmStep* s = step("sched1.10.0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state(), Step::PREEMPTED);
  EXPECT_EQ(path(s), "user");
  EXPECT_EQ(s->_machines_assigned, 1);
  EXPECT_EQ(s->_user_rec->user_preempted_steps_queued, 1);

  cmStep* bare = step("sched1.10.1");
  ASSERT_NE(bare, nullptr);
  change(bare, Step::PREEMPT_PENDING);
  EXPECT_EQ(logged(">>>> No machines assigned to pending or running step sched1.10.1; step discarded"), 1);
  EXPECT_EQ(step("sched1.10.1"), nullptr);
  EXPECT_EQ(s->_user_rec->user_preempted_steps_queued, 1);
  EXPECT_EQ(c->pendingPreempt(), 0);
  s->_preemptor_id = "Vantrel";
  change(s, Step::PREEMPT_PENDING);
  EXPECT_EQ(path(s), "system");
  EXPECT_EQ(c->pendingPreempt(), 1);
}

using PreemptedDeathTest = PreemptedTest;

// Losing a preempted step from both paths is the daemon's own fault: it stops.
TEST_F(PreemptedDeathTest, AStepOnNeitherPathStopsTheDaemon) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  send("sched1.11", {{"a", Step::RUNNING}});
  cmStep* s = step("sched1.11.0");
  change(s, Step::PREEMPTED);
  string key = s->id();
  ASSERT_TRUE(c->userpreemptedpath.dequeue(&key));
  EXPECT_DEATH(change(s, Step::RUNNING), "Step sched1.11.0 not found in systempreempted or userpreempted queues.");
  // Back on its path, so that the step can end with the test.
  ASSERT_TRUE(c->userpreemptedpath.enqueue(s, &key));
}

// What preempting a step gives back, per record and per machine.
TEST_F(PreemptedTest, PreemptionLogLinesCountTasksPerRecordAndMachine) {
  cmMachine* hostb = static_cast<cmMachine*>(Machine::get_machine("hostb"));
  cmJob* j = new cmJob();
  j->set_id("sched1.12");
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost("sched1");
  cmStep* s = new cmStep();
  s->set_id("sched1.12.0");
  s->set_state(Step::RUNNING);
  s->stepVars().set_group("staff");
  s->stepVars().set_step_class("a");
  for (auto [m, tasks] : {std::pair<cmMachine*, int>{schedd, 4}, {hostb, 2}}) {
    Node* node = new Node();
    node->set_initiatorCount(tasks);
    node->addMachine(m, 1);
    s->addNode(node);
    s->addMachine(m);
  }
  j->addStep(s);
  ASSERT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  cmStep* run = step("sched1.12.0");
  ASSERT_NE(run, nullptr);
  cap.printer()->add_flags(0x100000);
  locked(run, [&] { run->log_preempted_resources(); });
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE 1 step(s) scheduled in schedd machine sched1\n"), 1);
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE 1 running step(s), 6 total tasks in user record (erin)\n"), 1);
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE 1 running step(s), 6 total tasks in group record (staff)\n"), 1);
  EXPECT_EQ(logged("6 total tasks in user class record (erin, a)\n"), 1);
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE 1 running step(s), 6 total tasks in class record (a)\n"), 1);
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE resources in MACHINE sched1\n"), 1);
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE 1 running step(s), 4 total tasks in MACHINE sched1\n"), 1);
  EXPECT_EQ(logged("PMPT LOG: sched1.12.0 RELEASE 1 running step(s), 2 total tasks in MACHINE hostb\n"), 1);
}

// A preempted step taken in after a restart puts its windows on a machine that has reported
// back into the free preempted count; a step that is ending leaves them alone.
TEST_F(PreemptedTest, IntakeRebuildsTheWindowsOfAPreemptedStep) {
  struct Row {
    int state;
    int free_preempted;
  } rows[] = {{Step::PREEMPTED, 4}, {Step::COMPLETE_PENDING, 0}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.state);
    std::string host = "hostw" + std::to_string(n);
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(host.c_str()));
    m->set_flag(cmMachine::STEPS_RECOVERED);
    auto* sn = new VtSwitchAdapter();
    sn->setAdapterName(string("sn0"));
    sn->setNetworkId(7);
    sn->setReady(true);
    sn->windowIds().setTotalWindows(64);
    m->addAdapter(sn);
    std::string id = "sched1.2" + std::to_string(n++);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(r.state);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("a");
    Node* node = new Node();
    node->set_initiatorCount(2);
    node->addMachine(m, 1);
    s->addNode(node);
    s->addMachine(m);
    auto* u = new VtNetworkUsage();
    u->_mode = 1;   // user space on every switch network
    u->_instances = 2;
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(u, cur);
    j->addStep(s);
    ASSERT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    EXPECT_EQ(sn->windowIds().freePreemptedWindowCount(), r.free_preempted);
    m->rel_ref("test");
  }
}

// A reread of a class takes its rules from the configuration now in force; a rule naming a
// class not yet known files that class.
TEST_F(PreemptedTest, AReconfigurationRereadsTheRules) {
  ClassRec* d = cls("d");
  ASSERT_EQ(d->preempt_class, nullptr);
  install_config(std::string(kClasses).replace(std::string(kClasses).find("class d {\n}"), 11,
                                               "class d {\n preempt_class = ALL:remove(e)\n}"));
  {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    ClassRec::reconfig(d, nullptr, nullptr);
  }
  ASSERT_NE(d->preempt_class, nullptr);
  ASSERT_EQ(d->preempt_class->count(), 1);
  ASSERT_NE(d->preempt_class->classes[0], nullptr);
  EXPECT_STREQ(d->preempt_class->classes[0]->name, "e");
  EXPECT_EQ(d->preempt_class->methods[0], PreemptClassRec::REMOVE);
  install_config(kClasses);
  {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    ClassRec::reconfig(d, nullptr, nullptr);
  }
  EXPECT_EQ(d->preempt_class, nullptr);
}

class PreemptedBackfillTest : public PreemptedTest {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\n"); }
};

// Under the backfill scheduler the order does not release the step's resources: the
// schedd's report does. A preempted step with machines counts once more as scheduled. An
// order the schedd's queue refuses leaves the step running.
TEST_F(PreemptedBackfillTest, ResourcesGoBackWhenTheScheddReportsThePreemption) {
  send("sched1.13", {{"a", Step::RUNNING}});
  cmStep* s = step("sched1.13.0");
  ASSERT_NE(s, nullptr);
  UserRec* u = s->_user_rec;
  int32_t scheduled = schedd->steps_scheduled.getReal(), running = u->steps_running.getReal();
  s->_preemptor_id = "sched1.9.0";
  locked(s, [&] { s->preempt_nohold(); });   // sched1 has no schedd port: refused
  EXPECT_EQ(s->state(), Step::RUNNING);
  EXPECT_EQ(s->_preempt_count, 0);
  schedd->set_address(string("127.0.0.1"));
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);   // the order waits in the queue
  locked(s, [&] { s->preempt_nohold(); });
  schedd->queueFor(VtMachine::SCHEDD)->purge();
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
  EXPECT_EQ(s->state(), Step::PREEMPT_PENDING);
  EXPECT_EQ(path(s), "system");
  EXPECT_EQ(s->_preempt_released, 0);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled);
  EXPECT_EQ(u->steps_running.getReal(), running);
  locked(s, [&] { s->preempt_used_resources(); });
  EXPECT_EQ(s->_preempt_released, 1);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled - 1);
  EXPECT_EQ(u->steps_running.getReal(), running - 1);
}



}  // namespace
