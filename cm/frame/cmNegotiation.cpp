// The hand-over of pending work to the negotiation thread, cycle requests and the
// negotiation loop.
#include <unistd.h>

#include <algorithm>

#include "cm/dispatch/Scheduler.h"
#include "cm/frame/cm.h"
#include "log/Printer.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

double seconds_since(const timeval& t0) {
  timeval t1 = Clock::time_of_day();
  return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_usec - t0.tv_usec) / 1e6;
}

}  // namespace

int cm::pendingStatusUpdates() {
  VT_READ_GUARD(g, pending_status_update_lock, "pending_status_update_lock");
  return fastpath_pending_steps.size() + pending_steps.size();
}

void cm::processPendingWork() {
  static const char* const who = "void cm::processPendingWork()";
  int n;
  {
    SemaphoreGuard g(who, new_jobs_lock, "new_jobs_list", SemaphoreGuard::Read);
    n = new_jobs_list.size();
  }
  int s = pendingStatusUpdates();
  if (n <= 0 && s <= 0) return;

  if (s <= 0) {
    SemaphoreGuard queues = lockUpdateQueues(who);
    if (scheduler) dispatcher()->processNewJobs();
    return;
  }

  SemaphoreGuard path(who, serverpath, "serverpath", SemaphoreGuard::Write);
  SemaphoreGuard queues = lockUpdateQueues(who);
  if (scheduler && scheduler->kind() == Scheduler::BACKFILL) {
    SemaphoreGuard jspc(who, JobStartPreemptCollection::lock(),
                        "JobStartPreemptCollection", SemaphoreGuard::Write);
    processPendingStatusUpdates();
  } else {
    processPendingStatusUpdates();
  }
  path.release();
  if (n > 0 && scheduler) dispatcher()->processNewJobs();
}

int cm::processPendingStatusUpdates() {
  SimpleVector<cmStep*> fast_steps(0, 5), steps(0, 5);
  SimpleVector<int> fast_codes(0, 5), codes(0, 5);
  {
    VT_WRITE_GUARD(g, pending_status_update_lock, "pending_status_update_lock");
    fastpath_pending_steps.assign(&fast_steps);
    fastpath_pending_codes.assign(&fast_codes);
    pending_steps.assign(&steps);
    pending_codes.assign(&codes);
  }
  int applied = 0;
  for (int i = 0; i < fast_steps.size(); ++i, ++applied)
    processPendingStatusUpdate(fast_steps[i], fast_codes[i]);
  for (int i = 0; i < steps.size(); ++i, ++applied)
    processPendingStatusUpdate(steps[i], codes[i]);
  return applied;
}

void cm::negotiateThread(void* process) { static_cast<cm*>(process)->startNegotiations(); }

void cm::negotiationPass() {
  if (!scheduler) return;
  timeval t0 = Clock::time_of_day();
  // Each kind takes "serverpath" and "Update Queues" itself, for as long as it needs them.
  dispatcher()->do_dispatching();
  cumulative_dispatch_time += seconds_since(t0);
}

bool cm::passDueAtOnce() {
  if (immediate_steps_list.size() > 0) return true;
  return fast_path_arrived.exchange(0) != 0;
}

void cm::applyPendingWorkBetweenPasses() {
  static const char* const who = "void cm::applyPendingWorkBetweenPasses()";
  Thread::gainControl();
  SemaphoreConfig& config_lock = configuration_lock();
  config_lock.pr(who);
  processPendingWork();
  config_lock.v(who);
  Thread::loseControl();
}

void cm::waitMinimumCycleDelay(const timeval& pass_end, int32_t min_delay) {
  // At least the minimum delay after the end of a pass, unless immediate or fast-path steps
  // wait; a pending reconfiguration or a shutdown ends the wait at once (both post the
  // cycle event after they set their flag). A request meanwhile only has its pending work
  // applied at once: the pass after the wait serves it.
  for (;;) {
    if (stopping_.load() || needsReconfig()) return;
    if (passDueAtOnce()) return;
    double rest = double(min_delay) - seconds_since(pass_end);
    if (rest <= 0) return;
    int value = 0;
    int ms = int(std::min<double>(rest * 1000.0 + 1.0, double(INT32_MAX)));
    dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", int(rest + 0.999));
    int posted = negotiator_cycle_event.timed_wait(ms, value);
    negotiator_cycle_event.reset();
    dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", posted == 1 ? "was interrupted" : "timed out");
    if (posted != 1) return;
    applyPendingWorkBetweenPasses();
  }
}

void cm::negotiationCycle() {
  // Cleared before the work is taken: a change recorded from here on taps again, so a
  // wake-up that arrives during the pass is never lost.
  negotiator_tap.store(0);
  processPendingWork();
  if (max_cycle_delay != 0) performPendingReconfig();
  negotiationPass();
  if (max_cycle_delay != 0) performPendingReconfig();
}

void cm::startNegotiations() {
  static const char* const who = "void cm::startNegotiations()";
  SemaphoreConfig& config_lock = configuration_lock();
  for (;;) {
    if (stopping_.load()) {
      // A stopping process starts no further pass; the thread ends with the process.
      Thread::loseControl();
      for (;;) pause();
    }
    timeval pass_start = Clock::time_of_day();
    config_lock.pr(who);
    negotiationCycle();
    int32_t min_delay = min_cycle_delay;
    int32_t max_delay = max_cycle_delay;
    // Neither is held while waiting: a reconfiguration in another thread takes the
    // configuration lock for write, and transactions need the run-control token.
    config_lock.v(who);
    Thread::loseControl();

    int value = 0;
    if (max_delay > 0) {
      // Until the maximum delay after the start of the pass when that is beyond the
      // minimum delay after its end; a request then leads to the minimum-delay phase, the
      // end of the wait to the next pass at once.
      timeval pass_end = Clock::time_of_day();
      int64_t remain = int64_t(max_delay) * 1000 - int64_t(seconds_since(pass_start) * 1000);
      bool timed_out = false;
      if (remain > int64_t(min_delay) * 1000) {
        dprintfx(D_NEGOTIATE, "Enabling dispatching timer for %d seconds.\n", int(remain / 1000));
        int posted = negotiator_cycle_event.timed_wait(int(std::min<int64_t>(remain, INT32_MAX)), value);
        negotiator_cycle_event.reset();
        timed_out = posted != 1;
        dprintfx(D_NEGOTIATE, "Dispatching event wait %s.\n", timed_out ? "timed out" : "was interrupted");
      }
      if (!timed_out) waitMinimumCycleDelay(pass_end, min_delay);
    } else {
      negotiator_cycle_event.wait();
      negotiator_cycle_event.reset();
    }
    Thread::gainControl();
  }
}
