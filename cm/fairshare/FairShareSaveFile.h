// The files of the fair share SAVE and RESTORE orders, opened safely for the daemon.
//
// A save goes to a temporary file made in the save directory (O_CREAT|O_EXCL|O_NOFOLLOW,
// mode 0600) and is renamed onto its name only when it was written whole, so a failed save
// leaves no file behind and no existing file is written through. The save directory must
// be an absolute path without a ".." component; the save file must be that directory
// (trailing "/" aside), "/" and a name without "/". A restore file must be named by an
// absolute path without a ".." component or a symbolic link on the way, and be a regular
// file.
#pragma once

#include <cstdio>
#include <string>

class FairShareSaveFile {
 public:
  FairShareSaveFile() = default;
  // A file that was not committed is closed and removed.
  ~FairShareSaveFile();
  FairShareSaveFile(const FairShareSaveFile&) = delete;
  FairShareSaveFile& operator=(const FairShareSaveFile&) = delete;

  // The stream to write the save to (null when not open).
  FILE* stream() const { return stream_; }
  // The save file's name (savefile) and the temporary file's path.
  const std::string& path() const { return path_; }
  const std::string& temporary() const { return temporary_; }

 private:
  friend int openSaveFile(const std::string&, const std::string&, FairShareSaveFile&, std::string&);
  friend int commitSaveFile(FairShareSaveFile&, std::string&);
  friend void discardSaveFile(FairShareSaveFile&);
  int dir_fd_ = -1;          // the save directory
  FILE* stream_ = nullptr;
  std::string name_;         // the file's name in the directory
  std::string temp_name_;    // the temporary file's name in the directory
  std::string path_;
  std::string temporary_;
};

// Checks savedir and savefile and opens a new temporary file for file. 0 when open; else
// an errno value (EINVAL for a refused name) with error naming the fault, file closed.
int openSaveFile(const std::string& savedir, const std::string& savefile, FairShareSaveFile& file,
                 std::string& error);
// Flushes and syncs the temporary file and renames it onto the save file. 0 when done;
// else the errno value with error naming the fault, and the temporary file removed.
int commitSaveFile(FairShareSaveFile& file, std::string& error);
// Closes and removes the temporary file (nothing for a file that is not open).
void discardSaveFile(FairShareSaveFile& file);

// Opens a restore file for reading. Null, with errno set and error naming the fault, for a
// refused path, a symbolic link on the way, a file that is not a regular file or a failed
// open.
FILE* openRestoreFile(const std::string& path, std::string& error);
