// The System V shared-memory segments of the host, as shmctl lists them (SHM_INFO for the
// highest index, SHM_STAT for each): no shell, no ipcs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct ShmEntry {
  int id = -1;
  uint32_t key = 0;
  unsigned mode = 0;   // permission bits
  uid_t uid = 0;
  uid_t cuid = 0;
  unsigned long nattch = 0;
};

// Every segment the kernel lists now; false with why when the listing itself fails.
bool listShmSegments(std::vector<ShmEntry>& out, std::string& why);
// The segments removal considers: not key 0 (private), not 0xffffffff, not the spared key.
std::vector<ShmEntry> removalCandidates(const std::vector<ShmEntry>& all, uint32_t spared);
