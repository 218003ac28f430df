/*
 * Keeps a posted flag, a value and a waiter count under one mutex, with one condition variable
 * serving both the waiters and the destructor. A post stores its value and wakes all waiters; each
 * waiter copies the value out under the mutex before it leaves. Waiting gives up the run-control
 * token, so that a poster which needs the token can get it.
 */
#include "sync/Event.h"

#include <errno.h>
#include <time.h>

#include "sync/Clock.h"
#include "sync/Thread.h"

Event::Event() {
  pthread_mutex_init(&_m, nullptr);
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // Must be the clock that monotonic_deadline reads, or the absolute times in timed_wait would
  // mean nothing.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(&_c, &a);
  pthread_condattr_destroy(&a);
}

Event::~Event() {
  pthread_mutex_lock(&_m);
  if (!_posted) {
    _value = -1;
    _posted = 1;
  }
  pthread_cond_broadcast(&_c);
  // The waiters read the value under the mutex; they must be gone before it is destroyed.
  while (_waiters > 0) pthread_cond_wait(&_c, &_m);
  pthread_mutex_unlock(&_m);
  pthread_cond_destroy(&_c);
  pthread_mutex_destroy(&_m);
}

void Event::post_ready() {
  pthread_mutex_lock(&_m);
  if (!_posted) {
    _value = 0;
    _posted = 1;
    pthread_cond_broadcast(&_c);
  }
  pthread_mutex_unlock(&_m);
}

void Event::do_post(int value) {
  pthread_mutex_lock(&_m);
  if (!_posted) {
    _value = value;
    _posted = 1;
    pthread_cond_broadcast(&_c);
  }
  pthread_mutex_unlock(&_m);
}

int Event::wait() {
  int v = 0;
  timed_wait(-1, v);
  return v;
}

int Event::timed_wait(int milliseconds, int& value) {
  int had = 0;
  pthread_mutex_lock(&_m);
  // Counted before the mutex is given up for the token, so that the destructor waits.
  ++_waiters;
  if (!_posted) {
    pthread_mutex_unlock(&_m);
    had = Thread::loseControl();
    pthread_mutex_lock(&_m);
  }
  struct timespec ts {};
  if (milliseconds >= 0) ts = monotonic_deadline(milliseconds);
  // Looping absorbs spurious wake-ups; the deadline is absolute, so they do not lengthen the wait.
  while (!_posted) {
    if (milliseconds < 0) {
      pthread_cond_wait(&_c, &_m);
    } else if (pthread_cond_timedwait(&_c, &_m, &ts) == ETIMEDOUT) {
      break;
    }
  }
  int got = _posted;
  // On time-out the caller's value is left as it was.
  if (got) value = _value;
  --_waiters;
  // The last waiter out wakes a destructor blocked on the same condition variable.
  if (_waiters == 0) pthread_cond_broadcast(&_c);
  pthread_mutex_unlock(&_m);
  // Comes last and touches no member: once the mutex is free, the event may already be destroyed.
  if (had) Thread::regainControl();
  return got;
}

void Event::reset() {
  pthread_mutex_lock(&_m);
  if (!_posted) _value = 0;
  _posted = 0;
  pthread_mutex_unlock(&_m);
}

int Event::posted() const {
  pthread_mutex_lock(&_m);
  int p = _posted;
  pthread_mutex_unlock(&_m);
  return p;
}

int Event::value() const {
  pthread_mutex_lock(&_m);
  int v = _value;
  pthread_mutex_unlock(&_m);
  return v;
}

int Event::waiters() const {
  pthread_mutex_lock(&_m);
  int n = _waiters;
  pthread_mutex_unlock(&_m);
  return n;
}
