/*
 * Parses a shape text such as "2x2x4" in one pass, one count per turn of the loop, and empties
 * dims on each failing path.
 */
#include "model/KtDimension.h"

namespace {
constexpr int MAX_DIMENSIONS = 16;
}

int parseDimension(const char* text, std::vector<int32_t>& dims) {
  dims.clear();
  if (!text || !*text) return -1;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') {
      dims.clear();
      return -1;
    }
    int64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p++ - '0');
      // Checked after each digit, so the next multiplication by ten always fits in 64 bits.
      if (v > INT32_MAX) {
        dims.clear();
        return -1;
      }
    }
    if (static_cast<int>(dims.size()) == MAX_DIMENSIONS) {
      dims.clear();
      return -1;
    }
    dims.push_back(static_cast<int32_t>(v));
    if (*p == '\0') return static_cast<int>(dims.size());
    if (*p != 'x' && *p != 'X') {
      dims.clear();
      return -1;
    }
    ++p;
  }
}
