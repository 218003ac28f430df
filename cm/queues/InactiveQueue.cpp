/*
 * Carries out what is due when an element's time in one of the delay queues has come: ending
 * completed jobs, dropping machine rejections, releasing deferred or assigned steps and reporting
 * wall clock limits. Each queue supplies its time key through get_timestamp, and some also stamp
 * the element through set_timestamp; process then does the work. As process may have waited for
 * "Update Queues", it relies on the result of dequeue to learn whether the element is still its to
 * handle. InactiveQueue replaces the interval action to handle a batch of jobs under one hold of
 * that lock.
 */
#include "cm/queues/InactiveQueue.h"

#include "cm/orders/StepLimitOutboundTransaction.h"

#include "cm/queues/Orderings.h"
#include "cm/model/cmModel.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "sync/Thread.h"

namespace {

// These casts are unchecked: InactiveQueue must be given jobs, and the deferred, assigned and wall
// clock queues steps.
cmJob* as_job(Context* c) { return static_cast<cmJob*>(c); }
cmStep* as_step(Context* c) { return static_cast<cmStep*>(c); }

}  // namespace

// ---- InactiveQueue ----

InactiveQueue::InactiveQueue() : TimeDelayQueue(job_date_compare) {}

void InactiveQueue::set_timestamp(Context* c) {
  timeval now = Clock::time_of_day();
  as_job(c)->inactive_until.tv_sec = now.tv_sec + delay();
  as_job(c)->inactive_until.tv_usec = now.tv_usec;
}

// Whole seconds only: a job stamped 100.9 counts as due as soon as the clock reads 100.
int64_t InactiveQueue::get_timestamp(Context* c) { return as_job(c)->inactive_until.tv_sec; }

// The subtraction is unsigned, so a key before now wraps to a huge value and yields MAX_PERIOD_MS,
// not a negative period. A key 30 seconds ahead gives 30000; a key equal to now gives 0, which
// IntervalAction treats as fatal.
int InactiveQueue::period_until(int64_t key, int64_t now) {
  uint64_t d = static_cast<uint64_t>(key - now);
  return d <= 86400 ? static_cast<int>(d * 1000) : MAX_PERIOD_MS;
}

void InactiveQueue::IntervalAction() {
  static const char* who = "InactiveQueue::IntervalAction";
  // The run-control token is given up before any lock is waited for, so a thread that needs it is
  // not held up by this pass.
  Thread::loseControl();
  // Read once for the whole pass: a job that falls due while others are being ended waits for the
  // next interval, which is computed from this same time.
  int64_t now = Clock::now();
  lock_queue(__PRETTY_FUNCTION__);
  Context* first_job = first();
  if (first_job != nullptr && first_timestamp() <= now) {
    // Held before the queue lock goes: while this waits for "Update Queues" its holder may
    // take the job out and drop the last other reference.
    first_job->get_ref(__PRETTY_FUNCTION__);
    unlock_queue(__PRETTY_FUNCTION__);
    SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
    // Each round starts with a reference on first_job and the queue unlocked, and the loop is left
    // with the queue locked and no reference held. The lock is released around process because
    // dequeue works on the same queue.
    for (;;) {
      process(first_job);
      first_job->rel_ref(__PRETTY_FUNCTION__);
      lock_queue(__PRETTY_FUNCTION__);
      first_job = first();
      if (first_job == nullptr || first_timestamp() > now) break;
      first_job->get_ref(__PRETTY_FUNCTION__);
      unlock_queue(__PRETTY_FUNCTION__);
    }
  }
  // Both paths arrive here with the queue locked, as first_timestamp requires. A remaining job is
  // later than now, so its period is at least 1000 ms.
  int period = first_job != nullptr ? period_until(first_timestamp(), now) : MAX_PERIOD_MS;
  unlock_queue(__PRETTY_FUNCTION__);
  if (period <= 0) {
    char msg[80];
    snprintf(msg, sizeof msg, "Invalid interval value<=0, interval=%d.", period);
    VT_FATAL(msg);
  }
  update_interval(period);
}

