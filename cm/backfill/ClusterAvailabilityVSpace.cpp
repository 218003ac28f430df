// The cluster availability space: consumers sorted by end time with a cursor whose moves
// give back or re-take their resources, the solution test at the cursor, and the form over
// virtual spaces whose cursor moves one virtual space in time.
#include "cm/backfill/ClusterAvailabilityVSpace.h"

#include <algorithm>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/reservation/ReservationPaths.h"
#include "log/Printer.h"
#include "model/Node.h"

// Finds the earliest point at which a step fits, by keeping resource holders in a list and asking
// the scheduler at chosen positions. Retrieval fills the list, the cursor starts at -1 with
// nothing released, and dereferencing an iterator moves the cursor and runs the solution test,
// which lets std::lower_bound drive the search. In the general form a cursor move leaves the
// virtual spaces where they are; the other form also slides one space along their time-ordered
// list. That form takes the first space of the current range as the one to move, so the range must
// be intact between moves.
ClusterAvailabilityVSpace* ClusterAvailabilityVSpace::_the_space = nullptr;

// Reading an iterator has side effects: the counters are left as they stand at this index, not as
// they were before the read.
int ClusterAvailabilitySpaceIter::operator*() const {
  _space->setCurrentIndex(*this);
  return _space->solutionExistsAtCurrentIndex();
}

// ---- the general form ----

ClusterAvailabilitySpace::ClusterAvailabilitySpace(Hard* scheduler) : _scheduler(scheduler) {}

ClusterAvailabilitySpace::~ClusterAvailabilitySpace() { deleteConsumers(); }

// Changes no counter and leaves _current alone, so a caller that wants released resources taken
// back must call reset() while the consumers still exist.
void ClusterAvailabilitySpace::deleteConsumers() {
  for (ResourceUpdatingContainer* c : _consumers) delete c;
  _consumers.clear();
  _consumer_count = 0;
  resetSchedulingState();
}

// Takes over the pointers in found and leaves it with the previous list, which callers must have
// deleted beforehand. An empty result sets _empty, which turns cursor moves and solution tests
// into no-ops. Consumers with equal end times come out in no particular order.
void ClusterAvailabilitySpace::storeConsumers(std::vector<ResourceUpdatingContainer*>& found) {
  if (found.empty()) {
    _empty = true;
    _consumers.clear();
    _consumer_count = 0;
    return;
  }
  _empty = false;
  std::sort(found.begin(), found.end(), ResourceUpdatingContainerEndTimeLessThan());
  _consumers.swap(found);
  _consumer_count = static_cast<int32_t>(_consumers.size());
}

void ClusterAvailabilitySpace::initialize() {
  retrieveResourceContainers();
  // Set directly rather than through setCurrentIndex: the new consumers have released nothing, so
  // there is nothing to take back.
  _current = -1;
}

// Cache hints for the consumers ahead of a walk up to index to, so that what their moves
// read is on its way while this one is applied: the consumers are in end-time or victim
// order, so their steps, locks and machines lie far apart in memory.
void ClusterAvailabilitySpace::prefetchAhead(int32_t j, int32_t to) const {
  // Each stage is fetched later than the one it is reached through. Consumer 12 is fetched as an
  // object at j=0, its step at j=4, its machines at j=8 and its node at j=10. The checks against
  // to keep the hints inside the range being walked.
  constexpr int32_t kAheadConsumer = 12, kAheadStep = 8, kAheadMachines = 4, kAheadNode = 2;
  if (j + kAheadConsumer <= to) {
    const char* c = reinterpret_cast<const char*>(_consumers[j + kAheadConsumer]);
    __builtin_prefetch(c);
    __builtin_prefetch(c + 64);
  }
  if (j + kAheadStep <= to) _consumers[j + kAheadStep]->prefetchForMove(ResourceUpdatingContainer::FETCH_STEP);
  if (j + kAheadMachines <= to)
    _consumers[j + kAheadMachines]->prefetchForMove(ResourceUpdatingContainer::FETCH_MACHINES);
  if (j + kAheadNode <= to) _consumers[j + kAheadNode]->prefetchForMove(ResourceUpdatingContainer::FETCH_NODE);
}

