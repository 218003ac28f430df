// cmMachine: the machine's side of advance reservations: the reservations that hold it,
// its availability level for a reservation window, the end of its running work and the
// steps of a reservation that run on it.
#include <strings.h>

#include "cm/model/ReservationIndex.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Reservation.h"

namespace {

// A borrowed pointer: nothing here deletes it. It is null until one is installed, and the
// machine's methods handle null by refusing the request or working without a reservation.
ReservationIndex* installed_index = nullptr;

constexpr uint64_t D_RES_PATH = D_RESERVATION | 0x4000000ULL;

// Gives an empty text when no index is installed, so it can be used in any trace line without a
// test of its own.
string rid(cmReservation* r) {
  ReservationIndex* ix = reservation_index();
  return ix ? ix->reservationId(r) : string("");
}

// The reservation id without its occurrence part.
string base_id(const string& id) {
  // Only the text cut_occurrence_id returns is used; the occurrence number it sets is dropped.
  // Under this cut "h.7.r.3" and "h.7.r" both give "h.7.r", which lets a step bound to one
  // occurrence match the whole reservation.
  int occurrence = -1;
  return cut_occurrence_id(id, occurrence);
}

// The machine's write lock, traced with the operation's signature text.
class MachineWriteHold {
 public:
  // Taking the lock in the constructor and giving it up in the destructor covers the early returns
  // of the methods below. The text in who is kept as a pointer and used again at release, so it
  // must outlive the object; the callers pass static literals.
  MachineWriteHold(cmMachine* m, const char* who) : _m(m), _who(who) {
    dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", who, m->name().c_str());
    m->writeLock(who);
    dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", who, m->name().c_str());
  }
  ~MachineWriteHold() {
    _m->unlock(_who);
    dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", _who, _m->name().c_str());
  }
  // A copy would unlock the same machine a second time when it is destroyed.
  MachineWriteHold(const MachineWriteHold&) = delete;
  MachineWriteHold& operator=(const MachineWriteHold&) = delete;

 private:
  cmMachine* _m;
  const char* _who;
};

}  // namespace

ReservationIndex* reservation_index() { return installed_index; }
void installReservationIndex(ReservationIndex* index) { installed_index = index; }

// Orders two reservations by id, or by address while no index is installed. The two orders differ,
// so entries sorted under one can't be relied on to be found under the other: install the index
// before reservations are sorted and keep it until they are gone.
int machine_reservation_compare(void* a, void* b) {
  ReservationIndex* ix = reservation_index();
  if (!ix) return a < b ? -1 : (a > b ? 1 : 0);
  return strcmpx(ix->reservationId(static_cast<cmReservation*>(a)).c_str(),
                 ix->reservationId(static_cast<cmReservation*>(b)).c_str());
}

