// HistoryRecord: the accounting record of one ended step, one text line of the history file
// (docs/accounting.md), with its one writer and its one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/StepRusage.h"

struct HistoryRecord {
  // The line form written; a reader takes this version and refuses any other.
  static constexpr int VERSION = 1;
  // Longest line read or written, its newline included.
  static constexpr size_t MAX_LINE = 64 * 1024;

  std::string job_id;      // "host.N"
  std::string step_id;     // "host.N.M"
  std::string job_name;
  std::string owner;
  std::string group;       // the Vantrel group
  std::string unix_group;
  std::string job_class;
  std::string account;
  int64_t queue_time = 0;       // submission, seconds since the epoch
  int64_t dispatch_time = 0;    // 0: never dispatched
  int64_t completion_time = 0;
  std::vector<std::string> hosts;  // allocated machines, each once, in allocation order
  double cpu_seconds = 0;           // user + system of every machine
  // The wait status of the step's end as W* decode it (waitStatus below); -1: unknown.
  int32_t exit_status = -1;
  // The measured use; written with detail only.
  bool has_rusage = false;
  StepRusage rusage;

  // The wait status of an exit by exit code (signal 0) or by a signal.
  static int32_t waitStatus(int32_t exit_code, int32_t signal);

  bool operator==(const HistoryRecord& o) const;
};

// A text field of the history line form appended to out: '\\', '|', ',', newline and return
// escaped by a backslash, other control bytes as \xHH. Other lines of that form use it too.
void escapeHistoryField(std::string& out, const std::string& v);

// The record's line, newline included; the rusage fields only with detail.
std::string formatHistoryLine(const HistoryRecord& r, bool detail);

// Reads one line (without its newline) into r: true, or false with why naming the fault.
bool parseHistoryLine(const std::string& line, HistoryRecord& r, std::string& why);

// Appends one record to the history file: opened O_RDWR|O_APPEND|O_CREAT|O_NOFOLLOW, 0600,
// the line written in one write call. A tail left unterminated by an earlier failed write is
// cut off first (a whole record without its newline is kept; a tail that is no record's
// start refuses the append, the file untouched). 0, or -1 with error naming the file and
// the errno text; a short write is taken back and reported.
int appendHistoryRecord(const std::string& path, const HistoryRecord& r, bool detail,
                        std::string& error);

// Reading: each record in file order goes to each (which returns false to stop, and the
// read then succeeds). A line that cannot be read fails the read with error "<name>:<line>:
// <why>". A last line without its newline (a write that was cut short) is skipped and named
// in warnings. 0 on success, -1 on failure.
using HistoryRecordFn = std::function<bool(const HistoryRecord&)>;
int readHistoryFile(const std::string& path, const HistoryRecordFn& each, std::string& error,
                    std::vector<std::string>* warnings = nullptr);
// The same over bytes in memory, name standing for the file in the texts.
int readHistoryBuffer(const char* data, size_t size, const std::string& name,
                      const HistoryRecordFn& each, std::string& error,
                      std::vector<std::string>* warnings = nullptr);
