// The checks of a reservation change: everything is tested before anything changes.
#include <ctime>

#include "log/Printer.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/ChangeReservationInboundTransaction.h"

namespace {

// Refuses or accepts a request to change a reservation, and on the way derives the new time
// window, set-up time and node targets that the transaction keeps in its members. checkRequest
// comes first: it finds the reservation, tests state and permission, then hands the window to
// checkTimesOneTime or checkTimesRecurring and the machines to checkNodes, which may go on to
// checkStep. checkLimits runs after it, because it compares new_duration and new_start with the
// limits of the user and group records. A refusal is a nonzero code, and rc holds the outcome of
// both entry methods.
constexpr const char* CR = "RES: ChangeReservationInboundTransaction::checkRequest: ";
constexpr const char* CRS = "RES: ChangeReservationInboundTransaction:checkRequest: ";   // the state lines
constexpr const char* CL = "RES: ChangeReservationInboundTransaction::checkLimits: ";
constexpr int64_t INT32_TOP = 2147483647;

// Linear search with exact comparison; an empty list gives false.
bool listed(const SimpleVector<string>& list, const string& name) {
  for (int i = 0; i < list.size(); ++i)
    if (list[i] == name) return true;
  return false;
}

// ctime_r ends its text with a newline, and the fallback for a time it can't convert is a bare
// newline too. A log format that ends in this text therefore carries no newline of its own.
string ctime_text(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64];
  return ctime_r(&tt, buf) ? string(buf) : string("\n");
}

const char* esc(const string& s) { return s.c_str(); }

// The refusals of a new window, logged: now + advance beyond the 32-bit times, the set-up
// already past, the start inside the minimum advance time, an occurrence running into the
// next.
int advance_overflows(int64_t now, int64_t advance, int64_t start) {
  // advance arrives in seconds and is printed in minutes, the unit of the configured value: 900 is
  // logged as 15.
  dprintfx(D_ALWAYS,
           "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_MIN_ADVANCE_TIME = %lld, current_time = %lld, "
           "start_time = %lld\n",
           CR, static_cast<long long>(advance / 60), static_cast<long long>(now), static_cast<long long>(start));
  return RESERVATION_REQUEST_DATA_NOT_VALID;
}

int occurrence_overlap() {
  dprintfx(D_ALWAYS,
           "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservation occurrence overlap "
           "with itself.\n",
           CR);
  return RESERVATION_OCCURRENCE_OVERLAP;
}

int setup_in_past(int64_t now, int64_t setup_time) {
  dprintfx(D_ALWAYS,
           "%sRESERVATION_TOO_CLOSE: New reservation start_time can't be in the past: current_time = %lld, "
           "begin_time = %lld\n",
           CR, static_cast<long long>(now), static_cast<long long>(setup_time));
  return RESERVATION_TOO_CLOSE;
}

int inside_advance(int64_t now, int64_t advance, int64_t setup_lead, int64_t start) {
  dprintfx(D_ALWAYS,
           "%sRESERVATION_TOO_CLOSE: RESERVATION_MIN_ADVANCE_TIME = %lld, RESERVATION_SETUP_TIME = %lld, "
           "current_time = %lld, start_time = %lld\n",
           CR, static_cast<long long>(advance / 60), static_cast<long long>(setup_lead),
           static_cast<long long>(now), static_cast<long long>(start));
  return RESERVATION_TOO_CLOSE;
}

}  // namespace

// True for a change to the series as a whole. It stays false once checkRequest has put a single
// occurrence in place of reservation, and a null reservation gives false too.
bool ChangeReservationInboundTransaction::recurringWhole() const {
  return reservation && reservation->isRecurring() && !single_occurrence;
}

