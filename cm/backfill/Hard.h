// backfill/Hard.h: the backfill scheduler. One pass per negotiator cycle starts the steps
// that fit now, gives the first steps that do not a reserved future start (top dogs) and
// fills the idle machines around them with smaller steps. Its resource-time model (virtual
// spaces, consumers, the availability space, top dogs, reservation and window allocations)
// is its own state, changed by the negotiation thread inside "serverpath" and "Update Queues".
#pragma once

#include <cstdint>

#include "cm/dispatch/Scheduler.h"

class cmMachine;
class cmStep;

class Hard : public Scheduler {
 public:
  Hard();
  ~Hard() override;

  // The maker the program installs for the backfill kind (Scheduler::installKind).
  static Scheduler* make();

  // ---- the pass (HardPass.cpp, HardInit.cpp, HardStep.cpp, HardPost.cpp) ----
  void do_dispatching() override;



  // ---- not-running reasons and start-class checks (HardReasons.cpp, HardStartClass.cpp) ----



  // ---- virtual assignment and top dogs (HardAssign.cpp, TopDog.cpp) ----



  // ---- virtual spaces, consumers, the availability space, reservations in the model
  //      (HardSpaces.cpp, ClusterAvailabilityVSpace.cpp, HardReservations.cpp) ----



  // ---- step scheduling entry, host list, task geometry (HardScheduleStep.cpp,
  //      HardHostlist.cpp, HardTaskGeometry.cpp) ----



  // ---- node-by-node, packing, blocking selection, node preference, grouping
  //      (HardSelect.cpp, HardPacking.cpp, HardBlocking.cpp, HardNodes.cpp) ----



  // ---- data staging and schedule windows (DstgSchedHelper.cpp, SchedWindow.cpp) ----



};