int InactiveQueue::process(Context* c) {
  cmJob* job = as_job(c);
  // Zero means another thread took the job out during the wait; its steps are then left alone.
  if (!dequeue(c)) return 0;
  dprintfx(D_CONFIG, "Terminating job %s\n", job->id().c_str());
  cmModel::themodel->terminate_job_steps(job, "int InactiveQueue::process(Context*)");
  return 0;
}

// ---- RejectQueue ----

RejectQueue::RejectQueue() : TimeDelayQueue(step_rejected_date_compare) {}

void RejectQueue::set_timestamp(Context* c) {
  RejectedStepMach* r = static_cast<RejectedStepMach*>(c);
  timeval now = Clock::time_of_day();
  r->rejected_until.tv_sec = now.tv_sec + delay();
  r->rejected_until.tv_usec = now.tv_usec;
}

int64_t RejectQueue::get_timestamp(Context* c) { return static_cast<RejectedStepMach*>(c)->rejected_until.tv_sec; }

int RejectQueue::process(Context* c) {
  static const char* who = "RejectQueue::process";
  RejectedStepMach* r = static_cast<RejectedStepMach*>(c);
  SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
  // Keeps the rejection alive once the queue and the step have let go of it. The rejection in turn
  // holds a reference on its step, so it is released last, after the step is unlocked.
  r->get_ref(nullptr);
  cmStep* step = r->step;
  const char* mname = r->machine ? r->machine->name().c_str() : "";
  // Here a missing element stops the daemon, whereas the other queues take it as already handled.
  if (!dequeue(c)) {
    char msg[512];
    snprintf(msg, sizeof msg, "Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ",
             step->id().c_str(), mname);
    VT_FATAL(msg);
  }
  step->writeLock(__PRETTY_FUNCTION__, __LINE__);
  dprintfx(D_CONFIG, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
           step->id().c_str(), mname);
  step->remove_rejection(r);
  // Only an idle step can gain from the machine being allowed again. It is stamped and its class
  // marked before the cycle is requested, so the cycle finds both; a running step just loses the
  // rejection.
  if (step->state() == Step::IDLE) {
    step->step_stamp = cmStep::stamp_now();
    if (step->_class_rec) step->_class_rec->class_flags |= ClassRec::RESCAN_NEEDED;
    cmModel::themodel->requestNegotiatorCycle("RejectQueue::process requests NEGOTIATOR CYCLE\n");
  }
  step->unlock(__PRETTY_FUNCTION__, __LINE__);
  r->rel_ref(nullptr);
  return 0;
}

// ---- DeferredQueue ----

DeferredQueue::DeferredQueue() : TimeDelayQueue(step_date_compare) {}

// The key is the step's own deferral time, so there is no stamping on entry, and a step whose time
// has already passed is due at once.
int64_t DeferredQueue::get_timestamp(Context* c) { return as_step(c)->deferral_time(); }

// Makes the step Idle, takes it out of the class-user and class-group not-queued queues and files
// it afresh. The cycle is requested even if the step was no longer in this queue.
int DeferredQueue::process(Context* c) {
  static const char* who = "DeferredQueue::process";
  cmStep* step = as_step(c);
  SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
  step->writeLock(__PRETTY_FUNCTION__, __LINE__);
  if (dequeue(c)) {
    const char* id = step->id().c_str();
    dprintfx(D_CONFIG, "Released step %s\n", id);
    if (step->state() != Step::IDLE) cmModel::make_state(step, Step::IDLE);
    // A deferred step is expected in both not-queued queues; absence from either means the records
    // disagree, and the daemon stops. Both removals come before add_to_user, which must not find
    // the step still held back.
    if (!step->_user_class_rec->not_queued.remove(step)) {
      char msg[512];
      snprintf(msg, sizeof msg, "Step %s not in user class not queued queue.", id);
      VT_FATAL(msg);
    }
    if (!step->_group_class_rec->not_queued.remove(step)) {
      char msg[512];
      snprintf(msg, sizeof msg, "Step %s not in group class not queued queue.", id);
      VT_FATAL(msg);
    }
    // The old limit marks are cleared first, so that the step is judged anew as it is queued.
    step->clear_flag(cmStep::MAXQUEUED_FLAGS);
    cmModel::themodel->add_to_user(step);
    cmModel::themodel->enqueue_step(step);
  }
  step->unlock(__PRETTY_FUNCTION__, __LINE__);
  cmModel::themodel->requestNegotiatorCycle("DeferredQueue:process requests NEGOTIATOR CYCLE\n");
  return 0;
}

