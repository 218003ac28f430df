// StepOrder: what the schedd tells a startd to run (start order, 250), and StepReport: what
// the startd reports of a step (answer to the start order and to the status order, 252).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/StepRusage.h"

class NetStream;

class StepOrder {
 public:
  // Bounds checked on a read before anything is allocated.
  static constexpr int32_t MAX_ITEMS = 4096;
  static constexpr int32_t MAX_LIMITS = 16;
  static constexpr size_t MAX_TEXT = 65536;
  // Largest script (a job command file is at most 1 MiB).
  static constexpr size_t MAX_SCRIPT = 1u << 20;

  // One setrlimit of the step.
  struct Limit {
    int32_t resource = 0;
    int64_t soft = -1;   // -1: unlimited
    int64_t hard = -1;
  };

  // Reads or writes the fields in the stream's direction: 1, or 0 on failure (a count or a
  // length out of bounds fails the read).
  int route(NetStream& s);

  std::string step_id;
  int32_t uid = -1;
  int32_t gid = -1;
  std::string owner;
  std::string executable;
  std::vector<std::string> arguments;     // argv[1..]
  std::vector<std::string> environment;   // "NAME=value"
  std::string initial_dir;
  std::string input;    // empty: /dev/null
  std::string output;   // empty: /dev/null
  std::string error;    // empty: /dev/null
  std::vector<Limit> limits;
  int32_t wall_clock_limit = 0;   // seconds; 0: none
  // Not empty: the program is this script (run from memory, with its "#!" line);
  // executable is then only the program's name (argv[0]).
  std::string script;
  // The run's dispatch time, which tells two runs of one step apart; 0: not given.
  int32_t dispatch_time = 0;
  // With a script: not empty, the absolute path of the shell that runs it (argv[0] the
  // shell, the script its first argument); empty, the script's "#!" line decides.
  std::string shell;
  std::string job_id;
  // The job's file creation mask, 0 to 0777; -1: none given (files are made 0600).
  int32_t umask = -1;
  // The step's machines in task order, one entry a task (a machine that runs three tasks of
  // the step is named three times, in a row), the first task of the machine this order
  // goes to (its first place in the list) and how many tasks it runs: task processes
  // task .. task + tasks - 1.
  std::vector<std::string> machines;
  int32_t task = 0;
  int32_t tasks = 1;

  // The order to one machine of machines: the list, that machine's first task number and
  // its run of entries there (task 0 and one task when it is not in the list).
  void setMachines(const std::vector<std::string>& list, const std::string& machine);
};

class StepReport {
 public:
  // VACATED: the startd ended the run (a flush) and the step is to run again.
  enum State : int32_t { UNKNOWN = -1, STARTING = 0, RUNNING = 1, COMPLETED = 2,
                         START_FAILED = 3, VACATED = 4 };
  static const char* stateName(int32_t state);
  // First protocol version whose reports carry the rusage.
  static constexpr int RUSAGE_VERSION = 213;

  // The fields in the stream's direction; the rusage only when the other end's protocol
  // version (the sender's on a read) is RUSAGE_VERSION or later, else it reads as zero.
  int route(NetStream& s, int version);

  std::string step_id;
  int32_t state = UNKNOWN;
  int32_t exit_status = -1;   // COMPLETED by exit: its status; else -1
  int32_t signal = 0;         // COMPLETED by a signal: its number; else 0
  std::string reason;
  int32_t dispatch_time = 0;  // of the run reported (its start order's)
  // COMPLETED or VACATED: what the run's processes used on this machine (wait4 of the
  // run's leading process, its reaped tasks included); else zero.
  StepRusage rusage;
};
