// The reservation layer's answers to the model (ReservationIndex): look-ups, references,
// machine bits, and the step's overlap with one or every reservation; and the reserved
// machine operations of cmReservation beyond addMachine.
#include <climits>
#include <string>
#include <unordered_set>
#include <vector>

#include "cm/model/ReservationIndex.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/Step.h"

namespace {

// The same name labels this lock in both places that read the global index here, findReservation
// and overlapWithReservation, so their trace entries can be matched.
const char* const GLOBAL_LOCK = "global_reservation_path.lock";

// Names from the step's planned nodes, whether or not it runs yet. Associations without a machine
// object are passed over, and a machine on two nodes is listed twice, which does no harm because
// meets stops at the first match.
std::vector<string> node_machine_names(cmStep* step) {
  std::vector<string> names;
  UiList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t mc = nullptr;
    while (Node::machine_list_t::AttributedAssociation* a = n->machines().list().next(mc))
      if (a->object) names.push_back(a->object->name());
  }
  return names;
}

// Names of the machines the step runs on. The index is held below both the assigned count and the
// slot count: with 3 assigned but 1 slot, just _run_machines[0] is read. Empty slots are skipped.
std::vector<string> run_machine_names(cmStep* step) {
  std::vector<string> names;
  for (int i = 0; i < step->_machines_assigned && i < step->_run_machine_slots; ++i)
    if (step->_run_machines[i]) names.push_back(step->_run_machines[i]->name());
  return names;
}

// Compares each pair by name, so a reserved name counts even when no machine object stands behind
// it. An empty list on either side gives false: a step without machines overlaps nothing.
bool meets(const std::vector<string>& a, const SimpleVector<string>& b) {
  for (const string& x : a)
    for (int i = 0; i < b.size(); ++i)
      if (strcmpx(x.c_str(), b[i].c_str()) == 0) return true;
  return false;
}

// The sum is made in 64 bits so that a long extension cannot wrap. An end of INT_MAX - 10 extended
// by 100 is cut to INT_MAX, and a negative sum also becomes INT_MAX, so such a step counts as
// running without end.
int64_t step_end(cmStep* step, int add_time) {
  int64_t e = static_cast<int64_t>(step->_expected_end_time) + add_time;
  return (e < 0 || e > INT_MAX) ? INT_MAX : e;
}

// States in which a reservation does not stand in a step's way. Both overlap questions test this
// before they look at times or machines.
bool inactive_state(int state) {
  return state == Reservation::ACTIVE_SHARED || state == Reservation::CANCEL || state == Reservation::COMPLETE;
}

// The model's clock comes first, so that overlap is judged by the same time as the rest of the
// model; the system clock serves when there is no model.
int64_t now_seconds() {
  cmModel* c = cmModel::themodel;
  return c ? static_cast<int64_t>(c->now()) : static_cast<int64_t>(::time(nullptr));
}

