// The reservations' part of a backfill pass.
#include "cm/reservation/ReservationPass.h"

#include "cm/reservation/ReservationPaths.h"
#include "log/Printer.h"

namespace {

// Scan callback. It takes a reference on each reservation, so whoever walks the list must release
// each entry, including those it does not get to.
void collect(cmReservation* r, void* list, void*) {
  r->get_ref("dispatchReservations");
  static_cast<SimpleVector<cmReservation*>*>(list)->insert(r);
}

// locate gives a negative position when the value is absent, so adding occurrence 4 twice leaves
// one 4.
void add_unique(SimpleVector<int32_t>& list, int32_t v) {
  if (list.locate(v, 0) < 0) list.insert(v);
}

// The update count under the reservation's write lock.
void count_update(cmReservation* r, const char* fn) {
  (void)fn;
  r->incrementReservationUpdateCount();
}

// The reservation with the id in the index of all reservations, with a reference.
cmReservation* find_by_id(ReservationPaths* paths, const string& id) {
  string key = id;
  BTreeManager<cmReservation, string>::path_t path(0, 5);
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  cmReservation* q = paths->global_reservation_path.do_find(path, &key);
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
  return q;
}

}  // namespace

// f is called while the read lock on the active index is held, so it must not ask for that lock
// for writing.
void forEachActiveReservationQueue(const std::function<void(BTreeManager<cmStep, cmStep>& queue)>& f) {
  ReservationPaths* paths = reservation_paths();
  SimpleVector<cmReservation*> active(0, 5);
  VT_READ_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
  {
    BTreeManager<cmReservation, cmReservation>::path_t path(0, 5);
    paths->active_reservation_path.do_scan(path, collect, &active, nullptr);
  }
  for (int i = 0; i < active.size(); ++i) {
    cmReservation* r = active[i];
    // An occurrence copy does not serve as the place where steps wait; the queue is taken from the
    // reservation with the same id in the global index. If that one is gone, the occurrence is
    // passed over.
    cmReservation* q = r->occurrence ? find_by_id(paths, r->id) : r;
    if (q) f(q->reswaitpath);
    // Just a q that came from find_by_id carries an extra reference; when q is r there is a single
    // one to give back.
    if (q && q != r) q->rel_ref("dispatchReservations");
    r->rel_ref("dispatchReservations");
  }
  VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");
}

// Walks the active reservations under the read lock, then carries out the removals it noted once
// that lock is free. The result is true when at least one reservation was shared or removed.
bool dispatchReservations(const ReservationPassSteps& steps) {
  static const char* const fn = "do_dispatching_reservation";
  ReservationPaths* paths = reservation_paths();
  dprintfx(D_SCHED_TRACE, "do_dispatching_reservation: Entered\n");
  bool changed = false;
  SimpleVector<cmReservation*> removals(0, 5);
  SimpleVector<cmReservation*> active(0, 5);

  VT_READ_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
  {
    BTreeManager<cmReservation, cmReservation>::path_t path(0, 5);
    paths->active_reservation_path.do_scan(path, collect, &active, nullptr);
  }
  int i = 0;
  // i outlives the loop, so that after an early stop the entries not reached can still be
  // released.
  for (; i < active.size(); ++i) {
    cmReservation* r = active[i];
    if (steps.time_is_up && steps.time_is_up()) break;
    cmReservation* q = r;
    if (r->occurrence) {
      q = find_by_id(paths, r->id);
      if (!q) {
        r->rel_ref("dispatchReservations");
        continue;
      }
    }
    if (q->reswaitpath.count() > 0) {
      dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Calling do_dispatching for reservation %s with %d steps\n",
               q->id.c_str(), q->reswaitpath.count());
      // The queue belongs to q, but r is passed along with it, so the walk knows which occurrence
      // is active.
      if (steps.walk) steps.walk(q->reswaitpath, r);
    }
    // Tested after the walk: a step the walk has just started has left the waiting queue but is in
    // resrunningstepspath, and so keeps the reservation from being idle.
    if ((r->mode & cmReservation::REMOVE_ON_IDLE) && q->reswaitpath.count() == 0 && q->resrunningstepspath.count() == 0) {
      dprintfx(D_ALWAYS, "RES: Reservation %s with REMOVE_ON_IDLE mode set is now idle and will be removed.\n",
               r->id.c_str());
      // A second reference carries r over to the removal loop, since the one from collect is
      // released at the end of this turn.
      r->get_ref("dispatchReservations removal");
      removals.insert(r);
      changed = true;
      // Noted on the recurring reservation as well as, later, on the copy, so that its schedule
      // skips this occurrence.
      if (r->occurrence && r->current_occurrence_id != -1) add_unique(q->cancelled_occurrences, r->current_occurrence_id);
    } else if ((r->mode & cmReservation::SHARED) && r->state == cmReservation::ACTIVE && q->reswaitpath.count() == 0) {
      dprintfx(D_ALWAYS, "RES: Reservation %s with SHARED mode set has no more schedulable steps and will be shared.\n",
               r->id.c_str());
      // The branch asks for ACTIVE, so a reservation that has become ACTIVE_SHARED is not
      // announced again in the next pass. Running steps do not prevent the change; just waiting
      // ones do.
      r->setReservationStatus(cmReservation::ACTIVE_SHARED);
      count_update(r, fn);
      sendReservationData(r);
      changed = true;
    }
    if (r->occurrence) q->rel_ref("dispatchReservations");
    r->rel_ref("dispatchReservations");
  }
  // After a stop on time the entry at i was not yet released, so this loop begins with it.
  for (; i < active.size(); ++i) active[i]->rel_ref("dispatchReservations");
  VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");

  // The removals change the active index: its lock for write, the walk's read lock given up.
  for (int k = 0; k < removals.size(); ++k) {
    cmReservation* r = removals[k];
    paths->reservationendqueue.dequeue(r);
    VT_WRITE_LOCK(paths->active_reservation_path, "active_reservation_path.lock");
    paths->active_reservation_path.do_dequeue(r);
    VT_UNLOCK(paths->active_reservation_path, "active_reservation_path.lock");
    dprintfx(D_RESERVATION,
             "RES: REMOVE_ON_IDLE: Reservation %s has been removed from the reservationendqueue and "
             "active_reservation_path.\n",
             r->id.c_str());
    if (r->occurrence && r->current_occurrence_id != -1) {
      // The list is cut down to this one occurrence before the remove order goes out, so the order
      // does not carry earlier ones.
      r->affected_occurrences.resize(0);
      r->affected_occurrences.insert(r->current_occurrence_id);
      add_unique(r->cancelled_occurrences, r->current_occurrence_id);
    }
    // The state is CANCEL before the remove order is sent and before the reservation enters the
    // remove queue.
    r->setReservationStatus(cmReservation::CANCEL);
    count_update(r, fn);
    dprintfx(D_RESERVATION, "RES: REMOVE_ON_IDLE: the state of Reservation %s has been changed to CANCEL.\n",
             r->id.c_str());
    paths->reservationstartqueue.dequeue(r);
    paths->reservationendqueue.dequeue(r);
    sendReservationRemoveOrder(r);
    paths->reservationremovequeue.enqueue(r);
    if (r->recurring || r->occurrence) processRecurringReservation(r->id, false);
    // Released last, because r->id is still needed by processRecurringReservation.
    r->rel_ref("dispatchReservations removal");
  }
  dprintfx(D_SCHED_TRACE, "do_dispatching_reservation: Exiting(%d)\n", changed ? 1 : 0);
  return changed;
}
