/*
 * Copies the kernel's table of shared-memory segments and narrows it to those that may be removed.
 * The list is a snapshot, so a caller has to check a segment again before acting on it.
 */
#include "configurator/ShmListing.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool listShmSegments(std::vector<ShmEntry>& out, std::string& why) {
  out.clear();
  struct shm_info info;
  int max = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
  if (max < 0) {
    why = std::string("shmctl(SHM_INFO): ") + strerror(errno);
    return false;
  }
  // The bound is inclusive: max is the highest index in use, not a count.
  for (int index = 0; index <= max; ++index) {
    struct shmid_ds ds;
    int id = shmctl(index, SHM_STAT, &ds);
    if (id < 0) continue;   // a free slot, or one this process may not read
    ShmEntry e;
    e.id = id;
    e.key = static_cast<uint32_t>(ds.shm_perm.__key);
    e.mode = ds.shm_perm.mode & 0777;
    e.uid = ds.shm_perm.uid;
    e.cuid = ds.shm_perm.cuid;
    e.nattch = ds.shm_nattch;
    out.push_back(e);
  }
  return true;
}

std::vector<ShmEntry> removalCandidates(const std::vector<ShmEntry>& all, uint32_t spared) {
  std::vector<ShmEntry> out;
  for (const ShmEntry& e : all)
    if (e.key != 0 && e.key != 0xffffffffu && e.key != spared) out.push_back(e);
  return out;
}