// Stops at the first refusal. Codes from the helpers are copied to rc; the tests written here
// either set a code of their own or return the value rc was given at the start. The order matters,
// because later steps use the occurrence, state and window settled by earlier ones.
int ChangeReservationInboundTransaction::checkRequest() {
  // Preset so that a bare return rc below refuses with this code; rc becomes 0 only at the very
  // end.
  rc = RESERVATION_REQUEST_DATA_NOT_VALID;
  // Feeds only the log line at the end; a count of zero is still accepted.
  int changes = 0;
  const char* rid = reservation_id.c_str();

  // 1 to 3: the reservation, its state, the occurrence.
  if (!reservation) reservation = reservation_paths()->global_reservation_path.find_r(&reservation_id);
  if (!reservation) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s doesn't exist.\n", CR, rid);
    return rc = RESERVATION_NOT_EXIST;
  }
  int state = reservation->state;
  if (state == cmReservation::CANCEL || state == cmReservation::COMPLETE) {
    dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n", CRS,
             reservation_rc(-21), rid, Reservation::reservation_state(state));
    return rc = -21;
  }
  // For a single occurrence, parent takes over the series found by the look-up and reservation
  // moves on to its current occurrence, so the tests below read the occurrence's own times and
  // state. The destructor depends on this split: it releases parent when that is set and otherwise
  // reservation. The state is tested a second time because the occurrence has a state of its own.
  if (single_occurrence) {
    cmReservation* occ = reservation->current_occurrence();
    if (!occ) {
      dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n", CR, rid);
      return rc = RESERVATION_NOT_EXIST;
    }
    parent = reservation;
    reservation = occ;
    state = occ->state;
    if (state == cmReservation::CANCEL || state == cmReservation::COMPLETE) {
      dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Reservation can't be changed.\n", CRS,
               reservation_rc(-21), occ->id.c_str(), Reservation::reservation_state(state));
      return rc = -21;
    }
  }
  cmReservation* r = reservation;
  // From here on the log names the occurrence if there is one, no longer the id given in the
  // request.
  rid = r->id.c_str();
  // A kind of 0 or more asks for a new start, and only a WAITING reservation can still move it.
  if (start_time_kind >= 0 && state != cmReservation::WAITING) {
    dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change start_time.\n", CRS,
             reservation_rc(-21), rid, Reservation::reservation_state(state));
    return rc = -21;
  }
  // One absolute time can't describe a series. A whole recurring reservation gets new times
  // through recurrence_text; a relative shift is refused further down.
  if (!single_occurrence && start_time_kind == ABSOLUTE_START && r->isRecurring()) {
    dprintfx(D_ALWAYS, "%s%s: Reservation %s is recurring reservation. Could not change time as one time reservation.\n",
             CR, reservation_rc(-18), rid);
    return rc;
  }
  // Outside WAITING the nodes may only be changed by adding or deleting named hosts or by a
  // positive count. With ADD_NUM_NODE, 2 passes here while -2 and 0 are refused; in WAITING a
  // negative count can pass, and checkNodes drops a count of 0.
  if (state != cmReservation::WAITING && node_kind > 0 && node_kind != ADD_HOSTS && node_kind != DEL_HOSTS &&
      !(node_kind == ADD_NUM_NODE && number_of_nodes > 0)) {
    dprintfx(D_ALWAYS,
             "%s%s: Reservation %s is in the %s state. Can't change reserved nodes except to add/delete specified "
             "nodes or to add a number of nodes.\n",
             CRS, reservation_rc(-21), rid, Reservation::reservation_state(state));
    return rc = -21;
  }
  int64_t cur_start = r->start_time;
  dprintfx(D_ALWAYS, "%sFound reservation %s: state=%s, owner=%s, start_time=%s", CR, rid, Reservation::reservation_state(state),
           esc(r->owner), ctime_text(cur_start).c_str());
  dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: requestor=%s, isVTadmin=%d, securityId=%s\n",
           esc(requester_name), administrator ? 1 : 0, esc(requester_name));

  // 8 to 13: permission, owner, group, modes, lists.
  if (!administrator && r->owner != requester_name) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NO_PERMISSION: %s has no permission to change reservation %s.\n", CR,
             esc(requester_name), rid);
    return rc = RESERVATION_NO_PERMISSION;
  }
  // Naming the present owner is no error: owner_change drops to -1, and checkLimits, which looks
  // for a value above 0, then applies no new-owner limits. Only a different name needs
  // administrator rights.
  if (owner_change > 0) {
    if (single_occurrence) {
      dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence owner.\n", CR);
      return rc;
    }
    if (new_owner.length() == 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new owner string is empty.\n", CR);
      return rc;
    }
    if (new_owner != r->owner) {
      if (!administrator) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_NO_PERMISSION: %s has no permission to change owner of reservation %s. Only a VT "
                 "admin is allowed to do that.\n",
                 CR, esc(requester_name), rid);
        return rc = RESERVATION_NO_PERMISSION;
      }
      ++changes;
    } else {
      dprintfx(D_ALWAYS, "%snew owner is the same as the original owner. Owner will not be changed.\n", CR);
      owner_change = -1;
    }
  }
  // Same pattern as for the owner, except that a different group needs no administrator rights.
  if (group_change > 0) {
    if (single_occurrence) {
      dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence group.\n", CR);
      return rc;
    }
    if (new_group.length() == 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: new group owner string is empty.\n", CR);
      return rc;
    }
    if (new_group != r->group) {
      ++changes;
    } else {
      dprintfx(D_ALWAYS,
               "%snew group owner is the same as the original group owner. Group owner will not be changed.\n", CR);
      group_change = -1;
    }
  }
  // 0 counts as a request just as a positive value does; only a negative value means that none was
  // made.
  if (shared >= 0) {
    if (state == cmReservation::ACTIVE_SHARED) {
      dprintfx(D_ALWAYS, "%s%s: Reservation %s is in the %s state. Can't change shared mode.\n", CRS,
               reservation_rc(-21), rid, Reservation::reservation_state(state));
      return rc = -21;
    }
    ++changes;
  }
  if (remove_on_idle >= 0) ++changes;
  // A list operation without names is refused; it is not read as a wish for an empty list.
  if (user_list_kind > 0) {
    if (user_list.size() == 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: user_list.size() = %d\n", CR, user_list.size());
      return rc;
    }
    ++changes;
  }
  if (group_list_kind > 0) {
    if (group_list.size() == 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: group_list.size() = %d\n", CR, group_list.size());
      return rc;
    }
    ++changes;
  }
  if (r->isRecurring() && !single_occurrence && start_time_kind == RELATIVE_START) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_REQUEST_DATA_NOT_VALID: Can not use +/-%d to change Recurring reservation start time.\n",
             CR, static_cast<int>(start_time < 0 ? -start_time : start_time));
    return rc;
  }
  if (recurrence_text.length() > 0 && single_occurrence) {
    dprintfx(D_ALWAYS,
             "%sCan NOT use crontab format to change recurring reservation's first occurrence's start time.\n", CR);
    return rc;
  }

  // 14 to 17: the new window and what must be selected again.
  int64_t cur_duration = r->duration;
  // The current window is the base, and start and duration are replaced or shifted independently.
  // With a start of 10000 and a duration of 3600, a relative start of -600 and a relative duration
  // of 1800 give 9400 and 5400. For a whole recurring reservation new_start is provisional, since
  // checkTimesRecurring sets it again.
  new_start = cur_start;
  if (start_time_kind == ABSOLUTE_START) {
    new_start = start_time;
    ++changes;
  } else if (start_time_kind == RELATIVE_START) {
    new_start = cur_start + start_time;
    ++changes;
  }
  new_duration = cur_duration;
  if (duration_kind == ABSOLUTE_DURATION) {
    new_duration = duration;
    ++changes;
  } else if (duration_kind == RELATIVE_DURATION) {
    new_duration = cur_duration + duration;
    ++changes;
  }
  // The shifts were added in 64 bits, so a result below 1 or past INT32_TOP shows up here before
  // later code uses the window. An expiration of 0 means that no new one is asked for.
  if (new_start < 1 || new_duration < 1 || new_duration > INT32_TOP || new_start > INT32_TOP || expiration < 0) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: start_time = %lld, duration = %lld, expiration = %lld\n",
             CR, static_cast<long long>(new_start), static_cast<long long>(new_duration), static_cast<long long>(expiration));
    return rc;
  }
  // Expiration and binding method are set for the series, so a single occurrence can't be given
  // its own.
  if (single_occurrence) {
    if (expiration != 0) {
      dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's expiration.\n", CR);
      return rc;
    }
    if (binding_method > 0) {
      dprintfx(D_ALWAYS, "%sCan not change recurring reservation's first occurrence's binding method.\n", CR);
      return rc;
    }
  }
  bool time_changes = timeChanges();
  // For a whole series a new recurrence or expiration alone keeps change_time_period, because
  // either can alter which occurrences there will be. With no time change and no node request
  // (node_kind -1) there is nothing to select again, so change_machine_resources is cleared as
  // well.
  if (!time_changes && !(recurringWhole() && (recurrence_text.length() > 0 || expiration != 0))) change_time_period = 0;
  if (change_time_period == 0 && node_kind == -1) change_machine_resources = 0;
  dprintfx(D_RESERVATION,
           "RES: ChangeReservationCmd: change_time_period = %d, change_machine_resources = %d, start_time = %lld, "
           "duration = %lld\n",
           change_time_period, change_machine_resources, static_cast<long long>(new_start),
           static_cast<long long>(new_duration));
  // If machines are selected again, the configured set-up time applies; otherwise the reservation
  // keeps the lead it already has. The time checks subtract this value, so it must be settled
  // before they run.
  setup_lead = change_machine_resources ? setup_time_config : r->setup_lead;

  // Minutes to seconds, to match the times it is added to: 15 becomes 900.
  int64_t advance = min_advance_minutes * 60;
  int code = recurringWhole() ? checkTimesRecurring(advance) : checkTimesOneTime(advance);
  if (code != 0) return rc = code;

  // 20 to 22: the machines.
  if (node_kind > 0) {
    code = checkNodes();
    if (code != 0) return rc = code;
    if (node_kind > 0) ++changes;
  }
  // A Ketra request needs a configured Ketra and a reservation that already has kt_partition. The
  // other branch refuses the opposite crossing, so a node change cannot move a reservation from
  // one kind to the other.
  if (ketra_request) {
    if (!ketra_configured) {
      dprintfx(D_ALWAYS, "%sKetra is absent for a Ketra reservation request.\n", CR);
      return rc = -13;
    }
    if (!r->kt_partition) {
      dprintfx(D_ALWAYS,
               "%sRESERVATION_REQUEST_DATA_NOT_VALID: A non-KT reservation cannot be changed to reserve KT "
               "resources.\n",
               CR);
      return rc;
    }
  } else if (node_kind > 0 && r->kt_partition) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_REQUEST_DATA_NOT_VALID: A KT reservation cannot be changed to reserve non-KT resources.\n",
             CR);
    return rc;
  }
  // Because this follows the tests above, a mere time change of a KT reservation is not refused
  // here for an absent Ketra. Moving it up would change that.
  if (time_changes && r->kt_partition) ketra_request = true;
  if (binding_method > 0) ++changes;
  if (changes == 0) dprintfx(D_ALWAYS, "%snumber_of_requested_changes == 0\n", CR);
  return rc = 0;
}

