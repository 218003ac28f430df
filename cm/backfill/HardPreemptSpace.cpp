// The rules by which the preempt availability space takes a consumer into P_s: the state
// classification of running-step members, the tracker method they are counted in, the
// screens of starting steps and the expected ends; and the binary search of a preemption
// attempt over the released P_s.
#include <algorithm>

#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/model/cmStep.h"
#include "cm/queues/PreemptClassRec.h"
#include "model/StepVars.h"

ClusterAvailabilityPreemptSpace::Candidate ClusterAvailabilityPreemptSpace::classifyRunningState(int state,
                                                                                                bool onToBePreempted,
                                                                                                bool preemptPending) {
  switch (state) {
    case Step::PENDING:
    case Step::RUNNING:
      return RUNNING;
    case Step::STARTING:
    case Step::RESUME_PENDING:
      return onToBePreempted ? ON_PREEMPT_LIST : RUNNING;
    case Step::COMPLETE_PENDING:
    case Step::REJECT_PENDING:
    case Step::REMOVE_PENDING:
    case Step::VACATE_PENDING:
      return preemptPending ? ON_PREEMPT_LIST : TERMINATING;
    default:
      return OTHER_STATE;
  }
}

ClusterAvailabilityPreemptSpace::Method ClusterAvailabilityPreemptSpace::trackerMethodFor(Candidate c,
                                                                                         int ruleMethod) {
  return c == RUNNING && ruleMethod == PreemptClassRec::SUSPEND ? PreemptResourcesTracker::SUSPEND
                                                                : PreemptResourcesTracker::TERMINATE;
}

long ClusterAvailabilityPreemptSpace::startingExpectedEnd(long t0, int64_t wallClockHard) {
  // The limit as 32 bits, as the core library converts it; a sum that wraps below t0 means
  // no end within reach.
  const int64_t limit = wallClockHard > INT32_MAX ? INT32_MAX : (wallClockHard < INT32_MIN ? INT32_MIN : wallClockHard);
  const int64_t end = static_cast<int64_t>(t0) + limit;
  if (end < t0 || end > cmStep::UNLIMITED_TIME) return cmStep::UNLIMITED_TIME;
  return static_cast<long>(end);
}

long ClusterAvailabilityPreemptSpace::runningExpectedEnd(cmStep* step) {
  return cmStep::clampedEnd(static_cast<int64_t>(step->_expected_end_time) + step->_wall_clock_adjustment, 5);
}

const char* ClusterAvailabilityPreemptSpace::startingStepSkip(cmStep* step) {
  const uint32_t flags = step->stepVars().flags();
  if (flags & StepVars::SCALE_ACROSS) return "BF PR: retrieveResourceContainers() skip scale-across step %s\n";
  if (flags & (StepVars::DSTG_IN | StepVars::DSTG_OUT))
    return "BF PR: retrieveResourceContainers() skip data staging-across step %s\n";
  if (step->state() == Step::REMOVE_PENDING) return "BF PR: retrieveResourceContainers() skip remove-pending step %s\n";
  if (step->_preemptable == 0) return "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n";
  if (step->reservationId().length() > 0)
    return "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n";
  return nullptr;
}

int32_t Hard::searchPreemptPrefix(ClusterAvailabilitySpace& space) {
  const int32_t count = space.consumerCount();
  if (count < 2) return count - 1;
  // The lower bound over 0 .. count - 2; count - 1, known good, when none of them is.
  return std::lower_bound(space.iter(0), space.iter(count - 1), 1).index();
}
