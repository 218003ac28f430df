#pragma once

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "core/Context.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "core/SimpleVector.h"

// RoutableContainerBase: a standard container (its public base) with a
// virtual route. The base routes nothing and fails; RoutableContainer (values)
// and RoutablePtrContainer (pointers to routable objects) route.
//
// Stream form of both: the element count (XDR int), then each element in index
// order. A count read from a peer that is negative or above
// GenericVector::max_routed_count fails the read before anything is
// allocated; storage then grows with the elements actually read.
template <class Container, class Elem>
class RoutableContainerBase : public Container {
 public:
  using Container::Container;
  RoutableContainerBase() = default;
  virtual ~RoutableContainerBase() {}

  virtual int route(VtStream&) { return 0; }

 protected:
  // Routes the count: the container's size when writing; when reading, the
  // count read, checked against the bound. 1 success, 0 failure.
  int route_count(VtStream& s, int& count) {
    count = static_cast<int>(this->size());
    if (!s.route(count)) return 0;
    return count >= 0 && count <= GenericVector::max_routed_count;
  }

  // Room reserved ahead of reading count elements: never more than a small
  // block beyond what has arrived.
  static size_t reserve_step(int count) { return static_cast<size_t>(std::min(count, 1024)); }
};

// Values in the stream's own form of their type (XDR int for int). A container
// that is read is replaced by the values read.
template <class Container, class Elem>
class RoutableContainer : public RoutableContainerBase<Container, Elem> {
 public:
  using RoutableContainerBase<Container, Elem>::RoutableContainerBase;

  int route(VtStream& s) override {
    if (!s.encoding() && !s.decoding()) return 1;
    int count = 0;
    if (!this->route_count(s, count)) return 0;
    if (s.encoding()) {
      for (Elem& v : *this)
        if (!s.route(v)) return 0;
      return 1;
    }
    this->clear();
    this->reserve(this->reserve_step(count));
    for (int i = 0; i < count; ++i) {
      Elem v{};
      if (!s.route(v)) return 0;
      this->push_back(v);
    }
    return 1;
  }
};

// Pointers to routable objects, each in its element form (a null pointer as
// the null element). Reading appends the objects read to the container, which
// holds one reference on each record; an object of another type than Elem
// fails the read and is freed.
template <class Container, class Elem>
class RoutablePtrContainer : public RoutableContainerBase<Container, Elem> {
  static_assert(std::is_base_of_v<Element, Elem>,
                "a pointer container routes routable objects only");

 public:
  using RoutableContainerBase<Container, Elem>::RoutableContainerBase;

  int route(VtStream& s) override {
    if (!s.encoding() && !s.decoding()) return 1;
    int count = 0;
    if (!this->route_count(s, count)) return 0;
    if (s.encoding()) {
      for (Elem* p : *this) {
        Element* const e = p;
        if (!s.route(e)) return 0;
      }
      return 1;
    }
    this->reserve(this->size() + this->reserve_step(count));
    for (int i = 0; i < count; ++i) {
      this->push_back(nullptr);   // the slot first: nothing to undo if it fails
      Element* e = nullptr;
      if (!Element::route_decode(s, e)) {
        this->pop_back();
        return 0;
      }
      if (e == nullptr) continue;
      Elem* obj = dynamic_cast<Elem*>(e);
      if (obj == nullptr) {
        this->pop_back();
        delete e;
        return 0;
      }
      if constexpr (std::is_base_of_v<Context, Elem>) obj->get_ref(__PRETTY_FUNCTION__);
      this->back() = obj;
    }
    return 1;
  }
};
