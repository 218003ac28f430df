// The pass's Ketra refresh: the scheduling machine loaded or refreshed from the bridge, the
// drain file read, the partition table and the bridge's jobs reloaded, and the partitions
// being freed counted free in the future spaces.
#include <algorithm>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"

namespace {

const char* const kWho = "void Hard::initializeKetraResources(String*)";

void collectKetraStepIds(cmStep* step, void* out, void*) {
  if (step->jobType() == 4) static_cast<std::vector<std::string>*>(out)->push_back(step->id().c_str());
}

}  // namespace

void Hard::initializeKetraResources(string* /*excludedReservation*/) {
  VtCluster* c = VtConfig::this_cluster;
  if (c == nullptr || !c->ketra_enabled()) return;
  JobStartPreemptCollection::theInstance();
  KtObjects& kt = kt_objects();
  cmKtManager* manager = kt.manager.load();
  cmKtMachine* machine = kt.machine.load();
  cmKtPartitionManager* table = kt.partitionTable.load();
  if (manager == nullptr || machine == nullptr || table == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR - Ketra is enabled but not configured properly.\n");
  } else {
    dprintfx(D_INIT_TRACE, "initializeKetraResources: Entered\n");
    int rc;
    {
      SemaphoreGuard g(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
      rc = manager->loadResources(machine, 1);
      if (rc != 0) dprintfx(D_ALWAYS, "KT: ERROR on loading Ketra resources (code=%d)\n", rc);
    }
    if (rc == 0) {
      {
        SemaphoreGuard g(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        for (cmKtBP* bp : machine->BPs)
          if (bp != nullptr && bp->state != KT_UP)
            dprintfx(D_NEGOTIATE, "KT: BP %s is not up (state %d)\n", bp->id().c_str(), bp->state);
        manager->readBPDrainFile(machine);
        manager->cleanPartitionData(machine);
      }
      // The Ketra steps the central manager knows, by id, for the bridge's job list.
      std::vector<std::string> ids;
      {
        cmModel* model = cmModel::themodel;
        SemaphoreGuard g(kWho, model->global_steppath, "global_steppath", SemaphoreGuard::Read);
        BT_Path::path_t path(0, 5);
        model->global_steppath.do_scan(path, &collectKetraStepIds, &ids, nullptr);
      }
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Read);
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Write);
        table->loadPartitions(manager->bridge());
      }
      std::vector<int32_t> dbIds(ids.size(), -1), states(ids.size(), 0);
      {
        SemaphoreGuard g(kWho, manager->lock(), "kt_manager.lock", SemaphoreGuard::Write);
        manager->loadJobs(ids, dbIds, states);
      }
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
        table->reinitTerminatingAndAvailablePartitions();
      }
      // The partitions of ending steps count free in the future spaces.
      std::vector<cmKtPartition*> release;
      {
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
        for (const std::string& id : table->terminatingAndAvailablePartitions()) {
          cmKtPartition* p = table->findPartition(string(id.c_str()));
          if (p != nullptr && std::find(release.begin(), release.end(), p) == release.end()) release.push_back(p);
        }
      }
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        for (cmKtPartition* p : release) {
          p->reuseWeight = 1;
          p->update_reuse_weights();
        }
        machine->initializeRequirementsOnResources(nullptr);
        for (cmKtPartition* p : release) {
          machine->increaseRequirementsOnResourcesBy(p);
          dprintfx(D_NEGOTIATE, "KT: +V0..0(kt_part=%s)\n", p->id().c_str());
        }
        machine->increaseVirtualResourcesByRequirements(nullptr);
      }
    }
  }
  if (machine != nullptr) {
    int32_t cnodes;
    {
      SemaphoreGuard g(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Read);
      cnodes = machine->cnodesPerBP() * machine->bpCount();
    }
    cmFairShare::setNumberOfKtCnodes(cnodes, kWho);
  }
  dprintfx(D_INIT_TRACE, "initializeKetraResources: Exiting(%d)\n", 3162);
}
