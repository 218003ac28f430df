#include "sync/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "VtTestSupport.h"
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

TEST(Event, TimerPostsTimeOut) {
  Event e;
  Timer t;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(t.enable(30, &e), 1);
  EXPECT_EQ(e.wait(), 0);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(30));
}

TEST(Timer, CancelledTimerDoesNotFire) {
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
  Event probe;
  Timer later;
  later.enable(60, &probe);
  probe.wait();   // both cancelled timers would have fired by now
  EXPECT_EQ(e.posted(), 0);
}

}  // namespace
