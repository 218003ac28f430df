// Top dogs: their recording in the model, the search for a step's earliest future start,
// their removal, and the persistent top dogs carried into the next pass.
#include "cm/backfill/TopDog.h"

#include <algorithm>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "log/Printer.h"
#include "model/Node.h"

namespace {

// The counters of the top dogs, as the resource tracker reads them.
class TopDogCountersOfModel : public PreemptResourcesTracker::TopDogCounters {
 public:
  ResourceAmount<int>* counterOf(cmStep* step) override { return step->_top_dog ? &step->_top_dog->usage : nullptr; }
  void eachAllocated(void (*f)(ResourceAmount<int>& counter, void* arg), void* arg) override {
    ResourceAllocationList& list = ResourceAllocationList::instance();
    for (int32_t i = 0; i < list.count(); ++i)
      if (TopDog* td = dynamic_cast<TopDog*>(list[i])) f(td->usage, arg);
  }
};

void installCounters() {
  static TopDogCountersOfModel counters;
  if (PreemptResourcesTracker::topDogCounters() != &counters) PreemptResourcesTracker::setTopDogCounters(&counters);
}

// Every machine of every node of the step.
template <class F>
void eachMachine(cmStep* step, F f) {
  UiList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t mc = nullptr;
    while (Node::machine_list_t::AttributedAssociation* a = n->machines().list().next(mc))
      if (cmMachine* m = dynamic_cast<cmMachine*>(a->object)) f(m);
  }
}

// Removes one entry only. recordUsage adds one for each visit of a machine and removeUsage drops
// one for each visit, so a machine met twice comes out even.
void dropFrom(SimpleVector<TopDog*>& list, TopDog* td) {
  for (int32_t i = 0; i < list.size(); ++i)
    if (list[i] == td) {
      list.fast_remove(i);
      return;
    }
}

Hard* backfillScheduler() {
  if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current()) return cas->scheduler();
  cmDispatch* d = cmDispatch::thedispatch;
  return d ? dynamic_cast<Hard*>(d->dispatcher()) : nullptr;
}

}  // namespace

// Carries the top dogs from one pass to the next as bare pointers; initializePersistentTopDogs
// empties it once each entry has been restored or given up.
SimpleVector<TopDog*>& persistentTopDogs() {
  static SimpleVector<TopDog*> list(0, 4);
  return list;
}

// ---- TopDog ----

TopDog::TopDog(cmStep* s, int32_t space, long start, long computed) : step(s), computed_at(computed) {
  installCounters();
  space_index = space;
  start_time = start;
  step->get_ref("TopDog");
}

TopDog::~TopDog() {
  if (step->_top_dog == this) step->_top_dog = nullptr;
  step->rel_ref("TopDog");
}

// Derived from start_time at each call, so changing start_time also moves the end;
// initializePersistentTopDogs uses this to try out a later start.
long TopDog::expectedEndTime() { return step->expectedEndTime(static_cast<int32_t>(start_time)); }

ResourceUpdatingContainer* TopDog::createResourceUpdatingContainer() { return new ResourceUpdatingTopDogContainer(this); }

const char* TopDog::name() { return step->id().c_str(); }

// Counts a coscheduled group once: with one primary and two secondary steps of a class, the
// class's counter rises by 1, not 3. recordUsage and removeUsage must both ask, or the counter
// drifts.
bool TopDog::countsForClass(cmStep* s) { return !(s->coscheduled() && s->_coschedule_secondary); }

// Enters the claim but takes no virtual resources; the callers do that next. They need
// step->_top_dog set by then, since counterOf finds the usage counter through it.
void TopDog::recordUsage() {
  ResourceAllocationList::instance().append(this);
  eachMachine(step, [&](cmMachine* m) { m->top_dogs[m->top_dogs.size()] = this; });
  if (countsForClass(step) && step->_class_rec) ++step->_class_rec->top_dogs;
  usage.setReal(0, virtual_spaces()->count() - 1);
  if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current())
    cas->addResourceContainer(createResourceUpdatingContainer());
  step->_top_dog = this;
}

