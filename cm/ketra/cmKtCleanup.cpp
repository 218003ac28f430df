/*
 * Finds partitions in the bridge that carry the scheduler's description but that neither the
 * partition table nor the set of starting ids knows, and removes them. A timer tick copies its
 * settings under a mutex and, if the bridge is usable, runs this collection. Beside it stands a
 * list of ids of partitions that are ending, filled one at a time and pruned against the states in
 * the table. The set, the list and the timer's settings each have a lock of their own.
 */
#include "cm/ketra/cmKtCleanup.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "log/Printer.h"
#include "sync/Thread.h"

namespace {

std::mutex gStartingLock;
// A function-local static is built on the first call, so the set exists however early in start-up
// an id is marked.
std::set<std::string>& starting() {
  static std::set<std::string> ids;
  return ids;
}

}  // namespace

namespace KtStartingPartitions {

void mark(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard<std::mutex> g(gStartingLock);
  starting().insert(id);
}

// The ids form a set, not a count: one clear ends any number of marks, and clearing an id that is
// not marked does nothing.
void clear(const std::string& id) {
  std::lock_guard<std::mutex> g(gStartingLock);
  starting().erase(id);
}

bool isMarked(const std::string& id) {
  std::lock_guard<std::mutex> g(gStartingLock);
  return starting().count(id) != 0;
}

}  // namespace KtStartingPartitions

// ---- the garbage collector ----

int cmKtPartitionManager::garbageCollector(const KtBridgeOps& ops) {
  dprintfx(D_CONFIG, "KT: Starting ketra partition cleanup\n");
  // The bridge calls may take long: no run-control token is held through them.
  Thread::loseControl();
  rm_partition_list_t* list = nullptr;
  int rc = ops.rm_get_partitions_p(RM_PARTITION_ALL_MASK, &list);
  if (rc != 0 || list == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return -1;
  }
  int count = 0;
  // With no count the loop is skipped but the list is still freed; the result is then 0, not the
  // -1 of an unreadable list.
  if (ops.rm_get_data_p(list, RM_PARTITION_LIST_NUM, &count) != 0) count = 0;
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    rm_partition_t* rec = nullptr;
    if (ops.rm_get_data_p(list, i == 0 ? RM_PARTITION_LIST_FIRST : RM_PARTITION_LIST_NEXT, &rec) != 0 ||
        rec == nullptr)
      continue;
    // Null until read, so the frees at the end of the turn also hold when a read failed or was
    // never reached.
    char* id = nullptr;
    char* description = nullptr;
    int state = -1;
    // A partition with any of the three fields unreadable is left alone, since its maker or its
    // state is then unknown.
    const bool read = ops.rm_get_data_p(rec, RM_PARTITION_ID, &id) == 0 && id != nullptr &&
                      ops.rm_get_data_p(rec, RM_PARTITION_STATE, &state) == 0 &&
                      ops.rm_get_data_p(rec, RM_PARTITION_DESCRIPTION, &description) == 0 && description != nullptr;
    const bool candidate = read && strcmp(description, kKtSchedulerDescription) == 0 &&
                           (state == RM_PARTITION_FREE || state == RM_PARTITION_ERROR);
    if (candidate) {
      // The table and the marks are looked at under the table lock: a load of the table
      // clears the marks of what it holds, so one of the two always spares a partition
      // being started.
      bool known;
      {
        SemaphoreGuard g("int cmKtPartitionManager::garbageCollector()", _lock, "kt_part_manager.lock",
                         SemaphoreGuard::Read);
        known = findPartition(string(id)) != nullptr || KtStartingPartitions::isMarked(id);
      }
      if (!known) {
        // The read lock ended with the block above, so a slow removal does not hold up the table's
        // writers. A failed one is logged and left out of the count, and the walk goes on.
        rc = ops.rm_remove_partition_p(id);
        if (rc == 0) {
          dprintfx(D_CONFIG, "KT: partition %s removed\n", id);
          ++removed;
        } else {
          dprintfx(D_ALWAYS, "KT: ERROR - failed to remove partition %s (rc=%d)\n", id, rc);
        }
      }
    }
    free(id);
    free(description);
  }
  ops.rm_free_partition_list_p(list);
  dprintfx(D_CONFIG, "KT: Partition cleanup completed, %d partitions removed.\n", removed);
  return removed;
}

