// The central manager step's Ketra hooks: the partition the step holds and the test of the
// partitions that interfere with it. The step keeps its partition as the base record, so the
// model layer can release it without knowing the Ketra types.
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/model/cmStep.h"
#include "sync/Semaphore.h"

cmKtPartition* cmStep::ktPartition() const { return static_cast<cmKtPartition*>(_kt_partition); }

void cmStep::ktPartition(cmKtPartition* partition) {
  Context* next = partition;
  if (next == _kt_partition) return;
  if (next) next->get_ref();
  Context* old = _kt_partition;
  _kt_partition = next;
  if (old) old->rel_ref();
}

bool cmStep::interferingPartitionsAreFree() {
  if (_interfering_partitions.size() == 0) return true;
  cmKtPartitionManager* table = kt_objects().partitionTable.load();
  if (!table) return true;
  SemaphoreGuard g("bool cmStep::interferingPartitionsAreFree()", table->lock(), "kt_part_manager.lock",
                   SemaphoreGuard::Read);
  for (int i = 0; i < _interfering_partitions.size(); ++i) {
    cmKtPartition* p = table->findPartition(_interfering_partitions[i]);
    if (p && p->state != KT_PARTITION_FREE) return false;
  }
  return true;
}
