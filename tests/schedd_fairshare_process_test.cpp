// The schedd's fair share table on the loopback, with a real startd and a scripted central
// manager: the ScheddInfo (19) and its FAIR_SHARE_INTERVAL answer, the whole table (153)
// after an answer above 0 and after a step's end, again after an ack of -1; the table kept in
// the spool across a restart; RESET and RESTORE (155) from the central manager, refused from
// any other peer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "core/string.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "model/FairShareHashtable.h"
#include "tests/harness/Harness.h"
#include "tests/harness/ScriptedCentralManager.h"

using namespace vt_test;
using namespace std::chrono_literals;

namespace {

using Table = ScriptedCentralManager::FairShareTable;

// The schedd and startd of machine localhost; the central manager is localhost (or, with
// central_manager false, a machine cmhost that no one runs).
class ScheddFairShare : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0711));
    for (const char* d : {"comm", "startd_comm", "spool", "log"})
      ASSERT_EQ(0, mkdir(dir_.file(d).c_str(), 0700));
    ASSERT_EQ(0, chmod(dir_.file("comm").c_str(), 0711));
    ASSERT_EQ(0, mkdir(work().c_str(), 0777));
    ASSERT_EQ(0, chmod(work().c_str(), 0777));
    ASSERT_TRUE(cm_.start());
    schedd_port_ = free_port();
  }

  void configure(bool central_manager, int status_interval) {
    std::string cfg = "COMM = " + dir_.file("comm") + "\nSPOOL = " + dir_.file("spool") +
                      "\nLOG = " + dir_.file("log") +
                      "\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm_.port()) +
                      "\nCOLLECTOR_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STREAM_PORT = " + std::to_string(schedd_port_) +
                      "\nSTARTD_STREAM_PORT = " + std::to_string(free_port()) +
                      "\nSCHEDD_STEP_STATUS_INTERVAL = " + std::to_string(status_interval) +
                      "\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 1" +
                      "\nMUNGE_SOCKET = " + PrivateMunged::shared().socket() +
                      "\nmachine localhost {\n  central_manager = " +
                      (central_manager ? "true" : "false") +
                      "\n  schedd_runs_here = true\n  startd_runs_here = true\n  cpus = 8\n}\n" +
                      (central_manager ? "" : "machine cmhost {\n  central_manager = true\n}\n");
    ASSERT_TRUE(write_file(dir_.file("Vantrel_config"), cfg));
    ASSERT_TRUE(write_file(dir_.file("Vantrel.cfg"), "VantrelConfig = Vantrel_config\n"));
  }

  std::vector<std::string> env() const { return {"VANTREL_CONFIG=" + dir_.file("Vantrel.cfg")}; }
  std::string work() const { return dir_.file("work"); }
  std::string logs() const {
    return read_file(dir_.file("log/ScheddLog")) + read_file(dir_.file("log/StartLog"));
  }
  std::string table_file() const { return dir_.file("spool") + "/fair_share"; }

  void start_schedd() {
    ASSERT_TRUE(schedd_.start(VT_SCHEDD_PATH, {"-f", "-c", dir_.file("comm")}, env(),
                              dir_.file("schedd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/ScheddLog"), "Vantrel_schedd: started.") == starts_ + 1;
    })) << read_file(dir_.file("schedd.out"));
    ++starts_;
    ASSERT_EQ(0, chmod((dir_.file("comm") + "/Vantrel_schedd_stream").c_str(), 0777));
  }
  void start_startd() {
    ASSERT_TRUE(startd_.start(VT_STARTD_PATH, {"-f", "-c", dir_.file("startd_comm")}, env(),
                              dir_.file("startd.out")));
    ASSERT_TRUE(poll_until([&] {
      return count_in_file(dir_.file("log/StartLog"), "Vantrel_startd: started.") == 1;
    })) << read_file(dir_.file("startd.out"));
  }

  // vtsubmit of a job command file, as the steps' owner: its first step's id ("" when none).
  std::string submit(const std::string& name, const std::string& text) {
    std::string file = work() + "/" + name, out = dir_.file(name + ".out");
    if (!write_file(file, text) || chmod(file.c_str(), 0644) != 0) return "";
    pid_t pid = start_as_owner({VT_VTSUBMIT_PATH, file}, env(), out, work());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "";
    std::string said = read_file(out);
    size_t b = said.find('"'), e = said.find('"', b + 1);
    return b == std::string::npos || e == std::string::npos ? "" : said.substr(b + 1, e - b - 1) + ".0";
  }

  // The tables sent from the n-th on (0: all), the first that satisfies ok waited for.
  bool table_after(size_t n, const std::function<bool(const Table&)>& ok, Table* found = nullptr) {
    return poll_until([&] {
      std::vector<Table> t = cm_.fair_share_tables();
      for (size_t i = n; i < t.size(); ++i)
        if (ok(t[i])) {
          if (found) *found = t[i];
          return true;
        }
      return false;
    }, 30s);
  }
  static const char* const kTableName;

  // A 155 from the scripted central manager cm: RESET, RESTORE of the records given, or
  // another order code; its answer.
  int order(ScriptedCentralManager& cm, int code, const std::vector<FairShareData*>& records = {}) {
    return cm.send(schedd_port_, 155, [&](VtStream& s) {
      int32_t c = code;
      if (!s.route(c)) return false;
      if (code != FairShare::ORDER_RESTORE) return true;
      string name("FairShareHashtableWithDataRestoredFromsaved");
      FairShareHashtable table("restored");
      for (FairShareData* d : records) table.insert(d->fs_key, d);
      return s.route(name) && table.routeFastPath(s) != 0;
    });
  }

  TempDir dir_{"vt_fs"};
  ScriptedCentralManager cm_{"localhost", PrivateMunged::shared().socket()};
  int schedd_port_ = 0, starts_ = 0;
  Child schedd_, startd_;
};

