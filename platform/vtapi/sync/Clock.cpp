#include "sync/Clock.h"

namespace {

const Clock system_clock;
std::atomic<const Clock*> in_force{&system_clock};
std::atomic<void (*)()> moved_hook{nullptr};

}  // namespace

struct timeval Clock::time_of_day() const {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

int64_t Clock::monotonic() const { return monotonic_ms(); }

const Clock& Clock::current() { return *in_force.load(); }

int64_t Clock::now_ms() {
  struct timeval tv = current().time_of_day();
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void Clock::set_moved_hook(void (*hook)()) { moved_hook.store(hook); }

const Clock* Clock::install(const Clock* c) { return in_force.exchange(c ? c : &system_clock); }

void Clock::moved() {
  if (void (*hook)() = moved_hook.load()) hook();
}

TestClock::TestClock(int64_t epoch_ms)
    : _epoch_ms(epoch_ms), _monotonic_ms(monotonic_ms()), _previous(install(this)) {
  moved();
}

TestClock::~TestClock() {
  install(_previous);
  moved();
}

struct timeval TestClock::time_of_day() const {
  int64_t ms = _epoch_ms.load();
  struct timeval tv;
  tv.tv_sec = time_t(ms / 1000);
  tv.tv_usec = suseconds_t((ms % 1000) * 1000);
  return tv;
}

int64_t TestClock::monotonic() const { return _monotonic_ms.load(); }

void TestClock::advance(int64_t milliseconds) {
  _epoch_ms += milliseconds;
  _monotonic_ms += milliseconds;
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
