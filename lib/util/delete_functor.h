#pragma once

// delete_functor: deletes the object a pointer points to (through its virtual
// destructor where it has one); null pointers are skipped. Applied with
// std::for_each over a standard container of owned pointers; the caller clears
// the container afterwards, since the slots are not reset.
template <class P>
struct delete_functor {
  void operator()(P p) const {
    if (p != nullptr) delete p;
  }
};
