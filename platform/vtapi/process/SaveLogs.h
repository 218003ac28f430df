// SaveLogs: with the save-logs switch on, a daemon's log that its size limit rotated
// ("<log>.old") is moved into the save-logs directory as "<log name>.<machine>.<time>".
// A log that cannot be saved there stays "<log>.old"; the first such failure of a
// configuration (or since the switch was last turned on) is reported once: the master of
// the own machine gets a DisableSavelog order (121).
#pragma once

#include <ctime>
#include <functional>
#include <string>

class SaveLogs {
 public:
  // The settings of a configuration (SAVELOGS, SAVELOGS_ENABLED) and the machine whose
  // name the saved logs carry; a failure may be reported again.
  static void configure(const std::string& directory, bool enabled, const std::string& machine);
  // The master's switch (112); turning it on lets a failure be reported again.
  static void setEnabled(bool on);
  static bool enabled();
  static std::string directory();

  // The printer's rotation hook: hands the previous log to the saving thread, which moves
  // it when the switch is on and a directory is set.
  static void rotated(const std::string& old_path);
  // Moves old_path into the directory now, on the calling thread: 1 saved (the path
  // written to saved), 0 nothing to do (switch off or no directory), -1 it could not be
  // written there (old_path stays; the reason in why).
  static int save(const std::string& old_path, std::string& saved, std::string& why);

  // "<log name>.<machine>.<YYYYMMDD.HHMMSS>" for the log whose previous file is old_path.
  static std::string savedName(const std::string& old_path, const std::string& machine,
                               time_t when);

  // Sends the failure report; the default queues 121 to the master of the own machine
  // and answers whether it was queued. Tests install their own.
  using Reporter = std::function<bool()>;
  static void setReporter(Reporter r);
  // Waits until the saving thread has handled every rotation handed to it so far (tests).
  static void drain();
};
