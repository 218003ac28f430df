#include "sync/Semaphore.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "log/Printer.h"
#include "sync/Thread.h"

// Count 1: read/write lock. Any other count: counting semaphore (0 = signal), all under
// the mutex.
//
// The read/write lock keeps its whole state in one atomic word, so an uncontended take or
// release is one compare-and-swap and never touches the mutex:
//   bit 0       W   held for write
//   bit 1       P   a promotable read is held (its holder is promoter_tid)
//   bits 2-31   R   read holds
//   bits 32-47  WW  writers waiting: counted from their first failed look until they hold
//                   the lock; while non-zero no new read is admitted
//   bits 48-63  S   threads registered to sleep on the condition
// Invariants: W and R > 0 never hold together; WW <= S; P and promoter_tid change only
// under the mutex (a read release that finds P set takes it). A thread that must wait
// takes the mutex, adds itself to S (a writer also to WW) in the word, and re-reads the
// word before every wait, all under the mutex; every give (v, demote) whose
// compare-and-swap reads S > 0 takes the mutex and broadcasts. Both are read-modify-writes
// of the one word, so either the give sees the sleeper and wakes it or the sleeper's
// re-read sees the give: no wake-up is lost, and with S at 0 a give makes no system call.
// Takes use acquire ordering, gives release.
class SemInternal {
 public:
  explicit SemInternal(int count) : rw(count == 1), value(count) {
    pthread_mutex_init(&m, nullptr);
    pthread_cond_init(&c, nullptr);
  }
  ~SemInternal() {
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m);
  }

  static constexpr uint64_t kW = 1;
  static constexpr uint64_t kP = 2;
  static constexpr uint64_t kR = uint64_t(1) << 2;
  static constexpr uint64_t kRMask = ((uint64_t(1) << 30) - 1) << 2;
  static constexpr uint64_t kWW = uint64_t(1) << 32;
  static constexpr uint64_t kWWMask = uint64_t(0xffff) << 32;
  static constexpr uint64_t kS = uint64_t(1) << 48;
  static constexpr uint64_t kSMask = uint64_t(0xffff) << 48;

  static bool write_ready(uint64_t s) { return (s & (kW | kRMask)) == 0; }
  static bool read_ready(uint64_t s) { return (s & (kW | kWWMask)) == 0; }
  static int readers(uint64_t s) { return int((s & kRMask) >> 2); }

  // Waits until ready(s), then stores take(s), under the mutex. The run-control token is
  // given up while blocked and taken back only after the lock is held, so no other thread
  // can take the lock in between. `pre` runs under the mutex just before the take.
  template <class Ready, class Take, class Pre>
  void acquire_rw(Ready ready, Take take, bool as_writer, Pre pre) {
    const uint64_t reg = kS | (as_writer ? kWW : 0);
    bool registered = false;
    int had = 0;
    pthread_mutex_lock(&m);
    uint64_t s = word.load(std::memory_order_relaxed);
    for (;;) {
      if (ready(s)) {
        pre();
        if (word.compare_exchange_weak(s, take(s) - (registered ? reg : 0),
                                       std::memory_order_acquire, std::memory_order_relaxed))
          break;
      } else if (!registered) {
        if (word.compare_exchange_weak(s, s + reg, std::memory_order_relaxed)) {
          registered = true;
          pthread_mutex_unlock(&m);
          had = Thread::loseControl();
          pthread_mutex_lock(&m);
          s = word.load(std::memory_order_relaxed);
        }
      } else {
        pthread_cond_wait(&c, &m);
        s = word.load(std::memory_order_relaxed);
      }
    }
    pthread_mutex_unlock(&m);
    if (had) Thread::regainControl();
  }
  template <class Ready, class Take>
  void acquire_rw(Ready ready, Take take, bool as_writer) {
    acquire_rw(ready, take, as_writer, [] {});
  }

  // Counting forms: waits until ready(), then take()s, both under the mutex.
  template <class Ready, class Take>
  void acquire(Ready ready, Take take) {
    pthread_mutex_lock(&m);
    if (ready()) {
      take();
      pthread_mutex_unlock(&m);
      return;
    }
    pthread_mutex_unlock(&m);
    int had = Thread::loseControl();
    pthread_mutex_lock(&m);
    while (!ready()) pthread_cond_wait(&c, &m);
    take();
    pthread_mutex_unlock(&m);
    if (had) Thread::regainControl();
  }

  void wake() {
    pthread_mutex_lock(&m);
    pthread_cond_broadcast(&c);
    pthread_mutex_unlock(&m);
  }

  // One compare-and-swap from `s`; false when the word had changed (s then holds it).
  bool cas(uint64_t& s, uint64_t to, std::memory_order order) {
    return word.compare_exchange_weak(s, to, order, std::memory_order_relaxed);
  }

  void p() {
    if (!rw) return acquire([this] { return value > 0; }, [this] { --value; });
    uint64_t s = 0;
    if (cas(s, kW, std::memory_order_acquire)) return;
    while (write_ready(s))
      if (cas(s, s | kW, std::memory_order_acquire)) return;
    acquire_rw(write_ready, [](uint64_t w) { return w | kW; }, true);
  }
  void pr() {
    if (!rw) return p();
    uint64_t s = word.load(std::memory_order_relaxed);
    while (read_ready(s))
      if (cas(s, s + kR, std::memory_order_acquire)) return;
    acquire_rw(read_ready, [](uint64_t w) { return w + kR; }, false);
  }
  void v() {
    if (!rw) {
      pthread_mutex_lock(&m);
      ++value;
      pthread_cond_broadcast(&c);
      pthread_mutex_unlock(&m);
      return;
    }
    uint64_t s = word.load(std::memory_order_relaxed);
    for (;;) {
      if (!(s & kW) && (s & kRMask) && (s & kP)) return v_promoter();
      if (cas(s, released(s, false), std::memory_order_release)) break;
    }
    if (s & kSMask) wake();
  }
  // The word after the caller's hold is given up: the write hold, else one read hold and,
  // for the promoter, the promotable mark.
  static uint64_t released(uint64_t s, bool promoter) {
    if (s & kW) return s & ~kW;
    if (!(s & kRMask)) return s;
    return promoter ? (s - kR) & ~kP : s - kR;
  }
  // A read release while a promotable read is held: whether the caller is the promoter is
  // known only under the mutex.
  void v_promoter() {
    pthread_mutex_lock(&m);
    const bool mine = pthread_equal(promoter_tid, pthread_self());
    uint64_t s = word.load(std::memory_order_relaxed);
    while (!cas(s, released(s, mine), std::memory_order_release)) {
    }
    if (s & kSMask) pthread_cond_broadcast(&c);
    pthread_mutex_unlock(&m);
  }
  void pr_promote() {
    if (!rw) return p();
    acquire_rw([](uint64_t w) { return read_ready(w) && !(w & kP); },
               [](uint64_t w) { return (w + kR) | kP; }, false,
               [this] { promoter_tid = pthread_self(); });
  }
  void promote() {
    if (!rw) return;
    acquire_rw([](uint64_t w) { return !(w & kW) && readers(w) == 1; },
               [](uint64_t w) { return ((w - kR) & ~kP) | kW; }, false);
  }
  void demote() {
    if (!rw) return;
    uint64_t s = word.load(std::memory_order_relaxed);
    do {
      if (!(s & kW)) return;
    } while (!cas(s, (s & ~kW) + kR, std::memory_order_release));
    if (s & kSMask) wake();
  }
  int try_p() {
    if (rw) {
      uint64_t s = 0;
      if (cas(s, kW, std::memory_order_acquire)) return 1;
      while (write_ready(s))
        if (cas(s, s | kW, std::memory_order_acquire)) return 1;
      return 0;
    }
    pthread_mutex_lock(&m);
    int ok = 0;
    if (value > 0) {
      --value;
      ok = 1;
    }
    pthread_mutex_unlock(&m);
    return ok;
  }
  int try_pr() {
    if (!rw) return try_p();
    uint64_t s = word.load(std::memory_order_relaxed);
    while (read_ready(s))
      if (cas(s, s + kR, std::memory_order_acquire)) return 1;
    return 0;
  }
  const char* state() {
    if (rw) {
      uint64_t s = word.load(std::memory_order_relaxed);
      return (s & kW) ? "Locked Exclusive" : readers(s) > 0 ? "Shared Lock" : "Unlocked";
    }
    pthread_mutex_lock(&m);
    const char* s = value > 0 ? "Posted" : "Not Posted";
    pthread_mutex_unlock(&m);
    return s;
  }
  int shared() { return rw ? readers(word.load(std::memory_order_relaxed)) : 0; }

  // The fast path reads only the first line.
  const bool rw;
  std::atomic<uint64_t> word{0};
  pthread_mutex_t m;
  pthread_cond_t c;
  pthread_t promoter_tid{};
  int value;
};

