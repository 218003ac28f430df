/*
 * Measures free bytes or free inodes with statvfs and hands the value to the threshholds of the
 * file system it belongs to. The create functions map a directory to its file system by f_fsid, so
 * directories on one file system share a monitor. The interval timer takes the finished monitors
 * over, checks them once while it is built and again at every period. A check refreshes _status
 * first, then test() builds the description and runs the threshholds.
 */
#include "master/FileSystemMonitor.h"

#include <errno.h>
#include <string.h>

#include <cstdio>

#include "core/ScaledNumber.h"
#include "log/Printer.h"
#include "master/Threshhold.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_FULLDEBUG = D_CONFIG;

// The id is widened first, because shifting a 32-bit value by 32 is undefined. 0x80200000001 is
// logged as 802 and 1.
unsigned fsid_hi(unsigned long id) { return static_cast<unsigned>(static_cast<uint64_t>(id) >> 32); }
unsigned fsid_lo(unsigned long id) { return static_cast<unsigned>(id & 0xffffffffu); }

std::string errtext(int err) {
  // This strerror_r returns the text's address, which need not be buf, so the return value is used
  // and not the buffer.
  char buf[128];
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace

// The first refresh fills f_fsid, by which find_or_create later recognises this file system.
FileSystemMonitor::FileSystemMonitor(const std::string& path) : _dirs{path} { refresh(); }

FileSystemMonitor::~FileSystemMonitor() {
  while (Threshhold* t = _threshholds.delete_first()) delete t;
}

int FileSystemMonitor::refresh() {
  if (_dirs.empty()) return 1;
  return statvfs(_dirs.front().c_str(), &_status) == 0 ? 1 : 0;
}

void FileSystemMonitor::addDir(const std::string& path) {
  for (const std::string& d : _dirs)
    if (d == path) return;
  _dirs.push_back(path);
}

void FileSystemMonitor::addThreshhold(Threshhold* t) { _threshholds.insert_last(t); }

#define VT_EACH_THRESHHOLD(call)                                         \
  do {                                                                   \
    UiList<Threshhold>::cursor_t cur = nullptr;                          \
    while (Threshhold* t = _threshholds.next(cur)) t->call;              \
  } while (0)

void FileSystemMonitor::setLogs(int on) { VT_EACH_THRESHHOLD(setLogs(on)); }
void FileSystemMonitor::setSavelogs(int on) { VT_EACH_THRESHHOLD(setSavelogs(on)); }
void FileSystemMonitor::setSchedd(int on) { VT_EACH_THRESHHOLD(setSchedd(on)); }
void FileSystemMonitor::setStartd(int on) { VT_EACH_THRESHHOLD(setStartd(on)); }
void FileSystemMonitor::setHistory(int on) { VT_EACH_THRESHHOLD(setHistory(on)); }
void FileSystemMonitor::setReservationHistory(int on) {
  VT_EACH_THRESHHOLD(setReservationHistory(on));
}

void FileSystemMonitor::test(int64_t value, const char* unit) {
  // Built by the first test and then kept: a directory is named in the threshholds' messages only
  // if it was added before that test.
  if (_description.empty()) {
    char id[64];
    snprintf(id, sizeof id, "%x %x", fsid_hi(_status.f_fsid), fsid_lo(_status.f_fsid));
    _description = std::string("Filesystem ID = ") + id + "\nDirectory(ies) =";
    for (size_t i = 0; i < _dirs.size(); ++i) _description += (i ? ", " : "") + _dirs[i];
  }
  ScaledNumber n(value);
  n.createUnitLabels(unit);
  dprintfx(D_FULLDEBUG, *unit ? "%s: FileSystemMonitor for %s is %s bytes\n"
                              : "%s: FileSystemMonitor for %s is %s\n",
           "FileSystemMonitor::check", _description.c_str(), n.format().c_str());
  UiList<Threshhold>::cursor_t cur = nullptr;
  while (Threshhold* t = _threshholds.next(cur)) t->check(value, _description);
}

template <class M>
M* FileSystemMonitor::find_or_create(const std::string& path, UiList<FileSystemMonitor>& monitors,
                                     bool inodes) {
  const char* kind = inodes ? "FileSystemInodeMonitor" : "FileSystemSizeMonitor";
  const char* fn = inodes ? "FileSystemInodeMonitor::create" : "FileSystemSizeMonitor::create";
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) {
    dprintfx(D_ALWAYS, "%s: statvfs failed trying to locate a %s for %s.\nError was %s\n",
             fn, kind, path.c_str(), errtext(errno).c_str());
    return nullptr;
  }
  // A total of 0 inodes means the file system sets no limit, so its free count would say nothing
  // about a shortage.
  if (inodes && st.f_files == 0) {
    dprintfx(D_ALWAYS, "Inode monitoring will not be performed on %s because its file system "
             "does not limit the number of inodes.\n", path.c_str());
    return nullptr;
  }
  dprintfx(D_FULLDEBUG, "%s: FileSystem id for %s is %x-%x\n", fn, path.c_str(),
           fsid_hi(st.f_fsid), fsid_lo(st.f_fsid));
  // The list must hold monitors of one kind: the match is by file system id alone, and the
  // static_cast below trusts that the element is an M.
  UiList<FileSystemMonitor>::cursor_t cur = nullptr;
  while (FileSystemMonitor* m = monitors.next(cur)) {
    if (m->fsid() != st.f_fsid) continue;
    m->addDir(path);
    return static_cast<M*>(m);
  }
  dprintfx(D_FULLDEBUG, "%s: creating new %s\n", fn, kind);
  M* m = new M(path);
  monitors.insert_last(m);
  return m;
}