// Undoes the entries of recordUsage but gives no virtual resources back, so removeTopDogConsumer
// returns those first, while the top dog is still recorded.
void TopDog::removeUsage() {
  ResourceAllocationList::instance().remove(this);
  eachMachine(step, [&](cmMachine* m) { dropFrom(m->top_dogs, this); });
  if (countsForClass(step) && step->_class_rec && step->_class_rec->top_dogs > 0) --step->_class_rec->top_dogs;
  if (ClusterAvailabilityVSpace* cas = ClusterAvailabilityVSpace::current()) {
    int i = cas->findTopDogContainer(this);
    if (i >= 0) {
      cas->removeResourceContainer(i);
      dprintfx(D_MODEL_DETAIL, "BF PR: %s (td) removed from CAS\n", name());
    } else {
      dprintfx(D_ALWAYS, "ERROR: TopDog::removeUsage() did not find %s in CAS\n", name());
    }
  }
  if (step->_top_dog == this) step->_top_dog = nullptr;
}

void TopDog::preempt() {
  // Must come before the test below, or this top dog would itself count as an allocation starting
  // in the space.
  removeUsage();
  Hard* hard = backfillScheduler();
  // The space goes only when no other allocation starts there.
  if (hard && hard->isEmptyVirtualSpace(space_index)) hard->removeVirtualSpace(space_index);
}

// ---- Hard: top dogs ----

long Hard::compute_top_dog_search_interval(ClusterAvailabilityVSpace& cas) {
  // A time, not a length, once there are consumers: the last one's end is taken as the latest, so
  // with an end of 5000 and a longest limit of 3600 the result is 8600. compute_top_dog_start_time
  // returns early when there are none.
  long longest = longestWallClockLimit();
  if (cas.consumerCount() == 0) return longest;
  return cas.consumer(cas.consumerCount() - 1)->getExpectedEndTime() + longest;
}

void Hard::removeTopDogConsumer(TopDog* td) {
  cmStep* step = td->step;
  VirtualSpaces* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, "TD: removeTopDogConsumer(%s) removing step from V%d\n", td->name(), td->space_index);
  const int32_t f = vs->first(), l = vs->last();
  // Covers the spaces from the start to the last one before the expected end, those the step
  // occupies. The method has to match the one compute_top_dog_start_time took them with: SUSPEND
  // for a preempted step, else TERMINATE.
  vs->setRange(td->space_index, ResourceUpdatingContainer::lastSpaceBefore(td->expectedEndTime()));
  auto method = step->state() == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
  PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
  PreemptResourcesTracker::increaseVirtualResourcesBy(step, method, false);
  PreemptResourcesTracker::unlockMachinesOf(step);
  td->preempt();
  td->persistent = false;
  virtual_unassign_single_step(step);
  vs->setRange(f, l);
}

