#include "peers/startd/StepWorkload.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

namespace {

// A small procfs file whole; false when it cannot be read or is longer than limit.
bool read_small(const std::string& path, std::string& out, size_t limit = 16384) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

int64_t ticks_per_second() {
  static const long t = sysconf(_SC_CLK_TCK);
  return t > 0 ? t : 100;
}

// Clock ticks since boot, from /proc/uptime; 0 when it cannot be read.
int64_t uptime_ticks() {
  std::string text;
  if (!read_small("/proc/uptime", text, 256)) return 0;
  double s = strtod(text.c_str(), nullptr);
  return s > 0 ? static_cast<int64_t>(s * static_cast<double>(ticks_per_second())) : 0;
}

int64_t field_kb(const std::string& text, const char* name) {
  size_t at = 0;
  size_t len = strlen(name);
  while ((at = text.find(name, at)) != std::string::npos) {
    if ((at == 0 || text[at - 1] == '\n') && text.compare(at + len, 1, ":") == 0) {
      long long v = strtoll(text.c_str() + at + len + 1, nullptr, 10);
      return v > 0 ? v : 0;
    }
    at += len;
  }
  return 0;
}

}  // namespace

bool StepWorkload::parseStat(const std::string& text, pid_t& pgrp, int64_t& cpu_ticks,
                             int64_t& start_ticks) {
  // The command may hold blanks and parentheses: the fields begin after the last ')'.
  size_t at = text.rfind(')');
  if (at == std::string::npos) return false;
  std::vector<std::string> f;
  size_t i = at + 1;
  while (i < text.size() && f.size() < 20) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
    size_t j = text.find_first_of(" \n", i);
    if (j == std::string::npos) j = text.size();
    if (j > i) f.push_back(text.substr(i, j - i));
    i = j;
  }
  // f[0] is field 3 (state), f[2] field 5 (group), f[11..14] fields 14 to 17 (utime, stime,
  // cutime, cstime), f[19] field 22 (start time).
  if (f.size() < 20) return false;
  pgrp = static_cast<pid_t>(atol(f[2].c_str()));
  cpu_ticks = 0;
  for (int k = 11; k <= 14; ++k) {
    long long v = strtoll(f[k].c_str(), nullptr, 10);
    if (v > 0) cpu_ticks += v;
  }
  start_ticks = strtoll(f[19].c_str(), nullptr, 10);
  return true;
}

void StepWorkload::addStatus(const std::string& text) {
  rss_kb += field_kb(text, "VmRSS");
  hwm_kb += field_kb(text, "VmHWM");
  vsize_kb += field_kb(text, "VmSize");
  vpeak_kb += field_kb(text, "VmPeak");
  hugetlb_kb += field_kb(text, "HugetlbPages");
}

bool StepWorkload::measure(pid_t pgid) {
  *this = StepWorkload();
  if (pgid <= 1) return false;
  DIR* d = opendir("/proc");
  if (!d) return false;
  int64_t leader_start = -1;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || !end || *end) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    std::string stat;
    pid_t group = 0;
    int64_t cpu = 0, start = 0;
    if (!read_small(dir + "/stat", stat) || !parseStat(stat, group, cpu, start) || group != pgid)
      continue;
    ++processes;
    cpu_ticks += cpu;
    if (pid == pgid) leader_start = start;
    // A process that has just ended has no status left: its CPU time still counts.
    std::string status;
    if (read_small(dir + "/status", status)) addStatus(status);
  }
  closedir(d);
  if (leader_start >= 0) {
    int64_t now = uptime_ticks();
    elapsed_ticks = now > leader_start ? now - leader_start : 0;
  }
  return processes > 0;
}

int64_t StepWorkload::cpuMs() const { return cpu_ticks * 1000 / ticks_per_second(); }

int64_t StepWorkload::cpuPercent() const {
  return elapsed_ticks > 0 ? cpu_ticks * 100 / elapsed_ticks : 0;
}
