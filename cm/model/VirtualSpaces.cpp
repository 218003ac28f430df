#include "cm/model/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces()
    : _times(0, 5), _order(0, 5), _free_slots(0, 5), _first(0), _last(0), _count(1) {
  _times[0] = 0;
  _order[0] = 0;
}

void VirtualSpaces::reset(int32_t t) {
  _times.resize(0);
  _order.resize(0);
  _free_slots.resize(0);
  _times[0] = t;
  _order[0] = 0;
  _count = 1;
  _first = 0;
  _last = 0;
}

VirtualSpaces* virtual_spaces() {
  static VirtualSpaces spaces;
  return &spaces;
}
