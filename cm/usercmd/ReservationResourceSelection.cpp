/*
 * Chooses machines for a reservation's time window in the backfill model, and for a recurring
 * request also finds occurrences that need other machines than the first. Control starts in
 * prepareResourceSpace, which rebuilds the model, opens a virtual space at the window's begin and
 * leaves its position in opened_space. The select functions then work on the range set there, and
 * the recurring branch leaves latest_interference_end as the limit for selectAlternates. Positions
 * in the virtual-space list shift as spaces come and go, so spaces are added first and the range
 * is set afterwards. Results stay in the object's public members until releaseSelection and
 * clearAlternates free them.
 */
#include "cm/usercmd/ReservationResourceSelection.h"

#include <algorithm>
#include <ctime>

#include "log/Printer.h"
#include "model/Machine.h"
#include "model/RecurringSchedule.h"
#include "model/Reservation.h"
#include "sync/Clock.h"

#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "model/ReservationRc.h"

namespace {

constexpr int64_t SEARCH_SPAN = 31622400;   // 366 days

// Takes the reference while the scan still holds the index's read lock, so the reservation
// outlives the unlock. prepareResourceSpace gives each one back after its loop.
void collect_ref(cmReservation* r, void* list, void*) {
  r->get_ref("prepareResourceSpaceForSelectResources");
  static_cast<SimpleVector<cmReservation*>*>(list)->insert(r);
}

bool contains(const Vector<cmMachine*>& v, cmMachine* m) {
  for (int i = 0; i < v.size(); ++i)
    if (v[i] == m) return true;
  return false;
}

// The allocation of a one-time reservation at its start, holding its machines.
ReservationAllocation* allocation_of(cmReservation* e) {
  // The -1 stands where keepAlternate passes an occurrence number: a one-time reservation has
  // none.
  return new ReservationAllocation(e, static_cast<long>(e->start_time), -1);
}

// A copy of a selection's result as the transactions keep it (null stays null).
Vector<cmMachine*>* as_vector(SimpleVector<cmMachine*>* found) {
  if (!found) return nullptr;
  auto* v = new Vector<cmMachine*>(0, 5);
  for (int i = 0; i < found->size(); ++i) v->insert((*found)[i]);
  // The source list is consumed here, so callers hand over ownership and must not use it again.
  // Just the list is freed; the machine pointers in it live on in the copy.
  delete found;
  return v;
}

}  // namespace

ReservationResourceSelection::ReservationResourceSelection(Hard* hard) : _hard(hard) {}

// Frees the results but leaves the opened virtual space in the model; that needs removeOpenedSpace
// or the caller's own clean-up.
ReservationResourceSelection::~ReservationResourceSelection() {
  releaseSelection();
  clearAlternates();
}

int ReservationResourceSelection::lastSpaceBefore(int64_t end) {
  VirtualSpaces* vs = virtual_spaces();
  // With spaces at 100, 200 and 300, an end of 250 stops at position 2 and gives 1. An end of 200
  // gives 0, because a space that begins exactly at the end is outside the window, and an end of
  // 400 gives 2.
  for (int i = 0; i < vs->count(); ++i)
    if (vs->time(i) >= end) return i > 0 ? i - 1 : 0;
  return vs->count() - 1;
}

void ReservationResourceSelection::setRange(int first, int last) { virtual_spaces()->setRange(first, last); }

namespace {

// The reservation the model leaves out for a change: an occurrence copy stands for its
// recurring reservation, whose allocations of that occurrence are the ones that move.
string excluded_id(cmReservation* changed) {
  if (!changed) return string("");
  return changed->isOccurrence() ? cut_occurrence_id(changed->id) : changed->id;
}

}  // namespace

