// Applying a reservation change: every check and the re-selection have passed.
#include <cstdio>

#include "log/Printer.h"
#include "log/VtAssert.h"
#include "log/VtError.h"
#include "model/RecurringSchedule.h"
#include "model/Job.h"
#include "model/Reservation.h"
#include "sync/Clock.h"

#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservationBinding.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/ChangeReservationInboundTransaction.h"
#include "cm/usercmd/ReservationResourceSelection.h"

namespace {

const char* const who = "ChangeReservationCmd";
constexpr const char* MODE = "RES:ChangeReservationInboundTransaction::checkRequest: ";

// The default binding method of a reservation: firm (4) when its mode has bit 4, else soft.
int32_t binding_of(cmReservation* r) { return (r->mode & 4) ? 4 : 8; }

// Does nothing when the request already includes the current method; otherwise swaps the one bit
// and leaves the other mode bits alone. Mode 5 with request 8: current is 4, 5 without 4 is 1, and
// adding 8 gives 9.
void apply_binding(cmReservation* r, int32_t requested) {
  int32_t current = binding_of(r);
  if (requested & current) return;
  r->setReservationMode((r->mode & ~current) | (requested & (4 | 8)));
}

// Each setting has three states: 0 turns it off, a positive value turns it on, and a negative one
// leaves it as it is. The log flag lets the same change be repeated on a first occurrence without
// logging it twice.
void apply_modes(cmReservation* r, int32_t shared, int32_t remove_on_idle, bool log) {
  const char* id = r->id.c_str();
  if (shared == 0) {
    r->setModeShared(0);
    if (log) dprintfx(D_RESERVATION, "%sTurn off shared mode of reservation %s.\n", MODE, id);
  } else if (shared > 0) {
    r->setModeShared(1);
    if (log) dprintfx(D_RESERVATION, "%sTurn on shared mode of reservation %s.\n", MODE, id);
  }
  if (remove_on_idle == 0) {
    r->setModeRemoveOnIdle(0);
    if (log) dprintfx(D_RESERVATION, "%sTurn off remove on idle mode of reservation %s.\n", MODE, id);
  } else if (remove_on_idle > 0) {
    r->setModeRemoveOnIdle(1);
    if (log) dprintfx(D_RESERVATION, "%sTurn on remove on idle mode of reservation %s.\n", MODE, id);
  }
}

// Marks the released reservation's machines reserved again and includes its first
// occurrence in the model again.
void give_back(cmReservation*& released) {
  // The pointer is taken by reference and cleared at the end, so a second call does nothing.
  if (!released) return;
  ReservationScheduling* rs = reservationScheduling();
  if (rs) rs->change_reserved_machine_status(released, 1);
  setIncludeFirstOccurrence(released->id, true);
  released = nullptr;
}

// Null when there is no model, no scheduler, or a scheduler of another kind. The helpers below
// take that null as nothing to do.
Hard* backfill() {
  cmModel* c = cmModel::themodel;
  return c ? dynamic_cast<Hard*>(c->scheduler) : nullptr;
}

// The set-aside allocations back to the resource allocation list.
void restore_change_list(Hard* hard) {
  if (!hard) return;
  ResourceAllocationList& list = ResourceAllocationList::instance();
  for (int i = 0; i < hard->reservation_change_list.size(); ++i) list.append(hard->reservation_change_list[i]);
  // The list must forget the pointers once they are appended: they now belong to the resource
  // allocation list, and a later drop_change_list would otherwise delete them there.
  hard->reservation_change_list.resize(0);
}

// The set-aside allocations deleted.
void drop_change_list(Hard* hard) {
  if (!hard) return;
  for (int i = 0; i < hard->reservation_change_list.size(); ++i) delete hard->reservation_change_list[i];
  hard->reservation_change_list.resize(0);
}

// The occurrence's kept allocation at start taken off the set-aside list and deleted: true
// when there was one.
bool take_change_allocation(Hard* hard, cmReservation* r, int64_t start) {
  // An allocation that is found but not marked kept stays on the list and counts as none.
  if (!hard) return false;
  ReservationAllocation* a = hard->reservation_in_change_resource_list(r, static_cast<long>(start));
  if (!a || !a->kept) return false;
  for (int i = 0; i < hard->reservation_change_list.size(); ++i)
    if (hard->reservation_change_list[i] == a) {
      // Removed before the delete, because restore_change_list would otherwise append a dangling
      // pointer. The loop stops at once, since the removal changes the list it walks.
      hard->reservation_change_list.remove(i);
      break;
    }
  delete a;
  return true;
}

// The parent's alternate at start erased with its host list.
void remove_alternate(cmReservation* parent, int64_t start) {
  // The lookup and both removals share one write lock, so k cannot go stale between them. Times
  // and host lists pair by index and must lose the same entry; the size check covers a host list
  // vector shorter than the times.
  parent->writeLock(who);
  int k = parent->alternateAt(start);
  if (k >= 0) {
    parent->alternate_times.remove(k);
    if (static_cast<size_t>(k) < parent->alternate_hosts.size())
      parent->alternate_hosts.erase(parent->alternate_hosts.begin() + k);
  }
  parent->unlock(who);
}

void clear_alternates(cmReservation* r) {
  r->writeLock(who);
  r->alternate_times.resize(0);
  r->alternate_hosts.clear();
  r->unlock(who);
}

}  // namespace