// Occurrences first..last of a recurring reservation r against the step. own: the id the
// step's base id is compared with to skip its own occurrences. Answers 1 overlap, 0 none,
// -1 the scan ended without overlap (a missing partition).
int scan_occurrences(const char* who, cmStep* step, cmReservation* r, const std::vector<string>& names,
                     int64_t end, const string& step_base, int step_occ, const string& own, bool own_range = false) {
  // r may be the recurring reservation or a copy of one occurrence. The current occurrence carries
  // its own start and set-up times, which may differ from the schedule's, and without one there is
  // nothing to measure against.
  cmReservation* current = r->isOccurrence() ? r : r->current_occurrence();
  if (!current) return 0;
  int c = current->current_occurrence_id;
  int64_t now = now_seconds();
  // The two ends of the range use different margins: the first index is sought from now with the
  // duration, the last from the step's end with the set-up lead.
  int first = r->schedule.getFirstIncludeInterruptID(now, r->expiration, r->duration);
  int last = r->schedule.getLastInterruptID(end, r->expiration, r->setup_lead);
  if (last == -1) return 0;
  // The schedule's answer is corrected by the current occurrence's real set-up time. With c and
  // last both 5, end 1000 and set-up 1000, the step does not run past the set-up and last becomes
  // 4. With c 6, last 5 and set-up 900, last is raised to 6.
  if (c == last) {
    if (!(end > current->setup_time)) last = c - 1;
  } else if (c == last + 1 && end > current->setup_time) {
    last = c;
  }
  // The correction above can turn last into -1 (c was 0) or leave it below first, so the range is
  // tested again here.
  if (first == -1 || last == -1 || last < first) return 0;
  // An occurrence copy examined alone: only when its own occurrence is in the range.
  if (own_range && r->current_occurrence_id != -1 && (r->current_occurrence_id < first || r->current_occurrence_id > last))
    return 0;
  // own is the base id that the caller chose for r, so same means that the step is bound to this
  // reservation or to one of its occurrences.
  bool same = strcmpx(own.c_str(), step_base.c_str()) == 0;
  ReservationScheduling* sched = reservationScheduling();
  for (int i = first; i <= last; ++i) {
    // A step bound to occurrence 7 is checked against 5 and 6 in a range 5..8, while 7 and 8 are
    // skipped: it may use its own occurrence, but it must be out of the way of the earlier ones.
    if (same && step_occ >= 0 && i >= step_occ) continue;
    if (r->occurrenceCancelled(i)) continue;
    // The current occurrence may have been given a start of its own, so the schedule's time is
    // used for the others alone.
    int64_t t = i == c ? current->start_time : r->schedule.timeAtIndex(i);
    // Index into alternate_hosts for the occurrence that starts at t; a negative value means that
    // no alternate applies.
    int k = r->alternateAt(t);
    // Until set-up begins, or when no alternate applies, the hosts are worked out for time t. From
    // set-up on, the alternate k that applies at t is compared instead. With t 1060 and a lead of
    // 60, the change comes at 1000.
    if (now < t - r->setup_lead || k < 0) {
      SimpleVector<string> hosts(0, 5);
      cmKtPartition* part = nullptr;
      // Without a scheduler, or when it finds no allocation, found is false and the reservation's
      // own reserved_nodes are compared in place of hosts.
      bool found = sched && sched->allocationResources(r, t, hosts, part);
      const SimpleVector<string>& against = found ? hosts : r->reserved_nodes;
      // When the allocation names a partition the host comparison is left out, since machine names
      // do not describe that kind of resource.
      if (!part && meets(names, against)) {
        dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", who,
                 step->id().c_str(), r->id.c_str(), i);
        return 1;
      }
      // Without machine overlap only a Ketra overlap is left, and there is no Ketra
      // machine model: in the single test the scan ends, over every reservation it goes on.
      if (own_range) return -1;
      continue;
    }
    // The bound on k keeps an index past the end of alternate_hosts from being read; such an
    // occurrence counts as no overlap and the scan goes on.
    if (k < static_cast<int>(r->alternate_hosts.size()) && meets(names, r->alternate_hosts[k])) {
      dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s occurrence id %d.\n", who,
               step->id().c_str(), r->id.c_str(), i);
      return 1;
    }
  }
  return 0;
}

// Has no fields of its own: the answers are read from reservation_paths(), from the scheduler or
// from the reservation passed in, so one instance can serve the whole process.
class cmReservationIndex : public ReservationIndex {
 public:
  // The look-up runs under the read lock. A reservation that is found comes back with a reference
  // that the caller must give up through releaseReservation; an unknown id gives null.
  cmReservation* findReservation(const string& id, const char* who) override {
    ReservationPaths* paths = reservation_paths();
    string key = id;
    BTreeManager<cmReservation, string>::path_t path(0, 5);
    vt_lock_read(who, paths->global_reservation_path, GLOBAL_LOCK);
    cmReservation* r = paths->global_reservation_path.do_find(path, &key);
    vt_unlock(who, paths->global_reservation_path, GLOBAL_LOCK);
    return r;
  }
  int holdReservation(cmReservation* r, const char* label) override { return r->get_ref(label); }
  int releaseReservation(cmReservation* r, const char* label) override { return r->rel_ref(label); }
  string reservationId(cmReservation* r) override { return r->id; }
  int reservationState(cmReservation* r) override { return r->state; }
  // The bit at a machine's index is set when the machine enters resnodespath and cleared when it
  // leaves. A reserved name with no cmMachine behind it has no bit, so the bitmap can show fewer
  // machines than reserved_nodes lists.
  bool reservationHoldsMachine(cmReservation* r, int index) override { return r->reservation_bitmap.test(index) != 0; }

