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

// Every machine the step was placed on is still on the server path.
bool machines_on_serverpath(cmStep* step) {
  static const char* const who = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) return false;
      m->readLock(who);
      const bool on = m->flag_is_set(cmMachine::ON_SERVERPATH);
      m->unlock(who);
      if (!on) return false;
    }
  }
  return true;
}

}  // namespace

JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
  // Made on first use and never freed: timer and listener threads may still take its lock
  // while the process ends.
  static JobStartPreemptCollection* const instance = new JobStartPreemptCollection();
  return *instance;
}

namespace {

// The step's write lock for a change: promoted from the caller's read-to-promote hold and
// demoted again, or nothing when the caller holds it for write.
struct StepWrite {
  StepWrite(cmStep* s, bool promote) : step(s), promotes(promote) {}
  ~StepWrite() { end(); }
  void begin() {
    if (promotes && !held) step->stepLock().promote();
    held = true;
  }
  void end() {
    if (promotes && held) step->stepLock().demote();
    held = false;
  }
  cmStep* step;
  bool promotes;
  bool held = false;
};

// The saved range of the virtual-space list, put back on every return.
struct RangeKeeper {
  RangeKeeper() : first(virtual_spaces()->first()), last(virtual_spaces()->last()) {}
  ~RangeKeeper() { virtual_spaces()->setRange(first, last); }
  int32_t first, last;
};

}  // namespace

int JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
  static const char* const who = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
  if (!step) return 0;
  const bool resume = step->state() == Step::PREEMPTED;
  // A start comes from the backfill pass, which holds the step's lock read-to-promote; a
  // resume from a request that holds it for write.
  StepWrite write(step, !resume);
  write.begin();
  step->_start_waits_for_preemption = 0;
  step->_preempt_wait_list.clear();
  write.end();
  dprintfx(D_SCHEDULER, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", step->id().c_str());
  cmDispatch* c = cmDispatch::thedispatch;
  if (!resume && !c) {
    dprintfx(D_ALWAYS, "Start order for step %s not sent: there is no central manager.\n", step->id().c_str());
    return 0;
  }
  BackfillStartModel* model = _start_model;
  RangeKeeper range;
  if (!model) {
    dprintfx(D_SCHEDULER, "BF PR: the virtual resources of step %s are not available; none are adjusted.\n",
             step->id().c_str());
  } else {
    // The step's resources move from the model's claim to the real counters.
    if (!model->verify_assigned_resources(step)) {
      dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", who,
               step->id().c_str());
      if (resume) {
        step->emptyPreemptedStep();
      } else {
        write.begin();
        step->removeStartingPreemptingStep(nullptr);
        write.end();
        model->virtual_unassign_step(step);
      }
      return 0;
    }
    virtual_spaces()->setRange(0, model->computeLastInterferingVirtualSpace(step));
    if (!resume && step->_start_solution) {
      Accumulator* solution = step->_start_solution;
      dprintfx(D_SCHEDULER, "BF PR: adjust usage info for step %s, unassign partial virtual resources....\n",
               step->id().c_str());
      model->virtual_unassign_step(step);
      if (!c || !c->isScaleAcrossMain()) {
        dprintfx(D_SCHEDULER, "BF PR: adjust usage info for step %s, re-calculate usage data....\n",
                 step->id().c_str());
        const int rc = model->completeUsageDataForJobStart(step);
        if (rc != 0) {
          dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available, rc = %d.\n", who,
                   step->id().c_str(), rc);
          model->virtual_unassign_step(step);
          write.begin();
          step->_start_solution = nullptr;
          write.end();
          solution->rel_ref("adjust accForJobStart");
          return 0;
        }
      }
      dprintfx(D_SCHEDULER, "BF PR: adjust usage info for step %s, assign full virtual resources....\n",
               step->id().c_str());
      model->virtual_assign_step(step, solution);
      write.begin();
      step->_start_solution = nullptr;
      write.end();
      solution->rel_ref("adjust accForJobStart");
    }
    model->takeRealResources(step, resume);
  }
  write.begin();
  step->_mpl_id = 0;
  write.end();
  if (!resume) {
    // A machine that left the server path while the victims were preempted cannot take
    // the step: the windows it would borrow are handed back and nothing is sent. (The
    // backfill model's check above has made the same test.)
    if (!model && !machines_on_serverpath(step)) {
      dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n",
               "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)", step->id().c_str());
      write.begin();
      step->removeStartingPreemptingStep(nullptr);
      return 0;
    }
    if (model) model->addStartedStep(step, virtual_spaces()->time(0));
    write.begin();
    c->start_step(step);
    write.end();
    if (!c->isScaleAcrossMain()) c->adjust_loadavg(step);
    return 1;
  }
  cmMachine* schedd = step->_schedd_machine;
  if (!schedd) {
    dprintfx(D_ALWAYS, "Resume order for step %s not sent: the step has no schedd machine\n", step->id().c_str());
    return 0;
  }
  // The queue takes the order over; a refused one has been released.
  if (!schedd->queueSchedd(new ResumeJobOutboundTransaction(step->id(), schedd->name()))) {
    dprintfx(D_ALWAYS, "Resume order for step %s could not be queued to schedd on %s\n", step->id().c_str(),
             schedd->name().c_str());
    return 0;
  }
  dprintfx(D_ALWAYS, "Resume order for step %s queued to schedd on %s\n", step->id().c_str(), schedd->name().c_str());
  if (model) model->addStartedStep(step, virtual_spaces()->time(0));
  // Resume Pending until the schedd reports it running, so that no pass resumes it again.
  if (c) {
    c->dequeue_step(step);
    step->_preemptor_id = "";
    if (step->state() != Step::RESUME_PENDING) cmDispatch::make_state(step, Step::RESUME_PENDING);
    c->enqueue_step(step);
  }
  return 1;
}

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
