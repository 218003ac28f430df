// RSetUsage: one task set's place under a resource-set requirement; holds one reference
// to the CPU usage that names its CPUs (and the MCMs they lie on).
#pragma once

#include "model/CpuUsage.h"

class RSetUsage {
 public:
  explicit RSetUsage(CpuUsage* usage);   // takes a reference of its own
  ~RSetUsage();
  RSetUsage(const RSetUsage&) = delete;
  RSetUsage& operator=(const RSetUsage&) = delete;

  CpuUsage* cpuUsage() const { return _usage; }
  const BitArray& cpuBArray() const { return _usage->cpuBArray(); }
  const SimpleVector<int32_t>& mcmIds() const { return _usage->mcmIds(); }

 private:
  CpuUsage* _usage;
};

// Deletes every usage of the vector and empties it.
void deleteRSetUsages(SimpleVector<RSetUsage*>& usages);