// Searches the consumers' end times, the moments when resources come free, for the earliest one at
// which the step fits. On success each step of its coschedule group becomes a recorded top dog
// there and the last of them is returned; null means no consumers, an interrupt or no solution.
// The caller's range is the same again on each way out.
TopDog* Hard::compute_top_dog_start_time(cmStep* step) {
  VirtualSpaces* vs = virtual_spaces();
  ClusterAvailabilityVSpace* cas = getClusterAvailabilityVSpace();
  dprintfx(D_SCHED_TRACE, "compute_top_dog_start_time: Entered\n");
  cas->printResourceContainers();
  const int32_t saved_first = vs->first(), saved_last = vs->last();
  // With no consumers nothing will be freed later, so there is no future time to try.
  if (cas->consumerCount() == 0) {
    dprintfx(D_SCHED_TRACE, "compute_top_dog_start_time: Exiting(%d)\n", 1);
    return nullptr;
  }
  step->_top_dog_search = 1;
  cas->setStep(step);
  cas->resetSchedulingState();

  const long now = vs->time(0);
  const long limit = compute_top_dog_search_interval(*cas);
  const long dur = step->expectedWallClockRemaining();
  const long horizon = cmStep::clampedEnd(dur, limit);
  insert_reservation_virtual_space(now, horizon, nullptr, -1, 0);
  if (DstgSchedHelper* dstg = DstgSchedHelper::me(); dstg && dstg->countOfSchedWindows() > 0)
    dstg->insertSchedWindowVirtualSpaces(step, now, horizon);

  const bool was_preempted = step->state() == Step::PREEMPTED;
  dprintfx(D_NEGOTIATE, "BF PR: compute_top_dog_start_time(%s) now = %d\n", step->id().c_str(), static_cast<int>(now));

  // A space of the search's own, with the range held to it; the search moves it to the times it
  // tries.
  const int32_t k = addVirtualSpace(now);
  vs->setRange(k, k);

  ResourceAllocationList& allocations = ResourceAllocationList::instance();
  std::vector<long> starts;
  starts.reserve(allocations.count());
  for (int32_t i = 0; i < allocations.count(); ++i) starts.push_back(allocations[i]->getStartTime());
  std::sort(starts.begin(), starts.end());

  int32_t lo = 0;
  size_t c = 0;
  while (lo < cas->consumerCount()) {
    const long t0 = cas->consumer(lo)->getExpectedEndTime();
    // Consumers are walked by rising end time, so once one ends past the limit the rest do too.
    if (limit < t0) {
      dprintfx(D_NEGOTIATE,
               "BF PR: compute_top_dog_start_time(%s) begin time after top_dog_interval, No solution exist.\n",
               step->id().c_str());
      break;
    }
    dprintfx(D_RESERVATION, "RES: Time at beginning of sub-interval: %d.\n", static_cast<int>(t0));
    while (c < starts.size() && starts[c] <= t0 + dur) ++c;
    // starts[c] is now the first allocation start after t0 + dur. With t0 = 1000, dur = 600 and
    // starts 1200, 1600 and 2000, the first two are skipped and 2000 bounds the sub-interval, as a
    // later start could run into that allocation.
    int32_t hi;
    if (c < starts.size()) {
      hi = cas->nextInterference(lo, dur, starts[c]);
      dprintfx(D_RESERVATION, "RES: Time at end of sub-interval[%d]: %d.\n", static_cast<int>(c),
               static_cast<int>(starts[c]));
    } else {
      hi = cas->consumerCount();
      dprintfx(D_RESERVATION, "RES: This is the last sub-interval.\n");
    }
    // A sub-interval holds at least its first consumer, so the walk always advances.
    if (hi <= lo) hi = lo + 1;
    dprintfx(D_NEGOTIATE, "BF PR: binary searching region [%d, %d]\n", lo, hi);
    // Cutting at the starts is what permits a binary search: inside a sub-interval later times
    // only free resources, while a new allocation coming within the step's reach could turn a good
    // time bad.
    cas->findEarliestSolutionFromLow(lo, hi);
    if (cas->solution() != nullptr) break;
    lo = hi;
  }

  bool interrupted = false;
  // The reset discards any solution, so the branch below removes the search's space as after a
  // failed search; interrupted keeps the two apart for the final message.
  if (fastPathInterruptPending()) {
    dprintfx(D_NEGOTIATE,
             "FASTPATH: do_dispatching() interrupted in location 3 part III (in top-dog, after schedule_step, before "
             "virtual_assign)\n");
    cas->resetSchedulingState();
    setReexamine(true);
    interrupted = true;
  }

  TopDog* last = nullptr;
  long start = 0;
  int32_t space = -1;
  if (cas->solution() == nullptr) {
    removeVirtualSpace(vs->first());
  } else {
    // The last time probed need not be the solution's, so the space is set back to it. Only then
    // do first() and its time give the top dog's start.
    cas->setCurrentIndex(cas->iter(cas->solutionIndex()));
    space = vs->first();
    start = vs->time(space);
    Accumulator* solution = cas->solution();
    if (!was_preempted) virtual_assign_step(step, solution);
    if (!was_preempted && step->jobType() == 4) markKetraTopDogInterference(step);
    SimpleVector<cmStep*> group(0, 4);
    step->coscheduleGroup(group);
    for (int32_t i = 0; i < group.size(); ++i) {
      cmStep* member = group[i];
      TopDog* td = new TopDog(member, space, start, now);
      td->recordUsage();
      const int32_t range_last = vs->last();
      // Members may end at different times, so the range is fitted to each one for the taking and
      // then put back before the next.
      vs->setRange(space, computeLastInterferingVirtualSpace(member));
      PreemptResourcesTracker::lockMachinesOf(member, nullptr, false);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(
          member, was_preempted ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE, false);
      PreemptResourcesTracker::unlockMachinesOf(member);
      vs->setRange(space, range_last);
      last = td;
    }
  }

  vs->setRange(saved_first, saved_last);
  cas->setStep(nullptr);
  cas->resetSchedulingState();
  step->_top_dog_search = 0;

  if (interrupted) {
    dprintfx(D_NEGOTIATE, "FASTPATH: do_dispatching() was interrupted in location 3 (in top-dog)\n");
    dprintfx(D_SCHED_TRACE, "compute_top_dog_start_time: Exiting(%d)\n", 2);
    return nullptr;
  }
  if (last == nullptr) {
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", step->id().c_str(), static_cast<int>(now));
    dprintfx(D_SCHED_TRACE, "compute_top_dog_start_time: Exiting(%d)\n", 3);
    return nullptr;
  }
  dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d, VS = %d\n", step->id().c_str(), static_cast<int>(now),
           static_cast<int>(start), space);
  dprintfx(D_SCHED_TRACE, "compute_top_dog_start_time: Exiting(%d)\n", 4);
  return last;
}

