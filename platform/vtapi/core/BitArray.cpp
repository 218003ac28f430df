/*
 * Keeps a set of small integers as bits packed into 32-bit words, growing on set and treating bits
 * outside the size as clear. Bits of the last word past the size are kept zero, and counting and
 * comparing whole words depend on that.
 */
#include "core/BitArray.h"

#include <cstdio>

#include "core/string.h"
#include "core/VtStream.h"

BitVector::BitVector(int size) : _size(0) { resize(size); }

void BitVector::resize(int size) {
  if (size < 0) size = 0;
  // Rounds up to whole words: 33 bits take (33 + 31) / 32 = 2.
  _words.resize((static_cast<size_t>(size) + 31) / 32, 0u);
  // Bits past the new size are cleared, so that growing again shows them clear.
  if (size % 32 && !_words.empty()) _words.back() &= (1u << (size % 32)) - 1u;
  _size = size;
}

void BitVector::set(int i) {
  if (i < 0) return;
  if (i >= _size) resize(i + 1);
  _words[i / 32] |= 1u << (i % 32);
}

void BitVector::clear(int i) {
  if (i < 0 || i >= _size) return;
  _words[i / 32] &= ~(1u << (i % 32));
}

int BitVector::test(int i) const {
  if (i < 0 || i >= _size) return 0;
  return (_words[i / 32] >> (i % 32)) & 1u;
}

int BitVector::count() const {
  int n = 0;
  for (uint32_t w : _words) n += __builtin_popcount(w);
  return n;
}

void BitVector::clear_all() {
  for (uint32_t& w : _words) w = 0;
}

int BitVector::next_set(int from) const {
  for (int i = from < 0 ? 0 : from; i < _size; ++i)
    if (test(i)) return i;
  return -1;
}

// Words that one side lacks count as zero, so sets of different sizes can be equal.
bool operator==(const BitVector& a, const BitVector& b) {
  size_t n = a._words.size() > b._words.size() ? a._words.size() : b._words.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = i < a._words.size() ? a._words[i] : 0u;
    uint32_t y = i < b._words.size() ? b._words[i] : 0u;
    if (x != y) return false;
  }
  return true;
}

BitVector& BitVector::operator|=(const BitVector& o) {
  // Grows first, so that each word of o has a counterpart here.
  if (o._size > _size) resize(o._size);
  for (size_t i = 0; i < o._words.size(); ++i) _words[i] |= o._words[i];
  return *this;
}

BitVector& BitVector::operator&=(const BitVector& o) {
  for (size_t i = 0; i < _words.size(); ++i) _words[i] &= i < o._words.size() ? o._words[i] : 0u;
  return *this;
}

int BitVector::route(VtStream& s) {
  int n = _size;
  if (!s.route(n)) return 0;
  if (s.decoding()) {
    // Checked before allocating, so a refused count leaves the set as it was.
    if (n < 0 || n > MAX_BITS) return 0;
    _words.assign((static_cast<size_t>(n) + 31) / 32, 0u);
    _size = n;
  }
  for (uint32_t& w : _words) {
    unsigned int v = w;
    if (!s.route(v)) return 0;
    w = v;
  }
  // The words read may carry bits past the count; they are cleared to keep the last word's rule.
  if (s.decoding() && _size % 32 && !_words.empty()) _words.back() &= (1u << (_size % 32)) - 1u;
  return 1;
}

// Writes runs of set bits: 0, 1, 2, 3 and 7 give "0-3,7".
string& BitVector::to_string(string& out) const {
  out.clear();
  int i = next_set(0);
  while (i >= 0) {
    int j = i;
    while (test(j + 1)) ++j;
    if (!out.empty()) out += ",";
    out += i;
    if (j > i) {
      out += "-";
      out += j;
    }
    i = next_set(j + 1);
  }
  return out;
}
