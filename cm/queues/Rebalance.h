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

 private:
  std::atomic<bool> _scanning{false};
};
