// ScheddSpool: the schedd's jobs on disk. One file per job ("job.<number>") and the next job
// number ("next_job_number") in the spool directory, each written to a temporary name,
// synced, renamed and the directory synced, so that a crash leaves either the old file or
// the new one. A file that cannot be read back is moved into the "bad" subdirectory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "util/UiList.h"

class Job;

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
