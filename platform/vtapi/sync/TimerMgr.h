// The process's timer manager hooks.
#pragma once

class SynchronizationEvent;

class TimerMgr {
 public:
  virtual ~TimerMgr() = default;
  virtual void init() {}
  virtual void lock() {}
  virtual void unlock() {}
  virtual void ready();        // Timer::select_timer = &Timer::window_time
  virtual void refetchTod();   // Clock's time of day into Timer::tod
  virtual void cancelPost(SynchronizationEvent*) {}

  static TimerMgr& instance();
};
