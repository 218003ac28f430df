/*
 * Keeps the two-way links between steps waiting to start and the steps being preempted for them,
 * and sends the preempt orders. A link is a pair of positions, one in the coordinator's starting
 * list and one in its victim set, so whoever drops an end must also clear the other while both
 * positions are still valid. A starter is polled through isIndependent(), which asks its victims
 * whether they count as preempted. Victims already gone are then unlinked, taken out of the set
 * and deleted here, while the rest stay in the set for other starters. Steps are reached through
 * raw pointers, and their write locks are taken by the wrappers below.
 */
#include "cm/preempt/PreemptContainers.h"

#include <functional>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "sync/Semaphore.h"

namespace {

constexpr uint64_t D_PREEMPT = 0x100000;
constexpr uint64_t D_LOCKS = 0x20;

// Lets log calls name a container whose step is null.
const char* sid(cmStep* s) { return s ? s->id().c_str() : "(null)"; }

// A null step is logged and nothing is locked; unlock_write does the same, so a lock and unlock
// pair on a null step stays balanced. The line logged is the one the calling wrapper passes, not
// one in this helper.
void lock_write(cmStep* s, const char* who, int line) {
  if (!s) {
    dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", who, line);
    return;
  }
  dprintfx(D_LOCKS, "%s-%d: Attempting to lock Step %s for write, value = %d\n", who, line, sid(s),
           s->stepLock().shared_count());
  s->stepLock().p();
  dprintfx(D_LOCKS, "%s: Got Step write lock, value = %d\n", who, s->stepLock().shared_count());
}

void unlock_write(cmStep* s, const char* who, int line) {
  if (!s) {
    dprintfx(D_ALWAYS, "%s: Attempt to release lock on null Step at line %d\n", who, line);
    return;
  }
  dprintfx(D_LOCKS, "%s-%d: Releasing lock on Step %s , value = %d\n", who, line, sid(s), s->stepLock().shared_count());
  s->stepLock().v();
}

StartingList& starting() { return JobStartPreemptCollection::theInstance().startingList(); }

}  // namespace

bool lt_pp_container_p::operator()(const PreemptPendingCMStepContainer* a,
                                   const PreemptPendingCMStepContainer* b) const {
  // std::less gives a total order even for pointers to unrelated objects, which plain < does not
  // promise. A container's step must not change while it is in the set, or lookups would follow a
  // stale order.
  return std::less<cmStep*>()(a->step, b->step);
}

// ---- the starter ----

int StartingCMStepContainer::isIndependent() {
  if (!step) return 0;
  const int s = step->state();
  if (s != Step::IDLE && s != Step::PREEMPTED) return 0;
  // A scale-across step starts when the main cluster orders it; its victims are not asked.
  if (step->stepVars().flags() & StepVars::SCALE_ACROSS) {
    static const char* const who = "int StartingCMStepContainer::isIndependent()";
    // The lock covers both the test for data and the read of start_ordered, so the two agree; the
    // result is copied out and logged after the release.
    vt_lock_write(who, step->_scale_across_lock, "_scale_across_lock");
    const bool ordered = step->hasScaleAcrossData() && step->getScaleAcross().start_ordered;
    vt_unlock(who, step->_scale_across_lock, "_scale_across_lock");
    dprintfx(D_NEGOTIATE, "SA: step %s is %sindependent.\n", step->id().c_str(), ordered ? "" : "not ");
    return ordered ? 1 : 0;
  }
  // Indirect victims are looked at only once the direct ones pass. With one direct victim
  // PREEMPTED and another VACATE_PENDING the answer is 0 at once; with no victims at all both
  // checks give 1.
  return isIndependentDirectly() ? isIndependentIndirectly() : 0;
}

int StartingCMStepContainer::isIndependentDirectly() {
  // A Ketra starter waits until the partitions in its way are free.
  if (step && step->jobType() == 4 && step->_interfering_partitions.size() > 0 && !step->interferingPartitionsAreFree())
    return 0;
  for (PreemptPendingPosition v : directDependencies)
    if (!(*v)->isPreempted()) return 0;
  return 1;
}

int StartingCMStepContainer::isIndependentIndirectly() {
  for (PreemptPendingPosition v : indirectDependencies)
    if (!(*v)->isPreempted()) return 0;
  return 1;
}

