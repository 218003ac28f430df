// Machine selection for reservations.
#include "cm/reservation/ReservationMachines.h"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cm/model/cmStep.h"
#include "cm/queues/Orderings.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/ReservationScheduling.h"
#include "cm/reservation/cmReservation.h"
#include "log/Printer.h"

namespace {

// Picks the machines a reservation can hold for a time window. A gathering empties the shared
// RESserverpath, asks the machines of an index for their level and enters those that pass in
// RESmachine_prio_compare order; the selections by count read that path afterwards, so they
// reflect the last gathering and must follow one. A host list looks machines up by name instead,
// unless it is the lone word all or free, which runs a gathering itself. Selection by job step
// asks the scheduler and leaves the path alone.
typedef BTreeManager<cmMachine, cmMachine> MachineIndex;

// Carries the gathering's parameters through the one void pointer do_scan hands to gather_one. The
// pointers borrow from the gathering's caller and its stack frame, so the struct is good only
// during the scan.
struct GatherArgs {
  int32_t begin, end;
  cmReservation* existing;
  cmMachine::RESPrio who;
  const string* type;
  std::vector<cmMachine*>* found;
};

void gather_one(cmMachine* m, void* a, void*) {
  GatherArgs* g = static_cast<GatherArgs*>(a);
  // An empty type means no requirement. The type is tested before the level, so a machine of the
  // wrong type is dropped without availableForReservation being called on it.
  if (g->type->length() > 0 && !m->checkMachineTypeRequirements(*g->type)) {
    dprintfx(D_RESERVATION, "RES:%s: Machine %s can not meet the machine type requirement \"%s\".\n",
             "gatherMachinesAvailableForReservation", m->name().c_str(), g->type->c_str());
    return;
  }
  int level = m->availableForReservation(g->begin, g->end, g->existing, g->who);
  // A level equal to who is enough; only a lower one keeps the machine out. The host list
  // selection applies the same test.
  if (g->who > level) return;
  g->found->push_back(m);
}

// Every entry of the path taken out, its reference released; no key is compared, so
// entries whose fields changed since they went in leave as well.
void empty(MachineIndex& path) {
  BT_Path& bt = path.bt_path();
  MachineIndex::path_t walk(0, 5);
  // The walk starts again from the first entry each time, because the deletion has just removed
  // the entry it stood on.
  for (void* o = bt.locate_first(walk); o != nullptr; o = bt.locate_first(walk)) {
    // A failed deletion must end the loop, or locate_first would keep finding the same entry. Its
    // reference is kept, since the path still holds the machine.
    if (bt.delete_element(walk) == nullptr) break;
    static_cast<cmMachine*>(o)->rel_ref(nullptr);
  }
}

// Ignores both arguments. Given to locate_value as the comparison, it puts the walk behind the
// last entry, so insert_element appends without comparing keys; this is right only because the
// input is already sorted.
int after_every_entry(void*, void*) { return -1; }

// The machines, sorted by RESmachine_prio_compare, entered into the empty path: each goes
// in after the last, and one equal to the entry before it stays out, as a keyed entry
// would. Answers how many went in.
int enter_sorted(MachineIndex& path, std::vector<cmMachine*>& machines) {
  // Stable, so among equal machines the one scanned first is the one that enters. With A and B
  // equal and C after them, A and C go in, B is logged with rc = 0, and the answer is 2.
  std::stable_sort(machines.begin(), machines.end(),
                   [](cmMachine* a, cmMachine* b) { return RESmachine_prio_compare(a, b) < 0; });
  BT_Path& bt = path.bt_path();
  MachineIndex::path_t walk(0, 5);
  cmMachine* last = nullptr;
  int entered = 0;
  for (cmMachine* m : machines) {
    int rc = 0;
    // Sorting makes equal machines adjacent, so comparing with the last one entered finds every
    // duplicate. last moves only on a successful insertion and therefore names the path's final
    // entry.
    if (last == nullptr || RESmachine_prio_compare(last, m) != 0) {
      bt.locate_value(walk, m, after_every_entry);
      rc = bt.insert_element(walk, m);
      if (rc) {
        m->get_ref(nullptr);   // the path's reference
        last = m;
        ++entered;
      }
    }
    dprintfx(D_RESERVATION,
             "RES: gatherMachinesAvailableForReservation: Machine %s(index=%d) has been enqueued to "
             "RESserverpath(count=%d). rc = %d.\n",
             m->name().c_str(), m->index, path.count(), rc);
  }
  return entered;
}

void collect(cmMachine* m, void* list, void*) { static_cast<std::vector<cmMachine*>*>(list)->push_back(m); }

// The candidates in RESserverpath order (no references taken: RESserverpath holds them).
std::vector<cmMachine*> candidates() {
  // A copy of the pointers, so callers can loop over it without keeping a scan of the path open.
  // The pointers hold good only while the path keeps its references, that is until the next
  // gathering empties it.
  std::vector<cmMachine*> v;
  MachineIndex& path = reservation_paths()->RESserverpath;
  MachineIndex::path_t walk(0, 5);
  path.do_scan(walk, collect, &v, nullptr);
  return v;
}

void log_taken(cmMachine* m, int n) {
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected as one of the %d machines to reserve.\n",
           m->name().c_str(), n);
}

