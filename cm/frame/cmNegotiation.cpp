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
  // Every maximum cycle delay (every pass without one): a negotiator whose master is gone
  // stops in order.
  time_t start = now();
  if (start - last_orphan_check_ >= max_cycle_delay) {
    last_orphan_check_ = start;
    check_orphan();
  }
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
