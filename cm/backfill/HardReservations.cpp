// Reservations in the backfill model: their windows entered as allocations at their own
// virtual spaces, set aside for a bound step, cleared and cancelled, and the reserved status
// of their machines.
#include <climits>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservedMachines.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/Reservation.h"
#include "sync/Clock.h"

namespace {

// Turns reservation windows into ReservationAllocation objects that take resources out of the
// virtual spaces they cover, and undoes that again. insert_reservation_virtual_space picks the
// windows and hands them to addReservationVirtualSpace, which lowers the resources and files each
// claim in the shared ResourceAllocationList; removeReservationAllocation is the reverse. Around
// the try of a bound step, reservation_prepare_schedule_step takes the reservation's claims out,
// and reservation_post_schedule_step has to follow with the same list and active pointer to put
// them back. Resources raised directly here are raised inside a RangeScope, which narrows the
// shared VirtualSpaces for that work and then restores it.
constexpr uint64_t D_RES = D_RESERVATION;

// A reservation of the step's binding, held for the scope: the current one (for a recurring
// reservation its current occurrence) or the reservation itself.
class HeldReservation {
 public:
  enum Which { CURRENT, OWN };
  // A null step holds nothing. Otherwise the reference that comes with the getter's answer is
  // given back by the destructor, so the pointer from get() must not be used past the scope.
  HeldReservation(cmStep* step, Which which)
      : _r(!step ? nullptr : which == CURRENT ? step->getCurrentReservation() : step->getReservation()) {}
  ~HeldReservation() {
    if (_r) _r->rel_ref("HeldReservation");
  }
  // A copy would release the single reference a second time.
  HeldReservation(const HeldReservation&) = delete;
  HeldReservation& operator=(const HeldReservation&) = delete;
  cmReservation* get() const { return _r; }

 private:
  cmReservation* _r;
};

// The step's binding method (0 none, 4 firm, 8 soft).
int binding_of(cmStep* step) { return step->reservationBindingMethod(); }
// The occurrence index in the step's reservation id, -1 when it names none.
int occurrence_of(cmStep* step) {
  // Starts at -1 so that an id without an index leaves it there; the id part that
  // cut_occurrence_id returns is not needed here.
  int occurrence = -1;
  cut_occurrence_id(step->reservationId(), occurrence);
  return occurrence;
}

// Null for an allocation of another kind. The shared list is walked through this cast, so entries
// that are no reservations are passed over.
ReservationAllocation* as_reservation(ResourceAllocation* a) { return dynamic_cast<ReservationAllocation*>(a); }

// The range set to [first, last] for the scope.
class RangeScope {
 public:
  RangeScope(int first, int last) : _vs(virtual_spaces()), _first(_vs->first()), _last(_vs->last()) {
    _vs->setRange(first, last);
  }
  ~RangeScope() { _vs->setRange(_first, _last); }

 private:
  // Members are initialised in declaration order, so _vs has to stay ahead of _first and _last,
  // which read the old range through it.
  VirtualSpaces* _vs;
  int32_t _first, _last;
};

// Whether the reservation's window [setup, start + duration) overlaps [from, to].
bool overlaps(cmReservation* r, long from, long to) { return !(to <= r->setup_time || from >= r->endTime()); }

// Insertion asks this before it makes an allocation, so that a window already claimed at the same
// start does not lower the resources twice.
bool listed_at(ReservationAllocation* (Hard::*search)(cmReservation*, long), Hard* h, cmReservation* r, long start) {
  return (h->*search)(r, start) != nullptr;
}

}  // namespace

// ---- entering windows ----

