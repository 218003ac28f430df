// The central manager with Ketra enabled, as a process over the simulated bridge on the
// 2x2x2 fixture: the parameter set-up loads the bridge library named in the configuration,
// every backfill pass loads or refreshes the machine, and what vtktsim changes in the
// bridge's database (a BP down, a booted partition, a failing machine read) shows at the
// next pass.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include <string>
#include <vector>

#include "net/PeerCredential.h"
#include "platform/ketra/KtTestSupport.h"
#include "tests/harness/Harness.h"
#include "tests/harness/StandInMaster.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

const char* const kPassStart = "VT: Enter Hard::do_dispatching()";
const char* const kLoaded = "KT: cmKtManager::loadResources() - end successfully";

class KetraNegotiator : public ::testing::Test {
 protected:
  void SetUp() override {
    PrivateMunged& munged = PrivateMunged::shared();
    ASSERT_TRUE(munged.running()) << munged.why();
    munge_ = munged.socket();
    PeerCredential::configure(munge_, "localhost");
    ASSERT_TRUE(master_.start());
    for (const char* d : {"/log", "/spool", "/comm"}) mkdir((dir_.path() + d).c_str(), 0700);
  }
  void TearDown() override {
    if (child_.running()) {
      child_.signal(SIGTERM);
      child_.wait_exit(20s);
    }
  }

  bool start(const std::string& library, const std::vector<std::string>& env = {}) {
    const std::string d = dir_.path();
    std::string cfg;
    cfg += "NEGOTIATOR_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    cfg += "COLLECTOR_STREAM_PORT = " + std::to_string(free_port()) + "\n";
    cfg += "MASTER_STREAM_PORT = " + std::to_string(master_.port()) + "\n";
    cfg += "MIN_CM_CYCLE_DELAY = 0\nMAX_CM_CYCLE_DELAY = 1\n";
    cfg += "SCHEDULER_TYPE = BACKFILL\n";
    cfg += "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n";
    cfg += "KETRA_BRIDGE_LIBRARY = " + library + "\n";
    cfg += "LOG = " + d + "/log\nSPOOL = " + d + "/spool\nCOMM = " + d + "/comm\n";
    cfg += "NEGOTIATOR_LOG = " + log() + "\n";
    cfg += "NEGOTIATOR_DEBUG = D_NEGOTIATE D_CONFIG\n";
    cfg += "MUNGE_SOCKET = " + munge_ + "\n";
    cfg += "machine localhost {\n  central_manager = true\n}\n";
    if (!write_file(dir_.file("Vantrel_config"), cfg) ||
        !write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"))
      return false;
    std::vector<std::string> envs{"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg"), "VT_KT_DESCRIPTION=" + kt_.desc};
    envs.insert(envs.end(), env.begin(), env.end());
    return child_.start(VT_NEGOTIATOR_PATH, {}, envs, dir_.file("negotiator.out")) &&
           poll_until([&] { return !child_.running() || count("Vantrel_negotiator: started.") > 0; }) &&
           child_.running();
  }

  std::string log() const { return dir_.file("log/NegotiatorLog"); }
  int count(const std::string& text) { return count_in_file(log(), text); }
  // True once a pass that started after the call has ended its Ketra refresh; text then
  // names what that refresh must have logged after the pass began.
  bool nextPassLogs(const std::string& text) {
    const size_t from = read_file(log()).size();
    return poll_until(
        [&] {
          std::string l = read_file(log());
          size_t pass = l.find(kPassStart, from);
          if (pass == std::string::npos) return false;
          size_t end = l.find("VT: Resource inventory completed", pass);
          return end != std::string::npos && l.find(text, pass) < end;
        },
        60s);
  }
  int sim(std::vector<std::string> args) {
    args.insert(args.begin(), {KT_VTKTSIM, "-f", kt_.desc});
    return kttest::run(kt_.dir, args).status;
  }
  std::string diagnostics() { return "--- log ---\n" + read_file(log()); }

