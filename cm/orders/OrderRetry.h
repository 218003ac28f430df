// orders/OrderRetry.h: the pause before the next attempt of an order that is retried:
// the queue's pause, doubled for each further failed attempt, at most max_ms.
#pragma once

#include <cstdint>

inline int orderBackoffMs(int attempt, int queue_delay_ms, int max_ms) {
  int64_t d = queue_delay_ms;
  for (int i = 1; i < attempt && d < max_ms; ++i) d *= 2;
  return static_cast<int>(d < max_ms ? d : max_ms);
}
