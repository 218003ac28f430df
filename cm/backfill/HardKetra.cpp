// The backfill scheduler's Ketra steps: the partition search over the scheduling machine
// and the partition table (cm/ketra's cmKtScheduler with the machine's fit tests and the
// cluster's settings), the name and component text a new partition gets, and the reusable
// partitions' wrappers with the cluster's reuse and minimum-size settings.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/ketra/cmKtReusable.h"
#include "cm/ketra/cmKtSchedule.h"
#include "cm/model/KtObjects.h"
#include "cm/model/cmStep.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/StepVars.h"

namespace {

// Links the backfill scheduler to the Ketra search and to the shared machine and partition table,
// which each call loads from kt_objects(). A search, new or over reusable partitions, leaves its
// partition in the solution, and hard_name_ketra_partition fills in an id or component text that
// is still empty. Reusable partitions are matched to idle steps before the pass walks its queues,
// and their virtual use is adjusted again after it. Without a cluster the settings keep their
// defaults.
KtScheduleSettings cluster_settings() {
  KtScheduleSettings s;
  const VtCluster* c = VtConfig::this_cluster;
  if (c == nullptr) return s;
  s.configured = c->ketra_enabled();
  s.active = c->ketra_active();
  s.reuse = c->ketra_partition_reuse();
  s.minPartitionSize = c->ketra_min_partition_size();
  return s;
}

int32_t cluster_min_size() {
  const VtCluster* c = VtConfig::this_cluster;
  return c ? c->ketra_min_partition_size() : 0;
}

}  // namespace

int Hard::schedule_ketra(cmStep* step, Accumulator* solution, int mode) {
  if (step == nullptr || solution == nullptr) return -1;
  KtObjects& kt = kt_objects();
  cmKtMachine* machine = kt.machine.load();
  cmKtPartitionManager* table = kt.partitionTable.load();
  cmKtManager* manager = kt.manager.load();
  KtScheduleSettings settings = cluster_settings();
  // Without its objects the machine is not there to schedule on.
  std::unique_ptr<cmKtMachine> none;
  // Declared after the machine it is built on, so it is destroyed first; both outlive the fit
  // tests and the search, which work on references to them.
  std::unique_ptr<cmKtPartitionManager> noTable;
  // If just one of the two is missing, both are replaced, so the search never pairs a real machine
  // with an empty table.
  if (machine == nullptr || table == nullptr) {
    // Not there to schedule on: the search answers with the not-configured reason.
    settings.configured = false;
    none = std::make_unique<cmKtMachine>();
    noTable = std::make_unique<cmKtPartitionManager>(none.get());
    machine = none.get();
    table = noTable.get();
  }
  // This list outlives the call: markKetraTopDogInterference reads it, and the pass refresh frees
  // ready partitions named in it. It is emptied so that entries of an earlier search do not
  // linger; mode 1 and other partition types leave it as it was.
  if (settings.configured && settings.active && settings.reuse && mode != 1 &&
      step->stepVars().kt_partition_type() == KT_HPC)
    step->_interfering_partitions.clear();
  const KtBridgeOps* ops = manager ? &manager->bridge() : nullptr;
  cmKtMachine& m = *machine;
  cmKtPartitionManager& t = *table;
  KtMachineFitTests fit(m, t, settings.minPartitionSize);
  cmKtScheduler search(m, t, fit, ops, settings);
  KtSolution chosen;
  const int rc = search.schedule_ketra(step, chosen, mode);
  if (rc == 0 && chosen.partition()) solution->ktPartition(chosen.partition());
  // A zero code from the search is not enough: the solution must also hold a partition.
  return rc == 0 && solution->ktPartition() ? 0 : -1;
}

