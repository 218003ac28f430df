// Semaphore: count 1 is a read/write lock, count 0 a signal (v posts, p waits), larger
// counts a counting semaphore. Lock traces under D_LOCKING.
#pragma once

#include "sync/LockRank.h"
#include "sync/SynchronizationEvent.h"

class Thread;
class SemInternal;

class Semaphore : public SynchronizationEvent {
 public:
  // The two further arguments are kept for the callers' form and are always 0.
  explicit Semaphore(int count = 1, int a = 0, int b = 0);
  // A read/write lock of the given rank; `name` (static text) names it in rank failures.
  Semaphore(LockRank rank, const char* name);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void post_ready() override;   // v()

  virtual void p();             // write (exclusive); signal: wait for a post. A waiting
                                // writer holds back new readers.
  virtual void pr();            // read (shared)
  virtual void v();             // release the caller's hold; signal: post
  virtual void p(Thread* t);
  virtual void pr(Thread* t);
  virtual void v(Thread* t);
  virtual void pr_promote();    // read lock that its holder may promote
  virtual void promote();       // promotable read lock -> write lock
  virtual void demote();        // write lock -> read lock

  // Non-blocking forms: 1 when taken, 0 otherwise.
  int try_p();
  int try_pr();

  // For traces only.
  const char* state() const;
  int shared_count() const;
  SemInternal* internal() const { return _impl; }

  // The lock's rank (see sync/LockRank.h); set before any thread takes it.
  void set_rank(LockRank rank, const char* name) {
    _rank = rank;
    _rank_name = name;
  }
  LockRank rank() const { return _rank; }
  const char* rank_name() const { return _rank_name; }

 private:
  SemInternal* _impl;
  LockRank _rank = LockRank::Unranked;
  const char* _rank_name = nullptr;
};

// Traced lock operations: `who` is the caller's signature text (__PRETTY_FUNCTION__).
void vt_lock_write(const char* who, Semaphore& sem, const char* name);
void vt_lock_read(const char* who, Semaphore& sem, const char* name);
void vt_unlock(const char* who, Semaphore& sem, const char* name);

#define VT_WRITE_LOCK(sem, name) vt_lock_write(__PRETTY_FUNCTION__, (sem), (name))
#define VT_READ_LOCK(sem, name) vt_lock_read(__PRETTY_FUNCTION__, (sem), (name))
#define VT_UNLOCK(sem, name) vt_unlock(__PRETTY_FUNCTION__, (sem), (name))

// The trace texts of a lock that is not traced with the generic ones: printf forms with
// one %s, the caller's text, printed before taking, after taking and after releasing.
struct LockTexts {
  const char* requested;
  const char* acquired;
  const char* released;
};

// Holds a traced lock for a scope: with the generic texts under the lock's name, or with
// the lock's own texts.
class SemaphoreGuard {
 public:
  enum Mode { Read, Write };
  SemaphoreGuard(const char* who, Semaphore& sem, const char* name, Mode mode);
  SemaphoreGuard(const char* who, Semaphore& sem, const LockTexts& texts, Mode mode);
  ~SemaphoreGuard();
  void release();   // early release; the destructor then does nothing
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;

 private:
  const char* _who;
  Semaphore* _sem;
  const char* _name;
  const LockTexts* _texts;
};

#define VT_WRITE_GUARD(var, sem, name) \
  SemaphoreGuard var(__PRETTY_FUNCTION__, (sem), (name), SemaphoreGuard::Write)
#define VT_READ_GUARD(var, sem, name) \
  SemaphoreGuard var(__PRETTY_FUNCTION__, (sem), (name), SemaphoreGuard::Read)
