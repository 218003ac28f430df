// TimeDelayQueue: records ordered by a time stamp, each acted on by `process` on the
// queue's own timer thread when its time has come.
#pragma once

#include <cstdint>

#include "core/BTree.h"
#include "sync/IntervalTimer.h"
#include "sync/Semaphore.h"

class Context;

// A subclass supplies get_timestamp (the element's key time, seconds since the epoch),
// optionally set_timestamp (stamps an element as it enters), and process (the action on a
// due element; it takes the element out of the queue itself with dequeue).
//
// Order: key time ascending, ties by the comparison given at construction (called with
// the two Context pointers as enqueued), then by address. The key time is read once, when
// the element enters; an element whose stamp changes must leave and enter again.
//
// The queue holds plain pointers: an element's owner keeps it alive while it is queued.
// While `process` runs on an element the queue holds one reference on it (label
// "virtual void TimeDelayQueue::IntervalAction()"), released after the action; an element
// that nothing else holds is thus freed once its action has taken it out.
//
// Locking: the queue's own lock ("interval timer") guards the elements and the delay.
// enqueue, dequeue, find and scan take it themselves. `process` is always called without
// it. IntervalAction is entered WITHOUT the queue's lock: the default one takes it, and an
// override that walks the elements takes it with lock_queue / unlock_queue.
//
// A subclass destructor calls stop() first, so that no action runs on a half-destroyed
// object; ~TimeDelayQueue does the same for its own part.
class TimeDelayQueue : public IntervalTimer {
 public:
  typedef int (*compare_t)(void*, void*);
  typedef int (*scan_t)(Context*, void*, void*);

  // Longest period of the timer: the queue wakes at least once a day.
  static constexpr int MAX_PERIOD_MS = 86400000;

  explicit TimeDelayQueue(compare_t compare);
  ~TimeDelayQueue() override;

  // The action runs holding the process's run-control token.
  int lock_needed() override { return 1; }
  // Processes every element whose key time is at most now, in order, then sets the period
  // to the time until the next key (at most a day; a day when empty).
  void IntervalAction() override;

  virtual void set_timestamp(Context*) {}
  virtual int64_t get_timestamp(Context* element) = 0;
  virtual int process(Context* element) = 0;

  // Stamps the element with set_timestamp and files it: 1, or 0 (nothing done) when it is
  // already queued or null. An element that becomes the first re-arms the timer.
  int enqueue(Context* element);
  // Takes the element out: 1 when it was queued, else 0.
  int dequeue(Context* element);
  // The element when it is queued, else null.
  Context* find(Context* element);
  // Calls fn(element, a, b) for every element in order, under the queue's lock taken for
  // read (fn must not change the queue); returns the number of elements visited.
  int scan(scan_t fn, void* a, void* b);
  int count();

  // Under the queue's lock (the caller holds it):
  Context* first() const;             // the first element, or null
  int64_t first_timestamp() const;    // its key time; -1 when empty
  // Re-arms the timer for the first key time relative to now_ms (milliseconds since the
  // epoch): at most a day ahead, a day when empty, at once when already due.
  void schedule(int64_t now_ms);

  // Delay in seconds that set_timestamp adds to the current time; read and written under
  // the queue's lock.
  int delay() const { return _delay; }
  void set_delay(int seconds) { _delay = seconds; }

  // The queue's own lock, traced as "interval timer" with the caller's signature text.
  void lock_queue(const char* who);
  void unlock_queue(const char* who);
  Semaphore& queue_lock() { return _lock; }

  static int64_t now_ms();

 private:
  struct Entry {
    int64_t key;
    Context* element;
    TimeDelayQueue* queue;
  };
  static int entry_compare(void* a, void* b);
  static int element_compare(void* a, void* b);
  Entry* entry_of(Context* element) const;
  void remove_entry(Entry* e);

  compare_t _compare;
  int32_t _delay = 0;
  Semaphore _lock{1, 0, 0};   // "interval timer"
  BTree _by_time;             // entries in queue order
  BT_Path _time_path;
  BTree _by_element;          // the same entries by element address
  BT_Path _element_path;
};