// The caller's lock is released in the middle, so anything it read under
// "JobStartPreemptCollection" before the call may be out of date afterwards. The mismatch and
// overlap lists and latest_interference_end are added to, not reset, so they must be empty on
// entry.
int ReservationResourceSelection::prepareResourceSpace() {
  const char* label = request.label;
  // The rebuild takes "global_steppath" before the coordinator's lock: give it up meanwhile.
  {
    Semaphore& jspc = JobStartPreemptCollection::lock();
    VT_UNLOCK(jspc, "JobStartPreemptCollection");
    time_t now = static_cast<time_t>(Clock::now());
    int free_initiators = 0, free_dstg = 0, domains = 0;
    string id = excluded_id(request.changed);
    _hard->initializeResources(now, free_initiators, free_dstg, domains, true, request.changed ? &id : nullptr);
    VT_WRITE_LOCK(jspc, "JobStartPreemptCollection");
  }
  string changed_id = excluded_id(request.changed);
  string* exclude = request.changed ? &changed_id : nullptr;
  // A window that begins before the model's now (a second may have passed since the
  // checks; a change may move a set-up into the past) begins at now.
  int64_t begin = request.begin();
  // Read after the rebuild, since the first space's time is set by it. With v0 at 1000, a window
  // of 400 to 4000 is handled as 1000 to 4000.
  const int64_t v0 = virtual_spaces()->time(0);
  if (begin < v0) begin = v0;
  const int64_t end = request.end();

  if (!request.recurring) {
    _hard->insert_reservation_virtual_space(static_cast<long>(begin), static_cast<long>(end), exclude,
                                            exclude ? 0 : -1, 1);
    opened_space = _hard->addVirtualSpace(static_cast<long>(begin));
    const int last = lastSpaceBefore(end);
    // The maximum keeps the range from running backwards when the window's end lies at or before
    // the clamped begin.
    setRange(opened_space, std::max(opened_space, last));
    if (!request.changed)
      dprintfx(D_RESERVATION,
               "RES: %s: prepareResourceSpaceForSelectResources: Try to make ONE_TIME reservation, newVS:%d  liVS:%d\n",
               label, opened_space, last);
    return 0;
  }

  // A recurring request: the existing reservations that can meet one of its occurrences.
  SimpleVector<cmReservation*> all(0, 16);
  BTreeManager<cmReservation, string>& index = reservation_paths()->global_reservation_path;
  {
    // The lock covers just the scan; the references taken by collect_ref carry the reservations
    // through the longer loop below.
    BT_Path::path_t path(0, 5);
    VT_READ_LOCK(index, "global_reservation_path.lock");
    index.do_scan(path, collect_ref, &all, nullptr);
    VT_UNLOCK(index, "global_reservation_path.lock");
  }
  SimpleVector<ResourceAllocation*> local(0, 5);
  for (int i = 0; i < all.size(); ++i) {
    cmReservation* e = all[i];
    // The reservation being changed must not compete with its own new window.
    if (e == request.changed) continue;
    if (!e->isRecurring()) {
      // A one-time reservation counts while it is waiting and when its span, set-up included,
      // meets some occurrence of the new schedule. Its end then pushes out the time up to which
      // alternates are looked for.
      if (e->state == cmReservation::WAITING &&
          request.schedule->isInterruptRecurringReservation(e->setup_time, e->start_time + e->duration,
                                                            request.expiration, request.duration, request.setup)) {
        local.insert(allocation_of(e));
        latest_interference_end = std::max(latest_interference_end, e->start_time + e->duration);
      }
      continue;
    }
    if (e->state == cmReservation::CANCEL || e->state == cmReservation::COMPLETE) continue;
    // A cheap test on the hours of both schedules that saves the walk over their occurrences when
    // they can never meet.
    if (!checkHourOverlap(*request.schedule, request.setup, request.duration, e->schedule, e->setup_lead,
                          e->duration)) {
      if (!request.changed)
        dprintfx(D_RESERVATION,
                 "RES: %s: prepareResourceSpaceForSelectResources: Skip recurring reservation %s, never overlap\n",
                 label, e->id.c_str());
      continue;
    }
    walkRecurring(e);
  }
  for (int i = 0; i < all.size(); ++i) all[i]->rel_ref("prepareResourceSpaceForSelectResources");

  // Entered before the new space is opened, so that spaces added for these allocations cannot
  // shift the position kept in opened_space.
  if (local.size() > 0) _hard->addReservationVirtualSpace(local, false);
  opened_space = _hard->addVirtualSpace(static_cast<long>(begin));
  if (!request.changed)
    dprintfx(D_RESERVATION,
             "RES: %s: prepareResourceSpaceForSelectResources: Try to make RECURRING reservation, newVS:%d\n", label,
             opened_space);
  // The range is narrowed to the opened space while the conflicting recurring reservations are
  // subtracted, then widened to the end of the model, because a recurring reservation wants
  // machines that stay free beyond its first window.
  setRange(opened_space, opened_space);
  for (int i = 0; i < mismatch_list.size(); ++i)
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(mismatch_list[i]);
  for (int i = 0; i < overlap_list.size(); ++i)
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(overlap_list[i]);
  setRange(opened_space, virtual_spaces()->count() - 1);
  return 0;
}

