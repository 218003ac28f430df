/*
 * Keeps one CPU set alive for several holders by a count under a mutex. A new object starts at 0,
 * so its creator takes a reference before any release.
 */
#include "model/CpuUsage.h"

#include "log/VtAssert.h"

CpuUsage::CpuUsage(const BitArray& cpus) : _cpus(cpus), _mcm_ids(0, 2) {}

CpuUsage::~CpuUsage() = default;

void CpuUsage::addMcmIds(const SimpleVector<int32_t>& ids) {
  for (int i = 0; i < ids.size(); ++i) _mcm_ids.insert(ids[i]);
}

int CpuUsage::get_ref(const char*) {
  MutexGuard g(_lock);
  return ++_count;
}

int CpuUsage::rel_ref(const char*) {
  int n;
  {
    // The guard must end with this block, because the mutex is a member of the object deleted
    // below.
    MutexGuard g(_lock);
    n = --_count;
  }
  VT_ASSERT(n >= 0, "CpuUsage reference count below zero");
  if (n == 0) delete this;
  return n;
}

int CpuUsage::display_ref() {
  MutexGuard g(_lock);
  return _count;
}

void releaseCpuUsages(SimpleVector<CpuUsage*>& usages, const char* label) {
  for (int i = 0; i < usages.size(); ++i)
    if (usages[i]) usages[i]->rel_ref(label);
  usages.clear();
}
