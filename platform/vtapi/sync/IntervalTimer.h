// A periodic timer with its own thread, running IntervalAction every interval.
#pragma once

#include <pthread.h>

#include "sync/Semaphore.h"
#include "sync/SynchronizationEvent.h"
#include "sync/Timer.h"

class IntervalTimer : public SynchronizationEvent {
 public:
  IntervalTimer();
  // Stops the timer and waits for a running action to end.
  ~IntervalTimer() override;
  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

  // Releases "interval timer synch": the timer thread then runs the action.
  void post_ready() override;
  // Sets the period in milliseconds; 0 stops the timer.
  virtual void update_interval(int milliseconds);
  // 1: the action runs holding the process's run-control token; 0: it takes what it needs.
  virtual int lock_needed() { return 0; }
  // The periodic work; each subclass supplies it.
  virtual void IntervalAction() {}

  // Runs the action once now (when the timer is running), then keeps the period.
  void wakeup();
  int interval() const;
  // Waits until no action is running.
  void wait_till_inactive();

 protected:
  // Stops the timer, waits for a running action and ends the thread. A subclass
  // destructor calls it first, so that no action runs on a half-destroyed object.
  void stop();

 private:
  static void* thread_main(void* self);
  void run();
  void start_thread_locked();

  int _interval = 0;           // milliseconds; 0 = stopped
  Timer _timer;
  Semaphore _synch{0, 0, 0};   // "interval timer synch"

  mutable pthread_mutex_t _m;
  pthread_cond_t _c;
  pthread_t _thread{};
  bool _thread_started = false;
  bool _stopping = false;
  bool _active = false;
};
