// The re-selection of a changed reservation's machines, on the resource selection that the
// make request uses.
#include "log/Printer.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"

#include "cm/backfill/Hard.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "cm/usercmd/ChangeReservationInboundTransaction.h"
#include "cm/usercmd/ModifyJobInboundTransaction.h"
#include "cm/usercmd/ReservationResourceSelection.h"

namespace {

// Works out which machines a changed reservation would hold and records them in the transaction,
// leaving the reservation's own host list alone. The preparing method runs first: it releases a
// reservation in set-up or active and fills the selection's request from the values the checks
// worked out. The choice then lands in one or more places: selection->selected for a full list,
// added_machines for extra ones, machines_to_drop and host_names_to_drop for those to go. A Ketra
// request skips the machine choice and is answered by its own method. A nonzero answer means that
// whatever was recorded must not be applied.
const char* const who = "ChangeReservationCmd";
constexpr const char* SM = "RES: ChangeReservationCmd: selectMachines: ";


// The selection calls take host names as a Vector, while this takes the SimpleVector form. The
// order is kept, which matters because removal by count walks the list from its end.
Vector<string> names_of(const SimpleVector<string>& from) {
  Vector<string> out(0, 5);
  for (int i = 0; i < from.size(); ++i) out.insert(from[i]);
  return out;
}

// The machine of a host name with one reference, or null.
cmMachine* machine_named(const string& name) {
  // A null from find_machine stays null through the dynamic_cast, so callers have one pointer to
  // test. A caller that gets a machine either puts it on machines_to_drop, which carries the
  // reference on, or releases it under the tag who.
  Machine* m = Machine::find_machine(name.c_str());
  return dynamic_cast<cmMachine*>(m);
}

}  // namespace

// The checks must have run before this, since new_start, new_duration, setup_lead, new_expiration
// and schedule are read as they stand. The answer is 0 on both paths. When machines are not to
// change, selection stays null, and selectMachines returns before it would need it.
int ChangeReservationInboundTransaction::prepareResourceSpaceForSelectResources() {
  if (!change_machine_resources) return 0;
  cmReservation* r = reservation;
  // When a recurring reservation is changed as a whole, the state that counts is that of its
  // current occurrence, which may be null.
  cmReservation* candidate = recurringWhole() ? r->current_occurrence() : r;
  // The release comes before prepareResourceSpace, so that the space is prepared with the
  // reservation's own hold already lifted. released remembers which reservation it was, so that
  // undoSelection can give it back after a refusal.
  if (candidate && (candidate->state == cmReservation::SETUP || candidate->state == cmReservation::ACTIVE)) {
    ReservationScheduling* rs = reservationScheduling();
    if (rs) rs->change_reserved_machine_status(candidate, 0);
    setIncludeFirstOccurrence(candidate->id, false);
    released = candidate;
  }
  cmModel* c = cmModel::themodel;
  // hard is null when there is no model or when its scheduler is not a Hard; the selection is
  // built either way.
  Hard* hard = c ? dynamic_cast<Hard*>(c->scheduler) : nullptr;
  selection.reset(new ReservationResourceSelection(hard));
  ReservationSelectionRequest& q = selection->request;
  q.label = "ChangeReservationCmd";
  q.recurring = recurringWhole();
  // The schedule is lent: the transaction's unique_ptr still owns it and, being declared before
  // selection, is destroyed after it.
  q.schedule = q.recurring ? schedule.get() : nullptr;
  q.start = new_start;
  q.duration = new_duration;
  q.setup = setup_lead;
  // A one-time window or a single occurrence passes 0; only a recurring reservation changed as a
  // whole passes an expiration.
  q.expiration = q.recurring ? new_expiration : 0;
  q.changed = r;
  q.res_prio = administrator ? 3 : 4;
  // This points into the live model, so the read lock of the chosen path must be held for as long
  // as the selection uses it.
  q.machine_index = c ? (r->provision_flag ? &c->Cloudserverpath : &c->serverpath) : nullptr;
  q.ketra = ketra_request;
  selection->prepareResourceSpace();
  return 0;
}

