#include "peers/startd/MachineProbe.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

// "0-3,8,10-11" as a CPU list.
std::vector<int> parseCpuList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty() || part == "\n") continue;
    size_t dash = part.find('-');
    try {
      int a = std::stoi(part.substr(0, dash));
      int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
      for (int c = a; c <= b && c - a < 65536; ++c) out.push_back(c);
    } catch (...) {
      return {};
    }
  }
  return out;
}

bool readLine(const std::string& path, std::string& line) {
  std::ifstream f(path);
  return static_cast<bool>(std::getline(f, line));
}

}  // namespace

void MachineProbe::probe() {
  struct utsname u;
  arch = uname(&u) == 0 ? u.machine : "";
  cpus.clear();
  mcms.clear();
  cores.clear();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.empty()) cpus.push_back(0);
  auto usable = [&](int c) { return std::binary_search(cpus.begin(), cpus.end(), c); };

  // The nodes the kernel has online; without that list every possible node is looked for.
  std::vector<int> nodes;
  std::string online;
  if (readLine("/sys/devices/system/node/online", online)) nodes = parseCpuList(online);
  if (nodes.empty())
    for (int node = 0; node < 1024; ++node) nodes.push_back(node);
  for (int node : nodes) {
    if (node < 0 || node >= 1024) continue;
    std::string line;
    if (!readLine("/sys/devices/system/node/node" + std::to_string(node) + "/cpulist", line))
      continue;
    Group g;
    g.id = static_cast<int32_t>(mcms.size());
    for (int c : parseCpuList(line))
      if (usable(c)) g.cpus.push_back(c);
    if (!g.cpus.empty()) mcms.push_back(g);
  }
  if (mcms.empty()) mcms.push_back(Group{0, cpus});

  std::map<std::pair<int, int>, Group> by_core;
  for (int c : cpus) {
    std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/";
    std::string pkg, core;
    int key_pkg = -1, key_core = c;
    if (readLine(base + "physical_package_id", pkg) && readLine(base + "core_id", core)) {
      try {
        key_pkg = std::stoi(pkg);
        key_core = std::stoi(core);
      } catch (...) {
        key_pkg = -1;
        key_core = c;
      }
    }
    by_core[{key_pkg, key_core}].cpus.push_back(c);
  }
  for (auto& [key, g] : by_core) {
    g.id = static_cast<int32_t>(cores.size());
    cores.push_back(g);
  }

  std::ifstream mem("/proc/meminfo");
  std::string name;
  int64_t kb = 0;
  std::string unit;
  while (mem >> name >> kb) {
    std::getline(mem, unit);
    if (name == "MemTotal:") memory_mb = kb / 1024;
    if (name == "MemAvailable:") free_memory_mb = kb / 1024;
    if (name == "SwapTotal:") swap_kb = kb;
  }
}

void MachineProbe::override(int ncpus, int nmcms, int64_t mb) {
  if (mb > 0) {
    memory_mb = mb;
    if (free_memory_mb > mb) free_memory_mb = mb;
  }
  if (ncpus <= 0 && nmcms <= 0) return;
  if (ncpus <= 0) ncpus = static_cast<int>(cpus.size());
  if (nmcms <= 0) nmcms = 1;
  if (nmcms > ncpus) nmcms = ncpus;
  cpus.clear();
  mcms.assign(static_cast<size_t>(nmcms), Group{});
  cores.clear();
  for (int c = 0; c < ncpus; ++c) {
    cpus.push_back(c);
    Group& m = mcms[static_cast<size_t>(c * nmcms / ncpus)];
    m.cpus.push_back(c);
    cores.push_back(Group{c, {c}});
  }
  for (int i = 0; i < nmcms; ++i) mcms[static_cast<size_t>(i)].id = i;
}

int64_t MachineProbe::freeKb(const std::string& path) {
  struct statvfs fs;
  if (path.empty() || statvfs(path.c_str(), &fs) != 0) return 0;
  unsigned long long kb = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize / 1024;
  return kb > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(kb);
}
