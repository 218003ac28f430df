/*
 * Exercises the periodic timer through small subclasses whose actions record what the timer thread
 * did. The test thread watches those records through atomics and polls with eventually, because
 * actions run on the timer's own thread. Some tests drive time with a TestClock, the others let
 * short real periods pass. The last two check destruction while an action is running or about to
 * run.
 */
#include "sync/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "tests/support/VtTestSupport.h"
#include "sync/Clock.h"
#include "sync/Event.h"
#include "sync/Thread.h"

namespace {

using vt_test::eventually;

class Counting : public IntervalTimer {
 public:
  // Stopping here, not just in the base destructor, ends the thread while the counters and the
  // overrides still exist.
  ~Counting() override { stop(); }
  void IntervalAction() override {
    seen_interval = interval();
    ++runs;
    if (lock) had_control = Thread::holdsControl();
  }
  int lock_needed() override { return lock ? 1 : 0; }

  std::atomic<int> runs{0};
  std::atomic<int> seen_interval{0};
  // A plain bool, so it has to be set before update_interval starts the thread that reads it.
  bool lock = false;
  // -1 until an action has run with lock set, then the result of holdsControl.
  std::atomic<int> had_control{-1};
};

TEST(IntervalTimer, RunsEveryIntervalAndStopsAtZero) {
  TestClock clock;
  Counting t;
  EXPECT_EQ(t.interval(), 0);
  t.update_interval(10);
  for (int i = 1; i <= 3; ++i) {
    clock.advance(10);
    ASSERT_TRUE(eventually([&] { return t.runs.load() == i; }));
    // The re-arm happens in the same locked section that clears the active flag. Advancing before
    // it would start the next period from the later time, and that advance would not make it due.
    t.wait_till_inactive();   // the next period starts when the action has ended
  }
  EXPECT_EQ(t.seen_interval.load(), 10);
  t.update_interval(0);
  t.wait_till_inactive();
  // Once a timer armed after the stop has fired, a stopped period would have too.
  Event probe;
  Timer after;
  after.enable(50, &probe);
  clock.advance(50);
  probe.wait();
  EXPECT_EQ(t.runs.load(), 3);
}

TEST(IntervalTimer, LockNeededRunsWithRunControl) {
  Counting t;
  t.lock = true;
  t.update_interval(5);
  ASSERT_TRUE(eventually([&] { return t.had_control.load() != -1; }));
  EXPECT_EQ(t.had_control.load(), 1);
}

TEST(IntervalTimer, WakeupRunsTheActionNow) {
  Counting t;
  t.update_interval(60 * 60 * 1000);
  // With a period of one hour, a run seen within the polling time can only come from the wakeup.
  t.wakeup();
  EXPECT_TRUE(eventually([&] { return t.runs.load() == 1; }));
}

// The destructor stops the timer and waits for the running action to end.
class Slow : public IntervalTimer {
 public:
  Slow(std::atomic<bool>& entered, std::atomic<bool>& release, std::atomic<bool>& ended)
      : _entered(entered), _release(release), _ended(ended) {}
  ~Slow() override { stop(); }
  void IntervalAction() override {
    _entered = true;
    while (!_release.load()) std::this_thread::yield();
    _ended = true;
  }

 private:
  std::atomic<bool>& _entered;
  std::atomic<bool>& _release;
  std::atomic<bool>& _ended;
};

TEST(IntervalTimer, DestructorWaitsForRunningAction) {
  std::atomic<bool> entered{false}, release{false}, ended{false}, destroyed{false};
  Slow* t = new Slow(entered, release, ended);
  t->update_interval(5);
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::thread killer([&] {
    delete t;
    destroyed = true;
  });
  // Gives the killer time to enter the destructor, which must still be blocked because release is
  // false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed.load());
  release = true;
  killer.join();
  EXPECT_TRUE(ended.load());
}

// A destroyer holding the run-control token must give it up while it waits for an action
// that needs the token.
class Entering : public IntervalTimer {
 public:
  ~Entering() override { stop(); }
  int lock_needed() override {
    // Set before the timer thread asks for the token but after it has marked itself active, so the
    // killer starts the delete while the action still needs the token that the killer holds.
    entered = true;
    return 1;
  }
  void IntervalAction() override { ran = true; }
  std::atomic<bool> entered{false}, ran{false};
};

TEST(IntervalTimer, DestroyerHoldingControlDoesNotBlockTheAction) {
  Entering* t = new Entering;
  // Shared with the killer by value, so the flag outlives this test if the thread has to be
  // detached.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::thread killer([t, destroyed] {
    Thread::gainControl();
    t->update_interval(1);
    EXPECT_TRUE(eventually([&] { return t->entered.load(); }));
    delete t;
    *destroyed = true;
    Thread::loseControl();
  });
  bool done = eventually([&] { return destroyed->load(); });
  if (!done) {
    ADD_FAILURE() << "destructor and action deadlocked on the run-control token";
    killer.detach();
    return;
  }
  killer.join();
}

}  // namespace
