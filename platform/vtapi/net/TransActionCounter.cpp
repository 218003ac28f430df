#include "net/TransActionCounter.h"

TransActionCounter* (*TransActionCounter::_machineCounterFcn)(Machine*) = nullptr;

void TransActionCounter::incrData(countType kind) {
  if (kind < 0 || kind >= NUM_COUNTS) return;
  MutexGuard g(_lock);
  ++_counts[kind];
}

int32_t TransActionCounter::getData(countType kind) const {
  if (kind < 0 || kind >= NUM_COUNTS) return 0;
  MutexGuard g(_lock);
  return _counts[kind];
}

void TransActionCounter::accumData(const TransActionCounter& other) {
  if (&other == this) return;
  int32_t add[NUM_COUNTS];
  {
    MutexGuard g(other._lock);
    for (int i = 0; i < NUM_COUNTS; ++i) add[i] = other._counts[i];
  }
  MutexGuard g(_lock);
  for (int i = 0; i < NUM_COUNTS; ++i) _counts[i] += add[i];
}
