// Consistency checks of the central manager's own queue bookkeeping, and the debug
// categories of the step queues. A failed check reports the source file, the line and
// the message (the step id filled in) and stops the daemon.
#pragma once

#include <cstdint>

#include "log/Printer.h"

constexpr uint64_t D_STEP_INTAKE = 0x8000;           // step construction and intake
constexpr uint64_t D_QUEUE_DETAIL = 0x20000;         // queue placement
constexpr uint64_t D_QUEUE_COUNTS = 0x4000000;       // queue counters and listings
constexpr uint64_t D_INTAKE_DETAIL = 0x800000000ULL; // outbound orders of the intake
constexpr uint64_t D_JOB_NEW = 0x20000000000ULL;     // "@@@ JobNew" lines

[[noreturn]] void queue_fatal(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Stops the daemon with the formatted message unless cond holds.
#define QUEUE_CHECK(cond, ...)                              \
  do {                                                      \
    if (!(cond)) queue_fatal(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)
