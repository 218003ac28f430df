// ScheddSpool: the schedd's jobs on disk. One file per job ("job.<number>") and the next job
// number ("next_job_number") in the spool directory, each written to a temporary name,
// synced, renamed and the directory synced, so that a crash leaves either the old file or
// the new one. A file that cannot be read back is moved into the "bad" subdirectory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/UiList.h"

class Job;

// The run of one step as the schedd keeps it: the start order it took, the answers of the
// startds of its machines and the report it owes the central manager.
class SpooledStep {
 public:
  // The step's state here (the model's state codes).
  enum State : int32_t { IDLE = 0, STARTING = 2, RUNNING = 3, COMPLETED = 8, REMOVED = 10,
                         NOT_RUN = 13 };
  // A machine's part of the run.
  enum MachineState : int32_t { ORDERED = 0, STARTED = 1, ENDED = 2, START_FAILED = 3 };
  // Final reports owed to the central manager (their codes); 0 none.
  enum Report : int32_t { NO_REPORT = 0, REMOVED_REPORT = 8, COMPLETED_REPORT = 10,
                          REJECTED_REPORT = 11, VACATED_REPORT = 12 };
  // Terminate order taken while the step ran: -1 none, else its mode (0 remove, 1 to 3 vacate).
  static constexpr int32_t NO_TERMINATE = -1;

  struct Machine {
    std::string name;
    int32_t state = ORDERED;
    int32_t wait_status = 0;   // ENDED: the program's wait status
    // Not stored: orders to its startd under way; its processes were ordered killed.
    int busy = 0;
    bool kill_sent = false;
    // Named down by the central manager: a status order it leaves unanswered ends its part.
    bool down_suspect = false;
    // Its startd answered the last suspend or resume order.
    bool signal_answered = false;
  };

  std::string id;
  int32_t state = IDLE;
  int32_t dispatch_time = 0;
  std::vector<Machine> machines;
  int32_t terminate_mode = NO_TERMINATE;
  // The final report, its completion code (the wait status, COMPLETED_REPORT only) and the
  // machine that could not start the step (REJECTED_REPORT only).
  int32_t report = NO_REPORT;
  int32_t completion_code = 0;
  std::string rejecting_machine;
  // Why the step could not start or was ended; empty otherwise.
  std::string reason;
  // Not stored: the final report is under way.
  bool report_busy = false;
  // Its processes were stopped by a preemption (1) and not yet resumed.
  int32_t suspended = 0;
  // The hold times of the central manager's last flags order: seconds of ended user
  // holds, start of the current user and system hold (0 none).
  int32_t user_hold_total = 0;
  int32_t user_hold_start = 0;
  int32_t system_hold_start = 0;
  // Not stored: when the start order was taken (or the schedd started); the Preempted or
  // Resumed report is due once every machine answered.
  int64_t ordered_at = 0;
  int32_t signal_report = 0;

  // True while the step holds machines (it was ordered to start and has not ended).
  bool active() const { return state == STARTING || state == RUNNING; }
  // True once nothing more happens to the step.
  bool done() const {
    return (state == COMPLETED || state == REMOVED || state == NOT_RUN) && report == NO_REPORT;
  }
};

// One job the schedd holds: the job record with the submission that brought it.
class SpooledJob {
 public:
  SpooledJob() = default;
  ~SpooledJob();
  SpooledJob(const SpooledJob&) = delete;
  SpooledJob& operator=(const SpooledJob&) = delete;

  int32_t number = 0;
  // The owner proven by the submitting connection; the job record's owner is set to it.
  int32_t uid = -1;
  int32_t gid = -1;
  std::string owner;
  // Held with one reference.
  Job* job = nullptr;
  std::string file_name, file_text, monitor_program, monitor_argument, cluster_list, cluster_option;
  // The runs of the steps that were ordered to start, in the order of the orders.
  std::vector<SpooledStep> steps;

  // The run of step id; null when it was never ordered to start.
  SpooledStep* step(const std::string& id);

  // The spool file's bytes (one XDR record) and their reading: 1, or 0 for bytes that
  // are not a job of this form (why in error).
  int encode(std::string& bytes) const;
  int decode(const char* data, size_t len, std::string& error);
};

class ScheddSpool {
 public:
  static constexpr const char* NEXT_NUMBER_FILE = "next_job_number";
  static constexpr const char* BAD_DIRECTORY = "bad";
  // Largest spool file read back.
  static constexpr size_t MAX_FILE = 80u << 20;

  explicit ScheddSpool(std::string dir) : _dir(std::move(dir)) {}

  const std::string& directory() const { return _dir; }
  std::string jobPath(int32_t number) const;

  // The directory must exist and belong to the daemon's uid: 0, or -1 with why in error.
  int check(std::string& error) const;
  // The next job number, read from its file (1 when there is none); -1 when the file is
  // there but unreadable (why in error).
  int32_t readNextNumber(std::string& error) const;
  // Stores the next job number: 0, or -1 (why in error).
  int writeNextNumber(int32_t next, std::string& error) const;
  // Writes the job's file, mode 0600, owned by the job's owner when running as root: 0, or
  // -1 (why in error; nothing is left behind).
  int writeJob(const SpooledJob& job, std::string& error) const;
  // Removes the job's file: 0, or -1.
  int removeJob(int32_t number) const;
  // Reads every job file into jobs (owned by the caller), in no particular order. Left
  // over temporary files are removed; a job file that cannot be read is moved into "bad"
  // and logged. Returns the highest job number found, read or not (0 for none).
  int32_t readAll(UiList<SpooledJob>& jobs) const;

  // Writes bytes to path safely (temporary name, fsync, rename, fsync of the directory),
  // mode 0600, owner uid/gid when they are not -1: 0, or -1.
  static int writeFileSafely(const std::string& dir, const std::string& name,
                             const std::string& bytes, uid_t uid, gid_t gid, std::string& error);

 private:
  void moveAside(const std::string& name, const std::string& why) const;
  std::string _dir;
};