const char* const ScheddFairShare::kTableName = "ScheddFairShareHashtable";

bool only(const Table& t, const std::string& key) { return t.cpu.size() == 1 && t.cpu.count(key); }

}  // namespace

// 19 first, its answer above 0 brings the table (empty); a step's end brings it with the
// step's CPU seconds under its owner and its group; the spool keeps it across a restart;
// the central manager's RESET empties it and its RESTORE replaces it.
TEST_F(ScheddFairShare, TheTableFollowsTheStepsAndTheCentralManagersOrders) {
  configure(true, 1);
  cm_.set_fair_share_answers(1, 1);
  start_schedd();
  start_startd();
  ASSERT_TRUE(table_after(0, [](const Table& t) { return t.cpu.empty(); })) << logs();
  std::vector<int> codes = cm_.codes();
  auto first = [&](int code) { return std::find(codes.begin(), codes.end(), code) - codes.begin(); };
  EXPECT_LT(first(19), first(153));
  EXPECT_EQ(std::string(kTableName), cm_.fair_share_tables().front().name);

  std::string step = submit("burn.cmd", "#!/bin/sh\n# @ group = staff\n# @ queue\n"
                                        "i=0; while [ $i -lt 300000 ]; do i=$((i+1)); done\n");
  ASSERT_FALSE(step.empty()) << logs();
  ASSERT_EQ(1, cm_.start_step(schedd_port_, step, 1700000100, {"localhost"})) << logs();
  Table used;
  ASSERT_TRUE(table_after(0, [](const Table& t) { return t.cpu.count("GROUP_staff") > 0; }, &used))
      << logs();
  ASSERT_EQ(2u, used.cpu.size());
  std::string user_key;
  for (const auto& [key, cpu] : used.cpu)
    if (key.rfind("USER_", 0) == 0) user_key = key;
  ASSERT_FALSE(user_key.empty());
  const double cpu = used.cpu["GROUP_staff"];
  EXPECT_GT(cpu, 0.0);
  EXPECT_DOUBLE_EQ(cpu, used.cpu[user_key]);

  // A restart reads the table back from the spool and sends it again.
  ASSERT_TRUE(schedd_.signal(SIGKILL));
  ASSERT_TRUE(schedd_.wait_exit(20s));
  size_t before = cm_.fair_share_tables().size();
  start_schedd();
  Table again;
  ASSERT_TRUE(table_after(before, [](const Table& t) { return t.cpu.count("GROUP_staff") > 0; }, &again))
      << logs();
  EXPECT_NEAR(cpu, again.cpu["GROUP_staff"], cpu * 0.01);
  EXPECT_NEAR(cpu, again.cpu[user_key], cpu * 0.01);

  // RESET, then RESTORE of one record: each answered 0, the next tables show it.
  EXPECT_EQ(0, order(cm_, FairShare::ORDER_RESET)) << logs();
  before = cm_.fair_share_tables().size();
  EXPECT_TRUE(table_after(before, [](const Table& t) { return t.cpu.empty(); })) << logs();
  auto* zed = new FairShareData("zed", 42, 1700000000, FairShare::USER, -1, 0);
  EXPECT_EQ(0, order(cm_, FairShare::ORDER_RESTORE, {zed})) << logs();
  before = cm_.fair_share_tables().size();
  EXPECT_TRUE(table_after(before, [](const Table& t) { return only(t, "USER_zed"); })) << logs();
  // Another order code changes nothing and is not taken.
  EXPECT_EQ(-1, order(cm_, 7)) << logs();
  before = cm_.fair_share_tables().size();
  EXPECT_TRUE(table_after(before, [](const Table& t) { return only(t, "USER_zed"); })) << logs();
}

