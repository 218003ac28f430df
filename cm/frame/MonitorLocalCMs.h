// The timer that polls the local clusters' central managers on a scale-across main
// cluster (cm::pollingLocalCM: a poll 184 to each local cluster not marked up).
#pragma once

#include "sync/IntervalTimer.h"

class MonitorLocalCMs : public IntervalTimer {
 public:
  MonitorLocalCMs() = default;
  ~MonitorLocalCMs() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};
