/*
 * Turns a 64-bit amount into text with a 1024-based prefix, and reads such text back as a whole
 * number. Both directions index the same prefix table, where entry k stands for 1024 to the power
 * k + 1.
 */
#include "core/ScaledNumber.h"

#include <cctype>
#include <cstdio>

namespace {
const char kPrefixes[] = {'K', 'M', 'G', 'T', 'P', 'E'};
}

std::string ScaledNumber::format() const {
  char buf[64];
  int64_t v = _value;
  // Negating in unsigned arithmetic gives INT64_MIN its magnitude, 2^63, where a signed negation
  // would overflow.
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (mag < 1024) {
    snprintf(buf, sizeof buf, "%lld%s%s", static_cast<long long>(v), _unit.empty() ? "" : " ",
             _unit.c_str());
    return buf;
  }
  double d = static_cast<double>(mag);
  int i = -1;
  // 1536 is divided once, giving 1.5 and i = 0, hence "1.50 K". The early return for amounts below
  // 1024 guarantees one pass, so i is never -1 afterwards.
  while (d >= 1024.0 && i + 1 < static_cast<int>(sizeof kPrefixes)) {
    d /= 1024.0;
    ++i;
  }
  snprintf(buf, sizeof buf, "%s%.2f %c%s", v < 0 ? "-" : "", d, kPrefixes[i], _unit.c_str());
  return buf;
}

bool ScaledNumber::parse(const std::string& text, int64_t& out) {
  size_t i = 0, n = text.size();
  while (i < n && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i == n || !isdigit(static_cast<unsigned char>(text[i]))) return false;
  uint64_t v = 0;
  for (; i < n && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tests for overflow before multiplying, so v never wraps.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  while (i < n && isspace(static_cast<unsigned char>(text[i]))) ++i;
  int shift = 0;
  if (i < n) {
    char c = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    // Only the first five prefixes are read; E is left as trailing text and refused.
    for (int k = 0; k < 5; ++k)
      if (c == kPrefixes[k]) {
        shift = 10 * (k + 1);
        ++i;
        break;
      }
  }
  if (i < n && toupper(static_cast<unsigned char>(text[i])) == 'B') ++i;
  while (i < n && isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i != n) return false;
  // For P the shift is 50 and the bound 8191, so 8192P is refused before the shift could overflow.
  if (shift && v > (static_cast<uint64_t>(INT64_MAX) >> shift)) return false;
  v <<= shift;
  if (v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = static_cast<int64_t>(v);
  return true;
}