void StartingCMStepContainer::removeIndirectDependency(PreemptPendingPosition victim) {
  for (auto it = indirectDependencies.begin(); it != indirectDependencies.end(); ++it) {
    if (*it != victim) continue;
    dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) succeeded!\n", sid(step), sid((*victim)->step));
    indirectDependencies.erase(it);
    // The erase has invalidated the iterator, so the loop must end here; one call removes at most
    // one entry.
    return;
  }
  dprintfx(D_ALWAYS, "BF PR: %s(s)->removeIndirectDependency(%s(p)) did not find it!\n", sid(step),
           sid((*victim)->step));
}

void StartingCMStepContainer::removePreemptSuccessDirectDependencies() {
  PreemptPendingSet& set = JobStartPreemptCollection::theInstance().preemptPendingSet();
  for (auto it = directDependencies.begin(); it != directDependencies.end();) {
    // Taken before the erase below, which invalidates the current iterator.
    auto next = std::next(it);
    PreemptPendingPosition pos = *it;
    PreemptPendingCMStepContainer* v = *pos;
    if (v->isPreempted()) {
      dprintfx(D_PREEMPT, "BF PR:   removing direct preempt dependency %s\n", sid(v->step));
      // Must come before the set erase: the indirect starters compare this position with their own
      // entries and log through it, and after the erase it is no longer valid.
      v->removeIndirectPreemptorDependencies(pos);
      set.erase(pos);
      directDependencies.erase(it);
      delete v;
    }
    it = next;
  }
}

// The starter must still be in the starting list, since its position is compared and dereferenced
// here. For example, with direct victims A in PREEMPTED and B in PENDING, the first call deletes
// A, then B merely loses its direct preemptor and both lists are emptied.
void StartingCMStepContainer::removeAllDependencies(StartingPosition self) {
  removePreemptSuccessDirectDependencies();
  for (PreemptPendingPosition v : directDependencies) (*v)->removeDirectDependency();
  for (PreemptPendingPosition v : indirectDependencies) (*v)->removeIndirectDependency(self);
  directDependencies.clear();
  indirectDependencies.clear();
}

// The matching unlock_p_steps needs the same skip and an unchanged victim list: a victim dropped
// in between would leave its step locked.
void StartingCMStepContainer::lock_p_steps(cmStep* skip) {
  for (PreemptPendingPosition v : directDependencies)
    if ((*v)->step != skip) (*v)->lock_step();
}

void StartingCMStepContainer::unlock_p_steps(cmStep* skip) {
  for (PreemptPendingPosition v : directDependencies)
    if ((*v)->step != skip) (*v)->unlock_step();
}

void StartingCMStepContainer::lock_step(cmStep* skip) {
  // The null test matters when both pointers are null: the call then goes on to the helper, which
  // logs the null step, instead of passing for a skipped one.
  if (step && step == skip) return;
  lock_write(step, "void StartingCMStepContainer::lock_step(cmStep*)", __LINE__);
}

void StartingCMStepContainer::unlock_step(cmStep* skip) {
  if (step && step == skip) return;
  unlock_write(step, "void StartingCMStepContainer::unlock_step(cmStep*)", __LINE__);
}

void StartingCMStepContainer::buildPreemptWaitList(Vector<string>* out) {
  if (!out) return;
  out->clear();
  for (PreemptPendingPosition v : directDependencies) out->insert((*v)->step->id());
}

void StartingCMStepContainer::print() {
  if (!dprintf_flag_is_set(0x120000)) return;
  dprintfx(D_PREEMPT, "BF PR: starting step %s in %s\n", sid(step), step ? Step::stateName(step->state()) : "");
  dprintfx(D_PREEMPT, "BF PR:   direct dep list:\n");
  for (PreemptPendingPosition v : directDependencies) (*v)->print();
  dprintfx(D_PREEMPT, "BF PR:   indirect dep list:\n");
  for (PreemptPendingPosition v : indirectDependencies) (*v)->print();
}

// ---- the victim ----

PreemptPendingCMStepContainer::PreemptPendingCMStepContainer(cmStep* s) : step(s) { removeDirectDependency(); }

int PreemptPendingCMStepContainer::getPreemptMethod() {
  // The two SUSPEND constants belong to different enums, so the stored method has to be mapped
  // before the tracker uses it: USER_HOLD, 4 here, becomes TERMINATE.
  return preemptMethod == SUSPEND ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
}

bool PreemptPendingCMStepContainer::isPreempted() {
  // The reported flag is tested first, so it counts whatever the state is, even without a step.
  if (preempted) return true;
  if (!step) return false;
  switch (step->state()) {
    case Step::PREEMPTED:
    case Step::COMPLETED:
    case Step::REMOVED:
    case Step::CANCELED:
    case Step::VACATED:
    case Step::TERMINATED:
      return true;
    default:
      return false;
  }
}

