// One step scheduled by preemption: P_s collected and ordered, the shortest leading part
// whose release lets the step be scheduled found by binary search, the step assigned there,
// the victims disposed of and the step registered with them in the start coordinator.
#include <cmath>

#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/JobSortHeuristic.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "sync/Clock.h"

namespace {

const char* const kWho = "bool Hard::schedule_step_using_preemption(cmStep*)";

// What disposal asks of the coordinator and of the trial under requirements.
class SystemVictimActions : public Hard::PreemptVictimActions {
 public:
  // Both arguments are kept by pointer or reference, not copied, so the preemptors must outlive
  // this object. The caller declares them just before it in the same scope.
  SystemVictimActions(Hard* hard, const Hard::TrialPreemptors& preemptors) : _hard(hard), _preemptors(preemptors) {}

  // Looks the container's step up in the coordinator's starting list. A step that is not on the
  // list is left alone.
  void preemptStarting(ResourceUpdatingContainer* c) override {
    JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
    StartingPosition p = coordinator.findStartingStep(c->occupantStep());
    if (p != coordinator.startingList().end()) coordinator.preemptStartingCMStep(*p);
  }

  // Tells whether the starter can still be scheduled while c keeps its resources. Requirements are
  // first initialized for the starter's whole coscheduling group, then raised by what c's steps
  // hold, and the trial runs against the sum. True means c need not be given up.
  bool fitsWithout(cmStep* starter, ResourceUpdatingContainer* c) override {
    // Collects the machines locked along the way, for the group and for c alike. The locks stay
    // held through the trial, and the one unlock at the end works from this table.
    PreemptResourcesTracker::MachineTable table(47, 0.75f);
    SimpleVector<cmStep*> members(0, 4);
    starter->coscheduleGroup(members);
    for (int i = 0; i < members.size(); ++i) {
      PreemptResourcesTracker::lockMachinesOf(members[i], &table, false);
      PreemptResourcesTracker::initializeRequirementsOnResources(members[i], PreemptResourcesTracker::SUSPEND);
    }
    auto keep = [&](ResourceUpdatingContainer* rc) {
      auto* sc = static_cast<ResourceUpdatingCMStepContainer*>(rc);
      PreemptResourcesTracker::lockMachinesOf(sc->_step, &table, false);
      PreemptResourcesTracker::increaseRequirementsOnResourcesBy(sc->_step, sc->_method);
      dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", sc->_step->id().c_str(), starter->id().c_str());
    };
    // A list container is counted member by member, as each member has its own step and preempt
    // method.
    if (c->type() == ResourceUpdatingContainer::LIST) {
      auto* list = static_cast<ResourceUpdatingContainerList*>(c);
      for (int32_t i = 0; i < list->size(); ++i) keep(list->member(i));
    } else {
      keep(c);
    }
    // The result is stored first because the machine locks may go only after the trial has read
    // the requirements.
    const bool ok = _hard->test_schedule_with_requirements(
        starter, starter->state() == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE,
        _preemptors);
    PreemptResourcesTracker::unlockMachinesOf(table);
    return ok;
  }

 private:
  Hard* _hard;
  const Hard::TrialPreemptors& _preemptors;
};

// The log call takes no arguments, so the fields must be filled before it. Callers hold the step's
// lock for writing.
void setRecord(cmStep* t, const string& by, int32_t now, int32_t end, int32_t action, int32_t cause) {
  t->_pmpt_log_by = by;
  t->_pmpt_log_time = now;
  t->_pmpt_log_end_time = end;
  t->_pmpt_log_action = action;
  t->_pmpt_log_cause = cause;
  t->generatePreemptionLog();
}

}  // namespace

