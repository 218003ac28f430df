#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/string.h"

class VtStream;

// GenericVector: the root through which code that does not know the element
// type reaches a vector's size, routing and storage transfer.
class GenericVector {
 public:
  virtual ~GenericVector() {}
  virtual int size() const = 0;
  // The root routes nothing and succeeds; Vector routes its elements.
  virtual int route(VtStream&) { return 1; }
  // Hands this vector's storage to dst, a vector of the same element type.
  virtual void assign(GenericVector* dst) = 0;

  // Largest element count a vector accepts from a peer; a larger count is
  // refused before anything is allocated.
  static constexpr int max_routed_count = 1 << 20;
};

// Element equality used by find and locate when no comparison is given: ==
// for numbers and pointers, the null-safe text comparison for string.
template <class T>
inline bool vt_elements_equal(const T& a, const T& b) {
  return a == b;
}
inline bool vt_elements_equal(const string& a, const string& b) {
  return strcmpx(a.c_str(), b.c_str()) == 0;
}

// SimpleVector: a contiguous growable array of T held by value.
//
// _increment below 1 makes the vector fixed-size once it has slots; growth
// always at least doubles the capacity. Slots at or past the count keep what
// they last held. The vector never deletes what pointer elements point to.
//
// For Vector (its routed form): replace_storage() is the checked way to size a
// vector that is being read from a peer.
template <class T>
class SimpleVector : public GenericVector {
 public:
  typedef int (*compare_t)(const T&, const T&);

  SimpleVector(int capacity = 0, int increment = 5)
      : _capacity(0), _count(0), _increment(increment), _elements(nullptr) {
    if (capacity > 0) {
      _elements = allocate(capacity);
      _capacity = capacity;
    }
  }

  // A copy keeps the source's capacity, count and increment.
  SimpleVector(const SimpleVector& src)
      : _capacity(0), _count(0), _increment(src._increment), _elements(nullptr) {
    if (src._capacity > 0) {
      std::unique_ptr<T[]> a(allocate(src._capacity));
      for (int i = 0; i < src._count; ++i) a[i] = src._elements[i];
      _elements = a.release();
      _capacity = src._capacity;
      _count = src._count;
    }
  }

  virtual ~SimpleVector() { clear(); }

  // Final, so that a call through any vector reads the count directly.
  int size() const final { return _count; }

  // Sets the count, growing the array when n is not below the capacity.
  // -1 for a negative n and for growth of a fixed-size vector. The new
  // capacity is recorded only once the new array holds the elements.
  int resize(int n) {
    if (n < 0) return -1;
    if (n < _capacity) {
      _count = n;
      return n;
    }
    if (_increment < 1 && _capacity > 0) return -1;
    int64_t cap = 2 * static_cast<int64_t>(_capacity);
    if (n >= cap) cap = static_cast<int64_t>(n) + 1;
    if (cap > INT_MAX) cap = std::max<int64_t>(static_cast<int64_t>(n) + 1, INT_MAX);
    regrow(cap);
    _count = n;
    return n;
  }

  // Growing access: writing at index size() appends. A negative index gives
  // slot 0; a refused growth gives the last slot and leaves the count.
  T& operator[](int i) {
    if (i < 0) {
      if (_capacity == 0) regrow(1);
      return _elements[0];
    }
    // resize refuses only when there is a last slot to fall back on.
    if (i >= _capacity && resize(i) < 0) return _elements[_capacity - 1];
    if (i >= _count) _count = i + 1;
    return _elements[i];
  }

  // Reading access within the capacity; slot 0 otherwise. A vector without
  // slots yields a default element.
  const T& operator[](int i) const {
    if (_capacity == 0) return empty_slot();
    if (i < 0 || i >= _capacity) return _elements[0];
    return _elements[i];
  }

  // Appends value; returns the index it was stored at (the former count).
  int insert(T value) {
    int k = _count;
    (*this)[k] = value;
    return k;
  }

  // Appends other's elements in order (other may be this vector).
  SimpleVector& insert(const SimpleVector& other) {
    int old = size();
    for (int i = other.size() - 1; i >= 0; --i) {
      T v = other[i];
      (*this)[old + i] = v;
    }
    return *this;
  }

  // cmp is called as cmp(value, element) and matches on 0; null uses the
  // element type's equality.
  int find(T value, compare_t cmp = nullptr) const { return locate(value, 0, cmp) >= 0 ? 1 : 0; }

  // 1 when any element of this vector is in other.
  int find(const SimpleVector& other, compare_t cmp = nullptr) const {
    for (int i = 0; i < _count; ++i)
      if (other.find(_elements[i], cmp)) return 1;
    return 0;
  }

  // Index of the first match at or after start, -1 when none.
  int locate(T value, int start, compare_t cmp = nullptr) const {
    if (start < 0) start = 0;
    for (int i = start; i < _count; ++i)
      if (cmp ? cmp(value, _elements[i]) == 0 : vt_elements_equal(_elements[i], value)) return i;
    return -1;
  }

