// The reservations' timer queues, the state change with its side effects and the removal
// of a reservation from the central manager.
#include "cm/reservation/ReservationQueues.h"

#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "sync/Clock.h"

namespace {

cmReservation* as_reservation(Context* c) { return static_cast<cmReservation*>(c); }

// The backfill scheduler's part of a state change; without one it is not done.
void scheduling_machine_status(cmReservation* r, int status, const char* who) {
  ReservationScheduling* s = reservationScheduling();
  if (s) {
    s->change_reserved_machine_status(r, status);
    return;
  }
  dprintfx(D_RESERVATION,
           "RES: %s: Reservation %s: no backfill scheduler; marking its machines %s is not available.\n", who,
           r->id.c_str(), status ? "reserved" : "free");
}

void scheduling_cancel(cmReservation* r, const char* who) {
  ReservationScheduling* s = reservationScheduling();
  if (s) {
    s->cancel_reservation(r);
    return;
  }
  dprintfx(D_RESERVATION,
           "RES: %s: Reservation %s: no backfill scheduler; freeing its machines and model resources is not "
           "available.\n",
           who, r->id.c_str());
}

void release_units(cmReservation* r, const char* who) {
  if (r->isOccurrence()) return;
  r->writeLock(who);
  r->releaseCounters(who);
  r->unlock(who);
}

const char* ok(int rc) { return rc ? "OK" : "FAILED"; }

// Steps 1 to 3 of the first three queues' actions: true when r goes on (not cancelled or
// complete); the caller holds "Update Queues" and its reference.
bool goes_on(ReservationQueue* q, cmReservation* r, const char* who, const char* stopped) {
  // Taken out while this action waited for "Update Queues" (removed, changed or cleared):
  // whoever took it out has decided its course.
  if (!q->dequeue(r)) {
    dprintfx(D_RESERVATION, "RES: %s: Reservation %s dequeue from %s FAILED; it left the queue meanwhile.\n", who,
             r->id.c_str(), q->name());
    return false;
  }
  // The entry has left the queue by now, so a reservation stopped here does not come up again from
  // it. The state is read this late because it may have changed while the action waited for
  // "Update Queues".
  int state = r->state;
  if (state == Reservation::CANCEL || state == Reservation::COMPLETE) {
    dprintfx(D_ALWAYS, "RES: %s: Reservation %s is in %s state. %s\n", who, r->id.c_str(),
             cmReservation::stateName(state), stopped);
    return false;
  }
  return true;
}

void count_update(cmReservation* r, const char* who) {
  r->writeLock(who);
  r->update_count++;
  r->unlock(who);
}

}  // namespace

// ---- ReservationQueue ----

ReservationQueue::ReservationQueue(const char* name, compare_t compare) : TimeDelayQueue(compare), _name(name) {}

ReservationQueue::~ReservationQueue() {
  stop();
  clear();
}

// Answers 1 when r went in, 0 for null, a duplicate or a refused insertion. The reference is taken
// before the insertion, since the timer may act on r as soon as it is in. The entering call also
// comes first: the removal queue stamps the end time there, from which its get_timestamp works out
// when r is due.
int ReservationQueue::enqueue(cmReservation* r) {
  if (!r || contains(r)) return 0;
  r->get_ref(_name);
  entering(r);
  if (TimeDelayQueue::enqueue(r)) return 1;
  r->rel_ref(_name);
  return 0;
}

// Answers 1 just to the call that really took r out, which lets goes_on tell a reservation that
// left meanwhile. The queue's reference may be the last, so a caller that uses r afterwards must
// hold its own, as the process methods do.
int ReservationQueue::dequeue(cmReservation* r) {
  if (!r || !TimeDelayQueue::dequeue(r)) return 0;
  r->rel_ref(_name);
  return 1;
}

bool ReservationQueue::contains(cmReservation* r) { return r && find(r) != nullptr; }

