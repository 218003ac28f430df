// vt_qndl-checkpoint: the checkpoint program the master runs, as the step's owner, for a
// checkpoint order: vt_qndl-checkpoint <process group> <checkpoint file> [-k].
// It writes into the checkpoint file what it can read of the group's processes (for each:
// pid, parent, state, name, working directory and command line from /proc), through a
// temporary file renamed over it, so a checkpoint file is always whole; the file's
// directory is made (mode 0700) when missing. With -k the group is killed once the file is
// written. Exit status: 0 written; 1 bad arguments; 2 no process of the group can be read;
// 3 the file cannot be written. Every failure says why on standard error.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const char* const kName = "vt_qndl-checkpoint";

bool read_all(const std::string& path, std::string& out) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  close(fd);
  return true;
}

struct Proc {
  long pid = 0, ppid = 0;
  char state = '?';
  std::string name, cwd, cmdline;
};

// The processes whose process group is group.
std::vector<Proc> group_processes(long group) {
  std::vector<Proc> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end) continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat;
    if (!read_all(base + "/stat", stat)) continue;
    // The name is in parentheses and may hold blanks: the fields follow the last ')'.
    size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren < open_paren) continue;
    Proc p;
    p.pid = pid;
    p.name = stat.substr(open_paren + 1, close_paren - open_paren - 1);
    long pgrp = -1;
    if (sscanf(stat.c_str() + close_paren + 1, " %c %ld %ld", &p.state, &p.ppid, &pgrp) != 3 || pgrp != group)
      continue;
    if (read_all(base + "/cmdline", p.cmdline))
      for (char& c : p.cmdline)
        if (c == '\0') c = ' ';
    while (!p.cmdline.empty() && p.cmdline.back() == ' ') p.cmdline.pop_back();
    char link[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), link, sizeof link - 1);
    if (n > 0) p.cwd.assign(link, static_cast<size_t>(n));
    out.push_back(p);
  }
  closedir(d);
  return out;
}

int fail(int code, const std::string& why) {
  fprintf(stderr, "%s: %s\n", kName, why.c_str());
  return code;
}

// Writes text to path through a temporary file in its directory: empty, or why not.
std::string write_whole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "cannot write " + path + ": " + strerror(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = "cannot write " + path + ": " + strerror(errno);
      close(fd);
      unlink(tmp.c_str());
      return why;
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = "cannot write " + path + ": " + strerror(errno);
    unlink(tmp.c_str());
    return why;
  }
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  bool kill_after = argc == 4 && strcmp(argv[3], "-k") == 0;
  if (argc != 3 && !kill_after)
    return fail(1, std::string("usage: ") + kName + " <process group> <checkpoint file> [-k]");
  char* end = nullptr;
  long group = strtol(argv[1], &end, 10);
  if (!*argv[1] || *end || group <= 1) return fail(1, std::string("\"") + argv[1] + "\" is not a process group.");
  std::string file = argv[2];
  if (file.empty() || file.back() == '/') return fail(1, "no checkpoint file is named.");
  std::vector<Proc> procs = group_processes(group);
  if (procs.empty()) return fail(2, "no process of process group " + std::to_string(group) + " can be read.");
  size_t slash = file.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    std::string dir = file.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(3, "cannot make the directory " + dir + ": " + strerror(errno));
  }
  std::string text = std::string(kName) + " 1\nprocess group " + std::to_string(group) + "\ntime " +
                     std::to_string(static_cast<long long>(time(nullptr))) + "\nprocesses " +
                     std::to_string(procs.size()) + "\n";
  for (const Proc& p : procs)
    text += "pid " + std::to_string(p.pid) + " ppid " + std::to_string(p.ppid) + " state " + p.state +
            " name " + p.name + "\n  cwd " + p.cwd + "\n  cmdline " + p.cmdline + "\n";
  std::string why = write_whole(file, text);
  if (!why.empty()) return fail(3, why);
  if (kill_after && kill(static_cast<pid_t>(-group), SIGKILL) != 0)
    return fail(3, "the checkpoint is written, but process group " + std::to_string(group) +
                       " cannot be killed: " + strerror(errno));
  return 0;
}
