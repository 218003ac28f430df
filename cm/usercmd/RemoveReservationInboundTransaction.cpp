/*
 * Cancels whole reservations or single occurrences of recurring ones. do_command checks the
 * scheduler, decodes the request and replies; remove then holds the update-queue lock while
 * buildRemovalList gathers the reservations and processReservation handles them one at a time. For
 * a recurring reservation the two stages communicate through its HistoryPendingOccurrences: the
 * numbers in it are the occurrences to cancel, and an empty list stands for the whole reservation.
 * The reply goes out before the removal, so a reservation that is later refused or passed over
 * shows only in the log.
 */
#include "cm/usercmd/RemoveReservationInboundTransaction.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/cmModel.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/FairShareRequest.h"

namespace {

constexpr uint64_t D_QUEUE_TRACE = (1ULL << 26) | D_RESERVATION;
const char* const who = "RemoveReservationCmd";

const char* ok(int done) { return done ? "OK" : "NOTOK"; }

bool contains(const SimpleVector<int32_t>& list, int32_t v) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == v) return true;
  return false;
}


// The occurrence copy of a recurring reservation, or null.
cmReservation* copy_of(cmReservation* r) { return r->current_occurrence(); }

// The reservation of the id (an occurrence suffix names its reservation), one reference.
cmReservation* find_reservation(const string& id) {
  ReservationPaths* p = reservation_paths();
  string key = id;
  return p->global_reservation_path.find_r(&key);
}

// Scan callback. The reference keeps each pointer valid after the scan; buildRemovalList releases
// those not selected and remove releases the rest.
void collect(cmReservation* r, void* list, void*) {
  r->get_ref(who);
  static_cast<SimpleVector<cmReservation*>*>(list)->insert(r);
}

// r leaves the setup, start and end queues and the active index; logged.
void take_off_queues(cmReservation* r) {
  // Each removal is tried whatever the others return, and the results feed only the log line, so
  // NOTOK for a queue does not stop the cancel.
  ReservationPaths* p = reservation_paths();
  int setup = p->reservationsetupqueue.dequeue(r);
  int start = p->reservationstartqueue.dequeue(r);
  int end = p->reservationendqueue.dequeue(r);
  VT_WRITE_LOCK(p->active_reservation_path, "active_reservation_path.lock");
  int active = p->active_reservation_path.do_dequeue(r);
  VT_UNLOCK(p->active_reservation_path, "active_reservation_path.lock");
  dprintfx(D_QUEUE_TRACE,
           "RES: RemoveReservationCmd: Reservation %s has been removed from the setup(%s), start(%s), and end "
           "queues(%s) and active_reservation_path(%s).\n",
           r->id.c_str(), ok(setup), ok(start), ok(end), ok(active));
}

void log_cancelled(cmReservation* r) {
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: the state of Reservation %s has been changed to CANCEL.\n",
           r->id.c_str());
}

void log_occurrences(cmReservation* r) {
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: occurrences of Reservation %s have been cancelled.\n",
           r->id.c_str());
}

void bump_update_count(cmReservation* r) { r->incrementReservationUpdateCount(); }

void enqueue_removal(cmReservation* r) { reservation_paths()->reservationremovequeue.enqueue(r); }

void set_pending(cmReservation* r, int32_t occ) {
  SimpleVector<int32_t> one(0, 5);
  one.insert(occ);
  r->setHistoryPendingOccurrences(one);
}

// Adds an occurrence to the reservation's pending and cancelled lists, unless it is in
// either already.
void mark_occurrence(cmReservation* r, int32_t occ) {
  // Test and insertion happen under one write lock, so an occurrence cannot be entered twice. One
  // that was cancelled earlier is not made pending again: with 5 already in cancelled_occurrences,
  // marking 5 changes neither list.
  r->writeLock(who);
  if (!contains(r->HistoryPendingOccurrences, occ) && !contains(r->cancelled_occurrences, occ)) {
    r->HistoryPendingOccurrences.insert(occ);
    r->cancelled_occurrences.insert(occ);
  }
  r->unlock(who);
}

}  // namespace

