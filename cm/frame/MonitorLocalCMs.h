// The timer that polls the local clusters' central managers on a scale-across main
// cluster. The poll belongs to the multi-cluster links; without them a tick only marks its
// entry and exit.
#pragma once

#include "sync/IntervalTimer.h"

class MonitorLocalCMs : public IntervalTimer {
 public:
  MonitorLocalCMs() = default;
  ~MonitorLocalCMs() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};
