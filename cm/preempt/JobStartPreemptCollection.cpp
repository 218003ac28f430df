/*
 * Holds back steps whose start must wait for other steps or partitions to give way, and starts
 * them once nothing is left in their way. Starters sit in _starting and their victims in _pending,
 * linked to each other by stored positions, so links must be cut before either end is deleted.
 * Registration orders the direct victims preempted and takes the starter's extra from the virtual
 * spaces; later reports mark victims as gone and start the starter or keep it waiting. An ending
 * step is handled in two calls, joined by the position the first returns. The event handlers rely
 * on the caller's lock on the collection, whereas the pass's calls take it themselves.
 */
#include "cm/preempt/JobStartPreemptCollection.h"

#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "sync/Semaphore.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/orders/ResumeJobOutboundTransaction.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/preempt/PreemptWindowRecords.h"
#include "cm/preempt/JobStartKetra.h"
#include "cm/model/cmJob.h"
#include "sync/Clock.h"

namespace {

constexpr uint64_t D_SCHEDULER = 0x20000;
constexpr uint64_t D_START_TRACE = 0x40000000000ULL;

// The step's write lock, held by the caller of an event handler, lent to a model call as a
// read lock that the call promotes itself around its change (the lock is not recursive).
// No other thread promotes the step meanwhile: every promoter holds "Update Queues", which
// the handler's caller holds.
template <class F>
void lentAsRead(cmStep* step, F f) {
  // The call promotes the lock itself, which would wait on its own holder if the write lock were
  // still held. The caller has its write lock again on return.
  step->stepLock().demote();
  f();
  step->stepLock().promote();
}

}  // namespace


// Fills the step's own wait list from the starter's links and returns its length. The flag set to
// 1 here goes back to 0 wherever a victim is gone but the starter still waits, so 0 tells that the
// list no longer matches the links.
int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* starter) {
  if (!starter || !starter->step) return 0;
  starter->buildPreemptWaitList(&starter->step->_preempt_wait_list);
  starter->step->_wait_list_open = 1;
  return starter->step->_preempt_wait_list.size();
}

// A step that is not a starter waits for nobody: a list left from an earlier registration is
// emptied and 0 returned.
int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
  if (!step) return 0;
  StartingPosition p = findStartingStep(step);
  if (p == _starting.end()) {
    step->_preempt_wait_list.clear();
    step->_wait_list_open = 1;
    return 0;
  }
  return buildPreemptWaitList(*p);
}

void JobStartPreemptCollection::print() {
  dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
  for (StartingCMStepContainer* s : _starting) s->print();
  dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
  for (PreemptPendingCMStepContainer* v : _pending) v->print();
}

// The starting list is asked first, so a step that is both a starter and a pending victim answers
// 's'. 'r' is the answer for a step found in neither.
char JobStartPreemptCollection::role(cmStep* step) {
  if (findStartingStep(step) != _starting.end()) return 's';
  if (findPreemptPendingStep(step) != _pending.end()) return 'p';
  return 'r';
}

// ---- containers and look-ups ----

StartingPosition JobStartPreemptCollection::findStartingStep(cmStep* step) {
  for (auto it = _starting.begin(); it != _starting.end(); ++it)
    if ((*it)->step == step) return it;
  return _starting.end();
}

// Matches on the step, not on the container's address, and gives end() for a null starter, which
// the removal below accepts as "not listed".
StartingPosition JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* starter) {
  return starter ? findStartingStep(starter->step) : _starting.end();
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
  // The set holds pointers to containers, so a temporary one carrying the step serves as the
  // search key. This works as long as the set's ordering looks at the step and not at the
  // container's address.
  PreemptPendingCMStepContainer key(step);
  return _pending.find(&key);
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* victim) {
  return victim ? findPreemptPendingStep(victim->step) : _pending.end();
}