// Taps the negotiator when the command is over, on the refused paths as well as after a removal.
RemoveReservationInboundTransaction::~RemoveReservationInboundTransaction() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void RemoveReservationInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "RES: Got RemoveReservationCmd from API\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ RemoveReservation\n");
  std::string type;
  if (!FairShareRequest::underBackfill(type)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s: Advance Reservation does not support the %s scheduler.\n",
             reservation_rc(-14), type.c_str());
    answer(-14);
    return;
  }
  proveRequester();
  VtRemoveReservationParms request;
  VtStream& s = inbound_stream();
  s.decode();
  Element* record = &request;
  // Success alone is not enough: the element read must also be the local request, or its fields
  // would still be unfilled.
  if (!Element::route_decode(s, record) || record != &request) {
    // Nothing is selected from a record that does not decode.
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: the request from %s cannot be decoded; nothing is removed.\n",
             _machine ? _machine->name().c_str() : "");
    answer(-5);
    return;
  }
  if (requester().length() == 0) {
    dprintfx(D_ALWAYS, "Error found processing RemoveReservationCmd.\n");
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: %s\n", request.to_string().c_str());
  // Sent before any work, so 0 means the request was accepted, not that something was removed.
  answer(0);
  remove(request, requester(), requesterIsAdministrator());
}

void RemoveReservationInboundTransaction::remove(const VtRemoveReservationParms& request, const string& requester,
                                                 bool administrator) {
  // buildRemovalList and processReservation both test ownership against these two members, so they
  // are set before either runs.
  _who = requester;
  _admin = administrator;
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: requestor=%s, isVTadmin=%d, securityId=%s\n",
           log_escaped(_who.c_str()).c_str(), _admin ? 1 : 0, log_escaped(_who.c_str()).c_str());
  int64_t begin = request.begin_time;
  int64_t end = request.end_time;

  // Held until the method returns, so marking the occurrences and acting on the marks happen under
  // one hold of the lock. A model must exist by now.
  SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
  SimpleVector<cmReservation*> list(0, 5);
  buildRemovalList(request, list);
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: # of reservations to be removed=%d.\n", list.size());
  for (int i = 0; i < list.size(); ++i) {
    processReservation(list[i], begin, end);
    list[i]->rel_ref(who);
  }
}

// Fills list with each reservation at most once, holding one reference per entry. On the path for
// named ids, every reference from find_reservation is either handed to the list or released before
// the next id.
void RemoveReservationInboundTransaction::buildRemovalList(const VtRemoveReservationParms& request,
                                                           SimpleVector<cmReservation*>& list) {
  ReservationPaths* p = reservation_paths();
  const SimpleVector<string>& ids = request.reservation_ids;
  // The word counts only when it stands alone; next to other ids it is looked up like an ordinary
  // id.
  bool all = ids.size() == 1 && ids[0] == "all";
  if (ids.size() > 0 && !all) {
    for (int i = 0; i < ids.size(); ++i) {
      cmReservation* r = find_reservation(ids[i]);
      if (!r) {
        dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Reservation %s does not exist.\n",
                 log_escaped(ids[i].c_str()).c_str());
        continue;
      }
      // Several ids can lead to the same reservation, for instance two occurrences of it. k is the
      // place of the earlier entry, or negative if there is none.
      int k = list.locate(r, 0);
      if (!r->isRecurring()) {
        if (k < 0)
          list.insert(r);
        else
          r->rel_ref(who);
        continue;
      }
      // Occurrences are marked only for a requester who may remove the reservation: one
      // who may not leaves its lists as they are (the processing logs the refusal).
      if (!_admin && r->owner != _who) {
        if (k < 0)
          list.insert(r);
        else
          r->rel_ref(who);
        continue;
      }
      // Still -1 after the cut when the id names no occurrence, which asks for the whole
      // reservation.
      int32_t occ = -1;
      cut_occurrence_id(ids[i], occ);
      cmReservation* cur_copy = copy_of(r);
      // With no current copy cur is -1, so no occurrence number counts as past.
      int32_t cur = cur_copy ? cur_copy->current_occurrence_id : -1;
      if (occ != -1 && occ == cur && cur_copy && !_admin && cur_copy->owner != _who) {
        // The current occurrence keeps the owner it began with: only that owner marks it.
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
                 log_escaped(_who.c_str()).c_str(), cur_copy->id.c_str());
        r->rel_ref(who);
        continue;
      }
      if (occ != -1) {
        // Occurrences before the current one are over and are passed by: with cur 4, a request for
        // 3 is dropped, while 4 and 5 go on.
        if (occ < cur) {
          r->rel_ref(who);
          continue;
        }
        // An expiration of 0 sets no limit. Otherwise an occurrence that would start after it does
        // not exist.
        if (r->expiration > 0 && r->schedule.timeAtIndex(occ) > r->expiration) {
          dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s has expire. It doesn't in the system.\n",
                   log_escaped(ids[i].c_str()).c_str());
          r->rel_ref(who);
          continue;
        }
      }
      if (k >= 0) {
        // Merges this id into the earlier entry, and the wider request wins. Occurrence 5 followed
        // by the bare id clears the list and removes the whole; the bare id followed by 5 stays
        // whole; 5 followed by 6 leaves both pending.
        if (r->HistoryPendingOccurrences.size() == 0) {
          // Already to be removed whole.
        } else if (occ == -1) {
          r->clearHistoryPendingOccurrences();
        } else {
          mark_occurrence(r, occ);
        }
        r->rel_ref(who);
        continue;
      }
      if (occ == -1) {
        // Marks left from before would make processReservation cancel only those occurrences, so
        // they are cleared to ask for the whole.
        r->clearHistoryPendingOccurrences();
        list.insert(r);
      } else if (contains(r->cancelled_occurrences, occ)) {
        // Must not reach the list: marking it would add nothing, and processReservation could then
        // find no pending occurrence and take that as a removal of the whole reservation.
        dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s has been removed.\n",
                 log_escaped(ids[i].c_str()).c_str());
        r->rel_ref(who);
      } else {
        mark_occurrence(r, occ);
        list.insert(r);
      }
    }
    return;
  }
  if (!all && request.users.size() == 0 && request.groups.size() == 0 && request.hosts.size() == 0 &&
      request.base_partitions.size() == 0) {
    // A request that names nothing selects nothing.
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: the request names no reservation, user, group or host.\n");
    return;
  }
  SimpleVector<cmReservation*> every(0, 5);
  {
    BTreeManager<cmReservation, string>::path_t path(0, 5);
    p->global_reservation_path.scan(path, collect, &every, nullptr);
  }
  for (int i = 0; i < every.size(); ++i) {
    cmReservation* r = every[i];
    // The request's four filter lists are passed on together. What does not match gives back the
    // reference taken by collect.
    if (all || r->selectReservation(request.users, request.groups, request.hosts, request.base_partitions))
      list.insert(r);
    else
      r->rel_ref(who);
  }
}