// ---- the terminating-and-available list ----

void cmKtPartitionManager::addTerminatingAndAvailablePartition(const string& id) {
  if (id.length() == 0) {
    dprintfx(D_CONFIG, "KT: partition w/empty id \"\" not added to terminatingAndAvailablePartitions list\n");
    return;
  }
  SemaphoreGuard g("void cmKtPartitionManager::addTerminatingAndAvailablePartition(const string&)", _listLock,
                   "kt_terminating_list.lock", SemaphoreGuard::Write);
  // The search and the push_back share one write lock; otherwise two threads adding the same id
  // could both miss it and list it twice.
  for (const std::string& s : _terminatingAndAvailable) {
    if (s == id.c_str()) {
      dprintfx(D_CONFIG, "KT: partition \"%s\" is already on terminatingAndAvailablePartitions list\n", id.c_str());
      return;
    }
  }
  _terminatingAndAvailable.push_back(id.c_str());
  dprintfx(D_CONFIG, "KT: partition \"%s\" added to terminatingAndAvailablePartitions list\n", id.c_str());
}

bool cmKtPartitionManager::isOnTerminatingAndAvailablePartitions(const string& id) {
  SemaphoreGuard g("bool cmKtPartitionManager::isOnTerminatingAndAvailablePartitions(const string&)", _listLock,
                   "kt_terminating_list.lock", SemaphoreGuard::Read);
  for (const std::string& s : _terminatingAndAvailable)
    if (s == id.c_str()) return true;
  return false;
}

void cmKtPartitionManager::reinitTerminatingAndAvailablePartitions() {
  SemaphoreGuard g("void cmKtPartitionManager::reinitTerminatingAndAvailablePartitions()", _listLock,
                   "kt_terminating_list.lock", SemaphoreGuard::Write);
  std::vector<std::string> kept;
  // An id stays only while the table holds its partition in a state other than free and not
  // reusable. A deallocating one stays; one that is free, reusable or gone from the table leaves.
  // The order of those kept is unchanged.
  for (const std::string& s : _terminatingAndAvailable) {
    cmKtPartition* p = findPartition(string(s.c_str()));
    if (p != nullptr && p->state != KT_PARTITION_FREE && !p->isReusable()) {
      kept.push_back(s);
      continue;
    }
    dprintfx(D_CONFIG, "KT: partition \"%s\" removed from terminatingAndAvailablePartitions list\n", s.c_str());
  }
  _terminatingAndAvailable.swap(kept);
}

// Returns a copy, so the caller can walk it without the lock while others add or prune.
std::vector<std::string> cmKtPartitionManager::terminatingAndAvailablePartitions() {
  SemaphoreGuard g("std::vector<std::string> cmKtPartitionManager::terminatingAndAvailablePartitions()", _listLock,
                   "kt_terminating_list.lock", SemaphoreGuard::Read);
  return _terminatingAndAvailable;
}

// ---- the timer ----

void KtPartitionCleanupTimer::start(cmKtPartitionManager* table, const KtBridgeOps* ops, std::function<bool()> active,
                                    int intervalMs) {
  {
    std::lock_guard<std::mutex> g(_m);
    _table = table;
    _ops = ops;
    _active = std::move(active);
  }
  // Armed last, so that a tick of the new interval finds the table, operations and condition set
  // above.
  update_interval(intervalMs);
}

void KtPartitionCleanupTimer::stop() { IntervalTimer::stop(); }

void KtPartitionCleanupTimer::IntervalAction() {
  dprintfx(D_TIMER, "CleanKtPartitions::IntervalAction: Entered\n");
  cmKtPartitionManager* table;
  const KtBridgeOps* ops;
  std::function<bool()> active;
  {
    // The settings are copied and the mutex released before the collection, which may be long;
    // start would otherwise wait for it.
    std::lock_guard<std::mutex> g(_m);
    table = _table;
    ops = _ops;
    active = _active;
  }
  // The condition is asked last, so active() is not called while the table or loaded operations
  // are lacking.
  if (table && ops && ops->loaded() && active && active()) table->garbageCollector(*ops);
  dprintfx(D_TIMER, "CleanKtPartitions::IntervalAction: Exiting\n");
}
