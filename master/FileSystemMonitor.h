// FileSystemMonitor: the free space (FileSystemSizeMonitor) or the free inodes
// (FileSystemInodeMonitor) of one file system that holds some of the system's directories,
// tested against its threshholds at every check. FileSystemIntervalTimer checks a set of
// monitors when it is built and then every interval.
#pragma once

#include <sys/statvfs.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sync/IntervalTimer.h"
#include "util/UiList.h"

class Threshhold;

class FileSystemMonitor {
 public:
  explicit FileSystemMonitor(const std::string& path);
  virtual ~FileSystemMonitor();
  FileSystemMonitor(const FileSystemMonitor&) = delete;
  FileSystemMonitor& operator=(const FileSystemMonitor&) = delete;

  // Measures the file system and tests every threshhold, in the order they were added.
  virtual void check() = 0;
  // statvfs of the first directory: 1, or 0 (errno set).
  int refresh();
  void addDir(const std::string& path);
  // Owned by the monitor from here.
  void addThreshhold(Threshhold* t);
  void setLogs(int on);
  void setSavelogs(int on);
  void setSchedd(int on);
  void setStartd(int on);
  void setHistory(int on);
  void setReservationHistory(int on);

  const std::vector<std::string>& directories() const { return _dirs; }
  const std::string& description() const { return _description; }
  unsigned long fsid() const { return _status.f_fsid; }
  UiList<Threshhold>& threshholds() { return _threshholds; }

 protected:
  // The description and the threshhold tests for one measured value.
  void test(int64_t value, const char* unit);
  // The monitor of path's file system in monitors (path added to it), or a new one
  // appended by make; null when the file system cannot be examined.
  template <class M>
  static M* find_or_create(const std::string& path, UiList<FileSystemMonitor>& monitors,
                           bool inodes);

  std::vector<std::string> _dirs;
  UiList<Threshhold> _threshholds;
  std::string _description;
  struct statvfs _status {};
};

class FileSystemSizeMonitor : public FileSystemMonitor {
 public:
  using FileSystemMonitor::FileSystemMonitor;
  static FileSystemSizeMonitor* create(const std::string& path,
                                       UiList<FileSystemMonitor>& monitors);
  // Free bytes: the fragment size times the free blocks, in 64 bits.
  void check() override;
};

class FileSystemInodeMonitor : public FileSystemMonitor {
 public:
  using FileSystemMonitor::FileSystemMonitor;
  // Null also for a file system that does not limit its inodes.
  static FileSystemInodeMonitor* create(const std::string& path,
                                        UiList<FileSystemMonitor>& monitors);
  void check() override;
};

// Owns its monitors. Built with the period in minutes: checks at once, then every period.
class FileSystemIntervalTimer : public IntervalTimer {
 public:
  FileSystemIntervalTimer(UiList<FileSystemMonitor>& monitors, int minutes);
  ~FileSystemIntervalTimer() override;
  // A later check, under the configuration lock for read (the threshholds' actions read
  // the administrators and the daemon set).
  void IntervalAction() override;
  // Checks every monitor without the run-control token.
  void work();
  // Disarms, waits for a running check and deletes the timer; the thread body form takes
  // the timer as its argument.
  void destroy();
  static void destroy(void* timer);
  int count() const { return static_cast<int>(_monitors.size()); }
  FileSystemMonitor* monitor(int i) const { return _monitors[static_cast<size_t>(i)]; }

 private:
  std::vector<FileSystemMonitor*> _monitors;
};
