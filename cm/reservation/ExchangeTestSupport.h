// Tests of the reservation exchange: the schedd's side of one transaction 131.
#pragma once

#include <functional>

#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Reservation.h"

namespace vt_test {

// After the opening record has been read: sends r as the schedd's whole list (its reference
// is given up) with the list's end marker, then reads the central manager's answer list up
// to its end marker. Each reservation of the answer is shown to each (when given) and
// discarded; the marker's value goes to marker (when given).
inline void schedd_side_of_exchange(VtStream& in, Reservation* r,
                                    const std::function<void(Reservation*)>& each = {},
                                    int* marker = nullptr) {
  in.encode();
  Element* e = r;
  Element::route_decode(in, e);
  r->rel_ref("test");
  Element* end = Element::allocate_int(0);
  Element::route_decode(in, end);
  end->deallocate();
  in.endofrecord(1);
  in.decode();
  if (!in.skiprecord()) return;
  for (int n = 0; n < 10; ++n) {
    Element* got = nullptr;
    if (!Element::route_decode(in, got) || !got) break;
    if (Reservation* x = dynamic_cast<Reservation*>(got)) {
      if (each) each(x);
      Context::discard(got);
      continue;
    }
    if (marker) got->to_int(*marker);
    got->deallocate();
    break;
  }
}

}  // namespace vt_test
