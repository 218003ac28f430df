// A reservation window in the backfill model.
#include "cm/backfill/ReservationAllocation.h"

#include <climits>

#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/reservation/ReservedMachines.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"

// The reservation is referenced before its machine list is read, and each machine is referenced
// before it enters the vector. The vector is a snapshot: the destructor gives back exactly the
// references taken here, even if the reservation's own list has changed since. The start is stored
// as given, and only getStartTime takes the setup lead off.
ReservationAllocation::ReservationAllocation(cmReservation* r, long start, int32_t occ)
    : reservation(r), partition(r->kt_partition), occurrence(occ) {
  r->get_ref("ReservationAllocation");
  start_time = start;
  SimpleVector<cmMachine*> reserved = r->machineList();
  for (int i = 0; i < reserved.size(); ++i) {
    reserved[i]->get_ref("ReservationAllocation");
    machines.push_back(reserved[i]);
  }
}

ReservationAllocation::~ReservationAllocation() {
  for (cmMachine* m : machines) m->rel_ref("ReservationAllocation");
  reservation->rel_ref("ReservationAllocation");
}

long ReservationAllocation::expectedEndTime() {
  // The sum is made in 64 bits so that it can be compared with INT_MAX before it is narrowed: a
  // start of 2147483000 with a duration of 1000 gives 2147484000, which is returned as 2147483647.
  int64_t end = static_cast<int64_t>(start_time) + reservation->duration;
  return end > INT_MAX ? INT_MAX : static_cast<long>(end);
}

long ReservationAllocation::getStartTime() {
  // The lead comes from the reservation's own times and is applied to this window's start, so each
  // occurrence gets the same lead. With a reservation start of 10000 and a setup time of 9400 the
  // lead is 600, and an occurrence at 96400 starts at 95800. A setup time after the start counts
  // as no lead.
  int64_t lead = reservation->start_time - reservation->setup_time;
  if (lead < 0) lead = 0;
  return static_cast<long>(start_time - lead);
}

ResourceUpdatingContainer* ReservationAllocation::createResourceUpdatingContainer() {
  // The end is worked out once, here. The container holds a plain pointer to this allocation,
  // which therefore has to outlive it.
  return new ResourceUpdatingCMReservationContainer(this, expectedEndTime(), false);
}

const char* ReservationAllocation::name() { return reservation->id.c_str(); }

namespace ReservationResources {

namespace {

void lock_all(const std::vector<cmMachine*>& machines, const char* who) {
  for (cmMachine* m : machines) m->writeLock(who);
}

void unlock_all(const std::vector<cmMachine*>& machines, const char* who) {
  for (auto it = machines.rbegin(); it != machines.rend(); ++it) (*it)->unlock(who);
}

// The reservation counter's requirement held at 1.
void hold(cmMachine* m) {
  // Without the reset, the 1 would come on top of whatever requirement the counter still carried.
  m->reservation_use.resetRequirement();
  m->reservation_use.increaseRequirement(1);
}

std::vector<cmMachine*> machines_of(cmReservation* r) {
  std::vector<cmMachine*> v;
  SimpleVector<cmMachine*> reserved = r->machineList();
  for (int i = 0; i < reserved.size(); ++i) v.push_back(reserved[i]);
  return v;
}

void virtual_change(ReservationAllocation* a, bool take) {
  static const char* const who = "ReservationResources::virtual_change";
  if (!a) return;
  VirtualSpaces* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, take ? "BF PR: VR -V%d..%d(%s)\n" : "BF PR: VR +V%d..%d(%s)\n", vs->first(), vs->last(),
           a->name());
  // A partition or an empty range changes nothing, but the trace line above has been written by
  // then. Otherwise every machine is locked before the first counter moves.
  if (a->partition || vs->first() > vs->last()) return;
  lock_all(a->machines, who);
  for (cmMachine* m : a->machines) {
    hold(m);
    if (take)
      m->decreaseVirtualResourcesByRequirements(cmMachine::RESERVED_MACHINE);
    else
      m->increaseVirtualResourcesByRequirements(cmMachine::RESERVED_MACHINE);
  }
  unlock_all(a->machines, who);
}

// Whether the machine's exclusive use is r's own hold (change_reserved_machine_status):
// r holds the machine, no other reservation waits for it, and no not_shared step keeps
// the level there. The caller holds the machine's lock.
bool exclusive_hold_of(cmMachine* m, cmReservation* r) {
  return strcmpx(m->reserved_by.c_str(), r->id.c_str()) == 0 && !m->reservation_handover &&
         !machineRunsNotSharedStep(m);
}

void real_change(cmReservation* r, bool take) {
  static const char* const who = "ReservationResources::real_change";
  VirtualSpaces* vs = virtual_spaces();
  if (!r || vs->last() < 0) return;
  dprintfx(D_NEGOTIATE, take ? "BF PR: VR -R..V%d(%s)\n" : "BF PR: VR +R..V%d(%s)\n", vs->last(), r->id.c_str());
  if (r->kt_partition) return;
  // The real forms take the reservation's present machines, not an allocation's snapshot. One copy
  // serves both locking and unlocking, so the two cover the same machines.
  std::vector<cmMachine*> machines = machines_of(r);
  lock_all(machines, who);
  for (cmMachine* m : machines) {
    hold(m);
    if (take)
      m->reservation_use.decreaseRealResourcesByRequirements();
    else
      m->reservation_use.increaseRealResourcesByRequirements();
    // A reservation in force holds its machine through the exclusive-use level as well:
    // given back while one of its own steps is tried there, taken again afterwards.
    if (!exclusive_hold_of(m, r)) continue;
    // The level is tested before it is moved, so a repeated call does not push it further: giving
    // back at 1 leaves 0 and a second time changes nothing, and taking at 0 leaves 1, not 2.
    if (!take && m->exclusive_use.getReal() >= 1)
      m->exclusive_use.decreaseReal(1);
    else if (take && m->exclusive_use.getReal() <= 0)
      m->exclusive_use.increaseReal(1);
  }
  unlock_all(machines, who);
}

}  // namespace

// Decreasing takes the hold, so that less is left for others, and increasing gives it back.
void decreaseVirtualResourcesWithLockingBy(ReservationAllocation* a) { virtual_change(a, true); }
void increaseVirtualResourcesWithLockingBy(ReservationAllocation* a) { virtual_change(a, false); }
void decreaseRealResourcesWithLockingBy(cmReservation* r) { real_change(r, true); }
void increaseRealResourcesWithLockingBy(cmReservation* r) { real_change(r, false); }

}  // namespace ReservationResources
