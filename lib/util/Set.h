#pragma once

#include <cstdint>
#include <type_traits>

#include "util/UiList.h"

// Set: a UiList of pointers kept in strictly increasing order of the values
// they point to, without two members pointing to equal values. For a pointer
// value type (Set<cmMachine*>) the members are the addresses of the caller's
// slots and the pointers in those slots are compared as unsigned addresses.
template <class T>
class Set : public UiList<T> {
 public:
  typedef typename UiList<T>::cursor_t cursor_t;

  // 1 when x was inserted, 0 when a member already points to an equal value.
  int insert(T* x) {
    cursor_t cur = nullptr;
    T* member = this->next(cur);
    if (member == nullptr) {
      cur = nullptr;
      this->insert_before(x, cur);
      return 1;
    }
    if (less(*member, *x)) {
      while ((member = this->next(cur)) != nullptr && less(*member, *x)) {
      }
      if (member == nullptr) {
        cur = nullptr;
        this->insert_before(x, cur);
        return 1;
      }
    }
    if (!less(*x, *member)) return 0;
    this->insert_before(x, cur);
    return 1;
  }

 private:
  static bool less(const T& a, const T& b) {
    if constexpr (std::is_pointer_v<T>)
      return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
    else
      return a < b;
  }
};
