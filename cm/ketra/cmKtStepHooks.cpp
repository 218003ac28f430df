// The central manager step's Ketra hooks: the partition the step holds, its Ketra
// requirements on a BP and the test of the partitions that interfere with it; and the
// partition a solution holds. Step and solution keep the partition as its base record, so
// the layers below can release it without knowing the Ketra types.
#include <string>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/model/cmStep.h"
#include "config/Expression.h"
#include "log/Printer.h"
#include "sync/Semaphore.h"

namespace {

// Holds next in place of held: one reference, the same one keeps its count.
void holdOne(Context*& held, Context* next) {
  if (next == held) return;
  if (next) next->get_ref();
  Context* old = held;
  held = next;
  if (old) old->rel_ref();
}

// The partition the step gives up forgets the step as its owner.
void forgetOwner(cmStep* step, Context* partition) {
  cmKtPartition* p = static_cast<cmKtPartition*>(partition);
  if (p->owningStep == step) p->owningStep = nullptr;
}

[[maybe_unused]] const bool installed = (cmStep::kt_release_hook = &forgetOwner, true);

}  // namespace

cmKtPartition* cmStep::ktPartition() const { return static_cast<cmKtPartition*>(_kt_partition); }

void cmStep::ktPartition(cmKtPartition* partition) {
  if (_kt_partition && _kt_partition != partition) forgetOwner(this, _kt_partition);
  holdOne(_kt_partition, partition);
}

cmKtPartition* Accumulator::ktPartition() const { return static_cast<cmKtPartition*>(_kt_partition); }

void Accumulator::ktPartition(cmKtPartition* partition) { holdOne(_kt_partition, partition); }

bool cmStep::ktRequirementsSatisfied(cmKtBP* bp) {
  const string& req = stepVars().kt_requirements();
  if (req.length() == 0) return true;
  // The text is as long as the expression: no working buffer of a fixed size.
  const std::string text = std::string("kt_requirements = ") + req.c_str();
  std::string why;
  ExprPtr e(scan(text.c_str(), &why));
  dprintfx(D_NEGOTIATE, "%s \n", text.c_str());
  if (bp) dprintfx(D_NEGOTIATE, "%s C-node memory = %lld mb\n", bp->id().c_str(), static_cast<long long>(bp->cnodeMemory));
  int value = 0;
  if (!e || evaluate_bool(e.get(), &value, bp) < 0) {
    dprintfx(D_ALWAYS, "\tkt_requirements cannot yet be determined for step %s\n", id().c_str());
    return false;
  }
  return value == 1;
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