  // Searches reserved_nodes by name, not the bitmap. If several active reservations list the
  // machine, the first in index order is named; if none does, the string is empty.
  string activeReservationHolding(const string& machine) override {
    static const char* const who = "String cmMachine::getOverlapReservationID(int)";
    ReservationPaths* paths = reservation_paths();
    std::vector<cmReservation*> all;
    vt_lock_read(who, paths->active_reservation_path, "active_reservation_path.lock");
    BTreeManager<cmReservation, cmReservation>::path_t path(0, 5);
    paths->active_reservation_path.do_scan(
        path, [](cmReservation* r, void* v, void*) { static_cast<std::vector<cmReservation*>*>(v)->push_back(r); },
        &all, nullptr);
    string found;
    // The pointers collected above carry no reference, so the read lock must stay held until the
    // last of them has been looked at.
    for (cmReservation* r : all) {
      for (int i = 0; i < r->reserved_nodes.size() && found.length() == 0; ++i)
        if (strcmpx(r->reserved_nodes[i].c_str(), machine.c_str()) == 0) found = r->id;
      if (found.length() > 0) break;
    }
    vt_unlock(who, paths->active_reservation_path, "active_reservation_path.lock");
    return found;
  }

  // Gives an empty string when no scheduler is present, the same answer as a machine with no
  // holder gets from activeReservationHolding.
  string reservationInVirtualSpace(int vspace) override {
    ReservationScheduling* s = reservationScheduling();
    return s ? s->reservationInVirtualSpace(vspace) : string("");
  }

  // Passes on the reference taken by getReservation: for a one-time reservation the caller
  // receives it unchanged, for a recurring one it is exchanged for a reference on the current
  // occurrence. The caller releases what it gets in both cases.
  cmReservation* currentReservation(cmStep* step) override {
    cmReservation* r = step->getReservation();
    if (!r || !r->isRecurring()) return r;
    static const char* const who = "cmReservation* cmStep::getCurrentReservation()";
    cmReservation* occ = r->current_occurrence();
    // The reference on r is given back before null is returned, because the caller then has
    // nothing to release.
    if (!occ) {
      dprintfx(D_ALWAYS, "Reservation %s no first ocurrence.", r->id.c_str());
      r->rel_ref(who);
      return nullptr;
    }
    // The occurrence is held before r is let go: it was reached through r, and releasing r first
    // could take it away.
    occ->get_ref(who);
    r->rel_ref(who);
    return occ;
  }

