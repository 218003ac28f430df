// The master's file-system monitors and the switches their threshholds turn: logs, save
// logs and accounting of this host's daemons.
#include <sys/stat.h>

#include <algorithm>

#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ScaledNumber.h"
#include "log/Printer.h"
#include "master/DaemonProcess.h"
#include "master/FileSystemMonitor.h"
#include "master/Master.h"
#include "master/MasterCommands.h"
#include "master/Threshhold.h"
#include "sync/Thread.h"

namespace {

constexpr uint64_t D_FULLDEBUG = D_CONFIG;

// One threshold range: bytes for file system size, a plain count for inodes. The two ends may be
// equal, but a pair taken from the configuration has low no greater than high.
struct Bounds {
  int64_t low, high;
};

// "low high" of a bound keyword; a malformed value keeps the keyword's default (logged).
Bounds read_bounds(VtCluster* c, const char* keyword, Bounds fallback) {
  // The pair is taken whole or not at all. A list such as "2000 1000", a single amount, or one
  // amount that does not parse gives the fallback for both ends, so a configured end is not mixed
  // with a default one.
  std::vector<std::string> v = c->get_list(keyword);
  Bounds b{};
  if (v.size() == 2 && ScaledNumber::parse(v[0], b.low) && ScaledNumber::parse(v[1], b.high) &&
      b.low <= b.high)
    return b;
  dprintfx(D_ALWAYS, "%s: the value of %s is not two amounts, the lower first; %lld %lld is "
           "used.\n", "Master::start_fs_monitor", keyword,
           static_cast<long long>(fallback.low), static_cast<long long>(fallback.high));
  return fallback;
}

// For log text only; the inode ranges pass an empty unit because they are counts.
std::string scaled(int64_t v, const char* unit) {
  ScaledNumber n(v);
  n.createUnitLabels(unit);
  return n.format();
}

// One directory kind of the monitor set-up.
struct DirKind {
  std::string dir;
  const char* refusal;     // logged when dir is empty
  const char* init_word;   // "log", "spool", ...
  const char* word;        // "log files", "spool", ...
  // Setter that marks a monitor as watching this kind. Holding it as a member pointer lets one
  // loop serve all kinds, and a monitor shared by several kinds gets one mark from each.
  void (FileSystemMonitor::*flag)(int);
};

}  // namespace

