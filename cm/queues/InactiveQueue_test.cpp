#include "cm/queues/InactiveQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "cm/queues/QueueTestSupport.h"
#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/UserRec.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

using vt_test::install_config;

// A counted record held by the test, released (and so freed) with the holder.
template <class T>
struct Release {
  void operator()(T* t) const { t->rel_ref("test"); }
};
template <class T>
using Ref = std::unique_ptr<T, Release<T>>;

template <class T>
Ref<T> held(T* t) {
  t->get_ref("test");
  return Ref<T>(t);
}

// A cm with its six queues; the timers print their lines on the timer threads.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { start("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"); }
  void start(const std::string& config) {
    install_config(config + "class default {\n maxjobs = 3\n}\n");
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    cap.printer()->add_flags(D_CONFIG | D_NEGOTIATE | D_LOCKING);
  }
  void TearDown() override {
    release_timers();
    unpark();
    vt_test::keep_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
    cap.stop();
  }

  // While the test holds the run-control token no queue action can start: every element
  // is filed before the first one is acted on.
  void hold_timers() {
    ASSERT_EQ(Thread::gainControl(), 1);
    holding = true;
  }
  void release_timers() {
    if (holding) Thread::loseControl();
    holding = false;
  }

  static void set_delay(TimeDelayQueue& q, int seconds) {
    q.lock_queue("test");
    q.set_delay(seconds);
    q.unlock_queue("test");
  }

  int count(const std::string& text) { return cap.count_containing(text); }
  // Position of the first line containing text, or -1.
  int first(const std::string& text) {
    std::vector<std::string> l = cap.snapshot();
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  // Waits until the named action has let go of "Update Queues" n times, then until its
  // timer is idle.
  bool actions_done(TimeDelayQueue& q, const char* who, int n) {
    std::string released = std::string(" LOCK: Queues lock was released for ") + who + "\n";
    bool ok = vt_test::eventually([&] { return count(released) >= n; });
    q.wait_till_inactive();
    return ok;
  }

  Ref<cmStep> step(const char* id, int state = Step::IDLE) {
    Ref<cmStep> s = held(new cmStep());
    s->set_id(id);
    s->set_state(state);
    return s;
  }

  static int32_t now() { return static_cast<int32_t>(Clock::now()); }

  // A deferred step with its records, parked in their not-queued queues the way the step
  // queues leave a deferred step.
  Ref<cmStep> deferred(const char* id, int32_t until) {
    Ref<cmStep> s = step(id, Step::DEFERRED);
    static uint32_t sequence = 0;
    s->_sequence = ++sequence;   // distinct steps never compare equal in step order
    s->_user_rec = c->do_get_user("erin");
    s->_group_rec = c->do_get_group("staff");
    c->classpath.p();
    s->_class_rec = c->classpath.do_get(const_cast<char*>("batch"));
    c->classpath.v();
    s->_user_class_rec = s->_user_rec->get_uclass(s->_class_rec);
    s->_group_class_rec = s->_group_rec->get_gclass(s->_class_rec);
    s->_user_rec->total_steps++;
    s->_group_rec->total_steps++;
    s->_user_class_rec->not_queued.insert(s.get());
    s->_group_class_rec->not_queued.insert(s.get());
    s->_deferral_time = until;
    parked.push_back(held(s.get()));
    return s;
  }
  // The user and group records outlive the model: each parked step leaves their queues and
  // counts before the test's steps go.
  void unpark() {
    for (Ref<cmStep>& s : parked) {
      for (AuxClassRec* r : {s->_user_class_rec, s->_group_class_rec}) {
        r->queued.remove(s.get());
        r->not_queued.remove(s.get());
      }
      if (s->queue_flags & cmStep::QUEUED_STEP) c->unqueue_step(s.get());
      s->_user_rec->total_steps--;
      s->_group_rec->total_steps--;
    }
    parked.clear();
  }
  // Takes a released step out of every queue it was placed in.
  void forget(cmStep* s) {
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    s->_user_class_rec->queued.remove(s);
    s->_group_class_rec->queued.remove(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }

  TestClock clock;   // every queue's time: due elements wait until the test advances it
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmModel> c;
  bool holding = false;
  std::vector<Ref<cmStep>> parked;
};

// ---- InactiveQueue ----

TEST_F(QueueTest, InactiveJobsDueInOneSecondAreTakenInOneActionInJobOrder) {
  InactiveQueue& q = c->inactive_queue;
  set_delay(q, 0);   // stamped with the current second: due at once
  Ref<cmJob> j2 = held(new cmJob());
  Ref<cmJob> j1 = held(new cmJob());
  j2->set_id("h.2");
  j1->set_id("h.1");
  hold_timers();
  int32_t before = now();
  ASSERT_EQ(q.enqueue(j2.get()), 1);
  ASSERT_EQ(q.enqueue(j1.get()), 1);
  EXPECT_EQ(q.enqueue(j1.get()), 0);   // already queued
  EXPECT_GE(j1->inactive_until.tv_sec, before);
  EXPECT_LE(j1->inactive_until.tv_sec, now());
  release_timers();

  ASSERT_TRUE(actions_done(q, "InactiveQueue::IntervalAction", 1));
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(count(" LOCK: Update Queues lock requested for InactiveQueue::IntervalAction\n"), 1);
  int t1 = first("Terminating job h.1\n"), t2 = first("Terminating job h.2\n");
  ASSERT_GE(t1, 0);
  ASSERT_GE(t2, 0);
  EXPECT_LT(t1, t2);
  // Nothing left: the queue sleeps a day.
  EXPECT_TRUE(vt_test::eventually([&] { return q.interval() == TimeDelayQueue::MAX_PERIOD_MS; }));
}

TEST_F(QueueTest, InactiveQueueSleepsUntilItsNextJob) {
  InactiveQueue& q = c->inactive_queue;
  Ref<cmJob> due = held(new cmJob());
  Ref<cmJob> later = held(new cmJob());
  due->set_id("h.1");
  later->set_id("h.2");
  hold_timers();
  set_delay(q, 30);
  ASSERT_EQ(q.enqueue(later.get()), 1);
  set_delay(q, 0);
  ASSERT_EQ(q.enqueue(due.get()), 1);
  release_timers();

  ASSERT_TRUE(actions_done(q, "InactiveQueue::IntervalAction", 1));
  EXPECT_EQ(count("Terminating job h.1\n"), 1);
  EXPECT_EQ(count("Terminating job h.2\n"), 0);
  EXPECT_EQ(q.find(later.get()), later.get());
  int period = q.interval();
  EXPECT_GE(period, 29000);
  EXPECT_LE(period, 30000);
  clock.advance(30000);
  ASSERT_TRUE(actions_done(q, "InactiveQueue::IntervalAction", 2));
  EXPECT_EQ(count("Terminating job h.2\n"), 1);
  EXPECT_EQ(q.count(), 0);
}

TEST_F(QueueTest, AJobTakenOutWhileTheActionWaitsForTheQueuesIsNotTouchedAfterItsEnd) {
  InactiveQueue& q = c->inactive_queue;
  set_delay(q, 0);
  cmJob* job = new cmJob();
  job->set_id("h.gone");
  job->get_ref("test");
  SemaphoreGuard queues = c->lockUpdateQueues("test");
  ASSERT_EQ(q.enqueue(job), 1);
  bool waiting = vt_test::eventually([&] {
    return count(" LOCK: Update Queues lock requested for InactiveQueue::IntervalAction\n") == 1;
  });
  // The holder of "Update Queues" ends the job meanwhile: out of the queue, last reference.
  EXPECT_EQ(q.dequeue(job), 1);
  job->rel_ref("test");
  queues.release();
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(actions_done(q, "InactiveQueue::IntervalAction", 1));
  EXPECT_EQ(q.count(), 0);
  EXPECT_EQ(count("Terminating job h.gone\n"), 0);
}

TEST(InactiveQueuePeriod, UntilTheNextKeyAtMostADay) {
  const int64_t now = 1700000000;
  struct Case {
    int64_t key;
    int expected;
  };
  const Case cases[] = {
      {now + 1, 1000},
      {now + 30, 30000},
      {now + 86400, 86400000},
      {now + 86401, TimeDelayQueue::MAX_PERIOD_MS},
      {now + 2 * 86400, TimeDelayQueue::MAX_PERIOD_MS},
  };
  for (const Case& k : cases) EXPECT_EQ(InactiveQueue::period_until(k.key, now), k.expected) << k.key - now;
}

// ---- RejectQueue ----

TEST_F(QueueTest, ExpiredRejectionsOfAnIdleStepRescanItsClassAndRequestACycle) {
  RejectQueue& q = c->reject_queue;
  set_delay(q, 0);
  std::unique_ptr<ClassRec> cls(ClassRec::create("small"));
  ASSERT_TRUE(cls);
  cmMachine alpha, beta;
  alpha.set_name("alpha");
  beta.set_name("beta");
  // The test's own references: a rejection record holds one more while it lives.
  alpha.get_ref();
  beta.get_ref();
  Ref<cmStep> s = step("h.1.0");
  s->_class_rec = cls.get();
  // Each record holds one reference on the step; nothing else holds the records.
  RejectedStepMach* by_beta = new RejectedStepMach(s.get(), &beta);
  RejectedStepMach* by_alpha = new RejectedStepMach(s.get(), &alpha);
  s->_rejected_machines.insert_first(by_beta);
  s->_rejected_machines.insert_first(by_alpha);
  ASSERT_EQ(s->get_ref(), 4);
  s->rel_ref();

  clock.advance(1000);   // step stamps count from the daemon's start
  hold_timers();
  int32_t before = now();
  ASSERT_EQ(q.enqueue(by_beta), 1);
  ASSERT_EQ(q.enqueue(by_alpha), 1);
  EXPECT_GE(by_alpha->rejected_until.tv_sec, before);
  EXPECT_LE(by_alpha->rejected_until.tv_sec, now());
  release_timers();

  ASSERT_TRUE(actions_done(q, "RejectQueue::process", 2));
  EXPECT_EQ(q.count(), 0);
  // Same second and step: by machine name.
  int a = first("Removing rejected_step_mach from rejectqueue for Step h.1.0 rejected by machine alpha \n");
  int b = first("Removing rejected_step_mach from rejectqueue for Step h.1.0 rejected by machine beta \n");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_LT(a, b);
  EXPECT_EQ(s->_rejected_machines.count, 0);
  EXPECT_GT(s->step_stamp, 0.0);
  EXPECT_NE(cls->class_flags & ClassRec::RESCAN_NEEDED, 0u);
  EXPECT_EQ(count("RejectQueue::process requests NEGOTIATOR CYCLE\n"), 2);
  EXPECT_EQ(c->negotiator_cycle_event.posted(), 1);
  // Both records were freed and gave their step references back.
  EXPECT_EQ(s->get_ref(), 2);
  s->rel_ref();
}

TEST_F(QueueTest, ExpiredRejectionOfARunningStepIsOnlyDropped) {
  RejectQueue& q = c->reject_queue;
  set_delay(q, 0);
  std::unique_ptr<ClassRec> cls(ClassRec::create("small"));
  ASSERT_TRUE(cls);
  cmMachine alpha;
  alpha.set_name("alpha");
  alpha.get_ref();   // the test's own; the rejection record holds one more
  Ref<cmStep> s = step("h.1.0", Step::RUNNING);
  s->_class_rec = cls.get();
  RejectedStepMach* r = new RejectedStepMach(s.get(), &alpha);
  s->_rejected_machines.insert_first(r);
  ASSERT_EQ(q.enqueue(r), 1);

  ASSERT_TRUE(actions_done(q, "RejectQueue::process", 1));
  EXPECT_EQ(s->_rejected_machines.count, 0);
  EXPECT_EQ(s->step_stamp, 0.0);
  EXPECT_EQ(cls->class_flags & ClassRec::RESCAN_NEEDED, 0u);
  EXPECT_EQ(count("RejectQueue::process requests NEGOTIATOR CYCLE\n"), 0);
  EXPECT_EQ(c->negotiator_cycle_event.posted(), 0);
  EXPECT_EQ(s->get_ref(), 2);
  s->rel_ref();
}

// ---- DeferredQueue ----

TEST_F(QueueTest, DeferredStepsFallDueByStartDate) {
  DeferredQueue& q = c->deferred_queue;
  Ref<cmStep> early = deferred("h.1.5", now() - 20), late = deferred("h.1.0", now() - 10),
              future = deferred("h.1.9", now() + 3600);
  hold_timers();
  ASSERT_EQ(q.enqueue(late.get()), 1);
  ASSERT_EQ(q.enqueue(future.get()), 1);
  ASSERT_EQ(q.enqueue(early.get()), 1);
  release_timers();

  ASSERT_TRUE(actions_done(q, "DeferredQueue::process", 2));
  EXPECT_EQ(q.count(), 1);
  EXPECT_EQ(q.find(future.get()), future.get());
  int e = first("Released step h.1.5\n"), l = first("Released step h.1.0\n");
  ASSERT_GE(e, 0);
  ASSERT_GE(l, 0);
  EXPECT_LT(e, l);
  EXPECT_EQ(count("Released step h.1.9\n"), 0);
  // Released steps are Idle and queued again by state; the other stays deferred.
  for (cmStep* r : {early.get(), late.get()}) {
    EXPECT_EQ(r->state(), Step::IDLE) << r->id().c_str();
    EXPECT_TRUE(r->queue_flags & cmStep::QUEUED_STEP);
    EXPECT_EQ(r->_class_rec->queued.find(r), r);
    EXPECT_EQ(r->_user_class_rec->queued.find(r), r);
    EXPECT_EQ(r->_user_class_rec->not_queued.find(r), nullptr);
  }
  EXPECT_EQ(future->state(), Step::DEFERRED);
  EXPECT_EQ(future->_user_rec->steps_queued, 2);
  forget(early.get());
  forget(late.get());
  EXPECT_EQ(count("DeferredQueue:process requests NEGOTIATOR CYCLE\n"), 2);
  EXPECT_EQ(c->negotiator_cycle_event.posted(), 1);
  EXPECT_EQ(q.dequeue(future.get()), 1);
}

class QueueTestNoCycles : public QueueTest {
 protected:
  void SetUp() override { start("MAX_CM_CYCLE_DELAY = 0\nMIN_CM_CYCLE_DELAY = 0\n"); }
};

TEST_F(QueueTestNoCycles, DeferredStepDueWithoutNegotiatorIntervalPostsNoCycle) {
  DeferredQueue& q = c->deferred_queue;
  Ref<cmStep> s = deferred("h.1.0", now() - 1);
  ASSERT_EQ(q.enqueue(s.get()), 1);
  ASSERT_TRUE(actions_done(q, "DeferredQueue::process", 1));
  EXPECT_EQ(s->state(), Step::IDLE);
  forget(s.get());
  EXPECT_EQ(count("Released step h.1.0\n"), 1);
  EXPECT_EQ(c->negotiator_cycle_event.posted(), 0);
}

// ---- AssignedQueue ----

TEST_F(QueueTest, AssignedStepsAreStampedWithTheHoldInterval) {
  // The release itself is tested on steps taken in by the intake (cmQueues_test).
  AssignedQueue& q = c->assigned_queue;
  Ref<cmStep> held_long = step("h.2.0");
  set_delay(q, 3600);
  int32_t before = now();
  ASSERT_EQ(q.enqueue(held_long.get()), 1);
  EXPECT_GE(held_long->_assigned_time, before + 3600);
  EXPECT_LE(held_long->_assigned_time, now() + 3600);
  EXPECT_EQ(q.dequeue(held_long.get()), 1);
}

// ---- wall clock queues ----

struct WallClockCase {
  const char* name;
  bool soft;
};

class WallClockTest : public QueueTest, public ::testing::WithParamInterface<WallClockCase> {
 protected:
  TimeDelayQueue& queue() {
    return GetParam().soft ? static_cast<TimeDelayQueue&>(c->wallclock_soft_queue)
                           : static_cast<TimeDelayQueue&>(c->wallclock_hard_queue);
  }
  void set_end(cmStep& s, int32_t t) {
    if (GetParam().soft) s._soft_limit_end_time = t;
    else s._expected_end_time = t;
  }
};

TEST_P(WallClockTest, StepsPastTheirLimitAreReportedInTimeOrder) {
  const bool soft = GetParam().soft;
  const std::string who = soft ? "WallClockSoftQueue::process" : "WallClockHardQueue::process";
  const std::string reached = soft ? " has reached soft wallclock limit\n" : " exceeded the hard wallclock limit\n";
  TimeDelayQueue& q = queue();
  Ref<cmStep> first_due = step("h.1.7", Step::RUNNING), second = step("h.1.2", Step::RUNNING),
              running_on = step("h.1.0", Step::RUNNING), removed = step("h.1.1", Step::RUNNING);
  set_end(*first_due, now() - 30);
  set_end(*second, now() - 5);
  set_end(*running_on, now() + 3600);
  set_end(*removed, now() - 60);
  Machine* wc1 = Machine::get_machine("wc1");
  second->_first_machine = static_cast<cmMachine*>(wc1);
  hold_timers();
  ASSERT_EQ(q.enqueue(second.get()), 1);
  ASSERT_EQ(q.enqueue(running_on.get()), 1);
  ASSERT_EQ(q.enqueue(first_due.get()), 1);
  ASSERT_EQ(q.enqueue(removed.get()), 1);
  ASSERT_EQ(q.dequeue(removed.get()), 1);   // taken out by another path before its time
  release_timers();

  ASSERT_TRUE(actions_done(q, who.c_str(), 2));
  EXPECT_EQ(q.count(), 1);
  int a = first("Step h.1.7" + reached), b = first("Step h.1.2" + reached);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_LT(a, b);
  EXPECT_EQ(count(who + ": Step h.1.7 removed from the queue\n"), 1);
  EXPECT_EQ(count(who + ": Step h.1.7 has no machine; the step limit order is not sent.\n"), 1);
  // On a machine whose startd cannot be reached the order is not claimed as sent.
  EXPECT_EQ(count(who + ": the step limit order for step h.1.2 could not be queued to machine wc1"), 1);
  EXPECT_EQ(count("Sent StepLimitOutboundTransaction"), 0);
  EXPECT_EQ(count("Step h.1.1"), 0);
  EXPECT_EQ(count("Step h.1.0"), 0);
  EXPECT_EQ(first_due->_soft_limit_exceeded, soft ? 1 : 0);
  EXPECT_EQ(running_on->_soft_limit_exceeded, 0);
  EXPECT_EQ(count("requests NEGOTIATOR CYCLE"), 0);
  EXPECT_EQ(q.dequeue(running_on.get()), 1);
  second->_first_machine = nullptr;
  wc1->rel_ref(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Limits, WallClockTest,
                         ::testing::Values(WallClockCase{"Hard", false}, WallClockCase{"Soft", true}),
                         [](const ::testing::TestParamInfo<WallClockCase>& i) { return i.param.name; });

}  // namespace
