// The monotonic clock that bounded waits are measured on.
#pragma once

#include <time.h>

#include <cstdint>

// Milliseconds on the monotonic clock.
int64_t monotonic_ms();

// The monotonic time milliseconds from now, as the absolute time of a timed wait.
struct timespec monotonic_deadline(int milliseconds);