int Hard::insert_reservation_virtual_space(long from, long to, string* id, int occurrence, int flag) {
  static const char* const fn = "insert_reservation_virtual_space";
  dprintfx(D_SCHED_TRACE, "insert_reservation_virtual_space: Entered\n");
  dprintfx(D_RES, "%s: start_time:%d, end_time:%d\n", fn, static_cast<int>(from), static_cast<int>(to));
  ReservationPaths* paths = reservation_paths();
  SimpleVector<cmReservation*> all(0, 5);
  BTreeManager<cmReservation, string>::path_t path(0, 5);
  // Held while the windows are picked and given up before addReservationVirtualSpace changes any
  // resources.
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  paths->global_reservation_path.do_scan(
      path,
      [](cmReservation* r, void* list, void*) {
        // One reference for each reservation collected, released after the path is unlocked.
        r->get_ref("insert_reservation_virtual_space");
        static_cast<SimpleVector<cmReservation*>*>(list)->insert(r);
      },
      &all, nullptr);
  bool setupDelayed = false;
  SimpleVector<ResourceAllocation*> added(0, 5);
  for (int i = 0; i < all.size(); ++i) {
    cmReservation* r = all[i];
    bool own = id && strcmpx(r->id.c_str(), id->c_str()) == 0;
    // An id without an occurrence limits the work to that reservation. An id with an occurrence
    // lets the others in as usual and restricts only the named one, further down. A null id takes
    // them all.
    if (id && occurrence == -1 && !own) continue;
    if (!r->recurring) {
      if (own && occurrence >= 0) continue;   // the reservation being changed
      dprintfx(D_RES, "%s: One time reservation status:%s, reservation:%s, start time:%d, end time:%d\n", fn,
               cmReservation::stateName(r->state), r->id.c_str(), static_cast<int>(r->setup_time),
               static_cast<int>(r->endTime()));
      // Touching ends do not overlap: for a window from 100 to 200, a range that starts at 200 or
      // stops at 100 misses it. When from equals to, only windows with that time strictly inside
      // match.
      if (r->state != cmReservation::WAITING || !overlaps(r, from, to)) continue;
      // The setup time has passed but the reservation still waits, so its claim may start before
      // the first virtual space. The flag tells addReservationVirtualSpace to allow for that.
      if (from > r->setup_time) {
        dprintfx(D_RES, "%s: reservation:%s setp up delay start time:%d, current dispatching time:%d\n", fn,
                 r->id.c_str(), static_cast<int>(r->setup_time), static_cast<int>(from));
        setupDelayed = true;
      }
      if (listed_at(&Hard::reservation_in_resource_list, this, r, static_cast<long>(r->start_time))) continue;
      // Occurrence -1 marks a one-time reservation. The start time, not the setup time, is the key
      // under which listed_at finds the claim later.
      auto* a = new ReservationAllocation(r, static_cast<long>(r->start_time), -1);
      dprintfx(D_RES, "%s: insert new ReservationAllocation for one time reservation:%s, start time:%d\n", fn,
               r->id.c_str(), static_cast<int>(r->setup_time));
      added.insert(a);
      continue;
    }
    dprintfx(D_RES, "%s: Recurring reservation:%s\n", fn, r->id.c_str());
    if (r->state == cmReservation::CANCEL || r->state == cmReservation::COMPLETE) continue;
    const RecurringSchedule& sch = r->schedule;
    int first = sch.getFirstIncludeInterruptID(from, r->duration);
    int current = r->current_occurrence_id;
    cmReservation* cur = r->current_occurrence();
    if (flag == 0) {
      dprintfx(D_RES, "%s: startid:%d, current_id:%d\n", fn, first, current);
      // The current occurrence is entered only while it waits. With first and current both 4 and
      // occurrence 4 already in SETUP, the walk begins at 5; if 4 still waits and its window is
      // open at from, it is entered as delayed.
      if (first >= 0 && first == current && cur) {
        if (cur->state != cmReservation::WAITING)
          ++first;
        else if (cur->setup_time < from && cur->endTime() > from)
          setupDelayed = true;
      }
    } else {
      if (cur && first >= 0 && first == current && cur->state != cmReservation::WAITING) ++first;
      // A step back that the other mode does not make: if the schedule answered 5 while occurrence
      // 4 still waits and ends after from, the walk begins at 4. It cannot undo the increment
      // above, which needs a current occurrence that is not waiting.
      if (cur && current >= 0 && first == current + 1 && cur->state == cmReservation::WAITING &&
          cur->endTime() > from)
        first = current;
    }
    int last = sch.getLastInterruptID(to);
    dprintfx(D_RES, "%s: recurring reservation:%s overlap startid:%d, endid:%d\n", fn, r->id.c_str(), first, last);
    // Besides a -1 from the schedule, the increment can leave nothing to do: first 4 moved to 5
    // with last 4 is an empty walk.
    if (first == -1 || last == -1 || first > last) continue;
    for (int k = first; k <= last; ++k) {
      // Of the reservation being changed, only the occurrences before the named one are entered:
      // with first 1, last 5 and occurrence 3, those are 1 and 2.
      if (own && occurrence >= 0 && k >= occurrence) continue;
      if (r->occurrenceCancelled(k)) continue;
      long t = static_cast<long>(sch.timeAtIndex(k));
      dprintfx(D_RES, "%s: current Id:%d\n", fn, k);
      if (t < 0 || listed_at(&Hard::reservation_in_resource_list, this, r, t)) continue;
      auto* a = new ReservationAllocation(r, t, k);
      dprintfx(D_RES, "%s: insert new ReservationAllocation for recurring reservation:%s, start time:%d\n", fn,
               r->id.c_str(), static_cast<int>(t));
      added.insert(a);
    }
  }
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
  for (int i = 0; i < all.size(); ++i) all[i]->rel_ref("insert_reservation_virtual_space");
  if (added.size() > 0) addReservationVirtualSpace(added, setupDelayed);
  dprintfx(D_SCHED_TRACE, "insert_reservation_virtual_space: Exiting(%d)\n", 1);
  return 1;
}

