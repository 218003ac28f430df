// A Ketra step on the whole road over the simulated bridge on the 2x2x2 fixture: submitted
// with vtsubmit (job_type = ketra, kt_size = 1024), given a partition of two base
// partitions by the backfill pass, its partition stored, booted and given its owner as user
// by the start coordinator, its program run on a front-end startd through vtktrun (which
// finds the partition in VT_KT_PARTITION), and the partition freed when the step ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/ketra/KtTestSupport.h"
#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class KetraRoad : public Road {
 protected:
  KetraRoad() {
    // The steps' owner writes the bridge's state file beside the description.
    chmod(kt_.dir.c_str(), 0777);
    chmod(kt_.desc.c_str(), 0644);
    // ... and takes its lock (the bridge makes the lock file for its own user only).
    std::smatch m;
    const std::string shown = show();
    if (std::regex_search(shown, m, std::regex("state file (\\S+)"))) {
      const std::string lock = m[1].str() + ".lock";
      int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fchmod(fd, 0666);
        close(fd);
      }
    }
    extra_config_ = "SCHEDULER_TYPE = BACKFILL\nKETRA_ENABLED = true\nKETRA_ACTIVE = true\n"
                    "KETRA_BRIDGE_LIBRARY = " KT_BRIDGE_SO "\n"
                    // A Ketra step names its class: a step without one may use no BP.
                    "class ketra {\n}\n";
    write_file(drain(), "");
    negotiator_env_ = {"VT_KT_DESCRIPTION=" + kt_.desc, "VT_BP_DRAIN_FILE=" + drain()};
    negotiator_debug_ = "D_NEGOTIATE D_CONFIG";
    servers_ready_ = [this] {
      for (const auto& machine : kMachines)
        if (count_in_file(cm_log(), "Adding machine " + machine.first + " to server list") == 0) return false;
      return true;
    };
  }
  void SetUp() override {
    // The daemons take the configuration they are given.
    unsetenv("VANTREL_CONFIG");
    Road::SetUp();
  }
  std::string show() { return kttest::run(kt_.dir, {KT_VTKTSIM, "-f", kt_.desc, "show"}).out; }
  std::string logs() { return read_file(cm_log()) + read_file(schedd_log()) + read_file(dir_.file("log/StartLog")); }

  std::string drain() const { return kt_.dir + "/drain"; }

  // A Ketra step of 1024 c-nodes run to its end: 1 with its partition's id and the BPs the
  // bridge gave it while it ran, 0 when the pass gave it no partition, -1 when it did not end
  // well (logged).
  int runStep(const std::string& name, std::string& id, std::string& bps) {
    const std::string seen = jobs() + "/" + name + ".seen";
    const std::string script = jobs() + "/" + name + ".sh";
    if (!write_file(script, "#!/bin/sh\nexec " KT_VTKTRUN " -f " + kt_.desc + " -t 120 -- /bin/sh -c 'echo "
                                "$VT_KT_PARTITION > " + seen + "; " KT_VTKTSIM " -f " + kt_.desc + " show >> " +
                                seen + "'\n") ||
        chmod(script.c_str(), 0755) != 0)
      return -1;
    std::string said;
    if (finish_submit(spawn_submit(name + ".cmd",
                                   "# @ job_type = ketra\n# @ kt_size = 1024\n# @ class = ketra\n"
                                   "# @ wall_clock_limit = 600\n# @ executable = " + script + "\n# @ queue\n",
                                   false),
                      name + ".cmd", said) != 0)
      return -1;
    const std::string step = job_of(said) + ".0";
    const std::string ended = "Step " + step + ": ended (JobCompleted, exit code ";
    const size_t unplacedBefore = count_in_file(cm_log(), "ketra step's partition is NULL!");
    poll_until([&] {
      return count_in_file(schedd_log(), ended) == 1 ||
             count_in_file(cm_log(), "ketra step's partition is NULL!") > static_cast<int>(unplacedBefore);
    }, 180s);
    if (count_in_file(schedd_log(), ended) == 0) return count_in_file(cm_log(), "ketra step's partition is NULL!") >
                                                                static_cast<int>(unplacedBefore) ? 0 : -1;
    std::smatch m;
    const std::string text = read_file(seen);
    if (count_in_file(schedd_log(), ended + "0).") != 1 || !std::regex_search(text, m, std::regex("^(VT[0-9]{14})\n")))
      return -1;
    id = m[1];
    if (!std::regex_search(text, m, std::regex("partition " + id + " READY \\S+ owner \\S+ users \\S+ BPs ([^\"]*) \"")))
      return -1;
    bps = m[1];
    return 1;
  }

  kttest::FixtureMachine kt_{"kt2x2x2.desc"};
};

}  // namespace

