// How the configurator's modes fail: a VtError thrown by pointer, explained and deleted by
// the mode that catches it (its status 8).
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "log/VtError.h"

[[noreturn]] inline void throwConfiguratorError(const std::string& text) {
  throw new VtError(VtError::ERROR, text);
}

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void throwConfiguratorErrorf(
    const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  throw new VtError(VtError::ERROR, std::string(buf));
}
