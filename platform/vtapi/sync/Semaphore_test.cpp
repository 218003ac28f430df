#include "sync/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "VtTestSupport.h"
#include "log/Printer.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

using vt_test::eventually;

using LockTrace = vt_test::PrinterCaptureTest;

void take_and_release(Semaphore& sem) {
  VT_WRITE_LOCK(sem, "Update Queues");
  VT_UNLOCK(sem, "Update Queues");
  VT_READ_GUARD(g, sem, "MachineSync");
}

TEST_F(LockTrace, TracesOnlyWithLockingCategory) {
  Semaphore sem(1, 0, 0);
  p->set_flags(0);
  take_and_release(sem);
  EXPECT_TRUE(lines.empty());

  p->set_flags(D_LOCKING);
  take_and_release(sem);
  const std::string who = "void {anonymous}::take_and_release(Semaphore&)";
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "LOCK: (" + who +
                          ") Attempting to lock Update Queues for write.  Current state is "
                          "Unlocked, 0 shared locks\n");
  EXPECT_EQ(lines[1], who + " : Got Update Queues write lock.  state = Locked Exclusive, 0 shared locks\n");
  EXPECT_EQ(lines[2], "LOCK: (" + who +
                          ") Releasing lock on Update Queues.  state = Locked Exclusive, 0 shared locks\n");
  EXPECT_EQ(lines[3], "LOCK: (" + who +
                          ") Attempting to lock MachineSync for read.  Current state is Unlocked, 0 shared locks\n");
  EXPECT_EQ(lines[4], who + " : Got MachineSync read lock.  state = Shared Lock, 1 shared locks\n");
  EXPECT_EQ(lines[5], "LOCK: (" + who +
                          ") Releasing lock on MachineSync.  state = Shared Lock, 1 shared locks\n");
  EXPECT_STREQ(sem.state(), "Unlocked");
}

const LockTexts kQueuesTexts = {" LOCK: Update Queues lock requested for %s\n",
                                  " LOCK: Update Queues lock was acquired for %s\n",
                                  " LOCK: Queues lock was released for %s\n"};

// Takes the lock with its own texts and leaves on the early or the late path.
int hold_own_texts(Semaphore& sem, bool early) {
  SemaphoreGuard g("monitor_machines", sem, kQueuesTexts, SemaphoreGuard::Write);
  if (early) return sem.try_pr();
  g.release();
  return sem.try_pr();
}

TEST_F(LockTrace, GuardWithItsOwnTextsReleasesOnEveryPath) {
  p->set_flags(D_LOCKING);
  Semaphore sem(1, 0, 0);
  EXPECT_EQ(hold_own_texts(sem, true), 0);
  ASSERT_EQ(sem.try_p(), 1);
  sem.v();
  EXPECT_EQ(hold_own_texts(sem, false), 1);
  sem.v();
  ASSERT_EQ(sem.try_p(), 1);
  sem.v();
  const std::vector<std::string> expected = {
      " LOCK: Update Queues lock requested for monitor_machines\n",
      " LOCK: Update Queues lock was acquired for monitor_machines\n",
      " LOCK: Queues lock was released for monitor_machines\n"};
  ASSERT_EQ(lines.size(), 6u);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], expected[i % 3]) << i;
}

TEST_F(LockTrace, ConfigurationLockTexts) {
  p->set_flags(D_LOCKING);
  SemaphoreConfig& c = configuration_lock();
  c.pr("virtual void cm::config()");
  c.v("virtual void cm::config()");
  c.p("virtual void cm::config()");
  c.v("virtual void cm::config()");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "LOCK: virtual void cm::config(): Attempting to lock Configuration for read, (Current state is Unlocked)\n");
  EXPECT_EQ(lines[1], "virtual void cm::config(): Got Configuration read lock, (Current state is Shared Lock, shared locks = 1)\n");
  EXPECT_EQ(lines[2], "LOCK: virtual void cm::config(): Unlocked Configuration, (Current state is Unlocked, remaining shared locks = 0)\n");
  EXPECT_EQ(lines[4], "virtual void cm::config(): Got Configuration write lock, (Current state is Locked Exclusive)\n");
}

