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



  // ---- data staging and schedule windows (DstgSchedHelper.cpp, SchedWindow.cpp);
  //      reservations in the model (HardReservations.cpp) and the reservation pass
  //      (HardReservationPass.cpp) ----
  // Reservation windows are [setup time, start + duration). mode 1 means machines are being
  // chosen for a reservation (nothing is entered then). Results of the int operations are
  // the number of their exit point, for the trace.

  // Enters as allocations the windows of the reservations overlapping [from, to]: with an
  // id and occurrence -1 only that reservation; with an occurrence, every reservation but
  // that one's own occurrences from it on. flag 1: the search of a top dog.
  int insert_reservation_virtual_space(long from, long to, string* id, int occurrence, int flag);
  // Each allocation in order gets its virtual space (with setupDelayed, one whose start is
  // before V0 gets V0's time), takes its resources over its span, and enters the resource
  // allocation list and the availability space.
  int addReservationVirtualSpace(const SimpleVector<class ResourceAllocation*>& list, bool setupDelayed);
  // Takes one allocation out of the model (resources, list, availability space, its space
  // when no other allocation starts there); the allocation is not deleted.
  int removeReservationAllocation(class ResourceAllocation* allocation);
  // Takes out and deletes the reservation's allocations (for a recurring one with affected
  // occurrences, those occurrences' only).
  int removeReservationAllocationfromResourcesAllocationList(class cmReservation* r);
  // Sets the reservation's allocations starting from the occurrence aside for a bound step
  // (into removed); active becomes the record in SETUP or ACTIVE, whose real hold is given
  // back for the step's try.
  int removeReservationVirtualSpace(class cmReservation* r, int occurrence, SimpleVector<class ResourceAllocation*>& removed,
                                    class cmReservation*& active);
  // Drops every reservation allocation without the kept mark, and the availability space.
  int clearReservationVirtualSpace();
  // Takes a cancelled reservation out of the model and frees its machines when it is in
  // force now.
  int cancel_reservation(class cmReservation* r);
  // Marks the reservation's machines reserved (status 1) or free (0); other values change
  // nothing. A machine running a not_shared step keeps its exclusive use when freed.
  int change_reserved_machine_status(class cmReservation* r, int status);
  // The reservation's first allocation in the resource allocation list (with that start),
  // or null; the change-list form logs nothing.
  class ReservationAllocation* reservation_in_resource_list(class cmReservation* r);
  class ReservationAllocation* reservation_in_resource_list(class cmReservation* r, long start);
  class ReservationAllocation* reservation_in_change_resource_list(class cmReservation* r, long start);
  // At a pass start: re-enters the kept allocations (with an id, that reservation's go to
  // the change list instead).
  int recover_alt_resource_reservation_occurrence(string* id);
  // Enters the reservations that can interfere with the step about to be tried and sets
  // the range's end to the step's last interfering space.
  int calculateInterfereTime(cmStep* step, int mode);
  // False (with its reason) when a firmly bound step would outlast its reservation.
  bool stepWCLLessThanReservationDuration(cmStep* step, int mode);
  // Bracket the scheduling of a step bound to a reservation.
  int reservation_prepare_schedule_step(cmStep* step, class cmReservation* r, SimpleVector<class ResourceAllocation*>& removed,
                                        class cmReservation*& active);
  int reservation_post_schedule_step(SimpleVector<class ResourceAllocation*>& removed, class cmReservation*& active);
  // Whether the reservation has reached the occurrence the step belongs to.
  bool arrivedOccurrenceDispatchingTime(cmStep* step, class cmReservation* r);
  // The reservation allocations set aside while a reservation is being changed.
  SimpleVector<class ResourceAllocation*> reservation_change_list{0, 5};

  // The reservation pass: decides the bound steps of each active reservation inside it,
  // cancels an idle REMOVE_ON_IDLE reservation and shares a SHARED one with no waiting
  // step. True when one was removed or shared.
  bool do_dispatching_reservation(time_t& deadline);
};