// Derives new_setup_time and new_end from the window set in checkRequest, then tests them against
// now and the minimum advance. It also serves a single occurrence of a series, which must not run
// into the following one. Returns 0 or a refusal code and leaves rc to the caller.
int ChangeReservationInboundTransaction::checkTimesOneTime(int64_t advance) {
  cmReservation* r = reservation;
  // Without a new start the stored set-up time stands, so a change of duration alone is not
  // refused for a set-up that has already begun.
  new_setup_time = start_time_kind >= 0 ? new_start - setup_lead : r->setup_time;
  new_end = new_start + new_duration;
  // now + advance in 64 bits: a sum beyond the 32-bit times is no valid window.
  if (change_time_period && now + advance > INT32_TOP) return advance_overflows(now, advance, new_start);
  // With now at 1000, a start of 1030 and a lead of 60, the set-up would begin at 970, so the
  // change is refused although the start itself is still ahead. Administrators are not exempt.
  if (start_time_kind >= 0 && new_setup_time < now) return setup_in_past(now, new_setup_time);
  // This catches a change of duration alone as well: a running reservation can't be shortened so
  // far that it would already be over. An end equal to now passes.
  if (new_end < now) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_CLOSE: Reservation end_time can't be in the past: current_time = %lld, end_time = "
             "%lld\n",
             CR, static_cast<long long>(now), static_cast<long long>(new_end));
    return RESERVATION_TOO_CLOSE;
  }
  // Binds non-administrators only, and only when machines are to be selected again. With now at
  // 1000 and an advance of 900, a start of 1899 is refused and 1900 passes.
  if (!administrator && change_machine_resources && new_start < now + advance)
    return inside_advance(now, advance, setup_lead, new_start);
  if (single_occurrence && parent) {
    // The times of the series are in the parent's schedule; for occurrence 4 this asks for the
    // time at index 5. A result of 0 or less is taken as no following occurrence, and ending
    // exactly at the next start is allowed.
    int64_t next = parent->schedule.timeAtIndex(r->current_occurrence_id + 1);
    if (next > 0 && new_end > next) {
      return occurrence_overlap();
    }
  }
  return 0;
}