// Collects first, since dequeuing inside the scan would change the queue being walked. Going
// through dequeue also gives back the queue's reference on each entry.
void ReservationQueue::clear() {
  SimpleVector<Context*> all(0, 5);
  scan([](Context* c, void* list, void*) {
         static_cast<SimpleVector<Context*>*>(list)->insert(c);
         return 0;
       },
       &all, nullptr);
  for (int i = 0; i < all.size(); ++i) dequeue(as_reservation(all[i]));
}

// ---- the set-up queue ----

ReservationSetupQueue::ReservationSetupQueue() : ReservationQueue("ReservationSetupQueue", reservation_start_time_compare) {}
// Stops the timer here and not only in the base class: once this destructor is done, the overrides
// of get_timestamp and process are gone, and a timer still running would call into a
// half-destroyed object. The other three queues do the same.
ReservationSetupQueue::~ReservationSetupQueue() { stop(); }

int64_t ReservationSetupQueue::get_timestamp(Context* c) { return as_reservation(c)->setup_time; }

int ReservationSetupQueue::process(Context* c) {
  static const char* const who = "ReservationSetupQueue::process";
  cmReservation* r = as_reservation(c);
  dprintfx(D_RESERVATION, "RES: %s: Reservation %s has reached its setup begin time.\n", who, r->id.c_str());
  if (!cmModel::themodel) return 0;
  {
    // The set-up may take shared provisioning machines off the server list.
    SemaphoreGuard servers = cmModel::themodel->lockServerpath(who);
    // Taken after "serverpath". A thread that took the two locks the other way round could end up
    // waiting for this one while this one waits for it. The guards release in reverse order at the
    // end of the block.
    SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
    r->get_ref(who);
    if (goes_on(this, r, who, "The SETUP process will not continue.")) {
      r->setReservationStatus(Reservation::SETUP);
      dprintfx(D_RESERVATION, "RES: %s: the state of Reservation %s has been changed to SETUP.\n", who, r->id.c_str());
      r->updateProvisionNode();
      int rc = reservation_paths()->reservationstartqueue.enqueue(r);
      dprintfx(D_RESERVATION, "RES: %s: Reservation %s enqueue to reservationstartqueue %s.\n", who, r->id.c_str(),
               ok(rc));
    }
    r->rel_ref(who);
  }
  sendPendingReservationMails();
  return 0;
}

// ---- the start queue ----

ReservationStartQueue::ReservationStartQueue() : ReservationQueue("ReservationStartQueue", reservation_start_time_compare) {}
ReservationStartQueue::~ReservationStartQueue() { stop(); }

int64_t ReservationStartQueue::get_timestamp(Context* c) { return as_reservation(c)->start_time; }

