// The step queues, the limits of the records and the intake, driven the way the
// transactions drive them: jobs are routed through a memory stream into
// cm::receive_steps and taken in with cm::process_received_steps.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <thread>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "cm/model/KtJobCountHook.h"
#include "cm/queues/Orderings.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"
#include "sync/Clock.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/Rebalance.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/ScanSteps.h"
#include "cm/queues/UserRec.h"
#include "net/TransAction.h"
#include "cm/orders/JobStartCommand.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

using vt_test::install_config;

// Users, groups and classes with tight limits.
const char* const kRecords =
    "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
    "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"   // completed jobs stay while a test looks
    "NEGOTIATOR_PARALLEL_HOLD_INTERVAL = 3600\n"      // assigned steps stay while a test looks
    "SYSPRIO = 0 - QDate\n"
    "user alice {\n maxqueued = 2\n}\n"
    "user bob {\n maxidle = 1\n}\n"
    "user hank {\n maxjobs = 2\n}\n"
    "user ivy {\n maxqueued = 1\n}\n"
    "user quinn {\n maxqueued = 1\n}\n"
    "user ruth {\n maxqueued = 1\n}\n"
    "user sam {\n maxqueued = 1\n}\n"
    "user tess {\n maxqueued = 1\n}\n"
    "group tight {\n maxqueued = 1\n}\n"
    "class small {\n user dave {\n  maxqueued = 1\n }\n}\n";

// An aggregate that the tables fill by position, so the field order is part of its use:
// {Step::IDLE, 0, 0, "staff", "batch", 2} sets state, flags, start date, group, class and node
// count. A new field belongs at the end; one put in between would shift the values of the rows
// after it. An empty {} is an idle step of one node in group staff and class batch.
struct StepSpec {
  int state = Step::IDLE;
  uint32_t flags = 0;
  int32_t start_date = 0;
  const char* group = "staff";
  const char* cls = "batch";
  int nodes = 1;
  // The default -1 stands for a step without a wall clock limit. The backfill tests need a real
  // limit such as 3600, since that scheduler refuses a step left at the default.
  int64_t wall_clock = -1;
  const char* name = "";          // the step's name within its job
  const char* dependency = "";
  uint32_t vars_flags = 0;        // step variables' flag word (0x20 coscheduled)
  int32_t recurring = 0;
  int32_t job_type = 0;           // 4: a Ketra step
};

// Each test gets a new model, built by start() and destroyed by TearDown(), but the machine, user
// and group records live on in the process. A test that reads a running count of a shared record
// therefore takes the value first and compares differences, or works with a user no other test
// touches.
class QueuesTest : public ::testing::Test {
 protected:
  // Fixtures for another scheduler override this and pass their own lines to start(), which
  // appends them to the common records.
  void SetUp() override { start(""); }
  // The configuration is installed before the model is made, and the model is configured with the
  // configuration lock held. The machines are looked up last. SysprioBulkTest calls this again
  // within one test, each time after a TearDown() that ended the model before.
  void start(const std::string& extra) {
    install_config(std::string(kRecords) + extra);
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    // The tests count log lines to see what the queues did, so the detail flags must be on before
    // the first job is sent. Tests that look for lock or orphan-index lines add D_LOCKING or
    // D_RESERVATION themselves.
    cap.printer()->add_flags(D_QUEUE_DETAIL | D_QUEUE_COUNTS | D_NEGOTIATE);
    schedd = machine("sched1");
    other = machine("sched2");
  }
  void TearDown() override {
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    // Comes after the jobs have ended and before the model goes, because the records are shared by
    // the tests that follow in the same process.
    vt_test::keep_records(c.get());
    c.reset();
    // The static pointer is cleared along with the model, so that nothing started later can reach
    // the destroyed object through it.
    cmModel::themodel = nullptr;
    cap.stop();
  }

  // The record for a name is the same from test to test. Setting SCHEDD_UP here also undoes what
  // JobOfAScheddMarkedDownIsNotTakenIn clears; without the flag every job of that host would be
  // dropped at intake.
  static cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->set_flag(cmMachine::SCHEDD_UP);
    return m;
  }

  // A job of the host's schedd with one step per spec ("<job>.<n>").
  static cmJob* make_job(const char* host, const std::string& id, const char* owner,
                         const std::vector<StepSpec>& steps) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner);
    // All jobs get the same queue date, so with SYSPRIO = 0 - QDate their priorities tie and the
    // order of intake decides. A test that wants a definite order sets other dates before it sends
    // the job.
    j->set_queueDate(1700000000);
    j->set_scheddHost(host);
    for (size_t n = 0; n < steps.size(); ++n) {
      const StepSpec& spec = steps[n];
      cmStep* s = new cmStep();
      // The id suffix and the step number are both the zero-based index: the eleventh step of
      // "sched1.300" is "sched1.300.10" with number 10. The number lets steps be ordered as 2
      // before 10, which the id text would not give.
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(static_cast<int32_t>(n));
      s->set_state(spec.state);
      s->set_flag_word(spec.flags);
      s->stepVars().set_group(spec.group);
      s->stepVars().set_step_class(spec.cls);
      s->stepVars().set_start_date(spec.start_date);
      s->stepVars().set_wallClock(spec.wall_clock, -1);
      s->stepVars().set_flags(spec.vars_flags);
      s->set_stepName(spec.name);
      if (*spec.dependency) s->set_dependency(spec.dependency);
      s->set_recurringMark(spec.recurring);
      s->set_jobType(spec.job_type);
      // The nodes are made without machines. A test that sends a running or pending step must add
      // a machine both to the node and to the step before sending, or the step is discarded at
      // intake.
      for (int i = 0; i < spec.nodes; ++i) s->addNode(new Node());
      j->addStep(s);
    }
    return j;
  }

  // Routes the jobs as one transaction record from peer and takes them in; the result of
  // receive_steps.
  int send(std::vector<cmJob*> jobs, Machine* peer, int code = 7) { return vt_test::take_in(c.get(), jobs, peer, code); }
  // Shorthand for one job sent by sched1. The result only tells that the record was read: a job
  // that is then refused or discarded, as in JobNamingAnotherScheddIsRefused, still gives 1, so
  // tests check the indexes or the log as well. Resends go through the longer form with code 25.
  int send(cmJob* job) { return send(std::vector<cmJob*>{job}, schedd); }

  // The known step of that id (the index keeps it), or null.
  cmStep* step(const std::string& id) {
    string key(id.c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    // The reference that the lookup took is given back at once, so the returned pointer is good
    // only while the index still holds the step. Code that may end the step needs a reference of
    // its own, as change() takes, and must look the step up again afterwards.
    if (s) s->rel_ref();
    return s;
  }

  template <class Index>
  static bool in_index(Index& index, cmStep* s) {
    // These indexes hand out a reference with the step they find, which is dropped here; otherwise
    // each call of where() would leave the step with one reference too many. The record queues
    // asked directly in where() are used without such a release.
    cmStep* found = index.find(s);
    if (found) found->rel_ref();
    return found == s;
  }
  static bool in_tree(BTreePath<cmStep, cmStep>& p, cmStep* s) {
    BT_Path::path_t v(0, 5);
    return p.locate_value(v, s) == s;
  }

  // Every queue that holds the step, in a fixed order.
  std::string where(cmStep* s) {
    // Tests compare the whole string, so a step left behind in a queue it should have quit fails
    // as surely as one missing from its queue. The order of the add() calls fixes the text: an
    // idle counted step gives "class uc gc globalwait", a held one "uc-nq gc-nq hold".
    std::vector<std::string> w;
    auto add = [&](bool in, const char* name) {
      if (in) w.push_back(name);
    };
    // The record pointer is tested first, so a step that has no class, user or group record yet
    // simply shows in none of their queues.
    add(s->_class_rec && s->_class_rec->queued.find(s) == s, "class");
    add(s->_class_rec && s->_class_rec->not_queued.find(s) == s, "class-nq");
    add(s->_user_class_rec && s->_user_class_rec->queued.find(s) == s, "uc");
    add(s->_user_class_rec && s->_user_class_rec->not_queued.find(s) == s, "uc-nq");
    add(s->_group_class_rec && s->_group_class_rec->queued.find(s) == s, "gc");
    add(s->_group_class_rec && s->_group_class_rec->not_queued.find(s) == s, "gc-nq");
    add(in_index(c->globalwaitpath, s), "globalwait");
    add(in_index(c->fastpath, s), "fastpath");
    add(in_tree(cmModel::holdpath, s), "hold");
    add(c->deferred_queue.find(s) == s, "deferred");
    add(in_tree(cmModel::completedpath, s), "completed");
    // Only the pending and running indexes of sched1 are asked. A step whose first machine is
    // sched2 would show neither word, which is why the two-machine test asks both machines itself.
    add(schedd->pending_steppath.find(s) == s, "pending");
    add(schedd->running_steppath.find(s) == s, "running");
    std::string out;
    for (const std::string& x : w) out += (out.empty() ? "" : " ") + x;
    return out;
  }

  // A state change the way every caller makes it: out of the queues, change, back in.
  void change(cmStep* s, int state, uint32_t set_flags = 0, uint32_t clear_flags = 0) {
    s->get_ref("test");   // a step that ends Terminated leaves every index
    // The queue lock comes first and the step's write lock second, and they are released in the
    // opposite order. Every place in these tests that takes both keeps to this order; mixing it
    // could deadlock with the threads that serve the timed queues.
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    // The step leaves its queues while its state and flags still say where it was filed. Changing
    // them first would make the removal look in the wrong place and leave a stale entry behind.
    c->dequeue_step(s);
    s->set_flag(set_flags);
    s->clear_flag(clear_flags);
    cmModel::make_state(s, state);
    // The placement may override the state just set: Idle with USER_HOLD ends as Hold, and Idle
    // with SCHEDD_DOWN ends as Not Queued. The state passed to change() is thus a request, and
    // tests check the result separately.
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
    s->rel_ref("test");
  }

  // A change that may change whether the step counts as queued (a hold released, a limit
  // changed): the step also leaves its class-user and class-group queues and is counted
  // again, as the commands do.
  void recount(cmStep* s, uint32_t set_flags, uint32_t clear_flags) {
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    // The step sits in the queued or the not-queued tree of each record, and the caller need not
    // know which: both removals are tried, and the one that finds nothing does no harm.
    for (AuxClassRec* r : {s->_user_class_rec, s->_group_class_rec}) {
      r->queued.remove(s);
      r->not_queued.remove(s);
    }
    // Marks from an earlier limit test are wiped so that the limits are judged afresh. The
    // caller's own flags go in the same moment, before the step is counted, because a hold decides
    // whether it counts at all.
    s->clear_flag(cmStep::MAXQUEUED_FLAGS | clear_flags);
    s->set_flag(set_flags);
    // Counting comes before placing. A step that is placed without having been counted ends Not
    // Queued, as the table in StateChangesMoveTheStepBetweenQueues shows for a system hold that
    // change() clears on its own.
    c->add_to_user(s);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }

  UserRec* user(const char* name) { return c->do_get_user(name); }
  GroupRec* group(const char* name) { return c->do_get_group(name); }

  // Counts the captured lines that contain the text, over the whole test so far. In a loop the
  // expected number must allow for earlier rows, or the text must carry the step's id.
  int logged(const std::string& text) { return cap.count_containing(text); }
  // The real time of day. Tests that move time with TestClock read Clock::now() instead, so that
  // the date they set and the clock that is advanced agree.
  static int32_t now() { return static_cast<int32_t>(::time(nullptr)); }

  // Declared before the model, so it is destroyed after it: members go in reverse order, and lines
  // written while the model shuts down still have a printer.
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmModel> c;
  // These point to records that outlive the model and are not owned here.
  cmMachine* schedd = nullptr;
  cmMachine* other = nullptr;
};

// ---- placement at intake, by state and flags ----

TEST_F(QueuesTest, EveryReceivedStepSitsInTheQueuesOfItsStateAndFlags) {
  // Each row gives what is sent, the state expected after intake and the queues expected to hold
  // the step. The rows of the second half send states that the schedd does not decide: they are
  // dropped, and the flags and the start date place the step, so Hold without a hold flag becomes
  // Idle.
  struct Case {
    const char* name;
    StepSpec spec;
    int state;
    const char* where;
  } cases[] = {
      {"idle", {}, Step::IDLE, "class uc gc globalwait"},
      {"unexpanded is taken as idle", {Step::UNEXPANDED}, Step::IDLE, "class uc gc globalwait"},
      {"user hold", {Step::IDLE, cmStep::USER_HOLD}, Step::HOLD, "uc-nq gc-nq hold"},
      {"system hold", {Step::IDLE, cmStep::SYSTEM_HOLD}, Step::HOLD, "uc-nq gc-nq hold"},
      {"start date ahead", {Step::IDLE, 0, now() + 3600}, Step::DEFERRED, "uc-nq gc-nq deferred"},
      {"hold wins over the start date", {Step::IDLE, cmStep::USER_HOLD, now() + 3600}, Step::HOLD, "uc-nq gc-nq hold"},
      {"start date passed", {Step::IDLE, 0, now() - 60}, Step::IDLE, "class uc gc globalwait"},
      // States that only the central manager gives: placed again from flags and dates.
      {"received hold", {Step::HOLD, cmStep::USER_HOLD}, Step::HOLD, "uc-nq gc-nq hold"},
      {"received hold without its flag", {Step::HOLD}, Step::IDLE, "class uc gc globalwait"},
      {"received deferred", {Step::DEFERRED, 0, now() + 3600}, Step::DEFERRED, "uc-nq gc-nq deferred"},
      {"received not queued", {Step::NOT_QUEUED}, Step::IDLE, "class uc gc globalwait"},
  };
  int n = 0;
  for (const Case& k : cases) {
    // Every row needs a new id, since a second job of a known id would be treated as a resend.
    // Rows 0 and 10 give "sched1.10" and "sched1.110".
    std::string id = "sched1.1" + std::to_string(n++);
    ASSERT_EQ(send(make_job("sched1", id, "erin", {k.spec})), 1) << k.name;
    cmStep* s = step(id + ".0");
    ASSERT_NE(s, nullptr) << k.name;
    EXPECT_EQ(s->state(), k.state) << k.name;
    EXPECT_EQ(where(s), k.where) << k.name;
    EXPECT_EQ(s->_schedd_machine, schedd) << k.name;
  }
  EXPECT_EQ(user("erin")->total_steps, n);
  // Idle steps count as queued, held and deferred ones do not.
  EXPECT_EQ(user("erin")->steps_queued, 5);
  // Five of the eleven rows end Idle: the plain one, the unexpanded one, the one whose start date
  // has passed, the received Hold without its flag and the received Not Queued. All rows use the
  // group staff, so its count agrees with the user's.
  EXPECT_EQ(group("staff")->steps_queued, 5);
}

// A step that arrives held (its job file's hold) is held from its arrival: each hold's
// start is set, so that its release counts the time since then; an idle step has none.
TEST_F(QueuesTest, AStepArrivingHeldStartsItsHoldTimes) {
  // Taken before the intake, so a hold that starts during it has a time of at least this value.
  int32_t before = now();
  ASSERT_EQ(send(make_job("sched1", "sched1.1", "erin",
                          {{Step::IDLE, cmStep::USER_HOLD}, {Step::IDLE, cmStep::SYSTEM_HOLD},
                           {Step::IDLE, cmStep::USER_HOLD | cmStep::SYSTEM_HOLD}, {Step::IDLE}})),
            1);
  struct {
    const char* id;
    bool user, system;
  } expect[] = {{"sched1.1.0", true, false}, {"sched1.1.1", false, true},
                {"sched1.1.2", true, true},  {"sched1.1.3", false, false}};
  for (const auto& e : expect) {
    cmStep* s = step(e.id);
    ASSERT_NE(s, nullptr) << e.id;
    // Both sides are booleans: a hold that was not asked for has a time below the test's start and
    // must compare false. The row with only USER_HOLD therefore also proves that the system hold
    // time was left alone.
    EXPECT_EQ(e.user, s->_user_hold_time >= before) << e.id << " " << s->_user_hold_time;
    EXPECT_EQ(e.system, s->_system_hold_time >= before) << e.id << " " << s->_system_hold_time;
  }
}

