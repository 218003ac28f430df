// cmStep's scale-across members: its data and the wait for the clusters' arrival answers.
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/StepVars.h"

// Needs initializeScaleAcrossStepData to have run on a step with the SCALE_ACROSS flag; without
// the flag there is no data to return.
ScaleAcrossStepData& cmStep::getScaleAcross() {
  VT_ASSERT(_scale_across_step_data != nullptr, "_scale_across_step_data");
  return *_scale_across_step_data;
}

// May be called again: existing data is kept, and with it the arrival states it holds.
void cmStep::initializeScaleAcrossStepData() {
  if ((stepVars().flags() & StepVars::SCALE_ACROSS) && _scale_across_step_data == nullptr)
    _scale_across_step_data = new ScaleAcrossStepData(this);
}

void cmStep::waitForDistribute() {
  ScaleAcrossClusterStates& states = getScaleAcross().arrivalStates();
  for (;;) {
    // Tested before the first wait, so the call does not block when the answers are already in. A
    // wake-up with the timer still running comes back here to test again.
    if (!states.isPending()) {
      dprintfx(D_SCALE_ACROSS, "SA: Distribute: step %s all StepArrived responses received\n", id().c_str());
      break;
    }
    states.wait();
    if (!states.timerRunning()) {
      dprintfx(D_SCALE_ACROSS, "SA: Distribute: step %s timeout waiting for StepArrived\n", id().c_str());
      states.timeout();
      break;
    }
  }
  // Both ways out of the loop end here, so the timer and the event are reset after a timeout too.
  states.cancelTimer();
  states.clearEvent();
  dprintfx(D_SCALE_ACROSS, "SA: Distribute: step %s is ready\n", id().c_str());
}

// Collects the clusters that are RECEIVED in both the arrival states and the given cycle, in the
// cycle's order. They are appended to out, which is not cleared first. Arrived A and B with a
// cycle of B, C, A adds B, A.
void cmStep::getScaleAcrossActiveSynchronizedClusters(ScaleAcrossClusterStates& cycle, std::vector<VtMCluster*>& out) {
  static const char* const who =
      "void cmStep::getScaleAcrossActiveSynchronizedClusters(ScaleAcrossClusterStates&, std::vector<VtMCluster*>&)";
  // The first set is copied so that its lock can be released before the cycle's lock is taken; the
  // two are not held together.
  std::vector<VtMCluster*> arrived;
  ScaleAcrossClusterStates& states = getScaleAcross().arrivalStates();
  vt_lock_read(who, _scale_across_lock, "_scale_across_lock");
  for (int i = 0; i < states.count(); ++i)
    if (states.entry(i)->state() == RECEIVED) arrived.push_back(states.entry(i)->cluster());
  vt_unlock(who, _scale_across_lock, "_scale_across_lock");
  vt_lock_read(who, cycle.lock(), "_scale_across_lock");
  for (int i = 0; i < cycle.count(); ++i) {
    StepCluster* e = cycle.entry(i);
    if (e->state() != RECEIVED) continue;
    for (VtMCluster* a : arrived)
      if (a == e->cluster()) {
        out.push_back(a);
        break;
      }
  }
  vt_unlock(who, cycle.lock(), "_scale_across_lock");
}
