// VirtualSpaces: the process-wide list of virtual spaces of the backfill model.
// Space 0 is now; later spaces are future instants in time order. Per-space amounts
// are stored by slot; `order` maps a space index to its slot, so reordering spaces
// never moves a stored amount. The backfill scheduler changes the list; resource
// amounts read the count, the order map and the current range.
#pragma once

#include <cstdint>
#include <vector>

#include "core/SimpleVector.h"

class VirtualSpaces {
 public:
  VirtualSpaces();

  int32_t count() const { return _count; }
  // Slot of space index i (0 <= i < count()).
  int32_t slot(int32_t i) const { return _order[i]; }
  int32_t first() const { return _first; }
  int32_t last() const { return _last; }
  // Time (seconds since the epoch) of space index i.
  int32_t time(int32_t i) const { return _times[_order[i]]; }

  // The range of spaces every per-space change of a counter applies to.
  void setRange(int32_t first, int32_t last) {
    _first = first;
    _last = last;
  }

  // Back to V0 alone at time t: one live space in slot 0, range [0, 0].
  void reset(int32_t t);

  // The list's mechanics, used by the backfill scheduler's add, move and remove (which
  // also renumber the allocations and move the resources):
  // Sets the time of space index i (stored at its slot).
  void setTime(int32_t i, int32_t t) { _times[_order[i]] = t; }
  // One more live space at the end: the spare slot past the live part, else a slot from
  // the end of the free-slot array, else a new slot. Answers the new index (count-1).
  int32_t growLive();
  // Exchanges the slots of indexes i and j.
  void swap(int32_t i, int32_t j);
  // Takes index k out of the live part: the entries k .. count-1 rotate left by one, so
  // k's slot lands just past the live part as a spare slot; count - 1.
  void rotateOut(int32_t k);
  // Spaces 1 .. count-1 hold times at or after V0's and non-decreasing along the order,
  // and the live and spare entries name distinct slots.
  bool consistent() const;

  // Copies of one slot into another that amounts following the open generation take at
  // their next use (ResourceAmount::settle), in the order logged; source -1 is the real
  // amount. The log is kept by PreemptResourcesTracker while a pass holds the indexes
  // whose members follow it.
  struct DeferredCopy {
    int32_t slot;
    int32_t source;
  };
  uint32_t copyGeneration() const { return _copy_gen; }
  uint32_t copyEnd() const { return _copy_end; }
  const DeferredCopy& copyAt(uint32_t position) const { return _copies[position - _copy_begin]; }
  // A new generation with an empty log (the one open before it is closed).
  uint32_t openCopies();
  void logCopy(int32_t slot, int32_t source) {
    _copies.push_back(DeferredCopy{slot, source});
    ++_copy_end;
  }
  // No generation open; every follower must have settled first.
  void closeCopies();

  // Fields of the list, kept by the backfill scheduler.
  SimpleVector<int32_t> _times;      // time of each storage slot
  SimpleVector<int32_t> _order;      // slot of each space index; past count: spare slots
  SimpleVector<int32_t> _free_slots; // slots for reuse, taken from the end
  int32_t _first;
  int32_t _last;
  int32_t _count;

 private:
  uint32_t _copy_gen = 0;     // the open generation, 0: none
  uint32_t _copy_end = 0;     // copies ever logged
  uint32_t _copy_begin = 0;   // the open generation's first copy
  uint32_t _copy_last_gen = 0;
  std::vector<DeferredCopy> _copies;
};

// The process-wide list.
VirtualSpaces* virtual_spaces();
