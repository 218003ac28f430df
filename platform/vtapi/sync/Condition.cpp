#include "sync/Condition.h"

#include <errno.h>
#include <time.h>

#include "sync/Clock.h"
#include "sync/Mutex.h"
#include "sync/Thread.h"

Condition::Condition() {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&_c, &a);
  pthread_condattr_destroy(&a);
}

Condition::~Condition() { pthread_cond_destroy(&_c); }

// The run-control token is given up while waiting; it is taken back after the mutex is
// released again, so that no thread waits for the token while holding the mutex.
int Condition::wait(Mutex& m) {
  int had = Thread::loseControl();
  int rc = pthread_cond_wait(&_c, m.native());
  if (had) {
    m.unlock();
    Thread::gainControl();
    m.lock();
  }
  return rc;
}

int Condition::timed_wait(Mutex& m, int milliseconds) {
  struct timespec ts = monotonic_deadline(milliseconds);
  int had = Thread::loseControl();
  int rc = pthread_cond_timedwait(&_c, m.native(), &ts);
  if (had) {
    m.unlock();
    Thread::gainControl();
    m.lock();
  }
  return rc == ETIMEDOUT ? 0 : 1;
}

int Condition::signal() { return pthread_cond_signal(&_c); }
int Condition::broadcast() { return pthread_cond_broadcast(&_c); }