  kttest::FixtureMachine kt_{"kt2x2x2.desc"};
  TempDir dir_;
  StandInMaster master_;
  Child child_;
  std::string munge_;
};

TEST_F(KetraNegotiator, EveryPassRefreshesTheMachineAndSeesTheBridgesChanges) {
  const std::string drain = kt_.dir + "/drain";
  ASSERT_TRUE(write_file(drain, "# none yet\n"));
  ASSERT_TRUE(start(KT_BRIDGE_SO, {"VT_BP_DRAIN_FILE=" + drain})) << diagnostics();
  // The first pass builds the machine from the bridge; the passes after it refresh it.
  ASSERT_TRUE(poll_until([&] { return count(kLoaded) >= 2; }, 60s)) << diagnostics();
  EXPECT_EQ(count("KT: cmKtManager::initResources() - initialization of KT resources completed successfully"), 1)
      << diagnostics();
  EXPECT_EQ(count("KT: ERROR"), 0) << diagnostics();
  EXPECT_EQ(count("is not up"), 0) << diagnostics();

  struct Change {
    std::vector<std::string> sim;   // vtktsim's arguments (none: only the drain file)
    std::string drainLine;          // written to the drain file before the pass
    std::string logged;             // what the next pass's refresh logs
  };
  const Change changes[] = {
      {{"state", "bp", "R001", "down"}, "", "KT: BP R001 is not up (state 1)"},
      {{"partition", "VTBOOTED", "-b", "R100", "-s", "READY", "-u", "alice"}, "",
       "VT: KT: BP=R100 SDB=N PT=VTBOOTED(READY)"},
      {{}, "R11\n", "BPs drained: R110 R111"},
      {{"fail", "rm_get_KT", "1"}, "", "KT: ERROR on loading Ketra resources (code=1)"},
  };
  for (const Change& c : changes) {
    if (!c.sim.empty()) ASSERT_EQ(sim(c.sim), 0) << c.logged;
    if (!c.drainLine.empty()) {
      // Replaced whole, so a pass never reads half of it.
      ASSERT_TRUE(write_file(drain + ".new", c.drainLine));
      ASSERT_EQ(rename((drain + ".new").c_str(), drain.c_str()), 0);
    }
    EXPECT_TRUE(nextPassLogs(c.logged)) << c.logged << "\n" << diagnostics();
  }
  // After the failed read the bridge is initialised again and the machine loads.
  EXPECT_TRUE(nextPassLogs(kLoaded)) << diagnostics();
  // The bridge's own messages reach the log through the bridge-log thread.
  EXPECT_GE(count("ktbridge: rm_get_KT"), 1) << diagnostics();
  // vtstatus -b asks the running central manager (150), whose query machine the parameter
  // set-up made: the machine with its size and no Ketra steps queued or running.
  kttest::Outcome st = kttest::run(kt_.dir, {VT_VTSTATUS_PATH, "-b"}, {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")});
  EXPECT_EQ(st.status, 0) << st.out << st.err;
  EXPECT_NE(st.out.find("KT2          2x2x2           16x16x16     0   0\n"), std::string::npos) << st.out << st.err;
  EXPECT_TRUE(child_.running());
}

TEST_F(KetraNegotiator, ABridgeLibraryThatDoesNotLoadIsLoggedAndTriedAgainEachPass) {
  ASSERT_TRUE(start(dir_.file("no-such-bridge.so"))) << diagnostics();
  ASSERT_TRUE(nextPassLogs("KT: ERROR on loading Ketra resources (code=3)")) << diagnostics();
  EXPECT_TRUE(nextPassLogs("KT: ERROR on loading Ketra resources (code=3)")) << diagnostics();
  EXPECT_GE(count("no-such-bridge.so"), 1) << diagnostics();
  EXPECT_EQ(count(kLoaded), 0) << diagnostics();
  EXPECT_TRUE(child_.running());
}

}  // namespace