// Puts the top dogs kept from the last pass back into the model, each with a newly added virtual
// space. One whose start has come or gone is moved to now + 1 if its wall clock adjustment can pay
// for the delay; otherwise it loses its assignment.
void Hard::initializePersistentTopDogs() {
  static const char* const who = "void Hard::initializePersistentTopDogs()";
  SimpleVector<TopDog*>& persistent = persistentTopDogs();
  if (persistent.size() == 0) return;
  VirtualSpaces* vs = virtual_spaces();
  dprintfx(D_NEGOTIATE, "TD: Restore %d persistent top-dog step(s).\n", persistent.size());
  const int32_t f = vs->first(), l = vs->last();
  JobStartPreemptCollection::lock().p();
  for (int32_t i = 0; i < persistent.size(); ++i) {
    TopDog* td = persistent[i];
    cmStep* step = td->step;
    dprintfx(D_MODEL_DETAIL, "TD: Restore persistent top-dog %s\n", td->name());
    const long now = vs->time(0);
    bool restore = true;
    if (td->start_time <= now) {
      const long original = td->start_time;
      // A start of 1000 with now at 1010 gives a delay of 11. An adjustment of 60 falls to 49 and
      // the start becomes 1011; one of 5 is too small, so it is set to 0 and the top dog is
      // released.
      const long delay = now + 1 - original;
      if (step->_wall_clock_adjustment >= delay) {
        const int32_t before = step->_wall_clock_adjustment;
        step->_wall_clock_adjustment = static_cast<int32_t>(before - delay);
        dprintfx(D_NEGOTIATE, "TD: adjust persistent top-dog fudge for step %s from %ds to %ds\n", td->name(), before,
                 step->_wall_clock_adjustment);
        dprintfx(D_NEGOTIATE, "TD: start_time for persistent top-dog %s, %d, is %s now, %d.\n", td->name(),
                 static_cast<int>(original), original == now ? "equal to" : "earlier than", static_cast<int>(now));
        td->start_time = now + 1;
        dprintfx(D_NEGOTIATE, "TD: start_time for persistent top-dog %s is adjusted to %d.\n", td->name(),
                 static_cast<int>(td->start_time));
      } else {
        dprintfx(D_NEGOTIATE,
                 "TD: remaining persistent fudge of %ds is not enough to account for %ds of increase in start time "
                 "for step %s\n",
                 step->_wall_clock_adjustment, static_cast<int>(delay), td->name());
        step->_wall_clock_adjustment = 0;
        // Which later persistent top dog the moved one would run into.
        td->start_time = now + 1;
        // The move is only a trial for the log: start_time is put back below and the top dog is
        // released whether or not it interferes. For a moved run from 1011 to 1611, one starting
        // at 1611 doesn't interfere, but one ending at 1011 does.
        const long moved_start = td->start_time, moved_end = td->expectedEndTime();
        bool interferes = false;
        for (int32_t j = i + 1; j < persistent.size(); ++j) {
          TopDog* other = persistent[j];
          const long os = other->start_time, oe = other->expectedEndTime();
          if (os < moved_end && oe >= moved_start) {
            interferes = true;
            dprintfx(D_NEGOTIATE,
                     "TD: top-dog %s with new start_time=%d end_time=%d interferes with top-dog %s start_time=%d "
                     "end_time=%d\n",
                     td->name(), static_cast<int>(moved_start), static_cast<int>(moved_end), other->name(),
                     static_cast<int>(os), static_cast<int>(oe));
          }
        }
        if (!interferes) dprintfx(D_NEGOTIATE, "TD: top-dog %s can not be moved to a new time.\n", td->name());
        td->start_time = original;
        restore = false;
      }
    }
    if (restore) {
      const int32_t k = addVirtualSpace(td->start_time);
      td->space_index = k;
      td->recordUsage();
      vs->setRange(k, k);
      vs->setRange(k, computeLastInterferingVirtualSpace(step));
      PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step, PreemptResourcesTracker::TERMINATE);
    } else {
      dprintfx(D_ALWAYS, "TD: top-dog %s can not be restored. releasing its resources.\n", td->name());
      // The unassignment promotes the lock itself.
      step->stepLock().pr_promote();
      virtual_unassign_single_step(step);
      step->unlock(who, __LINE__);
      td->persistent = false;
    }
  }
  JobStartPreemptCollection::lock().v();
  // Empties the list without deleting the top dogs; the restored ones go on in the allocation
  // list.
  persistent.resize(0);
  vs->setRange(f, l);
}

// Clears what the step shows of its top dog, under the step's write lock. For a persistent one the
// pointer stays, so the step still leads to it between passes.
void Hard::clearTopDogData(TopDog* td) {
  static const char* const who = "void Hard::clearTopDogData(TopDog*)";
  cmStep* step = td->step;
  step->writeLock(who, __LINE__);
  step->set_topDog(0);
  step->_top_dog_start = 0;
  step->estimatedStartTime(0);
  // Between passes only a persistent top dog stays the step's.
  if (!td->persistent && step->_top_dog == td) step->_top_dog = nullptr;
  step->unlock(who, __LINE__);
}

void Hard::printTopDogData(TopDog* td) {
  static const char* const who = "void Hard::printTopDogData(TopDog*)";
  cmStep* step = td->step;
  step->readLock(who, __LINE__);
  dprintfx(D_NEGOTIATE, "TD: Step %s is a top dog with a start time of %d.\n", td->name(),
           static_cast<int>(td->start_time));
  step->unlock(who, __LINE__);
}

// Only logs; the step's fields are reset by clearTopDogData.
void Hard::formerTopDog(TopDog* td) {
  dprintfx(D_NEGOTIATE, "TD: Step %s is no longer a top dog.\n", td->name());
}
