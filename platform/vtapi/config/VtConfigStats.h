// VtConfigStats: what a configuration was read from, and when the sources last changed.
// It names the master configuration file and carries the change facts of each source file
// (the master file and the cluster configuration file: device, inode, size, modification
// and status-change times) and, for a database source, an opaque part that the database
// glue fills (its change times, compared byte for byte). The configurator stores it in
// the segment beside the buffers; isUpToDate compares it with the sources now.
//
// Routed form (the segment and transaction 13): a record field list in this order:
//   int version (1); string master file; int file count (at most MAX_FILES); per file:
//   string path, int exists, uint64 device, uint64 inode, int64 size, int64 mtime seconds,
//   int64 mtime nanoseconds, int64 ctime seconds, int64 ctime nanoseconds;
//   datum database part (at most MAX_DB_PART bytes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/NetStream.h"

class MasterConfig;

class VtConfigStats {
 public:
  static constexpr int VERSION = 1;
  static constexpr size_t MAX_FILES = 16;
  static constexpr size_t MAX_PATH = 4096;
  static constexpr size_t MAX_DB_PART = 4096;

  // Change facts of one source file, as stat(2) gives them (exists 0: no such file).
  struct FileStat {
    std::string path;
    int exists = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;

    // Stats the path now.
    static FileStat of(const std::string& path);
    bool operator==(const FileStat& o) const;
    bool operator!=(const FileStat& o) const { return !(*this == o); }
  };

  VtConfigStats() = default;

  // The statistics of the sources named by a master record now: the master file and, for
  // the file source, the cluster configuration file. The database part stays empty.
  static VtConfigStats collect(const MasterConfig& master);

  const std::string& masterFile() const { return _master_file; }
  const std::vector<FileStat>& files() const { return _files; }
  const std::string& databasePart() const { return _db_part; }
  // The database glue's change facts (bytes of its own form; at most MAX_DB_PART).
  void setDatabasePart(const std::string& part) { _db_part = part; }
  void setMasterFile(const std::string& path) { _master_file = path; }
  void addFile(const FileStat& f) { _files.push_back(f); }

  // Nonzero when every source file named here still has the facts stored, and, when
  // database_part_now is given, the database part equals it. Without it the database part
  // is not compared (a reader that has no database connection). Costs one stat per file.
  int isUpToDate(const std::string* database_part_now = nullptr) const;

  bool operator==(const VtConfigStats& o) const;
  bool operator!=(const VtConfigStats& o) const { return !(*this == o); }

  // Routes the record in the stream's direction: 1, or 0 when a field fails or a bound is
  // exceeded (then the object is left empty).
  int route(NetStream& s);
  // The routed form as one XDR record in memory, and back (bounded; 0 on a fault).
  std::string toBytes() const;
  int fromBytes(const void* data, size_t len);

 private:
  std::string _master_file;
  std::vector<FileStat> _files;
  std::string _db_part;
};