// Steps through two sorted series of windows like a merge: n is a start of the new schedule, c one
// of the existing reservation, and whichever window ends first moves on. With set-ups of 600 and
// durations of 3600, n = 10000 covers 9400 to 13600 and c = 20000 covers 19400 to 23600, so n
// advances. At n = 24000 the window begins at 23400, before 23600, and e goes to the overlap list.
void ReservationResourceSelection::walkRecurring(cmReservation* e) {
  const RecurringSchedule& n_sched = *request.schedule;
  const RecurringSchedule& e_sched = e->schedule;
  const int64_t d = request.duration, setup = request.setup;
  const int64_t de = e->duration, se = e->setup_lead;
  int64_t n = request.start;
  Reservation* current = e->first_occurrence;
  int64_t c = current ? current->start_time : e->start_time;
  // Counted from the later of the two starts, so both series get a full span together. An
  // expiration that falls earlier shortens it and sets limited.
  int64_t search_end = std::max(n, c) + SEARCH_SPAN;
  bool limited = false;
  if (request.expiration > 0 && request.expiration < search_end) {
    search_end = request.expiration;
    limited = true;
  }
  if (e->expiration > 0 && e->expiration < search_end) {
    search_end = e->expiration;
    limited = true;
  }
  if (e->alternateAt(c) >= 0 && current) c = e_sched.timeAtIndex(current->current_occurrence_id + 1);
  if (!request.changed)
    dprintfx(D_RESERVATION, "RES: %s: prepareResourceSpaceForSelectResources: new_st:%d, every_search_end_time:%d\n",
             request.label, static_cast<int>(n), static_cast<int>(search_end));
  // Each turn moves n or c forward by at least a minute; the search end bounds both.
  for (;;) {
    // A negative time means the schedule has no further occurrence, so nothing is left to compare.
    if (n < 0 || c < 0 || n > search_end) break;
    if (e->expiration > 0 && e->expiration < c) {
      if (request.changed)
        dprintfx(D_RESERVATION,
                 "RES: ChangeReservationCmd:  prepareResourceSpaceForSelectResources: cur_st has expand it's expiration time.\n");
      else
        dprintfx(D_RESERVATION,
                 "RES: %s: prepareResourceSpaceForSelectResources: cur_st has expand it's expiration time.\n",
                 request.label);
      break;
    }
    const int ci = e_sched.indexAtTime(c);
    // Cancelled occurrences and those with an alternate are stepped over, so neither can put e on
    // the overlap list.
    if ((ci >= 0 && e->occurrenceCancelled(ci)) || e->alternateAt(c) >= 0) {
      c = e_sched.nextOccurrence(c + 60);
      continue;
    }
    // Windows that merely touch do not conflict: a new one ending at 19400 fits before an existing
    // set-up that begins at 19400.
    if (n + d <= c - se) {
      if (c + de <= n - setup) {
        c = e_sched.nextOccurrence(c + 60);
      } else {
        n = n_sched.nextOccurrence(n + 60);
        if (n > search_end) break;
      }
      continue;
    }
    // One overlap is enough, so the walk ends here. The interference end becomes the search end,
    // not this occurrence's end, because later occurrences have not been examined and may overlap
    // too.
    if (n - setup < c + de) {
      overlap_list.insert(e);
      latest_interference_end = std::max(latest_interference_end, search_end);
      return;
    }
    c = e_sched.nextOccurrence(c + 60);
  }
  // Reached without an overlap. If an expiration limited the search, nothing can meet beyond it;
  // otherwise the series run on past the span, and checkMismatch judges from the schedules alone.
  if (!limited && checkMismatch(e_sched, n_sched)) {
    mismatch_list.insert(e);
    latest_interference_end = std::max(latest_interference_end, search_end);
  }
}