  // Tests one reservation against the step's planned nodes, so it can be asked before the step is
  // started. A one-time reservation is decided here from its set-up time; a recurring one is
  // handed to scan_occurrences.
  bool overlapWith(cmStep* step, cmReservation* r, int add_time) override {
    static const char* const who = "bool cmStep::overlapWith(cmReservation*, int)";
    int step_occ = -1;
    // A bound id such as sched1.4.r.7 is split into the base sched1.4.r and occurrence 7. An id
    // without an occurrence leaves step_occ at -1, which the tests below read as bound to the
    // whole reservation.
    string step_base = cut_occurrence_id(step->reservationId(), step_occ);
    string res_base = cut_occurrence_id(r->id);
    if (step->_machines_assigned > 0)
      dprintfx(D_RESERVATION, "RES: %s: step %s has %d machines. add_time=%d.\n", who, step->id().c_str(),
               step->_machines_assigned, add_time);
    std::vector<string> names = node_machine_names(step);
    int64_t end = step_end(step, add_time);
    if (inactive_state(r->state)) {
      dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s which is in the %s state.\n", r->id.c_str(),
               Reservation::reservation_state(r->state));
      return false;
    }
    if (!r->isRecurring()) {
      if (strcmpx(r->id.c_str(), step_base.c_str()) == 0) {
        dprintfx(D_RESERVATION, "RES: Ignore overlap with reservation %s to which step %s belongs.\n", r->id.c_str(),
                 step->id().c_str());
        return false;
      }
      // An end equal to the set-up time counts as overlap here, while overlapWithReservation lets
      // it pass: with both at 2000 this method goes on to compare machines and the other one skips
      // the reservation.
      if (end >= r->setup_time) {
        if (meets(names, r->reserved_nodes)) {
          dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", who, step->id().c_str(),
                   r->id.c_str());
          return true;
        }
        return false;
      }
      dprintfx(D_RESERVATION, "RES: reservation %s start time = %d, greater than step end time %d\n", r->id.c_str(),
               static_cast<int>(r->setup_time), static_cast<int>(end));
      return false;
    }
    // A step bound to the whole recurring reservation may use each of its occurrences, so none is
    // scanned.
    if (strcmpx(res_base.c_str(), step_base.c_str()) == 0 && step_occ < 0) return false;
    // Only 1 means overlap. The -1 of a scan that ended early is taken as no overlap, just like 0.
    return scan_occurrences(who, step, r, names, end, step_base, step_occ, res_base, true) == 1;
  }

  // Tests a step that holds machines against the global index, using the machines it runs on and
  // not its planned nodes. The answer is true at the first reservation that meets it.
  bool overlapWithReservation(cmStep* step, int add_time) override {
    static const char* const who = "bool cmStep::overlapWithReservation(int)";
    int st = step->state();
    // A step in another state is answered false before the index is locked.
    if (st != Step::RUNNING && st != Step::PENDING && st != Step::RESUME_PENDING && st != Step::STARTING) return false;
    int step_occ = -1;
    string step_base = cut_occurrence_id(step->reservationId(), step_occ);
    if (step->_machines_assigned > 0)
      dprintfx(D_RESERVATION, "RES: %s: step %s is running on %d machines. add_time=%d.\n", who, step->id().c_str(),
               step->_machines_assigned, add_time);
    std::vector<string> names = run_machine_names(step);
    int64_t end = step_end(step, add_time);
    ReservationPaths* paths = reservation_paths();
    std::vector<cmReservation*> all;
    vt_lock_read(who, paths->global_reservation_path, GLOBAL_LOCK);
    BTreeManager<cmReservation, string>::path_t path(0, 5);
    // The scan just gathers pointers and takes no references, so the read lock has to last through
    // the loop below, which can then stop at the first overlap.
    paths->global_reservation_path.do_scan(
        path, [](cmReservation* r, void* v, void*) { static_cast<std::vector<cmReservation*>*>(v)->push_back(r); },
        &all, nullptr);
    bool overlap = false;
    for (cmReservation* r : all) {
      if (inactive_state(r->state)) {
        dprintfx(D_RESERVATION, "RES: Skip reservation %s which is in the %s state.\n", r->id.c_str(),
                 Reservation::reservation_state(r->state));
        continue;
      }
      if (!r->isRecurring()) {
        if (strcmpx(r->id.c_str(), step_base.c_str()) == 0) {
          dprintfx(D_RESERVATION, "RES: Skip reservation %s to which step %s belongs.\n", r->id.c_str(),
                   step->id().c_str());
          continue;
        }
        // The step has to run past the set-up time: an end of 2000 against a set-up at 2000 is no
        // conflict here.
        if (end <= r->setup_time) continue;
        dprintfx(D_RESERVATION, "RES: reservation %s start time %d.\n", r->id.c_str(), static_cast<int>(r->setup_time));
        if (meets(names, r->reserved_nodes)) {
          dprintfx(D_RESERVATION, "RES: %s: step %s overlaps with reservation %s.\n", who, step->id().c_str(),
                   r->id.c_str());
          overlap = true;
          break;
        }
        continue;
      }
      if (strcmpx(r->id.c_str(), step_base.c_str()) == 0 && step_occ < 0) continue;
      // own_range stays false, so an occurrence without machine overlap does not end the scan and
      // the later ones are examined too.
      if (scan_occurrences(who, step, r, names, end, step_base, step_occ, r->id) == 1) {
        overlap = true;
        break;
      }
    }
    // The loop is left by break and not by return, so this unlock is reached on each path.
    vt_unlock(who, paths->global_reservation_path, GLOBAL_LOCK);
    return overlap;
  }
};

}  // namespace

// The instance is created on the first call and not deleted, so a pointer that has been installed
// stays valid until the process ends.
ReservationIndex* cmReservationIndexInstance() {
  static cmReservationIndex* index = new cmReservationIndex();
  return index;
}

// ---- reserved machines beyond addMachine ----