bool PreemptPendingCMStepContainer::isPreemptable() {
  return step && (step->state() == Step::PENDING || step->state() == Step::RUNNING);
}

bool PreemptPendingCMStepContainer::hasDirectPreemptor() { return directPreemptor != starting().end(); }

// The list's end() stands for "no direct preemptor". It stays valid while starters are added and
// removed, which makes it a lasting marker.
void PreemptPendingCMStepContainer::removeDirectDependency() { directPreemptor = starting().end(); }

void PreemptPendingCMStepContainer::removeIndirectDependency(std::list<StartingPosition>::iterator entry) {
  // Logged before the erase because the message reads the starter through the entry.
  dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) succeeded!\n", sid(step), sid((**entry)->step));
  indirectPreemptors.erase(entry);
}

void PreemptPendingCMStepContainer::removeIndirectDependency(StartingPosition starter) {
  for (auto it = indirectPreemptors.begin(); it != indirectPreemptors.end(); ++it)
    if (*it == starter) {
      removeIndirectDependency(it);
      return;
    }
  dprintfx(D_ALWAYS, "BF PR: %s(p)->removeIndirectDependency(%s(s)) not found\n", sid(step), sid((*starter)->step));
}

void PreemptPendingCMStepContainer::removeIndirectPreemptorDependencies(PreemptPendingPosition self) {
  // Each call changes only the starter's list, not the one walked here, so this side can be
  // cleared in one go afterwards.
  for (StartingPosition s : indirectPreemptors) (*s)->removeIndirectDependency(self);
  indirectPreemptors.clear();
}

void PreemptPendingCMStepContainer::lock_step() {
  lock_write(step, "void PreemptPendingCMStepContainer::lock_step()", __LINE__);
}

void PreemptPendingCMStepContainer::unlock_step() {
  unlock_write(step, "void PreemptPendingCMStepContainer::unlock_step()", __LINE__);
}

// The state is read and acted on under one hold of the step's write lock, so callers must not
// already hold it through lock_p_steps.
void PreemptPendingCMStepContainer::preempt(const char* requester) {
  lock_step();
  // Nothing was locked for a null step, so there is nothing to release.
  if (!step) return;
  const int state = step->state();
  if (state == Step::STARTING || state == Step::RESUME_PENDING) {
    // Its order goes out at its started or resumed event.
    if (!queuedForPreemption) JobStartPreemptCollection::theInstance().addToBePreemptedStep(this);
  } else if (!isPreemptable()) {
    dprintfx(D_PREEMPT, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", sid(step), Step::stateName(state));
  } else {
    // The text is set before the order goes out. With neither a requester nor a direct preemptor
    // it becomes empty, replacing any earlier one.
    if (requester)
      step->_preemptor_id = requester;
    else
      step->_preemptor_id = hasDirectPreemptor() ? (*directPreemptor)->step->id() : string();
    const string by("Vantrel");
    bool sent = true;
    switch (preemptMethod) {
      case SUSPEND: {
        cmModel* c = cmModel::themodel;
        if (c && c->preemption_support == 3) step->_preempt_method = 0;
        step->preempt_nohold();
        break;
      }
      case VACATE: step->terminate(by, cmStep::VACATE); break;
      case REMOVE: step->terminate(by, cmStep::REMOVE); break;
      case SYSTEM_HOLD: step->terminate(by, cmStep::VACATE_SYSTEM_HOLD); break;
      case USER_HOLD: step->terminate(by, cmStep::VACATE_USER_HOLD); break;
      default: sent = false; break;
    }
    // The flag says that the method was a known one, not that the order was accepted. A refused
    // suspend leaves the step RUNNING and the line still appears, so the state it prints tells the
    // outcome.
    if (sent)
      dprintfx(D_PREEMPT, "BF PR: step preempted %s with state = %s\n", sid(step), Step::stateName(step->state()));
  }
  unlock_step();
}

void PreemptPendingCMStepContainer::print() {
  dprintfx(D_PREEMPT, "BF PR:     %s in state %s\n", sid(step), step ? Step::stateName(step->state()) : "");
  dprintfx(D_PREEMPT, "BF PR:        Direct preemptor step:   %s\n",
           hasDirectPreemptor() ? sid((*directPreemptor)->step) : "(none)");
  dprintfx(D_PREEMPT, "BF PR:        Indirect preemptor list:\n");
  for (StartingPosition s : indirectPreemptors)
    dprintfx(D_PREEMPT, "BF PR:         - indirect preemptor step = %s\n", sid((*s)->step));
}
