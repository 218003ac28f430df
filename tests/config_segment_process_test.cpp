// The daemons of a cluster take their configuration from the configuration segment: after
// the master file names a configurator, the central manager's reread runs it and reads the
// segment it wrote; the startds of three simulated hosts reread the same segment, current,
// and run nothing; a change of the cluster file is written anew.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/VtConfig.h"
#include "tests/harness/RoadCluster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

class ConfigSegmentProgram : public Road {
 protected:
  ConfigSegmentProgram() { extra_config_ = "STARTD_DEBUG = D_CONFIG\n"; }
  void TearDown() override {
    Road::TearDown();
    key_t key = VtConfig::generateShmKey(1, dir_.file("Vantrel.cfg"));
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    int sem = semget(key, 0, 0);
    if (sem >= 0) semctl(sem, 0, IPC_RMID);
  }
  int wrote() { return count_in_file(dir_.file("configurator.runs"), "wrote\n"); }
  int configurator_runs() { return count_in_file(dir_.file("configurator.runs"), "\n"); }
};

TEST_F(ConfigSegmentProgram, DaemonsReadTheSegmentTheirConfiguratorWrote) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"),
                         std::string("VantrelConfig = Vantrel_config\nVantrelUserid = ") +
                             (pw ? pw->pw_name : "root") +
                             "\nVantrelConfigurator = " + VT_STANDIN_CONFIGURATOR_PATH + "\n"));
  // The central manager's reread finds no segment, runs the configurator and reads what it
  // wrote.
  Child& cm = *children_.front().second;
  ASSERT_TRUE(cm.signal(SIGHUP));
  const std::string written = "The configuration was read from the configuration segment 0x";
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), written) == 1; }, 60s)) << read_file(cm_log());
  EXPECT_EQ(count_in_file(cm_log(), std::string("written by ") + VT_STANDIN_CONFIGURATOR_PATH), 1);
  EXPECT_EQ(wrote(), 1);
  int runs = configurator_runs();

  // The startds of the three simulated hosts reread the same segment, current: nothing runs,
  // nothing is written.
  const std::string start_log = dir_.file("log/StartLog");
  for (auto& [name, child] : children_)
    if (name.rfind("startd_", 0) == 0) ASSERT_TRUE(child->signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] { return count_in_file(start_log, written) == 3; }, 60s)) << read_file(start_log);
  EXPECT_EQ(count_in_file(start_log, "written by"), 0) << read_file(start_log);
  EXPECT_EQ(count_in_file(start_log, "read directly"), 0) << read_file(start_log);
  EXPECT_EQ(configurator_runs(), runs);

  // The cluster file changes: the next reread runs the configurator, which writes anew.
  std::string cfg = read_file(dir_.file("Vantrel_config"));
  ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg + "class after_change {\n}\n"));
  ASSERT_TRUE(cm.signal(SIGHUP));
  ASSERT_TRUE(poll_until([&] { return count_in_file(cm_log(), written) == 2; }, 60s)) << read_file(cm_log());
  EXPECT_EQ(wrote(), 2);
}

}  // namespace
