// The log of the changes of the steps' preemption keys: a ring under one mutex.
#include "cm/model/PreemptKeysLog.h"

#include <mutex>

#include "cm/model/cmStep.h"

namespace preempt_keys {
namespace {

std::mutex ring_lock;
cmStep* ring[kRing];

}  // namespace

void changed(cmStep* step) {
  std::lock_guard<std::mutex> hold(ring_lock);
  const uint64_t n = cmStep::preempt_keys_changes.load(std::memory_order_relaxed);
  ring[n % kRing] = step;
  cmStep::preempt_keys_changes.store(n + 1, std::memory_order_release);
}

uint64_t count() { return cmStep::preempt_keys_changes.load(std::memory_order_acquire); }

bool since(uint64_t from, std::vector<cmStep*>& out, uint64_t& to) {
  std::lock_guard<std::mutex> hold(ring_lock);
  const uint64_t n = cmStep::preempt_keys_changes.load(std::memory_order_relaxed);
  if (from > n || n - from > kRing) return false;
  for (uint64_t i = from; i < n; ++i) out.push_back(ring[i % kRing]);
  to = n;
  return true;
}

}  // namespace preempt_keys
