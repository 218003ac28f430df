// CpuUsage: the CPUs one task set uses on one machine and the MCMs they lie on. Shared by
// solutions, machine allocations and steps through its reference count.
#pragma once

#include <cstdint>

#include "core/BitArray.h"
#include "sync/Mutex.h"
#include "core/SimpleVector.h"

class CpuUsage {
 public:
  explicit CpuUsage(const BitArray& cpus = BitArray());
  CpuUsage(const CpuUsage&) = delete;
  CpuUsage& operator=(const CpuUsage&) = delete;

  BitArray& cpuBArray() { return _cpus; }
  const BitArray& cpuBArray() const { return _cpus; }
  const SimpleVector<int32_t>& mcmIds() const { return _mcm_ids; }
  void addMcmIds(const SimpleVector<int32_t>& ids);
  void addMcmId(int32_t id) { _mcm_ids.insert(id); }

  // Counted under the usage's lock. rel_ref deletes the usage at 0; below 0 is fatal.
  int get_ref(const char* label = nullptr);
  int rel_ref(const char* label = nullptr);
  int display_ref();

 private:
  ~CpuUsage();

  BitArray _cpus;
  SimpleVector<int32_t> _mcm_ids;
  int32_t _count = 0;
  Mutex _lock;
};

// Releases every usage of the vector and empties it.
void releaseCpuUsages(SimpleVector<CpuUsage*>& usages, const char* label);