// Finds or creates, so a step has one container however many starters wait for it, and the links
// of earlier starters are kept. The collection owns the new container; victimGone deletes it.
PreemptPendingPosition JobStartPreemptCollection::getPreemptPendingCMStepContainer(cmStep* step) {
  PreemptPendingPosition p = findPreemptPendingStep(step);
  if (p != _pending.end()) return p;
  return _pending.insert(new PreemptPendingCMStepContainer(step)).first;
}

ToBePreemptedList::iterator JobStartPreemptCollection::findToBePreemptedStep(cmStep* step) {
  for (auto it = _to_be_preempted.begin(); it != _to_be_preempted.end(); ++it)
    if ((*it)->step == step) return it;
  return _to_be_preempted.end();
}

ToBePreemptedList::iterator JobStartPreemptCollection::findToBePreemptedStep(PreemptPendingCMStepContainer* victim) {
  return victim ? findToBePreemptedStep(victim->step) : _to_be_preempted.end();
}

// Queues a victim whose preemption has to wait until its own start is reported;
// startSuccessEventHandler takes it off again. A second entry is refused, since one report removes
// just one entry and the other would stay behind.
void JobStartPreemptCollection::addToBePreemptedStep(PreemptPendingCMStepContainer* victim) {
  if (!victim) return;
  if (findToBePreemptedStep(victim) != _to_be_preempted.end()) {
    dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n",
             victim->step->id().c_str());
    return;
  }
  _to_be_preempted.push_back(victim);
  victim->queuedForPreemption = 1;
  dprintfx(D_SCHEDULER, "BF PR: add step %s to the to-be-preempted list\n", victim->step->id().c_str());
}

// Not finding the victim is normal: victimReported calls this for each victim that reports, queued
// or not. The old size is read before the erase for the trace.
void JobStartPreemptCollection::removeToBePreemptedStep(PreemptPendingCMStepContainer* victim) {
  if (!victim) return;
  const int before = static_cast<int>(_to_be_preempted.size());
  auto it = findToBePreemptedStep(victim);
  const bool found = it != _to_be_preempted.end();
  if (found) _to_be_preempted.erase(it);
  dprintfx(D_SCHEDULER, "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
           victim->step->id().c_str(), found ? "" : "not ", before, static_cast<int>(_to_be_preempted.size()));
}

StartingPosition JobStartPreemptCollection::insertStartingCMStepContainer(StartingCMStepContainer* starter) {
  // The pass's availability space, when there is one, holds the starter from now on.
  if (_start_model && starter && starter->step && starter->step->state() != Step::REMOVE_PENDING)
    _start_model->addStartingStep(starter->step);
  // The returned position is what victims store as their link to this starter, so it has to stay
  // valid while other starters are added and removed.
  return _starting.insert(_starting.end(), starter);
}

// Takes the starter off the list and deletes it, so the caller's pointer and position are dead
// afterwards; the step itself lives on with its waiting state reset. A position of end() skips the
// unlinking and just deletes. Resources taken as the starter's extra are not given back here, so
// callers that must return them do so first.
void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* starter, StartingPosition position) {
  if (!starter) return;
  if (cmStep* step = starter->step) {
    step->_start_waits_for_preemption = 0;
    step->_preempt_wait_list.clear();
    step->_wait_list_open = 1;
    if (_start_model) _start_model->removeStartingConsumer(step);
  }
  if (position != _starting.end()) {
    // The victims' links hold this very position, so they are cut while it still points into the
    // list.
    starter->removeAllDependencies(position);
    _starting.erase(position);
  }
  delete starter;
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* starter) {
  removeStartingCMStep(starter, findStartingStep(starter));
}

// ---- registration ----

namespace {

// The saved range of the virtual-space list, put back when the scope ends.
struct SavedRange {
  // The range is shared by all users of the virtual-space list, so a handler that narrows it
  // restores it through this object on each way out, early returns included.
  SavedRange() : first(virtual_spaces()->first()), last(virtual_spaces()->last()) {}
  ~SavedRange() { virtual_spaces()->setRange(first, last); }
  int32_t first, last;
};

}  // namespace