// Tests the count before anything is allocated. A surplus is fine; only a shortfall is logged and
// refused.
bool enough(int n) {
  int have = reservation_paths()->RESserverpath.count();
  if (have >= n) return true;
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are available for reservation but %d have been requested.\n",
           have, n);
  return false;
}

}  // namespace

int gatherMachinesAvailableForReservation(int32_t begin, int32_t end, cmReservation* existing,
                                          cmMachine::RESPrio who_can_reserve, MachineIndex& index,
                                          const string& machine_type) {
  MachineIndex& serverpath = reservation_paths()->RESserverpath;
  dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
           static_cast<int>(who_can_reserve), begin, end);
  VT_WRITE_LOCK(serverpath, "RESserverpath");
  // The old entries leave before the scan, because the scan rewrites the fields the order is built
  // on while they would still sit in the tree by their former values.
  empty(serverpath);
  VT_UNLOCK(serverpath, "RESserverpath");
  // The levels first (each sets the machine's fields the order reads), then one sort.
  std::vector<cmMachine*> found;
  found.reserve(static_cast<size_t>(index.count()));
  GatherArgs g{begin, end, existing, who_can_reserve, &machine_type, &found};
  MachineIndex::path_t walk(0, 5);
  index.do_scan(walk, gather_one, &g, nullptr);
  enter_sorted(serverpath, found);
  // The flag is tested first so that the list of candidates is not built when nothing would be
  // printed.
  if (dprintf_flag_is_set(D_RESERVATION))
    for (cmMachine* m : candidates())
      dprintfx(D_RESERVATION,
               "RES: RESserverpath: Machine %s: index=%d, already_reserved=%d, RESprio=%d, latest_end_time=%d, machprio=%d\n",
               m->name().c_str(), m->index, m->already_reserved, m->RESprio, m->latest_end_time,
               static_cast<int>(m->machprio));
  dprintfx(D_RESERVATION, "RES: gatherMachinesAvailableForReservation: RESserverpath.count() = %d\n", serverpath.count());
  // The path's count, not the size of found: machines that compare equal to an entered one are not
  // included.
  return serverpath.count();
}

// With five candidates, n = 3 gives the first three and n = 6 gives null. n = 0 gives an empty
// vector rather than null, so the two results mean different things.
SimpleVector<cmMachine*>* selectMachinesForReservation(int n) {
  if (n < 0 || !enough(n)) return nullptr;
  SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
  for (cmMachine* m : candidates()) {
    if (out->size() >= n) break;
    out->insert(m);
    log_taken(m, n);
  }
  return out;
}

SimpleVector<cmMachine*>* selectMachinesForReservation(const SimpleVector<string>& hosts, int& rc, int32_t begin,
                                                       int32_t end, cmReservation* existing,
                                                       cmMachine::RESPrio who_can_reserve, int allowed,
                                                       MachineIndex& index, const string& machine_type) {
  rc = 0;
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: who_can_reserve = %d, begin_time = %d, end_time = %d\n",
           static_cast<int>(who_can_reserve), begin, end);
  if (existing)
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: existing_res->reservation_id = %s\n",
             existing->id.c_str());
  // The two words count only as the sole entry. In a longer list they are looked up as host names
  // like the others.
  if (hosts.size() == 1 && (strcmpx(hosts[0].c_str(), "all") == 0 || strcmpx(hosts[0].c_str(), "free") == 0)) {
    int n = gatherMachinesAvailableForReservation(begin, end, existing, who_can_reserve, index, machine_type);
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: All free machines are requested: %d machines are on the serverpath.\n",
             index.count());
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machines are currently available.\n", n);
    // Null comes back here with rc still 0, so a caller has to test the pointer and not rc alone.
    if (n == 0) return nullptr;
    SimpleVector<cmMachine*>* all = new SimpleVector<cmMachine*>(0, 5);
    for (cmMachine* m : candidates()) all->insert(m);
    return all;
  }
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d machine name(s) are in the specified hostlist.\n",
           hosts.size());
  SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
  for (int i = 0; i < hosts.size(); ++i) {
    Machine* found = Machine::find_machine(hosts[i].c_str());
    // The cast gives null both for an unknown name and for a machine that is not a cmMachine. In
    // the second case found still carries a reference, which has to be released below.
    cmMachine* m = dynamic_cast<cmMachine*>(found);
    if (!m) {
      if (found) found->rel_ref("selectMachinesForReservation");
      rc = -11;
      dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s in the specified hostlist is not found in the Vantrel cluster.\n",
               hosts[i].c_str());
      // With nothing allowed, one missing host already decides the outcome. Otherwise the loop
      // goes on and the count after it decides.
      if (allowed <= 0) break;
      continue;
    }
    int level = m->availableForReservation(begin, end, existing, who_can_reserve);
    if (level < who_can_reserve) {
      // rc keeps the latest failure: an unknown host followed by an unavailable one leaves -13, or
      // -12 when the level is RES_NOT_PERMITTED.
      rc = level == cmMachine::RES_NOT_PERMITTED ? -12 : -13;
      dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s in the specified hostlist is not available for reservation.\n",
               hosts[i].c_str());
      m->rel_ref("selectMachinesForReservation");
      break;
    }
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %s has been selected.\n", hosts[i].c_str());
    out->insert(m);
    // The machine directory keeps the machine; the vector holds no reference of its own.
    m->rel_ref("selectMachinesForReservation");
  }
  // Counts the listed hosts that did not reach out, those after a break included. For hosts a, b,
  // c with b unknown and allowed = 1, out holds a and c, unavailable is 1 and the vector is
  // returned while rc is -11. A null result is therefore the sign of failure.
  int unavailable = hosts.size() - out->size();
  if (unavailable <= allowed) {
    dprintfx(D_RESERVATION,
             "RES: selectMachinesForReservation: Enough machines are available: %d machine(s) from the specified "
             "hostlist have been selected. %d not available (%d allowed).\n",
             out->size(), unavailable, allowed);
    return out;
  }
  dprintfx(D_ALWAYS,
           "RES: selectMachinesForReservation: Not enough machines are available: %d machines in the specified "
           "hostlist are not available (%d allowed).\n",
           unavailable, allowed);
  delete out;
  return nullptr;
}