// The step comes in locked by the caller and is locked again on return. A false return always
// comes before any victim is disposed of or anything is registered with the coordinator.
bool Hard::schedule_step_using_preemption(cmStep* step) {
  // The numbers are fixed labels that tell the exits apart in the trace.
  auto exiting = [](int n, bool r) {
    dprintfx(D_PASS_TRACE, "schedule_step_using_preemption: Exiting(%d)\n", n);
    return r;
  };
  JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
  VirtualSpaces* vs = virtual_spaces();
  dprintfx(D_PASS_TRACE, "schedule_step_using_preemption: Entered\n");
  const string sid = step->id();
  dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", sid.c_str());

  // This check and the next come before any change to the step, so they return with nothing to
  // undo.
  if (step->reservationId().length() > 0) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", sid.c_str());
    return exiting(1818, false);
  }
  if (!step->canPreempt()) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", sid.c_str());
    return exiting(1826, false);
  }

  // Resuming a suspended step: its windows are taken back for the try.
  const bool coscheduled = step->coscheduled();
  const bool resuming = step->state() == Step::PREEMPTED;
  const bool windows_held = cmStep::keepsPreemptedWindows();
  if (resuming) {
    if (coscheduled) {
      step->preemptedStepStartOnCoscheduleStep();
      step->turnOnTryPreemptionOnCoscheduleStep();
    } else {
      if (!windows_held) step->preemptedStepStarted();
      step->_try_preemption = 1;
    }
  }
  // Each failing exit from here on has to call this. The success path clears only the try flag, so
  // windows taken back stay with the step.
  auto undo_resumption = [&] {
    if (coscheduled) {
      step->emptyPreemptedStepOnCoscheduleStep();
      step->turnOffTryPreemptionOnCoscheduleStep();
    } else if (resuming) {
      if (!windows_held) step->emptyPreemptedStep();
      step->_try_preemption = 0;
    }
  };

  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
  vs->setRange(vs->first(), computeLastInterferingVirtualSpace(step));

  ClusterAvailabilityPreemptSpace space(step, this);
  space.retrieveResourceContainers();
  // Must come before the index is set: with no consumers, count - 1 would be -1, the position that
  // stands for nothing released.
  if (space.consumerCount() == 0) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
    undo_resumption();
    return exiting(1874, false);
  }
  JobSortHeuristic heuristic(step, space.candidates());

  const int32_t count = space.consumerCount();
  // Index i means that candidates 0 to i are released: with 8 consumers, index 7 releases all of
  // them. The full set is tried first, since a shorter part cannot help where the whole does not.
  space.setCurrentIndex(space.iter(count - 1));
  if (!space.solutionExistsAtCurrentIndex()) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
    // Back to -1, so that the trial's releases are taken back before the step is given up.
    space.setCurrentIndex(space.iter(-1));
    undo_resumption();
    return exiting(1904, false);
  }
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
  // Every consumer is released: the new order changes no counter.
  heuristic.sort();

  // The search can count on a solution at count - 1, proved above. It returns the last index of
  // the part, so k = 2 means three consumers.
  const int32_t k = searchPreemptPrefix(space);
  // Set again before the solution is read, so that the solution belongs to k and not to the last
  // position probed.
  space.setCurrentIndex(space.iter(k));
  Accumulator* sol = space.solution();

  const int32_t now = static_cast<int32_t>(Clock::now());
  if (resuming) {
    step->stepLock().promote();
    setRecord(step, string("N/A"), now, now, 1, 1);
    step->stepLock().demote();
  } else {
    virtual_assign_step(step, sol);
    if (sol != step->_start_solution) {
      // The new solution gains its reference before the old one loses its own; a step without an
      // earlier solution has none to release.
      sol->get_ref("adjust accForJobStart");
      if (step->_start_solution) step->_start_solution->rel_ref("adjust accForJobStart");
      step->_start_solution = sol;
    }
  }

  // The preemptors the trials wait for, looked up once, before any trial's machine locks.
  // The pass calls the attempt only for a startable step, which waits for none, so the
  // step index is not searched while the coordinator and step locks are held.
  const TrialPreemptors preemptors(step);
  SystemVictimActions actions(this, preemptors);
  PreemptOutcome out;
  // Disposal looks only at the part up to k and may spare some of it; out carries the real victims
  // and the top dogs to recompute.
  disposePreemptVictims(step, *space.candidates(), k, actions, out);
  // A preempted top dog may have taken its virtual space with it.
  if (vs->last() >= vs->count()) vs->setRange(vs->first() < vs->count() ? vs->first() : 0, vs->count() - 1);
  // With 10 consumers, k = 5 and 4 victims this logs 10, 4, 6, 2 and 6: the search needed six,
  // minimization spared two of them, and six in all keep running.
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d\n", count,
           out.n, k + 1, k + 1 - out.n, count - out.n);

  // The victims take their resources again: the coordinator takes them out for real when it
  // preempts them.
  for (ResourceUpdatingContainer* c : *space.candidates())
    if (c->active) c->decreaseVirtualResources();

  // Stays empty: this path hands the coordinator no indirect victims.
  Vector<cmStep*> indirect(0, 5);
  coordinator.addStartingCMStep(step, out.victims, indirect, out.follow);

  // The starter's expected end if it began now; each victim's record carries it together with the
  // starter's id.
  const int32_t end = step->expectedEndTime(now);
  for (int i = 0; i < out.victims.size(); ++i) {
    cmStep* v = out.victims[i];
    v->writeLock(kWho, __LINE__);
    setRecord(v, sid, now, end, 0, 0);
    v->log_preempted_resources();
    v->unlock(kWho, __LINE__);
  }
  recomputePreemptedTopDogs(step, out.recompute);

  if (coscheduled)
    step->turnOffTryPreemptionOnCoscheduleStep();
  else if (resuming)
    step->_try_preemption = 0;
  return exiting(2396, true);
}

// Swaps locks on each turn: the starter's is let go before the top dog's is taken, so this loop
// never holds both. An empty list leaves the starter's lock untouched.
void Hard::recomputePreemptedTopDogs(cmStep* starter, Vector<cmStep*>& recompute) {
  for (int i = 0; i < recompute.size(); ++i) {
    cmStep* t = recompute[i];
    starter->unlock(kWho, __LINE__);
    t->stepLock().pr_promote();
    // A failure is only logged. The preemption stands and the remaining top dogs are still tried.
    if (compute_top_dog_start_time(t))
      dprintfx(D_NEGOTIATE, "BF PR: Future start time successfully recomputed for top-dog %s\n", t->id().c_str());
    else
      dprintfx(D_ALWAYS, "BF PR: ERROR: After preempting top-dog %s, can't recompute its future start time!!\n",
               t->id().c_str());
    t->unlock(kWho, __LINE__);
    // Taken back on each turn, so the caller finds the starter locked as before.
    starter->stepLock().pr_promote();
  }
}