int Hard::addReservationVirtualSpace(const SimpleVector<ResourceAllocation*>& list, bool setupDelayed) {
  static const char* const fn = "addReservationVirtualSpace";
  dprintfx(D_SCHED_TRACE, "addReservationVirtualSpace: Entered\n");
  VirtualSpaces* vs = virtual_spaces();
  for (int i = 0; i < list.size(); ++i) {
    ReservationAllocation* a = as_reservation(list[i]);
    // Fatal here, although the walks over the shared list pass over such entries: a list given to
    // this method may hold reservations only.
    if (!a) {
      char msg[128];
      snprintf(msg, sizeof msg, "No ReservationAllocation in res_alloc_list[%d].", i);
      VT_FATAL(msg);
    }
    long start = a->getStartTime();
    int k;
    // A delayed claim is entered at the first space, since its start lies before it. With time(0)
    // at 1000 and a start of 900 it goes in at 1000, while the allocation keeps 900 and is still
    // found by that start.
    if (setupDelayed && start < vs->time(0)) {
      k = addVirtualSpace(vs->time(0));
      dprintfx(D_RES,
               "%s: Add new VirtualSpace vs(%d) with fake start time, orig start time:%d, insert start time:%d, "
               "reservation id:%s\n",
               fn, k, static_cast<int>(start), vs->time(0), a->name());
    } else {
      k = addVirtualSpace(start);
      if (setupDelayed)
        dprintfx(D_RES, "%s: Add new VirtualSpace vs(%d) start time:%d, reservation id:%s\n", fn, k,
                 static_cast<int>(start), a->name());
    }
    // removeReservationAllocation reads this index back as the first space of the range it
    // restores.
    a->space_index = k;
    dprintfx(D_RES, "%s: Add new VS vs(%d) for reservation %s start time:%d\n", fn, k, a->name(),
             static_cast<int>(start));
    ResourceUpdatingContainer* c = a->createResourceUpdatingContainer();
    c->decreaseVirtualResources();
    ResourceAllocationList::instance().append(a);
    // The container has already lowered the resources at this point. It lives on only if there is
    // an availability object to take it; otherwise it is deleted here.
    if (ClusterAvailabilityVSpace* cas = getClusterAvailabilityVSpace())
      cas->addResourceContainer(c);
    else
      delete c;
  }
  dprintfx(D_SCHED_TRACE, "addReservationVirtualSpace: Exiting(%d)\n", 1);
  return 1;
}

// ---- taking allocations out ----

