// The central manager's fair share records and table: share sizes, contributions, ageing
// on read, the schedds before an order and the query values.
#include "cm/fairshare/cmFairShareHashtable.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cm/model/cmFairShare.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/queues/QueueTestSupport.h"
#include "model/FairShare.h"
#include "model/FairShareData.h"
#include "sync/Clock.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

constexpr int64_t T0 = 1700000000;   // the test clock's start, seconds

struct Rec {
  const char* name;
  int32_t type;
  double cpu;
  int64_t stamp;
  double ktu = 0;
};

// A schedd's table of the records given.
std::unique_ptr<FairShareHashtable> schedd_table(std::initializer_list<Rec> recs) {
  auto t = std::make_unique<FairShareHashtable>("CM::schedd");
  for (const Rec& r : recs) {
    FairShareData* d = new FairShareData(string(r.name), r.cpu, r.stamp, r.type, -1, r.ktu);
    t->insert(FairShare::formKey(string(r.name), r.type), d, "test");
  }
  return t;
}

class FairShareTable : public ::testing::Test {
 protected:
  void SetUp() override { configure(""); }
  // 100 shares over an interval of 2 hours and 10 processors: 240 CPU seconds a share;
  // 5 c-nodes: 120 c-node seconds a Ketra share.
  void configure(const std::string& extra, int shares = 100) {
    cap.printer()->add_flags(D_FAIRSHARE);
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nFAIR_SHARE_TOTAL_SHARES = " + std::to_string(shares) +
                            "\nFAIR_SHARE_INTERVAL = 2\n" + extra);
    cmFairShare::number_of_processors.store(10);
    cmFairShare::number_of_KT_cnodes.store(5);
    cmFairShare::calculateCpuPerShare("test");
    cmFairShare::calculateCnodeSecondsPerShare("test");
  }
  void TearDown() override {
    cmFairShare::number_of_processors.store(0);
    cmFairShare::number_of_KT_cnodes.store(0);
    cmFairShare::cpu_per_share.store(DBL_MAX);
    cmFairShare::cnode_seconds_per_share.store(DBL_MAX);
  }
  void merge(const char* schedd, std::initializer_list<Rec> recs) {
    auto in = schedd_table(recs);
    table.receiveNewData(string(schedd), in.get(), "test");
  }
  cmFairShareData* record(const char* key) {
    return static_cast<cmFairShareData*>(table.do_find(string(key)));
  }
  TestClock clock{T0 * 1000};
  vt_test::PrinterCapture cap;
  cmFairShareHashtable table{"globalCMFairShareHashtable"};
};

TEST(FairShareSizes, UsedSharesAreTheQuotientHeldToTheIntRange) {
  struct Case {
    double usage, per_share;
    int32_t last, expected;
  } cases[] = {
      {1000, 240, 9, 4},                 // 4.17 truncated
      {239.9, 240, 9, 0},
      {-5, 240, 9, 0},                   // never below 0
      {NAN, 240, 9, 0},                  // NaN as 0
      {1e300, 1e-300, 9, INT32_MAX},     // far beyond an int
      {INFINITY, 1, 9, INT32_MAX},
      {2147483647.0 * 240, 240, 9, INT32_MAX},
      {1000, DBL_MAX, 9, 0},             // no shares: every used share is 0
      {1000, 0, 9, 9},                   // no size: the last value stays
      {1000, -1, 9, 9},
      {1000, NAN, 9, 9},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cmFairShareData::used_of(c.usage, c.per_share, c.last), c.expected)
        << c.usage << " / " << c.per_share;
}

TEST_F(FairShareTable, ShareSizesFollowTheCountsAndTheSettings) {
  EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share.load(), 240.0);   // 10 x 2 x 1200.0 / 100
  EXPECT_DOUBLE_EQ(cmFairShare::cnode_seconds_per_share.load(), 120.0);
  cap.clear();
  cmFairShare::setNumberOfKtCnodes(5, "test");   // the same count: nothing
  EXPECT_EQ(cap.count_containing("number_of_KT_cnodes has been changed"), 0);
  cmFairShare::setNumberOfKtCnodes(10, "test");
  EXPECT_DOUBLE_EQ(cmFairShare::cnode_seconds_per_share.load(), 240.0);
  cmFairShare::calculateCpuPerShare("test");     // unchanged: no change line
  EXPECT_EQ(cap.count_containing("cpu_per_share has changed"), 0);
  configure("", 0);
  EXPECT_EQ(cmFairShare::cpu_per_share.load(), DBL_MAX);
  EXPECT_EQ(cmFairShare::cnode_seconds_per_share.load(), DBL_MAX);
}

