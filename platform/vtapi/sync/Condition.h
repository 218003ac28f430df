// Condition variable over pthreads, used with a Mutex.
#pragma once

#include <pthread.h>

class Mutex;

class Condition {
 public:
  Condition();
  virtual ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;
  virtual int wait(Mutex& m);
  // 1 when signalled, 0 on time-out.
  virtual int timed_wait(Mutex& m, int milliseconds);
  virtual int signal();
  virtual int broadcast();

 private:
  pthread_cond_t _c;
};
