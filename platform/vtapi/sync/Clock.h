// The process's clock. Every timer, time-delay queue, cycle delay and time stamp reads
// Clock: the time of day and the monotonic milliseconds that timers run on. It is the
// system's clocks unless a test puts a TestClock in force, which moves only when the test
// advances it; the timer thread then fires what has become due.
//
// Bounded waits on other threads and on peers (monotonic_ms, monotonic_deadline) stay on
// the system's monotonic clock.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <cstdint>

class Clock {
 public:
  static struct timeval time_of_day();
  static time_t now() { return time_of_day().tv_sec; }   // seconds since the epoch
  static int64_t now_ms();                               // milliseconds since the epoch
  static int64_t monotonic_now();                        // milliseconds

  // Runs after a test clock has moved (the timer thread reads its expiries again); one hook.
  static void set_moved_hook(void (*hook)());
};

// A clock for tests: in force from construction to destruction (one at a time), starting
// at the given time of day (milliseconds since the epoch) and at the system's monotonic
// time.
class TestClock {
 public:
  explicit TestClock(int64_t epoch_ms = 1700000000000);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  // Moves both times forward; timers due by then fire on the timer thread.
  void advance(int64_t milliseconds);
};

// Milliseconds on the system's monotonic clock.
int64_t monotonic_ms();

// The system's monotonic time milliseconds from now, as the absolute time of a timed wait.
struct timespec monotonic_deadline(int milliseconds);