int Hard::removeReservationAllocation(ResourceAllocation* allocation) {
  dprintfx(D_SCHED_TRACE, "removeReservationAllocation: Entered\n");
  // The allocation is taken out but not deleted. The caller either deletes it or keeps it to enter
  // it again.
  ReservationAllocation* a = as_reservation(allocation);
  if (!a) {
    dprintfx(D_SCHED_TRACE, "removeReservationAllocation: Exiting(%d)\n", 0);
    return 0;
  }
  // Kept in a local because the index is needed after the list removal, when the space itself is
  // tested.
  int k = a->space_index;
  {
    // Raises the resources from the claim's own space to the last one before its expected end. The
    // inner block puts the old range back before the list and the spaces change.
    RangeScope range(k, ResourceUpdatingContainer::lastSpaceBefore(a->expectedEndTime()));
    ReservationResources::increaseVirtualResourcesWithLockingBy(a);
  }
  ResourceAllocationList::instance().remove(a);
  if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current()) {
    // The cast chooses the search by allocation; the same name is also called with a
    // cmReservation, for a reservation in force.
    int i = cas->findCMReservationContainer(static_cast<ResourceAllocation*>(a));
    if (i >= 0) {
      cas->removeResourceContainer(i);
      dprintfx(D_NEGOTIATE, "BF PR: %s (s) removed from CAS\n", a->name());
    } else {
      dprintfx(D_ALWAYS, "ERROR: removeReservationAllocation() did not find %s in CAS.\n", a->name());
    }
  }
  // The allocation is out of the list: its space goes only when no other claim starts there.
  if (isEmptyVirtualSpace(k)) removeVirtualSpace(k);
  // Marks the allocation as holding no space until addReservationVirtualSpace gives it a new one.
  a->space_index = -1;
  dprintfx(D_SCHED_TRACE, "removeReservationAllocation: Exiting(%d)\n", 1);
  return 1;
}

int Hard::removeReservationAllocationfromResourcesAllocationList(cmReservation* r) {
  ResourceAllocationList& list = ResourceAllocationList::instance();
  // An empty affected list means the whole reservation. With occurrences 2 and 3 listed, the claim
  // of occurrence 5 stays; with none listed, every claim of r goes.
  bool only_affected = r->recurring && r->affected_occurrences.size() > 0;
  // Backward, because a removal moves the later entries down. The test against the count in the
  // loop covers a list that has shrunk by more than one entry.
  for (int i = list.count() - 1; i >= 0; --i) {
    if (i >= list.count()) continue;
    ReservationAllocation* a = as_reservation(list[i]);
    if (!a || a->reservation != r) continue;
    if (only_affected && !r->occurrenceAffected(a->occurrence)) continue;
    removeReservationAllocation(a);
    dprintfx(D_RES, "Hard::cancel_reservation: Reservation %s has been canceled from VS and Resource list.\n",
             r->id.c_str());
    // Nothing enters this claim again, so it ends here; removeReservationVirtualSpace hands its
    // claims to the caller instead.
    delete a;
  }
  return 1;
}

