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

int JobStartPreemptCollection::buildPreemptWaitList(cmStep* step) {
  if (!step) return 0;
  step->_preempt_wait_list.clear();
  step->_wait_list_open = 1;
  bool starter = false;
  UiList<cmStep>::cursor_t sc = nullptr;
  for (cmStep* s = _starters.next(sc); s && !starter; s = _starters.next(sc)) starter = s == step;
  if (!starter) return 0;
  Set<cmStep*>::cursor_t vc = nullptr;
  for (cmStep** v = _victims.next(vc); v; v = _victims.next(vc))
    if (*v && (*v)->_preemptor_id == step->id()) step->_preempt_wait_list.insert((*v)->id());
  return step->_preempt_wait_list.size();
}

namespace {

void print_victim(cmStep* v) {
  dprintfx(D_NEGOTIATE, "BF PR:     %s in state %s\n", v->id().c_str(), Step::stateName(v->state()));
  dprintfx(D_NEGOTIATE, "BF PR:        Direct preemptor step:   %s\n",
           v->_preemptor_id.length() > 0 ? v->_preemptor_id.c_str() : "(none)");
  dprintfx(D_NEGOTIATE, "BF PR:        Indirect preemptor list:\n");
}

}  // namespace

void JobStartPreemptCollection::print() {
  dprintfx(D_NEGOTIATE, "BF PR: StartingSet: \n");
  UiList<cmStep>::cursor_t sc = nullptr;
  for (cmStep* s = _starters.next(sc); s; s = _starters.next(sc)) {
    if (!dprintf_flag_is_set(0x120000)) continue;
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s in %s\n", s->id().c_str(), Step::stateName(s->state()));
    dprintfx(D_NEGOTIATE, "BF PR:   direct dep list:\n");
    Set<cmStep*>::cursor_t vc = nullptr;
    for (cmStep** v = _victims.next(vc); v; v = _victims.next(vc))
      if (*v && (*v)->_preemptor_id == s->id()) print_victim(*v);
    dprintfx(D_NEGOTIATE, "BF PR:   indirect dep list:\n");
  }
  dprintfx(D_NEGOTIATE, "BF PR: PreemptPendingSet: \n");
  Set<cmStep*>::cursor_t vc = nullptr;
  for (cmStep** v = _victims.next(vc); v; v = _victims.next(vc))
    if (*v) print_victim(*v);
}

char JobStartPreemptCollection::role(cmStep* step) {
  UiList<cmStep>::cursor_t sc = nullptr;
  for (cmStep* s = _starters.next(sc); s; s = _starters.next(sc))
    if (s == step) return 's';
  Set<cmStep*>::cursor_t vc = nullptr;
  for (cmStep** v = _victims.next(vc); v; v = _victims.next(vc))
    if (*v == step) return 'p';
  return 'r';
}

// ---- the backfill pass's starts ----

namespace {

constexpr uint64_t D_START_TRACE = 0x40000000000ULL;

}  // namespace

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
  if (!step) return false;
  UiList<cmStep>::cursor_t sc = nullptr;
  for (cmStep* s = _starters.next(sc); s; s = _starters.next(sc))
    if (s == step) return true;
  return false;
}

// A starter is independent once no victim is preempted on its account any more.
static bool starter_independent(Set<cmStep*>& victims, cmStep* starter) {
  Set<cmStep*>::cursor_t vc = nullptr;
  for (cmStep** v = victims.next(vc); v; v = victims.next(vc))
    if (*v && (*v)->_preemptor_id == starter->id()) return false;
  return true;
}

void JobStartPreemptCollection::startStartableCMSteps() {
  static const char* const who = "void JobStartPreemptCollection::startStartableCMSteps()";
  dprintfx(D_NEGOTIATE, "BF PR: startStartableCMSteps()\n");
  SemaphoreGuard g(who, lock(), "JobStartPreemptCollection", SemaphoreGuard::Write);
  SimpleVector<cmStep*> ready(0, 4);
  UiList<cmStep>::cursor_t sc = nullptr;
  for (cmStep* s = _starters.next(sc); s; s = _starters.next(sc))
    if (starter_independent(_victims, s)) ready.insert(s);
  for (int i = 0; i < ready.size(); ++i) {
    cmStep* s = ready[i];
    dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", s->id().c_str());
    UiList<cmStep>::cursor_t rc = nullptr;
    for (cmStep* t = _starters.next(rc); t; t = _starters.next(rc))
      if (t == s) {
        _starters.delete_next(rc);
        break;
      }
    // A start promotes the step's lock for each change; a resume wants it for write.
    if (s->state() == Step::PREEMPTED)
      s->writeLock(who, __LINE__);
    else
      s->stepLock().pr_promote();
    dispatchStartSingleCMStepTransaction(s);
    s->unlock(who, __LINE__);
  }
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
  // The starters' extra virtual resources are not kept by this build, so the starters
  // whose victims are gone need no re-accounting beyond being started.
  startStartableCMSteps();
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  dprintfx(D_NEGOTIATE, "BF PR: removeStuckStartingCMSteps()\n");
  // Starters carry no registration time in this build (none is registered by the backfill
  // pass), so none is found stuck.
}