void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
  dprintfx(D_PASS_TRACE, "ClusterAvailabilitySpace::setCurrentIndex: Entered\n");
  const int32_t target = it.index();
  dprintfx(D_NEGOTIATE, "BF PR: cas::setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", target, _current);
  if (target == _current || _empty) {
    dprintfx(D_PASS_TRACE, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", 1);
    return;
  }
  // Consumers 0 to _current are the released ones, so only the difference is applied. Going from 2
  // to 5 releases 3, 4 and 5; going back to 2 makes the same three take their resources again. The
  // target must be below _consumer_count, since the walk indexes the list directly.
  if (target > _current) moveConsumers(_current + 1, target, true);
  else moveConsumers(target + 1, _current, false);
  _current = target;
  dprintfx(D_PASS_TRACE, "ClusterAvailabilitySpace::setCurrentIndex: Exiting(%d)\n", 2);
}

// Both ends of the range are included. Both directions walk upward, because prefetchAhead looks
// only at higher indexes.
void ClusterAvailabilitySpace::moveConsumers(int32_t from, int32_t to, bool forward) {
  if (forward) {
    for (int32_t j = from; j <= to; ++j) {
      prefetchAhead(j, to);
      _consumers[j]->increaseVirtualResources();
    }
  } else {
    for (int32_t j = from; j <= to; ++j) {
      prefetchAhead(j, to);
      _consumers[j]->decreaseVirtualResources();
    }
  }
}

void ClusterAvailabilitySpace::reset() { setCurrentIndex(iter(-1)); }

// Drops the reference held on the kept solution. The cursor and the consumers are untouched, so a
// new search can start from the present position.
void ClusterAvailabilitySpace::resetSchedulingState() {
  if (_solution) _solution->rel_ref("ClusterAvailabilitySpace");
  _solution = nullptr;
  _solution_index = NO_SOLUTION;
  _probes = 0;
}

// The caller inherits the reference and must release it. _solution_index stays set, so a later
// test at that index still answers 1 without a new probe, while a second call here returns null.
Accumulator* ClusterAvailabilitySpace::takeSolution() {
  Accumulator* s = _solution;
  _solution = nullptr;
  return s;
}

// A null result means no solution at the current counters. A non-null one carries a reference that
// solutionExistsAtCurrentIndex keeps or releases.
Accumulator* ClusterAvailabilitySpace::trySchedule() { return _scheduler->schedule_step(_step, 0); }

bool ClusterAvailabilitySpace::interruptPending() { return _scheduler && _scheduler->fastPathInterruptPending(); }

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
  if (_empty) return 0;
  // The kept solution was found at this very position, so the scheduler need not be asked again.
  if (_solution_index == _current) return 1;
  _last_tested = _current;
  // An interrupt gives the same answer as a failed test, so a search under way runs to its end
  // without further scheduling. The result alone does not tell the two apart.
  if (interruptPending()) {
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 3 part II (in top-dog, before schedule_step)\n");
    return 0;
  }
  Accumulator* found = nullptr;
  if (_step != nullptr) {
    ++_probes;
    found = trySchedule();
  }
  if (found == nullptr) {
    dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, _current,
             _consumer_count - 1, "F");
    return 0;
  }
  dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, _current,
           _consumer_count - 1, "T");
  // Only the solution with the lowest index is kept. With one kept at 3, a success at 5 is
  // released at once, while a success at 1 replaces it.
  if (_solution != nullptr && _solution_index <= _current) {
    found->rel_ref("ClusterAvailabilitySpace");
    return 1;
  }
  if (_solution) _solution->rel_ref("ClusterAvailabilitySpace");
  _solution = found;
  _solution_index = _current;
  // The step can start when the consumer at the cursor ends. At -1 nothing had to be released, so
  // the start is the time of V0.
  _solution_time = _current >= 0 ? _consumers[_current]->getExpectedEndTime() : virtual_spaces()->time(0);
  return 1;
}