TEST_F(QueuesTest, ReceivedHeldDeferredAndNotQueuedStepsMoveOnWithoutAConsistencyFailure) {
  ASSERT_EQ(send(make_job("sched1", "sched1.2", "erin",
                          {{Step::HOLD, cmStep::USER_HOLD}, {Step::DEFERRED, 0, now() + 3600}, {Step::NOT_QUEUED}})),
            1);
  cmStep* held = step("sched1.2.0");
  cmStep* deferred = step("sched1.2.1");
  cmStep* idle = step("sched1.2.2");
  // The hold is released, the start date is moved to now, the idle step is held.
  recount(held, 0, cmStep::USER_HOLD);
  // Only the start date changes here, no flag. The recount that follows reads it again, finds
  // nothing to wait for, and counts and queues the step.
  deferred->stepVars().set_start_date(0);
  recount(deferred, 0, 0);
  change(idle, Step::IDLE, cmStep::USER_HOLD);
  EXPECT_EQ(held->state(), Step::IDLE);
  EXPECT_EQ(where(held), "class uc gc globalwait");
  EXPECT_EQ(deferred->state(), Step::IDLE);
  EXPECT_EQ(where(deferred), "class uc gc globalwait");
  EXPECT_EQ(idle->state(), Step::HOLD);
  EXPECT_EQ(where(idle), "uc-nq gc-nq hold");
  // At intake only the third step counted. It is now held and counted out, while the released and
  // the formerly deferred one came in: 1 - 1 + 2 = 2.
  EXPECT_EQ(user("erin")->steps_queued, 2);
}

// A step that enters a waiting queue records when it became eligible (its schedd is told).
TEST_F(QueuesTest, AStepEnteringAWaitingQueueBecomesEligible) {
  ASSERT_EQ(send(make_job("sched1", "sched1.96", "erin", {{}, {Step::IDLE, 0, now() + 3600}})), 1);
  EXPECT_NE(step("sched1.96.0")->eligible(), 0);
  EXPECT_EQ(step("sched1.96.1")->eligible(), 0);   // deferred: not waiting yet
}

TEST_F(QueuesTest, DeferredStepIsQueuedWhenItsStartDateComes) {
  TestClock clock;   // the start date comes when the test says so, however slow the intake
  // Taken from the same clock that advance() moves. With the real time instead, a slow intake
  // could let the start date pass before the first check.
  int32_t start = static_cast<int32_t>(Clock::now()) + 60;
  ASSERT_EQ(send(make_job("sched1", "sched1.95", "erin", {{Step::IDLE, 0, start}})), 1);
  cmStep* s = step("sched1.95.0");
  EXPECT_EQ(s->state(), Step::DEFERRED);
  EXPECT_EQ(user("erin")->steps_queued, 0);
  // The state is read with the queue lock held because the step is moved by the deferred queue's
  // own thread, not by the test.
  auto queued = [&] {
    c->update_queues_lock.p();
    bool idle = s->state() == Step::IDLE;
    c->update_queues_lock.v();
    return idle;
  };
  EXPECT_FALSE(queued());
  // Milliseconds: the start date lies 60 seconds ahead and the clock jumps 61, one second past it.
  // The move still happens in another thread, so the test polls for it for up to ten seconds.
  clock.advance(61000);
  ASSERT_TRUE(vt_test::eventually(queued, 10000));
  c->update_queues_lock.p();
  EXPECT_EQ(where(s), "class uc gc globalwait");
  EXPECT_EQ(user("erin")->steps_queued, 1);
  EXPECT_EQ(s->_deferral_time, 0);
  c->update_queues_lock.v();
}

TEST_F(QueuesTest, StateChangesMoveTheStepBetweenQueues) {
  ASSERT_EQ(send(make_job("sched1", "sched1.3", "erin", {{}})), 1);
  cmStep* s = step("sched1.3.0");
  // The rows work on one step in turn, each starting where the row before left it, so they can't
  // be reordered. With counted_again set the row goes through recount(), which keeps the step's
  // state and uses only the flags; the state column then serves just the failure text.
  struct Change {
    bool counted_again;
    int state;
    uint32_t set, clear;
    int expect_state;
    const char* where;
    int queued;
  } changes[] = {
      {false, Step::IDLE, cmStep::USER_HOLD, 0, Step::HOLD, "uc-nq gc-nq hold", 0},
      {true, Step::IDLE, 0, cmStep::USER_HOLD, Step::IDLE, "class uc gc globalwait", 1},
      {false, Step::IDLE, cmStep::SCHEDD_DOWN, 0, Step::NOT_QUEUED, "class-nq uc-nq gc-nq", 0},
      {true, Step::IDLE, 0, cmStep::SCHEDD_DOWN, Step::IDLE, "class uc gc globalwait", 1},
      {false, Step::IDLE, cmStep::SYSTEM_HOLD, 0, Step::HOLD, "uc-nq gc-nq hold", 0},
      {false, Step::IDLE, 0, cmStep::SYSTEM_HOLD, Step::NOT_QUEUED, "class-nq uc-nq gc-nq", 0},
      {true, Step::IDLE, 0, 0, Step::IDLE, "class uc gc globalwait", 1},
      {false, Step::NOT_RUN, 0, 0, Step::NOT_RUN, "uc-nq gc-nq completed", 0},
  };
  for (const Change& k : changes) {
    if (k.counted_again)
      recount(s, k.set, k.clear);
    else
      change(s, k.state, k.set, k.clear);
    EXPECT_EQ(s->state(), k.expect_state) << Step::stateName(k.state);
    EXPECT_EQ(where(s), k.where) << Step::stateName(k.expect_state);
    EXPECT_EQ(user("erin")->steps_queued, k.queued) << Step::stateName(k.expect_state);
    EXPECT_EQ(s->_user_class_rec->stepsQueued(), k.queued);
    // The step remembers the state it was filed under, which must agree with its state after every
    // move, including those where the placement chose another state than the one asked for.
    EXPECT_EQ(s->_queued_state, k.expect_state);
  }
  // The job had one step, and the last row ended it as Not Run. A completed step is no longer
  // active even though its job is still known.
  EXPECT_EQ(s->_job->_active_steps, 0);
}

// Ketra steps (job type 4) are reported to the Ketra job counts at every enqueue and dequeue,
// each in its state of the moment; other steps are not.
TEST_F(QueuesTest, KetraStepsReportTheirEnqueuesAndDequeuesToTheJobCounts) {
  // The hook's lambda captures nothing, so the vector it writes to has to be static. It is emptied
  // first because a static keeps its contents if the test runs again in the same process.
  static std::vector<std::pair<int, int>> moves;
  moves.clear();
  kt_job_count_hook = [](int state, int delta) { moves.emplace_back(state, delta); };
  StepSpec ketra;
  ketra.job_type = 4;
  // Only the first step is a Ketra step, so taking in both gives a single entry, Idle with +1.
  ASSERT_EQ(send(make_job("sched1", "sched1.8", "erin", {ketra, {}})), 1);
  cmStep* s = step("sched1.8.0");
  ASSERT_NE(s, nullptr);
  const std::vector<std::pair<int, int>> in = {{Step::IDLE, 1}};
  EXPECT_EQ(moves, in);
  change(step("sched1.8.1"), Step::NOT_RUN);
  EXPECT_EQ(moves, in);
  change(s, Step::NOT_RUN);
  // The dequeue reports the old state and the enqueue the new one, so one change gives two
  // entries: Idle -1, then Not Run +1. Reporting after the state had changed would take the step
  // off the wrong count.
  const std::vector<std::pair<int, int>> after = {{Step::IDLE, 1}, {Step::IDLE, -1}, {Step::NOT_RUN, 1}};
  EXPECT_EQ(moves, after);
  // The hook is global to the process. It is taken down so that steps of later tests, and those
  // ended by TearDown(), aren't recorded.
  kt_job_count_hook = nullptr;
}

TEST_F(QueuesTest, UnplaceableStateIsLoggedAndTheDaemonGoesOn) {
  ASSERT_EQ(send(make_job("sched1", "sched1.4", "erin", {{Step::REJECTED}})), 1);
  cmStep* s = step("sched1.4.0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(logged("Step sched1.4.0 has been enqueued in unrecognizable state 9."), 1);
  // The step stays known though no queue took it, and -1 says that it is filed under no state.
  EXPECT_EQ(s->_queued_state, -1);
}

TEST_F(QueuesTest, PendingAndRunningStepsSitOnTheirFirstMachineAndCount) {
  // Puts the first node of every step on sched1. The machine goes to the node and to the step,
  // because both lists are routed and an active step without machines is thrown away. A null
  // cursor makes next() start at the first node.
  auto placed = [&](cmJob* j) {
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur)) {
      ContextList<Node>::cursor_t nc = nullptr;
      s->nodes().list().next(nc)->addMachine(schedd, 1);
      s->addMachine(schedd);
    }
    return j;
  };
  // The user and machine records outlive a test: their running counts are read from here.
  const int32_t running0 = user("erin")->steps_running.getReal(), scheduled0 = schedd->steps_scheduled.getReal();
  ASSERT_EQ(send(placed(make_job("sched1", "sched1.50", "erin", {{Step::RUNNING}, {Step::PENDING}}))), 1);
  cmStep* run = step("sched1.50.0");
  cmStep* pend = step("sched1.50.1");
  ASSERT_NE(run, nullptr);
  ASSERT_NE(pend, nullptr);
  EXPECT_EQ(run->state(), Step::RUNNING);
  EXPECT_EQ(pend->state(), Step::STARTING);   // a received Pending step is taken as Starting
  EXPECT_EQ(where(run), "uc gc running");
  EXPECT_EQ(where(pend), "uc gc pending");
  UserRec* u = user("erin");
  // A Starting step already uses its machines, so it counts in steps_running, which rises by 2
  // here. The next check differs: running_steps_queued counts only the step that is really
  // Running.
  EXPECT_EQ(u->steps_running.getReal(), running0 + 2);
  EXPECT_EQ(u->running_steps_queued, 1);
  EXPECT_EQ(u->steps_queued, 2);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled0 + 2);
  // Compared as it stands, without a starting value, unlike the user's and the machine's counts.
  EXPECT_EQ(run->_class_rec->steps_running.getReal(), 2);

  // The exit code is set before the change because completing the step works with it; the checks
  // below also see that completion leaves it as it was.
  run->set_exitCode(0x300);
  change(run, Step::COMPLETED);
  EXPECT_EQ(where(run), "uc-nq gc-nq completed");
  EXPECT_EQ(run->exitCode(), 0x300);
  EXPECT_NE(run->completionDate(), 0);
  EXPECT_EQ(u->steps_running.getReal(), running0 + 1);
  EXPECT_EQ(u->running_steps_queued, 0);
  EXPECT_EQ(u->steps_queued, 1);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled0 + 1);
  // From Starting to Running the step keeps its machines: steps_running stays at running0 + 1,
  // while running_steps_queued goes from 0 to 1.
  change(pend, Step::RUNNING);
  EXPECT_EQ(where(pend), "uc gc running");
  EXPECT_EQ(u->running_steps_queued, 1);
  EXPECT_EQ(u->steps_running.getReal(), running0 + 1);
}

// A step placed on two machines: its first machine's pending, then running index holds it,
// and each of the two machines lists it among its steps until it ends.
TEST_F(QueuesTest, AStepOnTwoMachinesIsFiledOnEach) {
  cmJob* j = make_job("sched1", "sched1.54", "ivan", {{Step::PENDING, 0, 0, "staff", "batch", 2}});
  JobStepList::cursor_t cur = nullptr;
  Step* s0 = j->getFirstStep(cur);
  ContextList<Node>::cursor_t nc = nullptr;
  s0->nodes().list().next(nc)->addMachine(schedd, 1);
  // The cursor was moved by the line before, so this next() yields the second node. The step's own
  // list gets the machines in the same order, and that order makes sched1 the first machine.
  s0->nodes().list().next(nc)->addMachine(other, 1);
  s0->addMachine(schedd);
  s0->addMachine(other);
  ASSERT_EQ(send(j), 1);
  cmStep* s = step("sched1.54.0");
  ASSERT_NE(s, nullptr);
  // The machine also keeps a plain list of step ids next to its index of steps. Both must follow
  // the step, so each row checks them together.
  auto listed = [](cmMachine* m, cmStep* st) {
    for (int i = 0; i < m->step_list().size(); ++i)
      if (m->step_list()[i] == st->id()) return true;
    return false;
  };
  struct Expect {
    int state;
    bool first_pending, first_running, on_machines;
  };
  const Expect rows[] = {{Step::STARTING, true, false, true},
                         {Step::RUNNING, false, true, true},
                         {Step::COMPLETED, false, false, false}};
  for (const Expect& row : rows) {
    // A received Pending step is already Starting, so the first row needs no change; only the
    // second and third move the step.
    if (s->state() != row.state) change(s, row.state);
    SCOPED_TRACE(Step::stateName(row.state));
    EXPECT_EQ(schedd->pending_steppath.find(s) == s, row.first_pending);
    EXPECT_EQ(schedd->running_steppath.find(s) == s, row.first_running);
    // The second machine never files the step as pending or running. If it did, the step would be
    // found twice when the machines' indexes are walked.
    EXPECT_EQ(other->pending_steppath.find(s), nullptr);
    EXPECT_EQ(other->running_steppath.find(s), nullptr);
    for (cmMachine* m : {schedd, other}) {
      EXPECT_EQ(m->machine_steppath.find(s) == s, row.on_machines) << m->name().c_str();
      EXPECT_EQ(listed(m, s), row.on_machines) << m->name().c_str();
    }
  }
}

TEST_F(QueuesTest, ARunningStepEndingJustBelowTheUsersRunningLimitMarksItsIdleStepsForRescan) {
  cmJob* j = make_job("sched1", "sched1.53", "hank", {{Step::RUNNING}, {Step::RUNNING}, {Step::RUNNING}, {}});
  JobStepList::cursor_t cur = nullptr;
  int n = 0;
  // Stops after three steps: only the running ones get a machine, the fourth stays idle without
  // one.
  for (Step* s = j->getFirstStep(cur); s != nullptr && n < 3; s = j->getNextStep(cur), ++n) {
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(schedd, 1);
    s->addMachine(schedd);
  }
  ASSERT_EQ(send(j), 1);
  cmStep* idle = step("sched1.53.3");
  ASSERT_EQ(user("hank")->steps_running.getReal(), 3);
  // 3 running, limit 2: the first end leaves 2, not just below the limit.
  idle->_class_rec->class_flags &= ~ClassRec::RESCAN_NEEDED;
  // The stamp is read after the class's rescan flag was cleared, since the intake itself may have
  // set both. From here on only an ending step can change them.
  double stamp = idle->step_stamp;
  change(step("sched1.53.0"), Step::COMPLETED);
  EXPECT_EQ(logged("Rescan needed for step sched1.53.3"), 0);
  EXPECT_EQ(idle->step_stamp, stamp);
  // The next leaves 1 = limit - 1: the idle step is stamped and its class marked.
  change(step("sched1.53.1"), Step::COMPLETED);
  EXPECT_EQ(logged("Rescan needed for step sched1.53.3"), 1);
  EXPECT_NE(idle->step_stamp, stamp);
  EXPECT_TRUE(idle->_class_rec->class_flags & ClassRec::RESCAN_NEEDED);
  EXPECT_EQ(logged("Rescan needed for step sched1.53.2"), 0);   // not idle
}

TEST_F(QueuesTest, RunningStepWithoutMachinesIsDiscarded) {
  ASSERT_EQ(send(make_job("sched1", "sched1.51", "erin", {{Step::RUNNING}, {}})), 1);
  EXPECT_EQ(step("sched1.51.0"), nullptr);
  EXPECT_EQ(logged(">>>> No machines assigned to pending or running step sched1.51.0; step discarded"), 1);
  EXPECT_NE(step("sched1.51.1"), nullptr);
  // The discarded step must not have been counted or must have been counted out again: the totals
  // show only the idle step, whose job goes on without the other.
  EXPECT_EQ(user("erin")->total_steps, 1);
  EXPECT_EQ(user("erin")->steps_queued, 1);
  EXPECT_EQ(schedd->schedd_steppath.count(), 1);
}

