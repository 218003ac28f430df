// Loading a machine from the bridge: the first load builds it (with its precomputed
// topology in full mode), later loads refresh it, and a machine the bridge reports changed
// is wiped and built again.
#include <cstdlib>

#include "cm/ketra/cmKtManager.h"
#include "log/Printer.h"

namespace {

int codeOf(int rc) { return rc == 0 ? 0 : (rc < 0 ? -rc : rc); }

}  // namespace

int cmKtManager::initializeKt() {
  // Under the manager lock: the pass and a query may both find Ketra not active. The table
  // is filled once; the library stays loaded, so a later initialisation finds it filled and
  // no reader ever sees it change.
  const char* who = "int cmKtManager::initializeKt()";
  vt_lock_write(who, _lock, "kt_manager.lock");
  int rc = 0;
  if (!_bridge.loaded()) {
    KtBridgeOps ops;
    std::string error;
    if (ops.load(bridgeLibrary.c_str(), error)) {
      _bridge = ops;
    } else {
      dprintfx(D_ALWAYS, "KT: ERROR - %s\n", error.c_str());
      rc = 1;
    }
  }
  ketraActive = rc == 0;
  vt_unlock(who, _lock, "kt_manager.lock");
  return rc;
}

int cmKtManager::loadResources(cmKtMachine* machine, int mode) {
  dprintfx(D_CONFIG, "KT: cmKtManager::loadResources() start\n");
  if (!ketraEnabled) {
    dprintfx(D_CONFIG, "KT: cmKtManager::loadResources() - exiting since ktSupported() returns false\n");
    return KT_RC_NOT_ENABLED;
  }
  if (!ketraActive) {
    dprintfx(D_CONFIG, "KT: cmKtManager::loadResources() - Ketra is not active\n");
    if (initializeKt() != 0) return KT_RC_BRIDGE_INIT_FAILED;
    dprintfx(D_CONFIG, "KT: cmKtManager::loadResources() - successfully loaded Ketra libraries\n");
  }
  rm_KT_t* handle = nullptr;
  const int got = _bridge.rm_get_KT_p(&handle);
  if (got != 0 || handle == nullptr) {
    dprintfx(D_ALWAYS, "KT: ERROR - rm_get_KT failed (rc=%d)\n", got);
    ketraActive = false;   // the next load initialises the bridge again
    return KT_RC_FAILED;
  }
  dprintfx(D_NEGOTIATE, "KT: BRIDGE API - read of KT data from DB completed. Now populating CM data.\n");
  int rc;
  if (machine->initialized) {
    rc = updateResources(handle, machine, mode);
    if (rc == KT_RC_CHANGED) {
      dprintfx(D_ALWAYS, "KT: cmKtManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
      wipeResources(machine);
      rc = initResources(handle, machine, mode);
    }
  } else {
    dprintfx(D_NEGOTIATE, "KT: cmKtManager::loadResources() - resources not initialized; invoking initResources()\n");
    rc = initResources(handle, machine, mode);
  }
  if (free_KT(handle) != 0) rc = KT_RC_FAILED;
  else if (rc == KT_RC_OK) dprintfx(D_CONFIG, "KT: cmKtManager::loadResources() - end successfully\n");
  return rc;
}

int cmKtManager::initResources(rm_KT_t* handle, cmKtMachine* machine, int mode) {
  dprintfx(D_ALWAYS, "KT: cmKtManager::initResources() - starting initialization of KT resources\n");
  const char* ip = getenv("ZRVS_SERVER_IP");
  dprintfx(D_CONFIG, "KT: ZRVS_SERVER_IP=%s\n", ip ? ip : "<NULL>");
  // A failed build leaves the machine empty (nothing half-built stays), so the next load
  // starts over.
  int rc = kt_read_identity(_bridge, handle, *machine) != 0 ? KT_RC_FAILED
                                                             : kt_init_machine(_bridge, handle, *machine, mode);
  if (rc != KT_RC_OK) {
    dprintfx(D_ALWAYS, "KT: ERROR initializing KT Machine resources (rc=%d)\n", rc);
    if (machine->initialized || machine->bpList.count() != 0) machine->wipeResources();
    return KT_RC_FAILED;
  }
  rc = updateResources(handle, machine, mode);
  if (rc == KT_RC_OK)
    dprintfx(D_ALWAYS, "KT: cmKtManager::initResources() - initialization of KT resources completed successfully\n");
  return rc;
}

int cmKtManager::updateResources(rm_KT_t* handle, cmKtMachine* machine, int mode) {
  dprintfx(D_CONFIG, "KT: cmKtManager::updateResources() - start\n");
  KtMachineValues v;
  auto need = [&](const KtBPValues& b) {
    cmKtBP* bp = machine->findBP(b.id.c_str());
    return bp == nullptr || bp->rereadsNodeCards(b, mode);
  };
  int rc = kt_read_machine(_bridge, handle, v, need) != 0 ? KT_RC_FAILED : machine->updateResources(v, mode);
  if (rc != KT_RC_OK) dprintfx(D_ALWAYS, "KT: ERROR updating KT Machine resources (rc=%d)\n", rc);
  else dprintfx(D_CONFIG, "KT: cmKtManager::updateResources() - end successfully\n");
  return rc;
}

int cmKtManager::free_KT(rm_KT_t* handle) {
  const int rc = codeOf(_bridge.rm_free_KT_p(handle));
  if (rc != 0) {
    dprintfx(D_ALWAYS, "KT: ERROR - rm_free_KT failed (rc=%d)\n", rc);
    return 1;
  }
  return 0;
}

int cmKtManager::cleanPartitionData(cmKtMachine* machine) {
  machine->cleanPartitionData();
  return 0;
}
