// The central manager's reservation record.
#include "cm/reservation/cmReservation.h"

#include <climits>

#include "cm/model/cmMachine.h"
#include "cm/queues/Orderings.h"
#include "log/Printer.h"
#include "log/VtAssert.h"

// ---- RecurringSchedule ----

int RecurringSchedule::getFirstIncludeInterruptID(int64_t t, int64_t duration) const {
  for (int i = 0; i < starts.size(); ++i)
    if (starts[i] + duration > t) return i;
  return -1;
}

int RecurringSchedule::getLastInterruptID(int64_t t) const {
  int last = -1;
  for (int i = 0; i < starts.size() && starts[i] <= t; ++i) last = i;
  return last;
}

int64_t RecurringSchedule::timeAtIndex(int index) const {
  if (index < 0 || index >= starts.size()) return -1;
  return starts[index];
}

// ---- cmReservation ----

cmReservation::cmReservation(const char* id_text, const char* name_text)
    : id(id_text), name(name_text), reswaitpath(step_prio_compare) {}

cmReservation::~cmReservation() {
  for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref("cmReservation");
  if (current_occurrence) current_occurrence->rel_ref("cmReservation");
}

int cmReservation::get_ref(const char* label) {
  _ref_lock.p();
  int n = ++_count;
  _ref_lock.v();
  dprintfx(D_REFCOUNT, "+REF(cmReservation): %p: count incremented to %d, label %s.\n", static_cast<void*>(this), n,
           label ? label : "NULL");
  return n;
}

int cmReservation::rel_ref(const char* label) {
  _ref_lock.p();
  int n = --_count;
  _ref_lock.v();
  if (n < 0) VT_FATAL("reference count of a reservation below zero");
  dprintfx(D_REFCOUNT, "-REF(cmReservation): %p: count decremented to %d, label %s.\n", static_cast<void*>(this), n,
           label ? label : "NULL");
  if (n == 0) delete this;
  return n;
}

int cmReservation::display_ref() { return _count; }

const char* cmReservation::stateName(int s) {
  switch (s) {
    case WAITING: return "WAITING";
    case SETUP: return "SETUP";
    case ACTIVE: return "ACTIVE";
    case ACTIVE_SHARED: return "ACTIVE_SHARED";
    case CANCEL: return "CANCEL";
    case COMPLETE: return "COMPLETE";
    default: return "UNKNOWN";
  }
}

void cmReservation::setReservationStatus(int new_state) {
  dprintfx(D_RESERVATION, "RES: Reservation %s: state %s -> %s\n", id.c_str(), stateName(state), stateName(new_state));
  state = new_state;
}

int64_t cmReservation::endTime() const {
  int64_t end = start_time + duration;
  return end > INT_MAX ? INT_MAX : end;
}

namespace {
bool in_list(const SimpleVector<int32_t>& list, int v) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == v) return true;
  return false;
}
}  // namespace

bool cmReservation::occurrenceCancelled(int occ) const { return in_list(cancelled_occurrences, occ); }
bool cmReservation::occurrenceAffected(int occ) const { return in_list(affected_occurrences, occ); }

void cmReservation::addMachine(cmMachine* machine) {
  machine->get_ref("cmReservation");
  machines.insert(machine);
  machine_bits.set(machine->index);
}

int reservation_compare(void* a, void* b) {
  int c = strcmpx(static_cast<cmReservation*>(a)->id.c_str(), static_cast<cmReservation*>(b)->id.c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int reservation_id_compare(void* reservation, void* key) {
  int c = strcmpx(static_cast<cmReservation*>(reservation)->id.c_str(), static_cast<string*>(key)->c_str());
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}
