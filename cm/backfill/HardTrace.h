// backfill/HardTrace.h: the debug categories of the backfill pass's traces.
#pragma once

#include "log/Printer.h"

// Entry and exit of the pass routines ("...: Entered", "...: Exiting(%d)").
constexpr uint64_t D_PASS_TRACE = D_TIMER;
// Entry and exit of the model's set-up and the start coordinator.
constexpr uint64_t D_INIT_TRACE = D_SCHED_TRACE;
// Detail of the backfill model.
constexpr uint64_t D_MODEL_DETAIL = D_AFFINITY;

#include <cstdarg>

#include "core/string.h"

// printf into the system's string.
inline string hard_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline string hard_format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat_text(fmt, ap);
  va_end(ap);
  return string(s.c_str());
}