int Hard::removeReservationVirtualSpace(cmReservation* r, int occurrence, SimpleVector<ResourceAllocation*>& removed,
                                        cmReservation*& active) {
  dprintfx(D_SCHED_TRACE, "removeReservationVirtualSpace: Entered\n");
  active = nullptr;
  // Claims that start before this time stay. It remains 0 for a one-time reservation or occurrence
  // -1. If the named occurrence starts at 3000, claims at 1000 and 2000 are left alone and those
  // from 3000 on are taken out.
  long threshold = 0;
  if (r->recurring && occurrence != -1) {
    int64_t t = occurrence == r->current_occurrence_id && r->current_occurrence() ? r->current_occurrence()->start_time
                                                                                 : r->schedule.timeAtIndex(occurrence);
    // No start time for this index: the method leaves before any claim is touched, with active
    // null.
    if (t < 0) {
      dprintfx(D_SCHED_TRACE, "removeReservationVirtualSpace: Exiting(%d)\n", 0);
      return 0;
    }
    threshold = static_cast<long>(t);
  }
  // A reservation in one of these two states is undone through the real resources further down,
  // not through a listed claim.
  auto in_force = [](cmReservation* x) { return x->state == cmReservation::SETUP || x->state == cmReservation::ACTIVE; };
  // A one-time reservation or an occurrence object answers for itself; a recurring one answers
  // through its current occurrence, unless the named occurrence is a later one. With current 4 and
  // occurrence 5, the reservation in force keeps its machines.
  if (in_force(r) && (!r->recurring || r->occurrence))
    active = r;
  else if (r->current_occurrence() && in_force(r->current_occurrence()) &&
           (occurrence == -1 || occurrence <= r->current_occurrence_id))
    active = r->current_occurrence();
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int i = list.count() - 1; i >= 0; --i) {
    if (i >= list.count()) continue;
    ReservationAllocation* a = as_reservation(list[i]);
    if (!a || a->reservation != r || a->start_time < threshold) continue;
    removeReservationAllocation(a);
    // Ownership passes to the caller's list, from which reservation_post_schedule_step enters the
    // claims again.
    removed.insert(a);
  }
  if (active) {
    VirtualSpaces* vs = virtual_spaces();
    // Starts at the first space of the caller's range, as a reservation in force has no space
    // index of its own to start from.
    RangeScope range(vs->first(), ResourceUpdatingContainer::lastSpaceBefore(static_cast<long>(active->endTime())));
    ReservationResources::increaseRealResourcesWithLockingBy(active);
    if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current()) {
      int i = cas->findCMReservationContainer(active);
      if (i >= 0) {
        cas->removeResourceContainer(i);
        dprintfx(D_NEGOTIATE, "BF PR: %s (s) removed from CAS.\n", active->id.c_str());
      } else {
        dprintfx(D_ALWAYS, "ERROR: removeReservationVirtualSpace() did not find %s in CAS.\n", active->id.c_str());
      }
    }
    // reservation_post_schedule_step sets this to true again.
    setIncludeFirstOccurrence(active->id, false);
  }
  dprintfx(D_SCHED_TRACE, "removeReservationVirtualSpace: Exiting(%d)\n", 1);
  return 1;
}

int Hard::reservation_prepare_schedule_step(cmStep* step, cmReservation* r, SimpleVector<ResourceAllocation*>& removed,
                                            cmReservation*& active) {
  dprintfx(D_SCHED_TRACE, "reservation_prepare_schedule_step: Entered\n");
  int occurrence = occurrence_of(step);
  // A reservation given by the caller is used whatever the binding. Without one, only a soft bound
  // step falls back to its own. If neither applies, active is left as it was passed in, so the
  // caller has to start it at null.
  if (r) {
    removeReservationVirtualSpace(r, occurrence, removed, active);
  } else if (binding_of(step) == Step::BIND_SOFT) {
    HeldReservation own(step, HeldReservation::OWN);
    if (own.get()) removeReservationVirtualSpace(own.get(), occurrence, removed, active);
  }
  dprintfx(D_SCHED_TRACE, "reservation_prepare_schedule_step: Exiting(%d)\n", 1);
  return 1;
}

int Hard::reservation_post_schedule_step(SimpleVector<ResourceAllocation*>& removed, cmReservation*& active) {
  dprintfx(D_SCHED_TRACE, "reservation_post_schedule_step: Entered\n");
  if (active) {
    VirtualSpaces* vs = virtual_spaces();
    {
      // Has to cover the spaces that removeReservationVirtualSpace raised, so the first space of
      // the range must be the same in both calls.
      RangeScope range(vs->first(), ResourceUpdatingContainer::lastSpaceBefore(static_cast<long>(active->endTime())));
      ReservationResources::decreaseRealResourcesWithLockingBy(active);
    }
    if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current()) {
      // The old container went when the reservation was taken out, so a new one is built, at space
      // 0 because the reservation is already in force. This allocation is not put into the
      // ResourceAllocationList.
      auto* a = new ReservationAllocation(active, static_cast<long>(active->start_time), active->current_occurrence_id);
      a->space_index = 0;
      cas->addResourceContainer(new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
    }
    setIncludeFirstOccurrence(active->id, true);
    // This clears the caller's pointer, as the resize below empties its list, so a second call
    // finds nothing to put back.
    active = nullptr;
  }
  addReservationVirtualSpace(removed, false);
  removed.resize(0);
  dprintfx(D_SCHED_TRACE, "reservation_post_schedule_step: Exiting(%d)\n", 1);
  return 1;
}

