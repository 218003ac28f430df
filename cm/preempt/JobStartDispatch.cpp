// preempt/JobStartDispatch.cpp: the start or resume of a step whose victims are gone.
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
