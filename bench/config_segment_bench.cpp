// The configuration of 2,000 machines and 200 classes taken from the configuration segment
// (attach, copy, checksum, up-to-date check, rebuild of the stanza trees) beside the same
// configuration parsed from its files; and the segment's up-to-date check beside two bare
// stat calls.
#include <benchmark/benchmark.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/ConfigBuffers.h"
#include "config/MasterConfig.h"
#include "config/StanzaTrees.h"
#include "config/VtConfig.h"
#include "config/VtConfigStats.h"
#include "config/VtShmConfig.h"
#include "log/Printer.h"

namespace {

constexpr int kMachines = 2000;
constexpr int kClasses = 200;

// Builds both sources the benchmarks compare. The constructor writes a master and a cluster file
// into a new temporary directory, loads them, and writes the resulting trees as an image into the
// segment of key. The destructor finds everything again through key, dir and master_path, so these
// must not change after construction.
struct Installation {
  std::string dir, master_path;
  MasterConfig master;
  key_t key = 0;

  Installation() {
    Printer::defPrinter()->set_log_file("/dev/null");
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char templ[] = "/tmp/vt_bench_cfgseg.XXXXXX";
    if (!mkdtemp(templ)) abort();
    dir = templ;
    std::string cfg = "CLUSTER_NAME = bench\nSCHEDULER_TYPE = BACKFILL\nMAX_TOP_DOGS = 4\n";
    for (int c = 0; c < kClasses; ++c) {
      cfg += "class c" + std::to_string(c) + " {\n  maxjobs = " + std::to_string(c + 1) +
             "\n  priority = " + std::to_string(c % 100) + "\n  user alice {\n    maxjobs = 2\n  }\n}\n";
    }
    cfg += "machine_group racks {\n}\n";
    for (int m = 0; m < kMachines; ++m) {
      // Dividing by 250 keeps both varying octets in range: machine 1999 gets 7 and 249. Only
      // machine 0 is central manager, and odd-numbered machines join racks.
      cfg += "machine node" + std::to_string(m) + " {\n  address = 10." + std::to_string(m / 250) +
             "." + std::to_string(m % 250) + ".1\n  cpus = 16\n  memory = 65536\n" +
             (m == 0 ? "  central_manager = true\n" : "") +
             (m % 2 ? "  machine_group = racks\n" : "") + "  feature = fast gpu\n}\n";
    }
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(dir + "/cluster.cfg") << cfg;
    struct passwd* pw = getpwuid(getuid());
    master_path = dir + "/Vantrel.cfg";
    std::ofstream(master_path) << "VantrelUserid = " << (pw ? pw->pw_name : "root")
                               << "\nVantrelConfig = cluster.cfg\n";
    std::vector<std::string> errors;
    if (!master.read(master_path, errors)) abort();
    std::unique_ptr<StanzaTrees> trees = StanzaTrees::load(master, errors);
    if (!trees) abort();
    ConfigBuffers b;
    std::string why;
    if (!b.prepareShmBuffers(*trees, ConfigBuffers::SHM_COMMAND, why)) abort();
    key = VtConfig::generateShmKey(1, master_path);
    VtShmConfig shm(key, VtShmConfig::ATTACH_CREATE, VtShmConfig::adminUid(master));
    shm.lock();
    shm.attachShm();
    if (!shm.verifyShm()) abort();
    std::vector<int32_t> types(ConfigBuffers::SHM_TYPES, ConfigBuffers::SHM_TYPES + 6);
    shm.writeImage(VtConfigStats::collect(master), types, b.buffers());
    // Octal: full access for the owner, read only for group and others.
    shm.setShmMode(0744);
  }
  ~Installation() {
    // Size 0 with no flags looks up an existing segment and creates none; a negative id means
    // there is nothing to remove.
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    int sem = semget(key, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
    unlink((dir + "/cluster.cfg").c_str());
    unlink(master_path.c_str());
    // rmdir takes only an empty directory, so both files are unlinked first.
    rmdir(dir.c_str());
  }
};

// Built on the first call and then shared. Each benchmark calls this ahead of its loop, so the
// setup is not timed.
Installation& installation() {
  static Installation i;
  return i;
}

void BM_ConfigurationFromFiles(benchmark::State& state) {
  Installation& in = installation();
  for (auto _ : state) {
    std::vector<std::string> errors;
    // The trees are also destroyed within the iteration, so their teardown counts in the time, as
    // it does for the segment read.
    std::unique_ptr<StanzaTrees> t = StanzaTrees::load(in.master_path, errors);
    if (!t || t->machine_list().size() != kMachines) abort();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ConfigurationFromFiles)->Unit(benchmark::kMillisecond);

void BM_ConfigurationFromSegment(benchmark::State& state) {
  Installation& in = installation();
  for (auto _ : state) {
    // What a process's read does: the master file, then the segment of its key.
    MasterConfig m;
    std::vector<std::string> errors;
    if (!m.read(in.master_path, errors)) abort();
    std::string why;
    // The key is derived again from the master file, so firstKey must agree with the
    // generateShmKey call that placed the segment.
    std::unique_ptr<StanzaTrees> t = VtConfig::readFromShm(m, VtShmConfig::firstKey(m), why);
    if (!t || t->machine_list().size() != kMachines) abort();
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ConfigurationFromSegment)->Unit(benchmark::kMillisecond);

void BM_UpToDateCheck(benchmark::State& state) {
  // Collected once, untimed; the loop measures the comparison alone and aborts if a file changes
  // meanwhile.
  VtConfigStats s = VtConfigStats::collect(installation().master);
  for (auto _ : state) {
    if (!s.isUpToDate()) abort();
  }
}
BENCHMARK(BM_UpToDateCheck);

void BM_TwoStatCalls(benchmark::State& state) {
  Installation& in = installation();
  // The path is copied before the loop to leave just the two system calls in the measurement.
  std::string cluster = in.master.config_file();
  for (auto _ : state) {
    struct stat a, b;
    benchmark::DoNotOptimize(stat(in.master_path.c_str(), &a));
    benchmark::DoNotOptimize(stat(cluster.c_str(), &b));
  }
}
BENCHMARK(BM_TwoStatCalls);

}  // namespace