namespace {

const char* const kAddWho = "void JobStartPreemptCollection::addStartingCMStep(cmStep*, Vector<cmStep*>&, "
                            "Vector<cmStep*>&, Vector<cmStep*>&)";

// The follow steps' locks for write, in vector order; released in reverse.
void lockSteps(Vector<cmStep*>& steps) {
  // Null entries are reported and passed over; unlockSteps skips the same ones, so locks and
  // unlocks stay paired.
  for (int i = 0; i < steps.size(); ++i) {
    if (steps[i])
      steps[i]->writeLock(kAddWho, __LINE__);
    else
      dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", kAddWho, __LINE__);
  }
}

void unlockSteps(Vector<cmStep*>& steps) {
  for (int i = steps.size() - 1; i >= 0; --i)
    if (steps[i]) steps[i]->unlock(kAddWho, __LINE__);
}

// The machines of the step, of the starter's direct victims and of the follow steps, each
// once: the window records change the switch adapters of all of them.
void lockWindowMachines(cmStep* step, StartingCMStepContainer* starter, Vector<cmStep*>& follow,
                        PreemptResourcesTracker::MachineTable& machines) {
  PreemptResourcesTracker::lockMachinesOf(step, &machines, false);
  // An immediate start passes no starter, which leaves the machines of the step and its follow
  // steps. The shared table carries what is already locked from one call to the next and is what
  // the caller unlocks by.
  if (starter)
    for (PreemptPendingPosition p : starter->directDependencies)
      if ((*p)->step) PreemptResourcesTracker::lockMachinesOf((*p)->step, &machines, false);
  for (int i = 0; i < follow.size(); ++i)
    if (follow[i]) PreemptResourcesTracker::lockMachinesOf(follow[i], &machines, false);
}

}  // namespace

// A start that names no victims. The step can still end up as a starter, when its preempt
// dependency is set or partitions interfere with it.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
  Vector<cmStep*> direct(0, 5), indirect(0, 5), follow(0, 5);
  addStartingCMStep(step, direct, indirect, follow);
}