void ClusterAvailabilitySpace::freeAllocatedData() { deleteConsumers(); }

// Binary search over lo to hi-1; hi is never tested and is returned when nothing fits. It relies
// on a solution at one index implying one at each later index. The cursor stays at the last probe,
// which may not be the result: with lo=0, hi=8 and a first solution at 6, the probes are 4, 6 and
// 5, and the cursor ends at 5.
int32_t ClusterAvailabilitySpace::findEarliestSolution(int32_t lo, int32_t hi) {
  return std::lower_bound(iter(lo), iter(hi), 1).index();
}

// Probes at growing distances from lo, then searches only the last gap, which moves few consumers
// when the answer is near the low end. With lo=0 and hi=10 the probes are 0, 2, 6 and 9. A first
// success at 6 leaves 3 to 5 to search, and 6 itself is returned if none of them fits.
int32_t ClusterAvailabilitySpace::findEarliestSolutionFromLow(int32_t lo, int32_t hi) {
  if (lo >= hi) return hi;
  int32_t below = lo;   // every index before it has no solution
  for (int64_t step = 1;; step *= 2) {
    // The sum is formed in 64 bits and capped at hi-1, so the doubled step cannot overflow the
    // index or pass the last candidate.
    const int32_t probe = static_cast<int32_t>(std::min<int64_t>(below + step - 1, hi - 1));
    if (*iter(probe)) return std::lower_bound(iter(below), iter(probe), 1).index();
    if (probe == hi - 1) return hi;
    below = probe + 1;
  }
}

// Looks for the first consumer at whose end a run of this duration would go past limit. With
// duration 600 and limit 1000, an end of 400 still passes and 401 is returned. _consumer_count
// means there is none, and a negative from starts at 0.
int32_t ClusterAvailabilitySpace::nextInterference(int32_t from, long duration, long limit) {
  for (int32_t i = from < 0 ? 0 : from; i < _consumer_count; ++i)
    if (_consumers[i]->getExpectedEndTime() + duration > limit) return i;
  return _consumer_count;
}

void ClusterAvailabilitySpace::printResourceContainers() {
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  for (ResourceUpdatingContainer* c : _consumers) c->dprintfMe();
  dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", _consumer_count,
           _consumer_count);
}

// ---- the form over virtual spaces ----

ClusterAvailabilityVSpace::ClusterAvailabilityVSpace(Hard* scheduler) : ClusterAvailabilitySpace(scheduler) {}

// The static pointer is cleared only if it refers to this object, so destroying another space
// leaves the active one registered. The base destructor then deletes the consumers.
ClusterAvailabilityVSpace::~ClusterAvailabilityVSpace() {
  if (_the_space == this) _the_space = nullptr;
}

// Unlike the base, this drops only the second list of pointers. The consumers belong to _consumers
// and live on until the next retrieval or destruction.
void ClusterAvailabilityVSpace::freeAllocatedData() { _allocation_consumers.clear(); }

// The test must cover each space the step would run through, not just the moving one, so the range
// is widened up to the step's end, with at least the moving space in it. The old range is put back
// whatever the result, because setCurrentIndex reads the moving space from vs->first().
Accumulator* ClusterAvailabilityVSpace::trySchedule() {
  VirtualSpaces* vs = virtual_spaces();
  const int32_t f = vs->first(), l = vs->last();
  const long end = cmStep::clampedEnd(vs->time(f), _step->expectedWallClockRemaining());
  const int32_t last = ResourceUpdatingContainer::lastSpaceBefore(end);
  vs->setRange(f, last > f ? last : f);
  Accumulator* found = ClusterAvailabilitySpace::trySchedule();
  vs->setRange(f, l);
  return found;
}

namespace {

bool holdsMachines(cmStep* step) {
  UiList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc))
    if (n->machines().count() > 0) return true;
  return false;
}

struct StepWalk {
  long now;
  std::vector<ResourceUpdatingContainer*>* found;
};