int Hard::clearReservationVirtualSpace() {
  dprintfx(D_SCHED_TRACE, "clearReservationVirtualSpace: Entered\n");
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int i = list.count() - 1; i >= 0; --i) {
    if (i >= list.count()) continue;
    ReservationAllocation* a = as_reservation(list[i]);
    // Allocations marked kept stay listed here; recover_alt_resource_reservation_occurrence is
    // where they are entered again.
    if (!a || a->kept) continue;
    removeReservationAllocation(a);
    delete a;
  }
  // Comes last, because each removal above looks up its container in the availability object.
  deleteClusterAvailabilityVSpace();
  dprintfx(D_SCHED_TRACE, "clearReservationVirtualSpace: Exiting(%d)\n", 1);
  return 1;
}

// ---- cancellation and the reserved status of machines ----

int Hard::cancel_reservation(cmReservation* r) {
  static const char* const who = "int Hard::cancel_reservation(cmReservation*)";
  dprintfx(D_SCHED_TRACE, "cancel_reservation: Entered\n");
  // The result is 0 without a reservation, 1 when only listed claims were dealt with, and 2 when
  // the current window was tested too, even if it was not open.
  if (!r) {
    dprintfx(D_SCHED_TRACE, "cancel_reservation: Exiting(%d)\n", 0);
    return 0;
  }
  removeReservationAllocationfromResourcesAllocationList(r);
  cmReservation* rec = r->recurring ? r->current_occurrence() : r;
  // With affected occurrences 5 and 6 and current occurrence 4, the claims of 5 and 6 are gone by
  // now and the machines of 4 stay reserved.
  if (!rec || (r->recurring && r->affected_occurrences.size() > 0 && !r->occurrenceAffected(r->current_occurrence_id))) {
    dprintfx(D_SCHED_TRACE, "cancel_reservation: Exiting(%d)\n", 1);
    return 1;
  }
  long now = Clock::now();
  // The window counts from setup and excludes its end: with setup at 100 and end at 200, time 100
  // frees the machines and time 200 does not.
  if (now >= rec->setup_time && now < rec->endTime()) {
    // From space 0, because an open window already holds its machines at the first space.
    RangeScope range(0, ResourceUpdatingContainer::lastSpaceBefore(static_cast<long>(rec->endTime())));
    dprintfx(D_RES, "Hard::cancel_reservation: Reservation %s has been canceled from active status.\n", r->id.c_str());
    SimpleVector<cmMachine*> reserved = rec->machineList();
    for (int i = 0; i < reserved.size(); ++i) {
      cmMachine* m = reserved[i];
      // Each machine is locked just for its own change, so no two machine locks are held together
      // in this loop.
      m->writeLock(who);
      dprintfx(D_RES, "Hard::cancel_reservation: Change machine:%s status to free.\n", m->name().c_str());
      freeReservedMachine(m);
      m->unlock(who);
    }
  }
  dprintfx(D_SCHED_TRACE, "cancel_reservation: Exiting(%d)\n", 2);
  return 2;
}

int Hard::change_reserved_machine_status(cmReservation* r, int status) {
  static const char* const who = "int Hard::change_reserved_machine_status(cmReservation*, int)";
  dprintfx(D_SCHED_TRACE, "change_reserved_machine_status: Entered\n");
  // A recurring reservation is refused as a whole; the change has to be asked for with one of its
  // occurrences.
  if (!r || (status != 0 && status != 1) || (r->recurring && !r->occurrence)) {
    dprintfx(D_SCHED_TRACE, "change_reserved_machine_status: Exiting(%d)\n", 0);
    return 0;
  }
  // May be null. The range then runs from space 0 to the reservation's own end instead of
  // following the claim.
  ReservationAllocation* a = reservation_in_resource_list(r, static_cast<long>(r->start_time));
  int first = a ? a->space_index : 0;
  long end = a ? a->expectedEndTime() : static_cast<long>(r->endTime());
  {
    RangeScope range(first, ResourceUpdatingContainer::lastSpaceBefore(end));
    SimpleVector<cmMachine*> reserved = r->machineList();
    for (int i = 0; i < reserved.size(); ++i) {
      cmMachine* m = reserved[i];
      m->writeLock(who);
      markReservedMachine(m, r->id, status);
      m->unlock(who);
    }
  }
  if (a) {
    // The machines' status holds the reservation now: its future claim goes (its space only
    // when no other claim starts there).
    removeReservationAllocation(a);
    // The search returned the listed object itself, so this frees the claim and a must not be read
    // afterwards.
    delete a;
  }
  dprintfx(D_SCHED_TRACE, "change_reserved_machine_status: Exiting(%d)\n", 1);
  return 1;
}