// Builds the monitors anew from the current configuration. Without a cluster it returns before
// touching anything, so the previous timer, drains and accounting holders stay as they were. Past
// that point the old state is let go first, and both remaining ways out must pass accounting_held
// to accountingAfterRebuild.
void Master::start_fs_monitor() {
  static const char* const fn = "void Master::start_fs_monitor()";
  VtCluster* c = VtConfig::this_cluster;
  if (!c) {
    dprintfx(D_ALWAYS, "%s: Filesystem monitor cannot be started because cluster does not "
             "exist\n", fn);
    return;
  }
  if (_fs_timer) {
    // The old monitors go away on a thread of their own; the new ones do not wait.
    if (Thread::start(Thread::default_attrs,
                      static_cast<void (*)(void*)>(&FileSystemIntervalTimer::destroy), _fs_timer,
                      0, "FileSystemIntervalTimer::destroy") < 0)
      dprintfx(D_ALWAYS, "%s: the previous file system monitors cannot be stopped.\n", fn);
    // Cleared here and not by the thread, so that the return for a disabled interval below does
    // not leave a pointer to an object being destroyed elsewhere.
    _fs_timer = nullptr;
  }
  // The drains of the monitors that go away are theirs no more (also when none replace them).
  releaseThreshholdDrains();
  // Accounting the old monitors held off stays off while the new ones check again.
  const bool accounting_held = releaseAccountingHolders();
  // Zero or a negative number turns monitoring off. It is read after the old monitors are let go,
  // so changing the interval to 0 also ends monitoring that was already going on.
  int minutes = c->get_int("FS_INTERVAL");
  if (minutes < 1) {
    dprintfx(D_FULLDEBUG, "%s: Filesystem monitor interval is %d minutes so no monitoring will "
             "occur.\n", fn, minutes);
    // The holder list was emptied above and no new monitor will fill it, so accounting that was
    // held off must be turned on here; nothing later would do it.
    accountingAfterRebuild(accounting_held);
    return;
  }
  // The defaults are staggered so that shrinking space meets them in turn: notify at 1 to 2 GiB,
  // suspend at 500 MiB to 1 GiB, terminate at 100 to 200 MiB. The LL suffix keeps the shifts in 64
  // bits, since 2 << 30 does not fit a 32-bit int. Configured ranges are each checked alone, not
  // against one another.
  Bounds fn_b = read_bounds(c, "FS_NOTIFY", {1LL << 30, 2LL << 30});
  Bounds fs_b = read_bounds(c, "FS_SUSPEND", {500LL << 20, 1LL << 30});
  Bounds ft_b = read_bounds(c, "FS_TERMINATE", {100LL << 20, 200LL << 20});
  Bounds in_b = read_bounds(c, "INODE_NOTIFY", {1000, 2000});
  Bounds is_b = read_bounds(c, "INODE_SUSPEND", {500, 1000});
  Bounds it_b = read_bounds(c, "INODE_TERMINATE", {100, 200});
  dprintfx(D_FULLDEBUG,
           "%s:\n\tNotify Interval = %d minute%s\n\tFilesystem Size Notify range = %s bytes to "
           "%s bytes\n\tFilesystem Size Suspend range = %s bytes to %s bytes \n\tFilesystem "
           "Size Terminate range = %s bytes to %s bytes \n\tInode Size Notify range = %s bytes "
           "to %s bytes\n\tInode Size Suspend range = %s bytes to %s bytes \n\tInode Size "
           "Terminate range = %s bytes to %s bytes \n",
           fn, minutes, minutes == 1 ? "" : "s", scaled(fn_b.low, "B").c_str(),
           scaled(fn_b.high, "B").c_str(), scaled(fs_b.low, "B").c_str(),
           scaled(fs_b.high, "B").c_str(), scaled(ft_b.low, "B").c_str(),
           scaled(ft_b.high, "B").c_str(), scaled(in_b.low, "").c_str(),
           scaled(in_b.high, "").c_str(), scaled(is_b.low, "").c_str(),
           scaled(is_b.high, "").c_str(), scaled(it_b.low, "").c_str(),
           scaled(it_b.high, "").c_str());

  FsSettings set;
  set.log = c->log_directory();
  set.savelogs = c->get_string("SAVELOGS", "");
  set.savelogs_on = savelogsEnabled();
  set.spool = c->spool_directory();
  set.history_file = c->history_file();
  set.reservation_history_file = c->reservation_history_file();
  set.accounting = c->accounting_flags();
  // Without trees, or without a machine stanza for this host, schedd and startd keep the values
  // FsSettings starts with, and the directories that depend on them follow from those.
  if (const StanzaTrees* trees = VtConfig::current()) {
    if (VtConfig* self = trees->find(_host_name, VT_MACHINE_STANZA)) {
      set.schedd = self->get_bool("schedd_runs_here");
      set.startd = self->get_bool("startd_runs_here");
    }
    // The startd keeps its records in EXECUTE, else in its communication directory.
    set.execute = c->get_string("EXECUTE");
    if (set.execute.empty()) set.execute = trees->comm_directory(_host_name);
  }
  std::vector<std::string> dirs = fsMonitorDirectories(set);
  // Whether the kind applies here: an empty directory of a kind that applies is one the
  // configuration does not give (save logs say "empty" either way).
  const bool applies[FS_KINDS] = {true,
                                  false,
                                  set.schedd,
                                  set.startd,
                                  set.schedd && (set.accounting & VtCluster::A_ON),
                                  set.schedd && (set.accounting & VtCluster::A_RES)};
  // The loop below reads this table and applies with the same index, so their rows must stay in
  // the same order. A row moved in one table alone would make an empty directory log the wrong
  // reason.
  DirKind kinds[FS_KINDS] = {
      {dirs[FS_LOG], nullptr, "log", "log files", &FileSystemMonitor::setLogs},
      {dirs[FS_SAVELOGS], "savelogs is empty -- will not monitor\n", "savelogs",
       "savelog files", &FileSystemMonitor::setSavelogs},
      {dirs[FS_SPOOL], "Schedd not running here -- will not monitor spool\n", "spool", "spool",
       &FileSystemMonitor::setSchedd},
      {dirs[FS_EXECUTE], "Startd not running here -- will not monitor execute directory\n",
       "execute", "executable files", &FileSystemMonitor::setStartd},
      {dirs[FS_HISTORY], "Accounting not enabled here -- will not monitor history file\n",
       "history", "history directory", &FileSystemMonitor::setHistory},
      {dirs[FS_RESERVATION_HISTORY],
       "Reservation accounting not enabled here -- will not monitor reservation history "
       "file\n",
       "reservation history", "reservation history directory",
       &FileSystemMonitor::setReservationHistory},
  };
  // Size and inode monitors are collected apart, so that each create call looks for an existing
  // monitor among its own sort and the counts below speak for one sort.
  UiList<FileSystemMonitor> sizes, inodes;
  for (int i = 0; i < FS_KINDS; ++i) {
    DirKind& k = kinds[i];
    if (k.dir.empty()) {
      // Example: with a schedd and A_ON set but no history file, applies is true and the log says
      // the history directory is not set. Without a schedd the refusal text is logged instead. The
      // log kind has no refusal, so it takes the second message.
      if (!applies[i] && k.refusal)
        dprintfx(D_FULLDEBUG, "%s", k.refusal);
      else
        dprintfx(D_FULLDEBUG, "The %s directory is not set -- will not monitor\n", k.init_word);
      continue;
    }
    dprintfx(D_FULLDEBUG, "Initializing file system monitor for %s directory: %s\n",
             k.init_word, k.dir.c_str());
    // An unchanged count after create means that it returned a monitor already in the list. Such a
    // monitor has its threshholds from the earlier kind; adding them again would make each of them
    // act twice. Its flag is still set, so it knows that it stands for this kind too.
    int before = sizes.count;
    if (FileSystemMonitor* m = FileSystemSizeMonitor::create(k.dir, sizes)) {
      if (sizes.count == before) {
        dprintfx(D_FULLDEBUG, "Found existing filesystem object for %s\n", k.word);
      } else {
        m->addThreshhold(new TerminateThreshhold("File System Size", "B", ft_b.low, ft_b.high, this));
        m->addThreshhold(new SuspendThreshhold("File System Size", "B", fs_b.low, fs_b.high, this));
        m->addThreshhold(new NotifyThreshhold("File System Size", "B", fn_b.low, fn_b.high, this));
        dprintfx(D_FULLDEBUG, "Create filesystem object for %s\n", k.word);
      }
      (m->*k.flag)(1);
    }
    // The count is taken afresh for the inode list, so whether the size monitor was new or found
    // has no bearing on the inode threshholds.
    before = inodes.count;
    if (FileSystemMonitor* m = FileSystemInodeMonitor::create(k.dir, inodes)) {
      if (inodes.count == before) {
        dprintfx(D_FULLDEBUG, "Found existing inode object for %s\n", k.word);
      } else {
        m->addThreshhold(new TerminateThreshhold("Available Inodes", "", it_b.low, it_b.high, this));
        m->addThreshhold(new SuspendThreshhold("Available Inodes", "", is_b.low, is_b.high, this));
        m->addThreshhold(new NotifyThreshhold("Available Inodes", "", in_b.low, in_b.high, this));
        dprintfx(D_FULLDEBUG, "Create inode object for %s\n", k.word);
      }
      (m->*k.flag)(1);
    }
  }
  while (FileSystemMonitor* m = inodes.delete_first()) sizes.insert_last(m);
  // By now sizes holds the inode monitors as well, moved over one by one, so a single timer with
  // one interval serves both sorts.
  _fs_timer = new FileSystemIntervalTimer(sizes, minutes);
  sizes.destroy();
  // Done last, so that a holder registered by a new monitor up to this point keeps accounting off
  // without an on and off in between.
  accountingAfterRebuild(accounting_held);
}

