// MachineProbe: what the kernel shows of this machine's processors and memory (the CPUs
// this process may run on, the NUMA nodes as MCMs, the cores with their hardware threads,
// /proc/meminfo with its swap, the hardware name `uname -m` gives), or a simulated machine
// of a given size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class MachineProbe {
 public:
  struct Group {
    int32_t id = 0;
    std::vector<int> cpus;
  };

  // Reads the kernel's view. A part it cannot read falls back to one MCM holding every CPU
  // and one core per CPU.
  void probe();
  // A simulated machine: cpus CPUs (0 keeps the probed ones), split evenly into mcms MCMs
  // (0: one), one core per CPU; memory in MiB (0 keeps the probed value).
  void override(int cpus, int mcms, int64_t memory_mb);

  std::vector<int> cpus;
  std::vector<Group> mcms;
  std::vector<Group> cores;
  int64_t memory_mb = 0;
  int64_t free_memory_mb = 0;
  int64_t swap_kb = 0;   // SwapTotal
  std::string arch;      // uname's machine, "x86_64"; empty when uname fails

  // Free KiB of the file system holding path, for an unprivileged user; 0 when it cannot
  // be read.
  static int64_t freeKb(const std::string& path);
};