// ---- searches ----

ReservationAllocation* Hard::reservation_in_resource_list(cmReservation* r) {
  // Gives the first match in list order. A recurring reservation can have several claims, and the
  // search that also takes a start time tells them apart.
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int i = 0; i < list.count(); ++i) {
    ReservationAllocation* a = as_reservation(list[i]);
    if (a && a->reservation == r) {
      dprintfx(D_RES, "%s: VS already in list, vs(%d), reservation id:%s.\n", "reservation_in_resource_list",
               a->space_index, r->id.c_str());
      return a;
    }
  }
  return nullptr;
}

ReservationAllocation* Hard::reservation_in_resource_list(cmReservation* r, long start) {
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int i = 0; i < list.count(); ++i) {
    ReservationAllocation* a = as_reservation(list[i]);
    if (a && a->reservation == r && a->start_time == start) {
      dprintfx(D_RES, "%s: VS already in list, start time:%d, vs(%d), reservation id:%s.\n",
               "reservation_in_resource_list", static_cast<int>(start), a->space_index, r->id.c_str());
      return a;
    }
  }
  return nullptr;
}

ReservationAllocation* Hard::reservation_in_change_resource_list(cmReservation* r, long start) {
  // Looks through the claims that recover_alt_resource_reservation_occurrence set aside, which are
  // no longer in the shared list.
  for (int i = 0; i < reservation_change_list.size(); ++i) {
    ReservationAllocation* a = as_reservation(reservation_change_list[i]);
    if (a && a->reservation == r && a->start_time == start) return a;
  }
  return nullptr;
}

int Hard::recover_alt_resource_reservation_occurrence(string* id) {
  dprintfx(D_SCHED_TRACE, "recover_alt_resource_reservation_occurence: Entered\n");
  ResourceAllocationList& list = ResourceAllocationList::instance();
  SimpleVector<ResourceAllocation*> collected(0, 5);
  // Everything is collected first and removed in a second loop, so the indexes of the first loop
  // stay valid.
  SimpleVector<ResourceAllocation*> all(0, 5);
  for (int i = 0; i < list.count(); ++i)
    if (ReservationAllocation* a = as_reservation(list[i])) {
      all.insert(a);
      if (!a->kept) continue;
      // The kept claims of the named reservation are set aside for the change and not entered
      // again; those of the others go back through addReservationVirtualSpace.
      if (id && strcmpx(a->reservation->id.c_str(), id->c_str()) == 0)
        reservation_change_list.insert(a);
      else
        collected.insert(a);
    }
  for (int i = 0; i < all.size(); ++i) {
    // Unlike removeReservationAllocation, this raises no resources and removes no space. It fits
    // only where the virtual spaces no longer carry these claims, since the call below lowers the
    // resources afresh.
    list.remove(all[i]);
    // A temporary allocation (a step's try, a top-dog search) ends with the pass before.
    if (!static_cast<ReservationAllocation*>(all[i])->kept) delete all[i];
  }
  addReservationVirtualSpace(collected, false);
  dprintfx(D_SCHED_TRACE, "recover_alt_resource_reservation_occurence: Exiting(%d)\n", 1);
  return 1;
}

// ---- a step about to be tried ----

