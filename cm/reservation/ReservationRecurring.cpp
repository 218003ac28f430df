// Recurring reservations: the occurrence copy that runs through the timer queues in the
// reservation's place, and the planning of the next occurrence when one ends.
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "log/VtAssert.h"

namespace {

// The reservation of the id (an occurrence suffix stands for its reservation) with a
// reference, or null.
cmReservation* find_reservation(const string& id) {
  // The read lock covers the lookup alone. The reference that comes with a hit keeps the
  // reservation alive after the unlock, so a caller must release it on each of its ways out.
  ReservationPaths* paths = reservation_paths();
  string key = id;
  BTreeManager<cmReservation, string>::path_t path(0, 5);
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  cmReservation* r = paths->global_reservation_path.do_find(path, &key);
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
  return r;
}

void fatal_no_occurrence(cmReservation* r) {
  char msg[256];
  snprintf(msg, sizeof msg, "Reservation %s no first occurrence.", r->id.c_str());
  VT_FATAL(msg);
}

// Takes the write lock itself, so call it with no lock held on r.
void count_update(cmReservation* r, const char* who) {
  r->writeLock(who);
  r->update_count++;
  r->unlock(who);
}

// The copy's machines: the names given (addMachines takes the copy's lock itself).
void give_machines(cmReservation* copy, const SimpleVector<string>& names, const char* who) {
  (void)who;
  copy->addMachines(names);
}

// Copies the names under the read lock, so the caller can go on to lock another reservation, such
// as the copy in addMachines, without still holding this one.
SimpleVector<string> reserved_nodes_of(cmReservation* r, const char* who) {
  SimpleVector<string> names(0, 5);
  r->readLock(who);
  for (int i = 0; i < r->reserved_nodes.size(); ++i) names.insert(r->reserved_nodes[i]);
  r->unlock(who);
  return names;
}

}  // namespace

// Makes a copy of this reservation and installs it as its first occurrence. Returns 0, or -1 when
// memory runs out, in which case the earlier occurrence stays in place. With occurrence_id -1 the
// copy keeps the id and number that setData gave it.
int cmReservation::createFirstOccurrence(int occurrence_id) {
  static const char* const who = "cmReservation::createFirstOccurrence";
  cmReservation* copy = new (std::nothrow) cmReservation();
  if (!copy) return -1;
  copy->get_ref(who);
  copy->setData(this);
  // The copy shares nothing with the reservation's earlier occurrence, and is a one-time
  // record of its own.
  copy->setFirstOccurrence(nullptr);
  copy->writeLock(who);
  copy->occurrence = true;
  copy->recurring = ONE_TIME;
  // The number becomes part of the id: reservation "r" with occurrence_id 3 gives a copy named
  // "r.3". cut_occurrence_id takes that suffix off again.
  if (occurrence_id != -1) {
    copy->current_occurrence_id = occurrence_id;
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%d", occurrence_id);
    copy->id += suffix;
  }
  copy->unlock(who);
  // The reservation's reference on its first occurrence replaces the one taken here.
  setFirstOccurrence(copy);
  copy->rel_ref(who);
  return 0;
}

// Returns the reservation to run through the timer queues: r itself when it does not recur,
// otherwise its occurrence. Null means that no copy could be made or, on a restart, that the
// schedule has no further occurrence or it would start after the expiration.
cmReservation* create_first_occurrence(cmReservation* r, bool restart) {
  static const char* const who = "create_first_occurrence";
  if (!r->isRecurring()) return r;
  int64_t start = r->start_time;
  bool made = true;
  int id = 0;
  if (!restart) {
    if (r->createFirstOccurrence(0) != 0) return nullptr;
  } else {
    // A restart resumes at the number of the occurrence already there, or at 0 without one, and
    // steps over cancelled numbers. With occurrence 3 in place and 3 and 4 cancelled, id ends at 5
    // and a new copy is made; with 3 not cancelled, id equals first and the old copy is kept.
    cmReservation* old = r->current_occurrence();
    int first = old ? old->current_occurrence_id : 0;
    if (first < 0) first = 0;
    id = first;
    while (r->occurrenceCancelled(id)) ++id;
    start = r->schedule.timeAtIndex(id);
    if (start < 0) return nullptr;
    // An expiration of -1 means no limit. A start exactly at the expiration is still accepted.
    if (r->expiration != -1 && start > r->expiration) return nullptr;
    if (old && id == first) {
      made = false;
    } else if (r->createFirstOccurrence(id) != 0) {
      return nullptr;
    }
  }
  cmReservation* occ = r->current_occurrence();
  if (!occ) fatal_no_occurrence(r);
  // A kept occurrence skips this block, so its state, update count and start time survive the
  // restart.
  if (made) {
    r->setReservationStatus(Reservation::WAITING);
    count_update(r, who);
    occ->setReservationStatus(Reservation::WAITING);
    count_update(occ, who);
    occ->setReservationStartTime(start, 0);
  }
  if (!restart) {
    give_machines(occ, reserved_nodes_of(r, who), who);
    return occ;
  }
  if (!made) return occ;
  r->readLock(who);
  // A new copy made on a restart may begin at a later occurrence, so its machines are those of the
  // alternate that applies at its start. A negative index means no alternate applies, and the
  // reservation's own nodes are used.
  int k = r->alternateAt(start);
  SimpleVector<string> hosts(0, 5);
  if (k >= 0 && k < static_cast<int>(r->alternate_hosts.size()))
    for (int i = 0; i < r->alternate_hosts[k].size(); ++i) hosts.insert(r->alternate_hosts[k][i]);
  r->unlock(who);
  give_machines(occ, k >= 0 ? hosts : reserved_nodes_of(r, who), who);
  return occ;
}

