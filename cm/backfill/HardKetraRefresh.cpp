// The pass's Ketra refresh: the scheduling machine loaded or refreshed from the bridge, the
// drain file read, the partition table and the bridge's jobs reloaded, and the partitions
// being freed counted free in the future spaces.
#include <algorithm>
#include <cstring>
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

void collectKetraSteps(cmStep* step, void* out, void*) {
  if (step->jobType() != 4) return;
  step->get_ref(kWho);
  static_cast<std::vector<cmStep*>*>(out)->push_back(step);
}

// The step gets the partition it was assigned back from the table (or the bridge), the
// partition the step as its owner, the step the bridge's job of it.
void attachAssignedPartition(cmStep* step, cmKtPartitionManager* table, const KtBridgeOps& ops, int32_t dbId) {
  step->writeLock(kWho, __LINE__);
  {
    SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Write);
    if (step->ktPartition() && step->ktPartition()->inBridge) step->ktPartition(nullptr);
    const string id = step->_kt_assigned_partition_id;
    if (!step->ktPartition() && id.length() > 0 && step->_kt_partition_assigned) {
      cmKtPartition* p = table->findPartition(id);
      dprintfx(D_CONFIG, "KT: step's assigned partition id = %s; it is %sin the cmKtPartitionManager\n", id.c_str(),
               p ? "" : "not ");
      if (p == nullptr) {
        p = table->getPartition(id);
        if (p->loadResources(ops) != 0) {
          dprintfx(D_CONFIG, "KT: ERROR in %s: cannot load step's %s partition %s. Maybe it is not in database.\n", kWho,
                   step->id().c_str(), id.c_str());
          dprintfx(D_CONFIG, "KT: partition %s was not found in database.\n", id.c_str());
          table->removePartition(id);
          p = nullptr;
        }
      }
      if (p) {
        step->ktPartition(p);
        p->owningStep = step;
        if (dbId != -1) dprintfx(D_CONFIG, "KT: step %s runs as bridge job %d\n", step->id().c_str(), dbId);
        dprintfx(D_CONFIG, "KT: step %s assigned to partition %s\n", step->id().c_str(), id.c_str());
      }
    }
  }
  step->unlock(kWho, __LINE__);
}

// The partitions in use (in a busy state, or owned by a step not being started) counted as
// used for real; the bridge's job of each partition noted on it. The excluded reservation's
// steps' partitions are left out.
void setupPartitionData(cmKtMachine* machine, cmKtManager* manager, cmKtPartitionManager* table,
                        const string* excluded) {
  machine->initializeRequirementsOnResources(nullptr);
  for (cmKtPartition* p : table->partitions()) {
    const bool inUse = (p->state >= 1 && p->state <= 6) || p->owningStep != nullptr;
    const bool applied = inUse && (p->owningStep == nullptr || !p->owningStep->_start_waits_for_preemption);
    if (applied && excluded && excluded->length() > 0 && p->owningStep &&
        strcmp(p->owningStep->reservationId().c_str(), excluded->c_str()) == 0)
      continue;
    if (applied) {
      machine->increaseRequirementsOnResourcesBy(p);
      dprintfx(D_ALWAYS, "VT: KT: -R(kt_part=%s)\n", p->id().c_str());
    }
    if (const string* job = manager->partitionToJob(p->id())) p->jobId = *job;
  }
  machine->decreaseRealResourcesByRequirements(nullptr, nullptr);
}

}  // namespace

void Hard::initializeKetraResources(string* excludedReservation) {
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
      // The Ketra steps the central manager knows (a reference each), by id for the bridge's
      // job list.
      std::vector<cmStep*> steps;
      {
        cmModel* model = cmModel::themodel;
        SemaphoreGuard g(kWho, model->global_steppath, "global_steppath", SemaphoreGuard::Read);
        BT_Path::path_t path(0, 5);
        model->global_steppath.do_scan(path, &collectKetraSteps, &steps, nullptr);
      }
      std::vector<std::string> ids;
      for (cmStep* st : steps) ids.push_back(st->id().c_str());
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
      for (size_t i = 0; i < steps.size(); ++i) {
        attachAssignedPartition(steps[i], table, manager->bridge(), dbIds[i]);
        steps[i]->rel_ref(kWho);
      }
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        SemaphoreGuard g(kWho, manager->lock(), "cmKtManager.lock", SemaphoreGuard::Read);
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
        setupPartitionData(machine, manager, table, excludedReservation);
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
      // The reusable partitions numbered by the idle steps that could take them, then
      // released in the virtual counts for this pass (taken again after it).
      if (cmModel::themodel) preschedule_ketra_reusable_partitions(cmModel::themodel->globalwaitpath);
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
        table->increaseVirtualByReusablePartitions();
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
