// The transaction report timer: every five minutes, when its debug category is on at
// start-up, logs the summed connection and transaction counts of all machines.
#pragma once

#include "sync/IntervalTimer.h"

class ShowThreadCount : public IntervalTimer {
 public:
  ShowThreadCount() = default;
  ~ShowThreadCount() override { stop(); }
  void IntervalAction() override;
};
