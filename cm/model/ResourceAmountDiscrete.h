// ResourceAmountDiscrete: a set of discrete units (CPU numbers) kept now (real), once per
// virtual space (by slot) and as the requirement of the step being tried. No lock: its
// owner's lock guards it.
#pragma once

#include <cstdint>

#include "core/BitArray.h"
#include "cm/model/VirtualSpaces.h"
#include "core/SimpleVector.h"

class ResourceAmountDiscrete {
 public:
  // Real set empty; the set of every slot 0..count-1 empty.
  ResourceAmountDiscrete();

  BitArray& real() { return _real; }
  const BitArray& real() const { return _real; }
  BitArray& requirement() { return _requirement; }
  const BitArray& requirement() const { return _requirement; }
  // The set of space index i, at its slot (a slot not yet stored is added empty).
  BitArray& space(int32_t i);
  // Union of the sets of the current range; a slot not stored adds nothing.
  BitArray usedInRange() const;
  // Widens the real set, the set of every slot 0..count-1 and the requirement to n bits.
  void widen(int n);
  // Applies fn to the set of every space 0..last of the current range.
  template <class F>
  void forSpacesToLast(F fn) {
    for (int32_t i = 0; i <= _spaces->last(); ++i) fn(space(i));
  }
  template <class F>
  void forCurrentRange(F fn) {
    for (int32_t i = _spaces->first(); i <= _spaces->last(); ++i) fn(space(i));
  }
  VirtualSpaces* spaces() const { return _spaces; }

 private:
  VirtualSpaces* _spaces;
  BitArray _real;
  SimpleVector<BitArray> _amounts{2, 3};
  BitArray _requirement;
};
