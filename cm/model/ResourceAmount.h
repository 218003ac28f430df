// ResourceAmount: one countable resource of the backfill model, kept now (real) and
// once per virtual space (by slot), with the requirement of the step being tried and
// a connotation: AVAILABLE counts what is free (a need is subtracted and must stay at
// or above a bound; the worst of several spaces is the minimum), USED counts what is
// taken (a need is added and must stay at or below a bound; the worst is the maximum).
// The amount has no lock: its owner's lock guards it.
//
// An amount may follow a generation of deferred copies (VirtualSpaces): a new space's copy
// of the space before it is then logged once instead of made in every amount, and each
// follower takes the copies logged since its last use, in order, before it reads or changes
// a space or its real amount (settle). Nothing else changes a follower in between, so every
// read sees what the copies made at once would have left.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "core/string.h"
#include "cm/model/VirtualSpaces.h"
#include "core/SimpleVector.h"

enum _amount_connotation { AVAILABLE = 0, USED = 1 };

// The amounts of a ResourceAmount by storage slot, 0 where none was stored. The first
// kInline (48 bytes of them) are kept in the amount itself, so that reading, moving or
// copying an amount in the first spaces touches no memory of its own (a pass mostly works
// in its first spaces, and each top dog's new space copies every amount); the others in a
// vector, grown with zeros when a slot past it is written.
template <class T>
class SlotAmounts {
 public:
  static constexpr int32_t kInline = static_cast<int32_t>(48 / sizeof(T) > 0 ? 48 / sizeof(T) : 1);

  T& operator[](int32_t slot) {
    if (slot < kInline) return _inline[slot];
    const size_t i = static_cast<size_t>(slot - kInline);
    if (i >= _more.size()) _more.resize(i + 1, T(0));
    return _more[i];
  }
  T get(int32_t slot) const {
    if (slot < kInline) return _inline[slot];
    const size_t i = static_cast<size_t>(slot - kInline);
    return i < _more.size() ? _more[i] : T(0);
  }

 private:
  T _inline[kInline] = {};
  std::vector<T> _more;
};

template <class T>
class ResourceAmount {
 public:
  explicit ResourceAmount(_amount_connotation c = USED)
      : _spaces(virtual_spaces()), _real(0), _requirement(0), _connotation(c), _copy_seen(_spaces->copyEnd()) {}
  // A copy holds the amounts the original reads and follows no generation.
  ResourceAmount(const ResourceAmount& o)
      : _spaces(o._spaces), _real(o._real), _requirement(o._requirement), _connotation(o._connotation) {
    o.settle();
    _amounts = o._amounts;
    _copy_seen = _spaces->copyEnd();
  }
  virtual ~ResourceAmount() {}

  // Takes the other's amounts; keeps its own generation.
  virtual ResourceAmount& operator=(const ResourceAmount& o) {
    if (this != &o) {
      o.settle();
      _spaces = o._spaces;
      _real = o._real;
      _requirement = o._requirement;
      _connotation = o._connotation;
      _amounts = o._amounts;
      _copy_seen = _spaces->copyEnd();
    }
    return *this;
  }

  // ---- deferred copies ----
  // Takes the copies logged since its last use (a no-op unless one was logged). An amount
  // that never followed a generation writes nothing here, so its reads stay reads.
  void settle() const {
    if (_copy_gen != 0 && _copy_seen != _spaces->copyEnd()) catchUp();
  }
  // From now on follows the open generation (none open: follows nothing).
  void followCopies() {
    settle();
    _copy_seen = _spaces->copyEnd();
    _copy_gen = _spaces->copyGeneration();
  }
  bool followsCopies() const { return _copy_gen != 0 && _copy_gen == _spaces->copyGeneration(); }