void cmMachine::addReservation(cmReservation* r) {
  static const char* const who = "void cmMachine::addReservation(cmReservation*)";
  ReservationIndex* ix = reservation_index();
  // The missing index is refused like a null reservation, because without it no reference could be
  // taken for the entry.
  if (!r || !ix) {
    dprintfx(D_RESERVATION, "RES: cmMachine::addReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  MachineWriteHold hold(this, who);
  // The path's own lock covers just the lookup and is given up before the insertion. The machine's
  // write lock, held to the end of the method, is what keeps the lookup and the insertion
  // together.
  reservation_path.lock().pr();
  bool present = reservation_path.find(r) != nullptr;
  reservation_path.lock().v();
  if (present) {
    dprintfx(D_RES_PATH,
             "RES: ATTENTION: cmMachine::addReservation: reservation %s was already enqueued to reservation_path of "
             "machine %s(%s).\n",
             rid(r).c_str(), name().c_str(), "OK");
    return;
  }
  int ok = reservation_path.insert(r);
  // One reference belongs to each entry of the path, so it is taken only when the insertion
  // succeeded. A second add of the same reservation returns above and leaves the count at 1.
  if (ok) ix->holdReservation(r, who);
  dprintfx(D_RES_PATH,
           "RES: cmMachine::addReservation: reservation %s has been enqueued to reservation_path of machine %s(%s).\n",
           rid(r).c_str(), name().c_str(), ok ? "OK" : "FAILED");
}

void cmMachine::removeReservation(cmReservation* r) {
  static const char* const who = "void cmMachine::removeReservation(cmReservation*)";
  ReservationIndex* ix = reservation_index();
  if (!r || !ix) {
    dprintfx(D_RESERVATION, "RES: cmMachine::removeReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  MachineWriteHold hold(this, who);
  reservation_path.lock().pr();
  bool present = reservation_path.find(r) != nullptr;
  reservation_path.lock().v();
  // Returning here keeps the count right: a release without an entry would give up a reference
  // that belongs to someone else.
  if (!present) {
    dprintfx(D_RES_PATH,
             "RES: ATTENTION: cmMachine::removeReservation: reservation %s is not enqueued to reservation_path of "
             "machine %s.\n",
             rid(r).c_str(), name().c_str());
    return;
  }
  int ok = reservation_path.remove(r);
  // The id is fetched before the release, which may give up the last reference; after it r is not
  // touched again, and the trace uses the copy.
  string id = rid(r);
  if (ok) ix->releaseReservation(r, who);
  dprintfx(D_RES_PATH,
           "RES: cmMachine::removeReservation: reservation %s has been dequeued from reservation_path of machine "
           "%s(%s).\n",
           id.c_str(), name().c_str(), ok ? "OK" : "FAILED");
}

void cmMachine::requeueReservation(cmReservation* r) {
  static const char* const who = "void cmMachine::requeueReservation(cmReservation*)";
  ReservationIndex* ix = reservation_index();
  if (!r || !ix) {
    dprintfx(D_RESERVATION, "RES: cmMachine::requeueReservation: machine %s: cm_res==NULL\n", name().c_str());
    return;
  }
  MachineWriteHold hold(this, who);
  // The path's reference moves with the entry: taken out, then put back in order.
  bool found = reservation_path.remove(r) != 0;
  if (found)
    dprintfx(D_RES_PATH,
             "RES: cmMachine::requeueReservation: reservation %s has been dequeued from reservation_path of machine "
             "%s.\n",
             rid(r).c_str(), name().c_str());
  // If the entry was taken out but can't be put back, the path no longer holds the reservation and
  // its reference is given up. If it was not there before, no reference was taken yet and there is
  // nothing to undo.
  if (!reservation_path.insert(r)) {
    if (found) ix->releaseReservation(r, who);
    return;
  }
  // A reservation that was not on the path is simply added, and needs the reference that
  // addReservation would have taken. For one that was found, the count stays as it was.
  if (!found) ix->holdReservation(r, who);
  dprintfx(D_RES_PATH,
           "RES: cmMachine::requeueReservation: reservation %s has been enqueued to reservation_path of machine %s.\n",
           rid(r).c_str(), name().c_str());
}

// Returns a new vector that the caller must delete, with the ids in path order; an empty path
// gives an empty vector, not null. No lock is taken here.
Vector<string>* cmMachine::build_reservation_list() {
  Vector<string>* ids = new Vector<string>(0, 5);
  BT_Path::path_t path(0, 5);
  for (void* p = reservation_path.first(path); p; p = reservation_path.next(path))
    ids->insert(rid(static_cast<cmReservation*>(p)));
  return ids;
}

string cmMachine::getOverlapReservationID(int vspace) const {
  ReservationIndex* ix = reservation_index();
  // Space 0 asks for the active reservation holding this machine by name, a positive number for
  // the reservation of that virtual space, and a negative one names no space and gives an empty
  // id.
  if (vspace < 0 || !ix) return string("");
  if (vspace == 0) return ix->activeReservationHolding(name());
  return ix->reservationInVirtualSpace(vspace);
}

bool cmMachine::runningBoundSteps(const string& reservation_id) {
  static const char* const who = "bool cmMachine::runningBoundSteps(String)";
  MachineWriteHold hold(this, who);
  if (machine_steppath.count() == 0) {
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningBoundSteps: machine %s: There are no running steps on this machine.\n",
             name().c_str());
    return false;
  }
  // Both sides are cut to the base id, so asking for "h.7.r.5" finds a step bound to "h.7.r.2".
  string wanted = base_id(reservation_id);
  BT_Path::path_t path(0, 5);
  for (void* p = machine_steppath.first(path); p; p = machine_steppath.next(path)) {
    cmStep* s = static_cast<cmStep*>(p);
    if (s->reservationId().length() == 0) continue;
    if (strcmpx(base_id(s->reservationId()).c_str(), wanted.c_str()) == 0) {
      dprintfx(D_RESERVATION, "RES: cmMachine::runningBoundSteps: Step %s bound to %s is running on machine %s.\n",
               s->id().c_str(), reservation_id.c_str(), name().c_str());
      return true;
    }
  }
  dprintfx(D_RESERVATION, "RES: cmMachine::runningBoundSteps: No steps bound to %s is running on machine %s.\n",
           reservation_id.c_str(), name().c_str());
  return false;
}

int32_t cmMachine::runningStepsEndtime(StepSubset subset, cmReservation* r) {
  // The result is also left in the member, which each call overwrites. Starting from 0 means that
  // a machine with no step that counts reports 0, which is no later than any window beginning at 0
  // or after.
  latest_end_time = 0;
  ReservationIndex* ix = reservation_index();
  // Without an index neither the id nor the state of r can be asked, so the call goes on as if no
  // reservation was given.
  if (!ix) r = nullptr;
  if (machine_steppath.count() == 0) {
    dprintfx(D_RESERVATION,
             "RES: cmMachine::runningStepsEndtime: machine %s: There are no running steps on this machine.\n",
             name().c_str());
    return 0;
  }
  string own = r ? base_id(ix->reservationId(r)) : string("");
  if (r)
    dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking steps already bound to reservation %s\n",
             own.c_str());
  // In state 0, or with no reservation, preemptable steps may be left out; in any other state they
  // count even for NONPREEMPTABLE_STEPS. A preemptable step ending at 9000 thus gives 0 in state 0
  // and 9000 in state 1.
  bool past_waiting = r && ix->reservationState(r) != 0;
  BT_Path::path_t path(0, 5);
  for (void* p = machine_steppath.first(path); p; p = machine_steppath.next(path)) {
    cmStep* s = static_cast<cmStep*>(p);
    if (r && s->reservationId().length() > 0 && strcmpx(base_id(s->reservationId()).c_str(), own.c_str()) == 0) {
      dprintfx(D_RESERVATION,
               "RES: cmMachine::runningStepsEndtime: skip checking step %s which is bound to this reservation %s.\n",
               s->id().c_str(), own.c_str());
      continue;
    }
    if (subset == NONPREEMPTABLE_STEPS && s->_preemptable != 0 && !past_waiting) {
      dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: skip checking step %s which is preemptable.\n",
               s->id().c_str());
      continue;
    }
    if (s->_expected_end_time > latest_end_time) latest_end_time = s->_expected_end_time;
  }
  dprintfx(D_RESERVATION, "RES: cmMachine::runningStepsEndtime: machine %s: subset = %d latest_end_time = %d\n",
           name().c_str(), static_cast<int>(subset), latest_end_time);
  return latest_end_time;
}

cmMachine::RESPrio cmMachine::availableForReservation(int32_t begin, int32_t end, cmReservation* existing,
                                                      RESPrio who_can_reserve) {
  static const char* const who = "RESPrio cmMachine::availableForReservation(int, int, cmReservation*, RESPrio)";
  ReservationIndex* ix = reservation_index();
  if (!ix) existing = nullptr;
  if (existing && dprintf_flag_is_set(D_RESERVATION))
    dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: existing_res=%s\n",
             ix->reservationId(existing).c_str());
  MachineWriteHold hold(this, who);
  // Set before the first return, so that the member agrees with the returned level on every way
  // out.
  RESprio = RES_NOT_PERMITTED;
  // Set afresh at every gathering: a mark of an earlier reservation's re-selection would
  // put the machine first for any other.
  already_reserved = 0;
  if (!reservationPermitted()) {
    dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: reservation_permitted=False\n",
             name().c_str());
    return RES_NOT_PERMITTED;
  }
  // This mark is separate from the level: it stays set even if the machine turns out busy or held
  // below.
  if (existing && ix->reservationHoldsMachine(existing, index)) {
    dprintfx(D_RESERVATION, "RES: %s: machine %s is already reserved by reservation %s.\n", who, name().c_str(),
             ix->reservationId(existing).c_str());
    already_reserved = 1;
  }
  // Tested before the running steps, so a held machine is RES_HELD even when it has no step at
  // all.
  if (!reservation_use.testVirtual(1, 1)) {
    dprintfx(D_RESERVATION, "RES: cmMachine::availableForReservation: machine %s: Resource status: %s\n",
             name().c_str(), reservation_use.text().c_str());
    dprintfx(D_RESERVATION,
             "RES: cmMachine::availableForReservation: machine %s has overlap reservation in begin_time=%d "
             "end_time=%d\n",
             name().c_str(), begin, end);
    RESprio = RES_HELD;
  } else if (runningStepsEndtime(ALL_STEPS, existing) <= begin) {
    RESprio = RES_FREE;
  } else if (who_can_reserve == RES_ADMIN_ONLY && cmModel::themodel && cmModel::themodel->reservation_priority_high &&
             begin >= runningStepsEndtime(NONPREEMPTABLE_STEPS, existing)) {
    dprintfx(D_RESERVATION,
             "RES: cmMachine::availableForReservation: machine %s: machine can be reserved by VT admin only.\n",
             name().c_str());
    RESprio = RES_ADMIN_ONLY;
  } else {
    dprintfx(D_RESERVATION,
             "RES: cmMachine::availableForReservation: machine %s: the time period overlaps with running steps.\n",
             name().c_str());
    RESprio = RES_BUSY;
  }
  return static_cast<RESPrio>(RESprio);
}