// Scan callback that turns a step into a consumer if its state is one of those listed and it holds
// machines on some node.
void collectRunning(cmStep* step, void* a, void*) {
  StepWalk* w = static_cast<StepWalk*>(a);
  switch (step->state()) {
    case Step::RUNNING:
    case Step::PENDING:
    case Step::STARTING:
    case Step::RESUME_PENDING:
    case Step::VACATE_PENDING:
    case Step::REMOVE_PENDING:
      break;
    default:
      return;
  }
  if (!holdsMachines(step)) {
    dprintfx(D_MODEL_DETAIL, "BF PR: CAS skip step %s in state %s that doesn't hold any resource.\n",
             step->id().c_str(), Step::stateName(step->state()));
    return;
  }
  if (step->_preempt_released) return;
  // The sum is widened to 64 bits before the adjustment is added, so it cannot wrap in 32 bits;
  // the 5 seconds go on top.
  long end = cmStep::clampedEnd(static_cast<int64_t>(step->_expected_end_time) + step->_wall_clock_adjustment, 5);
  if (end <= w->now) {
    dprintfx(D_ALWAYS, "BF PR: expected_end_time for terminating job step %s, %d, is %s now, %d.\n",
             step->id().c_str(), static_cast<int>(end), end == w->now ? "equal to" : "earlier than",
             static_cast<int>(w->now));
    dprintfx(D_ALWAYS, "BF PR: expected_end_time for job step %s is adjusted to %d.\n", step->id().c_str(),
             static_cast<int>(w->now + 1));
    // A step that still holds machines must not count as finished at now. With now=1000 and a
    // computed end of 990, the consumer ends at 1001, so its resources come free only once the
    // cursor moves past the present.
    end = w->now + 1;
  }
  w->found->push_back(new ResourceUpdatingCMStepContainer(step, w->now, end, PreemptResourcesTracker::TERMINATE));
}

}  // namespace

// Called with the coordinator's lock and, if there is a step, its lock held. Both are given up and
// retaken on the way, the step's as a promotable read lock, so the caller must not rely on what it
// read under them before the call.
void ClusterAvailabilityVSpace::retrieveResourceContainers() {
  static const char* const who = "virtual void ClusterAvailabilityVSpace::retrieveResourceContainers()";
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  deleteConsumers();
  _allocation_consumers.clear();
  const long now = virtual_spaces()->time(0);
  std::vector<ResourceUpdatingContainer*> found;

  // Steps being started by the coordinator.
  for (StartingCMStepContainer* starter : coordinator.startingList()) {
    cmStep* s = starter->step;
    // A starter being removed gets no consumer here; the scan below accepts that state if the step
    // holds machines.
    if (s->state() == Step::REMOVE_PENDING) continue;
    found.push_back(
        new ResourceUpdatingStartingCMStepContainer(s, now, s->expectedEndTime(static_cast<int32_t>(now)),
                                                    PreemptResourcesTracker::TERMINATE));
  }

  // Lock order: "global_steppath", then "JobStartPreemptCollection", then the step.
  cmModel* model = cmModel::themodel;
  // Waiting for "global_steppath" with either later lock held would invert the order and could
  // deadlock with a thread that follows it, so both are released first and retaken in sequence.
  if (_step) _step->unlock(who, __LINE__);
  JobStartPreemptCollection::lock().v();
  model->global_steppath.pr();
  JobStartPreemptCollection::lock().p();
  if (_step) {
    _step->stepLock().pr_promote();
  }
  StepWalk walk{now, &found};
  BT_Path::path_t path(0, 5);
  model->global_steppath.do_scan(path, collectRunning, &walk, nullptr);
  model->global_steppath.v();

  // The claims the scheduler placed itself.
  ResourceAllocationList& allocations = ResourceAllocationList::instance();
  for (int32_t i = 0; i < allocations.count(); ++i) {
    if (ResourceUpdatingContainer* c = allocations[i]->createResourceUpdatingContainer()) {
      found.push_back(c);
      // A second, non-owning pointer. Cursor moves go through this list to find claims that begin
      // between the old and the new time, which the end-time order cannot show.
      _allocation_consumers.push_back(c);
    }
  }

  // The reservations set up or active now hold their machines from V0 on, each through an
  // allocation its consumer owns.
  ReservationPaths* paths = reservation_paths();
  SimpleVector<cmReservation*> reservations(0, 5);
  VT_READ_LOCK(paths->global_reservation_path, "global_reservation_path.lock");
  {
    BTreeManager<cmReservation, string>::path_t rpath(0, 5);
    paths->global_reservation_path.do_scan(
        rpath,
        [](cmReservation* r, void* list, void*) {
          // The reference keeps the reservation alive until the loop below has handled it. That
          // loop releases it for each one collected, including those that yield no consumer.
          r->get_ref("retrieveResourceContainers");
          static_cast<SimpleVector<cmReservation*>*>(list)->insert(r);
        },
        &reservations, nullptr);
  }
  for (int i = 0; i < reservations.size(); ++i) {
    cmReservation* r = reservations[i];
    // A recurring reservation is judged by its current occurrence, which may be null and then
    // yields no consumer.
    cmReservation* q = r->recurring ? r->current_occurrence() : r;
    if (r->include_first_occurrence && q &&
        (q->state == cmReservation::SETUP || q->state == cmReservation::ACTIVE)) {
      auto* a = new ReservationAllocation(q, static_cast<long>(q->start_time), r->recurring ? r->current_occurrence_id : -1);
      a->space_index = 0;
      found.push_back(new ResourceUpdatingCMReservationContainer(a, a->expectedEndTime(), true));
    }
    r->rel_ref("retrieveResourceContainers");
  }
  VT_UNLOCK(paths->global_reservation_path, "global_reservation_path.lock");

  // Must come before storeConsumers, which swaps the contents of found away.
  _found = _copied = static_cast<int32_t>(found.size());
  storeConsumers(found);
  printResourceContainers();
}