namespace {

// removeMachine(m, true) where m's name was listed at position hint: looked for there first.
void remove_held_machine(cmReservation* r, cmMachine* m, int hint) {
  // Used by removeAllMachines, which keeps the names listed while it works. hint must not be
  // negative, as just its upper end is checked, and the caller must hold m, which is still read
  // after it has left the index.
  static const char* const who = "void cmReservation::removeMachine(cmMachine*, bool)";
  r->writeLock(who);
  // The lock was free between the copying of the names and this call, so the position may have
  // shifted. If the hint no longer fits, the whole list is searched.
  bool listed = hint < r->reserved_nodes.size() && strcmpx(r->reserved_nodes[hint].c_str(), m->name().c_str()) == 0;
  for (int i = 0; i < r->reserved_nodes.size() && !listed; ++i)
    listed = strcmpx(r->reserved_nodes[i].c_str(), m->name().c_str()) == 0;
  if (!listed) {
    dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
             m->name().c_str(), r->id.c_str());
    r->unlock(who);
    return;
  }
  BTreeManager<cmMachine, cmMachine>::path_t path(0, 5);
  cmMachine* held = r->resnodespath.do_find(path, m);
  if (!held) {
    r->unlock(who);
    return;
  }
  // Gives back the reference that do_find took; the one belonging to the index goes with the
  // dequeue.
  held->rel_ref(who);
  r->reservation_bitmap.clear(m->index);
  int ok = r->resnodespath.do_dequeue(path, m);
  dprintfx(D_RESERVATION,
           "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation %s(%s).\n",
           m->name().c_str(), m->index, r->id.c_str(), ok ? "OK" : "FAILED");
  r->unlock(who);
  // The machine's own list is changed after the unlock, so the reservation's lock is not held
  // during that call.
  if (!r->isOccurrence()) m->removeReservation(r);
}

}  // namespace

// A name that belongs to a cmMachine goes through addMachine. Any other name is just listed, once,
// without a bit or an entry in resnodespath, and it still counts in overlaps because those compare
// names.
void cmReservation::addMachines(const SimpleVector<string>& names) {
  for (int i = 0; i < names.size(); ++i) {
    Machine* found = Machine::find_machine(names[i].c_str());
    if (cmMachine* m = dynamic_cast<cmMachine*>(found)) {
      addMachine(m);
    } else {
      writeLock("void cmReservation::addMachines(const SimpleVector<string>&)");
      bool present = false;
      for (int j = 0; j < reserved_nodes.size() && !present; ++j)
        present = strcmpx(reserved_nodes[j].c_str(), names[i].c_str()) == 0;
      if (!present) reserved_nodes.insert(names[i]);
      unlock("void cmReservation::addMachines(const SimpleVector<string>&)");
    }
    // find_machine's reference is returned even when the machine was not a cmMachine; addMachine
    // takes what it needs for itself.
    if (found) found->rel_ref("void cmReservation::addMachines(const SimpleVector<string>&)");
  }
}

// As addMachine on each in turn, under one hold of the reservation's lock and with the
// names listed looked up in a set, not along reserved_nodes.
void cmReservation::addMachines(const SimpleVector<cmMachine*>& machines) {
  static const char* const who = "void cmReservation::addMachines(const SimpleVector<cmMachine*>&)";
  // With fewer than two machines the shared lock and the set gain nothing, so addMachine does the
  // work with its own locking.
  if (machines.size() < 2) {
    for (int i = 0; i < machines.size(); ++i) addMachine(machines[i]);
    return;
  }
  std::vector<cmMachine*> entered;
  writeLock(who);
  // With no name listed and no machine held before, a name is listed once its machine is
  // in resnodespath (a machine's name is its own).
  const bool none_listed = reserved_nodes.size() == 0 && resnodespath.count() == 0;
  // Filled just when something was listed or held before. Otherwise it stays empty, and presence
  // in resnodespath answers whether a name is already listed.
  std::unordered_set<std::string> listed;
  if (!none_listed)
    for (int i = 0; i < reserved_nodes.size(); ++i) listed.insert(reserved_nodes[i].c_str());
  BT_Path& nodes = resnodespath.bt_path();
  BT_Path::path_t at(0, 5);
  for (int i = 0; i < machines.size(); ++i) {
    cmMachine* machine = machines[i];
    if (!machine) {
      dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id.c_str());
      continue;
    }
    const string& mname = machine->name();
    // The search also leaves its position in at, which insert_element uses below; nothing may
    // change the tree between the two.
    const bool held = nodes.locate_value(at, machine) != nullptr;
    // Adding A, B, A to an empty reservation lists A and B, and the second A is already held. With
    // names listed before, insert().second is true just for a name the set did not contain.
    if (none_listed ? !held : listed.insert(mname.c_str()).second) {
      reserved_nodes.insert(mname);
      dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
               mname.c_str(), id.c_str());
    }
    // A machine can be held while its name was missing, so the name is dealt with first and just
    // the second entry into the tree is left out.
    if (held) {
      dprintfx(D_RESERVATION,
               "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation %s.\n",
               mname.c_str(), machine->index, id.c_str());
      continue;
    }
    // Entered where the search stopped, with the index's reference.
    int ok = nodes.insert_element(at, machine);
    // The reference and the bit follow a successful insertion, so the bitmap does not claim a
    // machine that is not in resnodespath.
    if (ok) {
      machine->get_ref(nullptr);
      reservation_bitmap.set(machine->index);
    }
    dprintfx(D_RESERVATION,
             "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation %s(%s).\n",
             mname.c_str(), machine->index, id.c_str(), ok ? "OK" : "FAILED");
    // Machines that were already held are not noted, so addReservation is not repeated for them
    // after the unlock.
    if (ok) entered.push_back(machine);
  }
  const bool occurrence = isOccurrence();
  unlock(who);
  // The machines' own lists of their reservations; an occurrence copy is not on them.
  if (!occurrence)
    for (cmMachine* m : entered) m->addReservation(this);
}

