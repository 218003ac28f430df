// preempt/JobStartPullOut.cpp: a starter that no longer waits leaves the coordinator: its
// extra virtual resources given back, its preempted victims dropped, then its dispatch.
#include "cm/preempt/JobStartPreemptCollection.h"

#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptContainers.h"
#include "cm/preempt/PreemptResourcesTracker.h"

void JobStartPreemptCollection::pullOutStartableCMStep(StartingCMStepContainer* starter, cmStep* skip) {
  if (!starter) return;
  // What the starter took beyond its victims' share at registration goes back; the tracker
  // locks the starter's step and its victims' but skip, whose lock the caller holds.
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(starter, skip);
  starter->removePreemptSuccessDirectDependencies();
  if (cmStep* step = starter->step) {
    step->_preempt_wait_list.clear();
    step->_wait_list_open = 1;
  }
}

void JobStartPreemptCollection::startStartableCMStep(StartingPosition position, cmStep* skip) {
  if (position == _starting.end()) return;
  pullOutStartableCMStep(*position, skip);
  dispatchStartableCMStep(position);
}
