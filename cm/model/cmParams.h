// Clamps of the central manager's start-up parameters. Out-of-range values are replaced,
// never refused; each function tells through `replaced` whether it changed the value so
// that the caller can print the always-printed notice.
#pragma once

#include <cstdint>

class cmParams {
 public:
  // Longest interval, in seconds, whose value in milliseconds still fits a 32-bit timer.
  static constexpr int32_t MAX_INTERVAL_SECONDS = INT32_MAX / 1000;

  // A negative minimum cycle delay means no delay.
  static int32_t minCycleDelay(int32_t configured, bool* replaced);
  // Below the minimum cycle delay: 3 x that delay.
  static int32_t rescanQueueInterval(int32_t configured, int32_t min_delay, bool* replaced);
  // Below the minimum cycle delay: 5 x that delay.
  static int32_t parallelHoldInterval(int32_t configured, int32_t min_delay, bool* replaced);
  // Seconds to milliseconds for an interval timer: negative stops the timer (0), values past
  // MAX_INTERVAL_SECONDS are cut to it.
  static int32_t toMilliseconds(int32_t seconds, bool* replaced);
  // The SYSPRIO rebalance timer is woken at once only for an interval above 0.
  static bool wakesRebalance(int32_t seconds) { return seconds > 0; }
  // a x b, saturated to the 32-bit range.
  static int32_t saturatedProduct(int32_t a, int32_t b);
};