// Must run before selectGathered or selectGatheredWithNames, which draw on the candidates left by
// the last call.
int ReservationResourceSelection::gather(int64_t begin, int64_t end) {
  return gatherMachinesAvailableForReservation(static_cast<int32_t>(begin), static_cast<int32_t>(end), request.changed,
                                               static_cast<cmMachine::RESPrio>(request.res_prio), *request.machine_index,
                                               request.machine_type);
}

Vector<cmMachine*>* ReservationResourceSelection::selectGathered(int n) {
  return as_vector(selectMachinesForReservation(n));
}

Vector<cmMachine*>* ReservationResourceSelection::selectGatheredWithNames(int n, const Vector<string>& names,
                                                                         int mode) {
  return as_vector(selectMachinesForReservation(n, names, mode));
}

Vector<cmMachine*>* ReservationResourceSelection::selectByCount(int64_t begin, int64_t end, int n) {
  gather(begin, end);
  return selectGathered(n);
}

Vector<cmMachine*>* ReservationResourceSelection::selectByCountWithNames(int64_t begin, int64_t end, int n,
                                                                        const Vector<string>& names, int mode) {
  gather(begin, end);
  return selectGatheredWithNames(n, names, mode);
}

Vector<cmMachine*>* ReservationResourceSelection::selectByStep(int64_t begin, int64_t end, cmStep* step) {
  gather(begin, end);
  return as_vector(selectMachinesForReservation(step));
}

Vector<cmMachine*>* ReservationResourceSelection::selectByHostList(int64_t begin, int64_t end,
                                                                  const Vector<string>& hosts, int& rc, int allowed) {
  return as_vector(selectMachinesForReservation(hosts, rc, static_cast<int32_t>(begin), static_cast<int32_t>(end),
                                                request.changed, static_cast<cmMachine::RESPrio>(request.res_prio),
                                                allowed, *request.machine_index, request.machine_type));
}


void ReservationResourceSelection::keepAlternate(cmReservation* r, int64_t start, const SimpleVector<string>& hosts) {
  keepAlternate(r, start, hosts, r->schedule.indexAtTime(start));
}

void ReservationResourceSelection::keepAlternate(cmReservation* r, int64_t start, const SimpleVector<string>& hosts,
                                                 int32_t occurrence) {
  auto* a = new ReservationAllocation(r, static_cast<long>(start), occurrence);
  // The references belong to the machines the new allocation starts with; they are dropped before
  // the list is emptied and refilled with the alternate's hosts.
  for (cmMachine* m : a->machines) m->rel_ref("ReservationAllocation");
  a->machines.clear();
  for (int i = 0; i < hosts.size(); ++i) {
    Machine* m = Machine::find_machine(hosts[i].c_str());
    if (auto* cm = dynamic_cast<cmMachine*>(m))
      a->machines.push_back(cm);   // the look-up's reference moves to the allocation
    else if (m)
      m->rel_ref("keepAlternate");
  }
  a->kept = true;
  // The allocation is handed to the list and not freed here; kept is set beforehand so that it is
  // already marked when it becomes visible there.
  ResourceAllocationList::instance().append(a);
}

int ReservationResourceSelection::selectKetra(const char* label) {
  dprintfx(D_ALWAYS, "RES: %s: selectKetraResources: Ketra resource selection is not available: return code = %d(%s).\n",
           label, RESERVATION_NO_RESOURCES, reservation_rc(RESERVATION_NO_RESOURCES));
  return RESERVATION_NO_RESOURCES;
}

