// One-shot timers, fired on time by the process's timer thread.
#pragma once

#include <sys/time.h>

#include <cstdint>

class SynchronizationEvent;

class Timer {
 public:
  Timer();
  virtual ~Timer();   // cancels
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer: after `milliseconds` the target's post_ready() runs on the timer
  // thread. Re-arming replaces a pending expiry. Returns 1, or 0 for a null target.
  int enable(int64_t milliseconds, SynchronizationEvent* target);
  // Disarms; when the timer is firing on another thread, waits until it has fired.
  void cancel();
  int pending() const;

  // Time of day of the timer module, reloaded by TimerMgr::refetchTod.
  static struct timeval tod;
  static struct timeval window_time;
  static struct timeval* select_timer;

 private:
  friend class TimerQueue;
  uint64_t _id = 0;     // key in the queue while armed
};