  // "cVS:<first> Real:<real> Req:<req>" then " V<slot>:<amount>" for every space.
  virtual operator string() const { return string(text().c_str()); }
  std::string text() const {
    settle();
    std::string s = "cVS:" + std::to_string(_spaces->first()) + " Real:" + std::to_string(_real) +
                    " Req:" + std::to_string(_requirement);
    for (int32_t i = 0; i < _spaces->count(); ++i) {
      int32_t slot = _spaces->slot(i);
      s += " V" + std::to_string(slot) + ":" + std::to_string(_amounts.get(slot));
    }
    return s;
  }

  virtual bool testVirtual(const T& need, const T& bound) const {
    int32_t failing;
    return testVirtual(need, bound, failing);
  }

  virtual bool testVirtual(const T& need, const T& bound, int32_t& failing) const {
    failing = -1;
    const int32_t first = _spaces->first(), last = _spaces->last();
    T v = at(first);
    if (!fits(v, need, bound)) {
      failing = first;
      return false;
    }
    for (int32_t k = first + 1; k <= last; ++k) {
      v = boundByAmountConnotation(v, at(k));
      if (!fits(v, need, bound)) {
        failing = k;
        return false;
      }
    }
    return true;
  }

  virtual T getReal() const { return _real; }
  virtual T getVirtual() const {
    const int32_t first = _spaces->first(), last = _spaces->last();
    return first == last ? at(first) : getVirtual(first, last);
  }
  virtual T getVirtual(const int32_t& space) const { return at(space); }
  virtual T getVirtual(const int32_t& from, const int32_t& to) const {
    T v = at(from);
    for (int32_t k = from + 1; k <= to; ++k) v = boundByAmountConnotation(v, at(k));
    return v;
  }

  virtual T getBoundedAmountRequirement() {
    if constexpr (std::is_signed_v<T>) return _requirement < 0 ? T(0) : _requirement;
    return _requirement;
  }
  virtual T getAmountRequirement() { return _requirement; }

  virtual void increaseReal(const T& x) { increaseReal(x, _spaces->last()); }
  virtual void increaseReal(const T& x, const int32_t& upto) {
    settle();
    _real = add(_real, x);
    for (int32_t i = 0; i <= upto; ++i) at(i) = add(at(i), x);
  }
  virtual void decreaseReal(const T& x) { decreaseReal(x, _spaces->last()); }
  // An unsigned amount never wraps below zero: real and each space lose at most what
  // they hold.
  virtual void decreaseReal(const T& x, const int32_t& upto) {
    settle();
    _real = sub(_real, x);
    for (int32_t i = 0; i <= upto; ++i) at(i) = sub(at(i), x);
  }
  virtual void setReal(const T& x) { setReal(x, _spaces->last()); }
  virtual void setReal(const T& x, const int32_t& upto) {
    settle();
    _real = x;
    for (int32_t i = 0; i <= upto; ++i) at(i) = x;
  }

  virtual void increaseVirtual(const T& x) { increaseVirtual(x, _spaces->first(), _spaces->last()); }
  virtual void increaseVirtual(const T& x, const int32_t& from, const int32_t& to) {
    for (int32_t i = from; i <= to; ++i) at(i) = add(at(i), x);
  }
  virtual void decreaseVirtual(const T& x) { decreaseVirtual(x, _spaces->first(), _spaces->last()); }
  virtual void decreaseVirtual(const T& x, const int32_t& from, const int32_t& to) {
    for (int32_t i = from; i <= to; ++i) at(i) = sub(at(i), x);
  }
  virtual void resetVirtual(const int32_t& space) { at(space) = space == 0 ? _real : at(space - 1); }

