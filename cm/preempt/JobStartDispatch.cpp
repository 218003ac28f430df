// preempt/JobStartDispatch.cpp: the start or resume of a step whose victims are gone, a
// coscheduled set as one.
#include "cm/preempt/JobStartPreemptCollection.h"

#include <vector>

#include "cm/dispatch/cmDispatch.h"
#include "log/Printer.h"
#include "sync/Semaphore.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/orders/ResumeJobOutboundTransaction.h"
#include "cm/preempt/JobStartKetra.h"

namespace {

constexpr uint64_t D_SCHEDULER = 0x20000;

const char* const kDispatchWho = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";

// Every machine the step was placed on is still on the server path: the check of a start
// without the backfill model.
bool machines_on_serverpath(cmStep* step) {
  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* node = step->nodes().list().next(nc)) {
    Node::machine_list_t::cursor_t uc = nullptr;
    while (auto* a = node->machines().list().next(uc)) {
      cmMachine* m = dynamic_cast<cmMachine*>(a->object);
      if (!m) return false;
      m->readLock(kDispatchWho);
      const bool on = m->flag_is_set(cmMachine::ON_SERVERPATH);
      m->unlock(kDispatchWho);
      if (!on) return false;
    }
  }
  return true;
}

// The step's write lock for a change: promoted from the caller's read-to-promote hold and
// demoted again, or nothing when the caller holds it for write (a resume).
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

// A start is dispatched with the step's lock read-to-promote, a resume with its write lock.
void lock_for_dispatch(cmStep* s, bool resume, const char* who) {
  if (resume) {
    s->writeLock(who, __LINE__);
  } else {
    dprintfx(D_LOCKING, "%s-%d: Attempting to lock Step %s for read_to_promote, value = %d\n", who, __LINE__,
             s->id().c_str(), s->stepLock().shared_count());
    s->stepLock().pr_promote();
    dprintfx(D_LOCKING, "%s: Got promotable Step read lock, value = %d\n", who, s->stepLock().shared_count());
  }
}

// The members of the step's coscheduled set in the job's order (the step alone when it is
// not coscheduled).
std::vector<cmStep*> dispatch_set(cmStep* step) {
  std::vector<cmStep*> set;
  if (step->coscheduled() && step->_job) {
    JobStepList::cursor_t cur = nullptr;
    for (cmStep* m = step->_job->getFirstCoscheduleStep(cur); m; m = step->_job->getNextCoscheduleStep(cur))
      set.push_back(m);
  }
  bool listed = false;
  for (cmStep* m : set) listed = listed || m == step;
  if (!listed) set.assign(1, step);
  return set;
}

// One member's resources to the real counters (the backfill model's; without it a resumed
// step takes back what its preemption gave when it is queued as running again), its entry
// as a running step of the availability space and its order.
int dispatch_member(BackfillStartModel* model, cmStep* m, bool resume, bool given) {
  cmDispatch* c = cmDispatch::thedispatch;
  StepWrite write(m, !resume);
  if (!given) {
    write.begin();
    m->_start_waits_for_preemption = 0;
    m->_preempt_wait_list.clear();
    m->_wait_list_open = 1;
    write.end();
  }
  cmMachine* schedd = m->_schedd_machine;
  if (resume && !schedd) {
    dprintfx(D_ALWAYS, "Resume order for step %s not sent: the step has no schedd machine\n", m->id().c_str());
    return 0;
  }
  if (model) model->takeRealResources(m, resume);
  write.begin();
  m->_mpl_id = 0;
  write.end();
  if (!resume) {
    if (model) model->addStartedStep(m, virtual_spaces()->time(0));
    write.begin();
    c->start_step(m);
    write.end();
    if (!c->isScaleAcrossMain()) c->adjust_loadavg(m);
    return 1;
  }
  // The queue takes the order over; a refused one has been released.
  if (!schedd->queueSchedd(new ResumeJobOutboundTransaction(m->id(), schedd->name()))) {
    dprintfx(D_ALWAYS, "Resume order for step %s could not be queued to schedd on %s\n", m->id().c_str(),
             schedd->name().c_str());
    return 0;
  }
  dprintfx(D_ALWAYS, "Resume order for step %s queued to schedd on %s\n", m->id().c_str(), schedd->name().c_str());
  if (model) model->addStartedStep(m, virtual_spaces()->time(0));
  // Resume Pending until the schedd reports it running, so that no pass resumes it again.
  if (c) {
    c->dequeue_step(m);
    m->_preemptor_id = "";
    if (m->state() != Step::RESUME_PENDING) cmDispatch::make_state(m, Step::RESUME_PENDING);
    c->enqueue_step(m);
  }
  return 1;
}