// Either dispatches the step at once or registers it as a starter. Direct victims are ordered to
// give way here, indirect ones are merely waited for, and follow steps are not waited for but may
// hand over their adapter windows. Null entries in the vectors are tolerated.
void JobStartPreemptCollection::addStartingCMStep(cmStep* step, Vector<cmStep*>& direct, Vector<cmStep*>& indirect,
                                                  Vector<cmStep*>& follow) {
  dprintfx(D_START_TRACE, "addStartingCMStep: Entered\n");
  if (!step) {
    dprintfx(D_START_TRACE, "addStartingCMStep: Exiting(%d)\n", __LINE__);
    return;
  }
  dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", step->id().c_str());
  step->_wall_clock_adjustment = 0;
  // One obstacle of any kind is enough to wait: with no victims at all but one interfering
  // partition, this is false and the step becomes a starter. Follow steps do not count, as they
  // hold nothing up.
  const bool immediate = step->_preempt_dependency == 0 && direct.size() == 0 && indirect.size() == 0 &&
                         step->_interfering_partitions.size() == 0;
  if (immediate) {
    // The windows of the follow steps it takes over are recorded first, under their locks.
    if (follow.size() > 0) {
      lockSteps(follow);
      PreemptResourcesTracker::MachineTable machines;
      lockWindowMachines(step, nullptr, follow, machines);
      // An idle step is recorded as a new start and a preempted one as a resume; in another state
      // no windows are recorded.
      if (step->state() == Step::IDLE)
        PreemptWindowRecords::recordPreemptionWindowInfo(step, nullptr, follow, false);
      else if (step->state() == Step::PREEMPTED)
        PreemptWindowRecords::recordPreemptedResumeByPreemption(step, nullptr, follow, false);
      // Machines are released before steps, the reverse of how they were taken, and both before
      // the dispatch, which then runs without these locks.
      PreemptResourcesTracker::unlockMachinesOf(machines);
      unlockSteps(follow);
    }
    // The caller holds the step's lock read-to-promote: the dispatch promotes it for each
    // change it makes.
    dispatchStartCMStepTransaction(step);
    dprintfx(D_START_TRACE, "addStartingCMStep: Exiting(%d)\n", 275);
    return;
  }

  // A starter: it waits for its victims, or for a later step of this pass that may
  // preempt it.
  step->_start_waits_for_preemption = 1;
  const int32_t method =
      step->state() == Step::PREEMPTED ? PreemptResourcesTracker::SUSPEND : PreemptResourcesTracker::TERMINATE;
  StartingCMStepContainer* starter = new StartingCMStepContainer(step, method, static_cast<int32_t>(Clock::now()));
  // Listed before the victims are linked, because each victim stores this position.
  StartingPosition self = insertStartingCMStepContainer(starter);
  for (int i = 0; i < direct.size(); ++i) {
    cmStep* v = direct[i];
    // A step listed among its own victims would wait for itself and never start.
    if (!v || v == step) continue;
    PreemptPendingPosition vp = getPreemptPendingCMStepContainer(v);
    PreemptPendingCMStepContainer* victim = *vp;
    if (victim->hasDirectPreemptor() && victim->directPreemptor != self) {
      // Already preempted for another starter, whose link stays: this one waits for it
      // too, and its order is already out.
      dprintfx(D_NEGOTIATE, "BF PR: step %s is preempted for %s already; %s waits for it too\n", v->id().c_str(),
               (*victim->directPreemptor)->step->id().c_str(), step->id().c_str());
      starter->indirectDependencies.push_back(vp);
      victim->indirectPreemptors.push_back(self);
      continue;
    }
    // The link is kept at both ends. A victim has at most one direct preemptor, the one whose
    // request ordered it out, but may have several indirect ones.
    starter->directDependencies.push_back(vp);
    victim->directPreemptor = self;
    // A matching preempt rule decides the method; without one the container keeps the method it
    // has. This must come before preempt(), which sends the victim on its way.
    int type = 0, rule_method = 0;
    if (step->getPreemptRuleForStep(v, type, rule_method)) victim->preemptMethod = rule_method;
    victim->preempt(nullptr);
  }
  // These get a container and a link but no order from this starter; their end or preemption is
  // simply awaited.
  for (int i = 0; i < indirect.size(); ++i) {
    cmStep* v = indirect[i];
    if (!v || v == step) continue;
    PreemptPendingPosition vp = getPreemptPendingCMStepContainer(v);
    starter->indirectDependencies.push_back(vp);
    (*vp)->indirectPreemptors.push_back(self);
  }

  // The starter takes, over the spaces it overlaps, what it needs beyond what its victims
  // give back, and records the adapter windows it takes over from its suspended victims
  // and its follow steps.
  starter->lock_p_steps(nullptr);
  // Step locks come before machine locks, here and in the immediate start, and are released in the
  // reverse order.
  lockSteps(follow);
  // A Ketra step waits for the partitions in its way: the booted ones are freed now.
  jobstart_kt::wait_for_interfering(step);
  {
    SavedRange range;
    BackfillStartModel* model = _start_model;
    // Limits the accounting to the spaces from 0 up to the last one this step interferes with.
    // Without a model of a running pass that is space 0 alone.
    virtual_spaces()->setRange(0, model ? model->computeLastInterferingVirtualSpace(step) : 0);
    PreemptResourcesTracker::MachineTable machines;
    lockWindowMachines(step, starter, follow, machines);
    // The tracker takes the Ketra machine's lock itself where it moves a partition's use.
    PreemptResourcesTracker::decreaseVirtualResourcesByExtra(starter);
    if (starter->directDependencies.size() > 0 || follow.size() > 0) {
      // Built from the direct links, not from the vector passed in: a victim already preempted for
      // another starter was moved to the indirect list above, so its windows are not claimed a
      // second time.
      std::vector<PreemptWindowRecords::Victim> victims;
      for (PreemptPendingPosition p : starter->directDependencies)
        if ((*p)->step)
          victims.push_back({(*p)->step, static_cast<PreemptResourcesTracker::_backfill_preempt_method>(
                                             (*p)->getPreemptMethod())});
      if (step->state() == Step::IDLE)
        PreemptWindowRecords::recordPreemptionWindowInfo(step, &victims, follow, true);
      else if (step->state() == Step::PREEMPTED)
        PreemptWindowRecords::recordPreemptedResumeByPreemption(step, &victims, follow, true);
    }
    PreemptResourcesTracker::unlockMachinesOf(machines);
  }
  unlockSteps(follow);
  starter->unlock_p_steps(nullptr);
  // The links are new, so the wait list has yet to be built from them.
  step->_wait_list_open = 0;
  dprintfx(D_START_TRACE, "addStartingCMStep: Exiting(%d)\n", 372);
}

