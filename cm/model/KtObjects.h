// The central manager's Ketra objects, made once by the frame's parameter set-up when the
// cluster has Ketra enabled and kept for the life of the process (never released): the
// manager (the bridge's operations, job tables and counts), the scheduling machine, the
// query machine and the partition table. All null until then; the layers above the model
// (the backfill pass, the query, the clean-up) reach them here.
#pragma once

#include <atomic>

class cmKtManager;
class cmKtMachine;
class cmKtPartitionManager;

struct KtObjects {
  std::atomic<cmKtManager*> manager{nullptr};
  std::atomic<cmKtMachine*> machine{nullptr};
  std::atomic<cmKtMachine*> queryMachine{nullptr};
  std::atomic<cmKtPartitionManager*> partitionTable{nullptr};
};

KtObjects& kt_objects();
