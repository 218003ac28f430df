// Plain mutex over pthreads.
#pragma once

#include <pthread.h>

class Mutex {
 public:
  Mutex();
  virtual ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  virtual int lock();
  virtual int unlock();
  int try_lock();   // 1 when taken
  pthread_mutex_t* native() { return &_m; }

 private:
  pthread_mutex_t _m;
};

class MutexGuard {
 public:
  explicit MutexGuard(Mutex& m) : _m(m) { _m.lock(); }
  ~MutexGuard() { _m.unlock(); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex& _m;
};
