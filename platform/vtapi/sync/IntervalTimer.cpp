#include "sync/IntervalTimer.h"

#include "sync/Thread.h"

IntervalTimer::IntervalTimer() {
  pthread_mutex_init(&_m, nullptr);
  pthread_cond_init(&_c, nullptr);
}

IntervalTimer::~IntervalTimer() {
  stop();
  pthread_cond_destroy(&_c);
  pthread_mutex_destroy(&_m);
}

void IntervalTimer::stop() {
  update_interval(0);
  pthread_mutex_lock(&_m);
  _stopping = true;
  bool started = _thread_started;
  _thread_started = false;
  pthread_mutex_unlock(&_m);
  wait_till_inactive();
  if (started) {
    vt_unlock("virtual IntervalTimer::~IntervalTimer()", _synch, "interval timer synch");
    pthread_join(_thread, nullptr);
  }
  _timer.cancel();
}

void IntervalTimer::post_ready() {
  vt_unlock("virtual void IntervalTimer::post_ready()", _synch, "interval timer synch");
}

void IntervalTimer::start_thread_locked() {
  if (_thread_started || _stopping) return;
  if (pthread_create(&_thread, nullptr, &IntervalTimer::thread_main, this) == 0)
    _thread_started = true;
}

void IntervalTimer::update_interval(int milliseconds) {
  pthread_mutex_lock(&_m);
  if (_stopping && milliseconds > 0) milliseconds = 0;
  _interval = milliseconds > 0 ? milliseconds : 0;
  if (_interval > 0) start_thread_locked();
  // Armed under the mutex, so that the timer thread's re-arm after an action cannot
  // replace a newer period with the one it read before.
  if (_interval > 0)
    _timer.enable(_interval, this);
  else
    _timer.cancel();
  pthread_mutex_unlock(&_m);
}

void IntervalTimer::wakeup() {
  pthread_mutex_lock(&_m);
  bool running = _interval > 0 && _thread_started;
  pthread_mutex_unlock(&_m);
  if (running) _synch.v();
}

int IntervalTimer::interval() const {
  pthread_mutex_lock(&_m);
  int iv = _interval;
  pthread_mutex_unlock(&_m);
  return iv;
}

// The run-control token is given up while waiting: an action with lock_needed() takes it.
// The state is checked again once the token is back.
void IntervalTimer::wait_till_inactive() {
  pthread_mutex_lock(&_m);
  while (_active) {
    pthread_mutex_unlock(&_m);
    int had = Thread::loseControl();
    pthread_mutex_lock(&_m);
    while (_active) pthread_cond_wait(&_c, &_m);
    pthread_mutex_unlock(&_m);
    if (had) Thread::regainControl();
    pthread_mutex_lock(&_m);
  }
  pthread_mutex_unlock(&_m);
}

void* IntervalTimer::thread_main(void* self) {
  static_cast<IntervalTimer*>(self)->run();
  return nullptr;
}

void IntervalTimer::run() {
  for (;;) {
    _synch.p();
    pthread_mutex_lock(&_m);
    if (_stopping) {
      pthread_mutex_unlock(&_m);
      return;
    }
    if (_interval <= 0) {
      pthread_mutex_unlock(&_m);
      continue;
    }
    _active = true;
    pthread_mutex_unlock(&_m);

    int locked = lock_needed() ? Thread::gainControl() : 0;
    IntervalAction();
    if (locked) Thread::loseControl();

    pthread_mutex_lock(&_m);
    _active = false;
    pthread_cond_broadcast(&_c);
    // The next period starts when the action has ended.
    if (!_stopping && _interval > 0) _timer.enable(_interval, this);
    pthread_mutex_unlock(&_m);
  }
}