TEST_F(QueuesTest, AStepReceivedInAnyStateCanBeTakenInAndEndedWithoutStoppingTheDaemon) {
  // Runs over the numeric states up to STATE_COUNT, so a state added to the enumeration is tried
  // as well without a change here.
  for (int state = 0; state < Step::STATE_COUNT; ++state) {
    std::string id = "sched1.2" + std::to_string(100 + state);
    ASSERT_EQ(send(make_job("sched1", id, "erin", {{state}, {}})), 1) << Step::stateName(state);
    cmStep* s = step(id + ".0");
    // A step can be gone already: one sent as Running has no machine and is discarded at intake.
    // The second step is always idle and is ended in each round, so that its job leaves too and
    // the counts below can be zero.
    if (s) change(s, Step::TERMINATED);
    EXPECT_EQ(step(id + ".0"), nullptr) << Step::stateName(state);
    change(step(id + ".1"), Step::TERMINATED);
  }
  EXPECT_EQ(c->global_steppath.count(), 0);
  EXPECT_EQ(c->jobpath.count(), 0);
  EXPECT_EQ(user("erin")->total_steps, 0);
  EXPECT_EQ(user("erin")->steps_queued, 0);
  EXPECT_EQ(schedd->schedd_steppath.count(), 0);
}

TEST_F(QueuesTest, AResendInAnyStateKeepsTheKnownStepConsistent) {
  auto placed = [&](cmJob* j) {
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur)) {
      ContextList<Node>::cursor_t nc = nullptr;
      s->nodes().list().next(nc)->addMachine(schedd, 1);
      s->addMachine(schedd);
    }
    return j;
  };
  // Four known situations are crossed with every state a schedd can send. The counter n is never
  // reset, so each pair works on a job id of its own.
  const StepSpec known_states[] = {{Step::IDLE}, {Step::RUNNING}, {Step::PENDING}, {Step::IDLE, cmStep::USER_HOLD}};
  // The user and machine records outlive a test: their running counts are read from here.
  const int32_t running0 = user("erin")->steps_running.getReal(), scheduled0 = schedd->steps_scheduled.getReal();
  int n = 0;
  for (const StepSpec& known : known_states) {
    for (int sent = 0; sent < Step::STATE_COUNT; ++sent) {
      std::string id = "sched1.3" + std::to_string(100 + n++);
      // Machines are added whatever the state, idle steps included; otherwise the running and
      // pending rows would lose their step before the resend is tried.
      ASSERT_EQ(send(placed(make_job("sched1", id, "erin", {known}))), 1);
      cmStep* s = step(id + ".0");
      ASSERT_NE(s, nullptr);
      int before = s->state();
      // The resend repeats the flags of the known step, so a held step stays held and only the
      // state differs. Code 25 has the steps reconciled instead of refused as already known.
      ASSERT_EQ(send({placed(make_job("sched1", id, "erin", {{sent, known.flags}}))}, schedd, 25), 1);
      // Looked up again because the resend may have ended the step, and the old pointer would then
      // be stale.
      s = step(id + ".0");
      if (s == nullptr) {
        // Only a step the schedd reports Terminated leaves.
        EXPECT_EQ(sent, Step::TERMINATED) << Step::stateName(before);
        continue;
      }
      // Ending the step is the real check: if the resend had left it filed under a wrong state or
      // counted twice, an index or one of the sums after the loop would not come back to its
      // start.
      change(s, Step::TERMINATED);
      EXPECT_EQ(step(id + ".0"), nullptr) << Step::stateName(before) << " sent " << Step::stateName(sent);
    }
  }
  EXPECT_EQ(c->global_steppath.count(), 0);
  EXPECT_EQ(user("erin")->total_steps, 0);
  EXPECT_EQ(user("erin")->steps_queued, 0);
  EXPECT_EQ(user("erin")->running_steps_queued, 0);
  EXPECT_EQ(user("erin")->steps_running.getReal(), running0);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled0);
}

// ---- queued limits ----

TEST_F(QueuesTest, QueuedLimitHoldsBackAndReleasesWhenRoomOpens) {
  ASSERT_EQ(send(make_job("sched1", "sched1.5", "alice", {{}, {}, {}})), 1);
  cmStep* a = step("sched1.5.0");
  cmStep* b = step("sched1.5.1");
  cmStep* held = step("sched1.5.2");
  UserRec* u = user("alice");
  EXPECT_EQ(u->steps_queued, 2);
  EXPECT_TRUE(u->at_limit());
  EXPECT_EQ(held->state(), Step::NOT_QUEUED);
  EXPECT_TRUE(held->flag_is_set(cmStep::MAXQUEUED_USER));
  EXPECT_EQ(where(held), "class-nq uc-nq gc-nq");
  EXPECT_EQ(logged("Step sched1.5.2 not queued; user alice at max queued."), 1);
  EXPECT_EQ(where(a), "class uc gc globalwait");

  // One queued step leaves: the held one takes its place.
  change(b, Step::NOT_RUN);
  EXPECT_EQ(held->state(), Step::IDLE);
  EXPECT_FALSE(held->flag_is_set(cmStep::MAXQUEUED_FLAGS));
  EXPECT_EQ(where(held), "class uc gc globalwait");
  // One step left and one moved up, 2 - 1 + 1, so the user is at the limit again and a further
  // step would be held back.
  EXPECT_EQ(u->steps_queued, 2);
  EXPECT_TRUE(u->at_limit());
}

// When the user's queued limit frees a place, the held step of best step order is queued:
// favoured job, higher SYSPRIO, then the one taken in first, whatever the class order (the
// step in class "small" is taken in before the one in "batch").
TEST_F(QueuesTest, FreedPlaceGoesToTheHeldStepOfBestPriority) {
  struct Side {
    bool favored;
    int32_t sysprio;
  };
  // Traced by row: quinn's batch step wins with 9 over 5, ruth's small step with 9 over 5. Sam's
  // batch step wins with only 5 because being favoured is compared before SYSPRIO. Tess's two tie
  // at 5 and the one taken in first, in class small, goes ahead.
  const struct Case {
    const char* user;
    Side small, batch;
    const char* released;   // the class of the step queued
  } cases[] = {
      {"quinn", {false, 5}, {false, 9}, "batch"},
      {"ruth", {false, 9}, {false, 5}, "small"},
      {"sam", {false, 9}, {true, 5}, "batch"},
      {"tess", {false, 5}, {false, 5}, "small"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.user);
    std::string queued_id = "sched1.21" + std::to_string(n), held_id = "sched1.22" + std::to_string(n);
    ++n;
    // This step fills the user's limit of one, so both steps of the second job are held back and
    // can compete for the place when it ends.
    ASSERT_EQ(send(make_job("sched1", queued_id, k.user, {{}})), 1);
    ASSERT_EQ(send(make_job("sched1", held_id, k.user,
                            {{Step::IDLE, 0, 0, "staff", "small"}, {Step::IDLE, 0, 0, "staff", "batch"}})),
              1);
    cmStep* small = step(held_id + ".0");
    cmStep* batch = step(held_id + ".1");
    for (auto [s, side] : {std::pair{small, k.small}, std::pair{batch, k.batch}}) {
      ASSERT_EQ(s->state(), Step::NOT_QUEUED);
      ASSERT_TRUE(s->flag_is_set(cmStep::MAXQUEUED_USER));
      // Its keys change out of the ordered queues, as a priority change does.
      ASSERT_EQ(where(s), "class-nq uc-nq gc-nq");
      // All three trees are sorted by the keys changed below. A step whose keys change while it is
      // in a tree could no longer be found there, so it leaves each one, is changed, and is put
      // back.
      for (auto* q : {&s->_class_rec->not_queued, &s->_user_class_rec->not_queued, &s->_group_class_rec->not_queued})
        ASSERT_TRUE(q->remove(s));
      if (side.favored) s->set_flag(cmStep::FAVORED_JOB);
      s->set_newSysprio(side.sysprio);
      s->takeNewSysprio();
      // Both steps get the same queue date, which leaves the favoured flag, SYSPRIO and the intake
      // order to decide.
      s->queue_date = 1700000000;
      for (auto* q : {&s->_class_rec->not_queued, &s->_user_class_rec->not_queued, &s->_group_class_rec->not_queued})
        ASSERT_TRUE(q->insert(s));
    }
    change(step(queued_id + ".0"), Step::NOT_RUN);
    cmStep* released = std::string(k.released) == "small" ? small : batch;
    cmStep* kept = released == small ? batch : small;
    EXPECT_EQ(released->state(), Step::IDLE);
    EXPECT_EQ(where(released), "class uc gc globalwait");
    EXPECT_EQ(kept->state(), Step::NOT_QUEUED);
    EXPECT_TRUE(kept->flag_is_set(cmStep::MAXQUEUED_USER));
    // Exactly one step was let in: the freed place is used once although two were waiting for it.
    EXPECT_EQ(user(k.user)->steps_queued, 1);
    // The class queues are shared by the users: the next case starts without these.
    change(kept, Step::TERMINATED);
    change(released, Step::TERMINATED);
  }
}

TEST_F(QueuesTest, RaisedLimitsReleaseHeldStepsAtReconfiguration) {
  ASSERT_EQ(send(make_job("sched1", "sched1.90", "alice", {{}, {}, {}, {}})), 1);
  UserRec* u = user("alice");
  EXPECT_EQ(u->steps_queued, 2);
  // Writing the field does nothing by itself; the held steps move only when
  // recheck_queued_limits() runs, with the queue lock held. From 2 to 3 there is room for one: the
  // third step goes, the fourth waits.
  u->maxqueued = 3;   // as a reread of the user stanza sets it
  c->update_queues_lock.p();
  c->recheck_queued_limits();
  c->update_queues_lock.v();
  EXPECT_EQ(u->steps_queued, 3);
  EXPECT_EQ(step("sched1.90.2")->state(), Step::IDLE);
  EXPECT_EQ(step("sched1.90.3")->state(), Step::NOT_QUEUED);
  EXPECT_TRUE(u->at_limit());
  // With -1 there is no limit, so the last held step is queued and the user can't be at a limit
  // any more.
  u->maxqueued = -1;
  c->update_queues_lock.p();
  c->recheck_queued_limits();
  c->update_queues_lock.v();
  EXPECT_EQ(step("sched1.90.3")->state(), Step::IDLE);
  EXPECT_EQ(u->steps_queued, 4);
  EXPECT_FALSE(u->at_limit());
}

// Under the external scheduler a reread takes each assigned step out of its queues, puts it
// back and marks it for rescan; the other schedulers leave the assigned queue alone.
TEST_F(QueuesTest, RereadRequeuesAssignedStepsUnderTheExternalScheduler) {
  for (int external : {1, 0}) {
    std::string id = "sched1." + std::to_string(91 + external);
    ASSERT_EQ(send(make_job("sched1", id, "erin", {{}})), 1);
    cmStep* s = step(id + ".0");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(where(s), "class uc gc globalwait");
    // The scheduler kind is switched on the live model, so both rounds run in one test. The round
    // with 1 uses job 92 and the round with 0 job 91.
    c->external_scheduler = external;
    // The stamp and the rescan flag are cleared because where() gives the same text whether or not
    // the step was taken out and put back. A new stamp and flag are the only traces of the
    // requeue.
    s->step_stamp = 0;
    s->_class_rec->class_flags &= ~ClassRec::RESCAN_NEEDED;
    ASSERT_EQ(c->assigned_queue.enqueue(s), 1);
    c->update_queues_lock.p();
    c->reconfigAssignedSteps();
    c->update_queues_lock.v();
    EXPECT_EQ(where(s), "class uc gc globalwait") << external;
    EXPECT_EQ(s->step_stamp != 0, external == 1);
    EXPECT_EQ((s->_class_rec->class_flags & ClassRec::RESCAN_NEEDED) != 0, external == 1);
    c->assigned_queue.dequeue(s);   // its timer may have taken it already
  }
}

TEST_F(QueuesTest, IdleLimitCountsRunningStepsOut) {
  // bob: maxidle 1. One idle step fits; a second does not.
  ASSERT_EQ(send(make_job("sched1", "sched1.6", "bob", {{}, {}})), 1);
  EXPECT_EQ(step("sched1.6.0")->state(), Step::IDLE);
  EXPECT_EQ(step("sched1.6.1")->state(), Step::NOT_QUEUED);
  EXPECT_EQ(user("bob")->steps_queued, 1);
}

TEST_F(QueuesTest, GroupAndClassUserLimitsHoldBackAndAreEachMarked) {
  // group tight: maxqueued 1; class small, user dave: maxqueued 1.
  ASSERT_EQ(send(make_job("sched1", "sched1.7", "dave",
                          {{Step::IDLE, 0, 0, "tight", "small"}, {Step::IDLE, 0, 0, "tight", "small"}})),
            1);
  cmStep* held = step("sched1.7.1");
  EXPECT_EQ(held->state(), Step::NOT_QUEUED);
  EXPECT_TRUE(held->flag_is_set(cmStep::MAXQUEUED_GROUP));
  EXPECT_TRUE(held->flag_is_set(cmStep::MAXQUEUED_CLASS));
  EXPECT_FALSE(held->flag_is_set(cmStep::MAXQUEUED_USER));
  EXPECT_TRUE(group("tight")->at_limit());
  // The limit from the class stanza's user entry is kept on the record for this user in this
  // class, not on the user. Dave has no stanza of his own, so MAXQUEUED_USER stays clear though
  // two other limits stopped the step.
  EXPECT_EQ(held->_user_class_rec->at_queued_limit, 1);
  EXPECT_EQ(group("tight")->steps_queued, 1);
  EXPECT_EQ(held->_user_class_rec->stepsQueued(), 1);

  // The step that ends frees a place under both limits at once. The held step needs both, since a
  // place in the group alone would still leave it over the class limit.
  change(step("sched1.7.0"), Step::NOT_RUN);
  EXPECT_EQ(held->state(), Step::IDLE);
  EXPECT_EQ(where(held), "class uc gc globalwait");
  EXPECT_EQ(group("tight")->steps_queued, 1);
}

// ---- dependencies ----

TEST_F(QueuesTest, DependencyFalseEndsNotRunAndUndeterminedCountsAsDependent) {
  // ivy: maxqueued 1.
  cmJob* j = make_job("sched1", "sched1.70", "ivy", {{}, {}, {}, {}});
  JobStepList::cursor_t cur = nullptr;
  // A comparison of constants can be decided at intake, and it is false. The next two steps name
  // steps the job doesn't have, so their dependencies stay undetermined.
  j->getFirstStep(cur)->set_dependency("1 == 0");
  j->getNextStep(cur)->set_dependency("later_step == 0");
  j->getNextStep(cur)->set_dependency("other_step == 0");
  ASSERT_EQ(send(j), 1);
  cmStep* no = step("sched1.70.0");
  cmStep* dep = step("sched1.70.1");
  cmStep* dep2 = step("sched1.70.2");
  cmStep* plain = step("sched1.70.3");
  EXPECT_EQ(no->state(), Step::NOT_RUN);
  EXPECT_EQ(where(no), "uc-nq gc-nq completed");
  string text;
  EXPECT_NE(std::string(no->getMessages(text).c_str()).find("2544-869"), std::string::npos);
  EXPECT_EQ(logged("Step sched1.70.0 not run; dependency FALSE"), 1);
  // The job-not-run order goes to the schedd's queue (no port is configured here).
  EXPECT_EQ(logged("No port is known to reach a daemon of sched1; transaction 65 dropped."), 1);

  // Undetermined: counted as queued and dependent, parked as Not Queued. The second
  // undetermined one is tested with its dependents (1 >= 1) and held back.
  EXPECT_EQ(dep->state(), Step::NOT_QUEUED);
  // This step waits for its dependency and not for a limit, so it carries the pending mark alone.
  // It is counted even though it is parked as Not Queued.
  EXPECT_TRUE(dep->flag_is_set(cmStep::DEPENDENCY_PENDING));
  EXPECT_FALSE(dep->flag_is_set(cmStep::MAXQUEUED_FLAGS));
  EXPECT_EQ(dep2->state(), Step::NOT_QUEUED);
  EXPECT_TRUE(dep2->flag_is_set(cmStep::MAXQUEUED_USER));
  // An ordinary step is tested without the dependents: 1 - 1 = 0 < 1, queued.
  EXPECT_EQ(plain->state(), Step::IDLE);
  EXPECT_EQ(where(plain), "class uc gc globalwait");
  UserRec* u = user("ivy");
  // The two are the first undetermined step and the plain one. The step whose dependency is false
  // ended at once, and the one held back by the limit was never counted.
  EXPECT_EQ(u->steps_queued, 2);
  EXPECT_EQ(u->dependent_steps_queued, 1);
  EXPECT_EQ(dep->_user_class_rec->dependentStepsQueued(), 1);

  // The held one is removed, then terminated: never counted, it leaves the counts as they are.
  change(dep2, Step::REMOVED);
  change(dep2, Step::TERMINATED);
  EXPECT_EQ(u->steps_queued, 2);
  EXPECT_EQ(u->dependent_steps_queued, 1);
  EXPECT_EQ(dep->_user_class_rec->dependentStepsQueued(), 1);
}