Semaphore::Semaphore(int count, int, int) : _impl(new SemInternal(count)) {}

Semaphore::Semaphore(LockRank rank, const char* name)
    : _impl(new SemInternal(1)), _rank(rank), _rank_name(name) {}

Semaphore::~Semaphore() { delete _impl; }

void Semaphore::post_ready() { v(); }

void Semaphore::p() {
  lock_order::taking(*this, true);
  _impl->p();
}

void Semaphore::pr() {
  lock_order::taking(*this, false);
  _impl->pr();
}

void Semaphore::v() {
  _impl->v();
  lock_order::released(*this);
}

void Semaphore::p(Thread*) { Semaphore::p(); }
void Semaphore::pr(Thread*) { Semaphore::pr(); }
void Semaphore::v(Thread*) { Semaphore::v(); }

void Semaphore::pr_promote() {
  lock_order::taking(*this, false);
  _impl->pr_promote();
}

void Semaphore::promote() { _impl->promote(); }
void Semaphore::demote() { _impl->demote(); }

int Semaphore::try_p() {
  int ok = _impl->try_p();
  if (ok) lock_order::taken(*this, true);
  return ok;
}

int Semaphore::try_pr() {
  int ok = _impl->try_pr();
  if (ok) lock_order::taken(*this, false);
  return ok;
}

