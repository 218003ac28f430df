#include "cm/preempt/JobStartPreemptCollection.h"

#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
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

int JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep* step) {
  if (!step) return 0;
  const bool resume = step->state() == Step::PREEMPTED;
  step->_start_waits_for_preemption = 0;
  step->_preempt_wait_list.clear();
  dprintfx(D_SCHEDULER, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", step->id().c_str());
  // The backfill model's resource-time spaces are not kept: the step's resources are
  // neither verified there nor moved from virtual to real counters.
  dprintfx(D_SCHEDULER, "BF PR: the virtual resources of step %s are not available; none are adjusted.\n",
           step->id().c_str());
  step->_mpl_id = 0;
  if (!resume) {
    cmDispatch* c = cmDispatch::thedispatch;
    if (!c) {
      dprintfx(D_ALWAYS, "Start order for step %s not sent: there is no central manager.\n", step->id().c_str());
      return 0;
    }
    // A machine that left the server path while the victims were preempted cannot take
    // the step: the windows it would borrow are handed back and nothing is sent.
    if (!machines_on_serverpath(step)) {
      dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n",
               "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)", step->id().c_str());
      step->removeStartingPreemptingStep(nullptr);
      return 0;
    }
    c->start_step(step);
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
  // Resume Pending until the schedd reports it running, so that no pass resumes it again.
  if (cmDispatch* c = cmDispatch::thedispatch) {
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
    // The caller holds the step's lock read-to-promote; the start order wants it for write.
    step->stepLock().promote();
    dispatchStartSingleCMStepTransaction(step);
    step->stepLock().demote();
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