// Takes ownership of c. Neither the counters nor the cursor index change here.
void ClusterAvailabilityVSpace::addResourceContainer(ResourceUpdatingContainer* c) {
  if (c->getStartTime() > virtual_spaces()->time(0)) _allocation_consumers.push_back(c);
  _consumers.push_back(c);
  _empty = false;
  _consumer_count = static_cast<int32_t>(_consumers.size());
  dprintfx(D_NEGOTIATE, "BF PR: CAS addResourceContainer():\n");
  c->dprintfMe();
  // Moves the new entry down from the back, past strictly later ends only, so it lands behind
  // equal ones. Adding an end of 20 to 10, 20, 30 puts it third.
  for (size_t i = _consumers.size() - 1; i > 0; --i) {
    if (!(_consumers[i]->getExpectedEndTime() < _consumers[i - 1]->getExpectedEndTime())) break;
    std::swap(_consumers[i], _consumers[i - 1]);
  }
}

int ClusterAvailabilityVSpace::removeResourceContainer(int i) {
  if (i < 0 || i >= _consumer_count) return 0;
  ResourceUpdatingContainer* c = _consumers[i];
  // The second pointer has to go before the consumer is deleted, or a later cursor move would use
  // freed memory. Filling the gap from the back is fine, as the order of this list carries no
  // meaning; _consumers is erased in place to stay sorted.
  for (size_t j = 0; j < _allocation_consumers.size(); ++j) {
    if (_allocation_consumers[j] == c) {
      _allocation_consumers[j] = _allocation_consumers.back();
      _allocation_consumers.pop_back();
      break;
    }
  }
  _consumers.erase(_consumers.begin() + i);
  delete c;
  _consumer_count = static_cast<int32_t>(_consumers.size());
  return 1;
}

// Callers pass one key and null for the other. The null checks keep an unused key from matching a
// consumer that has no step or allocation. Returns -1 when nothing matches.
int ClusterAvailabilityVSpace::findOf(int type, cmStep* step, ResourceAllocation* allocation) {
  for (int32_t i = 0; i < _consumer_count; ++i) {
    ResourceUpdatingContainer* c = _consumers[i];
    if (c->type() != type) continue;
    if (step != nullptr && c->occupantStep() == step) return i;
    if (allocation != nullptr && c->allocation() == allocation) return i;
  }
  return -1;
}

