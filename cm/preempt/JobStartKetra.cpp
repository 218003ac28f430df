// preempt/JobStartKetra.cpp: the Ketra partition of a step at its start, while it waits for
// interfering partitions, and at its end.
#include "cm/preempt/JobStartKetra.h"

#include <string>

#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "sync/Semaphore.h"

namespace jobstart_kt {

namespace {

const char* const kDispatchWho = "void JobStartPreemptCollection::dispatchStartSingleCMStepTransaction(cmStep*)";
const char* const kTableLock = "kt_part_manager.lock";

// A change to the step under its write lock: promoted from read-to-promote, or already held.
template <class F>
void written(cmStep* step, bool promotes, F f) {
  if (promotes) step->stepLock().promote();
  f();
  if (promotes) step->stepLock().demote();
}

string job_owner(cmStep* step) { return step->_job ? step->_job->owner() : string(); }

// The users of an HTC partition: the step's partition users but "ALL", else its owner.
int add_htc_users(const KtBridgeOps& ops, cmKtPartition* p, cmStep* step, const string& owner) {
  const SimpleVector<string>& users = step->stepVars().kt_user_list();
  if (users.size() == 0) return p->addUser(ops, owner);
  for (int i = 0; i < users.size(); ++i)
    if (users[i] != "ALL" && p->addUser(ops, users[i]) != 0) return 1;
  return 0;
}

// A partition the scheduler has just stored: users, owner and boot (HTC), or boot and the
// owner as user (HPC). 0, or 1 at the first failing call; booted tells whether the boot was
// ordered before it.
int boot_stored(const KtBridgeOps& ops, cmKtPartition* p, cmStep* step, const string& owner, int type, bool& booted) {
  booted = false;
  if (type != StepVars::KT_HPC) {
    if (p->ClearUsers(ops) != 0) return 1;
    if (add_htc_users(ops, p, step, owner) != 0) return 1;
    if (p->setOwner(ops, owner) != 0) return 1;
    return p->createPartition(ops);
  }
  if (p->createPartition(ops) != 0) return 1;
  booted = true;
  return p->addUser(ops, owner);
}

// A partition asked for by name in an HTC type: its boot type set, and, when free, its
// users, owner and images set and booted now, at the start (the pass only checks it).
int boot_named_htc(const KtBridgeOps& ops, cmKtPartition* p, cmStep* step, const string& owner, int type) {
  const bool free = p->state == KT_PARTITION_FREE;
  if (p->setPartitionTypeForHTC(ops, static_cast<kt_partition_type_t>(type)) != 0) return 1;
  if (!free) return 0;
  if (p->ClearUsers(ops) != 0) return 1;
  if (add_htc_users(ops, p, step, owner) != 0) return 1;
  if (p->setOwner(ops, owner) != 0) return 1;
  if (p->SetImageForHTC(ops) != 0) return 1;
  return p->createPartition(ops);
}

}  // namespace

void copy_partition(cmStep* step, const cmKtPartition& p) {
  step->set_ktPartitionId(p.id());
  step->set_ktPartitionState(p.state);
  step->set_ktSize(p.size);
  step->set_ktShape(p.shape.x, p.shape.y, p.shape.z);
  step->set_ktConnection(p.connection);
  step->set_ktBPList(p.bpIds);
  step->set_ktIONodeList(p.ioNodeNames);
}

int prepare_partition(cmStep* step, BackfillStartModel* model, bool promotes) {
  cmKtPartition* p = step->ktPartition();
  auto back = [&](const char* log, const string& message) {
    // The model promotes the lock itself; a resume keeps what its preemption left.
    if (model && promotes) model->virtual_unassign_step(step);
    if (*log) dprintfx(D_ALWAYS, log, kDispatchWho);
    if (message.length() > 0) step->messages(message);
    return 0;
  };
  if (!p) return back("KT: ERROR in %s: ketra step's partition is NULL!\n", string());
  KtObjects& kt = kt_objects();
  cmKtManager* manager = kt.manager.load();
  cmKtPartitionManager* table = kt.partitionTable.load();
  if (!manager || !table || !manager->ketraActive) {
    dprintfx(D_ALWAYS, "KT: ERROR in %s: the Ketra bridge is not available; step %s not started\n", kDispatchWho,
             step->id().c_str());
    return back("", "Ketra bridge not available. Step returned to idle.\n");
  }
  const KtBridgeOps& ops = manager->bridge();
  const string owner = job_owner(step);
  const int type = step->stepVars().kt_partition_type();
  enum { OK, ADD, BOOT, USER } failed = OK;
  {
    SemaphoreGuard g(kDispatchWho, table->lock(), kTableLock, SemaphoreGuard::Write);
    // Partitions it waited for are free now: the scheduler's own leave the database.
    for (int i = 0; i < step->_interfering_partitions.size(); ++i) {
      cmKtPartition* q = table->getPartition(step->_interfering_partitions[i]);
      if (q->schedulerMade) q->removePartition(ops);
    }
    written(step, promotes, [&] { step->_interfering_partitions.clear(); });
    if (!p->inBridge) {
      if (p->addPartition(ops, step) != 0) {
        failed = ADD;
      } else if (bool booted = false; boot_stored(ops, p, step, owner, type, booted) != 0) {
        // A booting partition cannot leave the database: it is freed first (a removal
        // that still fails leaves it to the clean-up, as a free partition of no step).
        if (booted) p->destroyPartition(ops);
        p->removePartition(ops);
        failed = BOOT;
      }
    } else if (p->schedulerMade) {
      if (p->setUser(ops, owner) != 0) failed = USER;
    } else if (type != StepVars::KT_HPC) {
      // Not the scheduler's: a failed boot leaves it in the database.
      if (boot_named_htc(ops, p, step, owner, type) != 0) failed = BOOT;
    }
  }
  switch (failed) {
    case ADD:
      return back("KT: ERROR adding partition to DB. Step returned back to idle queue\n",
                  "Error adding partition to DB. Step returned to idle.\n");
    case BOOT:
      return back("KT: ERROR booting partition or adding user. Step returned back to idle queue\n",
                  string("Error booting partition or adding user") + p->id() + ". Step returned to idle.\n");
    case USER:
      return back("KT: ERROR adding user to partition. Step returned back to idle queue\n",
                  "Error adding user to partition. Step returned to idle.\n");
    case OK:
      break;
  }
  p->owningStep = step;
  written(step, promotes, [&] { copy_partition(step, *p); });
  // A booted partition it reuses: its components move from the pass's virtual use (when
  // the pass released them as reusable) to the real use the start takes.
  cmKtMachine* machine = kt.machine.load();
  if (p->state == KT_PARTITION_READY && machine) {
    SemaphoreGuard g(kDispatchWho, machine->lock(), "kt_machine.lock", SemaphoreGuard::Write);
    machine->initializeRequirementsOnResources(p);
    machine->increaseRequirementsOnResourcesBy(p);
    if (p->reuseWeight > 0) machine->decreaseVirtualResourcesByRequirements(p);
    machine->increaseRealResourcesByRequirements(p);
  }
  dprintfx(0x20000, "KT: step %s starts on partition %s\n", step->id().c_str(), p->id().c_str());
  return 1;
}

bool wait_for_interfering(cmStep* step) {
  static const char* const who = "void JobStartPreemptCollection::addStartingCMStep(cmStep*)";
  if (step->jobType() != 4 || !step->ktPartition() || step->_interfering_partitions.size() == 0) return false;
  KtObjects& kt = kt_objects();
  cmKtManager* manager = kt.manager.load();
  cmKtPartitionManager* table = kt.partitionTable.load();
  string message = "Step waiting on following partitions to become FREE:\n";
  if (table) {
    SemaphoreGuard g(who, table->lock(), kTableLock, SemaphoreGuard::Write);
    for (int i = 0; i < step->_interfering_partitions.size(); ++i) {
      const string& name = step->_interfering_partitions[i];
      cmKtPartition* q = table->findPartition(name);
      if (!q) continue;
      if (q->state == KT_PARTITION_READY && !q->destroyed && manager) {
        q->reuseWeight = 1;
        q->update_reuse_weights();
        q->destroyPartition(manager->bridge());
      }
      message += name + "\n";
    }
  }
  step->messages(message);
  return true;
}

void step_ended(cmStep* step, bool isVictim, bool reuse, std::string* freedId) {
  static const char* const who = "StartingPosition JobStartPreemptCollection::terminateSuccessEventHandler(cmStep*)";
  if (freedId) freedId->clear();
  if (step->jobType() != 4) return;
  KtObjects& kt = kt_objects();
  cmKtManager* manager = kt.manager.load();
  cmKtPartitionManager* table = kt.partitionTable.load();
  if (!manager || !manager->ketraEnabled || !table) return;
  for (int i = 0; i < step->_interfering_partitions.size(); ++i)
    table->addTerminatingAndAvailablePartition(step->_interfering_partitions[i]);
  cmKtPartition* p = step->ktPartition();
  if (!p) return;
  SemaphoreGuard g(who, table->lock(), kTableLock, SemaphoreGuard::Write);
  if (p->owningStep == step) p->owningStep = nullptr;
  if (reuse && !isVictim && step->stepVars().kt_partition_type() == StepVars::KT_HPC) {
    // Kept booted for a later step; until it is reusable it is planned as ending.
    if (!p->isReusable()) table->addTerminatingAndAvailablePartition(p->id());
    dprintfx(0x20000, "KT: partition %s of step %s kept for reuse\n", p->id().c_str(), step->id().c_str());
    return;
  }
  p->destroyPartition(manager->bridge());
  table->addTerminatingAndAvailablePartition(p->id());
  if (freedId) *freedId = p->id().c_str();
}

}  // namespace jobstart_kt