  virtual void increaseVirtualResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (_connotation == AVAILABLE) increaseVirtual(r);
    else decreaseVirtual(r);
  }
  virtual void decreaseVirtualResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (_connotation == AVAILABLE) decreaseVirtual(r);
    else increaseVirtual(r);
  }
  virtual void increaseRealResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (_connotation == AVAILABLE) increaseReal(r);
    else decreaseReal(r);
  }
  virtual void decreaseRealResourcesByRequirements() {
    T r = getBoundedAmountRequirement();
    if (_connotation == AVAILABLE) decreaseReal(r);
    else increaseReal(r);
  }

  virtual void resetRequirement() { _requirement = 0; }
  virtual void increaseRequirement(const T& x) { _requirement = add(_requirement, x); }
  virtual void decreaseRequirement(const T& x) {
    // The requirement may go negative (a signed one counts as 0 then); an unsigned one
    // keeps its modular form, which ResourceAmountUnsigned reads as signed.
    if constexpr (std::is_signed_v<T>) _requirement = sub(_requirement, x);
    else _requirement -= x;
  }
  virtual void setAmountConnotation(_amount_connotation c) { _connotation = c; }
  virtual T boundByAmountConnotation(const T& a, const T& b) const {
    if (_connotation == USED) return b > a ? b : a;
    return b < a ? b : a;
  }

 protected:
  // Amount of space index i, stored at its slot.
  T& at(int32_t i) {
    settle();
    return _amounts[_spaces->slot(i)];
  }
  T at(int32_t i) const {
    settle();
    return _amounts.get(_spaces->slot(i));
  }
  static T clamped(const T& x, const T& have) { return x < have ? x : have; }
  // Sums and differences that saturate instead of wrapping: a signed amount stops at its
  // limits, an unsigned one at its maximum and at zero.
  static T add(const T& a, const T& b) {
    T r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return std::numeric_limits<T>::max();
  }
  static T sub(const T& a, const T& b) {
    T r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    if constexpr (std::is_signed_v<T>) return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return T(0);
  }
  // Exact comparisons: an unsigned need larger than what is available never fits.
  bool fits(const T& v, const T& need, const T& bound) const {
    if (_connotation == AVAILABLE) {
      if constexpr (std::is_unsigned_v<T>) return v >= need && v - need >= bound;
      return static_cast<__int128>(v) - need >= bound;   // wide: no signed overflow
    }
    if constexpr (std::is_unsigned_v<T>) return need <= bound && v <= bound - need;
    return static_cast<__int128>(v) + need <= bound;
  }

  VirtualSpaces* _spaces;
  T _real;
  T _requirement;
  _amount_connotation _connotation;
  uint32_t _copy_gen = 0;           // the generation followed, 0: none
  mutable uint32_t _copy_seen = 0;  // the log's end at the last use
  mutable SlotAmounts<T> _amounts;

 private:
  // A follower of the open generation replays the copies since its last use; any other
  // amount has none to take (a generation is closed only after its followers settled).
  __attribute__((noinline)) void catchUp() const {
    const VirtualSpaces& vs = *_spaces;
    const uint32_t end = vs.copyEnd();
    if (_copy_gen != 0 && _copy_gen == vs.copyGeneration()) {
      for (uint32_t p = _copy_seen; p != end; ++p) {
        const VirtualSpaces::DeferredCopy& c = vs.copyAt(p);
        T v = c.source < 0 ? _real : _amounts.get(c.source);
        _amounts[c.slot] = v;
      }
    }
    _copy_seen = end;
  }
};

// Its decrease never takes the real amount below zero, and every space 0..upto loses the
// same clamped amount (a space holding less loses what it holds); the requirement is
// read as signed, a negative one counting as 0.
template <class T, class S>
class ResourceAmountUnsigned : public ResourceAmount<T> {
 public:
  using ResourceAmount<T>::ResourceAmount;
  using ResourceAmount<T>::decreaseReal;

  T getBoundedAmountRequirement() override {
    S r = static_cast<S>(this->_requirement);
    return r < 0 ? T(0) : this->_requirement;
  }
  void decreaseReal(const T& x, const int32_t& upto) override {
    this->settle();
    T take = this->clamped(x, this->_real);
    this->_real -= take;
    for (int32_t i = 0; i <= upto; ++i) this->at(i) = this->sub(this->at(i), take);
  }
};
