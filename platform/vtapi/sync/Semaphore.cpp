#include "sync/Semaphore.h"

#include <pthread.h>

#include "log/Printer.h"
#include "sync/Thread.h"

// Count 1: read/write lock. Any other count: counting semaphore (0 = signal).
// A writer that waits holds back new readers, so a stream of readers cannot starve it.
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

  // Waits until ready(), then take()s the lock, both under the mutex. The run-control token
  // is given up while blocked and taken back only after the lock is held, so no other
  // thread can take the lock in between.
  // A waiting writer is counted from its first look until it holds the lock.
  template <class Ready, class Take>
  void acquire(Ready ready, Take take, bool as_writer = false) {
    pthread_mutex_lock(&m);
    if (ready()) {
      take();
      pthread_mutex_unlock(&m);
      return;
    }
    if (as_writer) ++writers_waiting;
    pthread_mutex_unlock(&m);
    int had = Thread::loseControl();
    pthread_mutex_lock(&m);
    while (!ready()) pthread_cond_wait(&c, &m);
    if (as_writer) --writers_waiting;
    take();
    pthread_mutex_unlock(&m);
    if (had) Thread::regainControl();
  }

  void p() {
    if (rw)
      acquire([this] { return !writer && readers == 0; }, [this] { writer = true; }, true);
    else
      acquire([this] { return value > 0; }, [this] { --value; });
  }
  void pr() {
    if (!rw) return p();
    acquire([this] { return admits_reader(); }, [this] { ++readers; });
  }
  void v() {
    pthread_mutex_lock(&m);
    if (rw) {
      if (writer) {
        writer = false;
      } else if (readers > 0) {
        --readers;
        if (promoter && pthread_equal(promoter_tid, pthread_self())) promoter = false;
      }
    } else {
      ++value;
    }
    pthread_cond_broadcast(&c);
    pthread_mutex_unlock(&m);
  }
  void pr_promote() {
    if (!rw) return p();
    acquire([this] { return admits_reader() && !promoter; }, [this] {
      promoter = true;
      promoter_tid = pthread_self();
      ++readers;
    });
  }
  void promote() {
    if (!rw) return;
    acquire([this] { return !writer && readers == 1; }, [this] {
      readers = 0;
      promoter = false;
      writer = true;
    });
  }
  void demote() {
    if (!rw) return;
    pthread_mutex_lock(&m);
    if (writer) {
      writer = false;
      ++readers;
      pthread_cond_broadcast(&c);
    }
    pthread_mutex_unlock(&m);
  }
  int try_p() {
    pthread_mutex_lock(&m);
    int ok = 0;
    if (rw && !writer && readers == 0) {
      writer = true;
      ok = 1;
    } else if (!rw && value > 0) {
      --value;
      ok = 1;
    }
    pthread_mutex_unlock(&m);
    return ok;
  }
  int try_pr() {
    if (!rw) return try_p();
    pthread_mutex_lock(&m);
    int ok = admits_reader();
    if (ok) ++readers;
    pthread_mutex_unlock(&m);
    return ok;
  }
  const char* state() {
    pthread_mutex_lock(&m);
    const char* s;
    if (rw)
      s = writer ? "Locked Exclusive" : readers > 0 ? "Shared Lock" : "Unlocked";
    else
      s = value > 0 ? "Posted" : "Not Posted";
    pthread_mutex_unlock(&m);
    return s;
  }
  int shared() {
    pthread_mutex_lock(&m);
    int n = rw ? readers : 0;
    pthread_mutex_unlock(&m);
    return n;
  }

  bool admits_reader() const { return !writer && writers_waiting == 0; }

  pthread_mutex_t m;
  pthread_cond_t c;
  const bool rw;
  bool writer = false;
  int writers_waiting = 0;
  int readers = 0;
  bool promoter = false;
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
