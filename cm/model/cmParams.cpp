/*
 * Brings start-up intervals into range by plain arithmetic without shared state; the replaced
 * pointer may be null when the caller does not need the answer.
 */
#include "cm/model/cmParams.h"

int32_t cmParams::saturatedProduct(int32_t a, int32_t b) {
  // Widened before multiplying: 3 x 1000000000 gives 3000000000, which is cut to 2147483647
  // instead of overflowing.
  int64_t p = static_cast<int64_t>(a) * b;
  if (p > INT32_MAX) return INT32_MAX;
  if (p < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(p);
}

int32_t cmParams::minCycleDelay(int32_t configured, bool* replaced) {
  bool r = configured < 0;
  if (replaced) *replaced = r;
  return r ? 0 : configured;
}

int32_t cmParams::rescanQueueInterval(int32_t configured, int32_t min_delay, bool* replaced) {
  if (min_delay < 0) min_delay = 0;
  // A value equal to the delay is kept: with a delay of 10, 9 becomes 30 and 10 stays.
  bool r = configured < min_delay;
  if (replaced) *replaced = r;
  return r ? saturatedProduct(3, min_delay) : configured;
}

int32_t cmParams::parallelHoldInterval(int32_t configured, int32_t min_delay, bool* replaced) {
  if (min_delay < 0) min_delay = 0;
  bool r = configured < min_delay;
  if (replaced) *replaced = r;
  return r ? saturatedProduct(5, min_delay) : configured;
}

int32_t cmParams::toMilliseconds(int32_t seconds, bool* replaced) {
  bool r = false;
  if (seconds < 0) {
    seconds = 0;
    r = true;
  } else if (seconds > MAX_INTERVAL_SECONDS) {
    seconds = MAX_INTERVAL_SECONDS;
    r = true;
  }
  if (replaced) *replaced = r;
  // Cannot overflow after the clamp: 2147483 x 1000 is 2147483000.
  return seconds * 1000;
}
