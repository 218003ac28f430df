// A stand-in configurator for the process tests: what the refresh cycle does for the file
// source, in short. It reads the master file of VANTREL_CONFIG and its cluster file, adds a
// class "from_segment" (so that a reader shows whether its configuration came from the
// segment), and writes the segment of the first key unless it is current. Each run appends
// "current" or "wrote" to configurator.runs beside the master file.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/ConfigFile.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtConfigStats.h"
#include "config/VtShmConfig.h"

int main() {
  MasterConfig master;
  std::vector<std::string> errors;
  if (!master.read(MasterConfig::file_path(), errors)) {
    fprintf(stderr, "%s\n", errors.empty() ? "no master file" : errors[0].c_str());
    return 1;
  }
  std::string dir = master.path().substr(0, master.path().rfind('/') + 1);
  std::ofstream runs(dir + "configurator.runs", std::ios::app);
  try {
    int attempts = 0;
    std::vector<std::string> refusals;
    std::unique_ptr<VtShmConfig> shm =
        VtShmConfig::attachFirstGood(master, VtShmConfig::firstKey(master), attempts, refusals);
    VtConfigStats stats = VtConfigStats::collect(master);
    ShmImage image;
    std::string why;
    if (shm->readImage(image, why) && image.stats == stats && stats.isUpToDate()) {
      runs << "current\n";
      return 0;
    }
    std::ifstream in(master.config_file());
    std::ostringstream text;
    text << in.rdbuf() << "class from_segment {\n}\n";
    ConfigFile file;
    if (!file.parse(text.str(), master.config_file())) return 1;
    std::unique_ptr<StanzaTrees> trees = StanzaTrees::build(file, errors);
    if (!trees) return 1;
    ConfigBuffers buffers;
    if (!buffers.prepareShmBuffers(*trees, ConfigBuffers::SHM_COMMAND, why)) return 1;
    std::vector<int32_t> types(ConfigBuffers::SHM_TYPES, ConfigBuffers::SHM_TYPES + ConfigBuffers::SHM_COUNT);
    shm->writeImage(stats, types, buffers.buffers());
    if (shm->setShmMode(0744) != 0) return 1;
    runs << "wrote\n";
  } catch (const VtShmError& e) {
    fprintf(stderr, "%s\n", e.what());
    return 8;
  }
  return 0;
}
