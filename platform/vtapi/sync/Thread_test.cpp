#include "sync/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "VtTestSupport.h"
#include "log/Printer.h"
#include "sync/Atomic.h"

namespace {

using vt_test::eventually;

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
  Thread::adopt(nullptr);
}

TEST(Atomic, CompareAndSwap) {
  int w = 0;
  EXPECT_EQ(compare_and_swap(&w, 0, 2), 1);
  EXPECT_EQ(w, 2);
  EXPECT_EQ(compare_and_swap(&w, 0, 3), 0);
  EXPECT_EQ(w, 2);
}

}  // namespace
