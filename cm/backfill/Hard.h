// backfill/Hard.h: the backfill scheduler. One pass per negotiator cycle starts the steps
// that fit now, gives the first steps that do not a reserved future start (top dogs) and
// fills the idle machines around them with smaller steps. Its resource-time model (virtual
// spaces, consumers, the availability space, top dogs, reservation and window allocations)
// is its own state, changed by the negotiation thread inside "serverpath" and "Update Queues".
#pragma once

#include <cstdint>

#include "cm/dispatch/Scheduler.h"

class Accumulator;
class Machine_Allocation;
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



  // ---- node-by-node, packing, blocking selection, node preference
  //      (HardSelect.cpp, HardPacking.cpp, HardBlocking.cpp, HardNodes.cpp); machine
  //      grouping is the model's (cmMachineGroupTable::groupMachine, at every startd
  //      report) ----
  // What a selection routine answers: the solution is complete; none now (a later range of
  // virtual spaces or another network fabric may give one); none, and no other fabric can
  // give one either.
  static constexpr int SELECT_DONE = 0;
  static constexpr int SELECT_NOT_NOW = 1;
  static constexpr int SELECT_NO_FABRIC = -1;
  // Selection modes: an ordinary decision, or machines chosen for a reservation (the
  // reservations' machine index is walked, no overlap test and no resource checks).
  static constexpr int SELECT_FOR_STEP = 0;
  static constexpr int SELECT_FOR_RESERVATION = 1;

  // The selection routines: the step (read-locked by the caller) and the current range of
  // virtual spaces, the solution to fill (its check state made or inherited by the caller),
  // the fabric of this attempt (already in the solution and the adapter checks' global).
  // No host list, no task geometry, blocking word 0: machines node by node, a master
  // machine first when the class needs one, the PREFERENCES held machines before the
  // others.
  int schedule_by_nodes(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);
  // Blocking word 1 (unlimited): the first node's tasks onto the machines with the most
  // free slots first.
  int schedule_by_packing(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);
  // Any other blocking word, the blocking factor: blocks of that many tasks dealt one per
  // machine per sweep, the remainder as one smaller block.
  int schedule_by_blocking(cmStep* step, Accumulator* acc, unsigned long long fabric, int mode);

  // The solution's check state for machine m and node requirement n: -2 m can take no part
  // of the step; -1 checked for n and failed; 1 checked for n and passed; 0 first check of m
  // for n (now marked checked; the caller marks the outcome with markCheck).
  int reuse_check(cmStep* step, Accumulator* acc, int n, cmMachine* m);
  // 0 when every node requirement's run list holds its minInstances machines, else -1.
  int minimum_nodes(cmStep* step, Accumulator* acc);
  // Completes the run lists from the held-back machines: first to every node requirement's
  // minimum (0 when all reached it, else -1), then up to the maximum (in reservation mode
  // not past the step's task limit).
  int preference_nodes(cmStep* step, Accumulator* acc, int mode);

  // ---- the skeleton the selection routines share (HardSelect.cpp, HardSelect.h) ----
  // Every task's resource requirement state of the nodes (or of the first node alone) back
  // to its start before the machines are tried.
  static void resetResourceReqStates(cmStep* step, bool firstNodeOnly);
  // The machine's reservation counter has no room for the step in the current range: the
  // reason "This step cannot run on machine %s because it would overlap with reservation
  // %s\n" is recorded and trace logged with the step and the reason (as in "RES(<routine>):
  // Step %s: %s"); true refuses the machine. Never in reservation mode.
  static bool overlapsReservation(cmStep* step, cmMachine* m, int mode, const char* trace);
  // The step is firmly bound to a reservation that does not hold the machine: "Machine %s
  // is not in reservation %s.\n" is recorded (unless record is false) and trace logged with
  // the reason (as in "RES(<routine>): %s"); true refuses the machine.
  static bool outsideFirmReservation(cmStep* step, cmMachine* m, const char* trace, bool record = true);
  // The outcome of a full check of m for node n: 0 and 1 mark m reusable for n ("Machine %s
  // is marked reusable for step %s.\n"), -2 marks it unusable.
  static void markCheck(cmStep* step, Accumulator* acc, int n, cmMachine* m, int rc);
  // Whether another fabric may help once a routine failed: for every node n the machines
  // reusable for it against required[n] (trace: fmt with node, reusable count, required);
  // one short logs "\tNo need to try next fabric.\n" and gives SELECT_NO_FABRIC, else
  // SELECT_NOT_NOW.
  static int fabricTest(cmStep* step, Accumulator* acc, int nodes, const int* required, const char* fmt);
  // The first node's PREFERENCES (as "PREFERENCES = (<text>)", refused when the text does
  // not close) and, for an affinity preference, the allocation's preference level: true
  // when the machine is preferred. A step without either prefers every machine.
  static bool preferredMachine(cmStep* step, cmMachine* m, Machine_Allocation* a);
  // Whether the first node has PREFERENCES or asks for affinity as a preference.
  static bool hasPreferences(cmStep* step);
  static bool affinityPreference(cmStep* step);

  // ---- data staging and schedule windows (DstgSchedHelper.cpp, SchedWindow.cpp) ----



};