// One user's record as three schedds contribute, replace and send outdated data; each
// step shows the record's CPU seconds and used shares (240 seconds a share).
TEST_F(FairShareTable, ContributionsReplaceOnePerSchedd) {
  struct Step {
    const char* what;
    const char* schedd;
    double cpu;
    int64_t stamp;
    double expected_cpu;
    int32_t expected_used, contributions;
  } steps[] = {
      {"the first schedd makes the record", "sa", 1000, T0, 1000, 4, 1},
      {"a second schedd adds without taking anything out", "sb", 200, T0, 1200, 5, 2},
      {"the same stamp replaces the schedd's contribution", "sa", 500, T0, 700, 2, 2},
      {"an earlier stamp changes nothing", "sa", 9999, T0 - 10, 700, 2, 2},
      {"a third schedd", "sc", 60, T0, 760, 3, 3},
  };
  for (const Step& s : steps) {
    merge(s.schedd, {{"alice", FairShare::USER, s.cpu, s.stamp}});
    cmFairShareData* r = record("USER_alice");
    ASSERT_NE(r, nullptr) << s.what;
    EXPECT_DOUBLE_EQ(r->fs_cpu, s.expected_cpu) << s.what;
    EXPECT_EQ(r->used_shares, s.expected_used) << s.what;
    EXPECT_EQ(r->scheddContributions.count(), s.contributions) << s.what;
  }
  EXPECT_DOUBLE_EQ(
      record("USER_alice")->scheddContributions.do_find(string("sa"))->fs_cpu, 500);
  EXPECT_EQ(table.count(), 1);
  EXPECT_EQ(cap.count_containing("Newly Received Data is Outdated"), 1);
}

// More schedds than a record holds in place: each is found, replaced and released with
// the record like the first ones.
TEST_F(FairShareTable, ManyScheddsContributeToOneRecord) {
  const char* const schedds[] = {"s0", "s1", "s2", "s3", "s4", "s5"};
  std::vector<std::unique_ptr<FairShareHashtable>> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(schedd_table({{"alice", FairShare::USER, 100.0 * (i + 1), T0}}));
    table.receiveNewData(string(schedds[i]), sent.back().get(), "test");
  }
  cmFairShareData* alice = record("USER_alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->scheddContributions.count(), 6);
  EXPECT_DOUBLE_EQ(alice->fs_cpu, 2100);
  for (int i = 0; i < 6; ++i) {
    ASSERT_NE(alice->scheddContributions.do_find(string(schedds[i])), nullptr) << schedds[i];
    EXPECT_DOUBLE_EQ(alice->scheddContributions.do_find(string(schedds[i]))->fs_cpu, 100.0 * (i + 1));
  }
  EXPECT_EQ(alice->scheddContributions.do_find(string("s")), nullptr);
  EXPECT_EQ(alice->scheddContributions.do_find(string("s55")), nullptr);

  FairShareData* first_s5 = sent[5]->do_find(string("USER_alice"));
  EXPECT_EQ(first_s5->display_ref(), 2);   // the schedd's table and the record
  merge("s5", {{"alice", FairShare::USER, 50, T0}});
  EXPECT_EQ(first_s5->display_ref(), 1);   // replaced: the record let it go
  EXPECT_EQ(alice->scheddContributions.count(), 6);
  EXPECT_DOUBLE_EQ(alice->fs_cpu, 1550);
  EXPECT_DOUBLE_EQ(alice->scheddContributions.do_find(string("s5"))->fs_cpu, 50);

  table.clear("test");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(sent[i]->do_find(string("USER_alice"))->display_ref(), 1) << schedds[i];
}

