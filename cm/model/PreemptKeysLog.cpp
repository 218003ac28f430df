// The log of the changes of the steps' preemption keys: a ring under one mutex.
#include "cm/model/PreemptKeysLog.h"

#include <atomic>
#include <mutex>

#include "cm/model/cmStep.h"

namespace preempt_keys {
namespace {

std::mutex ring_lock;
cmStep* ring[kRing];
// The number of changes noted; written under ring_lock, read without it by count().
std::atomic<uint64_t> changes{0};

}  // namespace

void changed(cmStep* step) {
  std::lock_guard<std::mutex> hold(ring_lock);
  const uint64_t n = changes.load(std::memory_order_relaxed);
  ring[n % kRing] = step;
  changes.store(n + 1, std::memory_order_release);
}

uint64_t count() { return changes.load(std::memory_order_acquire); }

bool since(uint64_t from, std::vector<cmStep*>& out, uint64_t& to) {
  std::lock_guard<std::mutex> hold(ring_lock);
  const uint64_t n = changes.load(std::memory_order_relaxed);
  if (from > n || n - from > kRing) return false;
  for (uint64_t i = from; i < n; ++i) out.push_back(ring[i % kRing]);
  to = n;
  return true;
}

}  // namespace preempt_keys
