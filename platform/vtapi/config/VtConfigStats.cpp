/*
 * Records what the source files of a configuration look like to stat, and later tells whether they
 * still look the same. collect() takes the facts, isUpToDate() takes them again and compares, and
 * route() carries the record through a stream in either direction. toBytes() and fromBytes() wrap
 * route() around a record in memory.
 */
#include "config/VtConfigStats.h"

#include <sys/stat.h>

#include "config/MasterConfig.h"
#include "core/NetRecordStream.h"
#include "core/string.h"

namespace {

// Returns 1, or 0 on failure. The limit holds both ways: a text that is too long is not sent, and
// a received one is measured before it replaces text.
int route_text(NetStream& s, std::string& text, size_t max) {
  string t(text.c_str(), static_cast<int>(text.size()));
  if (s.encoding() && text.size() > max) return 0;
  if (!s.route(t)) return 0;
  if (s.decoding()) {
    if (static_cast<size_t>(t.length()) > max) return 0;
    text.assign(t.c_str(), t.length());
  }
  return 1;
}

}  // namespace

VtConfigStats::FileStat VtConfigStats::FileStat::of(const std::string& path) {
  FileStat f;
  f.path = path;
  struct stat st;
  // Any failure of stat leaves exists and the other facts at 0, so a path that could not be read
  // then and cannot be read now compares as unchanged.
  if (stat(path.c_str(), &st) != 0) return f;
  f.exists = 1;
  f.device = st.st_dev;
  f.inode = st.st_ino;
  f.size = st.st_size;
  f.mtime_sec = st.st_mtim.tv_sec;
  f.mtime_nsec = st.st_mtim.tv_nsec;
  f.ctime_sec = st.st_ctim.tv_sec;
  f.ctime_nsec = st.st_ctim.tv_nsec;
  return f;
}

bool VtConfigStats::FileStat::operator==(const FileStat& o) const {
  return path == o.path && exists == o.exists && device == o.device && inode == o.inode &&
         size == o.size && mtime_sec == o.mtime_sec && mtime_nsec == o.mtime_nsec &&
         ctime_sec == o.ctime_sec && ctime_nsec == o.ctime_nsec;
}

VtConfigStats VtConfigStats::collect(const MasterConfig& master) {
  VtConfigStats s;
  s._master_file = master.path();
  s._files.push_back(FileStat::of(master.path()));
  // With both source flags set the database wins, and only the master file is recorded.
  if ((master.source_flags() & MasterConfig::SOURCE_FILES) &&
      !(master.source_flags() & MasterConfig::SOURCE_DB))
    s._files.push_back(FileStat::of(master.config_file()));
  return s;
}

int VtConfigStats::isUpToDate(const std::string* database_part_now) const {
  // A record without files proves nothing, so it counts as out of date.
  if (_files.empty()) return 0;
  for (const FileStat& f : _files)
    if (FileStat::of(f.path) != f) return 0;
  if (database_part_now && *database_part_now != _db_part) return 0;
  return 1;
}

bool VtConfigStats::operator==(const VtConfigStats& o) const {
  return _master_file == o._master_file && _files == o._files && _db_part == o._db_part;
}

int VtConfigStats::route(NetStream& s) {
  int version = VERSION;
  if (!s.route(version)) return 0;
  if (s.decoding() && version != VERSION) return 0;
  // Decoding fills a separate object that is moved into place at the very end, so a record that
  // fails midway leaves this object as it was.
  VtConfigStats in;
  VtConfigStats& r = s.decoding() ? in : *this;
  if (!route_text(s, r._master_file, MAX_PATH)) return 0;
  int count = static_cast<int>(r._files.size());
  if (s.encoding() && r._files.size() > MAX_FILES) return 0;
  if (!s.route(count)) return 0;
  if (s.decoding()) {
    // Checked before the resize, so a bad count from the stream cannot ask for a huge allocation.
    if (count < 0 || static_cast<size_t>(count) > MAX_FILES) return 0;
    r._files.resize(count);
  }
  for (FileStat& f : r._files) {
    if (!route_text(s, f.path, MAX_PATH) || !s.route(f.exists) || !s.route(f.device) ||
        !s.route(f.inode) || !s.route(f.size) || !s.route(f.mtime_sec) ||
        !s.route(f.mtime_nsec) || !s.route(f.ctime_sec) || !s.route(f.ctime_nsec))
      return 0;
    if (s.decoding() && f.exists != 0 && f.exists != 1) return 0;
  }
  datum d;
  if (s.encoding()) {
    if (r._db_part.size() > MAX_DB_PART) return 0;
    d.dptr = const_cast<char*>(r._db_part.data());
    d.dsize = static_cast<int>(r._db_part.size());
    return s.route(d);
  }
  if (!s.route(d)) return 0;
  bool ok = d.dsize >= 0 && static_cast<size_t>(d.dsize) <= MAX_DB_PART;
  // The bytes are copied out before datum_free, which runs for an oversized part too.
  if (ok) r._db_part.assign(d.dptr ? d.dptr : "", d.dptr ? d.dsize : 0);
  datum_free(d);
  if (!ok) return 0;
  *this = std::move(in);
  return 1;
}

std::string VtConfigStats::toBytes() const {
  NetRecordStream out;
  // route() is not const because it also decodes, so a copy is encoded. An empty string means
  // failure.
  VtConfigStats copy = *this;
  if (!copy.route(out) || !out.endofrecord(1)) return std::string();
  return std::string(out.buffer().data(), out.buffer().size());
}

int VtConfigStats::fromBytes(const void* data, size_t len) {
  NetRecordStream in(data, len);
  // A record stream must be moved to the start of a record before anything is decoded from it.
  if (!in.skiprecord()) return 0;
  VtConfigStats s;
  if (!s.route(in)) return 0;
  *this = std::move(s);
  return 1;
}
