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
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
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
void attachAssignedPartition(cmStep* step, cmKtPartitionManager* table, const KtBridgeOps& ops, int32_t dbId,
                             int32_t jobState) {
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
        step->set_ktPartitionState(p->state);
        step->ktPartition(p);
        p->owningStep = step;
        if (dbId != -1) {
          step->set_ktJobId(dbId);
          step->set_ktJobState(jobState);
          dprintfx(D_CONFIG, "KT: step %s runs as bridge job %d\n", step->id().c_str(), dbId);
        }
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

void collectReservation(cmReservation* r, void* out, void*) {
  r->get_ref(kWho);
  static_cast<std::vector<cmReservation*>*>(out)->push_back(r);
}

// The reservations the pass sees (the excluded one left out; a recurring one stands for its
// current occurrence). A reservation holds no Ketra partition here (a Ketra reservation is
// refused), so none is set aside for them.
void walkReservations(const string* excluded) {
  std::vector<cmReservation*> all;
  {
    BTreeManager<cmReservation, string>& index = reservation_paths()->global_reservation_path;
    BT_Path::path_t path(0, 5);
    VT_READ_LOCK(index, "global_reservation_path.lock");
    index.do_scan(path, collectReservation, &all, nullptr);
    VT_UNLOCK(index, "global_reservation_path.lock");
  }
  for (cmReservation* r : all) {
    r->readLock(kWho);
    const bool skip = excluded && excluded->length() > 0 && strcmp(r->id.c_str(), excluded->c_str()) == 0;
    const bool recurring = r->recurring == Reservation::RECURRING && !r->occurrence;
    if (!skip && (!recurring || r->current_occurrence() != nullptr))
      dprintfx(D_RESERVATION, "%s: %s reservation: %s\n", kWho, recurring ? "Recurring" : "One time", r->id.c_str());
    r->unlock(kWho);
    r->rel_ref(kWho);
  }
}

void addOnce(std::vector<cmKtPartition*>& list, cmKtPartition* p) {
  if (p != nullptr && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
}

// A Ketra step being started (held by the start coordinator) and the Ketra victims it
// waits for, a reference on each.
struct Starter {
  cmStep* step;
  std::vector<cmStep*> victims;
};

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
        attachAssignedPartition(steps[i], table, manager->bridge(), dbIds[i], states[i]);
        steps[i]->rel_ref(kWho);
      }
      walkReservations(excludedReservation);
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        SemaphoreGuard g(kWho, manager->lock(), "cmKtManager.lock", SemaphoreGuard::Read);
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
        setupPartitionData(machine, manager, table, excludedReservation);
        table->reinitTerminatingAndAvailablePartitions();
      }
      const KtBridgeOps& ops = manager->bridge();
      // Without reuse a kept partition is not kept: freed now, and free in the future spaces.
      if (!c->ketra_partition_reuse()) {
        std::vector<cmKtPartition*> kept;
        {
          SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
          table->getReusablePartitions(kept);
        }
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        for (cmKtPartition* p : kept) {
          p->destroyPartition(ops);
          table->addTerminatingAndAvailablePartition(p->id());
        }
      }
      // The Ketra steps being started: the booted partitions in their way are freed; those
      // not free yet are free in the future spaces.
      std::vector<cmKtPartition*> release;
      std::vector<Starter> starting;
      {
        SemaphoreGuard s(kWho, JobStartPreemptCollection::lock(), "JobStartPreemptCollection", SemaphoreGuard::Read);
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        for (StartingCMStepContainer* sc : JobStartPreemptCollection::theInstance().startingList()) {
          cmStep* st = sc ? sc->step : nullptr;
          if (st == nullptr || st->jobType() != 4 || st->ktPartition() == nullptr) continue;
          Starter kept{st, {}};
          st->get_ref(kWho);
          for (PreemptPendingPosition vp : sc->directDependencies) {
            cmStep* v = (*vp)->step;
            if (v == nullptr || v->jobType() != 4) continue;
            v->get_ref(kWho);
            kept.victims.push_back(v);
          }
          starting.push_back(kept);
          for (int i = 0; i < st->_interfering_partitions.size(); ++i) {
            cmKtPartition* p;
            {
              SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
              p = table->findPartition(st->_interfering_partitions[i]);
            }
            if (p == nullptr) continue;
            if (p->state == KT_PARTITION_READY) {
              p->destroyPartition(ops);
              table->addTerminatingAndAvailablePartition(p->id());
            }
            if (p->state != KT_PARTITION_FREE) addOnce(release, p);
          }
        }
      }
      // The partitions of ending steps count free in the future spaces.
      {
        SemaphoreGuard t(kWho, table->lock(), "kt_part_manager.lock", SemaphoreGuard::Read);
        for (const std::string& id : table->terminatingAndAvailablePartitions())
          addOnce(release, table->findPartition(string(id.c_str())));
      }
      {
        SemaphoreGuard m(kWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
        for (cmKtPartition* p : release) {
          p->reuseWeight = 1;
          p->update_reuse_weights();
        }
        // A starting step's own partition never counts as free.
        for (const Starter& st : starting)
          release.erase(std::remove(release.begin(), release.end(), st.step->ktPartition()), release.end());
        machine->initializeRequirementsOnResources(nullptr);
        for (cmKtPartition* p : release) {
          machine->increaseRequirementsOnResourcesBy(p);
          dprintfx(D_NEGOTIATE, "KT: +V0..0(kt_part=%s)\n", p->id().c_str());
        }
        machine->increaseVirtualResourcesByRequirements(nullptr);
        // The starting steps' partitions count as used from now on, less what a Ketra
        // victim of the step gives back.
        machine->initializeRequirementsOnResources(nullptr);
        for (const Starter& st : starting) {
          machine->increaseRequirementsOnResourcesBy(st.step->ktPartition());
          dprintfx(D_NEGOTIATE, "KT: -V0..0(step=%s,kt_part=%s)\n", st.step->id().c_str(),
                   st.step->ktPartition()->id().c_str());
          for (cmStep* v : st.victims)
            if (v->ktPartition()) machine->decreaseRequirementsOnResourcesBy(v->ktPartition());
        }
        machine->decreaseVirtualResourcesByRequirements(nullptr);
      }
      for (Starter& st : starting) {
        for (cmStep* v : st.victims) v->rel_ref(kWho);
        st.step->rel_ref(kWho);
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