  // Removes slot i keeping the order; -1 for an index outside the count.
  int remove(int i) {
    if (_count < 1 || i < 0 || i >= _count) return -1;
    --_count;
    for (int j = i; j < _count; ++j) _elements[j] = _elements[j + 1];
    return 0;
  }

  // Removes slot i by moving the last element into it.
  int fast_remove(int i) {
    if (_count < 1 || i < 0 || i >= _count) return -1;
    --_count;
    if (i < _count) _elements[i] = _elements[_count];
    return 0;
  }

  // Frees the array; the increment stays, so the vector can grow again.
  void clear() {
    delete[] _elements;
    _elements = nullptr;
    _capacity = 0;
    _count = 0;
  }

  // Moves this vector's storage into dst without copying an element; dst's
  // own elements are destroyed first. A dst of another type is left alone.
  void assign(GenericVector* dst) override {
    SimpleVector* d = dynamic_cast<SimpleVector*>(dst);
    if (d == nullptr || d == this) return;
    d->clear();
    d->_capacity = _capacity;
    d->_count = _count;
    d->_increment = _increment;
    d->_elements = _elements;
    _capacity = 0;
    _count = 0;
    _elements = nullptr;
  }

  // Deep copy; the new array is complete before the old one is given up, so
  // self-assignment and a failed allocation leave this vector as it was.
  SimpleVector& operator=(const SimpleVector& src) {
    if (&src == this) return *this;
    T* a = nullptr;
    if (src._capacity > 0) {
      std::unique_ptr<T[]> guard(allocate(src._capacity));
      for (int i = 0; i < src._count; ++i) guard[i] = src._elements[i];
      a = guard.release();
    }
    delete[] _elements;
    _elements = a;
    _capacity = src._capacity;
    _count = src._count;
    _increment = src._increment;
    return *this;
  }

  // Sorts with cmp (negative, 0, positive); with unique, keeps the first of
  // every run of equal elements.
  void qsort(int unique, int (*cmp)(const T*, const T*)) {
    if (_count <= 1) return;
    // A merge sort: safe for class elements and for a comparison that is
    // not a strict order.
    std::stable_sort(_elements, _elements + _count,
                     [cmp](const T& a, const T& b) { return cmp(&a, &b) < 0; });
    if (unique) {
      int w = 0;
      for (int r = 1; r < _count; ++r) {
        if (cmp(&_elements[w], &_elements[r]) != 0) {
          ++w;
          if (w < r) _elements[w] = _elements[r];
        }
      }
      _count = w + 1;
    }
  }

 protected:
  // Gives a vector that is being read n default slots in a fresh array (none
  // for 0) and count n. A negative n or one above max_routed_count is
  // refused with -1 before anything is allocated or changed.
  int replace_storage(int n) {
    if (n < 0 || n > max_routed_count) return -1;
    T* a = n > 0 ? allocate(n) : nullptr;
    delete[] _elements;
    _elements = a;
    _capacity = n;
    _count = n;
    return n;
  }

  int32_t _capacity;
  int32_t _count;
  int32_t _increment;
  T* _elements;

 private:
  // An array of n default slots; a size whose bytes cannot be represented
  // fails with the out-of-memory exception instead of allocating less.
  static T* allocate(int64_t n) {
    if (n <= 0 || n > INT_MAX || static_cast<uint64_t>(n) > PTRDIFF_MAX / sizeof(T))
      throw std::bad_alloc();
    return new T[static_cast<size_t>(n)];
  }

  // Moves the elements into a new array of cap slots; the count stays.
  void regrow(int64_t cap) {
    std::unique_ptr<T[]> a(allocate(cap));
    for (int i = 0; i < _count; ++i) a[i] = _elements[i];
    delete[] _elements;
    _elements = a.release();
    _capacity = static_cast<int32_t>(cap);
  }

  static const T& empty_slot() {
    static const T e{};
    return e;
  }
};

// Compares the pointers two element slots hold, as unsigned addresses.
template <class P>
int elementCompare(const P* a, const P* b) {
  std::uintptr_t x = reinterpret_cast<std::uintptr_t>(*a);
  std::uintptr_t y = reinterpret_cast<std::uintptr_t>(*b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Replaces dst's contents with copies of src's elements, in order.
template <class T, class U>
void convertToStdVector(const SimpleVector<T>& src, std::vector<U>& dst) {
  dst.clear();
  dst.resize(static_cast<size_t>(src.size()));
  for (int i = 0; i < src.size(); ++i) dst[static_cast<size_t>(i)] = src[i];
}

// Appends value unless an equal element is already there.
template <class T>
void insert_unique(const T& value, std::vector<T>& v) {
  if (std::find(v.begin(), v.end(), value) == v.end()) v.push_back(value);
}

// The texts of list joined by sep into a new C text (malloc'd; the caller frees it). With a
// bound above 0 the text holds at most bound characters: the first entry that would take it
// past the bound is left out with all after it. Null for a null list, or when memory runs
// out.
char* VectorStringToChar4(const SimpleVector<string>* list, const char* sep, int bound);