// For candidates a, b, c, d and n = 3, mode 0 with host b gives a, c, d, and mode 1 with host c
// gives c, a, b. Host names are matched only against the candidates, not against the whole
// cluster.
SimpleVector<cmMachine*>* selectMachinesForReservation(int n, const SimpleVector<string>& hosts, int mode) {
  if (n < 0 || !enough(n)) return nullptr;
  std::vector<cmMachine*> all = candidates();
  std::vector<cmMachine*> taken;
  if (mode < 1) {
    std::unordered_set<std::string> excluded;
    for (int i = 0; i < hosts.size(); ++i) excluded.insert(hosts[i].c_str());
    for (cmMachine* m : all) {
      if (static_cast<int>(taken.size()) >= n) break;
      if (excluded.count(m->name().c_str()) != 0) continue;
      taken.push_back(m);
    }
  } else {
    // The first candidate of each name, as a walk in order finds it.
    std::unordered_map<std::string, cmMachine*> by_name;
    for (cmMachine* m : all) by_name.emplace(m->name().c_str(), m);
    std::unordered_set<cmMachine*> in;
    for (int i = 0; i < hosts.size(); ++i) {
      auto it = by_name.find(hosts[i].c_str());
      // In this mode a named host is a demand, so one that is not a candidate fails the whole
      // selection.
      if (it == by_name.end()) return nullptr;
      // The set keeps a host named twice from taking two of the n places, and keeps the filling
      // loop below from adding a named machine again.
      if (in.insert(it->second).second) taken.push_back(it->second);
    }
    for (cmMachine* m : all) {
      if (static_cast<int>(taken.size()) >= n) break;
      if (in.insert(m).second) taken.push_back(m);
    }
  }
  // Catches both directions: too few left after exclusion, and too many names, as when three
  // distinct hosts are named with n = 2. The result vector is allocated only after this test, so
  // the early returns have nothing to free.
  if (static_cast<int>(taken.size()) != n) return nullptr;
  SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
  for (cmMachine* m : taken) {
    out->insert(m);
    log_taken(m, n);
  }
  return out;
}

SimpleVector<cmMachine*>* selectMachinesForReservation(cmStep* step) {
  if (!step || step->JobIsKetra) return nullptr;
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: call create_vector_map for step %s\n", step->id().c_str());
  ReservationScheduling* sched = reservationScheduling();
  SimpleVector<cmMachine*> found(0, 5);
  // A missing scheduling object is treated like a negative answer from it: selection by step is
  // not available. Zero means that it works but found no place for the step.
  int rc = sched ? sched->machinesForStep(step, found) : -1;
  if (rc < 0) {
    dprintfx(D_ALWAYS,
             "RES: selectMachinesForReservation: step %s: selection by job step is not available under this "
             "scheduler; no machine selected.\n",
             step->id().c_str());
    return nullptr;
  }
  if (rc == 0 || found.size() == 0) {
    dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: step %s can not be scheduled.\n", step->id().c_str());
    return nullptr;
  }
  std::vector<cmMachine*> all;
  for (int i = 0; i < found.size(); ++i) all.push_back(found[i]);
  // Sorting by address brings duplicates together for unique, so the result is in address order
  // and not in order of priority. std::less is used because it guarantees a total order over
  // unrelated pointers.
  std::sort(all.begin(), all.end(), std::less<cmMachine*>());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  SimpleVector<cmMachine*>* out = new SimpleVector<cmMachine*>(0, 5);
  for (cmMachine* m : all) out->insert(m);
  dprintfx(D_RESERVATION, "RES: selectMachinesForReservation: %d nodes have been selected to run step %s.\n", out->size(),
           step->id().c_str());
  return out;
}
