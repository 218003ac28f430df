// StepRecord: the file a startd keeps while one of its steps runs, so that a startd started
// again after a crash finds what still runs of its steps before it serves any order. The
// record names the step's run and its process group; the group leader's start time and the
// boot it ran in tell the step's processes from later ones that were given the same pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

class StepRecord {
 public:
  std::string step_id;
  int32_t dispatch_time = 0;
  pid_t pgid = -1;               // the leader's pid, the group's id
  uint64_t start_ticks = 0;      // the leader's start time (clock ticks after boot)
  std::string boot_id;           // /proc/sys/kernel/random/boot_id of its boot

  // The record's file in dir: "step.<pgid>".
  static std::string path(const std::string& dir, pid_t pgid);
  // Writes the record to a temporary name, syncs it and renames it into place (then syncs
  // the directory): 0, or -1 with err set. Nothing half written is ever taken as a record.
  int write(const std::string& dir, std::string& err) const;
  // Reads one record file (a regular file of this uid, no link followed): 1, or 0 when it
  // is not a whole record.
  static int read(const std::string& path, StepRecord& r);
  // Removes the record of the group; a missing one is no error.
  static void remove(const std::string& dir, pid_t pgid);

  // The process's start time (field 22 of /proc/<pid>/stat) and state letter: false when
  // there is no such process.
  static bool processStart(pid_t pid, uint64_t& ticks, char& state);
  static std::string bootId();
  // The processes of the group that are not zombies.
  static std::vector<pid_t> liveMembers(pid_t pgid);
  // Whether anything of the recorded run still runs: its leader with the recorded start time
  // in this boot, or, once the leader has gone, members of its group (a pid is not given
  // again while a group of that id has members).
  bool stillRuns() const;
  // SIGKILL to the group, then waits at most ms for all of it to end: true when it has.
  bool end(int ms) const;
};