TEST(Semaphore, ReadersShareWritersExclude) {
  Semaphore sem(1, 0, 0);
  sem.pr();
  EXPECT_EQ(sem.try_pr(), 1);
  EXPECT_EQ(sem.shared_count(), 2);
  EXPECT_EQ(sem.try_p(), 0);
  std::atomic<bool> got{false};
  std::thread writer([&] {
    sem.p();
    got = true;
    sem.v();
  });
  sem.v();
  EXPECT_FALSE(got.load());
  sem.v();
  EXPECT_TRUE(eventually([&] { return got.load(); }));
  writer.join();
  EXPECT_EQ(sem.try_p(), 1);
  EXPECT_EQ(sem.try_pr(), 0);
  sem.demote();
  EXPECT_EQ(sem.shared_count(), 1);
  EXPECT_EQ(sem.try_pr(), 1);
  sem.v();
  sem.v();
  EXPECT_STREQ(sem.state(), "Unlocked");
}

TEST(Semaphore, PromoteWaitsForOtherReaders) {
  Semaphore sem(1, 0, 0);
  sem.pr();   // another reader
  std::atomic<int> stage{0};
  std::thread t([&] {
    sem.pr_promote();
    stage = 1;
    sem.promote();
    stage = 2;
    sem.v();
  });
  ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(stage.load(), 1);   // still a reader besides the promoter
  sem.v();
  EXPECT_TRUE(eventually([&] { return stage.load() == 2; }));
  t.join();
  EXPECT_STREQ(sem.state(), "Unlocked");
}

// A blocking read beside a held write lock waits for its release.
TEST(Semaphore, BlockingReadWaitsForTheWriter) {
  Semaphore sem(1, 0, 0);
  sem.p();
  std::atomic<bool> got{false};
  std::thread reader([&] {
    sem.pr();
    got = true;
    sem.v();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  EXPECT_STREQ(sem.state(), "Locked Exclusive");
  sem.v();
  EXPECT_TRUE(eventually([&] { return got.load(); }));
  reader.join();
  EXPECT_STREQ(sem.state(), "Unlocked");
}

// A writer waiting behind readers holds back the readers that come after it: with one
// reader holding the lock, new reads (blocking, non-blocking, promotable) wait, and the
// writer gets the lock before any of them once the reader leaves.
TEST(Semaphore, WaitingWriterHoldsBackNewReaders) {
  Semaphore sem(1, 0, 0);
  sem.pr();
  std::mutex order_lock;
  std::string order;
  auto note = [&](char c) {
    std::lock_guard<std::mutex> g(order_lock);
    order += c;
  };
  std::thread writer([&] {
    sem.p();
    note('W');
    sem.v();
  });
  // The writer is waiting once a new read is refused.
  ASSERT_TRUE(eventually([&] {
    if (sem.try_pr() == 0) return true;
    sem.v();
    return false;
  }));
  std::thread reader([&] {
    sem.pr();
    note('R');
    sem.v();
  });
  std::thread promoter([&] {
    sem.pr_promote();
    note('P');
    sem.v();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(order, "");
  sem.v();
  writer.join();
  reader.join();
  promoter.join();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0], 'W') << order;
  EXPECT_STREQ(sem.state(), "Unlocked");
}

TEST(Semaphore, SignalPostsAndWaits) {
  Semaphore sig(0, 0, 0);
  EXPECT_EQ(sig.try_p(), 0);
  std::atomic<int> woke{0};
  std::thread t([&] {
    sig.p();
    woke = 1;
  });
  sig.post_ready();
  EXPECT_TRUE(eventually([&] { return woke.load() == 1; }));
  t.join();
  EXPECT_EQ(sig.try_p(), 0);
}

}  // namespace

// Threads that hold the run-control token give it up while they wait for the lock and take
// it back after: a writer must never share the lock with another writer in that window, not
// even with one that runs without the token.
TEST(Semaphore, WritersHoldingTheTokenStayExclusive) {
  Semaphore lock(1, 0, 0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  struct Arg {
    Semaphore* lock;
    std::atomic<int>* inside;
    std::atomic<int>* overlaps;
    std::atomic<int>* done;
  } arg{&lock, &inside, &overlaps, &done};
  auto body = [](void* p) {
    Arg* a = static_cast<Arg*>(p);
    for (int i = 0; i < kRounds; ++i) {
      a->lock->p();
      if (a->inside->fetch_add(1) != 0) a->overlaps->fetch_add(1);
      std::this_thread::yield();
      a->inside->fetch_sub(1);
      a->lock->v();
    }
    a->done->fetch_add(1);
  };
  for (int t = 0; t < kThreads; ++t)
    ASSERT_GE(Thread::start(Thread::default_attrs, body, &arg, t % 2, const_cast<char*>("writer")),
              0);
  ASSERT_TRUE(eventually([&] { return done.load() == kThreads; }, 30000));
  EXPECT_EQ(overlaps.load(), 0);
}
