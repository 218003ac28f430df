// Growable bit sets with a routed form (bit count, then 32-bit words, low bit first).
#pragma once

#include <cstdint>
#include <vector>

class VtStream;
class string;

class BitVector {
 public:
  explicit BitVector(int size = 0);
  virtual ~BitVector() = default;
  BitVector(const BitVector&) = default;
  BitVector& operator=(const BitVector&) = default;

  // Writes or reads the set; a read replaces it. At most MAX_BITS bits are accepted.
  virtual int route(VtStream& s);

  static constexpr int MAX_BITS = 1 << 24;

  void set(int i);            // grows to i + 1 bits when needed
  void clear(int i);          // beyond the size: nothing
  int test(int i) const;      // beyond the size: 0
  int operator[](int i) const { return test(i); }
  int size() const { return _size; }
  int count() const;          // bits set
  void resize(int size);      // new bits are clear
  void clear_all();
  // Lowest set bit at or after `from`, or -1.
  int next_set(int from) const;

  BitVector& operator+=(int i) { set(i); return *this; }
  BitVector& operator-=(int i) { clear(i); return *this; }
  // Membership: == i when bit i is set, != i when it is not.
  bool operator==(int i) const { return test(i) != 0; }
  bool operator!=(int i) const { return test(i) == 0; }
  // Same bits set (sizes may differ). Not members, so that comparing two bit arrays has
  // one candidate in either argument order.
  friend bool operator==(const BitVector& a, const BitVector& b);
  friend bool operator!=(const BitVector& a, const BitVector& b) { return !(a == b); }
  BitVector& operator|=(const BitVector& o);
  BitVector& operator&=(const BitVector& o);

  // "0-3,7" style text of the set bits.
  string& to_string(string& out) const;

 private:
  std::vector<uint32_t> _words;
  int _size;
};

class BitArray : public BitVector {
 public:
  using BitVector::BitVector;
  using BitVector::operator==;
  using BitVector::operator!=;
};
