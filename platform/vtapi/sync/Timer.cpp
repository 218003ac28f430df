#include "sync/Timer.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "sync/Clock.h"
#include "sync/SynchronizationEvent.h"

struct timeval Timer::tod = {0, 0};
struct timeval Timer::window_time = {0, 0};
struct timeval* Timer::select_timer = nullptr;

// The process's timer thread and its queue of armed timers, ordered by their expiry on
// the monotonic time of Clock.
class TimerQueue {
 public:
  static TimerQueue& instance() {
    // Lives until exit; its thread never ends.
    static TimerQueue* q = new TimerQueue();
    return *q;
  }

  TimerQueue() { Clock::set_moved_hook(&TimerQueue::clock_moved); }

  // A test clock moved: the expiries are read again.
  static void clock_moved() {
    TimerQueue& q = instance();
    std::lock_guard<std::mutex> g(q._m);
    q._cv.notify_all();
  }

  void enable(Timer* t, int64_t ms, SynchronizationEvent* target) {
    std::unique_lock<std::mutex> g(_m);
    remove_locked(t);
    wait_not_firing(g, t);
    t->_id = ++_next_id;
    int64_t when = Clock::monotonic_now() + (ms < 0 ? 0 : ms);
    auto it = _queue.emplace(when, Entry{t->_id, target});
    _by_id[t->_id] = it;
    if (!_started) {
      _started = true;
      pthread_t th;
      pthread_create(&th, nullptr, &TimerQueue::main, this);
      pthread_detach(th);
    }
    _cv.notify_all();
  }

  void cancel(Timer* t) {
    std::unique_lock<std::mutex> g(_m);
    remove_locked(t);
    wait_not_firing(g, t);
  }

  int pending(const Timer* t) {
    std::lock_guard<std::mutex> g(_m);
    return t->_id != 0 && _by_id.count(t->_id) ? 1 : 0;
  }

 private:
  struct Entry {
    uint64_t id;
    SynchronizationEvent* target;
  };
  using Queue = std::multimap<int64_t, Entry>;

  void remove_locked(Timer* t) {
    if (t->_id == 0) return;
    auto f = _by_id.find(t->_id);
    if (f != _by_id.end()) {
      _queue.erase(f->second);
      _by_id.erase(f);
    }
  }

  // A timer that is firing on the timer thread is waited for, unless the caller is that
  // thread (a target that re-arms or cancels its own timer).
  void wait_not_firing(std::unique_lock<std::mutex>& g, Timer* t) {
    if (t->_id == 0 || pthread_equal(pthread_self(), _thread)) return;
    uint64_t id = t->_id;
    _cv.wait(g, [&] { return _firing != id; });
  }

  static void* main(void* self) {
    static_cast<TimerQueue*>(self)->run();
    return nullptr;
  }

  void run() {
    std::unique_lock<std::mutex> g(_m);
    _thread = pthread_self();
    for (;;) {
      if (_queue.empty()) {
        _cv.wait(g);
        continue;
      }
      auto first = _queue.begin();
      int64_t left = first->first - Clock::monotonic_now();   // the entry may go while waiting
      if (left > 0) {
        _cv.wait_for(g, std::chrono::milliseconds(left));
        continue;
      }
      Entry e = first->second;
      _by_id.erase(e.id);
      _queue.erase(first);
      _firing = e.id;
      g.unlock();
      e.target->post_ready();
      g.lock();
      _firing = 0;
      _cv.notify_all();
    }
  }

  std::mutex _m;
  std::condition_variable _cv;
  Queue _queue;
  std::map<uint64_t, Queue::iterator> _by_id;
  uint64_t _next_id = 0;
  uint64_t _firing = 0;
  bool _started = false;
  pthread_t _thread{};
};

Timer::Timer() = default;

Timer::~Timer() { cancel(); }

int Timer::enable(int64_t milliseconds, SynchronizationEvent* target) {
  if (!target) return 0;
  TimerQueue::instance().enable(this, milliseconds, target);
  return 1;
}

void Timer::cancel() {
  if (_id == 0) return;
  TimerQueue::instance().cancel(this);
}

int Timer::pending() const { return TimerQueue::instance().pending(this); }
