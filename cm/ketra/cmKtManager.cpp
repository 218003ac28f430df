/*
 * Names the manager's two locks and wraps a machine's wipe in start and end log lines; it takes no
 * lock and needs a non-null machine.
 */
#include "cm/ketra/cmKtManager.h"

#include "log/Printer.h"

cmKtManager::cmKtManager()
    : _lock(LockRank::Unranked, "kt_manager.lock"), _jobCountLock(LockRank::Unranked, "kt_job_count_lock") {}

int cmKtManager::wipeResources(cmKtMachine* machine) {
  const char* sig = "KtManager::return_codes cmKtManager::wipeResources(cmKtMachine*)";
  dprintfx(D_ALWAYS, "KT: %s: wipeResources() start\n", sig);
  machine->wipeResources();
  dprintfx(D_ALWAYS, "KT: %s: wipeResources() end\n", sig);
  return 0;
}
