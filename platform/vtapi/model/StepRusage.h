// StepRusage: the resource use of a step's processes as the startd measures it (wait4 of
// each task process, the children's getrusage), carried in the step report and kept in the
// accounting history.
#pragma once

#include <cstdint>

struct rusage;
class NetStream;

struct StepRusage {
  // Bound of every count on a read: no process set measures more.
  static constexpr int64_t MAX_VALUE = INT64_C(1) << 53;

  int64_t user_usec = 0;    // user CPU time, microseconds
  int64_t system_usec = 0;  // system CPU time, microseconds
  int64_t maxrss_kb = 0;    // largest resident set, kilobytes
  int64_t minflt = 0;       // page faults served without I/O
  int64_t majflt = 0;       // page faults that needed I/O
  int64_t inblock = 0;      // block input operations
  int64_t oublock = 0;      // block output operations
  int64_t nvcsw = 0;        // voluntary context switches
  int64_t nivcsw = 0;       // involuntary context switches

  // The fields of one getrusage/wait4 result (negative values read as 0).
  static StepRusage fromRusage(const struct rusage& ru);

  // Adds another measure (another process, another machine): sums, and the larger maxrss.
  void add(const StepRusage& other);

  // User plus system CPU time in seconds.
  double cpuSeconds() const;

  // Nine 64-bit integers in the order above. 1, or 0 on failure: a write refuses a record
  // that is not valid(); a read fails on a value below 0 or above MAX_VALUE and leaves the
  // record all zero.
  int route(NetStream& s);

  // 1 when every field lies within 0..MAX_VALUE.
  bool valid() const;

  bool operator==(const StepRusage& o) const;
  bool operator!=(const StepRusage& o) const { return !(*this == o); }
};