// ---- the user's order within a class ----

TEST_F(QueuesTest, TheUsersFirstStepTakesTheBetterKey) {
  // With SYSPRIO = 0 - QDate, a's date 1700000000 gives it the better key than b's 1700000100, but
  // b's user priority of 50 puts b first among the user's own steps. A free step takes over a's
  // key; one marked SYSPRIO_FIXED must not, so that pair keeps its order.
  for (bool fixed : {false, true}) {
    std::string a_id = fixed ? "sched1.60" : "sched1.61", b_id = fixed ? "sched1.62" : "sched1.63";
    // a is submitted first (the better SYSPRIO: 0 - QDate); b later, with the higher user priority.
    cmJob* a = make_job("sched1", a_id, fixed ? "fred" : "gina", {{}});
    a->set_queueDate(1700000000);
    cmJob* b = make_job("sched1", b_id, fixed ? "fred" : "gina", {{Step::IDLE, fixed ? cmStep::SYSPRIO_FIXED : 0u}});
    b->set_queueDate(1700000100);
    JobStepList::cursor_t cur = nullptr;
    b->getFirstStep(cur)->stepVars().set_user_priority(50);
    ASSERT_EQ(send(a), 1);
    cmStep* sa = step(a_id + ".0");
    // The keys are saved before b arrives, since its intake may rewrite them in a.
    int32_t prio_a = sa->sysprio(), date_a = sa->queue_date;
    uint32_t seq_a = sa->_sequence;
    ASSERT_EQ(send(b), 1);
    cmStep* sb = step(b_id + ".0");
    if (!fixed) {
      EXPECT_EQ(logged("Reposition following steps on system queues"), 1);
      EXPECT_EQ(sb->sysprio(), prio_a);
      EXPECT_EQ(sb->queue_date, date_a);
      // The whole key moves, with the queue date and the sequence as well as SYSPRIO. Exchanging
      // SYSPRIO alone would let the other two keys decide wrongly among steps of equal priority.
      EXPECT_EQ(sb->_sequence, seq_a);
      EXPECT_LT(sa->sysprio(), sb->sysprio());
      EXPECT_LT(step_prio_compare(sb, sa), 0);
    } else {
      EXPECT_EQ(sa->sysprio(), prio_a);
      EXPECT_EQ(sa->_sequence, seq_a);
      EXPECT_LT(step_prio_compare(sa, sb), 0);
    }
    EXPECT_EQ(where(sa), "class uc gc globalwait");
    EXPECT_EQ(where(sb), "class uc gc globalwait");
  }
}

// Jobs of one user and class with equal priorities and queue dates are ordered as they were
// taken in: job 4 before job 10, whose identifier text sorts first.
TEST_F(QueuesTest, EqualPriorityStepsKeepTheOrderTheyWereTakenIn) {
  const std::vector<std::string> ids = {"sched1.4", "sched1.9", "sched1.10", "sched1.11", "sched1.100"};
  for (const std::string& id : ids) ASSERT_EQ(send(make_job("sched1", id, "gina", {{}, {}})), 1) << id;
  std::vector<cmStep*> steps;
  for (const std::string& id : ids)
    for (const char* n : {".0", ".1"}) steps.push_back(step(id + n));
  // Neighbours are enough to prove the order of all ten steps. The sequence is checked as well,
  // because it is what decides once priorities and dates are equal.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    EXPECT_LT(step_prio_compare(steps[i], steps[i + 1]), 0) << steps[i]->id().c_str() << " " << steps[i + 1]->id().c_str();
    EXPECT_LT(steps[i]->_sequence, steps[i + 1]->_sequence) << steps[i]->id().c_str();
  }
}

// The steps of one job are taken in in the user's order (step 2 before step 10): each
// enters its waiting queue once, and no keys are exchanged among them.
TEST_F(QueuesTest, AJobOfManyStepsEntersTheWaitingQueueOnceAStep) {
  const int n = 120;
  ASSERT_EQ(send(make_job("sched1", "sched1.300", "kate", std::vector<StepSpec>(n))), 1);
  // An exchange of keys takes a step out of the waiting queue and puts it back, and each entry
  // writes a line. Exactly 120 lines therefore mean that no step was moved after it had been
  // placed.
  EXPECT_EQ(logged("enqueued globalwait IDLE"), n);
  EXPECT_EQ(logged("transaction 235 dropped"), n);   // one eligible notice a step (no schedd listens)
  EXPECT_EQ(logged("Reposition following steps"), 0);
  EXPECT_EQ(logged("Reposition previous steps"), 0);
  for (int i = 0; i + 1 < n; ++i) {
    cmStep* a = step("sched1.300." + std::to_string(i));
    cmStep* b = step("sched1.300." + std::to_string(i + 1));
    EXPECT_LT(step_prio_compare(a, b), 0) << i;
    EXPECT_NE(a->eligible(), 0) << i;
  }
}

// A waiting step that only exchanges its key with a later step of its user goes on
// waiting since the time its schedd was told; the new step is eligible from now.
TEST_F(QueuesTest, AKeyExchangeKeepsTheEligibleTimeOfTheWaitingStep) {
  TestClock clock;
  cmJob* a = make_job("sched1", "sched1.310", "lena", {{}});
  cmJob* b = make_job("sched1", "sched1.311", "lena", {{}});
  b->set_queueDate(1700000100);
  JobStepList::cursor_t cur = nullptr;
  b->getFirstStep(cur)->stepVars().set_user_priority(50);
  ASSERT_EQ(send(a), 1);
  cmStep* sa = step("sched1.310.0");
  int32_t first = sa->eligible();
  ASSERT_NE(first, 0);
  clock.advance(60000);
  ASSERT_EQ(send(b), 1);
  cmStep* sb = step("sched1.311.0");
  ASSERT_EQ(logged("Reposition following steps on system queues"), 1);   // a was taken out and put back
  // The three entries are a at its intake, a again after the exchange, and b. Only two eligible
  // notices belong to them, since putting a back is not a new wait.
  EXPECT_EQ(logged("enqueued globalwait IDLE"), 3);
  EXPECT_EQ(logged("transaction 235 dropped"), 2);   // one eligible notice a step (no schedd listens)
  EXPECT_EQ(sa->eligible(), first);
  EXPECT_EQ(sb->eligible(), first + 60);
  EXPECT_EQ(where(sa), "class uc gc globalwait");
  EXPECT_EQ(where(sb), "class uc gc globalwait");
  // Out of the waiting queue for real, it is eligible anew when it comes back.
  clock.advance(60000);
  // A hold really takes the step out of the waiting queue, unlike the exchange above, so its
  // eligible time starts over: 60 seconds passed before b came and 60 more before the release,
  // which gives first + 120.
  change(sa, Step::IDLE, cmStep::USER_HOLD);
  recount(sa, 0, cmStep::USER_HOLD);
  EXPECT_EQ(where(sa), "class uc gc globalwait");
  EXPECT_EQ(sa->eligible(), first + 120);
}

// A step filed between two of its user's steps: the one before it in the user's order has
// the better key and keeps it; the one after it has a better key than the new step, and
// the two exchange.
TEST_F(QueuesTest, AStepFiledBetweenTwoOfItsUserExchangesOnlyWithTheOneAfterIt) {
  struct Job {
    const char* id;
    int32_t date;
    int32_t user_priority;
  };
  // By date the keys rank 320, 321, 322; by user priority (90, 0, 50) the order is 320, 322, 321.
  // The last job comes between the two others: 320 already has the better key and is left alone,
  // while 321 has a better one than its place allows and swaps with 322.
  const Job jobs[] = {{"sched1.320", 1700000000, 90}, {"sched1.321", 1700000050, 0}, {"sched1.322", 1700000100, 50}};
  std::vector<cmStep*> steps;
  for (const Job& job : jobs) {
    cmJob* j = make_job("sched1", job.id, "mona", {{}});
    j->set_queueDate(job.date);
    JobStepList::cursor_t cur = nullptr;
    j->getFirstStep(cur)->stepVars().set_user_priority(job.user_priority);
    ASSERT_EQ(send(j), 1) << job.id;
    steps.push_back(step(std::string(job.id) + ".0"));
  }
  cmStep* first = steps[0];
  cmStep* after = steps[1];
  cmStep* filed = steps[2];
  EXPECT_EQ(logged("Reposition previous steps on system queues"), 0);
  EXPECT_EQ(logged("Reposition following steps on system queues"), 1);
  // In the user's order first, filed, after; the keys follow it.
  EXPECT_LT(step_prio_compare(first, filed), 0);
  EXPECT_LT(step_prio_compare(filed, after), 0);
  EXPECT_LT(filed->_sequence, after->_sequence);
  for (cmStep* s : steps) EXPECT_EQ(where(s), "class uc gc globalwait") << s->id().c_str();
}

// ---- waiting-queue positions ----

TEST_F(QueuesTest, QueuePositionsAreRenumberedAfterRemovalsToo) {
  ASSERT_EQ(send(make_job("sched1", "sched1.8", "erin", {{}, {}, {}})), 1);
  cmStep* s0 = step("sched1.8.0");
  cmStep* s1 = step("sched1.8.1");
  cmStep* s2 = step("sched1.8.2");
  // Positions are only worked out here, not at every enqueue. The call numbers the queues marked
  // dirty and then clears the marks, as the check of queue_dirty_flags shows.
  c->update_queue_info();
  EXPECT_EQ(s0->queue_id, cmModel::DIRTY_GLOBALWAIT);
  std::vector<int> before{s0->queue_position, s1->queue_position, s2->queue_position};
  std::sort(before.begin(), before.end());
  EXPECT_EQ(before, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(c->queue_dirty_flags, 0);

  // The test does not assume which step is first; it finds the one at position 1 and takes that
  // one out, so the two others have to move up.
  cmStep* first = s0->queue_position == 1 ? s0 : (s1->queue_position == 1 ? s1 : s2);
  change(first, Step::IDLE, cmStep::USER_HOLD);
  // The position is dropped when the step leaves the queue, without waiting for the next
  // numbering.
  EXPECT_EQ(first->queue_position, 0);
  c->update_queue_info();
  std::vector<int> after;
  for (cmStep* s : {s0, s1, s2})
    if (s != first) after.push_back(s->queue_position);
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, (std::vector<int>{1, 2}));
}

// ---- intake: duplicates, resends, foreign schedds ----

TEST_F(QueuesTest, SameJobTwiceInOneBatchIsTakenInOnce) {
  ASSERT_EQ(send({make_job("sched1", "sched1.9", "erin", {{}}), make_job("sched1", "sched1.9", "erin", {{}})},
                 schedd),
            1);
  // The second copy may not add a step, a count or an index entry, or ending the job once would
  // leave them behind.
  EXPECT_EQ(c->jobpath.count(), 1);
  EXPECT_EQ(c->global_steppath.count(), 1);
  EXPECT_EQ(user("erin")->total_steps, 1);
  EXPECT_EQ(user("erin")->steps_queued, 1);
  EXPECT_EQ(schedd->schedd_steppath.count(), 1);
}

TEST_F(QueuesTest, ResendReconcilesKnownSteps) {
  ASSERT_EQ(send(make_job("sched1", "sched1.10", "erin", {{}, {}})), 1);
  cmStep* s = step("sched1.10.0");
  // The schedd went down: the idle step is parked as Not Queued.
  change(s, Step::IDLE, cmStep::SCHEDD_DOWN);
  ASSERT_EQ(s->state(), Step::NOT_QUEUED);
  EXPECT_EQ(user("erin")->steps_queued, 1);

  // Resent as Idle: counted and queued again; the other step's difference is logged.
  ASSERT_EQ(send({make_job("sched1", "sched1.10", "erin", {{}, {Step::RUNNING}})}, schedd, 25), 1);
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_FALSE(s->flag_is_set(cmStep::SCHEDD_DOWN));
  EXPECT_EQ(where(s), "class uc gc globalwait");
  EXPECT_EQ(user("erin")->steps_queued, 2);
  // The central manager keeps its own state here: a schedd that reports Running for a step still
  // idle on this side changes nothing and only leaves this line.
  EXPECT_EQ(logged("Central Manager status (0) for step sched1.10.1 differs from Schedd status (3)"), 1);
  EXPECT_EQ(step("sched1.10.1")->state(), Step::IDLE);
  EXPECT_EQ(c->global_steppath.count(), 2);
  EXPECT_EQ(user("erin")->total_steps, 2);
}

TEST_F(QueuesTest, ResendInAStateTheQueuesCannotPlaceKeepsTheKnownState) {
  auto placed = [&](cmJob* j) {
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur)) {
      ContextList<Node>::cursor_t nc = nullptr;
      s->nodes().list().next(nc)->addMachine(schedd, 1);
      s->addMachine(schedd);
    }
    return j;
  };
  ASSERT_EQ(send(placed(make_job("sched1", "sched1.52", "erin", {{Step::RUNNING}, {Step::PENDING}}))), 1);
  cmStep* run = step("sched1.52.0");
  cmStep* start = step("sched1.52.1");
  // Sent back as Hold and Not Queued (the central manager's own states), and as Completed.
  ASSERT_EQ(send({placed(make_job("sched1", "sched1.52", "erin", {{Step::HOLD}, {Step::NOT_QUEUED}}))}, schedd, 25), 1);
  EXPECT_EQ(run->state(), Step::RUNNING);
  EXPECT_EQ(where(run), "uc gc running");
  EXPECT_EQ(start->state(), Step::STARTING);
  EXPECT_EQ(where(start), "uc gc pending");
  EXPECT_EQ(logged("Central Manager status (3) for step sched1.52.0 differs from Schedd status (17)"), 1);
  // The two steps show the opposite results: Complete Pending means Running to the queues, so the
  // first stays as it is, while the second moves on from Starting to Running.
  ASSERT_EQ(send({placed(make_job("sched1", "sched1.52", "erin", {{Step::COMPLETE_PENDING}, {Step::RUNNING}}))},
                 schedd, 25),
            1);
  EXPECT_EQ(run->state(), Step::RUNNING);   // Complete Pending is taken as Running
  EXPECT_EQ(start->state(), Step::RUNNING);
  EXPECT_EQ(where(start), "uc gc running");
  EXPECT_EQ(user("erin")->running_steps_queued, 2);
}

TEST_F(QueuesTest, JobNamingAnotherScheddIsRefused) {
  ASSERT_EQ(send(make_job("sched2", "sched2.1", "erin", {{}})), 1);   // sent by sched1
  EXPECT_EQ(logged("Job sched2.1 discarded: it names the schedd sched2 but was sent by sched1."), 1);
  // The job's own host field must match the peer that delivered it. The record itself was good, so
  // send() still gives 1, but neither the job nor its step is indexed.
  EXPECT_EQ(c->jobpath.count(), 0);
  EXPECT_EQ(c->global_steppath.count(), 0);
}

TEST_F(QueuesTest, ResendCannotChangeStepsOfAnotherSchedd) {
  // Unlike the test before, the second sender and the host field agree, so that check lets the job
  // pass. What has to stop it is that the known step of this id belongs to sched1.
  ASSERT_EQ(send(make_job("sched1", "sched1.11", "erin", {{}})), 1);
  // sched2 resends a job of the same id as its own, asking to hold the step.
  ASSERT_EQ(send({make_job("sched2", "sched1.11", "erin", {{Step::REMOVE_PENDING}})}, other, 25), 1);
  cmStep* s = step("sched1.11.0");
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(where(s), "class uc gc globalwait");
  EXPECT_EQ(logged("its steps are not reconciled"), 1);
}

