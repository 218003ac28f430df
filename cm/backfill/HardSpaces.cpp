// The backfill scheduler's virtual-space operations: add, move, remove, the emptiness test
// and the last space a step overlaps; the availability space's life in a pass.
#include <ctime>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "log/VtAssert.h"

// Inserts a space at time t and returns its index, or -1 if t lies before V0. The new slot is
// swapped down past later spaces only, so it lands after those with an equal time: with times 0,
// 10, 20 and t = 10 it becomes V2, and the space at 20 becomes V3.
int Hard::addVirtualSpace(long t) {
  VirtualSpaces* vs = virtual_spaces();
  if (t < vs->time(0)) return -1;
  dprintfx(D_SCHED_TRACE, "addVirtualSpace: Entered\n");
  // Called for its effect only: the availability space must exist before the list of spaces grows.
  getClusterAvailabilityVSpace();
  const int32_t r = vs->first();
  int32_t k = vs->growLive();
  // Behind every space at t; index 0 is never passed.
  while (k > 1 && t < vs->time(k - 1)) {
    vs->swap(k - 1, k);
    --k;
  }
  vs->setRange(k, k);
  // Allocations starting at k or later follow their spaces up by one. This has to come before the
  // move, which refuses a space where an allocation starts.
  ResourceAllocationList::instance().shiftFrom(k, 1);
  // The new space starts as an exact copy of the one before it, then moves to t.
  vs->setTime(k, vs->time(k - 1));
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(k);
  int32_t moved = moveVirtualSpace(k, t);
  // The index, the time and the allocations were all settled above, so a refusal here means the
  // spaces or the allocation list are inconsistent.
  if (moved < 0) {
    dprintfx(D_ALWAYS,
             "BF PR: VR tried to add a new virtual space and move it, but encountered a data integrity violation. "
             "Aborting.\n");
    VT_FATAL("virtual space added before V0");
  }
  // The range is left as the single index r, not the caller's former first and last; a caller that
  // needs a wider range must set it again.
  vs->setRange(r, r);
  dprintfx(D_MODEL_DETAIL, "BF PR: VR add  V%d at time %d\n", moved, static_cast<int>(t));
  dprintfx(D_SCHED_TRACE, "addVirtualSpace: Exiting(%d)\n", 1);
  return moved;
}

// Returns the index the space has after the move, which may differ from k, or -1 if refused.
// Callers must go on with the returned index.
int Hard::moveVirtualSpace(int k, long t) {
  VirtualSpaces* vs = virtual_spaces();
  ResourceAllocationList& allocations = ResourceAllocationList::instance();
  if (k < 0 || k >= vs->count()) {
    dprintfx(D_ALWAYS,
             "BF PR: VR ERROR: move V%d to %d failed - virtual space is outside currently allocated range [V%d, V%d]\n", k,
             static_cast<int>(t), 0, vs->count() - 1);
    return -1;
  }
  if (k == 0) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %d failed - virtual space V0 is not allowed to be moved\n", 0,
             static_cast<int>(t));
    return -1;
  }
  // An allocation refers to its starting space by index, so moving that space would silently
  // change the allocation's start.
  if (allocations.anyStartsAt(k)) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %d failed - ResourceAllocation present at this virtual space\n",
             k, static_cast<int>(t));
    return -1;
  }
  if (t < vs->time(0)) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: move V%d to time %d failed - requested time is before now, %d\n", k,
             static_cast<int>(t), vs->time(0));
    return -1;
  }
  dprintfx(D_SCHED_TRACE, "moveVirtualSpace: Entered\n");
  const int32_t f = vs->first(), l = vs->last();
  const long old_time = vs->time(k);
  // The range is narrowed to the moved space, and its first index is read back afterwards to learn
  // where the space ended up.
  vs->setRange(k, k);
  ClusterAvailabilityVSpace* cas = getClusterAvailabilityVSpace();
  int32_t from = cas->computeIndexAtTime(old_time);
  int32_t to = cas->computeIndexAtTime(t);
  // The position is first set to the old time without updating anything, so that the next call
  // accounts just for the stretch between the old time and t.
  cas->setCurrentIndexNoUpdate(cas->iter(from));
  cas->setCurrentIndex(cas->iter(to), t);
  int32_t moved = vs->first();
  // With the fast-path interrupt pending nothing moved: the space keeps its time too, so
  // the times stay in order.
  if (moved != k || !fastPathInterruptPending()) vs->setTime(moved, static_cast<int32_t>(t));
  vs->setRange(f, l);
  dprintfx(D_MODEL_DETAIL, "BF PR: VR move V%d at time %d to V%d at time %d\n", k, static_cast<int>(old_time), moved,
           static_cast<int>(t));
  dprintfx(D_SCHED_TRACE, "moveVirtualSpace: Exiting(%d)\n", 1);
  return moved;
}

