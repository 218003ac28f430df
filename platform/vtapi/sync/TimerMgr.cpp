#include "sync/TimerMgr.h"

#include <sys/time.h>

#include "sync/Timer.h"

void TimerMgr::ready() { Timer::select_timer = &Timer::window_time; }

void TimerMgr::refetchTod() { gettimeofday(&Timer::tod, nullptr); }

TimerMgr& TimerMgr::instance() {
  static TimerMgr* mgr = new TimerMgr();
  return *mgr;
}
