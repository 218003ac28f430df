// The machine monitor timer: one monitor pass every machine update interval.
#pragma once

#include "sync/IntervalTimer.h"

class MonitorMachines : public IntervalTimer {
 public:
  MonitorMachines() = default;
  ~MonitorMachines() override { stop(); }
  int lock_needed() override { return 0; }
  void IntervalAction() override;
};
