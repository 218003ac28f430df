/*
 * Writes a save under a temporary name and renames it into place, and opens a restore file by
 * walking its path one directory at a time. openSaveFile fills a FairShareSaveFile with a
 * directory descriptor, a stream and both names; commitSaveFile or discardSaveFile then uses them
 * up, and the destructor discards what was not committed. Creating, renaming and removing all go
 * through that one descriptor, so they act on the same directory even if its path changes
 * meanwhile.
 */
#include "cm/fairshare/FairShareSaveFile.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The components of a path ("" and "." left out); false when one is "..".
bool split_path(const std::string& path, std::vector<std::string>& parts) {
  // "/a//./b" gives "a" and "b"; "/" gives no parts and still returns true, so a caller that needs
  // a name must test for an empty list.
  parts.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return true;
}

// A std::string can hold a NUL, but open() stops at it, so the path checked would differ from the
// path opened.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string errno_text(int e) { return std::string(strerror(e)) + " (errno " + std::to_string(e) + ")"; }

int refuse(std::string& error, const std::string& text) {
  error = text;
  errno = EINVAL;
  return EINVAL;
}

// The reset to -1 keeps a second call from closing a descriptor number that has since been reused.
void close_dir(int& dir_fd) {
  if (dir_fd >= 0) close(dir_fd);
  dir_fd = -1;
}

}  // namespace

FairShareSaveFile::~FairShareSaveFile() { discardSaveFile(*this); }

int openSaveFile(const std::string& savedir, const std::string& savefile, FairShareSaveFile& file,
                 std::string& error) {
  discardSaveFile(file);
  std::vector<std::string> parts;
  if (savedir.empty() || savedir[0] != '/' || has_nul(savedir) || !split_path(savedir, parts))
    return refuse(error, "savedir " + savedir + " is not an absolute path without \"..\"");
  // "/a/" and "/a" both give the prefix "/a/"; "/" gives an empty dir and the prefix "/".
  std::string dir = savedir;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  std::string prefix = dir + "/";
  if (savefile.size() <= prefix.size() || savefile.compare(0, prefix.size(), prefix) != 0)
    return refuse(error, "savefile " + savefile + " is not a file in savedir " + savedir);
  std::string name = savefile.substr(prefix.size());
  if (name.find('/') != std::string::npos || name == "." || name == ".." || has_nul(name))
    return refuse(error, "savefile " + savefile + " is not a file name in savedir " + savedir);

  int dir_fd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    int e = errno;
    error = "cannot open savedir " + savedir + ": " + errno_text(e);
    errno = e;
    return e;
  }
  std::random_device random;
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = "." + name + ".";
    for (int i = 0; i < 8; ++i) temp += letters[random() % (sizeof(letters) - 1)];
    // O_EXCL makes a name already in use fail with EEXIST, which draws new letters; another error
    // ends the attempts.
    int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      int e = errno;
      close(dir_fd);
      error = "cannot create a temporary file in " + savedir + ": " + errno_text(e);
      errno = e;
      return e;
    }
    FILE* stream = fdopen(fd, "w");
    if (!stream) {
      int e = errno;
      close(fd);
      unlinkat(dir_fd, temp.c_str(), 0);
      close(dir_fd);
      error = "cannot open a stream on " + savedir + "/" + temp + ": " + errno_text(e);
      errno = e;
      return e;
    }
    // From here file owns the descriptor and the stream; the failures above had to close them
    // themselves.
    file.dir_fd_ = dir_fd;
    file.stream_ = stream;
    file.name_ = name;
    file.temp_name_ = temp;
    file.path_ = savefile;
    file.temporary_ = prefix + temp;
    return 0;
  }
  close(dir_fd);
  error = "cannot make a temporary file name in " + savedir;
  errno = EEXIST;
  return EEXIST;
}

int commitSaveFile(FairShareSaveFile& file, std::string& error) {
  if (!file.stream_) {
    error = "no save file is open";
    errno = EBADF;
    return EBADF;
  }
  int e = 0;
  const char* step = "";
  // fsync covers only what has reached the kernel, so the stdio buffer is flushed first. The
  // stream is closed whatever happened, and e keeps the first error.
  if (fflush(file.stream_) != 0) {
    e = errno;
    step = "write";
  } else if (fsync(fileno(file.stream_)) != 0) {
    e = errno;
    step = "sync";
  }
  if (fclose(file.stream_) != 0 && e == 0) {
    e = errno;
    step = "close";
  }
  file.stream_ = nullptr;
  if (e == 0 && renameat(file.dir_fd_, file.temp_name_.c_str(), file.dir_fd_, file.name_.c_str()) != 0) {
    e = errno;
    step = "rename";
  }
  if (e != 0) {
    unlinkat(file.dir_fd_, file.temp_name_.c_str(), 0);
    error = std::string("cannot ") + step + " " + file.temporary_ + " as " + file.path_ + ": " + errno_text(e);
  } else {
    // Syncing the file does not cover its new name, which is an entry of the directory.
    fsync(file.dir_fd_);
  }
  close_dir(file.dir_fd_);
  file.temp_name_.clear();
  // Set last, because the calls above may have changed errno; it is 0 after a success.
  errno = e;
  return e;
}

void discardSaveFile(FairShareSaveFile& file) {
  // An open stream marks a temporary file still to be removed. commitSaveFile nulls it, so the
  // destructor unlinks nothing after a commit.
  if (file.stream_) {
    fclose(file.stream_);
    file.stream_ = nullptr;
    if (file.dir_fd_ >= 0 && !file.temp_name_.empty()) unlinkat(file.dir_fd_, file.temp_name_.c_str(), 0);
  }
  file.temp_name_.clear();
  close_dir(file.dir_fd_);
}

FILE* openRestoreFile(const std::string& path, std::string& error) {
  std::vector<std::string> parts;
  if (path.empty() || path[0] != '/' || has_nul(path) || !split_path(path, parts) || parts.empty() ||
      path.back() == '/') {
    refuse(error, "restore file " + path + " is not an absolute path of a file without \"..\"");
    return nullptr;
  }
  // O_NOFOLLOW guards only the last component of a path, so each directory is opened from the one
  // before it. For "/a/b/c" the loop opens "a" and "b", and "c" is opened below.
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); ++i) {
    int next = openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(fd);
    fd = next;
    errno = e;
  }
  if (fd >= 0) {
    int dir = fd;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat then refuses it.
    // The flag is cleared once the file is known to be regular.
    fd = openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int e = errno;
    close(dir);
    errno = e;
  }
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR)
      error = "restore file " + path + " is reached through a symbolic link or a file that is no directory";
    else
      error = "cannot open restore file " + path + ": " + errno_text(e);
    errno = e;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    error = "restore file " + path + " is not a regular file";
    errno = EINVAL;
    return nullptr;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* stream = fdopen(fd, "r");
  if (!stream) {
    int e = errno;
    close(fd);
    error = "cannot open a stream on restore file " + path + ": " + errno_text(e);
    errno = e;
  }
  return stream;
}