TEST_F(QueuesTest, StepIdOfAnotherJobRefusesTheNewJob) {
  ASSERT_EQ(send(make_job("sched1", "sched1.12", "erin", {{}})), 1);
  cmJob* j = make_job("sched1", "sched1.13", "erin", {{}});
  JobStepList::cursor_t cur = nullptr;
  // The step takes the id of another job's step while its job id is new. The whole job is refused,
  // since the step index can keep just one step under an id.
  j->getFirstStep(cur)->set_id("sched1.12.0");
  ASSERT_EQ(send(j), 1);
  EXPECT_EQ(logged("Job sched1.13 refused: its step sched1.12.0 is already known"), 1);
  EXPECT_EQ(c->jobpath.count(), 1);
  EXPECT_EQ(c->global_steppath.count(), 1);
}

TEST_F(QueuesTest, JobOfAScheddMarkedDownIsNotTakenIn) {
  // The flag is cleared on the shared record; start() sets it again for the next test.
  schedd->clear_flag(cmMachine::SCHEDD_UP);
  ASSERT_EQ(send(make_job("sched1", "sched1.14", "erin", {{}})), 1);
  EXPECT_EQ(logged("Schedd on sched1 has been marked down.  Job sched1.14 will be deleted."), 1);
  EXPECT_EQ(c->global_steppath.count(), 0);
  EXPECT_EQ(c->jobpath.count(), 0);
}

TEST_F(QueuesTest, UnknownScheddHostEndsTheRecord) {
  // No peer is given and the host name is unknown, so there is no machine to file the job under.
  // This is the one case in these tests where the result is 0.
  ASSERT_EQ(send({make_job("nowhere", "nowhere.1", "erin", {{}})}, nullptr), 0);
  EXPECT_EQ(logged("Job nowhere.1 discarded because get_machine returned NULL for the job's schedd host, nowhere."),
            1);
  EXPECT_EQ(c->jobpath.count(), 0);
}

// ---- admission ----

TEST_F(QueuesTest, DefaultSchedulerRefusesWhatItCannotRun) {
  // Lock lines are not among the flags set by start(). They are needed below, where the write lock
  // shows up as two lines bearing the function's name, one when it is taken and one when it is
  // released.
  cap.printer()->add_flags(D_LOCKING);
  ASSERT_EQ(send(make_job("sched1", "sched1.15", "erin", {{Step::IDLE, 0, 0, "staff", "batch", 2}, {}})), 1);
  cmStep* refused = step("sched1.15.0");
  EXPECT_EQ(refused->state(), Step::NOT_RUN);
  EXPECT_EQ(where(refused), "uc-nq gc-nq completed");
  string text;
  EXPECT_NE(std::string(refused->getMessages(text).c_str()).find("2544-852"), std::string::npos);
  EXPECT_EQ(logged("Step sched1.15.0 cannot be scheduled because of the following reasons: The default scheduler "
                   "does not support multiple tasks per node."),
            1);
  EXPECT_EQ(logged("No port is known to reach a daemon of sched1; transaction 65 dropped."), 1);
  // The refused step is moved to Not Run under its write lock.
  EXPECT_EQ(logged("void cm::check_new_steps(UiList<string>*)-"), 2);   // take and release
  EXPECT_EQ(step("sched1.15.1")->state(), Step::IDLE);
  EXPECT_EQ(user("erin")->steps_queued, 1);
  // A completed step is still known: it still counts in total_steps; only termination
  // takes it out.
  EXPECT_EQ(user("erin")->total_steps, 2);
  EXPECT_EQ(group("staff")->total_steps, 2);
}

TEST_F(QueuesTest, DefaultSchedulerReasonsByTable) {
  // The shape function changes the step after make_job() and before it is routed, so whatever it
  // sets also has to survive the stream. The catalog numbers are the reasons in the order in which
  // they must appear.
  struct Case {
    const char* name;
    StepSpec spec;
    std::function<void(cmStep*)> shape;
    std::vector<const char*> numbers;   // catalog numbers, in order
  } cases[] = {
      {"fits", {}, [](cmStep*) {}, {}},
      {"second node has a task of three instances",
       {Step::IDLE, 0, 0, "staff", "batch", 2},
       [](cmStep* s) {
         // The first next() passes over the first node and the second yields the other one, which
         // gets the task. Two reasons of the same number are expected: one for having two nodes
         // and one for the three instances.
         ContextList<Node>::cursor_t cur = nullptr;
         s->nodes().list().next(cur);
         Task* t = new Task();
         t->set_instances(3);
         s->nodes().list().next(cur)->addTask(t);
       },
       {"2544-852", "2544-852"}},
      {"a master task of three instances is allowed",
       {},
       [](cmStep* s) {
         ContextList<Node>::cursor_t cur = nullptr;
         Task* t = new Task();
         t->set_instances(3);
         t->set_taskType(Task::MASTER);
         s->nodes().list().next(cur)->addTask(t);
       },
       {}},
      {"held interactive step", {Step::IDLE, cmStep::USER_HOLD}, [](cmStep* s) { s->job()->set_jobType(Job::INTERACTIVE); },
       {"2544-854"}},
      {"total tasks above the node's machines", {},
       [](cmStep* s) {
         ContextList<Node>::cursor_t cur = nullptr;
         s->nodes().list().next(cur)->set_totalTasks(4);
       },
       {"2544-852"}},
      // The step's job type 1 is a parallel step, not an interactive job.
      {"parallel step of one task per machine", {Step::IDLE, 0, 0, "staff", "batch", 1},
       [](cmStep* s) { s->set_jobType(1); }, {}},
      {"parallel step of two tasks per machine", {Step::IDLE, 0, 0, "staff", "batch", 1},
       [](cmStep* s) {
         s->set_jobType(1);
         ContextList<Node>::cursor_t cur = nullptr;
         Task* t = new Task();
         t->set_instances(2);
         s->nodes().list().next(cur)->addTask(t);
       },
       {"2544-852"}},
      {"blocking and restart on the same nodes",
       {},
       [](cmStep* s) {
         // Two features are refused, and both reasons must be listed: the check goes on after the
         // first one it finds.
         s->stepVars().set_blocking(2);
         s->stepVars().set_flags(StepVars::RESTART_SAME_NODES);
       },
       {"2544-872", "2544-876"}},
      {"task geometry", {}, [](cmStep* s) { s->set_taskGeometry("{(0,1)}"); }, {"2544-871"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    std::string id = "sched1.3" + std::to_string(n++);
    cmJob* j = make_job("sched1", id, "erin", {k.spec});
    JobStepList::cursor_t cur = nullptr;
    k.shape(static_cast<cmStep*>(j->getFirstStep(cur)));
    ASSERT_EQ(send(j), 1) << k.name;
    cmStep* s = step(id + ".0");
    ASSERT_NE(s, nullptr) << k.name;
    string text;
    std::string msgs = s->getMessages(text).c_str();
    // Comparing two vectors of const char* compares addresses, not text. Where the message matches
    // the expected number, that very pointer is stored, and "other" everywhere else. With
    // {"2544-852"} expected and two such messages found, the second becomes "other" and the
    // comparison fails as it should.
    std::vector<const char*> seen;
    for (size_t at = msgs.find("2544-"); at != std::string::npos; at = msgs.find("2544-", at + 1))
      seen.push_back(k.numbers.size() > seen.size() && msgs.compare(at, 8, k.numbers[seen.size()]) == 0
                         ? k.numbers[seen.size()]
                         : "other");
    EXPECT_EQ(seen, k.numbers) << k.name << ": " << msgs;
    if (k.numbers.empty()) {
      EXPECT_NE(s->state(), Step::NOT_RUN) << k.name;
    } else {
      EXPECT_EQ(s->state(), Step::NOT_RUN) << k.name;
      EXPECT_EQ(where(s), "uc-nq gc-nq completed") << k.name;
    }
  }
  // Three rows were taken: the plain one, the master task and the parallel step of one task. A
  // refused step is not counted as queued.
  EXPECT_EQ(user("erin")->steps_queued, 3);
}

TEST_F(QueuesTest, ImmediateStepIsListedOnce) {
  ASSERT_EQ(send(make_job("sched1", "sched1.40", "erin", {{Step::IDLE, cmStep::IMMEDIATE}})), 1);
  UiList<string> ids;
  string* id = new string("sched1.40.0");
  ids.insert_last(id);
  // The intake has already listed the step, so checking it a second time must find it there and
  // add nothing. The check is made with the queue lock held, as it is during the intake.
  c->update_queues_lock.p();
  c->check_new_steps(&ids);
  c->update_queues_lock.v();
  delete id;
  EXPECT_EQ(c->immediate_steps_list.size(), 1);
  EXPECT_EQ(logged("Added Step sched1.40.0 to immediate_steps_list"), 1);
}

TEST_F(QueuesTest, ACompletedJobIsDroppedAfterTheRemoveCompletedInterval) {
  // The delay is set before the job is sent, with the inactive queue locked, so that the job falls
  // due as soon as its last step ends instead of after the 3600 seconds of the common records.
  c->inactive_queue.lock_queue("test");
  c->inactive_queue.set_delay(0);
  c->inactive_queue.unlock_queue("test");
  // Both steps are refused by the default scheduler: the job has no active step left.
  ASSERT_EQ(send(make_job("sched1", "sched1.110", "erin",
                          {{Step::IDLE, 0, 0, "staff", "batch", 2}, {Step::IDLE, 0, 0, "staff", "batch", 2}})),
            1);
  // The job is dropped by the queue's own thread, so the two counts are read together with the
  // lock held; otherwise the test could see the step gone and the job still there.
  auto gone = [&] {
    c->update_queues_lock.p();
    bool g = c->jobpath.count() == 0 && c->global_steppath.count() == 0;
    c->update_queues_lock.v();
    return g;
  };
  ASSERT_TRUE(vt_test::eventually(gone, 10000));
  c->update_queues_lock.p();
  EXPECT_EQ(user("erin")->total_steps, 0);
  EXPECT_EQ(group("staff")->total_steps, 0);
  EXPECT_EQ(schedd->schedd_steppath.count(), 0);
  EXPECT_EQ(cmModel::CompletedList.count(), 0);
  c->update_queues_lock.v();
  EXPECT_EQ(logged("Terminating job sched1.110"), 1);
}

TEST_F(QueuesTest, RecurringOccurrenceReplacesTheEndedOneUnderTheSameJobId) {
  // The first occurrence is refused (two nodes): its job waits in the inactive queue.
  ASSERT_EQ(send(make_job("sched1", "sched1.120", "erin", {{Step::IDLE, 0, 0, "staff", "batch", 2}})), 1);
  cmStep* first = step("sched1.120.0");
  ASSERT_EQ(first->state(), Step::NOT_RUN);
  ASSERT_EQ(c->inactive_queue.count(), 1);

  // The next occurrence, as the recurring-job transaction hands it over: its steps carry the
  // occurrence mark on the wire (field 40033).
  StepSpec marked;
  marked.recurring = 1;
  // The stream is written and read by hand because the received step is to be inspected between
  // receive_steps() and process_received_steps(), which send() does in one go. An ASSERT inside
  // leaves only this lambda, so the checks after each call still run.
  auto occurrence = [&](const char* host, Machine* peer) {
    VtStream out;
    cmJob* next = make_job(host, "sched1.120", "erin", {marked});
    ASSERT_TRUE(out.route(*next));
    // The end element closes the list of jobs in the record. The job, the end element and the end
    // of the record are written in this order, as the reader takes them.
    ElementEnd end;
    ASSERT_TRUE(out.route(end));
    ASSERT_TRUE(out.endofrecord(1));
    Context::discard(next);
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    Vector<cmJob*> got(0, 5);
    ASSERT_EQ(c->receive_steps(in, &got, 171, peer), 1);
    JobStepList::cursor_t cur = nullptr;
    // Proves that the mark came over the stream. Without it the job would be taken for a repeat of
    // a known id and the old occurrence would not be replaced.
    ASSERT_EQ(static_cast<cmStep*>(got[0]->getFirstStep(cur))->recurringMark(), 1);
    c->update_queues_lock.p();
    c->process_received_steps(&got);
    c->update_queues_lock.v();
    got[0]->rel_ref("test");
  };
  // Another schedd's occurrence under the same id ends nothing.
  occurrence("sched2", other);
  EXPECT_EQ(logged("Terminating job sched1.120"), 0);
  // Compared by address: the very same step object must still be known, not just one with the same
  // id.
  EXPECT_EQ(step("sched1.120.0"), first);
  EXPECT_EQ(c->inactive_queue.count(), 1);

  occurrence("sched1", schedd);
  EXPECT_EQ(logged("Terminating job sched1.120"), 1);
  cmStep* now_known = step("sched1.120.0");
  ASSERT_NE(now_known, nullptr);
  EXPECT_EQ(now_known->state(), Step::IDLE);
  EXPECT_EQ(where(now_known), "class uc gc globalwait");
  EXPECT_EQ(c->jobpath.count(), 1);
  EXPECT_EQ(c->global_steppath.count(), 1);
  EXPECT_EQ(user("erin")->total_steps, 1);
  // The ended job has to leave the inactive queue as it is replaced. Left there, its timer would
  // later act on an id that now belongs to the new occurrence.
  EXPECT_EQ(c->inactive_queue.count(), 0);
}

class BackfillTest : public QueuesTest {
 protected:
  // The line is added behind the common records, so users, groups and limits stay as in the other
  // tests and only the scheduler differs.
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\n"); }
};

TEST_F(BackfillTest, StepWithoutWallClockLimitIsRefusedOnce) {
  ASSERT_EQ(send(make_job("sched1", "sched1.16", "erin",
                          {{Step::IDLE, 0, 0, "staff", "batch", 2}, {Step::IDLE, 0, 0, "staff", "batch", 1, 3600}})),
            1);
  cmStep* refused = step("sched1.16.0");
  EXPECT_EQ(refused->state(), Step::NOT_RUN);
  // The same value that a Not Run step passes on to the steps depending on it, as the table in
  // ACompletedStepRecordsItsExitValueAndReleasesTheStepsWaitingOnIt shows.
  EXPECT_EQ(refused->exitCode(), 1002);
  EXPECT_NE(refused->completionDate(), 0);
  string text;
  std::string msgs = refused->getMessages(text).c_str();
  EXPECT_NE(msgs.find("2544-851"), std::string::npos);
  // The step also has two nodes, which the default scheduler refuses with 2544-852. Its absence
  // shows that only the checks of the scheduler in force are made.
  EXPECT_EQ(msgs.find("2544-852"), std::string::npos);
  EXPECT_EQ(step("sched1.16.1")->state(), Step::IDLE);
}

// The fields that lay out a step's tasks are checked again as the step is taken in: a step
// whose blocking, task geometry or host list does not hold is Not Run with a reason naming
// the field; the job's other step stays, and a good layout passes.
TEST_F(BackfillTest, ARoutedLayoutThatDoesNotHoldIsRefusedNamingTheField) {
  // Gives the node at a zero-based position, or null if the step has fewer nodes. The tables use
  // positions that exist, since the extra nodes are added before the shape function runs.
  auto node = [](cmStep* s, int i) {
    ContextList<Node>::cursor_t cur = nullptr;
    Node* n = s->nodes().list().next(cur);
    while (n && i-- > 0) n = s->nodes().list().next(cur);
    return n;
  };
  struct Case {
    const char* name;
    int nodes;
    std::function<void(cmStep*)> shape;
    const char* reason;   // empty: taken
  } cases[] = {
      {"blocking below 1", 1, [](cmStep* s) { s->stepVars().set_blocking(-2); },
       "The routed field blocking: the blocking factor -2 is below 1.\n"},
      {"blocking over two nodes", 2, [](cmStep* s) { s->stepVars().set_blocking(4); },
       "The routed field blocking: a step placed by blocking has one node, not 2.\n"},
      {"a geometry repeating a task", 2,
       [&](cmStep* s) {
         // In "{(0,1) (1)}" the two groups match the two nodes, and the first node is given two
         // initiators to fit its group. That leaves the repeated task 1 as the thing to report.
         s->set_taskGeometry("{(0,1) (1)}");
         node(s, 0)->set_initiatorCount(2);
       },
       "The routed field task_geometry: task 1 is in the task geometry twice.\n"},
      {"a geometry skipping a task", 1, [](cmStep* s) { s->set_taskGeometry("{(0,2)}"); },
       "The routed field task_geometry: task 1 is missing from the task geometry (its 2 tasks are "
       "numbered 0 to 1).\n"},
      {"a geometry unlike the nodes", 2, [](cmStep* s) { s->set_taskGeometry("{(0) (1) (2)}"); },
       "The routed field task_geometry: 3 groups for 2 nodes.\n"},
      {"a host list shorter than the nodes", 3,
       [&](cmStep* s) {
         // Two machines have the indexes 0 and 1. The third node points at entry 2, the first one
         // past the end, which is where a check that is off by one would let it through.
         s->addHostList("n1");
         s->addHostList("n2");
         for (int i = 0; i < 3; ++i) node(s, i)->set_hostListIndex(i);
       },
       "The routed field host_list: node 2 names entry 2 of a host list of 2 machines.\n"},
      {"a host list some nodes do not use", 2,
       [&](cmStep* s) {
         s->addHostList("n1");
         node(s, 0)->set_hostListIndex(0);
       },
       "The routed field host_list: 1 of the 2 nodes name no machine of the host list.\n"},
      {"a good geometry", 2,
       [&](cmStep* s) {
         s->set_taskGeometry("{(0,2) (1)}");
         node(s, 0)->set_initiatorCount(2);
       },
       ""},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = "sched1.5" + std::to_string(n++);
    cmJob* j = make_job("sched1", id, "erin", {{Step::IDLE, 0, 0, "staff", "batch", 1, 3600}, {Step::IDLE, 0, 0, "staff", "batch", 1, 3600}});
    JobStepList::cursor_t cur = nullptr;
    cmStep* sent = static_cast<cmStep*>(j->getFirstStep(cur));
    // Starts at 1 because make_job() has already given the step its first node.
    for (int i = 1; i < k.nodes; ++i) sent->addNode(new Node());
    k.shape(sent);
    ASSERT_EQ(send(j), 1);
    cmStep* s = step(id + ".0");
    ASSERT_NE(s, nullptr);
    string text;
    std::string msgs = s->getMessages(text).c_str();
    if (*k.reason) {
      EXPECT_EQ(s->state(), Step::NOT_RUN);
      EXPECT_NE(msgs.find(k.reason), std::string::npos) << msgs;
    } else {
      EXPECT_EQ(s->state(), Step::IDLE) << msgs;
    }
    // The second step is the same in all rows and in order, so a bad layout must cost only the
    // step that carries it and not the whole job.
    EXPECT_EQ(step(id + ".1")->state(), Step::IDLE);
  }
}

TEST_F(BackfillTest, ARemovalPendingOfAStepWhoseResourcesWereReleasedStaysCountedUntilItCompletes) {
  cmJob* j = make_job("sched1", "sched1.17", "erin", {{Step::RUNNING, 0, 0, "staff", "batch", 1, 3600}});
  JobStepList::cursor_t cur = nullptr;
  Step* sent = j->getFirstStep(cur);
  ContextList<Node>::cursor_t nc = nullptr;
  sent->nodes().list().next(nc)->addMachine(schedd, 1);
  sent->addMachine(schedd);
  // The user and machine records outlive a test: their running counts are read from here.
  const int32_t running0 = user("erin")->steps_running.getReal(), scheduled0 = schedd->steps_scheduled.getReal();
  ASSERT_EQ(send(j), 1);
  cmStep* s = step("sched1.17.0");
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state(), Step::RUNNING);
  UserRec* u = user("erin");
  ASSERT_EQ(u->steps_running.getReal(), running0 + 1);
  s->queue_flags |= cmStep::RESOURCES_RELEASED;   // as the preemption accounting leaves it
  change(s, Step::REMOVE_PENDING);
  // Still counted although the flag says the resources were released: the step has not ended. It
  // is counted out once, when it is Removed; taking it off in both places would leave the counts
  // one too low.
  EXPECT_EQ(u->steps_running.getReal(), running0 + 1);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled0 + 1);
  EXPECT_EQ(s->_class_rec->steps_running.getReal(), 1);
  change(s, Step::REMOVED);
  EXPECT_EQ(u->steps_running.getReal(), running0);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled0);
  EXPECT_EQ(s->_class_rec->steps_running.getReal(), 0);
}

