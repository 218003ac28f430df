// ScaledNumber: a 64-bit amount written with a binary unit prefix for messages
// ("1.50 GB", "512 B", "20 K" for a count), and read back from a configuration value.
#pragma once

#include <cstdint>
#include <string>

class ScaledNumber {
 public:
  explicit ScaledNumber(int64_t value = 0) : _value(value) {}

  // The unit after the prefix: "B" gives B, KB, MB ...; "" gives plain numbers, K, M ...
  void createUnitLabels(const char* unit) { _unit = unit ? unit : ""; }
  void set(int64_t value) { _value = value; }
  int64_t value() const { return _value; }
  // The amount with the largest prefix that keeps it at least 1, two decimals when scaled.
  std::string format() const;

  // Reads a number with an optional prefix (K, M, G, T, P, each 1024 times the one before;
  // a trailing B is allowed; any case): true with out set, false for anything else (a sign,
  // a fraction, trailing text, or a value beyond 64 bits).
  static bool parse(const std::string& text, int64_t& out);

 private:
  int64_t _value;
  std::string _unit;
};
