// queues/Rebalance.h: the SYSPRIO rebalance timer: at every interval the SYSPRIO of each
// waiting step is computed again, and a step whose value changed is placed in its queues anew.
#pragma once

#include <atomic>

#include "cm/queues/ScanSteps.h"
#include "sync/IntervalTimer.h"

class Rebalance : public ScanSteps, public IntervalTimer {
 public:
  Rebalance() = default;
  ~Rebalance() override { stop(); }
  // While scanning: 1 for a waiting step whose SYSPRIO changed. Otherwise 1 for every
  // waiting step. Running, pending and ended steps answer 0.
  int check_step(cmStep* step) override;
  // Re-queues the step when its SYSPRIO changed. The caller holds "Update Queues".
  void process_step(cmStep* step) override;
  int lock_needed() override { return 0; }
  void IntervalAction() override;

  // Gives the step the SYSPRIO value and places it anew in every index that orders by it.
  // A waiting step (one the timer rebalances) is taken out of its queues and user records
  // and filed again, keeping a deferral it has; a pending, running or ended step keeps its
  // state and only changes its place in its user's and group's class queues. The caller
  // holds "Update Queues" and the step's write lock.
  static void requeue(cmStep* step, int32_t value);
  // The reread's reset: the SYSPRIO of the configuration now in force (a fixed one stays),
  // the step placed anew only when that changes its keys. Same locks as requeue.
  static void reset_sysprio(cmStep* step);
  // reset_sysprio of every step of the model's global_steppath: the steps are collected with
  // a reference under the index's read lock, then each is reset under its own write lock
  // (re-placing it may lock the user's other steps). The caller holds "Update Queues".
  // In bulk (RebalanceBulk.cpp) the steps that are idle and plainly queued get their new
  // keys worked out together and each changed index is sorted once; the result is the one
  // the step-by-step reset (bulk false) gives.
  static void reset_every_sysprio(bool bulk = true);
  // The states the timer rebalances.
  static bool rebalanced(int state);

 private:
  std::atomic<bool> _scanning{false};
};
