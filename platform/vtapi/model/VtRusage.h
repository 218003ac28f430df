// VtRusage: the resource usage of a process (of a step's starter, of the step itself) as
// the job query answer carries it: user and system time, then fourteen counters in the
// order of getrusage's struct (max rss, shared, unshared data and stack size, minor and
// major faults, swaps, blocks in and out, messages sent and received, signals, voluntary
// and involuntary context switches).
#pragma once

#include <sys/resource.h>

#include <cstdint>

class NetStream;

struct VtRusage {
  static constexpr int COUNTERS = 14;
  int32_t utime_sec = 0, utime_usec = 0, stime_sec = 0, stime_usec = 0;
  int64_t counters[COUNTERS] = {};

  // From getrusage's record.
  static VtRusage from(const struct rusage& r);
  // User plus system time in seconds.
  double cpuSeconds() const;
  // The plain form: four XDR ints, then fourteen hypers. A read refuses a negative time or
  // microseconds of a million or more, leaving the record unchanged.
  int route(NetStream& s);
  bool operator==(const VtRusage& o) const;
};
