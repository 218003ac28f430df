// model/cmFairShare.h: the cluster-wide share sizes of fair share: the processors counted
// so far (each machine's CPUs, added at its startd's first report) and the CPU seconds that
// make one used share. Static, one set per process; changed by the thread that holds
// "serverpath" (a startd report holds it for read, one machine at a time through its local
// queue) or the configuration lock, so the counts take no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>

class cmFairShare {
 public:
  // CPUs of every machine counted so far; nothing subtracts from it.
  static std::atomic<int32_t> number_of_processors;
  // CPU seconds of one used share; the largest double while there are no shares.
  static std::atomic<double> cpu_per_share;

  // Adds a machine's CPUs, whether fair share is on or not; when it is on, logs the change
  // and recomputes cpu_per_share. label names the caller in the log.
  static void addProcessors(int32_t count, const char* machine, const char* label);
  // cpu_per_share = processors x FAIR_SHARE_INTERVAL x 1200.0 / FAIR_SHARE_TOTAL_SHARES
  // (the largest double with no shares); a change is logged.
  static void calculateCpuPerShare(const char* label);
};
