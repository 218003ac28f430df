// Victim disposal of a preemption attempt: the chosen leading part of P_s walked in order,
// starting steps and top dogs preempted at once, running steps made victims unless a trial
// shows the starter fits beside them (the minimization).
#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "sync/Clock.h"

namespace {

// Settles the chosen preemption candidates one by one: starting steps and top dogs lose their
// claims on the spot, while running steps are only gathered as victims or spared after a trial.
// The outcome carries the results back: the victims, the coscheduled members that follow, the
// steps to recompute, and the count n of consumers not spared. The active flags tie the walk
// together, since the top-dog branch relies on them to skip entries outside the chosen part and
// entries already settled with their group.
const char* const kWho = "bool Hard::schedule_step_using_preemption(cmStep*)";

// The fields are filled before the log is generated, so the entry can't pick up values of an
// earlier preemption. Callers hold the step's own lock, promoted or taken for writing.
void setPreemptionRecord(cmStep* t, const string& by, int32_t now, int32_t end, int32_t action, int32_t cause) {
  t->_pmpt_log_by = by;
  t->_pmpt_log_time = now;
  t->_pmpt_log_end_time = end;
  t->_pmpt_log_action = action;
  t->_pmpt_log_cause = cause;
  t->generatePreemptionLog();
}

// The running steps a running consumer stands for: its step, or each element's of a list.
void runningSteps(ResourceUpdatingContainer* c, SimpleVector<cmStep*>& out) {
  out.clear();
  if (c->type() == ResourceUpdatingContainer::LIST) {
    auto* list = static_cast<ResourceUpdatingContainerList*>(c);
    for (int32_t i = 0; i < list->size(); ++i)
      if (cmStep* s = list->member(i)->occupantStep()) out.insert(s);
  } else if (cmStep* s = c->occupantStep()) {
    out.insert(s);
  }
}

}  // namespace

