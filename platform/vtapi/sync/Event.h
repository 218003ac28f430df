// An event posted with a value: one post wakes the waiters, wait returns the value.
#pragma once

#include <pthread.h>

#include "sync/SynchronizationEvent.h"

class Event : public SynchronizationEvent {
 public:
  Event();
  // Posts -1 when nobody posted, and waits until every waiter has left.
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void post_ready() override;   // post 0 unless posted (a timer's time-out)

  void do_post(int value);      // a post that finds the event posted changes nothing
  int wait();                   // blocks until posted; the posted value
  // Waits at most the given time: 1 with the value when posted, 0 on time-out.
  int timed_wait(int milliseconds, int& value);
  void reset();                 // post 0 unless posted, then mark not posted
  int posted() const;
  int value() const;
  int waiters() const;   // threads blocked in wait

 private:
  mutable pthread_mutex_t _m;
  pthread_cond_t _c;
  int _value = 0;
  int _posted = 0;
  int _waiters = 0;
};
