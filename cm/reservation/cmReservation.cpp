// The central manager's reservation record.
#include "cm/reservation/cmReservation.h"

#include <cstdio>

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/Orderings.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/ReservationPaths.h"
#include "log/Printer.h"
#include "log/VtAssert.h"

// Keeps a reservation's counter units, its reserved machines and its text dump. initializeCM takes
// one unit from each total and records that in _counted, which lets releaseCounters, called by the
// destructor too, give them back without counting twice. addMachine keeps the machine's name, its
// index entry, its bit and the machine's own list of reservations in step. The scans copy pointers
// into a list first, so that the destructor can empty an index without changing it under its own
// scan.
int32_t cmReservation::cur_total_reservations = 0;

namespace {

// Records read from a stream in the central manager are its own reservations.
Reservation* new_cm_reservation() { return new cmReservation(); }
// The comma expression calls setAllocator while statics are initialised and then yields 1 as the
// constant's value.
const int allocator_installed = (Reservation::setAllocator(&new_cm_reservation), 1);

// The scan callbacks take no reference: a collected pointer is good only as long as something
// else, such as the index, holds the object.
void collect_step(cmStep* s, void* list, void*) { static_cast<SimpleVector<cmStep*>*>(list)->insert(s); }
void collect_machine(cmMachine* m, void* list, void*) { static_cast<SimpleVector<cmMachine*>*>(list)->insert(m); }

// Null and empty both print as NULL; a null passed to %s would be undefined.
const char* name_or_null(const char* s) { return s && *s ? s : "NULL"; }

}  // namespace

// Reads the constant so that it counts as used. The indexes themselves are built in the
// constructors' initialiser lists.
void cmReservation::init_indexes() { (void)allocator_installed; }

cmReservation::cmReservation()
    : reswaitpath(step_prio_compare), resrunningstepspath(step_compare), resnodespath(machine_index_compare) {
  init_indexes();
  dprintfx(D_RESERVATION, "RES: A new cmReservation object has been created.\n");
}

// Delegates first, so the indexes exist, and then calls the base setData by its qualified name.
// That passes by this class's override, whose resets would change nothing here: the records are
// null and include_first_occurrence is true from their initialisers.
cmReservation::cmReservation(const Reservation& received) : cmReservation() {
  Reservation::setData(const_cast<Reservation*>(&received));
}

cmReservation::cmReservation(const char* rid)
    : reswaitpath(step_prio_compare), resrunningstepspath(step_compare), resnodespath(machine_index_compare) {
  init_indexes();
  id = rid;
}

cmReservation::~cmReservation() {
  dprintfx(D_RESERVATION, "RES: cmReservation destructor entered for %s.\n", id.c_str());
  // The indexes give back their references.
  SimpleVector<cmStep*> steps(0, 5);
  reswaitpath.do_scan(collect_step, &steps, nullptr);
  for (int i = 0; i < steps.size(); ++i) reswaitpath.do_dequeue(steps[i]);
  // One list serves both step indexes; without the clear, the waiting steps would be dequeued from
  // the running index as well.
  steps.clear();
  resrunningstepspath.do_scan(collect_step, &steps, nullptr);
  for (int i = 0; i < steps.size(); ++i) resrunningstepspath.do_dequeue(steps[i]);
  SimpleVector<cmMachine*> machines = machineList();
  for (int i = 0; i < machines.size(); ++i) resnodespath.do_dequeue(machines[i]);
  // Gives back the reference kept since initializeCM looked the schedd machine up, under the same
  // label.
  if (schedd_machine) schedd_machine->rel_ref("cmReservation::initializeCM");
  // Covers a reservation destroyed while it still holds its units; after an earlier
  // releaseCounters the flag is false and nothing is subtracted.
  if (_counted) releaseCounters("~cmReservation");
}

// Null when there is no first occurrence, and also when it is not a cmReservation.
cmReservation* cmReservation::current_occurrence() const { return dynamic_cast<cmReservation*>(first_occurrence); }

// locate gives a position, and position 0 is a hit, hence the comparison with >= 0.
bool cmReservation::occurrenceAffected(int occ) const { return affected_occurrences.locate(occ, 0) >= 0; }

void cmReservation::setData(Reservation* other) {
  Reservation::setData(other);
  user_rec = nullptr;
  group_rec = nullptr;
  include_first_occurrence = true;
  dprintfx(D_RESERVATION, "RES: set cmReservation date from %s\n", other ? other->id.c_str() : "NULL");
}

