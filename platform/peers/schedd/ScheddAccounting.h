// ScheddAccounting: the schedd's job accounting. While job accounting is on (ACCT holds A_ON,
// and the master has not switched it off with 113), each ended run of a step (completed,
// removed, vacated or rejected) adds one record to the history file (HISTORY); with A_DETAIL
// the record carries the run's measured rusage too.
// A record that cannot be written is logged with the file and the system's reason; the
// schedd runs on.
#pragma once

#include <cstdint>
#include <string>

#include "model/HistoryRecord.h"

class SpooledJob;
class SpooledStep;
class VtCluster;

class ScheddAccounting {
 public:
  // The history file of cluster c and whether its records carry the rusage (A_DETAIL),
  // taken at each read of the configuration (under its lock); null: no history file.
  static void configure(const VtCluster* c);

  // The record of the ended run of a step of job: usage is the measure of all its
  // machines, completion the time it ended. A job command file without job_name gives the
  // job's id as the name; an owner's group that is not known here gives its number.
  static HistoryRecord record(const SpooledJob& job, const SpooledStep& run,
                              const StepRusage& usage, int64_t completion);

  // A run's end: its record is appended to the history file when job accounting is on
  // (on: the schedd's switch, which starts as ACCT and follows the master's 113). 1
  // appended, 0 accounting off or no history file, -1 the append failed (logged). Takes
  // only a leaf lock: it is called under the schedd's jobs lock.
  static int stepEnded(bool on, const SpooledJob& job, const SpooledStep& run,
                       const StepRusage& usage);

  // Whether the records carry the rusage (tests).
  static bool detail();
};
