// ScheddFairShare: the schedd's fair share table, the CPU seconds its steps used per user
// ("USER_" + owner) and per step group ("GROUP_" + group), each record aged by
// FairShareData::update. A step's CPU seconds (all its machines) are added when it ends.
// The table is kept in the spool ("fair_share": a temporary name, synced, renamed, the
// directory synced), so that it survives the schedd's restart; a file that cannot be read
// is logged and moved into the spool's "bad" directory, and the table starts empty.
//
// Lock order: _save_lock, then the table's lock, then a record's lock (the table's own
// order). Both are leaves for the schedd: taken under its jobs lock, they take nothing of
// the schedd's.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "model/FairShareHashtable.h"
#include "sync/Mutex.h"

class ScheddSpool;
class VtStream;

class ScheddFairShare {
 public:
  static constexpr const char* FILE_NAME = "fair_share";
  // The name under which the table travels (153).
  static constexpr const char* TABLE_NAME = "ScheddFairShareHashtable";
  // The file: this magic and FILE_FORMAT (XDR words), then the table in its routed form,
  // one XDR record.
  static constexpr uint32_t FILE_MAGIC = 0x56544653;   // "VTFS"
  static constexpr int32_t FILE_FORMAT = 1;
  // Largest file read back.
  static constexpr size_t MAX_FILE = 64u << 20;

  // The table of the spool's directory (the spool outlives this object).
  explicit ScheddFairShare(const ScheddSpool& spool);

  // Reads the file into the table: 1 read, 0 there is none (the table is empty), -1 it
  // cannot be read (logged, moved aside; the table is empty).
  int load();
  // Adds cpu_seconds of a step of owner and group at time now (0: the clock's): each record
  // is aged to now first, one that is not there is made. A group or owner that is empty, and
  // a usage that is not above 0, add nothing.
  void add(const std::string& owner, const std::string& group, double cpu_seconds,
           int64_t now = 0);
  // The central manager's orders: RESET empties the table; RESTORE makes it a copy of
  // table's records.
  void reset();
  void restore(FairShareHashtable& table);
  // True when the table changed since it was last saved (or a save failed).
  bool changed() const { return _changed.load(); }
  // Writes the table to the file: 0, or -1 (why in error; the file is as it was and the
  // table stays changed).
  int save(std::string& error);
  // The 153 record's body: the table name, then the table with its records aged to now
  // (0: the clock's). 1, or 0 when the stream fails.
  int route(VtStream& s, int64_t now = 0);

  // The CPU seconds of the record under key as they stand (not aged); -1 without one.
  double cpu(const std::string& key);
  int count() { return _table.count(); }
  FairShareHashtable& table() { return _table; }
  std::string path() const;

 private:
  const ScheddSpool& _spool;
  FairShareHashtable _table{TABLE_NAME};
  std::atomic<bool> _changed{false};
  // One save at a time.
  Mutex _save_lock;
};