string& cmReservation::to_string(string& out) {
  Reservation::to_string(out);
  string bits;
  reservation_bitmap.to_string(bits);
  out += "\t RES: reservation_bitmap = ";
  out += bits;
  out += "\n\t RES: resnodespath.count() = ";
  out += resnodespath.count();
  out += "\n\t RES: reswaitpath.count() = ";
  out += reswaitpath.count();
  out += "\n\t RES: resrunningstepspath.count() = ";
  out += resrunningstepspath.count();
  out += "\n";
  return out;
}

// ---- counters ----

void cmReservation::initializeCM(UserRec* user, GroupRec* grp) {
  if (occurrence) return;   // an occurrence copy never holds counter units
  // A schedd machine already found is kept: looking it up again would gain a second reference,
  // while the destructor gives back one.
  if (!schedd_machine && !schedd_host.empty())
    schedd_machine = dynamic_cast<cmMachine*>(Machine::find_machine(schedd_host.c_str()));
  if (!user && cmModel::themodel) user = cmModel::themodel->do_get_user(owner.c_str());
  if (!grp && cmModel::themodel) grp = cmModel::themodel->do_get_group(group.c_str());
  if (_counted) {   // taken in already: only the records may change
    dprintfx(D_RESERVATION, "RES: Reservation %s already holds its reservation counts.\n", id.c_str());
    return;
  }
  user_rec = user;
  group_rec = grp;
  // Either record can still be null, for example without a model; the cluster's total goes up all
  // the same. With 4 in the cluster and a user who has none, the totals become 5 and 1.
  if (user_rec) ++user_rec->cur_total_reservations;
  if (group_rec) ++group_rec->cur_total_reservations;
  ++cur_total_reservations;
  _counted = true;
  dprintfx(D_RESERVATION,
           "RES: Adding reservation %s: schedd=%s; cur_total_reservations = %d for cluster, %d for User %s, %d for "
           "Group %s\n",
           id.c_str(), schedd_host.c_str(), cur_total_reservations, user_rec ? user_rec->cur_total_reservations : 0,
           owner.c_str(), group_rec ? group_rec->cur_total_reservations : 0, group.c_str());
}

void cmReservation::releaseCounters(const char* label) {
  if (!_counted) return;
  // The flag drops before the subtraction, so a release on cancelling followed by the destructor's
  // takes off one unit, not two. The > 0 tests below keep a total from going negative.
  _counted = false;
  if (user_rec && user_rec->cur_total_reservations > 0) --user_rec->cur_total_reservations;
  if (group_rec && group_rec->cur_total_reservations > 0) --group_rec->cur_total_reservations;
  if (cur_total_reservations > 0) --cur_total_reservations;
  dprintfx(D_RESERVATION,
           "RES: %s: Removing reservation %s: cur_total_reservations = %d for cluster, %d for User %s, %d for Group "
           "%s\n",
           name_or_null(label), id.c_str(), cur_total_reservations, user_rec ? user_rec->cur_total_reservations : 0,
           owner.c_str(), group_rec ? group_rec->cur_total_reservations : 0, group.c_str());
}

// Owner and group are handled independently, and the cluster's total stays as it is, since the
// reservation only changes hands. If the old user has 3 and the new one 1, they end at 2 and 2.
void cmReservation::changeReservationOwnerGroup(const string& new_owner, UserRec* user, const string& new_group,
                                                GroupRec* grp) {
  writeLock("cmReservation::changeReservationOwnerGroup");
  if (!new_owner.empty()) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::changeReservationOwnerGroup: The owner of reservation %s has been changed from %s "
             "to %s.\n",
             id.c_str(), owner.c_str(), new_owner.c_str());
    if (user_rec && _counted) {
      if (user_rec->cur_total_reservations > 0) --user_rec->cur_total_reservations;
      if (user) ++user->cur_total_reservations;
      // A null user is stored as well: the old user has lost the unit, nobody gains it, and a
      // later releaseCounters skips the user's total.
      user_rec = user;
    }
    owner = new_owner;
  }
  if (!new_group.empty()) {
    dprintfx(D_RESERVATION,
             "RES: cmReservation::changeReservationOwnerGroup: The group owner of reservation %s has been changed "
             "from %s to %s.\n",
             id.c_str(), group.c_str(), new_group.c_str());
    if (group_rec && _counted) {
      if (group_rec->cur_total_reservations > 0) --group_rec->cur_total_reservations;
      if (grp) ++grp->cur_total_reservations;
      group_rec = grp;
    }
    group = new_group;
  }
  unlock("cmReservation::changeReservationOwnerGroup");
}