FileSystemSizeMonitor* FileSystemSizeMonitor::create(const std::string& path,
                                                     UiList<FileSystemMonitor>& monitors) {
  return find_or_create<FileSystemSizeMonitor>(path, monitors, false);
}

FileSystemInodeMonitor* FileSystemInodeMonitor::create(const std::string& path,
                                                       UiList<FileSystemMonitor>& monitors) {
  return find_or_create<FileSystemInodeMonitor>(path, monitors, true);
}

void FileSystemSizeMonitor::check() {
  if (!refresh()) {
    dprintfx(D_ALWAYS, "%s: statvfs failed trying to check a FileSystemMonitor for %s.\nError "
             "was %s\n", "FileSystemSizeMonitor::check", _dirs.front().c_str(), errtext(errno).c_str());
    return;
  }
  // Both factors are widened before the product: 4096-byte fragments times 1048576 free blocks is
  // 4294967296, one more than 32 bits hold. A product above INT64_MAX is cut to it, so the signed
  // value never turns negative.
  uint64_t bytes = static_cast<uint64_t>(_status.f_frsize) * static_cast<uint64_t>(_status.f_bfree);
  test(bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes), "B");
}

void FileSystemInodeMonitor::check() {
  if (!refresh()) {
    dprintfx(D_ALWAYS, "%s: statvfs failed trying to check a FileSystemMonitor for %s.\nError "
             "was %s\n", "FileSystemInodeMonitor::check", _dirs.front().c_str(), errtext(errno).c_str());
    return;
  }
  uint64_t n = static_cast<uint64_t>(_status.f_ffree);
  test(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n), "");
}

FileSystemIntervalTimer::FileSystemIntervalTimer(UiList<FileSystemMonitor>& monitors,
                                                 int minutes) {
  // The pointers are copied and the list is not emptied, but from here the timer deletes the
  // monitors; the caller must not.
  UiList<FileSystemMonitor>::cursor_t cur = nullptr;
  while (FileSystemMonitor* m = monitors.next(cur)) _monitors.push_back(m);
  // This first check takes no configuration lock, unlike IntervalAction, so the caller has to hold
  // it for the threshholds' actions.
  work();
  // Computed in 64 bits and capped: 35791 minutes give 2147460000 ms, which fits an int, while
  // 35792 would not.
  int64_t ms = int64_t{minutes} * 60000;
  update_interval(ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
}

FileSystemIntervalTimer::~FileSystemIntervalTimer() {
  // The timer stops before the monitors go, or a running check could use a deleted one.
  stop();
  for (FileSystemMonitor* m : _monitors) delete m;
  _monitors.clear();
}

void FileSystemIntervalTimer::IntervalAction() {
  ConfigReadGuard g("virtual void FileSystemIntervalTimer::IntervalAction()");
  work();
}

void FileSystemIntervalTimer::work() {
  // statvfs can block for long, so other threads may run meanwhile. The token is taken back only
  // if this thread held it.
  int had = Thread::loseControl();
  for (FileSystemMonitor* m : _monitors) m->check();
  if (had) Thread::regainControl();
}

void FileSystemIntervalTimer::destroy() {
  // Disarming comes first so that no new check starts during the wait. The timer must come from
  // new, and nothing may touch it after this call.
  update_interval(0);
  wait_till_inactive();
  delete this;
}

void FileSystemIntervalTimer::destroy(void* timer) {
  static_cast<FileSystemIntervalTimer*>(timer)->destroy();
}
