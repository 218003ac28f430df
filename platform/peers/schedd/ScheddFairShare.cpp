/*
 * Keeps CPU usage per user and group in a locked hash table and mirrors it in one spool file. load
 * fills the table from that file; add, reset and restore change it and then set _changed; save
 * clears that mark before it encodes the table and replaces the file. route ages the records and
 * writes them to a stream. A record's own lock is taken while the table's lock is held.
 */
#include "peers/schedd/ScheddFairShare.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "core/VtStream.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "peers/schedd/ScheddSpool.h"
#include "sync/Clock.h"

namespace {

const char* const kLabel = "ScheddFairShare";

std::string errtext(int err) {
  char buf[128];
  // This is the GNU strerror_r, whose returned pointer need not be buf, so the result is used and
  // not buf.
  return strerror_r(err, buf, sizeof buf);
}

int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

ScheddFairShare::ScheddFairShare(const ScheddSpool& spool) : _spool(spool) {}

std::string ScheddFairShare::path() const { return _spool.directory() + "/" + FILE_NAME; }

int ScheddFairShare::load() {
  std::string bytes, why;
  const int read = ScheddSpool::readWhole(path(), MAX_FILE, bytes, why);
  // -2 stands for no file, which is no error: load returns 0 and nothing is moved aside.
  const int got = read == 0 ? 1 : read == -2 ? 0 : -1;
  if (got == 0) {
    _table.clear(kLabel);
    return 0;
  }
  if (got > 0) {
    VtStream s(bytes.data(), bytes.size());
    s.decode();
    uint32_t magic = 0;
    int32_t format = 0;
    if (!s.skiprecord() || !s.route(magic) || magic != FILE_MAGIC || !s.route(format)) {
      why = "it is no fair share table";
    } else if (format != FILE_FORMAT) {
      why = "its form " + std::to_string(format) + " is not known";
    } else if (!_table.routeFastPath(s, kLabel)) {
      why = "its records cannot be read";
    } else {
      dprintfx(D_ALWAYS, "Fair share: %d records read from %s.\n", _table.count(), path().c_str());
      _changed = false;
      return 1;
    }
  }
  _table.clear(kLabel);
  _spool.moveAside(FILE_NAME, why);
  dprintfx(D_ALWAYS, "Fair share: the table starts empty.\n");
  // The file is gone: the empty table is the one to keep.
  _changed = true;
  return -1;
}

void ScheddFairShare::add(const std::string& owner, const std::string& group, double cpu_seconds,
                          int64_t now) {
  // Written as a negation so that NaN is refused too, since NaN > 0 is false. A NaN or infinity
  // added once would spoil the record's sum.
  if (!(cpu_seconds > 0) || std::isinf(cpu_seconds)) return;
  if (now == 0) now = static_cast<int64_t>(Clock::now());
  const std::pair<int32_t, const std::string*> names[] = {{FairShare::USER, &owner},
                                                          {FairShare::GROUP, &group}};
  // One write lock spans lookup and insert, so two threads cannot both make the record for a new
  // key.
  _table.writeLock(kLabel);
  for (const auto& [type, name] : names) {
    if (name->empty()) continue;
    string n(name->c_str());
    string key = FairShare::formKey(n, type);
    FairShareData* d = _table.do_find(key);
    if (!d) {
      d = new FairShareData(n, 0, now, type, -1, 0);
      _table.do_insert(key, d, kLabel);
    }
    FairShareData used(n, cpu_seconds, now, type, -1, 0);
    d->writeLock(kLabel);
    // Aging comes before adding, or the new seconds would be decayed with the old. With 100 held
    // since 10000 and 50 added at 12400, the record becomes 100 * decayFactor(2400) + 50.
    d->update(now);
    d->plus(&used);
    d->unlock(kLabel);
  }
  _table.unlock(kLabel);
  // Set after the table has changed: a save that clears the mark in between costs one more save at
  // worst, and no usage is missed.
  _changed = true;
}

void ScheddFairShare::reset() {
  _table.clear(kLabel);
  _changed = true;
}

void ScheddFairShare::restore(FairShareHashtable& from) {
  // A copy of each record, made under the other table's lock, replaces the records.
  std::vector<FairShareData*> copies;
  from.readLock(kLabel);
  for (FairShareHashtable::Records::iterator it = from.records().begin();
       it != from.records().end(); ++it) {
    FairShareData* d = it->value;
    d->readLock(kLabel);
    copies.push_back(new FairShareData(*d));
    d->unlock(kLabel);
  }
  from.unlock(kLabel);
  // The other table's lock is released by now, so the two table locks are never held together.
  _table.writeLock(kLabel);
  _table.do_clear(kLabel);
  for (FairShareData* d : copies) _table.do_insert(d->fs_key, d, kLabel);
  _table.unlock(kLabel);
  _changed = true;
}

double ScheddFairShare::cpu(const std::string& key) {
  _table.readLock(kLabel);
  FairShareData* d = _table.do_find(string(key.c_str()));
  double v = -1;
  if (d) {
    d->readLock(kLabel);
    v = d->fs_cpu;
    d->unlock(kLabel);
  }
  _table.unlock(kLabel);
  return v;
}

int ScheddFairShare::route(VtStream& s, int64_t now) {
  _table.update_all(kLabel, static_cast<time_t>(now));
  string name(TABLE_NAME);
  return s.route(name) && _table.routeFastPath(s, kLabel);
}

int ScheddFairShare::save(std::string& error) {
  // Saves share one temporary name, so two at once would write into each other's file.
  MutexGuard g(_save_lock);
  // A change made while the file is written marks the table changed again.
  bool was = _changed.exchange(false);
  VtStream s;
  s.encode();
  uint32_t magic = FILE_MAGIC;
  int32_t format = FILE_FORMAT;
  if (!s.route(magic) || !s.route(format) || !_table.routeFastPath(s, kLabel) || !s.endofrecord(1)) {
    error = "the table cannot be encoded";
    if (was) _changed = true;
    return -1;
  }
  const std::string final_path = path(), temp = final_path + ".tmp";
  auto fail = [&](const std::string& what, int err, int fd) {
    error = what + ": " + errtext(err);
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    _changed = true;
    return -1;
  };
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("cannot create " + temp, errno, -1);
  const std::vector<char>& b = s.buffer();
  if (write_all(fd, b.data(), b.size()) != 0) return fail("cannot write " + temp, errno, fd);
  // Synced before the rename, so that after a crash the final name does not lead to data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail("cannot sync " + temp, errno, fd);
  // fd is passed on as -1 because a failed close must not be repeated: the number may already
  // belong to another file.
  if (::close(fd) != 0) return fail("cannot close " + temp, errno, -1);
  if (::rename(temp.c_str(), final_path.c_str()) != 0)
    return fail("cannot rename " + temp + " to " + final_path, errno, -1);
  int dir = ::open(_spool.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return 0;
}
