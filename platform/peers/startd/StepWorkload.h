// StepWorkload: what a step's process group uses now, summed over its processes from
// procfs: CPU time from /proc/<pid>/stat (the process's own and that of the children it has
// reaped), memory from /proc/<pid>/status (VmRSS, VmHWM, VmSize, VmPeak, HugetlbPages).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

struct StepWorkload {
  int processes = 0;
  int64_t cpu_ticks = 0;          // utime + stime + cutime + cstime, clock ticks
  int64_t elapsed_ticks = 0;      // since the group's leader started; 0 when it is gone
  int64_t rss_kb = 0, hwm_kb = 0, vsize_kb = 0, vpeak_kb = 0, hugetlb_kb = 0;

  // Sums the processes of group pgid (zombies count with their CPU time): false when none
  // was found.
  bool measure(pid_t pgid);

  // One process's line of /proc/<pid>/stat: its group, CPU ticks and start time.
  static bool parseStat(const std::string& text, pid_t& pgrp, int64_t& cpu_ticks,
                        int64_t& start_ticks);
  // Adds the memory lines of one /proc/<pid>/status text.
  void addStatus(const std::string& text);
  // CPU milliseconds, and percent of one CPU over the elapsed time (0 without it).
  int64_t cpuMs() const;
  int64_t cpuPercent() const;
};