TEST_F(KetraRoad, AKetraStepIsBootedItsPartitionRunsThroughVtktrunAndIsFreed) {
  // The program, under vtktrun, records its partition and the bridge as it sees it then.
  const std::string seen = jobs() + "/kt.seen";
  const std::string script = jobs() + "/kt.sh";
  ASSERT_TRUE(write_file(script, "#!/bin/sh\nexec " KT_VTKTRUN " -f " + kt_.desc + " -t 120 -- /bin/sh -c 'echo "
                                 "$VT_KT_PARTITION > " + seen + "; " KT_VTKTSIM " -f " + kt_.desc + " show >> " +
                                 seen + "'\n"));
  ASSERT_EQ(0, chmod(script.c_str(), 0755));
  std::string said;
  ASSERT_EQ(0, finish_submit(spawn_submit("kt.cmd",
                                          "# @ job_type = ketra\n# @ kt_size = 1024\n# @ class = ketra\n"
                                          "# @ wall_clock_limit = 600\n# @ executable = " + script +
                                              "\n# @ output = kt.out\n# @ error = kt.err\n# @ queue\n",
                                          false),
                             "kt.cmd", said))
      << said;
  const std::string step = job_of(said) + ".0";
  const std::string ended = "Step " + step + ": ended (JobCompleted, exit code ";
  const std::string unplaced = "ketra step's partition is NULL!";
  EXPECT_TRUE(poll_until([&] {
    return count_in_file(schedd_log(), ended) == 1 || count_in_file(cm_log(), unplaced) > 0;
  }, 180s)) << logs() << show();
  // A pass that starts a Ketra step without choosing its partition fails the road here.
  ASSERT_EQ(count_in_file(cm_log(), unplaced), 0) << "the pass gave the Ketra step no partition\n" << logs();
  EXPECT_EQ(count_in_file(schedd_log(), ended + "0)."), 1)
      << read_file(jobs() + "/kt.out") << read_file(jobs() + "/kt.err") << logs();

  // The program ran on the partition the scheduler made, booted, its owner a user, with
  // vtktrun's bridge job running on it.
  const std::string text = read_file(seen);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex("^(VT[0-9]{14})\n"))) << text << logs();
  const std::string id = m[1];
  EXPECT_TRUE(std::regex_search(text, std::regex("partition " + id + " READY MESH owner \\S+ users \\S+ BPs \\S+ \\S+ "
                                                 "\"Vantrel Partition\"")))
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("job [0-9]+ \\S+ RUNNING on " + id))) << text;
  EXPECT_EQ(count_in_file(cm_log(), "KT: step " + step + " starts on partition " + id), 1) << logs();
  // Freed at its end (a free partition the table no longer holds is the clean-up's).
  EXPECT_TRUE(poll_until([&] {
    std::string s = show();
    return s.find("partition " + id + " READY") == std::string::npos &&
           s.find("partition " + id + " DEALLOCATING") == std::string::npos;
  }, 60s)) << show() << logs();
  EXPECT_EQ(count_in_file(cm_log(), "KT: ERROR"), 0) << logs();
}

// A base partition the drain file names, and one whose link card fails (its cables faulty),
// are left out of the next Ketra step's partition; with the drain line gone and the link card
// up again the machine is whole.
TEST_F(KetraRoad, ADrainedOrFaultyBasePartitionIsLeftOut) {
  const struct {
    const char* what;
    std::string drainLine;
    std::vector<std::string> sim;   // vtktsim's arguments, undone by undo
    std::vector<std::string> undo;
  } rows[] = {
      {"drained", "R000\n", {}, {}},
      {"link card failed", "", {"linkcard", "R000", "error"}, {"linkcard", "R000", "up"}},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.drainLine.empty()) ASSERT_TRUE(write_file(drain(), r.drainLine));
    if (!r.sim.empty()) {
      std::vector<std::string> args = {KT_VTKTSIM, "-f", kt_.desc};
      args.insert(args.end(), r.sim.begin(), r.sim.end());
      ASSERT_EQ(kttest::run(kt_.dir, args).status, 0);
    }
    std::string id, bps;
    const int rc = runStep("kt" + std::to_string(n++), id, bps);
    ASSERT_NE(rc, 0) << "the pass gave the Ketra step no partition\n" << logs();
    ASSERT_EQ(rc, 1) << logs() << show();
    EXPECT_EQ(bps.find("R000"), std::string::npos) << bps;
    EXPECT_EQ(bps.size(), std::string("R100 R110").size()) << bps;
    ASSERT_TRUE(write_file(drain(), ""));
    if (!r.undo.empty()) {
      std::vector<std::string> args = {KT_VTKTSIM, "-f", kt_.desc};
      args.insert(args.end(), r.undo.begin(), r.undo.end());
      ASSERT_EQ(kttest::run(kt_.dir, args).status, 0);
    }
    // The step's partition is freed before the next row asks for one.
    ASSERT_TRUE(poll_until([&] { return show().find("partition " + id + " READY") == std::string::npos; }, 60s))
        << show();
  }
}
