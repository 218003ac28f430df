/*
 * Finds a host's running master by asking the kernel which process holds a conflicting lock on the
 * lock file, then confirms that holder by the name of its executable. The pid comes from the lock
 * itself, not from the file's contents, so a file left behind by a dead master does not count.
 * updateSignal gives the signal to send to the pid found.
 */
#include "configurator/MasterSignal.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configurator/ConfiguratorOptions.h"

std::string executableName(pid_t pid) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char target[PATH_MAX];
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return std::string();
  std::string path(target, static_cast<size_t>(n));
  // The kernel adds this suffix once the running binary has been unlinked or replaced; uncut,
  // "Vantrel_master (deleted)" would fail the name check.
  const std::string deleted = " (deleted)";
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

pid_t findMasterPid(const std::string& comm_dir, std::string& why) {
  why.clear();
  if (comm_dir.empty()) {
    why = "no communication directory is configured for this host";
    return 0;
  }
  const std::string path = comm_dir + "/Vantrel_master.lock";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + strerror(errno);
    return 0;
  }
  struct flock who {};
  // F_GETLK takes no lock. It tests a write lock over the whole file (length 0 runs to the end)
  // and reports a conflicting holder, or F_UNLCK.
  who.l_type = F_WRLCK;
  who.l_whence = SEEK_SET;
  who.l_start = 0;
  who.l_len = 0;
  int rc = fcntl(fd, F_GETLK, &who);
  // Kept now because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    why = path + ": " + strerror(err);
    return 0;
  }
  if (who.l_type == F_UNLCK || who.l_pid <= 0) {
    why = path + " is held by no process";
    return 0;
  }
  const std::string exe = executableName(who.l_pid);
  if (exe != "Vantrel_master") {
    why = path + " is held by pid " + std::to_string(who.l_pid) + ", which runs " +
          (exe.empty() ? std::string("an unknown program") : exe) + ", not Vantrel_master";
    return 0;
  }
  return who.l_pid;
}

int updateSignal(int update_op) {
  switch (update_op) {
    case ConfiguratorOptions::OP_RECYCLE: return SIGINT;
    case ConfiguratorOptions::OP_RECONFIG: return SIGHUP;
    case ConfiguratorOptions::OP_STOP: return SIGTERM;
    default: return 0;
  }
}