// ---- AssignedQueue ----

AssignedQueue::AssignedQueue() : TimeDelayQueue(step_assigned_date_compare) {}

// With the clock at 1000 and a delay of 3600 the step falls due at 4600.
void AssignedQueue::set_timestamp(Context* c) {
  as_step(c)->_assigned_time = static_cast<int32_t>(Clock::now()) + delay();
}

int64_t AssignedQueue::get_timestamp(Context* c) { return as_step(c)->_assigned_time; }

// Ends the hold on machines by a step that was assigned them: the machines are given up, then the
// step leaves the step queues and re-enters them with a new deferral time.
int AssignedQueue::process(Context* c) {
  static const char* who = "AssignedQueue::process";
  cmStep* step = as_step(c);
  SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
  step->writeLock(__PRETTY_FUNCTION__, __LINE__);
  if (dequeue(c)) {
    step->decrement_count();
    step->removeMachines();
    cmModel::themodel->dequeue_step(step);
    dprintfx(D_CONFIG, "Released processors held by step %s\n", step->id().c_str());
    // Set between dequeue_step and enqueue_step, because this time is a queue key and must not
    // change while the step is filed under it. At 1000 with a release_delay of 60 it becomes 1060.
    step->_deferral_time = static_cast<int32_t>(Clock::now()) + cmModel::themodel->release_delay;
    cmModel::themodel->enqueue_step(step);
  }
  step->unlock(__PRETTY_FUNCTION__, __LINE__);
  cmModel::themodel->requestNegotiatorCycle("AssignedQueue::process requests NEGOTIATOR CYCLE\n");
  return 0;
}

// ---- wall clock queues ----

namespace {

// Common body of both wall clock queues. The step's state is left as it is and no negotiation
// cycle is requested; the step is only reported and sent its limit order. q must be the queue that
// matches soft, since the dequeue decides whether the order goes out.
int wallclock_process(TimeDelayQueue* q, Context* c, bool soft) {
  const char* who = soft ? "WallClockSoftQueue::process" : "WallClockHardQueue::process";
  cmStep* step = as_step(c);
  if (soft) dprintfx(D_ALWAYS, "Step %s has reached soft wallclock limit\n", step->id().c_str());
  else dprintfx(D_ALWAYS, "Step %s exceeded the hard wallclock limit\n", step->id().c_str());
  SemaphoreGuard queues = cmModel::themodel->lockUpdateQueues(who);
  step->writeLock(__PRETTY_FUNCTION__, __LINE__);
  if (q->dequeue(c)) {
    dprintfx(D_CONFIG, "%s: Step %s removed from the queue\n", who, step->id().c_str());
    // Recorded under the step's write lock and for the soft limit only; the hard limit leaves the
    // field unchanged.
    if (soft) step->_soft_limit_exceeded = 1;
    StepLimitOutboundTransaction::sendFor(who, step, soft);
  }
  step->unlock(__PRETTY_FUNCTION__, __LINE__);
  return 0;
}

}  // namespace

// The hard and soft queues use separate end times of the step, so a step can wait in both and
// leave each independently.
WallClockHardQueue::WallClockHardQueue() : TimeDelayQueue(step_wallclock_hard_date_compare) {}
int64_t WallClockHardQueue::get_timestamp(Context* c) { return as_step(c)->_expected_end_time; }
int WallClockHardQueue::process(Context* c) { return wallclock_process(this, c, false); }

WallClockSoftQueue::WallClockSoftQueue() : TimeDelayQueue(step_wallclock_soft_date_compare) {}
int64_t WallClockSoftQueue::get_timestamp(Context* c) { return as_step(c)->_soft_limit_end_time; }
int WallClockSoftQueue::process(Context* c) { return wallclock_process(this, c, true); }
