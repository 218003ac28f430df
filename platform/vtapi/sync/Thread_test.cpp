/*
 * Tests thread start, the run-control token, the blocking calls that give the token up, and signal
 * delivery. Entries on started threads report through structs on the test's stack, so a test waits
 * with eventually for the done flag before it reads the results. The token is shared by the whole
 * process; the tests that take it on the main thread give it back before they end.
 */
#include "sync/Thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "log/Printer.h"
#include "sync/Atomic.h"
#include "sync/Event.h"
#include "sync/Mutex.h"
#include "sync/Semaphore.h"

namespace {

using vt_test::eventually;

// name and second are plain members, so the entries write them before done and the test reads them
// after it. had_control stays -1 until an entry has set it.
struct Seen {
  std::atomic<bool> done{false};
  std::atomic<bool> had_object{false};
  std::atomic<int> had_control{-1};
  std::string name;
  void* second = nullptr;
};

void one(void* p) {
  Seen* s = static_cast<Seen*>(p);
  Thread* me = Thread::current();
  s->had_object = me != nullptr && me->peer() == nullptr;
  if (me) s->name = me->name();
  s->had_control = Thread::holdsControl();
  s->done = true;
}

void two(void* p, void* q) {
  Seen* s = static_cast<Seen*>(p);
  s->second = q;
  s->had_control = Thread::holdsControl();
  s->done = true;
}

TEST(Thread, StartRunsEntryWithItsOwnThreadObject) {
  vt_test::PrinterCapture cap;
  cap.printer()->set_flags(D_THREAD);

  Seen s;
  // The 1 asks for the entry to hold run control, the 0 of the second start for it not to; one and
  // two report this as had_control.
  int rc = Thread::start(Thread::default_attrs, one, &s, 1, "negotiateThread");
  EXPECT_GE(rc, 0);
  ASSERT_TRUE(eventually([&] { return s.done.load(); }));
  EXPECT_TRUE(s.had_object.load());
  EXPECT_EQ(s.name, "negotiateThread");
  EXPECT_EQ(s.had_control.load(), 1);

  Seen s2;
  int marker = 0;
  rc = Thread::start(Thread::default_attrs, two, &s2, &marker, 0, "cm::ktBridgeLogThread");
  EXPECT_GE(rc, 0);
  ASSERT_TRUE(eventually([&] { return s2.done.load(); }));
  EXPECT_EQ(s2.second, &marker);
  EXPECT_EQ(s2.had_control.load(), 0);

  cap.stop();
  ASSERT_GE(cap.lines.size(), 2u);
  // rfind with position 0 is a prefix test; the count that ends the line is not compared.
  EXPECT_EQ(cap.lines[0].rfind("static int Thread::start(ThreadAttrs&, void (*)(void*), void*, "
                               "int, char*): Allocated new thread, running thread count = ",
                               0),
            0u);
  EXPECT_TRUE(eventually([] { return Thread::active_thread_count() == 0; }));
}

TEST(Thread, RunControlIsExclusive) {
  EXPECT_EQ(Thread::gainControl(), 1);
  EXPECT_EQ(Thread::gainControl(), 0);   // already held
  std::atomic<int> stage{0};
  std::thread other([&] {
    stage = 1;
    Thread::gainControl();
    stage = 2;
    Thread::loseControl();
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  // Time for the other thread to get past gainControl if it could; stage still at 1 shows that it
  // waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 1);
  EXPECT_EQ(Thread::loseControl(), 1);
  EXPECT_TRUE(eventually([&] { return stage.load() == 2; }));
  other.join();
  EXPECT_EQ(Thread::loseControl(), 0);
}

TEST(Thread, MainThreadHasNoThreadObjectUntilAdopted) {
  EXPECT_EQ(Thread::current(), nullptr);
  Thread own;
  Thread::adopt(&own);
  EXPECT_EQ(Thread::current(), &own);
  // Undone before own is destroyed, so the main thread keeps no pointer to it.
  Thread::adopt(nullptr);
}

TEST(Atomic, CompareAndSwap) {
  int w = 0;
  EXPECT_EQ(compare_and_swap(&w, 0, 2), 1);
  EXPECT_EQ(w, 2);
  // w is now 2 and not the expected 0, so nothing is written.
  EXPECT_EQ(compare_and_swap(&w, 0, 3), 0);
  EXPECT_EQ(w, 2);
}

}  // namespace

namespace {

// A thread that holds the run-control token and blocks gives the token up while it waits:
// another thread can take the token until the blocking thread is released.
struct BlockingWait {
  const char* name;
  std::function<void()> block;     // runs on a thread holding the token
  std::function<void()> release;   // lets block return
};

struct BlockingRun {
  BlockingWait* wait;
  std::atomic<bool> done{false};
};

void run_blocking(void* p) {
  BlockingRun* r = static_cast<BlockingRun*>(p);
  r->wait->block();
  r->done = true;
}

TEST(Thread, BlockedHolderGivesUpTheRunControlToken) {
  Semaphore held_write(1, 0, 0);
  Event event;
  Mutex m;
  std::condition_variable_any cv;
  bool go = false;
  std::vector<BlockingWait> waits = {
      {"Semaphore::p", [&] { held_write.p(); held_write.v(); }, [&] { held_write.v(); }},
      {"Semaphore::pr", [&] { held_write.pr(); held_write.v(); }, [&] { held_write.v(); }},
      {"Event::wait", [&] { event.wait(); }, [&] { event.do_post(1); }},
      {"Thread::wait",
       [&] {
         // go is read and set under m, so the notify cannot fall between the test of go and the
         // wait.
         MutexGuard g(m);
         while (!go) Thread::wait(cv, m);
       },
       [&] {
         MutexGuard g(m);
         go = true;
         cv.notify_all();
       }},
  };
  for (BlockingWait& w : waits) {
    // Taken here so that block has to wait; the v() inside block gives it back for the next case.
    if (&w == &waits[0] || &w == &waits[1]) held_write.p();
    BlockingRun run{&w};
    ASSERT_GE(Thread::start(Thread::default_attrs, run_blocking, &run, 1, "blocked"), 0);
    std::atomic<bool> gained{false};
    std::thread other([&] {
      Thread::gainControl();
      gained = true;
      Thread::loseControl();
    });
    EXPECT_TRUE(eventually([&] { return gained.load(); }, 2000)) << w.name;
    // The token was gained while block had not yet returned, so its holder gave it up while
    // waiting.
    EXPECT_FALSE(run.done.load()) << w.name;
    w.release();
    other.join();
    // run lives in this round of the loop, so the thread must be done with it before the round
    // ends.
    ASSERT_TRUE(eventually([&] { return run.done.load(); })) << w.name;
  }
}

// Thread::timed_wait gives the token up too, and takes it back after a time-out.
TEST(Thread, TimedWaitTakesTheTokenBackAfterATimeout) {
  Mutex m;
  std::condition_variable_any cv;
  // Held from the start, so that holdsControl() being 1 after the time-out shows the token came
  // back.
  ASSERT_EQ(Thread::gainControl(), 1);
  {
    MutexGuard g(m);
    EXPECT_EQ(Thread::timed_wait(cv, m, 10), 0);
  }
  EXPECT_EQ(Thread::holdsControl(), 1);
  Thread::loseControl();
}

}  // namespace

namespace {

std::atomic<int> g_handled_signal{0};
std::atomic<bool> g_handled_in_signal_thread{false};
pthread_t g_raising_thread;

void note_handled(int sig) {
  // Written before g_handled_signal, which the test waits for, so the flag is valid by then.
  g_handled_in_signal_thread = !pthread_equal(pthread_self(), g_raising_thread);
  g_handled_signal = sig;
}

// A registered handler runs on the delivery thread, not in the thread the signal hit.
TEST(Thread, RegisteredSignalHandlerRunsOnTheDeliveryThread) {
  // SIGKILL cannot be caught and 0 is no signal, so both are refused.
  EXPECT_EQ(Thread::register_signal_handler(SIGKILL, note_handled), -1);
  EXPECT_EQ(Thread::register_signal_handler(0, note_handled), -1);
  ASSERT_EQ(Thread::register_signal_handler(SIGWINCH, note_handled), 0);
  g_raising_thread = pthread_self();
  raise(SIGWINCH);
  EXPECT_TRUE(eventually([] { return g_handled_signal.load() == SIGWINCH; }));
  EXPECT_TRUE(g_handled_in_signal_thread.load());
}

}  // namespace