int Hard::calculateInterfereTime(cmStep* step, int mode) {
  static const char* const fn = "calculateInterfereTime";
  // In this mode no window is entered and the range stays as the caller set it.
  if (mode == 1) return 0;
  VirtualSpaces* vs = virtual_spaces();
  long t = vs->time(vs->first());
  HeldReservation current(step, HeldReservation::CURRENT);
  cmReservation* r = current.get();
  if (r) {
    int occurrence = -1;
    string rid = cut_occurrence_id(step->reservationId(), occurrence);
    int binding = binding_of(step);
    if (binding == Step::BIND_SOFT) {
      dprintfx(D_RES, "%s: step %s soft bind to %s\n", fn, step->id().c_str(), rid.c_str());
      // When the step's id names an occurrence, the reservation's own claims from that occurrence
      // on are left out, so the step competes with the other reservations and with earlier
      // occurrences.
      insert_reservation_virtual_space(t, t + step->expectedWallClockRemaining(), &rid, occurrence, 0);
    } else if (binding == Step::BIND_FIRM) {
      long e = static_cast<long>(r->endTime());
      long l = t + longestWallClockLimit();
      // A firm bound step is held to its reservation's window, so only what follows that window is
      // entered. With t 1000, an end of 3000 and a longest limit of 5000, the range is 3000 to
      // 6000; with a limit of 1500, l is 2500 and nothing is entered.
      if (e >= 1 && l >= 1 && e < l) insert_reservation_virtual_space(e, l, &rid, occurrence, 0);
    } else {
      // A range of a single moment: of the one-time reservations, only those whose window is open
      // around t are entered.
      insert_reservation_virtual_space(t, t, nullptr, -1, 0);
    }
  } else {
    insert_reservation_virtual_space(t, t + step->expectedWallClockRemaining(), nullptr, -1, 0);
  }
  // Done after the insertions, because they add virtual spaces and so affect which space is the
  // last to interfere.
  vs->setRange(vs->first(), computeLastInterferingVirtualSpace(step));
  return 1;
}

bool Hard::stepWCLLessThanReservationDuration(cmStep* step, int mode) {
  // Only a firm binding is checked; a soft bound or unbound step passes whatever its length.
  if (mode == 1 || !(binding_of(step) & Step::BIND_FIRM)) return true;
  HeldReservation current(step, HeldReservation::CURRENT);
  cmReservation* r = current.get();
  if (!r) return true;
  long now = virtual_spaces()->time(0);
  // Measured from the first virtual space. Ending together with the reservation is still a fit:
  // 6000 against 6000 passes, 6001 does not.
  if (step->expectedEndTime(static_cast<int32_t>(now)) <= r->endTime()) return true;
  const char* reason = "Step end time is beyond its reservation's end time.\n";
  dprintfx(D_NEGOTIATE, "RES: Step %s: %s", step->id().c_str(), reason);
  SchedulingReasons::add(string(reason));
  return false;
}

// Answers false only when the current occurrence lies before the one the step's id names. With 5
// expected and 3 current, a step with the recurring mark or a firm binding has to wait, while any
// other goes ahead; from occurrence 5 on, all pass. A null or one-time reservation, or an index of
// -1 on either side, counts as arrived.
bool Hard::arrivedOccurrenceDispatchingTime(cmStep* step, cmReservation* r) {
  dprintfx(D_SCHED_TRACE, "arrivedOccurenceDispatchingTime: Entered\n");
  bool arrived = true;
  if (r && r->recurring) {
    int expected = occurrence_of(step);
    int current = r->current_occurrence_id;
    if (expected >= 0 && current >= 0 && current < expected) {
      if (step->recurringMark()) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d and follow, but now is "
                 "%d.\n",
                 step->id().c_str(), expected, current);
        arrived = false;
      } else if (binding_of(step) == Step::BIND_FIRM) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: do_dispatching does not arrival at correct occurrence(%s). Expected %d, but now is %d.\n",
                 step->id().c_str(), expected, current);
        arrived = false;
      }
    }
  }
  dprintfx(D_SCHED_TRACE, "arrivedOccurenceDispatchingTime: Exiting(%d)\n", arrived ? 1 : 0);
  return arrived;
}
