// model/cmFairShare.h: the cluster-wide share sizes of fair share: the processors counted
// so far (each machine's CPUs, added at its startd's first report), the c-nodes of the
// Ketra machine, the CPU seconds that make one used share and the c-node seconds that make
// one used Ketra share. Static, one set per process; changed by the thread that holds
// "serverpath" (a startd report holds it for read, one machine at a time through its local
// queue) or the configuration lock, so the counts take no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>

class cmFairShare {
 public:
  // CPUs of every machine counted so far; nothing subtracts from it.
  static std::atomic<int32_t> number_of_processors;
  // C-nodes of the Ketra machine (0: the central manager has no Ketra model).
  static std::atomic<int32_t> number_of_KT_cnodes;
  // CPU seconds of one used share; the largest double while there are no shares.
  static std::atomic<double> cpu_per_share;
  // C-node seconds of one used Ketra share; the largest double while there are no shares.
  static std::atomic<double> cnode_seconds_per_share;

  // Adds a machine's CPUs, whether fair share is on or not; when it is on, logs the change
  // and recomputes cpu_per_share. label names the caller in the log.
  static void addProcessors(int32_t count, const char* machine, const char* label);
  // Sets the c-node count; a changed count is logged and cnode_seconds_per_share recomputed
  // when fair share is on. The same count changes nothing.
  static void setNumberOfKtCnodes(int32_t count, const char* label);
  // cpu_per_share = processors x FAIR_SHARE_INTERVAL x 1200.0 / FAIR_SHARE_TOTAL_SHARES
  // (the largest double with no shares); a change is logged.
  static void calculateCpuPerShare(const char* label);
  // The same for cnode_seconds_per_share with the c-nodes.
  static void calculateCnodeSecondsPerShare(const char* label);
};
