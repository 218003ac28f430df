// model/PreemptKeysLog.h: the numbered log of the steps whose preemption count or last
// preemption time (the keys of the victims' tie-break) changed, so that what keeps an order
// of those keys across preemption attempts can drop the changed steps' places. Any thread
// notes a change; the log keeps the last kRing of them and counts them all.
#pragma once

#include <cstdint>
#include <vector>

class cmStep;

namespace preempt_keys {

constexpr uint64_t kRing = 4096;

// Notes a change of the step's keys, made before the call.
void changed(cmStep* step);
// The number of changes noted so far.
uint64_t count();
// Appends to out the steps of the changes numbered from `from` on and sets to the count
// they end at: true; false (out and to untouched) when the log no longer holds them all.
bool since(uint64_t from, std::vector<cmStep*>& out, uint64_t& to);

}  // namespace preempt_keys