class BackfillFastPathTest : public QueuesTest {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\nclass quick {\n fast_path = true\n}\n"); }
};

TEST_F(BackfillFastPathTest, StepsOfAFastPathClassWaitOnTheFastPathUnlessTheJobStagesData) {
  ASSERT_EQ(send(make_job("sched1", "sched1.80", "erin", {{Step::IDLE, 0, 0, "staff", "quick", 1, 600}})), 1);
  cmStep* fast = step("sched1.80.0");
  EXPECT_EQ(fast->fast_path, 1);
  EXPECT_EQ(c->fast_path_arrived, 1);
  EXPECT_EQ(where(fast), "class uc gc fastpath");
  c->update_queue_info();
  // The fast path has positions of its own, starting at 1, and queue_id tells which queue the
  // position belongs to.
  EXPECT_EQ(fast->queue_id, cmModel::DIRTY_FASTPATH);
  EXPECT_EQ(fast->queue_position, 1);

  // A job of two steps without data staging comes first, to show that it is the staging and not
  // the number of steps that keeps a job off the fast path.
  ASSERT_EQ(send(make_job("sched1", "sched1.81", "erin",
                          {{Step::IDLE, 0, 0, "staff", "quick", 1, 600},
                           {Step::IDLE, 0, 0, "staff", "quick", 1, 600}})),
            1);
  // The same job with a data-staging step: none of its steps takes the fast path.
  cmJob* j = make_job("sched1", "sched1.82", "erin",
                      {{Step::IDLE, 0, 0, "staff", "quick", 1, 600}, {Step::IDLE, 0, 0, "staff", "batch", 1, 600}});
  JobStepList::cursor_t cur = nullptr;
  // Called only to move the cursor, so that the next call yields the second step. That step stages
  // data, yet it is the first one, in class quick, that must lose the fast path.
  j->getFirstStep(cur);
  j->getNextStep(cur)->stepVars().set_flags(StepVars::DSTG_IN);
  ASSERT_EQ(send(j), 1);
  EXPECT_EQ(step("sched1.81.1")->fast_path, 1);
  EXPECT_EQ(step("sched1.82.0")->fast_path, 0);
  EXPECT_EQ(where(step("sched1.82.0")), "class uc gc globalwait");
}

class ExternalTest : public QueuesTest {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = API\n"); }
};

TEST_F(ExternalTest, NothingIsChecked) {
  // Three nodes would be refused by the default scheduler. With the external one the step goes to
  // the queue unexamined, as the absence of any refusal in the log confirms.
  ASSERT_EQ(send(make_job("sched1", "sched1.17", "erin", {{Step::IDLE, 0, 0, "staff", "batch", 3}})), 1);
  EXPECT_EQ(step("sched1.17.0")->state(), Step::IDLE);
  EXPECT_EQ(logged("cannot be scheduled"), 0);
}

// ---- completed steps and their dependants ----

StepSpec named(const char* name, const char* dependency = "") {
  StepSpec s;
  s.name = name;
  s.dependency = dependency;
  return s;
}

int64_t attribute_of(cmJob* job, const char* name, bool* found) {
  // The element has to be handed back with deallocate() after reading. If there is none, found is
  // false and the value stays -1.
  Element* e = job->attribute(name);
  *found = e != nullptr;
  int64_t v = -1;
  if (e) {
    e->to_int64(v);
    e->deallocate();
  }
  return v;
}

TEST_F(QueuesTest, ACompletedStepRecordsItsExitValueAndReleasesTheStepsWaitingOnIt) {
  // The wait status is split as the system encodes it: 0x300 is exit status 3, held in the second
  // byte, while 9 is a death by signal 9 and is recorded as 9. Removed and Not Run steps have no
  // status of their own and record 1001 and 1002, which a dependency can test.
  struct Case {
    const char* what;
    const char* name;        // of the first step
    int end_state;
    int32_t wait_status;
    const char* dependency;  // of the second step
    bool attribute;
    int64_t value;
    int dependant_state;
    const char* dependant_where;
  } cases[] = {
      {"exit status 3", "prep", Step::COMPLETED, 0x300, "prep == 3", true, 3, Step::IDLE, "class uc gc globalwait"},
      {"killed by signal 9", "prep", Step::COMPLETED, 9, "prep == 3", true, 9, Step::NOT_RUN,
       "uc-nq gc-nq completed"},
      {"removed", "prep", Step::REMOVED, 0, "prep == 1001", true, 1001, Step::IDLE, "class uc gc globalwait"},
      {"not run", "prep", Step::NOT_RUN, 0, "prep == 1002", true, 1002, Step::IDLE, "class uc gc globalwait"},
      // Dependants of a step whose name starts with a digit are never released.
      {"name starting with a digit", "1prep", Step::COMPLETED, 0x300, "prep == 3", false, 0, Step::NOT_QUEUED,
       "class-nq uc-nq gc-nq"},
  };
  int n = 0;
  for (const Case& k : cases) {
    std::string id = "sched1.20" + std::to_string(n++);
    ASSERT_EQ(send(make_job("sched1", id, "erin", {named(k.name), named("use", k.dependency)})), 1) << k.what;
    cmStep* first = step(id + ".0");
    cmStep* dependant = step(id + ".1");
    ASSERT_EQ(dependant->state(), Step::NOT_QUEUED) << k.what;
    UserRec* u = user("erin");
    // Before the change the first step and its dependant are both counted as queued, so queued is
    // 2 and dependent is 1.
    int queued = u->steps_queued, dependent = u->dependent_steps_queued;
    ASSERT_EQ(dependent, 1) << k.what;
    first->set_exitCode(k.wait_status);
    change(first, k.end_state);
    bool found = false;
    int64_t value = attribute_of(first->_job, k.name, &found);
    EXPECT_EQ(found, k.attribute) << k.what;
    if (k.attribute) {
      EXPECT_EQ(value, k.value) << k.what;
    }
    EXPECT_EQ(dependant->state(), k.dependant_state) << k.what;
    EXPECT_EQ(where(dependant), k.dependant_where) << k.what;
    EXPECT_EQ(dependant->flag_is_set(cmStep::DEPENDENCY_PENDING), !k.attribute) << k.what;
    // The first step left the queued count; a released dependant is counted out of the
    // dependent ones and, queued again, back into the queued ones.
    int released_queued = k.dependant_state == Step::IDLE ? 0 : -1;
    EXPECT_EQ(u->dependent_steps_queued, k.attribute ? 0 : 1) << k.what;
    // Starting from 2: a dependant that becomes Idle leaves 2 - 1 = 1, one that ends as Not Run
    // leaves 2 - 1 - 1 = 0, and under the name that starts with a digit the dependant still waits
    // and counts, 2 - 1 = 1.
    EXPECT_EQ(u->steps_queued, queued - 1 + (k.attribute ? released_queued : 0)) << k.what;
    EXPECT_EQ(logged("Step " + id + ".0 already COMPLETED"), 0) << k.what;
    // A dependant that ends still waiting leaves the queued and dependent counts.
    if (dependant->state() != Step::NOT_RUN) change(dependant, Step::REMOVED);
    EXPECT_EQ(u->dependent_steps_queued, 0) << k.what;
  }
  EXPECT_EQ(user("erin")->steps_queued, 0);
  EXPECT_EQ(user("erin")->dependent_steps_queued, 0);
}

// A data-staging step's exit code reaches its job, where the steps it stages for read it;
// an application step's does not.
TEST_F(QueuesTest, DataStagingExitCodesReachTheJob) {
  StepSpec in, app, out;
  in.vars_flags = StepVars::DSTG_IN;
  out.vars_flags = StepVars::DSTG_OUT;
  ASSERT_EQ(send(make_job("sched1", "sched1.60", "erin", {in, app, out})), 1);
  cmStep* s_in = step("sched1.60.0");
  cmStep* s_app = step("sched1.60.1");
  cmStep* s_out = step("sched1.60.2");
  ASSERT_NE(s_in, nullptr);
  ASSERT_NE(s_app, nullptr);
  ASSERT_NE(s_out, nullptr);
  Job* j = s_in->job();
  ASSERT_NE(j, nullptr);
  // The rows build on each other. The application step goes first and must leave both codes at 0;
  // then the inbound step sets its code to 1001, and the outbound one adds 1002 without touching
  // it.
  struct Row {
    cmStep* s;
    int state;
    int32_t in_code, out_code;
  } rows[] = {{s_app, Step::REMOVED, 0, 0}, {s_in, Step::REMOVED, 1001, 0}, {s_out, Step::NOT_RUN, 1001, 1002}};
  for (const Row& r : rows) {
    change(r.s, r.state);
    EXPECT_EQ(j->dstgExitCode(true), r.in_code) << r.s->id().c_str();
    EXPECT_EQ(j->dstgExitCode(false), r.out_code) << r.s->id().c_str();
  }
}

TEST_F(QueuesTest, ADependantHeldBackByAQueuedLimitIsMadeQueueableNotCountedOut) {
  // ivy: maxqueued 1. The first step fills it; the dependant is held back by it.
  ASSERT_EQ(send(make_job("sched1", "sched1.210", "ivy", {named("a"), named("b", "a == 0"), {}})), 1);
  cmStep* a = step("sched1.210.0");
  cmStep* b = step("sched1.210.1");
  ASSERT_EQ(b->state(), Step::NOT_QUEUED);
  ASSERT_TRUE(b->flag_is_set(cmStep::MAXQUEUED_USER));
  UserRec* u = user("ivy");
  int dependent = u->dependent_steps_queued;
  // Set to zero so that any later value must come from the end of the first step.
  b->queueable_time = 0;
  a->set_exitCode(0);
  change(a, Step::COMPLETED);
  EXPECT_NE(b->queueable_time, 0);
  // The held dependant was stopped by the limit and never entered the dependent count. Counting it
  // out when its dependency comes true would therefore take off a step that was never there.
  EXPECT_EQ(u->dependent_steps_queued, dependent);
  EXPECT_EQ(b->state(), Step::IDLE);   // the first step's end made room
  EXPECT_EQ(where(b), "class uc gc globalwait");
}

TEST_F(QueuesTest, ASecondCompletedReportChangesNothing) {
  ASSERT_EQ(send(make_job("sched1", "sched1.220", "erin", {named("a"), {}})), 1);
  cmStep* a = step("sched1.220.0");
  change(a, Step::COMPLETED);
  UserRec* u = user("erin");
  int queued = u->steps_queued, total = u->total_steps;
  c->update_queues_lock.p();
  a->writeLock("test", __LINE__);
  // Called directly and without a dequeue, as a repeated report would arrive. It must notice that
  // the step is already filed as completed, since going on would count it out a second time.
  EXPECT_EQ(c->enqueue_step_completed(a, 0), 1);
  a->unlock("test", __LINE__);
  c->update_queues_lock.v();
  EXPECT_EQ(logged("Step sched1.220.0 already COMPLETED"), 1);
  EXPECT_EQ(u->steps_queued, queued);
  EXPECT_EQ(u->total_steps, total);
  EXPECT_EQ(where(a), "uc-nq gc-nq completed");
}

TEST_F(QueuesTest, ACompletedStepHasTheRunClassesOfItsMachinesScannedAfresh) {
  cmJob* j = make_job("sched1", "sched1.235", "erin", {{Step::RUNNING}});
  JobStepList::cursor_t cur = nullptr;
  Step* sent = j->getFirstStep(cur);
  ContextList<Node>::cursor_t nc = nullptr;
  sent->nodes().list().next(nc)->addMachine(schedd, 1);
  sent->addMachine(schedd);
  ASSERT_EQ(send(j), 1);
  cmStep* s = step("sched1.235.0");
  ASSERT_NE(s, nullptr);
  RunClassRec* run = static_cast<RunClassRec*>(schedd->runclasspath.find(s->_class_rec->name));
  std::unique_ptr<RunClassRec> own;
  if (run == nullptr) {
    // The machine may have no record for this class, so the test lends it one. The owner is
    // declared outside the block to keep the record alive until it is taken out of the index at
    // the end; the machine lives longer than this test.
    own = std::make_unique<RunClassRec>(s->_class_rec);
    run = own.get();
    ASSERT_EQ(schedd->runclasspath.insert(run, s->_class_rec->name), 1);
  }
  // All three fields get values other than zero, so the checks after the change can tell a reset
  // from fields that were never set.
  run->flags |= RunClassRec::RUN_SCANNED;
  run->run_stamp = 5;
  run->defer_stamp = 5;
  change(s, Step::COMPLETED);
  EXPECT_EQ(run->flags & RunClassRec::RUN_SCANNED, 0u);
  EXPECT_EQ(run->run_stamp, 0);
  EXPECT_EQ(run->defer_stamp, 0);
  EXPECT_EQ(logged("set machine rescan in machine sched1"), 1);
  if (own) schedd->runclasspath.remove(s->_class_rec->name);
}