// With 19 at the start alone, an ack of -1 has the table sent again, and again.
TEST_F(ScheddFairShare, AnAckOfMinusOneSendsTheTableAgain) {
  configure(true, 3600);
  cm_.set_fair_share_answers(1, -1);
  start_schedd();
  EXPECT_TRUE(poll_until([&] { return cm_.fair_share_tables().size() >= 3; }, 30s)) << logs();
  std::vector<int> codes = cm_.codes();
  EXPECT_EQ(1, std::count(codes.begin(), codes.end(), 19));
}

// 155 from a machine that is no central manager of the configuration is refused (-1): the
// table and its file stay as they were.
TEST_F(ScheddFairShare, OrdersFromAnotherPeerAreRefused) {
  configure(false, 1);
  {
    // A table the spool holds from before.
    FairShareHashtable table("saved");
    table.insert("USER_alice", new FairShareData("alice", 10, 1700000000, FairShare::USER, -1, 0));
    VtStream s;
    s.encode();
    uint32_t magic = 0x56544653;
    int32_t format = 1;
    ASSERT_TRUE(s.route(magic) && s.route(format) && table.routeFastPath(s) && s.endofrecord(1));
    ASSERT_TRUE(write_file(table_file(), std::string(s.buffer().data(), s.buffer().size())));
  }
  start_schedd();
  EXPECT_EQ(1, count_in_file(dir_.file("log/ScheddLog"), "Fair share: 1 records read from"));
  std::string saved = read_file(table_file());
  EXPECT_EQ(-1, order(cm_, FairShare::ORDER_RESET)) << logs();
  auto* zed = new FairShareData("zed", 42, 1700000000, FairShare::USER, -1, 0);
  EXPECT_EQ(-1, order(cm_, FairShare::ORDER_RESTORE, {zed})) << logs();
  EXPECT_EQ(2, count_in_file(dir_.file("log/ScheddLog"),
                             "refused: not a central manager of the configuration."))
      << logs();
  EXPECT_EQ(saved, read_file(table_file()));
  EXPECT_EQ(0, count_in_file(dir_.file("log/ScheddLog"), "FairShareOrder: RESET"));
}