// Keeps the trailing slash: "/var/history" gives "/var/" and "/history" gives "/". A bare
// "history" gives ".", the working directory. An empty path stays empty, which the monitor set-up
// takes as not set.
std::string Master::directoryPart(const std::string& path) {
  if (path.empty()) return std::string();
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// Decides from the settings alone, without reading the configuration. The result has one entry for
// each kind, indexed by the FS_ constants, and an entry left empty means that the kind is not
// monitored.
std::vector<std::string> Master::fsMonitorDirectories(const FsSettings& s) {
  std::vector<std::string> d(FS_KINDS);
  d[FS_LOG] = s.log;
  if (s.savelogs_on) d[FS_SAVELOGS] = s.savelogs;
  if (s.schedd) d[FS_SPOOL] = s.spool;
  if (s.startd) d[FS_EXECUTE] = s.execute;
  if (s.schedd && (s.accounting & VtCluster::A_ON)) d[FS_HISTORY] = directoryPart(s.history_file);
  // The two accounting flags are tested separately, so reservation history can be monitored while
  // ordinary history is not, and the other way round.
  if (s.schedd && (s.accounting & VtCluster::A_RES))
    d[FS_RESERVATION_HISTORY] = directoryPart(s.reservation_history_file);
  return d;
}

void Master::queueSwitch(int slot, int code, int on) {
  queueToSlot(slot, new BinaryControlCommand(code, on));
}

// Returns the master's previous print state as 1 or 0, and 1 when there is no printer. The daemons
// are sent the switch even if the master's own state already matches, since theirs may differ.
int Master::enableLogs(int on) {
  if (!_no_daemons)
    for (int slot : {STARTD, SCHEDD, CM}) queueSwitch(slot, 111, on);
  Printer* p = Printer::defPrinter();
  if (!p) return 1;
  bool was = p->printEnabled();
  if (was && !on) {
    // The notice has to be written and flushed before printing is disabled, or it would be lost.
    // Resuming goes the other way round: printing is enabled first, then the message is logged.
    dprintfx(D_ALWAYS, "Logs being turned off\n\n--------------------\n\n");
    p->flushPrint();
    p->disablePrint();
  } else if (!was && on) {
    p->enablePrint();
    dprintfx(D_ALWAYS, "++++++++++++++++++++\n\nResuming logs\n");
  }
  return was ? 1 : 0;
}

// The daemons are told even when no cluster is configured, but the master's own setting then stays
// unchanged.
void Master::enableSavelogs(int on) {
  if (!_no_daemons)
    for (int slot : {STARTD, SCHEDD, CM}) queueSwitch(slot, 112, on);
  if (!VtConfig::this_cluster) return;
  dprintfx(D_ALWAYS, on ? "Request received to resume save logs\n"
                        : "Request received to disable save logs\n");
  // Decides whether the next parameter read monitors the save-log directory.
  _savelogs_enabled = on != 0;
}

void Master::enableAccounting(int on) {
  if (!_no_daemons) queueSwitch(SCHEDD, 113, on);
}

// Registers holder as a reason to keep accounting off. The pointer serves as an identity and is
// compared, not followed. A repeated call adds no second entry, so one accountingOnFor undoes it,
// though the off command is queued again. The lock covers the list alone and is released before
// queueing.
bool Master::accountingOffFor(const void* holder) {
  if (_no_daemons) return false;
  {
    MutexGuard g(_drain_lock);
    auto& h = _accounting_holders;
    if (std::find(h.begin(), h.end(), holder) == h.end()) h.push_back(holder);
  }
  enableAccounting(0);
  return true;
}

// Turns accounting on when the last holder lets go. With holders A and B, releasing A returns
// false and accounting stays off; releasing B empties the list and queues the switch. A holder
// that is not listed changes nothing, so a monitor whose entry a rebuild has cleared cannot turn
// accounting on.
bool Master::accountingOnFor(const void* holder) {
  if (_no_daemons) return false;
  {
    MutexGuard g(_drain_lock);
    auto& h = _accounting_holders;
    auto it = std::find(h.begin(), h.end(), holder);
    if (it == h.end()) return false;
    h.erase(it);
    if (!h.empty()) return false;
  }
  enableAccounting(1);
  return true;
}

size_t Master::accountingHolders() {
  MutexGuard g(_drain_lock);
  return _accounting_holders.size();
}

// Looks and clears under one lock, so no holder can be added between the two and be dropped
// unnoticed. It sends no command: the caller must carry the result to accountingAfterRebuild.
bool Master::releaseAccountingHolders() {
  MutexGuard g(_drain_lock);
  bool held = !_accounting_holders.empty();
  _accounting_holders.clear();
  return held;
}

// The off switch went to the schedd process that has ended, so while a holder remains it is queued
// again for the new one.
void Master::daemonRestarted(int slot) {
  if (slot != SCHEDD || accountingHolders() == 0 || shuttingDown()) return;
  dprintfx(D_ALWAYS, "The schedd started again while its history directory is short of space: "
           "its accounting is turned off.\n");
  enableAccounting(0);
}

// Acts when accounting was held before the rebuild and nobody holds it now. If it was not held, no
// command is sent; if a new monitor holds it, that monitor's own release turns it on.
void Master::accountingAfterRebuild(bool held) {
  if (!held || accountingHolders() > 0 || _no_daemons) return;
  dprintfx(D_ALWAYS, "The file system monitors are built again: the accounting they turned off "
           "is turned on.\n");
  enableAccounting(1);
}

// Unlike ordinary accounting, this keeps no list of holders: the latest call decides.
void Master::enableReservationAccounting(int on) {
  if (!_no_daemons) queueSwitch(SCHEDD, 145, on);
}