// Puts back what the selection set aside when the change is given up. Both helpers empty what they
// have handled, so calling it again is harmless.
void ChangeReservationInboundTransaction::undoSelection() {
  restore_change_list(backfill());
  give_back(released);
}

// Applies the change in a fixed order: first the fields common to all kinds, then either the whole
// recurring reservation or a one-time reservation or single occurrence, and last the record, the
// answer and the step binding. window stays null when no selection was made, and the branches
// below then leave out the machine steps that need it.
int ChangeReservationInboundTransaction::changeReservation() {
  cmReservation* r = reservation;
  ReservationPaths* paths = reservation_paths();
  Hard* hard = backfill();
  ReservationResourceSelection* sel = selection.get();
  Vector<cmMachine*>* window = sel ? sel->selected : nullptr;

  // 1: owner and group.
  if (owner_change > 0 || group_change > 0)
    r->changeReservationOwnerGroup(owner_change > 0 ? new_owner : string(""), user_rec,
                                   group_change > 0 ? new_group : string(""), group_rec);

  // 2: a single occurrence that gets resources of its own.
  if (single_occurrence && change_machine_resources && hard) {
    // Must run before step 3: the kept allocation and the parent's alternate are both found by the
    // old start time. The alternate goes only if a kept allocation was there; the remaining
    // set-aside allocations return to the resource list.
    int64_t occ_start = r->start_time;
    if (take_change_allocation(hard, r, occ_start) && parent) remove_alternate(parent, occ_start);
    restore_change_list(hard);
  }

  // 3: start time.
  if (start_time_kind >= 0) {
    // The reservation is out of the setup queue while its start time changes and goes back in
    // afterwards, so it is queued under the new time.
    paths->reservationsetupqueue.dequeue(r);
    r->removeAllMachines();
    r->writeLock(who);
    r->reserved_nodes.resize(0);
    r->unlock(who);
    r->setReservationStartTime(new_start, 1);
    // Without a node change the selected machines go in here. With one, the reservation stays
    // empty for now and the node branches further down fill it.
    if (node_kind <= 0 && window) r->addMachines(*window);
    paths->reservationsetupqueue.enqueue(r);
  }
  // 4: duration.
  if (duration_kind >= 0) {
    // Put back only if it was there, so a duration change does not bring a reservation into the
    // end queue too early.
    int on_end = paths->reservationendqueue.dequeue(r);
    r->setReservationDuration(new_duration);
    if (on_end) paths->reservationendqueue.enqueue(r);
  }
  // 5 to 7: users, groups, modes, binding.
  if (user_list_kind > 0) r->changeUsers(user_list_kind, user_list);
  if (group_list_kind > 0) r->changeGroups(group_list_kind, group_list);
  apply_modes(r, shared, remove_on_idle, true);
  if (binding_method > 0 && !single_occurrence) apply_binding(r, binding_method);

  if (recurringWhole()) {
    cmReservation* first = r->current_occurrence();
    if (!first) {
      {
      string text = string("Reservation ") + r->id.c_str() + " no first occurrence.";
      vt_fatal("UserCmd", __LINE__, text.c_str());
    }
      return 0;
    }
    // Only an occurrence that is still waiting takes over the new settings; one that is past that
    // state keeps its own while the recurring reservation changes around it.
    bool waiting = first->state == cmReservation::WAITING;
    if (waiting) {
      apply_modes(first, shared, remove_on_idle, false);
      if (user_list_kind > 0) first->changeUsers(user_list_kind, user_list);
      if (group_list_kind > 0) first->changeGroups(group_list_kind, group_list);
      if (owner_change > 0 || group_change > 0)
        first->changeReservationOwnerGroup(owner_change > 0 ? new_owner : string(""), nullptr,
                                           group_change > 0 ? new_group : string(""), nullptr);
      if (binding_method > 0) apply_binding(first, binding_method);
    }
    if (recurrence_given && schedule) {
      r->writeLock(who);
      r->schedule = *schedule;
      r->recurrence = schedule->crontab();
      r->unlock(who);
      // Used when step 3 set no start time. For a daily 08:00 schedule applied at 09:00, a waiting
      // first occurrence moves the start to 08:00 tomorrow; one already under way since 07:00
      // keeps the start at 07:00.
      if (start_time_kind < 0)
        r->setReservationStartTime(waiting ? schedule->nextOccurrence(now) : first->start_time, 1);
    }
    if (expiration_changed) r->setReservationExpiration(new_expiration);
    if (window) r->replaceMachines(*window);
    // For the whole series the old set-aside allocations are deleted, not restored, and the old
    // alternates cleared, before the loop below adds those of the new selection. Clearing later
    // would lose the new ones.
    drop_change_list(hard);
    clear_alternates(r);
    if (sel) {
      for (int i = 0; i < sel->alt_start_times.size(); ++i) {
        // The host lists may be fewer than the start times or hold null; such a start time gets no
        // alternate.
        Vector<string>* hosts = sel->alt_host_lists.size() > i ? sel->alt_host_lists[i] : nullptr;
        if (!hosts) continue;
        ReservationResourceSelection::keepAlternate(r, sel->alt_start_times[i], *hosts);
        r->addAlternate(sel->alt_start_times[i], *hosts);
      }
    }
    if (waiting) {
      paths->reservationsetupqueue.dequeue(first);
      // Copied so that the argument stays valid whatever the call does to the occurrence.
      string id = first->id;
      processRecurringReservation(id, true);
    } else {
      give_back(released);
    }
  } else {
    // 10: one-time reservation or single occurrence.
    bool time_change = timeChanges();
    // Additions extend the machines held. Removals name what to drop only while the times stay the
    // same; with a time change they fall through to the last branch and the newly selected window
    // replaces everything. So number_of_nodes = -2 drops the machines in machines_to_drop, but
    // together with a time change it takes the window.
    if (node_kind == ADD_HOSTS || (node_kind == ADD_NUM_NODE && number_of_nodes > 0)) {
      if (window) r->addMachines(*window);
      if (added_machines) r->addMachines(*added_machines);
    } else if (!time_change && ((node_kind == ADD_NUM_NODE && number_of_nodes < 0) || node_kind == DEL_HOSTS)) {
      if (machines_to_drop.size() > 0) r->removeMachines(machines_to_drop);
      if (host_names_to_drop.size() > 0) r->removeReservedNodes(host_names_to_drop);
    } else if (node_kind > 0 && window) {
      r->replaceMachines(*window);
    }
    // Before its setup time, the occurrence gets a kept allocation under its own id at its present
    // start time, which step 3 may have moved. The parent gets a matching alternate only if it
    // already has some.
    if (single_occurrence && change_machine_resources && parent && now < r->setup_time) {
      SimpleVector<string> hosts = r->reserved_nodes;
      ReservationResourceSelection::keepAlternate(r, r->start_time, hosts, r->current_occurrence_id);
      if (parent->alternate_times.size() > 0) parent->addAlternate(r->start_time, hosts);
    }
    give_back(released);
  }

  // 11 to 15: the record of the change, the answer, the schedd, the negotiator.
  if (parent) {
    // From here on the parent stands in for the occurrence: it gets the modification record, its
    // data is sent, and bindSteps binds to its id.
    reservation = parent;
    parent = nullptr;
    r = reservation;
  }
  dprintfx(D_RESERVATION, "RES: reservation %s last modified by %s.\n", r->id.c_str(),
           requester_name.c_str());
  // Set before sendReservationData, so the data sent carries this requester and time.
  r->reservationLastModifiedBy(requester_name);
  r->setReservationModificationTime(now);
  // The answer goes out before any step is bound, so a step that bindSteps passes over does not
  // alter it.
  answerCode(0);
  sendReservationData(r);
  cmModel* c = cmModel::themodel;
  if (c) c->setTapFlag();
  if (step) bindSteps();
  if (dprintf_flag_is_set(D_RESERVATION)) {
    string text;
    r->to_string(text);
    dprintfx(D_RESERVATION, "%s\n", text.c_str());
  }
  return 0;
}