TEST_F(QueuesTest, ATerminatedStepLeavesTheOrphanIndex) {
  ASSERT_EQ(send(make_job("sched1", "sched1.236", "erin", {{}, {}})), 1);
  cap.printer()->add_flags(D_RESERVATION);
  cmStep* s = step("sched1.236.0");
  ASSERT_EQ(c->orphanpath.enqueue(s), 1);
  change(s, Step::TERMINATED);
  EXPECT_EQ(c->orphanpath.count(), 0);
  EXPECT_EQ(logged("Step sched1.236.0(requested_reservation_id=) has been removed from the orphanpath"), 1);
  // The second step was never in the orphan index. The count of log lines stays at 1, so its end
  // reports no removal that did not happen.
  change(step("sched1.236.1"), Step::TERMINATED);
  EXPECT_EQ(logged("has been removed from the orphanpath"), 1);
}

TEST_F(QueuesTest, ARunningStepRecordsItsMachineAsAJobAttribute) {
  cmJob* j = make_job("sched1", "sched1.230", "erin", {named("run")});
  JobStepList::cursor_t cur = nullptr;
  Step* s = j->getFirstStep(cur);
  // The step is set to Running and given a machine before it is routed; named() only sets the name
  // and the dependency.
  s->set_state(Step::RUNNING);
  ContextList<Node>::cursor_t nc = nullptr;
  s->nodes().list().next(nc)->addMachine(schedd, 1);
  s->addMachine(schedd);
  ASSERT_EQ(send(j), 1);
  // The attribute's name is "machine." followed by the step's name, and its value is the name of
  // the machine the step runs on.
  Element* e = step("sched1.230.0")->_job->attribute("machine.run");
  ASSERT_NE(e, nullptr);
  string text;
  e->to_string(text);
  e->deallocate();
  EXPECT_STREQ(text.c_str(), "sched1");
}

// ---- the assigned queue ----

TEST_F(QueuesTest, AnAssignedStepGivesItsMachinesBackWhenTheHoldIntervalEnds) {
  struct Case {
    const char* what;
    int delay;
    bool taken_out_first;   // another part takes the step out before its time
    bool released;
  } cases[] = {
      {"due", 0, false, true},
      {"not due", 3600, false, false},
      {"taken out before its time", 3600, true, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    std::string id = "sched1.24" + std::to_string(n++);
    ASSERT_EQ(send(make_job("sched1", id, "erin", {{}})), 1) << k.what;
    cmStep* s = step(id + ".0");
    // The whole set-up is done with the lock held. In the first row the delay is 0, so the queue's
    // thread could otherwise act on the step before its machines are in place and the test has let
    // go of it.
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(schedd, 1);
    s->addMachine(schedd);
    s->increment_count();
    ASSERT_EQ(s->_machines_assigned, 1) << k.what;
    // The delay belongs to the queue and is set anew for each row, with the queue locked, before
    // the step goes in.
    c->assigned_queue.lock_queue("test");
    c->assigned_queue.set_delay(k.delay);
    c->assigned_queue.unlock_queue("test");
    ASSERT_EQ(c->assigned_queue.enqueue(s), 1) << k.what;
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
    std::string line = "Released processors held by step " + id + ".0";
    if (k.taken_out_first) {
      EXPECT_EQ(c->assigned_queue.dequeue(s), 1) << k.what;
    }
    if (k.released) {
      ASSERT_TRUE(vt_test::eventually([&] { return logged(line) == 1; })) << k.what;
      // The log line alone doesn't show that the queue's thread is through with the step. The
      // checks below read the step without a lock and so have to wait for that.
      c->assigned_queue.wait_till_inactive();
      EXPECT_EQ(c->assigned_queue.find(s), nullptr) << k.what;
      EXPECT_EQ(s->_machines_assigned, 0) << k.what;
      EXPECT_EQ(s->_run_machines[0], nullptr) << k.what;
      EXPECT_EQ(s->state(), Step::IDLE) << k.what;
      EXPECT_EQ(where(s), "class uc gc globalwait") << k.what;
      EXPECT_EQ(schedd->machine_steppath.find(s), nullptr) << k.what;
    } else {
      EXPECT_EQ(logged(line), 0) << k.what;
      EXPECT_EQ(s->_machines_assigned, 1) << k.what;
      EXPECT_EQ(c->assigned_queue.find(s) != nullptr, !k.taken_out_first) << k.what;
      // Taken out the way a state change takes an assigned idle step out.
      change(s, Step::REMOVED);
      EXPECT_EQ(s->_machines_assigned, 0) << k.what;
    }
  }
}

// ---- scans and listings ----

// Takes every step except the one of that id.
struct AllBut : ScanSteps {
  explicit AllBut(std::string refused = "") : refused(std::move(refused)) {}
  // The comparison is between a std::string and the id's text, so it goes by content. A step
  // answered with 0 is left out by the collectors.
  int check_step(cmStep* s) override { return refused != s->id().c_str(); }
  void process_step(cmStep* s) override { processed.push_back(s->id().c_str()); }
  std::string refused;
  std::vector<std::string> processed;
};

// Joins the ids in the order of the vector, so the tables below check the order of the steps as
// well as which ones were collected.
std::string ids(Vector<cmStep*>& v) {
  std::string out;
  for (int i = 0; i < v.size(); ++i) out += (out.empty() ? "" : " ") + std::string(v[i]->id().c_str());
  return out;
}

class ScanTest : public QueuesTest {
 protected:
  void SetUp() override {
    // The model has to exist before jobs can be sent, so the base set-up runs first. The three
    // jobs together give 5 + 4 + 2 = 11 steps.
    QueuesTest::SetUp();
    // erin: idle, held, deferred, not run (its dependency is false) and running; frank:
    // a coscheduled job of three and a recurring job of two.
    cmJob* j = make_job("sched1", "sched1.300", "erin",
                        {{}, {Step::IDLE, cmStep::USER_HOLD}, {Step::IDLE, 0, now() + 3600}, named("x", "1 == 0"),
                         {Step::RUNNING}});
    JobStepList::cursor_t cur = nullptr;
    Step* s = j->getFirstStep(cur);
    // Four moves from the first step reach the fifth, the running one, which is the only step that
    // needs a machine.
    for (int i = 0; i < 4; ++i) s = j->getNextStep(cur);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(schedd, 1);
    s->addMachine(schedd);
    EXPECT_EQ(send(j), 1);
    StepSpec co;
    co.vars_flags = StepVars::COSCHEDULE;
    StepSpec rec;
    rec.recurring = 5;
    EXPECT_EQ(send(make_job("sched1", "sched1.301", "frank", {co, co, co, {}})), 1);
    EXPECT_EQ(send(make_job("sched1", "sched1.302", "frank", {rec, rec})), 1);
  }
  Vector<cmStep*> v{0, 5};
};

TEST_F(ScanTest, EveryQueueIsCollectedOnceAndARefusedStepTakesNoReference) {
  // Machines of an older configuration pass are passed over; the schedd is of this one.
  other->setConfigCount(VtConfig::global_config_count.load() - 1);
  schedd->setConfigCount(VtConfig::global_config_count.load());
  AllBut all;
  c->scan_steps(&v, &all);
  std::vector<std::string> got;
  for (int i = 0; i < v.size(); ++i) got.push_back(v[i]->id().c_str());
  // Sorted because only completeness matters here: each of the eleven steps once, though an idle
  // step is in several queues at the same time.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {"sched1.300.0", "sched1.300.1", "sched1.300.2", "sched1.300.3", "sched1.300.4",
                                   "sched1.301.0", "sched1.301.1", "sched1.301.2", "sched1.301.3",
                                   "sched1.302.0", "sched1.302.1"};
  EXPECT_EQ(got, want);
  // Collecting takes a reference on every step, and this call gives them back as it handles the
  // steps. Leaving it out would keep the steps alive after their job has ended.
  all.process_step_list(&v);
  EXPECT_EQ(all.processed.size(), want.size());
  cmStep* held = step("sched1.300.1");
  // get_ref() returns the new count, so one less is the count before the call. The same reading
  // after the second scan must agree, which proves that a refused step was left without a
  // reference.
  int refs = held->get_ref("test") - 1;
  held->rel_ref("test");

  Vector<cmStep*> w(0, 5);
  AllBut but("sched1.300.1");
  c->scan_steps(&w, &but);
  EXPECT_EQ(w.size(), static_cast<int>(want.size()) - 1);
  EXPECT_EQ(held->get_ref("test") - 1, refs);
  held->rel_ref("test");
  but.process_step_list(&w);
}

TEST_F(ScanTest, CollectorsByUserJobAndMachine) {
  struct Case {
    const char* what;
    std::function<void(Vector<cmStep*>*, ScanSteps*)> collect;
    const char* want;
  } cases[] = {
      {"user, class by class, queued then not queued",
       [&](Vector<cmStep*>* v, ScanSteps* f) {
         // Scanning by user walks the records of the user's classes, so the queue lock is held
         // around it.
         c->update_queues_lock.p();
         c->scan_steps(v, user("erin"), f);
         c->update_queues_lock.v();
       },
       "sched1.300.0 sched1.300.4 sched1.300.1 sched1.300.2 sched1.300.3"},
      {"job, in step order",
       [&](Vector<cmStep*>* v, ScanSteps* f) {
         string id("sched1.301");
         c->scan_steps(v, &id, f);
       },
       "sched1.301.0 sched1.301.1 sched1.301.2 sched1.301.3"},
      {"job not known", [&](Vector<cmStep*>* v, ScanSteps* f) {
         string id("sched1.999");
         c->scan_steps(v, &id, f);
       },
       ""},
      {"machine's schedd index",
       [&](Vector<cmStep*>* v, ScanSteps* f) { c->scan_steps(v, other, f); }, ""},
  };
  for (const Case& k : cases) {
    Vector<cmStep*> got(0, 5);
    AllBut all;
    k.collect(&got, &all);
    EXPECT_EQ(ids(got), k.want) << k.what;
    all.process_step_list(&got);
  }
  Vector<cmStep*> got(0, 5);
  AllBut all;
  c->scan_steps(&got, schedd, &all);
  // All jobs came from sched1, so its index holds all eleven steps, while the same collector on
  // sched2 finds none in the table above.
  EXPECT_EQ(got.size(), 11);
  all.process_step_list(&got);
}

TEST_F(ScanTest, SetsWidenToWholeCoscheduledGroupsAndRecurringJobs) {
  struct Case {
    const char* what;
    std::vector<const char*> in;
    const char* refused;
    bool recurring;
    const char* want;
  } cases[] = {
      {"one member brings its group, in job order", {"sched1.300.0", "sched1.301.1", "sched1.300.1"}, "", false,
       "sched1.300.0 sched1.301.0 sched1.301.1 sched1.301.2 sched1.300.1"},
      {"two members: the group once, at the first", {"sched1.301.2", "sched1.300.0", "sched1.301.0"}, "", false,
       "sched1.301.0 sched1.301.1 sched1.301.2 sched1.300.0"},
      {"a refused member drops the group", {"sched1.300.0", "sched1.301.1", "sched1.300.1"}, "sched1.301.2", false,
       "sched1.300.0 sched1.300.1"},
      {"no coscheduled step: untouched", {"sched1.300.1", "sched1.300.0"}, "", false, "sched1.300.1 sched1.300.0"},
      {"recurring job: all its steps", {"sched1.300.0", "sched1.302.1"}, "", true,
       "sched1.300.0 sched1.302.0 sched1.302.1"},
      {"no recurring step: untouched", {"sched1.301.1", "sched1.300.0"}, "", true, "sched1.301.1 sched1.300.0"},
  };
  for (const Case& k : cases) {
    Vector<cmStep*> set(0, 5);
    AllBut filter(k.refused);
    for (const char* id : k.in) {
      cmStep* s = step(id);
      // The set owns one reference for each step, as it would after a scan. Widening adds and
      // drops members, and process_step_list() releases what is left in the end.
      s->get_ref("test");
      set.insert(s);
    }
    c->update_queues_lock.p();
    if (k.recurring)
      filter.check_for_recurring_steps(&set);
    else
      filter.check_for_coschedule_steps(&set);
    c->update_queues_lock.v();
    EXPECT_EQ(ids(set), k.want) << k.what;
    filter.process_step_list(&set);
  }
  // The mark was sent as 5 and reads back as 1.
  EXPECT_EQ(step("sched1.302.0")->recurringMark(), 1);
}

TEST_F(ScanTest, TheQueuesOfAStepAreListed) {
  // The listing's lines since from; other threads (the schedd's order queue) may log between
  // them, so only the listing's own lines are kept.
  auto since = [&](size_t from) {
    // The lines are copied first and then filtered by the two tabs with which every line of the
    // listing starts.
    std::vector<std::string> l = cap.snapshot(), out;
    for (size_t i = from; i < l.size(); ++i)
      if (l[i].rfind("\t\t", 0) == 0) out.push_back(l[i]);
    return out;
  };
  auto count = [](const std::vector<std::string>& l, const std::string& text) {
    return static_cast<int>(std::count_if(l.begin(), l.end(), [&](const std::string& x) {
      return x.find(text) != std::string::npos;
    }));
  };
  size_t from = cap.snapshot().size();
  c->update_queues_lock.p();
  c->show_queues(step("sched1.300.0"));
  c->update_queues_lock.v();
  std::vector<std::string> want = {
      "\t\tUser erin class batch queued queue\n",   "\t\t\tFound step sched1.300.0\n",
      "\t\t\tFound step sched1.300.4\n",            "\t\tUser erin class batch not queued queue\n",
      "\t\t\tFound step sched1.300.1\n",            "\t\t\tFound step sched1.300.2\n",
      "\t\t\tFound step sched1.300.3\n",            "\t\tGroup staff class batch queued queue\n",
  };
  std::vector<std::string> got = since(from);
  // Checked before the resize below: growing a list that is too short would fill it with empty
  // lines. The class lines are counted first for the same kind of reason, as they follow the eight
  // lines compared and the resize cuts them off.
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(count(got, "\t\tClass batch waiting queue\n"), 1);
  EXPECT_EQ(count(got, "\t\tClass batch not queued queue\n"), 1);
  got.resize(want.size());
  EXPECT_EQ(got, want);

  from = cap.snapshot().size();
  c->update_queues_lock.p();
  c->show_queues_usergroup();
  c->update_queues_lock.v();
  got = since(from);
  EXPECT_EQ(count(got, "\t\tUser erin class batch queued queue\n"), 1);
  EXPECT_EQ(count(got, "\t\tUser frank class batch not queued queue\n"), 1);
  EXPECT_EQ(count(got, "\t\tGroup staff class batch queued queue\n"), 1);
  EXPECT_EQ(count(got, "Found step sched1.301.3"), 2);   // its user's and its group's queue
}

}  // namespace

namespace {

// Runs a job start against a stand-in schedd on a socket pair that answers ack.
int refused_start(JobStartCommand& tx, int ack) {
  // One end of the pair goes to the command and the other to a thread that plays the schedd. The
  // command waits for the answer within executeCommand(), so both sides have to run at the same
  // time.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread schedd([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    string id;
    // Reads exactly what the command sends, the header and then the step id. If any of it fails,
    // no answer is sent and the command sees an undelivered start instead of a refusal.
    if (!in.skiprecord() || !h.route(in) || !in.route(id)) return;
    in.encode();
    int32_t a = ack;
    in.route(a);
    in.endofrecord(1);
  });
  {
    VtStream out(fds[0], true);
    tx.executeCommand(&out);
  }
  Thread::loseControl();   // the run-control token the command took, given back as the queue does
  schedd.join();
  return tx.status();
}

}  // namespace