// A starter becomes a victim itself. If it is already active it gets a victim container and is
// preempted; idle or preempted, it has nothing running to stop. In each case, even the state that
// is merely logged, it leaves the starting list and the container passed in is deleted.
void JobStartPreemptCollection::preemptStartingCMStep(StartingCMStepContainer* starter) {
  if (!starter || !starter->step) return;
  cmStep* step = starter->step;
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", step->id().c_str());
  const int state = step->state();
  if (state == Step::RUNNING || state == Step::PENDING || state == Step::STARTING || state == Step::RESUME_PENDING) {
    PreemptPendingCMStepContainer* v = *getPreemptPendingCMStepContainer(step);
    // Windows taken over from other steps cannot be kept by a suspended step.
    if (step->_preempting_windows && v->preemptMethod == PreemptPendingCMStepContainer::SUSPEND)
      v->preemptMethod = PreemptPendingCMStepContainer::VACATE;
    v->preempt(nullptr);
  } else if (state != Step::IDLE && state != Step::PREEMPTED) {
    dprintfx(D_NEGOTIATE, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", step->id().c_str(),
             Step::stateName(state));
  }
  removeStartingCMStep(starter);
}

bool JobStartPreemptCollection::isStarter(cmStep* step) {
  return step && findStartingStep(step) != _starting.end();
}

// ---- events ----

void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
  if (!step || _to_be_preempted.empty()) return;
  dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", step->id().c_str(),
           static_cast<int>(_to_be_preempted.size()));
  // The victim was still starting when its preemption was asked for; now that the start is
  // reported, the order can go out.
  auto it = findToBePreemptedStep(step);
  if (it == _to_be_preempted.end()) return;
  PreemptPendingCMStepContainer* victim = *it;
  // Taken off before preempt(), so that if the preemption queues the victim once more it is not
  // refused as a duplicate.
  _to_be_preempted.erase(it);
  dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n", step->id().c_str());
  victim->preempt(nullptr);
}

// Ends a victim that has no direct preemptor, which both callers check first. Each indirect
// starter is released from it and is either started or goes on waiting with its wait list marked
// out of date. The container is deleted, so vp is dead on return.
void JobStartPreemptCollection::victimGone(PreemptPendingPosition vp, cmStep* step) {
  PreemptPendingCMStepContainer* v = *vp;
  for (auto it = v->indirectPreemptors.begin(); it != v->indirectPreemptors.end();) {
    auto next = std::next(it);
    // Copied out because the list node is erased below. Both ends of the link are cut before the
    // start, since starting can delete the starter and nothing may then lead back to it.
    StartingPosition s = *it;
    (*s)->removeIndirectDependency(vp);
    v->indirectPreemptors.erase(it);
    if ((*s)->isIndependent())
      startStartableCMStep(s, step);
    else
      (*s)->step->_wait_list_open = 0;
    it = next;
  }
  _pending.erase(vp);
  delete v;
}

