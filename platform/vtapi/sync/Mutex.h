// Plain mutex over pthreads.
#pragma once

#include <pthread.h>

#include "sync/ThreadSafety.h"

// Initialised with default attributes, so a thread must not lock it again while already holding
// it.
class VT_CAPABILITY("mutex") Mutex {
 public:
  Mutex();
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual int lock() VT_ACQUIRE_CAPABILITY();
  virtual int unlock() VT_RELEASE_CAPABILITY();
  int try_lock() VT_TRY_ACQUIRE_CAPABILITY(1);   // 1 when taken
  pthread_mutex_t* native() { return &_m; }

 private:
  pthread_mutex_t _m;
};

// Keeps a reference to the Mutex from construction to the end of the scope, so the Mutex must
// outlive the guard.
class VT_SCOPED_CAPABILITY MutexGuard {
 public:
  explicit MutexGuard(Mutex& m) VT_ACQUIRE_CAPABILITY(m) : _m(m) { _m.lock(); }
  ~MutexGuard() VT_RELEASE_CAPABILITY() { _m.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& _m;
};
