// The process's clock. Every timer, time-delay queue, cycle delay and time stamp reads
// Clock: the time of day and the monotonic milliseconds that timers run on. It is the
// system's clocks unless a test installs a TestClock, which moves only when the test
// advances it; the timer thread then fires what has become due.
//
// Bounded waits on other threads and on peers (monotonic_ms, monotonic_deadline) stay on
// the system's monotonic clock.
#pragma once

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstdint>

class Clock {
 public:
  constexpr Clock() = default;
  virtual ~Clock() = default;
  virtual struct timeval time_of_day() const;
  virtual int64_t monotonic() const;   // milliseconds

  // The clock in force.
  static const Clock& current();
  // Shorthands on the clock in force.
  static time_t now() { return current().time_of_day().tv_sec; }   // seconds since the epoch
  static int64_t now_ms();                                          // milliseconds since the epoch
  static int64_t monotonic_now() { return current().monotonic(); }

  // Runs after a test clock has moved (the timer thread re-reads its expiries); one hook.
  static void set_moved_hook(void (*hook)());

 protected:
  // Puts `c` in force (null: the system's clocks); returns the one in force before.
  static const Clock* install(const Clock* c);
  static void moved();
};

// A clock for tests: in force from construction to destruction, starting at the given
// time of day (milliseconds since the epoch) and at the system's monotonic time.
class TestClock : public Clock {
 public:
  explicit TestClock(int64_t epoch_ms = 1700000000000);
  ~TestClock() override;
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  struct timeval time_of_day() const override;
  int64_t monotonic() const override;
  // Moves both times forward; timers due by then fire on the timer thread.
  void advance(int64_t milliseconds);

 private:
  std::atomic<int64_t> _epoch_ms;
  std::atomic<int64_t> _monotonic_ms;
  const Clock* _previous;
};

// Milliseconds on the system's monotonic clock.
int64_t monotonic_ms();

// The system's monotonic time milliseconds from now, as the absolute time of a timed wait.
struct timespec monotonic_deadline(int milliseconds);