// The starter itself ended or was preempted while waiting, so its claim is undone: borrowed
// windows, extra, list entry, start solution and virtual assignment. The caller holds the step's
// write lock.
void JobStartPreemptCollection::starterGone(StartingPosition sp, cmStep* step) {
  StartingCMStepContainer* s = *sp;
  if (step->state() == Step::PREEMPTED) {
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    step->emptyPreemptedStep();
    PreemptResourcesTracker::unlockMachinesOf(step);
  } else {
    step->removeStartingPreemptingStep(nullptr);
  }
  // Must precede the removal, which deletes the container that the extra is worked out from.
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s, step);
  removeStartingCMStep(s, sp);
  // The start solution it kept goes with it: nothing starts the step on it now.
  if (Accumulator* solution = step->_start_solution) {
    // Cleared before the reference is dropped, so the step never points at a solution that may
    // have been destroyed.
    step->_start_solution = nullptr;
    solution->rel_ref("adjust accForJobStart");
  }
  // A step whose resources were already given up by its own preemption is skipped; unassigning it
  // again would give them back twice.
  if (!step->_preempt_released && _start_model)
    lentAsRead(step, [&] { _start_model->virtual_unassign_step(step); });
}

// Marks the victim before any starter is tested, so that the test counts it as gone, and unqueues
// it so that a late start report does not order it out again.
PreemptPendingCMStepContainer* JobStartPreemptCollection::victimReported(PreemptPendingPosition vp, cmStep* step) {
  PreemptPendingCMStepContainer* v = *vp;
  dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", step->id().c_str(),
           Step::stateName(step->state()));
  v->preempted = 1;
  removeToBePreemptedStep(v);
  return v;
}

// False is the ordinary answer for a step that neither waits for nor holds up another.
bool JobStartPreemptCollection::starterReported(cmStep* step) {
  StartingPosition sp = findStartingStep(step);
  if (sp == _starting.end()) {
    dprintfx(D_NEGOTIATE, "BF PR:   step %s state %s not found in preempt pending or starting lists\n",
             step->id().c_str(), Step::stateName(step->state()));
    return false;
  }
  dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in starting list\n", step->id().c_str(),
           Step::stateName(step->state()));
  starterGone(sp, step);
  return true;
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
  if (!step) return;
  dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", step->id().c_str());
  SavedRange range;
  // The accounting in this handler concerns space 0, the present; the guard above restores the
  // pass's range.
  virtual_spaces()->setRange(0, 0);
  PreemptPendingPosition vp = findPreemptPendingStep(step);
  if (vp != _pending.end()) {
    PreemptPendingCMStepContainer* v = victimReported(vp, step);
    if (!v->hasDirectPreemptor()) {
      victimGone(vp, step);
    } else {
      // The victim stays, marked, until its starter drops it.
      StartingPosition d = v->directPreemptor;
      // Starting the starter can drop this victim as well, so the container is not touched after
      // this.
      if ((*d)->isIndependent())
        startStartableCMStep(d, step);
      else
        (*d)->step->_wait_list_open = 0;
    }
    return;
  }
  starterReported(step);
}

