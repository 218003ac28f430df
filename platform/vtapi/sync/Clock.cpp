#include "sync/Clock.h"

#include <atomic>

#include "log/Printer.h"
#include "log/VtAssert.h"

namespace {

// The test clock's state lives as long as the process, so that a thread that read the
// mode just before a TestClock went away still reads valid times.
std::atomic<bool> test_mode{false};
std::atomic<int64_t> test_epoch_ms{0};
std::atomic<int64_t> test_monotonic_ms{0};
std::atomic<void (*)()> moved_hook{nullptr};

void moved() {
  if (void (*hook)() = moved_hook.load()) hook();
}

// The log's time stamps come from this clock too.
const bool log_stamps_on_clock = (Printer::set_time_source(&Clock::now), true);

}  // namespace

struct timeval Clock::time_of_day() {
  struct timeval tv;
  if (test_mode.load()) {
    int64_t ms = test_epoch_ms.load();
    tv.tv_sec = time_t(ms / 1000);
    tv.tv_usec = suseconds_t((ms % 1000) * 1000);
  } else {
    gettimeofday(&tv, nullptr);
  }
  return tv;
}

int64_t Clock::now_ms() {
  struct timeval tv = time_of_day();
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t Clock::monotonic_now() {
  return test_mode.load() ? test_monotonic_ms.load() : monotonic_ms();
}

void Clock::set_moved_hook(void (*hook)()) { moved_hook.store(hook); }

TestClock::TestClock(int64_t epoch_ms) {
  VT_ASSERT(!test_mode.load(), "a test clock is in force already");
  test_epoch_ms.store(epoch_ms);
  test_monotonic_ms.store(monotonic_ms());
  test_mode.store(true);
  moved();
}

TestClock::~TestClock() {
  test_mode.store(false);
  moved();
}

void TestClock::advance(int64_t milliseconds) {
  test_epoch_ms += milliseconds;
  test_monotonic_ms += milliseconds;
  moved();
}

int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct timespec monotonic_deadline(int milliseconds) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += milliseconds / 1000;
  ts.tv_nsec += (milliseconds % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}