// Settles the schedule, next start and expiration of a whole series. A recurrence text gives a new
// schedule; otherwise the present one is copied, so that the overlap loop at the end can read
// schedule in both cases. new_start becomes the start of the first occurrence that the change can
// still affect.
int ChangeReservationInboundTransaction::checkTimesRecurring(int64_t advance) {
  cmReservation* r = reservation;
  cmReservation* first = r->current_occurrence();
  const RecurringSchedule* own = &r->schedule;
  if (!first) {
    dprintfx(D_ALWAYS, "%sRESERVATION_NOT_EXIST: reservation %s first ocurrence doesn't exist.\n", CR,
             r->id.c_str());
    return RESERVATION_NOT_EXIST;
  }
  if (change_time_period && now + advance > INT32_TOP) return advance_overflows(now, advance, new_start);
  if (expiration > 0) expiration_changed = true;
  // An expiration of 0 in the request keeps the present one. If the result is 0 or less, the tests
  // below treat the series as having no expiration.
  new_expiration = expiration > 0 ? expiration : r->expiration;
  if (new_expiration > 0 && new_expiration <= now) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld, current_time = %lld\n", CR,
             static_cast<long long>(new_expiration), static_cast<long long>(now));
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  int32_t first_index = first->current_occurrence_id;
  // An occurrence that is no longer WAITING keeps its times; the new ones then begin with the
  // occurrence after it.
  bool begun = first->state != cmReservation::WAITING;
  int64_t t_next = own->timeAtIndex(first_index + 1);
  if (recurrence_text.length() > 0) {
    recurrence.reset(new RecurringSchedule(recurrence_text, now));
    if (!recurrence->valid()) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: the recurrence \"%s\" is not a schedule.\n", CR,
               recurrence_text.c_str());
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    recurrence_given = true;
    int64_t t = recurrence->nextOccurrence(now);
    if (t <= 0) {
      dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: expiration = %lld, current_time = %lld\n", CR,
               static_cast<long long>(new_expiration), static_cast<long long>(now));
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    new_start = t;
    if (begun) {
      // The running occurrence must be over before the set-up of the first new one: an end at 5000
      // with a lead of 60 needs a new start of 5060 or later.
      int64_t running_end = first->start_time + first->duration;
      if (running_end > new_start - setup_lead) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_OCCURRENCE_OVERLAP: The request duration let recurring reservati      on occurrence "
                 "overlap with pre-occurrence.\n",
                 CR);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      // The index passed on is that of the first occurrence the new schedule has to supply: with a
      // current index of 4, it is 5 if that occurrence has begun and 4 if it still waits and gets
      // the new time.
      recurrence->backOffFirst(first_index + 1);
    } else {
      recurrence->backOffFirst(first_index);
    }
    // recurrence is empty after the move; recurrence_given is what still tells that a new schedule
    // came with the request.
    schedule = std::move(recurrence);
  } else {
    schedule.reset(new RecurringSchedule(*own));
    if (begun) {
      // t_next can be 0 or less when no occurrence follows; the test after this block refuses
      // that.
      new_start = t_next;
    } else {
      new_start = first->start_time;
      // Only a requested duration is tested here, against the following start without the set-up
      // lead. The loop at the end does count the lead.
      if (duration_kind >= 0 && t_next > 0 && new_start + new_duration > t_next) {
        return occurrence_overlap();
      }
    }
  }
  if (new_start <= 0) {
    dprintfx(D_ALWAYS, "%sCan not modified in a way that would cause the reservation to immediately expire.\n", CR);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  new_setup_time = new_start - setup_lead;
  new_end = new_start + new_duration;
  // An expiration equal to new_start passes; one second less would leave no occurrence and is
  // refused.
  if (new_expiration > 0 && new_expiration < new_start) {
    dprintfx(D_ALWAYS, "%sCan not modified in a way that would cause the reservation to immediately expire.\n", CR);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (new_setup_time < now) return setup_in_past(now, new_setup_time);
  if (!administrator && change_machine_resources && new_start < now + advance)
    return inside_advance(now, advance, setup_lead, new_start);
  if (change_time_period) {
    int64_t prev = new_start;
    // Walks up to 60 gaps between neighbouring occurrences and stops early when the schedule ends
    // or passes the expiration. The gaps of a schedule need not be equal, so one comparison would
    // not do. For starts at 100000 and 186400 with a lead of 600, 85800 seconds are free: a
    // duration of 85800 passes and 85801 is refused.
    for (int i = 0; i < 60; ++i) {
      // Adding 60 moves the search beyond the occurrence just looked at, so that the walk goes
      // forward.
      int64_t next = schedule->nextOccurrence(prev + 60);
      if (next <= 0) break;
      if (new_expiration > 0 && next > new_expiration) break;
      if (next - prev - setup_lead < new_duration) {
        return occurrence_overlap();
      }
      prev = next;
    }
  }
  return 0;
}

// Turns the node request into numbers for the selection: a count sets target_nodes, a host list
// fills working_hosts and the hosts_to_ counters. target_nodes starts at the present size, so a
// kind that gives no count leaves it there.
int ChangeReservationInboundTransaction::checkNodes() {
  cmReservation* r = reservation;
  const SimpleVector<string>& reserved = r->reserved_nodes;
  target_nodes = reserved.size();
  switch (node_kind) {
    case BY_NODE:
      target_nodes = number_of_nodes;
      if (target_nodes <= 0) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_NODE: number_of_nodes = %d\n", CR,
                 number_of_nodes);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      return 0;
    case ADD_NUM_NODE:
      if (number_of_nodes == 0) {
        dprintfx(D_ALWAYS, "%snumber of nodes to add/delete is 0. Reserved nodes will not be changed.\n", CR);
        // Withdraws the node request: the caller sees node_kind -1 and doesn't count it, and
        // without a time change no new selection is needed either.
        node_kind = -1;
        if (!timeChanges()) change_machine_resources = 0;
        return 0;
      }
      target_nodes += number_of_nodes;
      // The sign is turned. With 5 reserved nodes, -2 gives a target of 3 and 2 to delete, while 3
      // gives a target of 8 and -3 here. -5 gives a target of 0 and is refused, as at least one
      // node has to remain.
      hosts_to_delete = -number_of_nodes;
      if (target_nodes <= 0) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_ADD_NUM_NODE: number_of_nodes = %d, number "
                 "changed = %d\n",
                 CR, reserved.size(), number_of_nodes);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      return 0;
    case BY_HOSTLIST:
    case ADD_HOSTS:
    case DEL_HOSTS:
      break;
    case BY_JOBSTEP:
      return checkStep();
    case BY_KT_CNODE:
      if (number_of_kt_cnodes < 1) {
        dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_KT_CNODE: number_of_kt_cnodes = %d\n",
                 CR, number_of_kt_cnodes);
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
      ketra_request = true;
      return 0;
    default:
      return 0;
  }
  if (node_list_input.size() == 0) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d\n", CR, 0);
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  bool whole = recurringWhole();
  // With every set, asks whether the host is in each alternate list; without it, whether it is in
  // at least one. If there are no alternate lists the answers are true and false, so the reserved
  // nodes alone decide in both uses.
  auto in_alternates = [&](const string& host, bool every) {
    for (size_t i = 0; i < r->alternate_hosts.size(); ++i) {
      bool in = listed(r->alternate_hosts[i], host);
      if (every && !in) return false;
      if (!every && in) return true;
    }
    return every;
  };
  working_hosts.clear();
  if (node_kind == DEL_HOSTS) {
    // Equal sizes are refused too, since deleting must leave a node.
    if (node_list_input.size() >= reserved.size()) {
      dprintfx(D_ALWAYS,
               "%sRESERVATION_REQUEST_DATA_NOT_VALID: node_list_input.size() = %d, number of nodes to be deleted is "
               "not less than the total number of reserved nodes(%d)\n",
               CR, node_list_input.size(), reserved.size());
      return RESERVATION_REQUEST_DATA_NOT_VALID;
    }
    for (int i = 0; i < node_list_input.size(); ++i) {
      const string& h = node_list_input[i];
      // For a whole series it is not enough that the host is reserved: it must be in each
      // alternate list as well.
      if (!listed(reserved, h) || (whole && !in_alternates(h, true))) {
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_REQUEST_DATA_NOT_VALID: Node to be deleted(%s) must be a reserved node of reservation "
                 "%s already.\n",
                 CR, esc(h), r->id.c_str());
        return RESERVATION_REQUEST_DATA_NOT_VALID;
      }
    }
    for (int i = 0; i < reserved.size(); ++i)
      if (!listed(node_list_input, reserved[i])) working_hosts.insert(reserved[i]);
    hosts_to_delete = node_list_input.size();
  } else {
    if (node_kind == ADD_HOSTS) {
      for (int i = 0; i < node_list_input.size(); ++i) {
        const string& h = node_list_input[i];
        // The mirror of the deletion test: for a whole series, one alternate list that holds the
        // host is enough to refuse it.
        if (listed(reserved, h) || (whole && in_alternates(h, false))) {
          dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: Nodes to be added can't be a reserved node already.\n",
                   CR);
          return RESERVATION_REQUEST_DATA_NOT_VALID;
        }
      }
    }
    // Machines carry no provisioning setting in this build (none is provision_node = NONE),
    // so the provisioning test of an added host list refuses none.
    for (int i = 0; i < node_list_input.size(); ++i) working_hosts.insert(node_list_input[i]);
    // Adding keeps the old nodes, so they join the new ones in working_hosts. With BY_HOSTLIST the
    // list replaces the set, and the old ones are left out unless named.
    if (node_kind == ADD_HOSTS) {
      for (int i = 0; i < reserved.size(); ++i) working_hosts.insert(reserved[i]);
      hosts_to_add = node_list_input.size();
    } else {
      int added = 0;
      for (int i = 0; i < node_list_input.size(); ++i)
        if (!listed(reserved, node_list_input[i])) {
          dprintfx(D_RESERVATION, "%sRESERVATION_BY_HOSTLIST: %s is not yet a reserved node of reservation %s.\n", CR,
                   esc(node_list_input[i]), r->id.c_str());
          ++added;
        }
      hosts_to_add = added;
      // Reserved a, b, c and a list of b, d give 1 added and 3 + 1 - 2 = 2 deleted, namely a and
      // c.
      hosts_to_delete = reserved.size() + added - node_list_input.size();
    }
  }
  hosts_to_select = working_hosts.size();
  dprintfx(D_ALWAYS, "%sChange reservation %s: %d to be added; %d to be deleted; %d to be selected.\n", CR,
           r->id.c_str(), hosts_to_add, hosts_to_delete, hosts_to_select);
  return 0;
}

