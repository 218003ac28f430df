// The Ketra partition clean-up timer (every 600 seconds when Ketra is configured). The
// garbage collector belongs to the Ketra partition model; without that model a tick only
// marks its entry and exit.
#pragma once

#include "sync/IntervalTimer.h"

class CleanKtPartitions : public IntervalTimer {
 public:
  CleanKtPartitions() = default;
  ~CleanKtPartitions() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};
