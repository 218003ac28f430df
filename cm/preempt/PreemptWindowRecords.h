// preempt/PreemptWindowRecords.h: the adapter windows a step registered to start by
// preemption takes over from the steps it suspends and from its follow steps (preempted
// steps whose windows it uses), recorded on the switch adapters of their machines.
//
// A suspended step keeps its windows allocated; each switch adapter counts the windows of
// suspended steps that are free for others (VtWindowIds' free preempted window count) and
// which preempting step uses how many windows of which suspended step. The cmStep window
// operations (emptyPreemptedStep, removeStartingPreemptingStep, preemptedStepStarted,
// releaseNetwork) read what is recorded here when steps end, start or resume.
//
// A usage counts windows only when it is in user space (its mode is not 0) and names a
// switch network: network id 0 every ready switch adapter of the machine, another id (not
// VtNetworkUsage::ANY_NETWORK) the first switch adapter of that id when it is ready. A step
// takes windows on a machine for tasks = the machine entry's instances x the node's
// initiatorCount(0).
//
// The caller holds the machine locks of the step and of its victims and follow steps (the
// coordinator's registration does), and the victims' and follow steps' step locks. Nothing
// is recorded for a Ketra step (job type 4).
#pragma once

#include <cstdint>
#include <vector>

#include "util/Vector.h"

class cmStep;

class PreemptWindowRecords {
 public:
  // A direct victim of the starter and the tracker method of its preemption
  // (PreemptResourcesTracker::SUSPEND for a suspension, TERMINATE for any other method).
  struct Victim {
    cmStep* step = nullptr;
    int method = 0;
  };

  PreemptWindowRecords() = delete;

  // Suspended steps hand their windows over: the cluster keeps a preempted step's windows
  // counted (PREEMPTION_SUPPORT 3, cmStep::keepsPreemptedWindows).
  static bool adapterPreemptionSupported();

  // An Idle starter. Not final (an immediate start with follow steps): the windows it needs
  // and what it takes from each follow step. Final (after a registration): also what it
  // takes from each direct victim, a terminated victim's own follow steps handed to it.
  // direct is null when the step has no starter registered (final then records nothing).
  // Per adapter the windows freed beyond the need become free preempted windows.
  static void recordPreemptionWindowInfo(cmStep* step, const std::vector<Victim>* direct, Vector<cmStep*>& follow,
                                         bool final);

  // A Preempted starter being resumed: each follow step's windows go back to the free
  // preempted counts; final: the windows of the victims it suspends become free preempted
  // windows it can use, and a terminated victim's windows are not released the ordinary way.
  static void recordPreemptedResumeByPreemption(cmStep* step, const std::vector<Victim>* direct,
                                                Vector<cmStep*>& follow, bool final);
};
