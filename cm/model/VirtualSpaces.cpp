/*
 * Keeps a list of times in order by moving slot numbers in _order, whose first _count entries are
 * live and the rest spare, so that entries can be added, swapped or retired without moving the
 * stored times.
 */
#include "cm/model/VirtualSpaces.h"

VirtualSpaces::VirtualSpaces()
    : _times(0, 5), _order(0, 5), _free_slots(0, 5), _first(0), _last(0), _count(1) {
  _times[0] = 0;
  _order[0] = 0;
}

// Free slots are dropped too, because numbering restarts at 0 and an old number would be given out
// twice.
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

uint32_t VirtualSpaces::openCopies() {
  // 0 means that no copies are open, so a counter that wraps to 0 moves on to 1.
  if (++_copy_last_gen == 0) _copy_last_gen = 1;
  _copy_gen = _copy_last_gen;
  _copies.clear();
  _copy_begin = _copy_end;
  return _copy_gen;
}

void VirtualSpaces::closeCopies() {
  _copy_gen = 0;
  _copies.clear();
  _copy_begin = _copy_end;
}

VirtualSpaces* virtual_spaces() {
  static VirtualSpaces spaces;
  return &spaces;
}

// Returns the new last position; its time is not set here. A spare entry is used first, then a
// free slot. With neither, slots 0 to size - 1 are taken, so size is the next number.
int32_t VirtualSpaces::growLive() {
  while (_order.size() < _count + 1) {
    int32_t slot;
    if (_free_slots.size() > 0) {
      slot = _free_slots[_free_slots.size() - 1];
      _free_slots.resize(_free_slots.size() - 1);
    } else {
      slot = _order.size();
    }
    _order[_order.size()] = slot;
  }
  ++_count;
  return _count - 1;
}

void VirtualSpaces::swap(int32_t i, int32_t j) {
  int32_t s = _order[i];
  _order[i] = _order[j];
  _order[j] = s;
}

// With four live entries 0 1 2 3, taking out position 1 leaves 0 2 3 live and slot 1 as the first
// spare, which growLive takes up next.
void VirtualSpaces::rotateOut(int32_t k) {
  int32_t s = _order[k];
  for (int32_t i = k; i < _count - 1; ++i) _order[i] = _order[i + 1];
  _order[_count - 1] = s;
  --_count;
}

// Live times may be equal but must not fall from one position to the next.
bool VirtualSpaces::consistent() const {
  for (int32_t i = 1; i < _count; ++i) {
    if (time(i) < time(0) || time(i) < time(i - 1)) return false;
  }
  // Every slot named once among the live and spare entries and the free slots.
  SimpleVector<int32_t> seen(0, 8);
  auto mark = [&](int32_t slot) {
    if (slot < 0) return false;
    for (int32_t i = seen.size(); i <= slot; ++i) seen[i] = 0;
    if (seen[slot]) return false;
    seen[slot] = 1;
    return true;
  };
  for (int32_t i = 0; i < _order.size(); ++i)
    if (!mark(_order[i])) return false;
  for (int32_t i = 0; i < _free_slots.size(); ++i)
    if (!mark(_free_slots[i])) return false;
  return true;
}
