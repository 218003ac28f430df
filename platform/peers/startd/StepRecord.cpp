/*
 * Keeps a small text file for the process group of a running step and answers, from /proc, whether
 * anything of that group is still alive. write() builds the text and puts it in place by a rename,
 * read() refuses what does not parse in full, and remove() drops the file. stillRuns() accepts a
 * live leader if the boot id and its start ticks agree, and end() asks stillRuns() before it
 * signals the group. The start ticks must therefore come from processStart() while the recorded
 * leader exists.
 */
#include "peers/startd/StepRecord.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "peers/startd/StepOrder.h"

namespace {

// read() compares this with the whole first line, so a changed number makes it refuse the records
// already on disk.
const char* const MAGIC = "vantrel-step-record 1";

// The whole of a small file; false when it cannot be read.
bool slurp(int fd, std::string& out, size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // Checked after the append, so on failure out can hold up to one buffer more than limit.
    if (out.size() > limit) return false;
  }
}

// The fields of /proc/<pid>/stat after the command's closing parenthesis (state first).
bool statFields(pid_t pid, std::vector<std::string>& fields) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  bool ok = slurp(fd, text, 8192);
  ::close(fd);
  // The command may itself hold spaces and parentheses, so the last ')' is taken: "12 (a) b) S 1
  // 12" leaves S, 1, 12.
  size_t at = text.rfind(')');
  if (!ok || at == std::string::npos) return false;
  fields.clear();
  size_t i = at + 1;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  // fields[0] is field 3 (state), fields[2] field 5 (process group), fields[19] field 22.
  return fields.size() >= 20;
}

bool writeAll(int fd, const std::string& text) {
  for (size_t off = 0; off < text.size();) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string StepRecord::path(const std::string& dir, pid_t pgid) {
  return dir + "/step." + std::to_string(pgid);
}

int StepRecord::write(const std::string& dir, std::string& err) const {
  // A crash of the startd leaves what the kernel has of the file; a crash of the machine
  // ends the steps as well (and the boot id tells its records apart): no sync is needed.
  std::string final_path = path(dir, pgid);
  std::string tmp = final_path + ".tmp";
  // The step id comes last and without a newline, so read() can take the rest of the file as the
  // id.
  std::string text = std::string(MAGIC) + "\n" + std::to_string(pgid) + " " +
                     std::to_string(start_ticks) + " " + std::to_string(dispatch_time) + "\n" +
                     boot_id + "\n" + step_id;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = tmp + ": " + strerror(errno);
    return -1;
  }
  bool ok = writeAll(fd, text);
  int wr_err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    wr_err = errno;
  }
  // A failed write skips the rename, so an earlier record under this name stays as it was.
  if (!ok || ::rename(tmp.c_str(), final_path.c_str()) != 0) {
    err = final_path + ": " + strerror(ok ? errno : wr_err);
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int StepRecord::read(const std::string& file, StepRecord& r) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  std::string text;
  // The checks are made on the open descriptor, so the file checked is the file read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            slurp(fd, text, StepOrder::MAX_TEXT + 256);
  ::close(fd);
  if (!ok) return 0;
  size_t l1 = text.find('\n');
  // A missing newline carries npos through to l3, so one test covers the three searches.
  size_t l2 = l1 == std::string::npos ? l1 : text.find('\n', l1 + 1);
  size_t l3 = l2 == std::string::npos ? l2 : text.find('\n', l2 + 1);
  if (l3 == std::string::npos || text.compare(0, l1, MAGIC) != 0) return 0;
  long long pgid = 0, dispatch = 0;
  unsigned long long ticks = 0;
  std::string nums = text.substr(l1 + 1, l2 - l1 - 1);
  char extra = 0;
  // The %c catches trailing text: "12 5 0x" converts four items and is refused. A pgid of 1 is
  // refused too, as kill(-1) would signal far more than one group.
  if (sscanf(nums.c_str(), "%lld %llu %lld%c", &pgid, &ticks, &dispatch, &extra) != 3 ||
      pgid <= 1 || pgid > INT32_MAX || dispatch < INT32_MIN || dispatch > INT32_MAX)
    return 0;
  r.pgid = static_cast<pid_t>(pgid);
  r.start_ticks = ticks;
  r.dispatch_time = static_cast<int32_t>(dispatch);
  r.boot_id = text.substr(l2 + 1, l3 - l2 - 1);
  r.step_id = text.substr(l3 + 1);
  // An empty id gives 0 with r already filled, so callers must go by the result.
  return r.step_id.empty() ? 0 : 1;
}

void StepRecord::remove(const std::string& dir, pid_t pgid) {
  if (!dir.empty() && pgid > 0) ::unlink(path(dir, pgid).c_str());
}

bool StepRecord::processStart(pid_t pid, uint64_t& ticks, char& state) {
  std::vector<std::string> f;
  if (pid <= 0 || !statFields(pid, f)) return false;
  state = f[0].empty() ? '?' : f[0][0];
  // Field 22 sits at index 19, since index 0 holds field 3.
  ticks = strtoull(f[19].c_str(), nullptr, 10);
  return true;
}

std::string StepRecord::bootId() {
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  slurp(fd, text, 256);
  ::close(fd);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<pid_t> StepRecord::liveMembers(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    std::vector<std::string> f;
    if (!statFields(static_cast<pid_t>(pid), f)) continue;
    if (f[0] != "Z" && f[0] != "X" && atol(f[2].c_str()) == pgid)
      out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

bool StepRecord::stillRuns() const {
  if (pgid <= 1 || boot_id != bootId()) return false;
  uint64_t ticks = 0;
  char state = 0;
  if (processStart(pgid, ticks, state)) {
    // Another process of that pid: the step's group had ended before the pid was given again.
    if (ticks != start_ticks) return false;
    if (state != 'Z' && state != 'X') return true;
  }
  // The leader is a zombie or gone here, but processes it started may still run in the group.
  return !liveMembers(pgid).empty();
}

bool StepRecord::end(int ms) const {
  // Without this check the signal could reach a later group that was given the same id.
  if (!stillRuns()) return true;
  ::kill(-pgid, SIGKILL);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // What is left of a killed group is reaped by whoever inherited it: a zombie runs nothing.
    if (liveMembers(pgid).empty()) return true;
    // Tested after the members are, so ms = 0 still gets one look at the group after the kill.
    if (std::chrono::steady_clock::now() >= until) return false;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    ::kill(-pgid, SIGKILL);   // a member forked meanwhile
  }
}