// The id and component text of a new partition the search left in the solution.
void hard_name_ketra_partition(cmStep* step, Accumulator* acc) {
  cmKtPartition* p = acc->ktPartition();
  if (p == nullptr) return;
  // An id that is already set stays, so a second call does not rename the partition.
  if (p->id().length() == 0) {
    char* id = generatePartitionID();
    p->id(id);
    free(id);
  }
  // Base partitions, node cards and I/O nodes follow in that order, each from its id list or, when
  // that is empty, from its objects. With bpIds A and B, no node cards and one I/O node C the text
  // is "A B C ", trailing blank included.
  if (p->componentText.length() == 0) {
    std::string text;
    if (p->bpIds.size() > 0)
      for (int i = 0; i < p->bpIds.size(); ++i) text += std::string(p->bpIds[i].c_str()) + " ";
    else
      for (cmKtBP* bp : p->BPs) text += std::string(bp->id().c_str()) + " ";
    if (p->nodeCardIds.size() > 0)
      for (int i = 0; i < p->nodeCardIds.size(); ++i) text += std::string(p->nodeCardIds[i].c_str()) + " ";
    else
      for (cmKtNodeCard* nc : p->nodeCards) text += std::string(nc->id().c_str()) + " ";
    if (p->ioNodeNames.size() > 0)
      for (int i = 0; i < p->ioNodeNames.size(); ++i) text += std::string(p->ioNodeNames[i].c_str()) + " ";
    else
      for (cmKtIONode* io : p->ioNodes) text += std::string(io->id().c_str()) + " ";
    p->componentText = text.c_str();
  }
  dprintfx(D_ALWAYS, "VT: KT: Step %s: assign new partition %s which uses %s\n", step->id().c_str(), p->id().c_str(),
           p->componentText.c_str());
}

// Answers -1 without a machine, step or partition; otherwise the result of the check is passed on
// unchanged.
int Hard::check_ketra_reusable_partition(cmStep* step, cmKtPartition* partition) {
  cmKtMachine* machine = kt_objects().machine.load();
  if (machine == nullptr || step == nullptr || partition == nullptr) return -1;
  return kt_check_reusable_partition(*machine, step, partition, cluster_min_size());
}

namespace {

void collect_idle_ketra(cmStep* step, void* out, void*) {
  // Steps still waiting for their preemption victims are already being started, so they must not
  // count as idle takers of a reusable partition.
  if (step->jobType() == 4 && !step->_start_waits_for_preemption)
    static_cast<std::vector<cmStep*>*>(out)->push_back(step);
}

}  // namespace

// The pass refresh calls this before it raises the virtual counts by the reusable partitions.
void Hard::preschedule_ketra_reusable_partitions(BTreeManager<cmStep, cmStep>& idleQueue) {
  cmKtPartitionManager* table = kt_objects().partitionTable.load();
  if (table == nullptr) return;
  std::vector<cmStep*> steps;
  BT_Path::path_t path(0, 5);
  idleQueue.scan(path, &collect_idle_ketra, &steps, nullptr);   // under the queue's read lock
  kt_preschedule_reusable_partitions(*table, steps, cluster_min_size());
}

int Hard::schedule_ketra_by_reusable_partition(cmStep* step, Accumulator* solution) {
  cmKtPartitionManager* table = kt_objects().partitionTable.load();
  if (table == nullptr || step == nullptr || solution == nullptr) return -1;
  cmKtPartition* p = nullptr;
  if (kt_schedule_by_reusable_partition(*table, step, p, cluster_min_size()) != 0 || p == nullptr) return -1;
  // The solution must take its reference before the search's one is dropped below, or the
  // partition could lose its last holder in between.
  solution->ktPartition(p);
  p->rel_ref(nullptr);   // the search's reference: the solution holds its own
  return 0;
}

void Hard::markKetraTopDogInterference(cmStep* step) {
  cmKtPartitionManager* table = kt_objects().partitionTable.load();
  if (table == nullptr || step == nullptr || !cluster_settings().configured) return;
  std::vector<string> ids;
  // The ids are copied into the vector type the table's call takes; an empty list is still passed
  // on.
  for (int i = 0; i < step->_interfering_partitions.size(); ++i) ids.push_back(step->_interfering_partitions[i]);
  SemaphoreGuard g("TopDog* Hard::compute_top_dog_start_time(cmStep*)", table->lock(), "kt_part_manager.lock",
                   SemaphoreGuard::Read);
  table->setReusablePartitionTopDogInterference(ids);
}

void Hard::releaseKetraReusableVirtualUse() {
  static const char* const who = "void Hard::do_dispatching_post_process()";
  const KtScheduleSettings s = cluster_settings();
  cmKtMachine* machine = kt_objects().machine.load();
  cmKtPartitionManager* table = kt_objects().partitionTable.load();
  if (!s.configured || !s.active || machine == nullptr || table == nullptr) return;
  // Machine before table, the order the pass refresh uses as well; taking them the other way round
  // could deadlock against it. The machine is locked for write because its counts change, while
  // the table is only read.
  SemaphoreGuard m(who, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
  SemaphoreGuard t(who, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
  table->decreaseVirtualByReusablePartitions();
}
