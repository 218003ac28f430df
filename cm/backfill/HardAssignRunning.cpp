// A running step counted again on its machines, through the resource tracker.
#include "cm/backfill/Hard.h"
#include "cm/preempt/PreemptResourcesTracker.h"

bool Hard::countRunningStep(cmStep* step) {
  PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
  PreemptResourcesTracker::decreaseRealResourcesBy(step, PreemptResourcesTracker::ASSIGN_STEP);
  PreemptResourcesTracker::unlockMachinesOf(step);
  return true;
}