int ClusterAvailabilityVSpace::findStartingCMStepContainer(cmStep* step) {
  return findOf(ResourceUpdatingContainer::STARTING_CMSTEP, step, nullptr);
}

int ClusterAvailabilityVSpace::findCMStepContainer(cmStep* step) {
  return findOf(ResourceUpdatingContainer::CMSTEP, step, nullptr);
}

int ClusterAvailabilityVSpace::findCMReservationContainer(ResourceAllocation* allocation) {
  return findOf(ResourceUpdatingContainer::CMRESERVATION, nullptr, allocation);
}

int ClusterAvailabilityVSpace::findTopDogContainer(TopDog* td) {
  return findOf(ResourceUpdatingContainer::TOP_DOG, nullptr, td);
}

int ClusterAvailabilityVSpace::findCMReservationContainer(cmReservation* reservation) {
  for (int32_t i = 0; i < _consumer_count; ++i) {
    ResourceUpdatingContainer* c = _consumers[i];
    if (c->type() != ResourceUpdatingContainer::CMRESERVATION) continue;
    auto* a = dynamic_cast<ReservationAllocation*>(c->allocation());
    // The start time must match as well, so an allocation made for a different start of the same
    // reservation is not returned.
    if (a && a->reservation == reservation && a->start_time == static_cast<long>(reservation->start_time)) return i;
  }
  return -1;
}

int ClusterAvailabilityVSpace::findSchedWindowAllocationContainer(ResourceAllocation* allocation) {
  return findOf(ResourceUpdatingContainer::SCHED_WINDOW_ALLOCATION, nullptr, allocation);
}

// Scans from the back and so returns the last of several equal ends. For ends 10, 20, 20, 30, time
// 20 gives 2 and time 5 gives -1.
int ClusterAvailabilityVSpace::computeIndexAtTime(long t) {
  for (int32_t i = _consumer_count - 1; i >= 0; --i)
    if (_consumers[i]->getExpectedEndTime() <= t) return i;
  return -1;
}