// First half of an end. Returns the position of the victim's direct starter, or end() when there
// is none, and the caller passes it on to postTerminateSuccessEventHandler. The collection's lock
// must stay held between the two, as in the meantime the position could otherwise be removed.
StartingPosition JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
  StartingPosition r = _starting.end();
  if (!step) return r;
  PreemptPendingPosition vp = findPreemptPendingStep(step);
  dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", step->id().c_str());
  SavedRange range;
  virtual_spaces()->setRange(0, 0);
  if (_end_model) {
    _end_model->checkDstgDependentSteps(step);
    lentAsRead(step, [&] { _end_model->dropPersistentTopDog(step); });
  }
  // A Ketra step's partition is freed or kept for reuse; the starters it held up as a victim
  // wait for the one freed.
  std::string freed;
  // Being a victim rules out reuse: the partition is freed for the starter even when reuse is on.
  jobstart_kt::step_ended(step, vp != _pending.end(), ktPartitionReuse(), &freed);
  if (!freed.empty() && vp != _pending.end()) {
    PreemptPendingCMStepContainer* v = *vp;
    // A copy with the direct starter put in front, so one loop serves both kinds.
    std::vector<StartingPosition> waiting(v->indirectPreemptors.begin(), v->indirectPreemptors.end());
    if (v->hasDirectPreemptor()) waiting.insert(waiting.begin(), v->directPreemptor);
    for (StartingPosition sp : waiting) {
      cmStep* s = (*sp)->step;
      // The ending step's write lock is already held and is not recursive, so the step itself is
      // skipped. Steps of another job type or without a partition do not wait for partitions.
      if (!s || s == step || s->jobType() != 4 || !s->ktPartition()) continue;
      s->writeLock("StartingPosition JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)", __LINE__);
      // Added before the independence test below. A starter whose last victim was this step thus
      // goes on waiting until the freed partition reads free, instead of starting on it too early.
      s->_interfering_partitions.insert(string(freed.c_str()));
      s->unlock("StartingPosition JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)", __LINE__);
    }
  }
  if (vp != _pending.end()) {
    PreemptPendingCMStepContainer* v = victimReported(vp, step);
    if (!v->hasDirectPreemptor()) {
      victimGone(vp, step);
    } else {
      StartingPosition d = v->directPreemptor;
      StartingCMStepContainer* starter = *d;
      r = d;
      if (starter->isIndependent()) {
        // Dispatched once the ended step is queued again.
        pullOutStartableCMStep(starter, step);
      } else {
        // Its extra, computed with this victim, is given back; the victim is dropped.
        starter->lock_p_steps(step);
        PreemptResourcesTracker::lockMachinesOf(starter->step, nullptr, false);
        // The extra is what the starter needs beyond what its victims return, so it must be given
        // back while this victim still counts. With a need of 10 and victims returning 6 and 3, 1
        // was taken and 1 goes back here. Dropping the first victim beforehand would give back 10
        // - 3 = 7, more than was taken.
        PreemptResourcesTracker::increaseVirtualResourcesByExtra(starter);
        starter->unlock_p_steps(step);
        starter->removePreemptSuccessDirectDependencies();
        PreemptResourcesTracker::unlockMachinesOf(starter->step);
        starter->step->_wait_list_open = 0;
      }
    }
    return r;
  }
  starterReported(step);
  return r;
}

// Second half of an end, called with the position from the first half; end() means no starter was
// waiting directly for the step.
void JobStartPreemptCollection::postTerminateSuccessEventHandler(cmStep* step, StartingPosition r) {
  if (r == _starting.end()) return;
  StartingCMStepContainer* starter = *r;
  if (starter->isIndependent()) {
    dispatchStartableCMStep(r);
    return;
  }
  // The starter still waits for others: it takes its extra again, without the gone victim.
  SavedRange range;
  virtual_spaces()->setRange(0, 0);
  starter->lock_p_steps(step);
  PreemptResourcesTracker::lockMachinesOf(starter->step, nullptr, false);
  // Completes the exchange begun in the first half: with a need of 10 and the victim returning 6
  // gone, 10 - 3 = 7 is taken now, as the resources of the ended step are free to take.
  PreemptResourcesTracker::decreaseVirtualResourcesByExtra(starter);
  PreemptResourcesTracker::unlockMachinesOf(starter->step);
  starter->unlock_p_steps(step);
}

// ---- the backfill pass's calls ----