// Needs prepareResourceSpace to have run, for opened_space and latest_interference_end. Machines
// already in selected serve the whole series, so there is nothing to do.
int ReservationResourceSelection::selectAlternates(const ReservationWindowSelector& select, const char* label) {
  if (!request.recurring || selected != nullptr) return 0;
  VirtualSpaces* vs = virtual_spaces();
  const int64_t setup = request.setup, duration = request.duration;
  int prev = opened_space;

  // The first occurrence's window alone.
  int64_t t = request.start;
  setRange(opened_space, std::max(opened_space, lastSpaceBefore(t + duration)));
  selected = select(t - setup, t + duration, true);
  if (!selected) return RESERVATION_NO_RESOURCES;

  string* exclude = nullptr;
  string changed_id;
  if (request.changed) {
    changed_id = request.changed->id;
    exclude = &changed_id;
  }
  // Ends once the opened space is the last in the model, or the occurrence just handled begins at
  // or after the interference end. With that end at 50000 and a set-up of 600, an occurrence at
  // 50700 begins at 50100 and stops the walk.
  while (opened_space != vs->count() - 1 && t - setup < latest_interference_end) {
    const int64_t next = request.schedule->nextOccurrence(t + 60);
    if (next < 0) break;
    t = next;
    const int64_t begin = t - setup, end = t + duration;
    // Position 0 is the model's first space and stays. The previous occurrence's space goes first,
    // so that one opened space exists at a time.
    if (opened_space > 0) _hard->removeVirtualSpace(opened_space);
    _hard->insert_reservation_virtual_space(static_cast<long>(begin), static_cast<long>(end), exclude,
                                            exclude ? 0 : -1, 1);
    opened_space = _hard->addVirtualSpace(static_cast<long>(begin));
    // Occurrences move forward in time, so a position below the last one served means that no
    // usable space was opened.
    if (opened_space < prev) {
      clearAlternates();
      releaseSelection();
      return RESERVATION_VIRTUAL_SPACE;
    }
    const int last = std::max(opened_space, lastSpaceBefore(end));
    setRange(opened_space, last);
    // If the old space was at 3 and the new one is again at 3 with the window ending before space
    // 4, the selection would see the same resources, so the earlier result holds.
    if (opened_space == last && opened_space == prev) continue;   // served like the one before
    Vector<cmMachine*>* found = select(begin, end, false);
    // One occurrence without machines fails the whole request, so the first selection and the
    // alternates collected so far are dropped too.
    if (!found) {
      dprintfx(D_ALWAYS, "RES: %s: selectAltResourceForRecurringReservation: No enough resource for %d occurrence.\n",
               label, request.schedule->indexAtTime(t));
      clearAlternates();
      releaseSelection();
      return RESERVATION_NO_RESOURCES;
    }
    bool same = true;
    // A subset test against the first occurrence's machines: with A, B and C selected, finding A
    // and B needs no alternate, while finding A and D does.
    for (int i = 0; i < found->size() && same; ++i) same = contains(*selected, (*found)[i]);
    if (!same) {
      auto* names = new Vector<string>(0, 5);
      for (int i = 0; i < found->size(); ++i) names->insert((*found)[i]->name());
      // Both lists grow together, since an alternate is the start time and host list at the same
      // position.
      alt_start_times.insert(t);
      alt_host_lists.insert(names);
    }
    delete found;
    prev = opened_space;
  }
  return 0;
}

void ReservationResourceSelection::removeOpenedSpace() {
  // Resetting to -1 makes a repeated call do nothing, where a stale position could take out
  // another space.
  if (opened_space > 0) _hard->removeVirtualSpace(opened_space);
  opened_space = -1;
}

void ReservationResourceSelection::clearAlternates() {
  for (int i = 0; i < alt_host_lists.size(); ++i) delete alt_host_lists[i];
  alt_host_lists.resize(0);
  alt_start_times.resize(0);
  alt_partitions.resize(0);   // never holds a partition: no Ketra machine model
}

void ReservationResourceSelection::releaseSelection() {
  // Frees the vector and not the machines in it. Clearing the pointer lets the destructor call
  // this again after a failure has already done so.
  delete selected;
  selected = nullptr;
  selected_partition = nullptr;
}