// Has one switch for a recurring reservation changed as a whole, where most kinds become a lambda
// for selectAlternates, and one for a single window. Added machines are kept apart from a
// replacing list. Some refusals return with lists already partly filled, so the caller must undo
// them and not read them.
int ChangeReservationInboundTransaction::selectMachines() {
  cmReservation* r = reservation;
  const char* rid = r->id.c_str();
  if (!change_machine_resources) {
    dprintfx(D_ALWAYS,
             "%sMachine resources are not requested to be changed for reservation %s: return code = %d(%s).\n", SM,
             rid, 0, reservation_rc(0));
    return 0;
  }
  if (ketra_request || !selection) return 0;
  ReservationResourceSelection& sel = *selection;
  const ReservationSelectionRequest& q = sel.request;
  // For a reservation that began 600 seconds ago, begin lies in the past and is moved up to now,
  // while end stays. A recurring reservation changed as a whole keeps its begin.
  int64_t begin = q.begin();
  int64_t end = q.end();
  // A window already begun is chosen from now on (the model's first space).
  if (!recurringWhole() && begin < now) begin = now;
  Vector<string> reserved = names_of(r->reserved_nodes);
  int code = 0;

  if (recurringWhole()) {
    // The lambdas capture locals such as sel and reserved by reference, so select must not be kept
    // beyond this call.
    ReservationWindowSelector select;
    switch (node_kind) {
      case -1:
        dprintfx(D_ALWAYS, "%sCheck existing reserved nodes of reservation %s with time period change.\n", SM, rid);
        // With three hosts reserved, a call with first set asks for those same three, and the
        // other calls ask for any three by count.
        select = [&](int64_t b, int64_t e, bool first) -> Vector<cmMachine*>* {
          int hrc = 0;
          return first ? sel.selectByHostList(b, e, reserved, hrc, 0) : sel.selectByCount(b, e, reserved.size());
        };
        break;
      case BY_JOBSTEP:
        if (!step) return RESERVATION_STEP_NOT_EXIST;
        select = [&](int64_t b, int64_t e, bool) { return sel.selectByStep(b, e, step); };
        break;
      case BY_NODE:
      case ADD_NUM_NODE:
        select = [&](int64_t b, int64_t e, bool) { return sel.selectByCount(b, e, target_nodes); };
        break;
      case DEL_HOSTS:
        // The count shrinks with the names: target_nodes 5 and two hosts to delete ask for 3. The
        // closing 0 goes with names to delete, the closing 1 in ADD_HOSTS with names to add.
        select = [&](int64_t b, int64_t e, bool) {
          return sel.selectByCountWithNames(b, e, target_nodes - hosts_to_delete, node_list_input, 0);
        };
        break;
      case ADD_HOSTS:
        select = [&](int64_t b, int64_t e, bool) {
          return sel.selectByCountWithNames(b, e, reserved.size() + hosts_to_add, node_list_input, 1);
        };
        break;
      case BY_HOSTLIST: {
        int hrc = 0;
        // A fixed host list is looked up once, for begin to end, and returns without going through
        // selectAlternates.
        sel.selected = sel.selectByHostList(begin, end, working_hosts, hrc, 0);
        code = sel.selected ? 0 : RESERVATION_NO_RESOURCES;
        dprintfx(D_ALWAYS, "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n",
                 SM, working_hosts.size(), rid, code, reservation_rc(code));
        return code;
      }
      default:
        return 0;
    }
    if (node_kind == BY_JOBSTEP) {
      // The state is read under the step's lock; the selection by step takes the lock itself.
      step->readLock("ChangeReservationInboundTransaction::selectMachines", __LINE__);
      const bool idle = ModifyJobInboundTransaction::idle_like(step->state());
      step->unlock("ChangeReservationInboundTransaction::selectMachines", __LINE__);
      code = idle ? sel.selectAlternates(select, "ChangeReservationInboundTransaction") : RESERVATION_STEP_NOT_IDLE;
    } else {
      code = sel.selectAlternates(select, "ChangeReservationInboundTransaction");
    }
    // A 0 without a list would let the change go on with no machines to apply, so it becomes a
    // refusal.
    if (code == 0 && !sel.selected) code = RESERVATION_NO_RESOURCES;
    if (node_kind == -1) {
      if (code != 0)
        dprintfx(D_ALWAYS, "%sUnable to change time period of reservation %s: return code = %d(%s).\n", SM, rid, code,
                 reservation_rc(code));
      else
        dprintfx(D_ALWAYS, "%sOkay to change time period of reservation %s: return code = %d(%s).\n", SM, rid, code,
                 reservation_rc(code));
    } else {
      dprintfx(D_ALWAYS, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n", SM,
               target_nodes, rid, code, reservation_rc(code));
    }
    return code;
  }

  // One-time reservation or single occurrence.
  bool time_change = timeChanges();
  // The hosts held now must first be free in the new window. That is the whole task when only the
  // time changes, and a precondition when hosts are added as well. Removal by count is left out,
  // because a host that is not free in the new window may be one of those to go.
  if (node_kind == -1 || (time_change && (node_kind == ADD_HOSTS || (node_kind == ADD_NUM_NODE && number_of_nodes > 0)))) {
    dprintfx(D_ALWAYS, "%sCheck existing reserved nodes of reservation %s with time period change.\n", SM, rid);
    int hrc = 0;
    sel.selected = sel.selectByHostList(begin, end, reserved, hrc, 0);
    code = hrc;
    // Failure shows in two ways, a code in hrc or a missing list with hrc still 0, and both must
    // end in a refusal.
    if (!sel.selected && code == 0) code = RESERVATION_NO_RESOURCES;
    if (code != 0) {
      dprintfx(D_ALWAYS, "%sUnable to change time period of reservation %s: return code = %d(%s).\n", SM, rid, code,
               reservation_rc(code));
      return code;
    }
    if (node_kind == -1) {
      dprintfx(D_ALWAYS, "%sOkay to change time period of reservation %s: return code = %d(%s).\n", SM, rid, code,
               reservation_rc(code));
      return 0;
    }
    dprintfx(D_ALWAYS,
             "%sChange time period of reservation %s and adding new nodes: Existing nodes are still good.\n", SM, rid);
  }
  switch (node_kind) {
    case ADD_NUM_NODE:
      if (number_of_nodes > 0) {
        // gather collects the candidates that selectGatheredWithNames then chooses from, so it has
        // to come first; its count serves the log only. The result goes to added_machines, which
        // leaves the list of existing hosts in sel.selected intact.
        int n = sel.gather(begin, end);
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_ADD_NUM_NODE: "
                 "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
                 n, number_of_nodes);
        added_machines = sel.selectGatheredWithNames(number_of_nodes, reserved, 0);
        code = added_machines ? 0 : RESERVATION_NO_RESOURCES;
        dprintfx(D_ALWAYS,
                 "%sFailed to select %d new reserved nodes to add to reservation %s: return code = %d(%s).\n", SM,
                 number_of_nodes, rid, code, reservation_rc(code));
        return code;
      } else {
        // number_of_nodes is zero or negative here: -2 gives 2 to remove, and 0 without a time
        // change drops nothing.
        int remain = -number_of_nodes;
        dprintfx(D_ALWAYS, "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes of reservation %s\n", SM,
                 remain, rid);
        if (!time_change) {
          dprintfx(D_ALWAYS,
                   "%sRESERVATION_ADD_NUM_NODE: There are %d reserved nodes in reservation %s, %d need to be deleted.\n",
                   SM, reserved.size(), rid, remain);
          // The window stays the same, so only bound steps can keep a host. With n1, n2, n3
          // reserved, one to remove and a bound step on n3, the walk passes over n3, drops n2 and
          // stops.
          for (int i = reserved.size() - 1; i >= 0 && remain > 0; --i) {
            cmMachine* m = machine_named(reserved[i]);
            if (m && !m->runningBoundSteps(r->id)) {
              --remain;
              machines_to_drop.insert(m);
              dprintfx(D_ALWAYS,
                       "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                       "deleted.\n",
                       SM, reserved[i].c_str(), remain);
              continue;
            }
            // A host without a machine object has no steps to look for, so it counts as removed
            // and is recorded by name.
            if (!m) {
              --remain;
              host_names_to_drop.insert(reserved[i]);
              dprintfx(D_ALWAYS,
                       "%sRESERVATION_ADD_NUM_NODE: No cmMachine object: \"%s\" can be deleted, %d remain to be "
                       "deleted.\n",
                       SM, reserved[i].c_str(), remain);
              continue;
            }
            // This machine stays reserved, so its reference is given back here; the dropped ones
            // keep theirs on machines_to_drop.
            m->rel_ref(who);
          }
        } else {
          int hrc = 0;
          // remain is passed where other calls pass 0, so the list may come back shorter than the
          // reserved one and still be accepted.
          sel.selected = sel.selectByHostList(begin, end, reserved, hrc, remain);
          if (!sel.selected) {
            code = hrc ? hrc : RESERVATION_NO_RESOURCES;
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_ADD_NUM_NODE: Not enough existing nodes of reservation %s are available during "
                     "the requested time period: return code = %d(%s).\n",
                     SM, rid, code, reservation_rc(code));
            return code;
          }
          // Hosts already missing from the list count towards the removal. With target_nodes 3 and
          // four hosts returned, one is left to remove, however many were asked for.
          remain = sel.selected->size() - target_nodes;
          dprintfx(D_ALWAYS,
                   "%sRESERVATION_ADD_NUM_NODE: %d reserved nodes of reservation %s are still available, %d remain to "
                   "be deleted.\n",
                   SM, sel.selected->size(), rid, remain);
          // Going downwards keeps the lower indexes valid after remove(i). The walk stops at index
          // 1, so the first machine is never taken out.
          for (int i = sel.selected->size() - 1; i >= 1 && remain > 0; --i) {
            cmMachine* m = (*sel.selected)[i];
            if (m->runningBoundSteps(r->id)) continue;
            --remain;
            dprintfx(D_ALWAYS,
                     "%sRESERVATION_ADD_NUM_NODE: No bound steps running: %s can be deleted, %d remain to be "
                     "deleted.\n",
                     SM, m->name().c_str(), remain);
            sel.selected->remove(i);
          }
        }
        // Too many of the hosts run bound steps. Removing only some of those asked for is not an
        // option, so the whole change is refused.
        if (remain > 0) {
          code = RESERVATION_NO_PERMISSION;
          dprintfx(D_ALWAYS,
                   "%sRESERVATION_ADD_NUM_NODE: Delete %d nodes from reserved nodes for reservation %s: Can't find "
                   "enough nodes with no bound steps running: return code = %d(%s).\n",
                   SM, -number_of_nodes, rid, code, reservation_rc(code));
          return code;
        }
        dprintfx(D_ALWAYS,
                 "%sRESERVATION_ADD_NUM_NODE: Ok to delete %d reserved nodes from reservation %s: return code = "
                 "%d(%s).\n",
                 SM, -number_of_nodes, rid, 0, reservation_rc(0));
        return 0;
      }
    case BY_JOBSTEP: {
      if (!step) return RESERVATION_STEP_NOT_EXIST;
      step->readLock("ChangeReservationInboundTransaction::selectMachines", __LINE__);
      const bool idle = ModifyJobInboundTransaction::idle_like(step->state());
      step->unlock("ChangeReservationInboundTransaction::selectMachines", __LINE__);
      // The step's lock is released before this point, because selectByStep takes it again itself.
      if (!idle) {
        code = RESERVATION_STEP_NOT_IDLE;
      } else {
        int n = sel.gather(begin, end);
        dprintfx(D_ALWAYS,
                 "RES: ChangeReservationInboundTransaction::selectMachines: gatherMachinesAvailableForReservation "
                 "returned %d\n",
                 n);
        sel.selected = sel.selectByStep(begin, end, step);
        code = sel.selected ? 0 : RESERVATION_NO_RESOURCES;
      }
      dprintfx(D_ALWAYS, "%sUse step %s to select new reserved nodes for reservation %s: return code = %d(%s).\n", SM,
               step->id().c_str(), rid, code, reservation_rc(code));
      return code;
    }
    case BY_NODE: {
      int n = sel.gather(begin, end);
      dprintfx(D_ALWAYS,
               "RES: ChangeReservationInboundTransaction::selectMachines: RESERVATION_BY_NODE: "
               "gatherMachinesAvailableForReservation returned %d nodes, %d requested.\n",
               n, target_nodes);
      sel.selected = sel.selectGathered(target_nodes);
      code = sel.selected ? 0 : RESERVATION_NO_RESOURCES;
      dprintfx(D_ALWAYS, "%sSelect %d new reserved nodes for reservation %s: return code = %d(%s).\n", SM,
               target_nodes, rid, code, reservation_rc(code));
      return code;
    }
    case BY_HOSTLIST:
    case DEL_HOSTS:
      // A new host list is checked in every case. A deletion checks the hosts in working_hosts
      // only when the time changes, since otherwise they keep the window they already have.
      if (node_kind == BY_HOSTLIST || time_change) {
        int hrc = 0;
        sel.selected = sel.selectByHostList(begin, end, working_hosts, hrc, 0);
        code = hrc;
        if (!sel.selected && code == 0) code = RESERVATION_NO_RESOURCES;
        if (node_kind == BY_HOSTLIST) {
          dprintfx(D_ALWAYS,
                   "%sSelect %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n", SM,
                   working_hosts.size(), rid, code, reservation_rc(code));
          return code;
        }
        dprintfx(D_ALWAYS,
                 "%sDelete %d specified hosts from reserved nodes for reservation %s: Check remaining nodes with new "
                 "time period: return code = %d(%s).\n",
                 SM, node_list_input.size(), rid, code, reservation_rc(code));
        if (code != 0) return code;
      }
      for (int i = 0; i < node_list_input.size(); ++i) {
        const string& h = node_list_input[i];
        cmMachine* m = machine_named(h);
        if (!m) {
          host_names_to_drop.insert(h);
          dprintfx(D_ALWAYS,
                   "%sDelete %d specified hosts from reserved nodes for reservation %s: %s has no cmMachine object in "
                   "the CM.\n",
                   SM, node_list_input.size(), rid, h.c_str());
          continue;
        }
        // One busy host refuses the whole deletion, even when earlier names were already recorded.
        // Its own reference is released here because it never reaches machines_to_drop.
        if (m->runningBoundSteps(r->id)) {
          m->rel_ref(who);
          code = RESERVATION_NO_PERMISSION;
          dprintfx(D_ALWAYS,
                   "%sDelete %d specified hosts from reserved nodes for reservation %s: %s is running bound steps: "
                   "return code = %d(%s).\n",
                   SM, node_list_input.size(), rid, h.c_str(), code, reservation_rc(code));
          return code;
        }
        machines_to_drop.insert(m);
      }
      dprintfx(D_ALWAYS, "%sDelete %d specified hosts from reserved nodes for reservation %s: return code = %d(%s).\n",
               SM, node_list_input.size(), rid, code, reservation_rc(code));
      return code;
    case ADD_HOSTS: {
      int hrc = 0;
      // Only the hosts to add are looked up here; with a time change, the ones already held were
      // checked further up.
      added_machines = sel.selectByHostList(begin, end, node_list_input, hrc, 0);
      code = hrc;
      if (!added_machines && code == 0) code = RESERVATION_NO_RESOURCES;
      dprintfx(D_ALWAYS, "%sAdd %d specified hosts as reserved nodes for reservation %s: return code = %d(%s).\n", SM,
               node_list_input.size(), rid, code, reservation_rc(code));
      return code;
    }
    default:
      return 0;
  }
}

// Answers 0 only when there is no Ketra request or the machines are not to change. Otherwise the
// answer is a refusal code.
int ChangeReservationInboundTransaction::selectKetraResources() {
  if (!ketra_request) return 0;
  if (!change_machine_resources) {
    dprintfx(D_ALWAYS,
             "RES: ChangeReservationCmd: selectKetraResources: KT resources are not requested to be changed for "
             "reservation %s: return code = %d(%s).\n",
             reservation->id.c_str(), 0, reservation_rc(0));
    return 0;
  }
  // No Ketra machine model: nothing can be selected.
  int code = selection ? selection->selectKetra("ChangeReservationCmd") : RESERVATION_NO_RESOURCES;
  if (code == 0) code = RESERVATION_NO_RESOURCES;
  dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: selectKetraResources: return code = %d(%s).\n", code,
           reservation_rc(code));
  return code;
}