// k is the index of the last chosen candidate, not a count: with k = 2 and five candidates,
// entries 3 and 4 are switched off and n starts at 3. The starter's lock must be held on entry,
// because the top-dog branch releases it and takes it back.
void Hard::disposePreemptVictims(cmStep* starter, std::vector<ResourceUpdatingContainer*>& ps, int32_t k,
                                 PreemptVictimActions& actions, PreemptOutcome& out) {
  const int32_t count = static_cast<int32_t>(ps.size());
  // The group search for top dogs runs over the whole vector, so without this it would also take
  // members past k.
  for (int32_t i = k + 1; i < count; ++i) ps[i]->active = 0;
  out.n = k + 1;
  const int32_t now = static_cast<int32_t>(Clock::now());
  const string sid = starter->id();
  const int32_t starter_end = starter->expectedEndTime(now);

  for (int32_t i = 0; i <= k && i < count; ++i) {
    ResourceUpdatingContainer* c = ps[i];
    switch (c->type()) {
      case ResourceUpdatingContainer::STARTING_CMSTEP: {
        cmStep* t = c->occupantStep();
        actions.preemptStarting(c);
        t->writeLock(kWho, __LINE__);
        setPreemptionRecord(t, sid, now, starter_end, 0, 2);
        t->unlock(kWho, __LINE__);
        dprintfx(D_AFFINITY, "PMPT LOG: PREEMPT. starting step %s preempted by %s.\n", t->id().c_str(), sid.c_str());
        c->active = 0;
        // What the starting step had taken from its own victims goes back.
        SimpleVector<cmStep*> members(0, 4);
        t->coscheduleGroup(members);
        for (int m = 0; m < members.size(); ++m) {
          cmStep* member = members[m];
          if (member->state() == Step::PREEMPTED) {
            out.follow.insert(member);
            continue;
          }
          member->writeLock(kWho, __LINE__);
          member->removeStartingPreemptingStep(starter);
          member->unlock(kWho, __LINE__);
        }
        // Only a step that is IDLE after the preemption is unassigned here; in another state it
        // keeps its assignment.
        if (t->state() == Step::IDLE) {
          // The unassignment promotes the lock for its changes.
          t->stepLock().pr_promote();
          virtual_unassign_step(t);
          t->unlock(kWho, __LINE__);
        }
        break;
      }

      case ResourceUpdatingContainer::TOP_DOG: {
        // An inactive entry was settled with an earlier member of its job, and its _top_dog is
        // already null. If entries 0 and 2 belong to one coscheduled job, both go at i = 0, and i
        // = 2 has to stop here before the pointer is used.
        if (!c->active) break;
        auto* tc = static_cast<ResourceUpdatingTopDogContainer*>(c);
        cmStep* lead = tc->_top_dog->step;
        SimpleVector<ResourceUpdatingTopDogContainer*> group(0, 4);
        if (lead->coscheduled()) {
          for (int32_t j = 0; j < count; ++j) {
            ResourceUpdatingContainer* g = ps[j];
            if (!g->active || g->type() != ResourceUpdatingContainer::TOP_DOG) continue;
            auto* gt = static_cast<ResourceUpdatingTopDogContainer*>(g);
            if (gt->_top_dog->step->_job == lead->_job) group.insert(gt);
          }
        } else {
          group.insert(tc);
        }
        for (int g = 0; g < group.size(); ++g) {
          ResourceUpdatingTopDogContainer* gc = group[g];
          TopDog* d = gc->_top_dog;
          cmStep* t = d->step;
          gc->active = 0;
          // Two step locks are never held together here.
          starter->unlock(kWho, __LINE__);
          t->stepLock().pr_promote();
          setPreemptionRecord(t, sid, now, starter_end, 0, 3);
          t->unlock(kWho, __LINE__);
          starter->stepLock().pr_promote();
          dprintfx(D_NEGOTIATE, "PMPT LOG: PREEMPT. top-dog %s preempted by %s.\n", t->id().c_str(), sid.c_str());
          starter->unlock(kWho, __LINE__);
          t->stepLock().pr_promote();
          // The reference keeps t usable up to the unlock, whatever preempt() and the disposal of
          // d let go.
          t->get_ref(kWho);
          d->preempt();
          // Cleared before the disposal, which may delete d and would leave the container with a
          // dangling pointer.
          gc->_top_dog = nullptr;
          disposePreemptedTopDog(d);
          if (t->state() == Step::IDLE) virtual_unassign_single_step(t);
          if (!(t->coscheduled() && t->_coschedule_mark)) out.recompute.insert(t);
          t->unlock(kWho, __LINE__);
          t->rel_ref(kWho);
          starter->stepLock().pr_promote();
        }
        break;
      }

      case ResourceUpdatingContainer::CMSTEP:
      case ResourceUpdatingContainer::LIST: {
        SimpleVector<cmStep*> steps(0, 4);
        runningSteps(c, steps);
        if (steps.size() == 0) break;
        cmStep* lead = steps[0];
        int kind = 1;
        starter->getPreemptRuleForStep(lead, kind);
        bool must_go = false;
        if (kind == 0)
          for (int s = 0; s < steps.size() && !must_go; ++s) must_go = starter->sharesMachinesWithStep(steps[s]);
        // The last remaining consumer is not tried: with n = 3, sparing two brings n to 1 and the
        // third becomes a victim without a trial. A rule kind of 0 together with a shared machine
        // also rules out sparing.
        if (!must_go && out.n > 1 && actions.fitsWithout(starter, c)) {
          c->decreaseVirtualResources();
          out.n -= 1;
          c->active = 0;
          dprintfx(D_AFFINITY, "PMPT LOG: step %s will not be preempted\n", lead->id().c_str());
          break;
        }
        for (int s = 0; s < steps.size(); ++s) {
          out.victims.insert(steps[s]);
          dprintfx(D_AFFINITY, "PMPT LOG: step %s will be preempted\n", steps[s]->id().c_str());
        }
        break;
      }

      default:
        break;
    }
  }
}

// Takes the top dog off the persistent list, then deletes it unless the previous pass's list still
// holds it. Callers must not touch td afterwards in either case.
void Hard::disposePreemptedTopDog(TopDog* td) {
  td->persistent = false;
  SimpleVector<TopDog*>& kept = persistentTopDogs();
  for (int32_t i = 0; i < kept.size(); ++i)
    if (kept[i] == td) {
      kept.fast_remove(i);
      break;
    }
  // One of the previous pass's list is deleted by the pass's post-processing, which finds it
  // no longer among the current top dogs.
  for (int32_t i = 0; i < _previous_top_dogs.size(); ++i)
    if (_previous_top_dogs[i] == td) return;
  delete td;
}