// Binds either the one given step or the steps of its job. The caller must have checked that step
// is set, as it is used here without a test.
void ChangeReservationInboundTransaction::bindSteps() {
  static const char* const where = "ChangeReservationInboundTransaction::bindSteps";
  cmModel* c = cmModel::themodel;
  cmReservation* r = reservation;
  if (!c || !r) return;
  const int32_t method = binding_of(r);
  const string makeres("MAKERES");
  // Out of the queues and records, bound to r, counted and queued again, its schedd told.
  auto bind = [&](cmStep* s, const char* line, bool unbind_first, bool clear_request) {
    s->writeLock(where, __LINE__);
    dprintfx(D_ALWAYS, line, s->id().c_str(), r->id.c_str());
    // The step leaves the queues and user records before its reservation id and binding method
    // change, and is added again afterwards, so neither holds it under outdated values. The schedd
    // is told only after the step lock is released.
    c->dequeue_step(s);
    c->remove_from_user_records(s);
    if (unbind_first) unbind_step(s);
    s->set_reservationId(r->id);
    s->set_reservationBindingMethod(method);
    if (clear_request) s->set_requestedResId(string(""));
    c->add_to_user(s);
    c->enqueue_step(s);
    s->unlock(where, __LINE__);
    sendJobBindInfo(s);
  };
  // A step that neither asked for MAKERES nor carries the recurring mark is bound alone; its
  // siblings are not looked at.
  if (step->requestedResId() != makeres && !step->recurringMark()) {
    bind(step, "RES: ChangeReservationCmd: Bind step %s only to reservation %s\n", true, false);
    return;
  }
  Job* job = step->job();
  if (!job) return;
  // The ids are collected first and each step is then looked up on its own, so the binding does
  // not work inside the job's step list. A step no longer found is skipped, and every path after a
  // successful lookup must release its reference.
  SimpleVector<string> ids(0, 5);
  JobStepList::cursor_t cur = nullptr;
  while (Step* s = job->steps().list().next(cur)) ids.insert(s->id());
  for (int i = 0; i < ids.size(); ++i) {
    cmStep* s = c->global_steppath.find_r(&ids[i]);
    if (!s) continue;
    bool recurring = s->recurringMark() != 0;
    if (s->requestedResId() != makeres && !recurring) {
      dprintfx(D_ALWAYS,
               "RES: ChangeReservationCmd: Not binding step %s to reservation %s; requested_reservation_id is not "
               "MAKERES\n",
               s->id().c_str(), r->id.c_str());
      s->rel_ref(who);
      continue;
    }
    bool ketra_step = s->jobType() == 4;
    bool ketra_res = r->kt_partition != nullptr;
    // Both must be of the same kind: a step of job type 4 needs a reservation with a kt_partition,
    // and any other step one without. A mismatch leaves the step's binding untouched and the loop
    // goes on with the next.
    if (ketra_step != ketra_res) {
      string text;
      if (s->requestedResId() == makeres) {
        char buf[512];
        snprintf(buf, sizeof buf,
                 ketra_step ? "The requested reservation ID of this job step is %s. This Ketra step cannot be bound "
                              "to non-KT reservation %s.\n"
                            : "The requested reservation ID of this job step is %s. This non-KT step cannot be bound "
                              "to Ketra reservation %s.\n",
                 "MAKERES", r->id.c_str());
        text = buf;
      }
      s->setMessages(text);
      s->consideredAt(static_cast<int32_t>(now));
      dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: Step %s: %s\n", s->id().c_str(), text.c_str());
      s->rel_ref(who);
      continue;
    }
    // A recurring step is unbound first. Clearing the requested id means the step no longer counts
    // as a MAKERES request once it is bound.
    bind(s, "RES: ChangeReservationCmd: Bind step %s to reservation %s\n", recurring, true);
    s->rel_ref(who);
  }
}
