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
  // Writes a solution into the step: its machines (node by node, in solution order; the
  // first is the step's first machine), each node's instances there (the allocation's
  // task count), its CPU usages and its network usages for the solution's fabric. A
  // coscheduled step: every coscheduled step of its job with the solutions of the chain
  // in order. The caller holds the step's lock (read); each change is made under its
  // write lock with the solution's machines locked.
  void virtual_assign_step(cmStep* step, class Accumulator* solution);
  void virtual_assign_single_step(cmStep* step, class Accumulator* solution);
  // Takes back what the assignment wrote: the step's resource usages on its machines and
  // on the floating resources, its nodes' CPU usages and machines, its network usages and
  // per-machine task counts. Harmless on a step that holds nothing.
  void virtual_unassign_step(cmStep* step);
  void virtual_unassign_single_step(cmStep* step);
  // The step's network usages built anew for the fabric.
  void virtual_assign_adapters(cmStep* step, uint64_t fabric);
  // The allocation's CPU usages onto the node's usage of its machine.
  void virtual_assign_cpus_adps(class NodeMachineUsage* usage, class Machine_Allocation* allocation, int instances,
                                int how);
  // Every machine assigned to the step is still on the server path (always true on the
  // scale-across main cluster).
  bool verify_assigned_resources(cmStep* step);
  // Completes the kept start solution's CPU sets and adapters, just before the start
  // order: 0 ok; -1 no solution kept; -2 a required CPU set cannot be had; -3 no free
  // adapter.
  int completeUsageDataForJobStart(cmStep* step);

  // ---- virtual spaces, consumers, the availability space, reservations in the model
  //      (HardSpaces.cpp, ClusterAvailabilityVSpace.cpp, HardReservations.cpp) ----



  // ---- step scheduling entry, host list, task geometry (HardScheduleStep.cpp,
  //      HardHostlist.cpp, HardTaskGeometry.cpp) ----



  // ---- node-by-node, packing, blocking selection, node preference, grouping
  //      (HardSelect.cpp, HardPacking.cpp, HardBlocking.cpp, HardNodes.cpp) ----



  // ---- data staging and schedule windows (DstgSchedHelper.cpp, SchedWindow.cpp) ----



};