// The set is one decision: every member's machines are verified and the kept start
// solution (the given step's, which covers the set) is made whole before any member gets
// its order; any failure sends nothing to any member. The caller holds the given step's
// lock (read-to-promote for a start, write for a resume); each other member is locked in
// the same way only around its own changes.
int dispatch_members(BackfillStartModel* model, cmStep* step, const std::vector<cmStep*>& set) {
  static const char* const who = kDispatchWho;
  const bool resume = step->state() == Step::PREEMPTED;
  StepWrite write(step, !resume);
  write.begin();
  step->_start_waits_for_preemption = 0;
  step->_preempt_wait_list.clear();
  step->_wait_list_open = 1;
  write.end();
  dprintfx(D_SCHEDULER, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", step->id().c_str());
  cmDispatch* c = cmDispatch::thedispatch;
  if (!resume && !c) {
    dprintfx(D_ALWAYS, "Start order for step %s not sent: there is no central manager.\n", step->id().c_str());
    return 0;
  }

  // The machines of every member are still usable. A resume that fails gives its windows
  // back; a start undoes the windows it would borrow and its virtual assignment (the set's).
  bool usable = true;
  for (cmStep* m : set) {
    if (m != step) lock_for_dispatch(m, resume, who);
    // Without the model (a resume under hold-and-defer) the resume order goes out as it is:
    // the schedd answers for the step's machines.
    usable = model ? model->verify_assigned_resources(m) : (resume || machines_on_serverpath(m));
    if (m != step) m->unlock(who, __LINE__);
    if (!usable) break;
  }
  if (!usable) {
    dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", who,
             step->id().c_str());
    for (cmStep* m : set) {
      if (m != step) lock_for_dispatch(m, resume, who);
      if (resume) {
        m->emptyPreemptedStep();
      } else {
        StepWrite w(m, true);
        w.begin();
        m->removeStartingPreemptingStep(nullptr);
      }
      if (m != step) m->unlock(who, __LINE__);
    }
    if (!resume && model) model->virtual_unassign_step(step);
    return 0;
  }

  RangeKeeper range;
  if (model) virtual_spaces()->setRange(0, model->computeLastInterferingVirtualSpace(step));

  // A Ketra step's partition is stored, given its users and booted before any order goes
  // out; a failure returns the step to the idle queue.
  for (cmStep* m : set) {
    if (m->jobType() != 4) continue;
    if (m != step) lock_for_dispatch(m, resume, who);
    // The set's virtual assignment is the given step's.
    const int ready = jobstart_kt::prepare_partition(m, m == step ? model : nullptr, !resume);
    if (m != step) m->unlock(who, __LINE__);
    if (!ready) {
      if (m != step && !resume && model) model->virtual_unassign_step(step);
      return 0;
    }
  }

  if (!resume && model && step->_start_solution) {
    Accumulator* solution = step->_start_solution;
    dprintfx(D_SCHEDULER, "BF PR: adjust usage info for step %s, unassign partial virtual resources....\n",
             step->id().c_str());
    model->virtual_unassign_step(step);
    if (!c->isScaleAcrossMain()) {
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

  int sent = 0;
  for (cmStep* m : set) {
    if (m != step) lock_for_dispatch(m, resume, who);
    sent += dispatch_member(model, m, resume, m == step);
    if (m != step) m->unlock(who, __LINE__);
  }
  return sent;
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
  std::vector<cmStep*> one(1, step);
  return dispatch_members(_start_model, step, one);
}

int JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
  if (!step) return 0;
  std::vector<cmStep*> set = dispatch_set(step);
  return dispatch_members(_start_model, step, set);
}

int JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep* step) {
  static const char* const who = "int JobStartPreemptCollection::dispatchStartCMStepTransactionWithLocking(cmStep*)";
  if (!step) return 0;
  lock_for_dispatch(step, step->state() == Step::PREEMPTED, who);
  const int sent = dispatchStartCMStepTransaction(step);
  step->unlock(who, __LINE__);
  return sent;
}

void JobStartPreemptCollection::dispatchStartableCMStep(StartingPosition position) {
  if (position == _starting.end()) return;
  StartingCMStepContainer* starter = *position;
  cmStep* step = starter->step;
  if (step) dispatchStartCMStepTransactionWithLocking(step);
  // After the pull-out only indirect links can remain.
  starter->removeAllDependencies(position);
  // The starter's consumer goes with it: the space holds no reference on the step, and the
  // started step has its own running consumer now.
  if (step && _start_model) _start_model->removeStartingConsumer(step);
  _starting.erase(position);
  delete starter;
}
