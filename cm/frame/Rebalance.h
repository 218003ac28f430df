// The SYSPRIO rebalance timer. Its interval and wake-up are set with the start-up
// parameters; the recomputation of waiting steps' SYSPRIO belongs to the dispatching core
// and runs here once that exists. Until then a tick only marks its entry and exit.
#pragma once

#include "sync/IntervalTimer.h"

class Rebalance : public IntervalTimer {
 public:
  Rebalance() = default;
  ~Rebalance() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};
