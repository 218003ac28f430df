#pragma once

#include <cstdint>
#include <type_traits>

#include "core/Element.h"
#include "core/VtStream.h"
#include "core/SimpleVector.h"

// Routing of one vector element in its type's form.
inline int vt_route_vector_element(VtStream& s, int& v) { return s.route(v); }
inline int vt_route_vector_element(VtStream& s, unsigned int& v) { return s.route(v); }
inline int vt_route_vector_element(VtStream& s, unsigned long long& v) {
  int64_t w = static_cast<int64_t>(v);
  if (!vt_linux_xdr_int64_t(s.xdr(), &w)) return 0;
  v = static_cast<unsigned long long>(w);
  return 1;
}
inline int vt_route_vector_element(VtStream& s, string& v) { return s.route(v); }

// Records (routed through the stream's element routing) and classes with a
// route(VtStream&) of their own (bit arrays).
template <class T>
int vt_route_vector_element(VtStream& s, T& v) {
  if constexpr (std::is_pointer_v<T>) {
    static_assert(std::is_base_of_v<Element, std::remove_cv_t<std::remove_pointer_t<T>>>,
                  "a vector of pointers routes routable objects only");
    Element* const e = v;
    return s.route(e);
  } else if constexpr (std::is_base_of_v<Element, T>) {
    return s.route(static_cast<Element&>(v));
  } else {
    return v.route(s);
  }
}

// Vector: the routable growable array. Stream form: count, increment (XDR
// ints), then the elements in index order. A vector that is read is replaced,
// never merged; its capacity becomes the count read.
template <class T>
class Vector : public SimpleVector<T> {
 public:
  Vector(int capacity = 0, int increment = 5) : SimpleVector<T>(capacity, increment) {}

  int route(VtStream& s) override {
    // Freshly read slots of a pointer vector name no object to read into.
    if constexpr (std::is_pointer_v<T>) {
      if (s.decoding()) return 0;
    }
    if (!route_size(s)) return 0;
    for (int i = 0; i < this->_count; ++i)
      if (!vt_route_vector_element(s, this->_elements[i])) return 0;
    return 1;
  }

  // Count and increment. A count read from a peer is bounded and the new
  // array allocated before the old one goes; a negative or too large count
  // is refused with the vector untouched.
  int route_size(VtStream& s) {
    int count = this->_count;
    if (!s.route(count) || count < 0) return 0;
    if (s.decoding() && this->replace_storage(count) < 0) return 0;
    int increment = this->_increment;
    if (!s.route(increment)) return 0;
    this->_increment = increment;
    return 1;
  }
};