// A contribution replaced by a later one of the same schedd leaves no residue of the old
// one, whatever the ageing in between.
TEST_F(FairShareTable, AReplacedContributionLeavesNoResidue) {
  merge("sa", {{"alice", FairShare::USER, 3000, T0 - 3600}, {"staff", FairShare::GROUP, 100, T0 - 3600, 600}});
  merge("sb", {{"alice", FairShare::USER, 240, T0}});
  merge("sa", {{"alice", FairShare::USER, 480, T0}, {"staff", FairShare::GROUP, 0, T0, 0}});
  cmFairShareData* alice = record("USER_alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_NEAR(alice->fs_cpu, 720, 1e-6);
  EXPECT_EQ(alice->used_shares, 3);
  cmFairShareData* staff = record("GROUP_staff");
  ASSERT_NE(staff, nullptr);
  EXPECT_NEAR(staff->fs_cpu, 0, 1e-9);
  EXPECT_NEAR(staff->fs_ktu, 0, 1e-9);
  EXPECT_EQ(staff->used_kt_shares, 0);
}

// A schedd's table is all it holds: a record it no longer sends (its table was reset, or a
// report from before the reset was merged after it) loses that schedd's contribution alone.
TEST_F(FairShareTable, ARecordAScheddNoLongerSendsLosesItsContribution) {
  merge("sa", {{"alice", FairShare::USER, 960, T0}, {"staff", FairShare::GROUP, 480, T0}});
  merge("sb", {{"alice", FairShare::USER, 240, T0}});
  ASSERT_EQ(record("USER_alice")->used_shares, 5);
  merge("sa", {{"staff", FairShare::GROUP, 480, T0}});
  cmFairShareData* alice = record("USER_alice");
  cmFairShareData* staff = record("GROUP_staff");
  ASSERT_TRUE(alice && staff);
  EXPECT_NEAR(alice->fs_cpu, 240, 1e-6);
  EXPECT_EQ(alice->used_shares, 1);
  EXPECT_EQ(alice->scheddContributions.count(), 1);
  EXPECT_NE(alice->scheddContributions.do_find(string("sb")), nullptr);
  EXPECT_NEAR(staff->fs_cpu, 480, 1e-6);
  EXPECT_EQ(cap.count_containing("sa no longer sends USER_alice"), 1);
  // The reset schedd's empty table: nothing of it is left; the other schedd's use stays.
  merge("sa", {});
  EXPECT_NEAR(staff->fs_cpu, 0, 1e-9);
  EXPECT_EQ(staff->used_shares, 0);
  EXPECT_EQ(staff->scheddContributions.count(), 0);
  EXPECT_NEAR(alice->fs_cpu, 240, 1e-6);
  merge("sb", {});
  EXPECT_NEAR(alice->fs_cpu, 0, 1e-9);
  EXPECT_EQ(alice->used_shares, 0);
}

// Reads age a record once the clock has passed its stamp; a stamp in the future (a schedd
// whose clock is ahead) is left alone until then; update_ALL ages without recomputing.
TEST_F(FairShareTable, ReadsAgeOnlyPastStamps) {
  int32_t kt = -1;
  EXPECT_EQ(table.get_used_shares("USER_nobody", kt), 0);
  EXPECT_EQ(kt, 0);

  merge("sa", {{"alice", FairShare::USER, 2400, T0 - 1200, 1200}, {"bob", FairShare::USER, 2400, T0 + 100}});
  cmFairShareData* alice = record("USER_alice");
  cmFairShareData* bob = record("USER_bob");
  EXPECT_EQ(alice->fs_time_stamp, T0 - 1200);   // a new record keeps the schedd's stamp
  EXPECT_EQ(alice->used_shares, 10);

  double f = FairShareData::decayFactor(1200);
  EXPECT_EQ(table.get_used_shares("USER_alice", kt), static_cast<int>(2400 * f / 240));
  EXPECT_EQ(kt, static_cast<int>(1200 * f / 120));
  EXPECT_EQ(alice->fs_time_stamp, T0);
  EXPECT_NEAR(alice->fs_cpu, 2400 * f, 1e-6);
  table.get_used_shares("USER_alice", kt);   // the same second: aged once
  EXPECT_NEAR(alice->fs_cpu, 2400 * f, 1e-6);

  EXPECT_EQ(table.get_used_shares("USER_bob", kt), 10);
  EXPECT_EQ(bob->fs_time_stamp, T0 + 100);
  EXPECT_DOUBLE_EQ(bob->fs_cpu, 2400);
  clock.advance(200 * 1000);
  EXPECT_EQ(table.get_used_shares("USER_bob", kt), static_cast<int>(2400 * FairShareData::decayFactor(100) / 240));
  EXPECT_EQ(bob->fs_time_stamp, T0 + 200);

  clock.advance(2400 * 1000);
  int before = alice->used_shares;
  table.update_ALL("test");
  EXPECT_EQ(alice->fs_time_stamp, T0 + 2600);
  EXPECT_EQ(alice->scheddContributions.do_find(string("sa"))->fs_time_stamp, T0 + 2600);
  EXPECT_EQ(table.get_used_shares("USER_alice", kt), before);   // not recomputed in the same second
  clock.advance(1000);
  EXPECT_LT(table.get_used_shares("USER_alice", kt), before);
}

// With a model: the schedds that contributed by their machines' state, and the query's
// values with the configured shares of the users' and groups' records.
class FairShareWithModel : public FairShareTable {
 protected:
  void SetUp() override {
    configure("user alice {\n fair_shares = 30\n}\ngroup staff {\n fair_shares = 40\n}\n"
              "user default {\n fair_shares = 5\n}\n");
    model = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(model.get());
    configuration_lock().v();
  }
  void TearDown() override {
    for (Machine* m : held) m->rel_ref("test");
    vt_test::keep_records(model.get());
    model.reset();
    cmModel::themodel = nullptr;
    FairShareTable::TearDown();
  }
  cmMachine* machine(const char* name, int32_t schedd_state) {
    Machine* m = Machine::get_machine(name);
    cmMachine* cmm = dynamic_cast<cmMachine*>(m);
    if (cmm) cmm->set_schedd_state(schedd_state);
    if (m) held.push_back(m);
    return cmm;
  }
  std::unique_ptr<cmModel> model;
  std::vector<Machine*> held;
};

TEST_F(FairShareWithModel, CheckScheddsSortsTheContributorsByTheirMachines) {
  ASSERT_NE(machine("fs-up.example", 0), nullptr);
  ASSERT_NE(machine("fs-down.example", cmMachine::SCHEDD_NOT_AVAILABLE), nullptr);
  merge("fs-up.example", {});   // an empty table stamps its schedd too
  merge("fs-down.example", {{"alice", FairShare::USER, 10, T0}});
  merge("fs-unknown.example", {{"alice", FairShare::USER, 10, T0}});
  EXPECT_EQ(table.contributing_schedds.count(), 3);
  std::vector<Machine*> up;
  std::vector<std::string> down;
  EXPECT_EQ(table.checkSchedds(up, down), 1);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(std::string(up[0]->name().c_str()), "fs-up.example");
  EXPECT_EQ(down, std::vector<std::string>{"fs-down.example"});
  EXPECT_EQ(cap.count_containing("FAIRSHARE_WARNING: cmFairShareHashtable::checkSchedds: Can't find cmMachine for "
                                 "fs-unknown.example"),
            1);
  for (Machine* m : up) m->rel_ref("cmFairShareHashtable::checkSchedds");
  table.clear("test");   // a RESET empties the records, not the contributors
  EXPECT_EQ(table.contributing_schedds.count(), 3);
}

TEST_F(FairShareWithModel, QueryValuesOfNamedAndOfAllRecords) {
  merge("sa", {{"alice", FairShare::USER, 1000, T0}, {"staff", FairShare::GROUP, 2400, T0 - 1200, 600}});
  SimpleVector<string> users(0, 5), groups(0, 5), names(0, 5);
  SimpleVector<int32_t> types(0, 5), allocated(0, 5), used(0, 5), used_kt(0, 5);
  users.insert(string("alice"));
  users.insert(string("carol"));   // no record: 0 used, and a user record made
  groups.insert(string("staff"));
  ASSERT_EQ(table.getQueryData(users, groups, names, types, allocated, used, used_kt), 3);
  double f = FairShareData::decayFactor(1200);
  struct Entry {
    const char* name;
    int32_t type, allocated, used, used_kt;
  } expected[] = {
      {"alice", 0, 30, 4, 0},
      {"carol", 0, 5, 0, 0},
      {"staff", 1, 40, static_cast<int32_t>(2400 * f / 240), static_cast<int32_t>(600 * f / 120)},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(names[i].c_str(), expected[i].name);
    EXPECT_EQ(types[i], expected[i].type) << expected[i].name;
    EXPECT_EQ(allocated[i], expected[i].allocated) << expected[i].name;
    EXPECT_EQ(used[i], expected[i].used) << expected[i].name;
    EXPECT_EQ(used_kt[i], expected[i].used_kt) << expected[i].name;
  }

  SimpleVector<string> all(0, 5);
  SimpleVector<int32_t> all_types(0, 5), all_allocated(0, 5), all_used(0, 5), all_kt(0, 5);
  ASSERT_EQ(table.getQueryData(all, all_types, all_allocated, all_used, all_kt), 2);
  for (int i = 0; i < 2; ++i) {
    bool user = std::string(all[i].c_str()) == "alice";
    EXPECT_EQ(all_types[i], user ? 0 : 1);
    EXPECT_EQ(all_allocated[i], user ? 30 : 40);
    EXPECT_EQ(all_used[i], user ? 4 : expected[2].used);
  }
  cmFairShareHashtable empty("empty");
  EXPECT_EQ(empty.getQueryData(all, all_types, all_allocated, all_used, all_kt), 0);
}

}  // namespace
