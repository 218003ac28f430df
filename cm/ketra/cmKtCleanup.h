// Partition housekeeping: the ids of partitions being started (stored in the bridge but not
// yet in the partition table), which the clean-up spares; and the clean-up timer, which
// deletes stale partitions the scheduler made (cmKtPartitionManager::garbageCollector)
// every interval.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "cm/ketra/cmKtPartition.h"
#include "sync/IntervalTimer.h"

// The process's set of partition ids being started, under a lock of its own. An id is
// marked before it is stored in the bridge and cleared when the partition table holds it,
// when its boot fails, or when it is freed or removed.
namespace KtStartingPartitions {
void mark(const std::string& id);
void clear(const std::string& id);
bool isMarked(const std::string& id);
}  // namespace KtStartingPartitions

// The clean-up timer: every interval (600 seconds unless given), while active() holds, the
// garbage collector of the table runs with the bridge's operations. start and stop are the
// frame's to call (a stopped timer stays stopped); a tick without a table, an active bridge
// or loaded operations only logs.
class KtPartitionCleanupTimer : public IntervalTimer {
 public:
  static constexpr int kDefaultIntervalMs = 600000;

  KtPartitionCleanupTimer() = default;
  ~KtPartitionCleanupTimer() override { stop(); }

  void start(cmKtPartitionManager* table, const KtBridgeOps* ops, std::function<bool()> active,
             int intervalMs = kDefaultIntervalMs);
  void stop();
  int lock_needed() override { return 0; }
  void IntervalAction() override;

 private:
  std::mutex _m;
  cmKtPartitionManager* _table = nullptr;
  const KtBridgeOps* _ops = nullptr;
  std::function<bool()> _active;
};