// Moves the space at the start of the current range to new_time and adjusts its counters for what
// ends or begins in between. The early exits leave the cursor, spaces and counters as they were.
void ClusterAvailabilityVSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it, long new_time) {
  dprintfx(D_PASS_TRACE, "ClusterAvailabilityVSpace::setCurrentIndex: Entered\n");
  if (interruptPending()) {
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 3 part I (in top-dog, before setCurrentIndex)\n");
    dprintfx(D_PASS_TRACE, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 1);
    return;
  }
  VirtualSpaces* vs = virtual_spaces();
  ResourceAllocationList& allocations = ResourceAllocationList::instance();
  const int32_t target = it.index();
  if (target >= _consumer_count) {
    dprintfx(D_PASS_TRACE, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 2);
    return;
  }
  // -1 asks for the natural time of the target: the end of its consumer, or the time of V0 when
  // the target lies before the first one.
  if (new_time == -1) new_time = target < 0 ? vs->time(0) : _consumers[target]->getExpectedEndTime();
  const int32_t cvs = vs->first();
  const long cvs_time = vs->time(cvs);
  dprintfx(D_NEGOTIATE, "BF PR: cas_td::setCurrentIndex index old=%d new=%d cVS=%d cVS_TIME=%d new_TIME=%d\n", _current,
           target, cvs, static_cast<int>(cvs_time), static_cast<int>(new_time));
  // V0 never moves.
  if (new_time == cvs_time || cvs < 1) {
    // _current may stay behind target here. When both consumers end at the same time that is
    // harmless, since the widening below reaches the whole group from either index.
    dprintfx(D_PASS_TRACE, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 3);
    return;
  }
  // Consumers that end together are applied together.
  auto widen = [&](int32_t i) {
    // The index is capped because removals can leave _current beyond the end of the list.
    if (i >= _consumer_count) i = _consumer_count - 1;
    if (i < 0) return i;
    long end = _consumers[i]->getExpectedEndTime();
    while (i + 1 < _consumer_count && _consumers[i + 1]->getExpectedEndTime() == end) ++i;
    return i;
  };
  // With ends 10, 20, 20, 30, index 1 widens to 2. The old index is widened too, because _current
  // stores the plain target while the last move applied its whole group.
  const int32_t old_adj = widen(_current), new_adj = widen(target);
  if (old_adj != _current) dprintfx(D_MODEL_DETAIL, "BF PR: _index %d adjusted to %d\n", _current, old_adj);
  if (new_adj != target) dprintfx(D_MODEL_DETAIL, "BF PR: index %d adjusted to %d\n", target, new_adj);

  int32_t nvs = cvs;
  if (cvs_time < new_time) {
    while (nvs + 1 < vs->count() && vs->time(nvs + 1) <= new_time) {
      // The list must stay ordered by time, so the moving space changes places with each space it
      // passes, and allocations recorded at the passed space follow it one index down. With the
      // moving space V1 at 100 and V2 at 150, a move to 200 leaves 150 in V1 and the moving space
      // in V2.
      vs->swap(nvs, nvs + 1);
      allocations.shiftAt(nvs + 1, -1);
      ++nvs;
    }
    vs->setRange(nvs, nvs);
    vs->setTime(nvs, static_cast<int32_t>(new_time));
    dprintfx(D_MODEL_DETAIL, "BF PR: moving forward in time. TD VS old=%d new=%d\n", cvs, nvs);
    for (int32_t j = old_adj + 1; j <= new_adj; ++j) {
      prefetchAhead(j, new_adj);
      // Only consumers that had begun by the old time were counted against this space, so only
      // they give resources back. On a move from 100 to 200, a claim from 50 to 150 is released,
      // while one from 150 to 180 is skipped here and below.
      if (_consumers[j]->getStartTime() <= cvs_time) _consumers[j]->increaseVirtualResources(nvs, nvs);
    }
    for (ResourceUpdatingContainer* a : _allocation_consumers) {
      long start = a->getStartTime();
      // Claims that began on the way and are still running at the new time now take their
      // resources from this space, such as one from 150 to 400 on a move from 100 to 200.
      if (start > cvs_time && start <= new_time && a->getExpectedEndTime() > new_time)
        a->decreaseVirtualResources(nvs, nvs);
    }
  } else {
    // Stops at index 1, so V0 keeps its place. Only strictly later spaces are passed, which leaves
    // the moving space behind any with an equal time, as the forward walk does.
    while (nvs - 1 >= 1 && vs->time(nvs - 1) > new_time) {
      vs->swap(nvs - 1, nvs);
      allocations.shiftAt(nvs - 1, 1);
      --nvs;
    }
    vs->setRange(nvs, nvs);
    vs->setTime(nvs, static_cast<int32_t>(new_time));
    dprintfx(D_MODEL_DETAIL, "BF PR: moving back in time. TD VS old=%d new=%d\n", cvs, nvs);
    if (nvs != cvs) {
      // Reverses the forward step: on a move from 200 to 100, a claim from 150 to 400 was counted
      // at 200 but has not begun at 100, so it gives its resources back.
      for (ResourceUpdatingContainer* a : _allocation_consumers) {
        long start = a->getStartTime();
        if (start > new_time && start <= cvs_time && a->getExpectedEndTime() > cvs_time)
          a->increaseVirtualResources(nvs, nvs);
      }
    }
    for (int32_t j = new_adj + 1; j <= old_adj; ++j) {
      prefetchAhead(j, old_adj);
      // Consumers that end between the two times are running again, but only those begun by the
      // new time hold anything in this space.
      if (_consumers[j]->getStartTime() <= new_time) _consumers[j]->decreaseVirtualResources(nvs, nvs);
    }
  }
  // Stores the target itself, not the widened index; the next call widens it again.
  _current = target;
  dprintfx(D_PASS_TRACE, "ClusterAvailabilityVSpace::setCurrentIndex: Exiting(%d)\n", 4);
}