void JobStartPreemptCollection::startStartableCMSteps() {
  static const char* const who = "void JobStartPreemptCollection::startStartableCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
  SemaphoreGuard g(who, lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
  for (auto it = _starting.begin(); it != _starting.end();) {
    // Read before the start, which can erase the current entry.
    auto next = std::next(it);
    // Independence covers victims and partitions; a step still waiting for its data to be staged
    // is left for a later call. Without an end model there is no staging to wait for.
    if ((*it)->isIndependent() && !(_end_model && _end_model->waitsForDataStaging((*it)->step))) {
      dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", (*it)->step->id().c_str());
      startStartableCMStep(it, nullptr);
    }
    it = next;
  }
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  static const char* const who = "void JobStartPreemptCollection::removePreemptSuccessCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
  // Called ahead of the guard below because it takes the same lock itself. Starters that are ready
  // leave the list here, so the loop mostly deals with those that still wait.
  startStartableCMSteps();
  SemaphoreGuard g(who, lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
  for (StartingCMStepContainer* s : _starting) {
    bool gone = false;
    // One preempted direct victim is enough to work the extra out anew.
    for (PreemptPendingPosition v : s->directDependencies) gone = gone || (*v)->isPreempted();
    if (!gone) continue;
    // The starter's extra again, without the victims that are gone.
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
    // Sits between the give-back and the new take for the same reason as in the end handler: the
    // first must count the gone victims and the second must not.
    s->removePreemptSuccessDirectDependencies();
    s->step->_wait_list_open = 0;
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(s, nullptr);
  }
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  static const char* const who = "void JobStartPreemptCollection::removeStuckStartingCMSteps()";
  const int32_t now = static_cast<int32_t>(Clock::now());
  dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
  SemaphoreGuard g(who, lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
  for (auto it = _starting.begin(); it != _starting.end();) {
    auto next = std::next(it);
    StartingCMStepContainer* s = *it;
    // The sum is made in 64 bits, so a late creation time cannot wrap around. The comparison is
    // strict: a starter created at 1000 stays at 1000 + STUCK_SECONDS and goes one second later.
    if (static_cast<int64_t>(s->createdAt) + STUCK_SECONDS < now) {
      dprintfx(D_NEGOTIATE, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
               s->step->id().c_str(), s->createdAt, now, now - s->createdAt, STUCK_SECONDS);
      removeStuckStartingCMStep(it);
    }
    it = next;
  }
}

// Gives up on a starter that has waited too long. The caller holds the collection's lock for write
// and must not hold the step's lock, which is taken here. The position is dead on return.
void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPosition position) {
  static const char* const who = "void JobStartPreemptCollection::removeStuckStartingCMStep(StartingPosition)";
  if (position == _starting.end()) return;
  StartingCMStepContainer* s = *position;
  cmStep* step = s->step;
  // Given back before victims are dropped and before the container is deleted, since both go into
  // the amount.
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s, nullptr);
  s->removePreemptSuccessDirectDependencies();
  removeStartingCMStep(s, position);
  // Its claim goes too, so that the next pass decides it afresh: the windows it would
  // borrow, the kept start solution and its virtual assignment (a step whose resources
  // were given up by its own preemption keeps its machines). Its victims keep their orders.
  step->stepLock().pr_promote();
  step->stepLock().promote();
  if (step->state() != Step::PREEMPTED) step->removeStartingPreemptingStep(nullptr);
  // The pointer is detached under the write lock, and the reference is released after the
  // demotion, when the step no longer shows the solution to others.
  Accumulator* solution = step->_start_solution;
  step->_start_solution = nullptr;
  step->stepLock().demote();
  if (solution) solution->rel_ref("adjust accForJobStart");
  // Runs on the demoted lock because the model promotes it itself around its change, as in
  // lentAsRead.
  if (!step->_preempt_released && _start_model) _start_model->virtual_unassign_step(step);
  step->unlock(who, __LINE__);
}

