/*
 * Sets Timer's shared static time fields through one manager object, created at its first use.
 */
#include "sync/TimerMgr.h"

#include "sync/Clock.h"
#include "sync/Timer.h"

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

void TimerMgr::refetchTod() { Timer::tod = Clock::time_of_day(); }

TimerMgr& TimerMgr::instance() {
  static TimerMgr* mgr = new TimerMgr();
  return *mgr;
}