// ---- provisioning ----

void cmReservation::updateProvisionNode() {
  if (provision_flag == 0 || !cmModel::themodel) return;
  BTreeManager<cmMachine, cmMachine>& servers = cmModel::themodel->serverpath;
  SimpleVector<cmMachine*> machines = machineList();
  for (int i = 0; i < machines.size(); ++i) {
    cmMachine* m = machines[i];
    // 2 is the share setting that both messages below name; machines with another setting stay on
    // the server list.
    if (m->get_provision_node() != 2) continue;
    // The result only chooses the message, so a machine already off the list is no error and the
    // call can be repeated.
    if (servers.do_dequeue(m))
      dprintfx(D_RESERVATION,
               "Deleting provision_node=share machine %s from server list, since this machine has been used for "
               "provision.\n",
               m->name().c_str());
    else
      dprintfx(D_RESERVATION, "provision_node=share machine %s, was already deleted from server list.\n",
               m->name().c_str());
  }
}

// ---- the dump ----

void cmReservation::print_cmReservation(const char* file) {
  Printer* p = Printer::defPrinter();
  // Tested before fopen, because mode "w" empties the file: with the dump category off, an earlier
  // dump is left as it was.
  if (!p || !(p->flags() & D_DUMP) || !file) return;
  FILE* f = fopen(file, "w");
  if (!f) {
    dprintfx(D_ALWAYS, "RES: print_cmReservation: %s cannot be opened for writing.\n", file);
    return;
  }
  writeReservations(f);
  fclose(f);
}

void cmReservation::writeReservations(FILE* f) {
  if (!f) return;
  ReservationPaths* paths = reservation_paths();
  // Held until the last text is written, because the collected pointers carry no references and a
  // reservation must not leave the path meanwhile.
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  SimpleVector<cmReservation*> all(0, 5);
  paths->global_reservation_path.do_scan(
      [](cmReservation* r, void* list, void*) { static_cast<SimpleVector<cmReservation*>*>(list)->insert(r); }, &all,
      nullptr);
  for (int i = 0; i < all.size(); ++i) {
    string text;
    all[i]->to_string(text);
    fprintf(f, "%s\n", text.c_str());
  }
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");
}

// ---- machines ----

SimpleVector<cmMachine*> cmReservation::machineList() {
  SimpleVector<cmMachine*> out(0, 5);
  resnodespath.do_scan(collect_machine, &out, nullptr);
  return out;
}

void cmReservation::addMachine(cmMachine* machine) {
  if (!machine) {
    dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: reservation %s: cm_machine==NULL\n", id.c_str());
    return;
  }
  writeLock("cmReservation::addMachine");
  const string& mname = machine->name();
  bool listed = false;
  for (int i = 0; i < reserved_nodes.size() && !listed; ++i) listed = strcmpx(reserved_nodes[i].c_str(), mname.c_str()) == 0;
  // The name and the index entry are tested separately, since a name can be listed without its
  // machine (removeMachine has keep_name). The name is then not doubled, but the machine and its
  // bit are still added.
  if (!listed) {
    reserved_nodes.insert(mname);
    dprintfx(D_RESERVATION, "RES: cmReservation::addMachine: %s has been added to reserved_nodes of reservation %s.\n",
             mname.c_str(), id.c_str());
  }
  if (resnodespath.do_find(machine)) {
    machine->rel_ref(nullptr);   // the look-up's reference
    dprintfx(D_RESERVATION,
             "RES: cmReservation::addMachine: %s (index %d)  was already enqueued to resnodespath of reservation %s.\n",
             mname.c_str(), machine->index, id.c_str());
    unlock("cmReservation::addMachine");
    return;
  }
  int ok = resnodespath.do_enqueue(machine);
  // Set only after a successful enqueue, so the bit map never shows a machine the index lacks.
  if (ok) reservation_bitmap.set(machine->index);
  dprintfx(D_RESERVATION,
           "RES: cmReservation::addMachine: %s (index %d)  has been enqueued to resnodespath of reservation %s(%s).\n",
           mname.c_str(), machine->index, id.c_str(), ok ? "OK" : "FAILED");
  // ok outlives the lock: a machine indexed earlier has returned above and a failed enqueue leaves
  // ok at 0, so the machine's list gains this reservation only for a new index entry.
  unlock("cmReservation::addMachine");
  // The machine's own list of its reservations; an occurrence copy is not on it.
  if (ok && !isOccurrence()) machine->addReservation(this);
}
