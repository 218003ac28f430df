/*
 * Hands out job keys from a bitmap, lowest free key first, and keeps a list of the extra claims on
 * keys recorded more than once. The range check needs no lock; the bitmap, the duplicates, the
 * count and the search start change together under the write lock.
 */
#include "model/JobKeys.h"

#include "log/Printer.h"

namespace {
constexpr const char* kLockName = "job_keys";
bool valid(int32_t key) { return key >= 0 && key < JobKeys::KEY_COUNT; }
}  // namespace

JobKeys::JobKeys() {}

int32_t JobKeys::createJobKey() {
  SemaphoreGuard g(__PRETTY_FUNCTION__, _lock, kLockName, SemaphoreGuard::Write);
  for (int32_t k = _lowest_free; k < KEY_COUNT; ++k) {
    if (!_used.test(k)) {
      _used.set(k);
      ++_used_count;
      // Every key up to k is now taken, so the next search may start at k + 1.
      _lowest_free = k + 1;
      return k;
    }
  }
  _lowest_free = KEY_COUNT;
  dprintfx(D_ALWAYS, "%s: all %d job keys are in use.\n", dprintf_command(), KEY_COUNT);
  return -1;
}

int JobKeys::recordJobKey(int32_t key) {
  if (!valid(key)) return 0;
  SemaphoreGuard g(__PRETTY_FUNCTION__, _lock, kLockName, SemaphoreGuard::Write);
  if (_used.test(key)) {
    _duplicates.insert(key);
    return 1;
  }
  // _lowest_free may stay as it is: it is only a lower bound, and createJobKey skips used keys.
  _used.set(key);
  ++_used_count;
  return 1;
}

int JobKeys::returnJobKey(int32_t key) {
  if (!valid(key)) return 0;
  SemaphoreGuard g(__PRETTY_FUNCTION__, _lock, kLockName, SemaphoreGuard::Write);
  int at = _duplicates.locate(key, 0);
  // With key 5 recorded twice, the first return drops the duplicate and the second frees the key.
  if (at >= 0) {
    _duplicates.fast_remove(at);
    return 1;
  }
  if (!_used.test(key)) return 0;
  _used.clear(key);
  --_used_count;
  if (key < _lowest_free) _lowest_free = key;
  return 1;
}

int JobKeys::inUse(int32_t key) {
  if (!valid(key)) return 0;
  SemaphoreGuard g(__PRETTY_FUNCTION__, _lock, kLockName, SemaphoreGuard::Read);
  return _used.test(key);
}

int32_t JobKeys::usedCount() {
  SemaphoreGuard g(__PRETTY_FUNCTION__, _lock, kLockName, SemaphoreGuard::Read);
  return _used_count;
}

int32_t JobKeys::duplicateCount() {
  SemaphoreGuard g(__PRETTY_FUNCTION__, _lock, kLockName, SemaphoreGuard::Read);
  return _duplicates.size();
}