// Plans the occurrence that follows the one named in given, or that same one with include_current,
// and puts it in the set-up queue. An installed process_recurring hook replaces all of this work.
void processRecurringReservation(const string& given, bool include_current) {
  static const char* const who = "processRecurringReservation";
  if (reservation_paths()->process_recurring) {
    reservation_paths()->process_recurring(given, include_current);
    return;
  }
  int oid = -1;
  cut_occurrence_id(given, oid);
  cmReservation* r = find_reservation(given);
  if (!r) return;
  if (!r->isRecurring() || oid == -1) {
    r->rel_ref(who);
    return;
  }
  // For an id ending in ".4", candidate is 5, or 4 with include_current. An id without a number
  // has already returned above.
  int candidate = include_current ? oid : oid + 1;
  int64_t start = r->schedule.timeAtIndex(candidate);
  for (;;) {
    if (start < 0) {
      // The schedule has no such occurrence: nothing further to plan.
      r->rel_ref(who);
      return;
    }
    if (r->occurrenceCancelled(candidate)) {
      // Searching from 60 seconds after the cancelled start makes the schedule move past that
      // occurrence instead of finding it again. The new candidate then goes through all the checks
      // from the top, as it may be cancelled or expired too.
      candidate = r->schedule.indexAtTime(r->schedule.nextOccurrence(start + 60));
      if (candidate == -1) {
        r->rel_ref(who);
        return;
      }
      start = r->schedule.timeAtIndex(candidate);
      continue;
    }
    if (r->expiration != -1 && start > r->expiration) {
      // The next start lies beyond the expiration, so the recurring reservation itself is
      // finished. It goes to the removal queue, which takes its own reference, so the one from the
      // lookup can be released here.
      r->setReservationStatus(Reservation::COMPLETE);
      count_update(r, who);
      r->clearHistoryPendingOccurrences();
      reservation_paths()->reservationremovequeue.enqueue(r);
      r->rel_ref(who);
      return;
    }
    break;
  }
  if (r->createFirstOccurrence(candidate) != 0) {
    r->rel_ref(who);
    return;
  }
  cmReservation* occ = r->current_occurrence();
  if (!occ) {
    r->rel_ref(who);
    fatal_no_occurrence(r);
  }
  r->setReservationStatus(Reservation::WAITING);
  count_update(r, who);
  occ->setReservationStatus(Reservation::WAITING);
  count_update(occ, who);
  occ->setReservationStartTime(start, 0);
  dprintfx(D_RESERVATION, "RES: processRecurringReservation: Create a new occurrence %s .\n", occ->id.c_str());

  SimpleVector<string> hosts(0, 5);
  cmKtPartition* partition = nullptr;
  ReservationScheduling* s = reservationScheduling();
  // The scheduler's allocation for this start decides the machines. Without a scheduler or such an
  // allocation, the reservation's own node names serve instead.
  if (!(s && s->allocationResources(occ, start, hosts, partition))) hosts = reserved_nodes_of(r, who);
  // No Ketra partition is ever reserved (the Ketra machine model is absent); the copy
  // takes machines only.
  give_machines(occ, hosts, who);

  // Queued last, because the timer thread may act on the occurrence as soon as it is in the queue;
  // its state, start time and machines must be complete by then.
  if (reservation_paths()->reservationsetupqueue.enqueue(occ))
    dprintfx(D_RESERVATION,
             "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueue "
             "Successful.\n",
             occ->id.c_str());
  else
    dprintfx(D_ALWAYS,
             "RES: processRecurringReservation: New occurrence %s enqueue to cm::thecm->reservationsetupqueu "
             "Failed!\n",
             occ->id.c_str());
  r->rel_ref(who);
}

// Tells which occurrence a job bound to the recurring reservation would use: returns its number
// and puts its id in name. Returns -1 and leaves name alone when the reservation is unknown or has
// no occurrence.
int recurring_job_occurrence(const string& id, string& name) {
  static const char* const who = "recurring_job_occurrence";
  cmReservation* r = find_reservation(id);
  if (!r) return -1;
  int number = -1;
  // The reservation's lock is held around the occurrence's, so the occurrence cannot be exchanged
  // by a writer that takes this lock while its state and id are read.
  r->readLock(who);
  cmReservation* occ = r->current_occurrence();
  if (occ) {
    occ->readLock(who);
    if (occ->state == Reservation::WAITING) {
      number = occ->current_occurrence_id;
      name = occ->id;
    } else {
      // An occurrence that has left WAITING is passed over for the next number: with "r.3" active,
      // the result is 4 and name becomes "r.4". That occurrence need not exist yet.
      number = occ->current_occurrence_id + 1;
      int base = -1;
      name = cut_occurrence_id(occ->id, base);
      char suffix[24];
      snprintf(suffix, sizeof suffix, ".%d", number);
      name += suffix;
    }
    occ->unlock(who);
  }
  r->unlock(who);
  r->rel_ref(who);
  return number;
}
