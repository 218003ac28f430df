#include "core/TimeDelayQueue.h"

#include <limits>

#include <cstdint>

#include "core/Context.h"
#include "sync/Clock.h"

namespace {
const char* const kLockName = "interval timer";
}

TimeDelayQueue::TimeDelayQueue(compare_t compare)
    : _compare(compare),
      _by_time(&TimeDelayQueue::entry_compare),
      _time_path(&_by_time),
      _by_element(&TimeDelayQueue::element_compare),
      _element_path(&_by_element) {}

TimeDelayQueue::~TimeDelayQueue() {
  stop();
  BT_Path::path_t path(0, 5);
  for (void* e = _time_path.locate_first(path); e; e = _time_path.locate_next(path))
    delete static_cast<Entry*>(e);
}

int TimeDelayQueue::entry_compare(void* a, void* b) {
  const Entry* x = static_cast<const Entry*>(a);
  const Entry* y = static_cast<const Entry*>(b);
  if (x->key != y->key) return x->key < y->key ? -1 : 1;
  if (x->element == y->element) return 0;
  compare_t cmp = x->queue->_compare;
  if (cmp) {
    int r = cmp(x->element, y->element);
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return reinterpret_cast<uintptr_t>(x->element) < reinterpret_cast<uintptr_t>(y->element) ? -1
                                                                                             : 1;
}

int TimeDelayQueue::element_compare(void* a, void* b) {
  uintptr_t x = reinterpret_cast<uintptr_t>(static_cast<Entry*>(a)->element);
  uintptr_t y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

int64_t TimeDelayQueue::now_ms() { return Clock::now_ms(); }

void TimeDelayQueue::lock_queue(const char* who) { vt_lock_write(who, _lock, kLockName); }

void TimeDelayQueue::unlock_queue(const char* who) { vt_unlock(who, _lock, kLockName); }

TimeDelayQueue::Entry* TimeDelayQueue::entry_of(Context* element) const {
  BT_Path::path_t path(0, 5);
  return static_cast<Entry*>(_element_path.locate_value(path, element));
}

void TimeDelayQueue::remove_entry(Entry* e) {
  BT_Path::path_t path(0, 5);
  if (_time_path.locate_value(path, e)) _time_path.delete_element(path);
  BT_Path::path_t epath(0, 5);
  if (_element_path.locate_value(epath, e->element)) _element_path.delete_element(epath);
  delete e;
}

Context* TimeDelayQueue::first() const {
  BT_Path::path_t path(0, 5);
  Entry* e = static_cast<Entry*>(_time_path.locate_first(path));
  return e ? e->element : nullptr;
}

int64_t TimeDelayQueue::first_timestamp() const {
  BT_Path::path_t path(0, 5);
  Entry* e = static_cast<Entry*>(_time_path.locate_first(path));
  return e ? e->key : -1;
}

void TimeDelayQueue::schedule(int64_t now) {
  int64_t key = first_timestamp();
  int64_t period = MAX_PERIOD_MS;
  bool due = false;
  if (key >= 0) {
    // A key this far out cannot be due within the longest period: no product that overflows.
    const int64_t limit = (std::numeric_limits<int64_t>::max() - MAX_PERIOD_MS) / 1000;
    int64_t d = key > limit ? MAX_PERIOD_MS : key * 1000 - now;
    if (d < 1) {
      d = 1;
      due = true;
    }
    if (d < period) period = d;
  }
  update_interval(static_cast<int>(period));
  // Due already: the action runs now, also on a clock that does not move by itself.
  if (due) wakeup();
}

int TimeDelayQueue::enqueue(Context* element) {
  static const char* const who = "int TimeDelayQueue::enqueue(Context*)";
  if (!element) return 0;
  lock_queue(who);
  if (entry_of(element)) {
    unlock_queue(who);
    return 0;
  }
  set_timestamp(element);
  Entry* e = new Entry{get_timestamp(element), element, this};
  BT_Path::path_t path(0, 5);
  _time_path.locate_value(path, e);
  _time_path.insert_element(path, e);
  BT_Path::path_t epath(0, 5);
  _element_path.locate_value(epath, element);
  _element_path.insert_element(epath, e);
  if (first() == element) schedule(now_ms());
  unlock_queue(who);
  return 1;
}

int TimeDelayQueue::dequeue(Context* element) {
  static const char* const who = "int TimeDelayQueue::dequeue(Context*)";
  if (!element) return 0;
  lock_queue(who);
  Entry* e = entry_of(element);
  if (!e) {
    unlock_queue(who);
    return 0;
  }
  bool was_first = first() == element;
  remove_entry(e);
  // Leaving early spares the timer a wake-up for nothing.
  if (was_first) schedule(now_ms());
  unlock_queue(who);
  return 1;
}

Context* TimeDelayQueue::find(Context* element) {
  static const char* const who = "Context* TimeDelayQueue::find(Context*)";
  if (!element) return nullptr;
  vt_lock_read(who, _lock, kLockName);
  Entry* e = entry_of(element);
  vt_unlock(who, _lock, kLockName);
  return e ? element : nullptr;
}

int TimeDelayQueue::scan(scan_t fn, void* a, void* b) {
  static const char* const who = "int TimeDelayQueue::scan(scan_t, void*, void*)";
  int n = 0;
  vt_lock_read(who, _lock, kLockName);
  BT_Path::path_t path(0, 5);
  for (void* p = _time_path.locate_first(path); p; p = _time_path.locate_next(path)) {
    if (fn) fn(static_cast<Entry*>(p)->element, a, b);
    ++n;
  }
  vt_unlock(who, _lock, kLockName);
  return n;
}

int TimeDelayQueue::count() {
  static const char* const who = "int TimeDelayQueue::count()";
  vt_lock_read(who, _lock, kLockName);
  int n = _by_time.count();
  vt_unlock(who, _lock, kLockName);
  return n;
}

void TimeDelayQueue::IntervalAction() {
  static const char* const who = "virtual void TimeDelayQueue::IntervalAction()";
  lock_queue(who);
  const int64_t now_s = now_ms() / 1000;
  for (;;) {
    Context* element = first();
    if (!element || first_timestamp() > now_s) break;
    element->get_ref(who);
    unlock_queue(who);
    process(element);
    lock_queue(who);
    // An action must take its element out; one still due after it leaves now, so that
    // the walk always moves on.
    Entry* still = entry_of(element);
    if (still && still->key <= now_s) remove_entry(still);
    unlock_queue(who);
    element->rel_ref(who);
    lock_queue(who);
  }
  schedule(now_ms());
  unlock_queue(who);
}