// Tests the step whose nodes are asked for. The step found is kept in the member, and the
// destructor gives its reference back.
int ChangeReservationInboundTransaction::checkStep() {
  if (job_step.length() == 0) {
    dprintfx(D_ALWAYS, "%sRESERVATION_REQUEST_DATA_NOT_VALID: RESERVATION_BY_JOBSTEP: job_step.length() = %d\n", CR,
             job_step.length());
    return RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  if (!step && cmModel::themodel) step = cmModel::themodel->global_steppath.find_r(&job_step);
  if (!step) return RESERVATION_STEP_NOT_EXIST;
  int code = 0;
  // Job, owner and marks are read under the lock, and the verdict is collected in code so that
  // there is one way out through the unlock. A return in between would leave the step locked.
  step->writeLock("ChangeReservationInboundTransaction::checkRequest", __LINE__);
  // A step without a job counts as not owned by the requester.
  if (!administrator && !(step->job() && step->job()->owner() == requester_name))
    code = RESERVATION_NO_PERMISSION;
  else if (step->coscheduled())
    code = RESERVATION_STEP_COSCHEDULED;
  else if (step->recurringMark() && binding_method == 8)
    code = RESERVATION_SOFT_RECURRING_STEP;
  else if (step->jobType() == 4) {
    // checkRequest reads this flag once checkNodes has returned, and then applies its Ketra tests
    // to the step.
    ketra_request = true;
    dprintfx(D_ALWAYS, "%s%s is a ketra job step.\n", CR, step->id().c_str());
  }
  step->unlock("ChangeReservationInboundTransaction::checkRequest", __LINE__);
  return code;
}

// Needs new_duration and new_start from checkRequest. A record that is null skips the limits it
// would have set.
int ChangeReservationInboundTransaction::checkLimits() {
  // A single occurrence is measured by the user and group records of its series.
  cmReservation* own = parent && reservation->isOccurrence() ? parent : reservation;
  UserRec* u = owner_change > 0 && cmModel::themodel ? cmModel::themodel->do_get_user(new_owner.c_str())
                                                     : own->user_rec;
  GroupRec* g = group_change > 0 && cmModel::themodel ? cmModel::themodel->do_get_group(new_group.c_str())
                                                      : own->group_rec;
  user_rec = u;
  group_rec = g;
  bool duration_change = duration_kind >= 0;
  // The count matters only for a new owner. With a maximum of 2, a user who already has 2 is
  // refused; 0 refuses in any case, and a negative maximum is passed over here.
  if (owner_change > 0 && u && u->max_reservations >= 0 && u->max_reservations <= u->cur_total_reservations) {
    dprintfx(D_ALWAYS, "%sRESERVATION_USER_LIMIT_EXCEEDED: UserRec %s, max_reservations = %d, cur_total_reservations = %d\n",
             CL, u->name, u->max_reservations, u->cur_total_reservations);
    return rc = RESERVATION_USER_LIMIT_EXCEEDED;
  }
  // A new duration brings this limit in even when the owner stays the same. Equality passes: a
  // maximum of 3600 allows 3600 but not 3601, and a negative one is not applied.
  if ((owner_change > 0 || duration_change) && u && u->max_reservation_duration >= 0 &&
      u->max_reservation_duration < new_duration) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d "
             "seconds) allowed for user %s\n",
             CL, static_cast<long long>(new_duration), u->max_reservation_duration, u->name);
    return rc = RESERVATION_TOO_LONG;
  }
  // The group is tested apart from the user and its numbers are read in the same way, so both have
  // to allow the change.
  if (group_change > 0 && g && g->max_reservations >= 0 && g->max_reservations <= g->cur_total_reservations) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_GROUP_LIMIT_EXCEEDED: GroupRec %s, max_reservations = %d, cur_total_reservations = %d\n", CL,
             g->name, g->max_reservations, g->cur_total_reservations);
    return rc = RESERVATION_GROUP_LIMIT_EXCEEDED;
  }
  if ((group_change > 0 || duration_change) && g && g->max_reservation_duration >= 0 &&
      g->max_reservation_duration < new_duration) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_TOO_LONG: The requested duration (%lld seconds) exceeds the max_reservation_duration (%d "
             "seconds) allowed for group %s\n",
             CL, static_cast<long long>(new_duration), g->max_reservation_duration, g->name);
    return rc = RESERVATION_TOO_LONG;
  }
  // The count tests passed over a negative max_reservations. One of the two records may have it,
  // but when both do, the pair can't own a reservation.
  if ((owner_change > 0 || group_change > 0) && u && g && u->max_reservations < 0 && g->max_reservations < 0) {
    dprintfx(D_ALWAYS,
             "%sRESERVATION_NO_PERMISSION: The new user/group combination can not own a reservation: UserRec %s, "
             "max_reservations = %d; GroupRec %s, max_reservations = %d\n",
             CL, u->name, u->max_reservations, g->name, g->max_reservations);
    return rc = RESERVATION_NO_PERMISSION;
  }
  if (expiration > 0 && recurringWhole() && u && g) {
    // The limit is measured from new_start, not from now. With 864000 for the user and 1728000 for
    // the group the smaller one holds: an expiration 864001 seconds after new_start is refused,
    // and the log names 10 days.
    int64_t limit = u->max_reservation_expiration < g->max_reservation_expiration ? u->max_reservation_expiration
                                                                                  : g->max_reservation_expiration;
    if (limit != -1 && expiration - new_start > limit) {
      dprintfx(D_ALWAYS,
               "%sRESERVATION_EXPIRE_TOO_LONG: The requested expiration exceeds the max_reservation_expiration (%lld "
               "days) allowed\n",
               CL, static_cast<long long>(limit / 86400));
      return rc = RESERVATION_EXPIRE_TOO_LONG;
    }
  }
  // Read from reservation and not from own, so for a single occurrence its own flag decides.
  if (reservation->provision_flag && node_kind == BY_JOBSTEP) {
    dprintfx(D_ALWAYS,
             "RES: %s: RESERVATION_REQUEST_DATA_NOT_VALID. The reservation with provision_flag set cannot reserve "
             "nodes by JCF or jobstep.\n",
             "ChangeReservationInboundTransaction::checkLimits");
    return rc = RESERVATION_REQUEST_DATA_NOT_VALID;
  }
  return rc = 0;
}
