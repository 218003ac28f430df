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

namespace {

constexpr uint64_t D_SCHEDULER = 0x20000;
constexpr uint64_t D_START_TRACE = 0x40000000000ULL;

}  // namespace


int JobStartPreemptCollection::buildPreemptWaitList(StartingCMStepContainer* starter) {
  if (!starter || !starter->step) return 0;
  starter->buildPreemptWaitList(&starter->step->_preempt_wait_list);
  starter->step->_wait_list_open = 1;
  return starter->step->_preempt_wait_list.size();
}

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

StartingPosition JobStartPreemptCollection::findStartingStep(StartingCMStepContainer* starter) {
  return starter ? findStartingStep(starter->step) : _starting.end();
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(cmStep* step) {
  PreemptPendingCMStepContainer key(step);
  return _pending.find(&key);
}

PreemptPendingPosition JobStartPreemptCollection::findPreemptPendingStep(PreemptPendingCMStepContainer* victim) {
  return victim ? findPreemptPendingStep(victim->step) : _pending.end();
}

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
  return _starting.insert(_starting.end(), starter);
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* starter, StartingPosition position) {
  if (!starter) return;
  if (cmStep* step = starter->step) {
    step->_start_waits_for_preemption = 0;
    step->_preempt_wait_list.clear();
    step->_wait_list_open = 1;
  }
  if (position != _starting.end()) {
    starter->removeAllDependencies(position);
    _starting.erase(position);
  }
  delete starter;
}

void JobStartPreemptCollection::removeStartingCMStep(StartingCMStepContainer* starter) {
  removeStartingCMStep(starter, findStartingStep(starter));
}

// ---- the backfill pass's starts ----


void JobStartPreemptCollection::addStartingCMStep(cmStep* step) {
  Vector<cmStep*> direct(0, 5), indirect(0, 5), follow(0, 5);
  addStartingCMStep(step, direct, indirect, follow);
}

void JobStartPreemptCollection::addStartingCMStep(cmStep* step, Vector<cmStep*>& direct, Vector<cmStep*>& indirect,
                                                  Vector<cmStep*>& follow) {
  dprintfx(D_START_TRACE, "addStartingCMStep: Entered\n");
  if (!step) {
    dprintfx(D_START_TRACE, "addStartingCMStep: Exiting(%d)\n", __LINE__);
    return;
  }
  dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", step->id().c_str());
  step->_wall_clock_adjustment = 0;
  const bool immediate = step->_preempt_dependency == 0 && direct.size() == 0 && indirect.size() == 0 &&
                         step->_interfering_partitions.size() == 0;
  if (immediate && follow.size() == 0) {
    // The caller holds the step's lock read-to-promote: the dispatch promotes it for each
    // change it makes.
    dispatchStartSingleCMStepTransaction(step);
    dprintfx(D_START_TRACE, "addStartingCMStep: Exiting(%d)\n", 275);
    return;
  }
  // Waiting for victims, for partitions, for a later step that may preempt it, or taking
  // over adapter windows: a starter registration, which this build does not keep.
  dprintfx(D_ALWAYS,
           "BF PR: step %s must wait before it starts (victims %d, may be preempted %d, partitions %d, follow "
           "steps %d), and starters are not registered in this build: the step is not started.\n",
           step->id().c_str(), direct.size() + indirect.size(), step->_preempt_dependency,
           step->_interfering_partitions.size(), follow.size());
  dprintfx(D_START_TRACE, "addStartingCMStep: Exiting(%d)\n", __LINE__);
}

bool JobStartPreemptCollection::isStarter(cmStep* step) {
  return step && findStartingStep(step) != _starting.end();
}

void JobStartPreemptCollection::startStartableCMSteps() {
  static const char* const who = "void JobStartPreemptCollection::startStartableCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
  SemaphoreGuard g(who, lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
  for (auto it = _starting.begin(); it != _starting.end();) {
    auto next = std::next(it);
    StartingCMStepContainer* s = *it;
    if (s->isIndependent()) {
      dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", s->step->id().c_str());
      cmStep* step = s->step;
      _starting.erase(it);
      delete s;
      // A start promotes the step's lock for each change; a resume wants it for write.
      if (step->state() == Step::PREEMPTED)
        step->writeLock(who, __LINE__);
      else
        step->stepLock().pr_promote();
      dispatchStartSingleCMStepTransaction(step);
      step->unlock(who, __LINE__);
    }
    it = next;
  }
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
  startStartableCMSteps();
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
}