int ReservationStartQueue::process(Context* c) {
  static const char* const who = "ReservationStartQueue::process";
  cmReservation* r = as_reservation(c);
  ReservationPaths* paths = reservation_paths();
  dprintfx(D_RESERVATION, "RES: %s: Reservation %s has reached its start time\n", who, r->id.c_str());
  if (!cmModel::themodel) return 0;
  {
    SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
    r->get_ref(who);
    if (goes_on(this, r, who, "The reservation will not become active.")) {
      r->setReservationStatus(Reservation::ACTIVE);
      r->writeLock(who);
      r->update_count++;
      r->actual_start_time = Clock::now();
      r->unlock(who);
      // Sent after the state, the update count and the actual start are set, so the data can carry
      // the new values.
      sendReservationData(r);
      dprintfx(D_RESERVATION, "RES: %s: the state of Reservation %s has been changed to ACTIVE\n", who,
               r->id.c_str());
      int rc = paths->reservationendqueue.enqueue(r);
      dprintfx(D_RESERVATION, "RES: %s: Reservation %s enqueue to reservationendqueue %s.\n", who, r->id.c_str(),
               ok(rc));
      // From here on readers of the active index can find the reservation and reach its waiting
      // steps, so it goes in last, when its state is ACTIVE already.
      VT_WRITE_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
      rc = paths->active_reservation_path.do_enqueue(r);
      VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");
      dprintfx(D_RESERVATION, "RES: %s: Reservation %s enqueue to active_reservation_path %s.\n", who,
               r->id.c_str(), ok(rc));
    }
    r->rel_ref(who);
  }
  sendPendingReservationMails();
  dprintfx(D_NEGOTIATE, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
  // Asked for after "Update Queues" is released, and also when goes_on stopped the reservation.
  // With a configured delay below 1 no cycle is requested.
  if (cmModel::themodel->configuredMaxCycleDelay() >= 1) cmModel::themodel->requestNegotiatorCycle(nullptr);
  return 0;
}

// ---- the end queue ----

ReservationEndQueue::ReservationEndQueue() : ReservationQueue("ReservationEndQueue", reservation_end_time_compare) {}
ReservationEndQueue::~ReservationEndQueue() { stop(); }

// Counted from the planned start, not from actual_start_time: start 1000 and duration 3600 give
// 4600, even when the start action ran at 1010.
int64_t ReservationEndQueue::get_timestamp(Context* c) { return as_reservation(c)->start_time + as_reservation(c)->duration; }

int ReservationEndQueue::process(Context* c) {
  static const char* const who = "ReservationEndQueue::process";
  cmReservation* r = as_reservation(c);
  ReservationPaths* paths = reservation_paths();
  dprintfx(D_RESERVATION, "RES: %s: Reservation %s has reached its end time\n", who, r->id.c_str());
  if (!cmModel::themodel) return 0;
  {
    SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
    r->get_ref(who);
    if (goes_on(this, r, who, "The END process will not continue.")) {
      r->setReservationStatus(Reservation::COMPLETE);
      count_update(r, who);
      dprintfx(D_RESERVATION, "RES: %s: the state of Reservation %s has been changed to COMPLETE\n", who,
               r->id.c_str());
      VT_WRITE_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
      int rc = paths->active_reservation_path.do_dequeue(r);
      VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");
      dprintfx(D_RESERVATION, "RES: %s: Reservation %s dequeue from active_reservation_path %s.\n", who,
               r->id.c_str(), ok(rc));
      sendReservationRemoveOrder(r);
      // An occurrence copy is not of the recurring type itself: its occurrence id says it
      // belongs to a recurring reservation.
      if (r->isRecurring() || r->isOccurrence()) {
        // Here -1 means that there is no occurrence number. Otherwise the list holds the one
        // number that ended, such as 4, and is recorded before the next occurrence is planned.
        if (r->current_occurrence_id != -1) {
          SimpleVector<int32_t> one(0, 1);
          one.insert(r->current_occurrence_id);
          r->setHistoryPendingOccurrences(one);
        }
        // False plans the occurrence after the one that ended; true would plan that same one
        // again.
        processRecurringReservation(r->id, false);
      }
      rc = paths->reservationremovequeue.enqueue(r);
      dprintfx(D_RESERVATION, "RES: %s: Reservation %s enqueue to reservationremovequeue %s.\n", who,
               r->id.c_str(), ok(rc));
    }
    r->rel_ref(who);
  }
  sendPendingReservationMails();
  return 0;
}

// ---- the removal queue ----

ReservationRemoveQueue::ReservationRemoveQueue() : ReservationQueue("ReservationRemoveQueue", reservation_end_time_compare) {}
ReservationRemoveQueue::~ReservationRemoveQueue() { stop(); }

// Runs inside enqueue, before r is in the queue. A recurring reservation with pending occurrences
// leaves early and keeps its old actual_end_time; when its turn comes, process clears the pending
// list instead of removing it. Any other reservation, occurrence copies included, is stamped with
// its end time and loses its steps and machines here.
void ReservationRemoveQueue::entering(cmReservation* r) {
  static const char* const who = "ReservationRemoveQueue::set_timestamp";
  r->get_ref(who);
  cmModel* model = cmModel::themodel;
  if (r->isRecurring() && !r->isOccurrence() && r->HistoryPendingOccurrences.size() > 0) {
    // Single occurrences are being removed; the reservation stays with its steps and machines.
    if (model) {
      model->setTapFlag();
      model->tapNegotiatorThread();
    }
    r->rel_ref(who);
    return;
  }
  int64_t now = Clock::now();
  r->setActualReservationEndTime(now);
  dprintfx(D_RESERVATION,
           "RES: %s: Reservation %s has been enqueued to reservationremovequeue. Actual end time = %d.\n", who,
           r->id.c_str(), static_cast<int>(now));
  r->unbind_all_steps();
  r->removeAllMachines();
  // Tapped last, so a pass that starts at once finds the steps unbound and the machines released.
  if (model) {
    model->setTapFlag();
    model->tapNegotiatorThread();
  }
  r->rel_ref(who);
}

// The interval is read at each call, not stored with the entry. With an actual end of 5000 and an
// interval of 3600, r is due at 8600; without a model the interval counts as 0 and r is due at
// 5000.
int64_t ReservationRemoveQueue::get_timestamp(Context* c) {
  int interval = cmModel::themodel ? cmModel::themodel->remove_completed_interval : 0;
  return as_reservation(c)->actual_end_time + interval;
}

int ReservationRemoveQueue::process(Context* c) {
  static const char* const who = "ReservationRemoveQueue::process";
  cmReservation* r = as_reservation(c);
  dprintfx(D_RESERVATION, "RES: %s: Reservation %s has reached its remove time\n", who, r->id.c_str());
  if (!cmModel::themodel) return 0;
  SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
  r->get_ref(who);
  // Ended and cancelled reservations are what this queue handles, so goes_on, which stops on those
  // states, is not used. A 0 from dequeue means that someone else took r out, and it is left
  // alone.
  if (dequeue(r)) removeReservationFromQueue(r, who);
  r->rel_ref(who);
  return 0;
}

// ---- state changes ----

void cmReservation::setReservationStatus(int new_state) {
  static const char* const who = "cmReservation::setReservationStatus";
  dprintfx(D_RESERVATION, "%s: %s (OLD) => %s (NEW)\n", who, stateName(state), stateName(new_state));
  // The write lock covers the assignment alone. release_units takes the same lock itself, so it
  // has to be free before the switch.
  writeLock(who);
  state = new_state;
  unlock(who);
  switch (new_state) {
    case WAITING:
      break;
    case SETUP:
      scheduling_machine_status(this, 1, who);
      setupReservation();
      break;
    case ACTIVE:
      scheduling_machine_status(this, 1, who);
      break;
    case ACTIVE_SHARED:
      // Status 0 marks the machines free although the reservation goes on, which opens them to
      // steps not bound to it.
      scheduling_machine_status(this, 0, who);
      break;
    case CANCEL:
      // Occurrence copies hold no units; a reservation that holds them gives them back once.
      release_units(this, who);
      scheduling_cancel(this, who);
      break;
    case COMPLETE:
      release_units(this, who);
      scheduling_machine_status(this, 0, who);
      break;
    default:
      dprintfx(D_ALWAYS, "%s: unknown state (%d).\n", who, new_state);
      break;
  }
}

// With an empty pending list the reservation leaves the index. With a list such as 4 alone, only
// the list is emptied and the reservation stays; a later call with nothing pending removes it. The
// id is logged after the index's reference is gone, so the caller must hold a reference of its
// own.
void removeReservationFromQueue(cmReservation* r, const char* label) {
  if (!r || r->isOccurrence()) return;
  if (r->HistoryPendingOccurrences.size() == 0) {
    ReservationPaths* paths = reservation_paths();
    string key = r->id;
    VT_WRITE_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
    paths->global_reservation_path.do_dequeue(&key);
    VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
    dprintfx(D_RESERVATION, "RES: %s: Reservation %s has been removed from global_reservation_path. ref_count=%d\n",
             label, r->id.c_str(), r->display_ref());
    return;
  }
  r->clearHistoryPendingOccurrences();
  dprintfx(D_RESERVATION, "RES: %s: Reservation %s has removed some occurrence.\n", label, r->id.c_str());
}
