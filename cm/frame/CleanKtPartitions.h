// The Ketra partition clean-up timer of the central manager (every 600 seconds once the
// Ketra objects are made): the partition table's garbage collector with the manager's
// bridge operations, run only while Ketra is enabled and active (configured active and the
// bridge loaded). Until bind is called a tick only marks its entry and exit.
#pragma once

#include <atomic>

#include "cm/ketra/cmKtCleanup.h"

class cmKtManager;

class CleanKtPartitions : public KtPartitionCleanupTimer {
 public:
  CleanKtPartitions() = default;
  ~CleanKtPartitions() override { stop(); }

  // Binds the timer to the manager and the table and starts it at the interval.
  void bind(cmKtManager* manager, cmKtPartitionManager* table, int intervalMs = kDefaultIntervalMs);
  // The cluster's configured KETRA_ACTIVE, set at every parameter set-up.
  void configuredActive(bool on) { _configuredActive = on; }
  // Enabled, configured active and the bridge loaded.
  bool ketraUsable() const;

 private:
  cmKtManager* _manager = nullptr;
  std::atomic<bool> _configuredActive{false};
};