TEST_F(QueuesTest, ARefusedOrUndeliveredJobStartReturnsThePendingStepToIdleWithAReason) {
  cmJob* j = make_job("sched1", "sched1.90", "erin", {{Step::IDLE}, {Step::IDLE}});
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = j->getFirstStep(cur); s != nullptr; s = j->getNextStep(cur)) {
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(schedd, 1);
    s->addMachine(schedd);
  }
  ASSERT_EQ(send(j), 1);
  cmStep* refused = step("sched1.90.0");
  cmStep* lost = step("sched1.90.1");
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(lost, nullptr);
  // Where the steps waited before the dispatch is remembered, so that the end of the test can ask
  // for the same queues instead of a list written down again.
  const std::string idle = where(refused);
  const int queued = user("erin")->steps_queued;
  for (cmStep* s : {refused, lost}) {
    s->dispatched(now());
    change(s, Step::PENDING);
    EXPECT_EQ(where(s), "uc gc pending");
  }

  JobStartCommand* tx = new JobStartCommand(JobStartCommand::CODE, refused);
  // The test holds a reference of its own, since the command's status is read after it has run.
  tx->get_ref("test");
  EXPECT_EQ(refused_start(*tx, 0), 1);   // delivered: a refusal is not retried
  tx->rel_ref("test");
  // A start given up by the schedd queue after its attempts.
  tx = new JobStartCommand(JobStartCommand::CODE, lost);
  tx->get_ref("test");
  // Reports the loss the way the queue does when it gives up, without any stream, so this path
  // must bring the step back by itself.
  tx->dropped();
  tx->rel_ref("test");

  struct Case {
    cmStep* s;
    const char* reason;
  } cases[] = {{refused, "The schedd on sched1 refused the job start (ack 0)."},
               {lost, "The job start could not be delivered to the schedd."}};
  for (const Case& k : cases) {
    EXPECT_EQ(k.s->state(), Step::IDLE) << k.s->id().c_str();
    EXPECT_EQ(where(k.s), idle) << k.s->id().c_str();
    // The dispatch time was set before the change to Pending. It must be cleared, or the idle step
    // would look as if it had been started.
    EXPECT_EQ(k.s->dispatchTime(), 0);
    string text;
    EXPECT_NE(std::string(k.s->getMessages(text).c_str()).find(k.reason), std::string::npos) << text.c_str();
  }
  EXPECT_EQ(user("erin")->steps_queued, queued);
  // Both lines would show that the step was missing from a queue it should have been taken out of
  // on its way back, so neither may appear.
  EXPECT_EQ(logged("not in user class queue"), 0);
  EXPECT_EQ(logged("not in group class queue"), 0);
  EXPECT_EQ(logged("VT: Step sched1.90.0: state change IDLE(old)->PENDING(cur)->IDLE(new)"), 1);
}


// ---- SYSPRIO of a reread ----

// The reread's reset gives every step the SYSPRIO of the expression now in force and files
// it anew: the waiting order follows the new expression, each step stays in the queues of
// its state (a deferral and the running counts kept), and a fixed SYSPRIO stays.
TEST_F(QueuesTest, TheRereadsSysprioResetPlacesEveryStepByTheNewExpression) {
  cmJob* early = make_job("sched1", "sched1.700", "ursa", {{}});
  early->set_queueDate(1700000000);
  cmJob* late = make_job("sched1", "sched1.701", "vic", {{}});
  late->set_queueDate(1700000100);
  cmJob* wait = make_job("sched1", "sched1.702", "wes", {{}});
  wait->set_queueDate(1700000050);
  cmJob* fixed = make_job("sched1", "sched1.703", "xena", {{Step::IDLE, cmStep::SYSPRIO_FIXED}});
  fixed->set_queueDate(1700000200);
  cmJob* run = make_job("sched1", "sched1.704", "ursa", {{Step::RUNNING}});
  run->set_queueDate(1700000300);
  {
    JobStepList::cursor_t cur = nullptr;
    Step* s = run->getFirstStep(cur);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(schedd, 1);
    s->addMachine(schedd);
  }
  for (cmJob* j : {early, late, wait, fixed, run}) ASSERT_EQ(send(j), 1);
  cmStep* a = step("sched1.700.0");
  cmStep* b = step("sched1.701.0");
  cmStep* d = step("sched1.702.0");
  cmStep* f = step("sched1.703.0");
  cmStep* r = step("sched1.704.0");
  ASSERT_TRUE(a && b && d && f && r);
  // d waits out a release delay: deferred beyond its (absent) start date.
  int32_t until = now() + 3600;
  // Set by hand between a dequeue and an enqueue, in the usual lock order. The step has no start
  // date, so its deferral rests on _deferral_time alone, and a reset that recomputed it from the
  // start date would lose it.
  c->update_queues_lock.p();
  d->writeLock("test", __LINE__);
  c->dequeue_step(d);
  d->_deferral_time = until;
  c->enqueue_step(d);
  d->unlock("test", __LINE__);
  c->update_queues_lock.v();
  ASSERT_EQ(d->state(), Step::DEFERRED);
  EXPECT_LT(step_prio_compare(a, b), 0);   // 0 - QDate: the earlier first
  int32_t fixed_prio = f->sysprio();
  UserRec* ursa = user("ursa");
  int32_t running = ursa->steps_running.getReal(), scheduled = schedd->steps_scheduled.getReal();
  int32_t queued = ursa->steps_queued;

  // Counted before the reset, because taking the steps in has already sent notices.
  int notices = logged("transaction 235 dropped");
  std::string reread = kRecords;
  // The 19 is the length of "SYSPRIO = 0 - QDate"; the two have to be changed together.
  reread.replace(reread.find("SYSPRIO = 0 - QDate"), 19, "SYSPRIO = QDate");
  install_config(reread);
  c->update_queues_lock.p();
  for (cmStep* s : {a, b, d, f, r}) {
    s->writeLock("test", __LINE__);
    Rebalance::reset_sysprio(s);
    s->unlock("test", __LINE__);
  }
  c->update_queues_lock.v();

  EXPECT_LT(step_prio_compare(b, a), 0);   // QDate: the later first
  EXPECT_EQ(logged("transaction 235 dropped"), notices);   // still eligible: no new notice
  // Compared with the step's own QDate and not with the queue date set above, because QDate also
  // depends on when the model started. The former value is kept in previousSysprio as the negative
  // of it.
  EXPECT_EQ(a->sysprio(), a->QDate);
  EXPECT_EQ(a->newSysprio(), a->QDate);
  EXPECT_EQ(a->previousSysprio(), -a->QDate);
  EXPECT_EQ(f->sysprio(), fixed_prio);
  EXPECT_EQ(where(a), "class uc gc globalwait");
  EXPECT_EQ(where(b), "class uc gc globalwait");
  EXPECT_EQ(where(d), "uc-nq gc-nq deferred");
  EXPECT_EQ(d->state(), Step::DEFERRED);
  EXPECT_EQ(d->_deferral_time, until);
  EXPECT_EQ(d->sysprio(), d->QDate);
  EXPECT_EQ(where(r), "uc gc running");
  // A running step gets the new value too, though it no longer waits. It is filed again without
  // being counted again, as the three counts below confirm.
  EXPECT_EQ(r->sysprio(), r->QDate);
  EXPECT_EQ(ursa->steps_running.getReal(), running);
  EXPECT_EQ(schedd->steps_scheduled.getReal(), scheduled);
  EXPECT_EQ(ursa->steps_queued, queued);
  // Every tree still finds each step by its keys: each leaves and re-enters as it would.
  for (cmStep* s : {a, b}) change(s, Step::IDLE);
  EXPECT_EQ(where(a), "class uc gc globalwait");
}

// The reset in bulk leaves every step, index and record as the step-by-step reset does:
// the same queues built twice from a seed, reset once each way and compared. User and group
// records outlive a model: each run names its own ("kim" of run 3 is "kim3").
class SysprioBulkTest : public QueuesTest {
 protected:
  // Filled by position: the flags after the users are user priority, classes, groups, fixed, not
  // waiting, equal dates and favoured.
  struct Shape {
    const char* name;
    int jobs, steps_per_job;
    std::vector<const char*> users;   // "lim" may queue two steps
    bool user_prio, classes, groups, fixed, not_waiting, equal_dates, favored;
  };
  // Goes up with every run and is never reset, so no two runs in the process share a user, a group
  // or a job id. Counts left in a record that outlives its model thus can't reach the next run.
  static inline int _run = 0;
  std::vector<std::string> _users, _groups;
  uint32_t _first_sequence = 0;

  std::string own(const char* base) const { return std::string(base) + std::to_string(_run); }
  std::string records() const {
    return kRecords + ("user " + own("lim") + " {\n maxqueued = 2\n}\ngroup " + own("tight") + " {\n maxqueued = 1\n}\n");
  }

  // The jobs of the shape from the seed, taken in.
  void build(const Shape& sh, uint32_t seed) {
    // mt19937 gives the same numbers for a seed everywhere, and the plain remainder keeps it so,
    // unlike the library's distributions. Both runs of a pair must draw the same values in the
    // same order, or they would compare different queues.
    std::mt19937 rnd(seed);
    auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<uint32_t>(n)); };
    const char* classes[] = {"batch", "small"};
    _users.clear();
    for (const char* u : sh.users) _users.push_back(own(u));
    _groups = {own("staff"), own("tight")};
    for (int j = 0; j < sh.jobs; ++j) {
      std::vector<StepSpec> specs(sh.steps_per_job);
      for (StepSpec& s : specs) {
        if (sh.classes) s.cls = classes[pick(2)];
        // The spec keeps only a pointer into the string, which stays good because the names live
        // in the member _groups while the jobs are built.
        s.group = _groups[sh.groups ? pick(2) : 0].c_str();
        if (sh.fixed && pick(5) == 0) s.flags |= cmStep::SYSPRIO_FIXED;
        if (sh.favored && pick(6) == 0) s.flags |= cmStep::FAVORED_JOB;
        if (sh.not_waiting) {
          int k = pick(8);
          if (k == 0) s.flags |= cmStep::USER_HOLD;
          if (k == 1) s.start_date = 2100000000;   // deferred, the same in both runs
        }
      }
      // Job numbers of one width, unique in the process (the schedd's records outlive a
      // run); name() drops the run's part.
      std::string id = "sched1." + std::to_string(1000000 + _run * 1000 + j);
      cmJob* job = make_job("sched1", id, _users[pick(static_cast<int>(_users.size()))].c_str(), specs);
      // The dates spread over 0 to 490 seconds in steps of ten, so some jobs share a date and ties
      // occur even in the shapes that don't ask for equal dates.
      job->set_queueDate(1700000000 + (sh.equal_dates ? 0 : pick(50) * 10));
      if (sh.user_prio) {
        JobStepList::cursor_t cur = nullptr;
        for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) s->stepVars().set_user_priority(pick(3));
      }
      ASSERT_EQ(send(job), 1);
      // Sequence numbers need not start at the same value in the two runs, so the first one is
      // kept and the others are compared by their distance from it.
      if (j == 0) _first_sequence = step((id + ".0").c_str())->_sequence;
    }
  }

  // "sched1." is seven characters long and the next four hold the run: job 5 of run 3 is
  // "sched1.1003005.0" and becomes "sched1.005.0". This works as long as a run has fewer than a
  // thousand jobs.
  static std::string name(cmStep* s) { return std::string(s->id().c_str()).erase(7, 4); }
  static std::string ids(RecordTree& t) {
    std::string out;
    for (void* e = t.first(); e; e = t.next()) out += name(static_cast<cmStep*>(e)) + " ";
    return out;
  }
  static void add_ids(cmStep* s, void* out, void*) { *static_cast<std::string*>(out) += name(s) + " "; }
  static std::string queues(RecordTree& index) {
    std::string out;
    for (void* a = index.first(); a; a = index.next())
      out += " [" + ids(static_cast<AuxClassRec*>(a)->queued) + "| " + ids(static_cast<AuxClassRec*>(a)->not_queued) + "]";
    return out + "\n";
  }

  // Every step's keys and marks, and the order of every index and record queue.
  std::string picture() {
    std::string out;
    BT_Path::path_t at(0, 5);
    // The scan takes a plain function and one pointer for its data, so the text and the first
    // sequence travel together in a pair.
    std::pair<std::string*, uint32_t> to{&out, _first_sequence};
    c->global_steppath.scan(
        at,
        [](cmStep* s, void* v, void*) {
          auto* to = static_cast<std::pair<std::string*, uint32_t>*>(v);
          std::ostringstream o;
          o << name(s) << " st" << s->state() << " p" << s->sysprio() << "/" << s->previousSysprio() << "/"
            << s->newSysprio() << " d" << s->queue_date << " q" << s->_sequence - to->second << " f" << s->queue_flags
            << "/" << s->flag_word() << " at" << s->queue_id << ":" << s->queue_position << " df" << s->_deferral_time
            << "\n";
          *to->first += o.str();
        },
        &to, nullptr);
    out += "wait: ";
    c->globalwaitpath.scan(add_ids, &out, nullptr);
    out += "\nfast: ";
    c->fastpath.scan(add_ids, &out, nullptr);
    out += "\ndirty " + std::to_string(c->queue_dirty_flags) + "\n";
    for (const char* cls : {"batch", "small"}) {
      ClassRec* r = c->classpath.find_r(const_cast<char*>(cls));
      // A shape that uses one class may never have made a record for the other.
      if (!r) continue;
      out += std::string(cls) + ": " + ids(r->queued) + "| " + ids(r->not_queued) + "\n";
    }
    for (const std::string& u : _users)
      if (UserRec* rec = user(u.c_str()))
        out += std::to_string(rec->steps_queued) + " queued:" + queues(rec->uclass_index);
    for (const std::string& g : _groups) {
      GroupRec* rec = group(g.c_str());
      if (rec) out += std::to_string(rec->steps_queued) + " queued:" + queues(rec->gclass_index);
    }
    return out;
  }

  // The queues of the shape after the reread's reset, in bulk or step by step.
  std::string reset(const Shape& sh, uint32_t seed, bool bulk, const std::string& expression) {
    // Ends the model before it: the one made by SetUp() on the first call, later that of the
    // previous run. The last model is left for the framework's own TearDown(), so every start has
    // its end.
    TearDown();
    ++_run;
    // start() puts the common records in front itself, so only the part that records() adds to
    // them is passed on.
    start(records().substr(strlen(kRecords)));
    c->start_time = 1690000000;   // QDate the same in both runs
    build(sh, seed);
    // An ASSERT in build() leaves only build(). Going on would reset half-built queues, so the run
    // gives an empty text, which the caller checks for.
    if (HasFatalFailure()) return "";
    // Numbered before the reset so that the picture also shows which positions and dirty marks the
    // reset leaves behind; the two ways have to agree on these too.
    c->update_queue_info();   // positions numbered, as a query leaves them
    std::string reread = records();
    reread.replace(reread.find("SYSPRIO = 0 - QDate"), 19, expression);
    install_config(reread);
    c->update_queues_lock.p();
    Rebalance::reset_every_sysprio(bulk);
    c->update_queues_lock.v();
    return picture();
  }
};

TEST_F(SysprioBulkTest, TheBulkResetLeavesTheQueuesAsTheStepByStepResetDoes) {
  const Shape shapes[] = {
      {"one user, one class", 30, 3, {"kim"}, false, false, false, false, false, false, false},
      {"users with a user order", 40, 3, {"kim", "lou", "max"}, true, false, false, false, false, false, false},
      {"classes and groups", 40, 2, {"kim", "lou"}, true, true, true, false, false, false, false},
      {"fixed and favoured steps", 40, 3, {"kim", "lou"}, true, false, false, true, false, false, true},
      {"held, deferred and not queued steps", 40, 2, {"kim", "lim", "lou"}, true, true, true, true, true, false, false},
      {"equal keys", 30, 4, {"kim", "lou"}, false, false, false, false, false, true, false},
  };
  // QDate turns the waiting order round, the constant 7 makes all steps equal so that the other
  // keys decide, and QDate / 100 lets dates that lie close together tie while distant ones still
  // differ.
  const char* expressions[] = {"SYSPRIO = QDate", "SYSPRIO = 7", "SYSPRIO = QDate / 100"};
  for (const Shape& sh : shapes)
    for (uint32_t seed : {1u, 2u, 3u})
      for (const char* e : expressions) {
        std::string bulk = reset(sh, seed, true, e);
        std::string by_step = reset(sh, seed, false, e);
        // Two runs that both failed to build would give two empty texts and compare equal, so an
        // empty result is ruled out first.
        ASSERT_FALSE(bulk.empty());
        EXPECT_EQ(bulk, by_step) << sh.name << ", seed " << seed << ", " << e;
      }
}
