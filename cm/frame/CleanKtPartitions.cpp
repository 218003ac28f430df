/*
 * Hands the timer the manager's bridge and a ketraUsable callback, storing the manager first
 * because that callback reads it.
 */
#include "cm/frame/CleanKtPartitions.h"

#include "cm/ketra/cmKtManager.h"

void CleanKtPartitions::bind(cmKtManager* manager, cmKtPartitionManager* table, int intervalMs) {
  _manager = manager;
  start(table, &manager->bridge(), [this] { return ketraUsable(); }, intervalMs);
}

bool CleanKtPartitions::ketraUsable() const {
  return _manager != nullptr && _manager->ketraEnabled && _manager->ketraActive && _configuredActive;
}
