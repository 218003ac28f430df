// cmKtManager: the central manager's one gateway to the Ketra bridge (its operation table),
// with the bridge's job tables (database id by job, job by partition) under the manager
// lock "kt_manager.lock" and the Ketra job counts under "kt_job_count_lock". The order where
// locks nest: a machine's lock, then the manager lock, then the partition table's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cm/ketra/KtBridgeReader.h"
#include "cm/ketra/cmKtMachine.h"
#include "model/Step.h"

class cmKtManager {
 public:
  cmKtManager();
  ~cmKtManager();
  cmKtManager(const cmKtManager&) = delete;
  cmKtManager& operator=(const cmKtManager&) = delete;

  KtBridgeOps& bridge() { return _bridge; }
  Semaphore& lock() { return _lock; }
  Semaphore& jobCountLock() { return _jobCountLock; }

  // Loads the bridge library bridgeLibrary into the operation table (once: the library
  // stays loaded) under the manager lock; Ketra is then active. 0, or 1 (logged; not
  // active) when it does not load.
  int initializeKt();
  // Brings the machine into line with the bridge: the first load builds it and refreshes it
  // once, later loads refresh it, and a machine the bridge reports changed is wiped and
  // built again. KT_RC_OK, KT_RC_FAILED (a read or release failed; a failed build leaves the
  // machine empty; a failing rm_get_KT makes the next load initialise the bridge again),
  // KT_RC_NOT_ENABLED, KT_RC_BRIDGE_INIT_FAILED. The caller holds the machine's write lock.
  int loadResources(cmKtMachine* machine, int mode);
  int initResources(rm_KT_t* handle, cmKtMachine* machine, int mode);
  // KT_RC_CHANGED when the bridge reports another machine.
  int updateResources(rm_KT_t* handle, cmKtMachine* machine, int mode);
  int free_KT(rm_KT_t* handle);
  int cleanPartitionData(cmKtMachine* machine);

  // Drains the machine's BPs whose ids a line of the file VT_BP_DRAIN_FILE matches (POSIX
  // extended expressions, matching any part of the id); every other BP is undrained. Blank
  // lines and lines holding "#" are skipped; a line over 254 characters ends the reading.
  // 0, or -1 (nothing drained) when the variable is unset or the file cannot be opened. The
  // caller holds the machine's write lock.
  int readBPDrainFile(cmKtMachine* machine) const;

  // Throws the machine's model away (its caller holds the machine's write lock).
  int wipeResources(cmKtMachine* machine);

  // The bridge's job list: both tables rebuilt; for each of names (step ids) the bridge
  // lists, its database job id and job state into dbIds and states (index-aligned; the
  // caller fills dbIds with -1). A job that is idle, terminated or in error holds no
  // partition. 0, or 1 when the list or a job (its count included) cannot be read; the
  // list is released on every path. The caller holds the manager lock for write.
  int loadJobs(std::vector<std::string>& names, std::vector<int32_t>& dbIds, std::vector<int32_t>& states);
  // The job on the partition / the database id of the job, or null (manager lock held).
  const string* partitionToJob(const string& partition);
  const int32_t* jobToDbJob(const string& job);
  // The Ketra steps in the queues (terminated ones excepted) and those running (Running,
  // Vacate Pending), under the job-count lock; the queues count a step in at enqueue and
  // out at dequeue, each in its state of the moment.
  void getKtJobCounts(int32_t& all, int32_t& running);
  void incrementKtJobCounts(Step::state_code state);
  void decrementKtJobCounts(Step::state_code state);
  // Makes this manager the one the step queues report Ketra steps to (until it is gone).
  void countQueuedSteps();

  bool ketraEnabled = false;   // the cluster's KETRA_ENABLED
  std::atomic<bool> ketraActive{false};   // the bridge is loaded and answers
  std::string bridgeLibrary;   // the bridge library's name

  Hashtable<string, int32_t> jobDbIds{19};        // bridge job id -> database job id
  Hashtable<string, string> partitionJobs{19};    // partition id -> job on it
  int32_t allJobs = 0;       // Ketra steps queued, terminated ones excepted
  int32_t runningJobs = 0;   // those of them running

 private:
  Semaphore _lock;
  Semaphore _jobCountLock;
  KtBridgeOps _bridge;
};