const char* Semaphore::state() const { return _impl->state(); }
int Semaphore::shared_count() const { return _impl->shared(); }

void vt_lock_write(const char* who, Semaphore& sem, const char* name) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING,
             "LOCK: (%s) Attempting to lock %s for write.  Current state is %s, %d shared locks\n",
             who, name, sem.state(), sem.shared_count());
  sem.p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s : Got %s write lock.  state = %s, %d shared locks\n", who, name,
             sem.state(), sem.shared_count());
}

void vt_lock_read(const char* who, Semaphore& sem, const char* name) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING,
             "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n",
             who, name, sem.state(), sem.shared_count());
  sem.pr();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s : Got %s read lock.  state = %s, %d shared locks\n", who, name,
             sem.state(), sem.shared_count());
}

void vt_unlock(const char* who, Semaphore& sem, const char* name) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", who,
             name, sem.state(), sem.shared_count());
  sem.v();
}

SemaphoreGuard::SemaphoreGuard(const char* who, Semaphore& sem, const char* name, Mode mode)
    : _who(who), _sem(&sem), _name(name), _texts(nullptr) {
  if (mode == Write)
    vt_lock_write(who, sem, name);
  else
    vt_lock_read(who, sem, name);
}

SemaphoreGuard::SemaphoreGuard(const char* who, Semaphore& sem, const LockTexts& texts, Mode mode)
    : _who(who), _sem(&sem), _name(nullptr), _texts(&texts) {
  dprintfx(D_LOCKING, texts.requested, who);
  if (mode == Write)
    sem.p();
  else
    sem.pr();
  dprintfx(D_LOCKING, texts.acquired, who);
}

SemaphoreGuard::~SemaphoreGuard() { release(); }

void SemaphoreGuard::release() {
  if (!_sem) return;
  Semaphore* sem = _sem;
  _sem = nullptr;
  if (_texts) {
    sem->v();
    dprintfx(D_LOCKING, _texts->released, _who);
  } else {
    vt_unlock(_who, *sem, _name);
  }
}