// Cancels one entry of the list, with remove holding the queue lock and a reference to r. A
// reservation that is not recurring is cancelled outright; a recurring one is treated as whole,
// current occurrence or later occurrences, according to its pending list and the time range.
void RemoveReservationInboundTransaction::processReservation(cmReservation* r, int64_t begin, int64_t end) {
  const char* id = r->id.c_str();
  int state = r->state;
  if (state == cmReservation::CANCEL || state == cmReservation::COMPLETE) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s is in the %s state. Remove request is ignored.\n", id,
             Reservation::reservation_state(state));
    return;
  }
  if (!_admin && r->owner != _who) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
             log_escaped(_who.c_str()).c_str(), id);
    return;
  }
  if (!r->isRecurring()) {
    // The reservation leaves its queues before its state changes, and the order goes out last,
    // when the new state and update count are in place.
    take_off_queues(r);
    r->setReservationStatus(cmReservation::CANCEL);
    bump_update_count(r);
    log_cancelled(r);
    enqueue_removal(r);
    sendReservationRemoveOrder(r);
    return;
  }

  cmReservation* copy = copy_of(r);
  if (!copy) {
    {
      string text = string("Reservation ") + id + " no first occurrence.";
      vt_fatal("UserCmd", __LINE__, text.c_str());
    }
    return;
  }
  int32_t cur = copy->current_occurrence_id;
  const RecurringSchedule* schedule = &r->schedule;
  int64_t cur_start = copy->start_time;
  int64_t cur_end = cur_start + copy->duration;
  int64_t cur_setup = copy->setup_time;
  // Zero means that end of the range was not given.
  bool range = begin > 0 || end > 0;
  if (range && schedule) {
    int32_t first = -1;
    if (begin > 0) {
      first = schedule->getFirstIncludeInterruptID(begin, r->expiration, r->duration);
      if (first == -1) return;
      // The schedule's answer is corrected by the times the current occurrence really has. With
      // cur 4 ending at 1000, a begin of 1000 gives 5 and a begin of 999 gives 4, even where the
      // schedule had answered 5.
      if (first == cur)
        first = begin >= cur_end ? cur + 1 : cur;
      else if (first == cur + 1 && begin < cur_end)
        first = cur;
    }
    if (end > 0) {
      int32_t last = schedule->getLastInterruptID(end, r->expiration, r->setup_lead);
      if (last == -1) return;
      // The same correction at the other end, measured from the setup time. With cur 4 and its
      // setup at 900, an end of 900 gives 3, so the loop below marks nothing, while an end of 901
      // gives 4.
      if (last == cur)
        last = end <= cur_setup ? cur - 1 : cur;
      else if (last == cur - 1 && end > cur_setup)
        last = cur;
      // Never starts before the current occurrence, also when no begin was given and first is
      // still -1. With cur 4 and last 6 it marks 4, 5 and 6.
      int32_t from = first > cur ? first : cur;
      for (int32_t k = from; k <= last; ++k)
        mark_occurrence(r, k);
    }
  }
  // A reference to the live list, not a copy, so it sees the marks just made and any later
  // clearing.
  const SimpleVector<int32_t>& pending = r->HistoryPendingOccurrences;
  // Has to return here: further down an empty list means the whole reservation, and a range that
  // marked nothing new would remove it all.
  if (range && pending.size() == 0) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Reservation %s's requested occurrence has been cancelled\n",
             copy->id.c_str());
    return;
  }
  if (pending.size() == 0) {
    // The whole reservation.
    take_off_queues(copy);
    log_cancelled(copy);
    // The current occurrence is cancelled first, as a reservation of its own whose pending list
    // names just itself. The recurring reservation follows, and each gets its own removal entry
    // and order.
    set_pending(copy, cur);
    copy->setReservationStatus(cmReservation::CANCEL);
    r->setReservationStatus(cmReservation::CANCEL);
    enqueue_removal(copy);
    sendReservationRemoveOrder(copy);
    bump_update_count(r);
    log_cancelled(r);
    enqueue_removal(r);
    sendReservationRemoveOrder(r);
    return;
  }
  if (contains(pending, cur)) {
    // A second ownership test, because the copy carries an owner of its own that may differ from
    // the reservation's.
    if (!_admin && copy->owner != _who) {
      dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: %s has no permission to remove reservation %s.\n",
               log_escaped(_who.c_str()).c_str(), copy->id.c_str());
      return;
    }
    // The current occurrence ends; the reservation lives on with its units and machines
    // and moves on to its next occurrence.
    take_off_queues(copy);
    set_pending(copy, cur);
    copy->setReservationStatus(cmReservation::CANCEL);
    log_cancelled(copy);
    sendReservationRemoveOrder(copy);
    enqueue_removal(copy);
    // Worked out before the calls below, which may change the list. With pending {4, 5} and cur 4,
    // occurrence 5 still has to be reported for r; with {4} alone the copy's own order is enough.
    bool more = pending.size() > 1;
    string copy_id = copy->id;
    // processRecurringReservation may replace the current copy. The extra reference keeps the old
    // object in existence, so the pointer comparison afterwards cannot match a new object at the
    // same address.
    copy->get_ref(who);
    processRecurringReservation(copy_id, false);
    cmReservation* next = copy_of(r);
    // Finding the same copy, or none, means the reservation did not move on to another occurrence.
    bool ended = next == copy || !next;
    copy->rel_ref(who);
    // Read after the call, which may itself have ended the reservation; in that case it is not
    // cancelled a second time.
    int now_state = r->state;
    if (ended && now_state != cmReservation::COMPLETE && now_state != cmReservation::CANCEL) {
      // No occurrence is left: the reservation ends here, its units go now. The schedd
      // first records the cancelled occurrences, then ends the reservation.
      bump_update_count(r);
      sendReservationRemoveOrder(r);
      // Cleared only after the first order has gone out; done sooner, that order would no longer
      // find the cancelled occurrences on the reservation.
      r->clearHistoryPendingOccurrences();
      r->setReservationStatus(cmReservation::CANCEL);
      log_cancelled(r);
      enqueue_removal(r);
      sendReservationRemoveOrder(r);
      return;
    }
    if (more) {
      bump_update_count(r);
      log_occurrences(r);
      sendReservationRemoveOrder(r);
      enqueue_removal(r);
    }
    return;
  }
  // Only later occurrences: the reservation keeps its state; the removal queue leaves it
  // in place and the remove order carries the occurrences to the schedd.
  bump_update_count(r);
  // Reached when the current occurrence is not pending, for example cur 4 with pending {6}. The
  // copy is not touched and keeps its place in the setup, start and end queues, so occurrence 4
  // runs on.
  log_occurrences(r);
  enqueue_removal(r);
  sendReservationRemoveOrder(r);
}