// Returns 1 on every path, refusals included. isEmptyVirtualSpace makes the same three tests and
// tells beforehand whether the removal will go ahead.
int Hard::removeVirtualSpace(int k) {
  VirtualSpaces* vs = virtual_spaces();
  ResourceAllocationList& allocations = ResourceAllocationList::instance();
  if (k < 0 || k >= vs->count()) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - virtual space is outside currently allocated range [V%d, V%d]\n",
             k, 0, vs->count() - 1);
    return 1;
  }
  if (k == 0) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - virtual space V0 is not allowed to be removed\n", 0);
    return 1;
  }
  if (allocations.anyStartsAt(k)) {
    dprintfx(D_ALWAYS, "BF PR: VR ERROR: remove V%d failed - ResourceAllocation present at this virtual space\n", k);
    return 1;
  }
  dprintfx(D_SCHED_TRACE, "removeVirtualSpace: Entered\n");
  // Allocations above k drop by one to match the closed gap: one starting at V3 starts at V2 once
  // V2 is gone.
  allocations.shiftAbove(k, -1);
  vs->rotateOut(k);
  dprintfx(D_MODEL_DETAIL, "BF PR: VR remove V%d\n", k);
  dprintfx(D_SCHED_TRACE, "removeVirtualSpace: Exiting(%d)\n", 1);
  return 1;
}

// Only starts count: a space that an allocation from an earlier space runs through is still empty.
// V0 and indexes out of range give false.
bool Hard::isEmptyVirtualSpace(int k) {
  if (k < 1 || k >= virtual_spaces()->count()) return false;
  return !ResourceAllocationList::instance().anyStartsAt(k);
}

// The step is taken to start at the first space of the current range, so the caller sets that
// range beforehand. With spaces at 100, 120 and 200, a start at V0 and 50 seconds remaining, the
// end is 150 and the result V1.
int Hard::computeLastInterferingVirtualSpace(cmStep* step) {
  VirtualSpaces* vs = virtual_spaces();
  long end = cmStep::clampedEnd(vs->time(vs->first()), step->expectedWallClockRemaining());
  int32_t last = ResourceUpdatingContainer::lastSpaceBefore(end);
  if (dprintf_flag_is_set(D_MODEL_DETAIL))
    dprintfx(D_MODEL_DETAIL, "BF PR: last interfering virtual space for %s end=%d is V%d..%d\n", step->id().c_str(),
             static_cast<int>(end), vs->first(), last);
  return last;
}

// The furthest space over the coscheduled steps, all measured from the same range start; 0 for a
// null job or one without such steps.
int Hard::computeLastInterferingVirtualSpace_coschedule(cmJob* job) {
  int last = 0;
  if (job == nullptr) return last;
  JobStepList::cursor_t cur = nullptr;
  for (cmStep* s = job->getFirstCoscheduleStep(cur); s != nullptr; s = job->getNextCoscheduleStep(cur)) {
    int l = computeLastInterferingVirtualSpace(s);
    if (l > last) last = l;
  }
  return last;
}

ClusterAvailabilityVSpace* Hard::getClusterAvailabilityVSpace() {
  if (ClusterAvailabilityVSpace::_the_space == nullptr) {
    ClusterAvailabilityVSpace* cas = new ClusterAvailabilityVSpace(this);
    // Published before initialize(), so that a call to this getter during initialization finds
    // this object instead of creating a second one.
    ClusterAvailabilityVSpace::_the_space = cas;
    cas->initialize();
    cas_created = ::time(nullptr);
  }
  return ClusterAvailabilityVSpace::_the_space;
}

// The recorded preemption moves go together with the space. Pointers obtained earlier are invalid
// after this; the next getClusterAvailabilityVSpace() builds a new one.
void Hard::deleteClusterAvailabilityVSpace() {
  delete ClusterAvailabilityVSpace::_the_space;
  ClusterAvailabilityVSpace::_the_space = nullptr;
  _preempt_moves.clear();
}
