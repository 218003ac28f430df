#include "sync/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/VtTestSupport.h"
#include "sync/Clock.h"
#include "sync/Timer.h"

namespace {

using vt_test::eventually;

TEST(Event, DestroyedUnpostedWakesWaiterWithMinusOne) {
  Event* e = new Event();
  std::atomic<int> got{99};
  std::thread t([&] { got = e->wait(); });
  ASSERT_TRUE(eventually([&] { return e->waiters() == 1; }));
  delete e;
  t.join();
  EXPECT_EQ(got.load(), -1);
}

TEST(Event, FirstPostWinsUntilReset) {
  Event e;
  e.do_post(1);
  e.do_post(5);
  EXPECT_EQ(e.wait(), 1);
  e.reset();
  EXPECT_EQ(e.posted(), 0);
  e.post_ready();   // a timer's time-out posts 0
  EXPECT_EQ(e.wait(), 0);
  e.reset();
  int v = 7;
  EXPECT_EQ(e.timed_wait(10, v), 0);
  EXPECT_EQ(v, 7);
}

// A timer due at the same time as or before the ones under test: once it has fired, the
// timer thread has seen the clock's new time.
void passed_by_timer_thread(TestClock& clock, int64_t ms) {
  Event probe;
  Timer t;
  t.enable(ms, &probe);
  clock.advance(ms);
  probe.wait();
}

TEST(Event, TimerPostsTimeOut) {
  TestClock clock;
  Event e;
  Timer t;
  ASSERT_EQ(t.enable(30, &e), 1);
  passed_by_timer_thread(clock, 29);
  EXPECT_EQ(e.posted(), 0);
  clock.advance(1);
  EXPECT_EQ(e.wait(), 0);
}

TEST(Timer, CancelledTimerDoesNotFire) {
  TestClock clock;
  Event e;
  {
    Timer t;
    t.enable(20, &e);
    EXPECT_EQ(t.pending(), 1);
    t.cancel();
    EXPECT_EQ(t.pending(), 0);
    Timer gone;
    gone.enable(20, &e);
  }   // destroying an armed timer cancels it
  passed_by_timer_thread(clock, 60);   // both cancelled timers would have fired by now
  EXPECT_EQ(e.posted(), 0);
}

TEST(Timer, FiresInExpiryOrderAsTheTestClockPasses) {
  TestClock clock;
  Event hour, minute;
  Timer a, b;
  a.enable(3600 * 1000, &hour);
  b.enable(60 * 1000, &minute);
  passed_by_timer_thread(clock, 60 * 1000);
  EXPECT_EQ(minute.posted(), 1);
  EXPECT_EQ(hour.posted(), 0);
  EXPECT_EQ(a.pending(), 1);
  passed_by_timer_thread(clock, 3540 * 1000);
  EXPECT_EQ(hour.posted(), 1);
}

}  // namespace
