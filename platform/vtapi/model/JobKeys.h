// JobKeys: the pool of job keys that dispatched steps hold. 65536 keys, all free at the
// start; a key recorded as in use while it is already taken (two steps sent again after
// a restart that claim the same key) is remembered as a duplicate, and its next return
// only drops that duplicate. Every operation takes the table's own lock, so the table
// may be used from any thread (a step's destructor returns its key too).
#pragma once

#include <cstdint>

#include "core/BitArray.h"
#include "sync/Semaphore.h"
#include "core/SimpleVector.h"

class JobKeys {
 public:
  static constexpr int32_t KEY_COUNT = 65536;

  JobKeys();
  JobKeys(const JobKeys&) = delete;
  JobKeys& operator=(const JobKeys&) = delete;

  // The lowest free key, now in use; -1 when every key is taken.
  int32_t createJobKey();
  // Marks the key used. A key outside 0..65535 is refused (0), a key already in use
  // counts once more as a duplicate. 1 when recorded.
  int recordJobKey(int32_t key);
  // Gives the key back: a duplicate is dropped first, else the key becomes free. 0 for
  // a key outside the table or one not in use.
  int returnJobKey(int32_t key);

  int inUse(int32_t key);
  int32_t usedCount();
  int32_t duplicateCount();

 private:
  Semaphore _lock{1, 0, 0};   // "job_keys"
  BitVector _used{KEY_COUNT};
  SimpleVector<int32_t> _duplicates{0, 5};
  int32_t _used_count = 0;
  int32_t _lowest_free = 0;   // no key below it is free
};
