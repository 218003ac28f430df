#include "sync/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtTestSupport.h"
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

namespace {

// One lock used in every form from several threads at once. The counter is a plain one,
// changed only under the write lock; the sections check who else is inside.
struct LockStress {
  Semaphore sem{1, 0, 0};
  long counter = 0;
  std::atomic<long> writes{0};
  std::atomic<int> writers_in{0};
  std::atomic<int> readers_in{0};
  std::atomic<int> faults{0};
  std::atomic<int> writers_left{0};
  std::atomic<int> done{0};
  int rounds = 0;
  int hold = 0;        // yields inside a read section
  bool relay = false;  // readers hold on until relay_hold lets them go
  std::atomic<bool> baton{false};

  // The checks use relaxed atomics, so that only the lock orders the plain counter (a
  // thread sanitizer build then sees a missing acquire or release as a race).
  static constexpr auto kRelaxed = std::memory_order_relaxed;
  void write_section() {
    if (writers_in.fetch_add(1, kRelaxed) != 0 || readers_in.load(kRelaxed) != 0)
      faults.fetch_add(1);
    long c = counter;
    std::this_thread::yield();
    counter = c + 1;
    writes.fetch_add(1, kRelaxed);
    writers_in.fetch_sub(1, kRelaxed);
  }
  void read_section() {
    readers_in.fetch_add(1, kRelaxed);
    for (int i = 0; i <= hold; ++i) {
      if (writers_in.load(kRelaxed) != 0) faults.fetch_add(1);
      [[maybe_unused]] volatile long seen = counter;
      if (i < hold) std::this_thread::yield();
    }
    readers_in.fetch_sub(1, kRelaxed);
  }
  // With a read held: waits until another reader is inside and this one has the baton (one
  // reader leaves at a time, so the lock never falls free of readers), or until a writer
  // waits (a refused try_pr while this read is held). True when it took the baton.
  bool relay_hold() {
    if (!relay) return false;
    while (writers_left.load() > 0) {
      if (readers_in.load() >= 2 && !baton.exchange(true)) return true;
      if (!sem.try_pr()) break;
      sem.v();
      std::this_thread::yield();
    }
    return false;
  }
  void check_texts() {
    const std::string s = sem.state();
    if (s != "Unlocked" && s != "Shared Lock" && s != "Locked Exclusive") faults.fetch_add(1);
    if (sem.shared_count() < 0) faults.fetch_add(1);
  }
};

enum class Role { Writer, Reader, Promoter, Trier };

struct StressArg {
  LockStress* st;
  Role role;
};

void stress_body(void* p) {
  StressArg* a = static_cast<StressArg*>(p);
  LockStress& st = *a->st;
  Semaphore& sem = st.sem;
  // Readers go on while writers are left, so a writer kept out by readers never ends.
  // (A promotion is no writer waiting: crowding readers may keep it out until they stop.)
  auto more = [&](int i) {
    return a->role == Role::Reader ? st.writers_left.load() > 0 || i < st.rounds : i < st.rounds;
  };
  for (int i = 0; more(i); ++i) {
    switch (a->role) {
      case Role::Writer:
        sem.p();
        st.write_section();
        sem.v();
        break;
      case Role::Reader: {
        sem.pr();
        st.readers_in.fetch_add(1, LockStress::kRelaxed);
        bool baton = st.relay_hold();
        st.readers_in.fetch_sub(1, LockStress::kRelaxed);
        st.read_section();
        sem.v();
        if (baton) st.baton = false;
        break;
      }
      case Role::Promoter:
        sem.pr_promote();
        st.read_section();
        if (i % 3 == 2) {   // leaves without promoting
          sem.v();
          break;
        }
        sem.promote();
        st.write_section();
        if (i % 3 == 1) {
          sem.demote();
          st.read_section();
        }
        sem.v();
        break;
      case Role::Trier:
        if (sem.try_p()) {
          st.write_section();
          sem.v();
        }
        if (sem.try_pr()) {
          st.read_section();
          sem.v();
        }
        st.check_texts();
        std::this_thread::yield();
        break;
    }
  }
  if (a->role == Role::Writer) st.writers_left.fetch_sub(1);
  st.done.fetch_add(1);
}

struct StressMix {
  const char* name;
  int writers, readers, promoters, triers;
  int rounds;
  int hold;
  bool relay;
  bool token;   // every other thread runs holding the run-control token
};

// Mutual exclusion, no lost wake-up (every thread ends within the bound, which also needs
// a woken waiter to find the lock in the state its waker left) and writer preference (the
// readers of "crowding readers" hand the lock on to each other so that it is hardly ever
// free of them; the writers get in only because a waiting writer holds back new readers).
TEST(SemaphoreStress, MixedUsersOnOneLock) {
  const StressMix mixes[] = {
      {"writers only", 6, 0, 0, 0, 3000, 0, false, false},
      {"writers and readers", 3, 4, 0, 0, 2000, 0, false, false},
      {"crowding readers", 2, 4, 0, 0, 300, 0, true, false},
      {"promoters", 2, 2, 3, 0, 1500, 0, false, false},
      {"everything", 2, 3, 2, 2, 1500, 1, false, false},
      {"everything, token holders", 2, 3, 2, 2, 1000, 1, false, true},
  };
  for (const StressMix& m : mixes) {
    SCOPED_TRACE(m.name);
    // Left to leak when the bound fails: stuck threads still use it.
    auto* st = new LockStress;
    st->rounds = m.rounds;
    st->hold = m.hold;
    st->relay = m.relay;
    st->writers_left = m.writers;
    std::vector<StressArg> args;
    for (int i = 0; i < m.writers; ++i) args.push_back({st, Role::Writer});
    for (int i = 0; i < m.readers; ++i) args.push_back({st, Role::Reader});
    for (int i = 0; i < m.promoters; ++i) args.push_back({st, Role::Promoter});
    for (int i = 0; i < m.triers; ++i) args.push_back({st, Role::Trier});
    auto* held = new std::vector<StressArg>(std::move(args));
    const int running = Thread::active_thread_count();
    for (size_t i = 0; i < held->size(); ++i)
      ASSERT_GE(Thread::start(Thread::default_attrs, stress_body, &(*held)[i],
                              m.token ? int(i % 2) : 0, const_cast<char*>("stress")),
                0);
    const int n = int(held->size());
    ASSERT_TRUE(eventually([&] { return st->done.load() == n; }, 60000))
        << st->done.load() << " of " << n << " threads ended";
    EXPECT_EQ(st->faults.load(), 0);
    EXPECT_EQ(st->counter, st->writes.load());
    EXPECT_STREQ(st->sem.state(), "Unlocked");
    EXPECT_EQ(st->sem.shared_count(), 0);
    // Nothing is left counted as waiting.
    EXPECT_EQ(st->sem.try_pr(), 1);
    st->sem.v();
    EXPECT_EQ(st->sem.try_p(), 1);
    st->sem.v();
    // A thread's count in `done` is its last use of these; wait until they have left.
    EXPECT_TRUE(eventually([&] { return Thread::active_thread_count() <= running; }));
    delete held;
    delete st;
  }
}

}  // namespace