// The name decides: a machine whose name is not listed is left alone, even if the tree should hold
// it. With keep_name true the machine leaves the tree and the bitmap but stays listed. The caller
// must hold m, which is read to the end.
void cmReservation::removeMachine(cmMachine* m, bool keep_name) {
  static const char* const who = "void cmReservation::removeMachine(cmMachine*, bool)";
  if (!m) {
    dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: reservation %s: cm_machine==NULL\n", id.c_str());
    return;
  }
  writeLock(who);
  int at = -1;
  for (int i = 0; i < reserved_nodes.size() && at < 0; ++i)
    if (strcmpx(reserved_nodes[i].c_str(), m->name().c_str()) == 0) at = i;
  if (at < 0) {
    dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: %s is not found in reserved_nodes of reservation %s.\n",
             m->name().c_str(), id.c_str());
    unlock(who);
    return;
  }
  if (!keep_name) {
    reserved_nodes.remove(at);
    dprintfx(D_RESERVATION, "RES: cmReservation::removeMachine: %s has been removed from reserved_nodes of reservation %s.\n",
             m->name().c_str(), id.c_str());
  }
  BTreeManager<cmMachine, cmMachine>::path_t path(0, 5);
  cmMachine* held = resnodespath.do_find(path, m);
  if (!held) {
    unlock(who);
    return;
  }
  // Balances the reference that do_find took for this look-up.
  held->rel_ref(who);
  reservation_bitmap.clear(m->index);
  int ok = resnodespath.do_dequeue(path, m);
  dprintfx(D_RESERVATION,
           "RES: cmReservation::removeMachine: %s (index %d)  has been dequeued from resnodespath of reservation %s(%s).\n",
           m->name().c_str(), m->index, id.c_str(), ok ? "OK" : "FAILED");
  unlock(who);
  if (!isOccurrence()) m->removeReservation(this);
}

// Each removal takes and frees the lock by itself and also drops the name. A null entry is logged
// by removeMachine and the rest go on.
void cmReservation::removeMachines(const SimpleVector<cmMachine*>& machines) {
  for (int i = 0; i < machines.size(); ++i) removeMachine(machines[i], false);
}

// Empties the machine index but leaves reserved_nodes as it was. The names are copied under the
// read lock, which is then freed because remove_held_machine takes the write lock itself.
void cmReservation::removeAllMachines() {
  readLock("void cmReservation::removeAllMachines()");
  SimpleVector<string> names(0, 5);
  for (int i = 0; i < reserved_nodes.size(); ++i) names.insert(reserved_nodes[i]);
  unlock("void cmReservation::removeAllMachines()");
  // Since no name is removed on the way, position i in the copy still fits reserved_nodes unless
  // another thread changed the list, and it serves as the hint.
  for (int i = names.size() - 1; i >= 0; --i) {
    Machine* found = Machine::find_machine(names[i].c_str());
    if (cmMachine* m = dynamic_cast<cmMachine*>(found)) remove_held_machine(this, m, i);
    if (found) found->rel_ref("void cmReservation::removeAllMachines()");
  }
}



// The order matters: removeAllMachines finds the machines through reserved_nodes, so clearing the
// names first would leave the old machines in the index. The caller must hold its own references,
// since a machine in both the old and the new list is let go before it is entered again.
void cmReservation::replaceMachines(const SimpleVector<cmMachine*>& machines) {
  removeAllMachines();
  writeLock("void cmReservation::replaceMachines(const SimpleVector<cmMachine*>&)");
  reserved_nodes.resize(0);
  unlock("void cmReservation::replaceMachines(const SimpleVector<cmMachine*>&)");
  addMachines(machines);
}
