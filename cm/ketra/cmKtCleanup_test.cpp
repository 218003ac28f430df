// The partition clean-up (what it removes and what it spares, a partition being started
// among them), its timer, and the terminating-and-available list.
#include "cm/ketra/cmKtCleanup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "sync/Clock.h"
#include "tests/support/VtTestSupport.h"

namespace {

class KtCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fb.reset();
    ASSERT_EQ(machine.initResources(kttest::torus(2, 1, 1, 1), KT_MODE_FULL), 0);
  }
  void TearDown() override { EXPECT_TRUE(fb.live.empty()); }
  static KtPartitionValues record(const char* id, int state, std::vector<std::string> bps = {"R000"}) {
    KtPartitionValues v;
    v.id = id;
    v.state = state;
    v.bps = std::move(bps);
    v.ioNodesPerBP = 8;
    v.description = kKtSchedulerDescription;
    return v;
  }
  std::vector<std::string> removed() {
    std::vector<std::string> out;
    for (const std::string& c : fb.callsOf("rm_remove_partition ")) out.push_back(c.substr(20));
    return out;
  }
  ktfake::Bridge& fb = ktfake::bridge();
  KtBridgeOps ops = ktfake::ops();
  cmKtMachine machine;
  cmKtPartitionManager table{&machine};
};

TEST_F(KtCleanupTest, RemovesOnlyStaleSchedulerPartitions) {
  struct Entry {
    const char* id;
    int state;
    const char* description;
    bool inTable, starting, removed;
  };
  const Entry entries[] = {
      {"VTfree", RM_PARTITION_FREE, "Vantrel Partition", false, false, true},
      {"VTerror", RM_PARTITION_ERROR, "Vantrel Partition", false, false, true},
      {"VTnamed", RM_PARTITION_FREE, "Vantrel Partition", true, false, false},
      {"VTready", RM_PARTITION_READY, "Vantrel Partition", false, false, false},
      {"VTbooting", RM_PARTITION_CONFIGURING, "Vantrel Partition", false, false, false},
      {"VTstarting", RM_PARTITION_FREE, "Vantrel Partition", false, true, false},
      {"admin", RM_PARTITION_FREE, "made by hand", false, false, false},
      {"admin5", RM_PARTITION_ERROR, "", false, false, false},
  };
  std::vector<KtPartitionValues> inTable;
  std::vector<std::string> want;
  for (const Entry& e : entries) {
    fb.store(e.id, e.state, e.description);
    if (e.inTable) inTable.push_back(record(e.id, e.state));
    if (e.starting) KtStartingPartitions::mark(e.id);
    if (e.removed) want.push_back(e.id);
  }
  table.loadPartitions(inTable);
  EXPECT_EQ(table.garbageCollector(ops), static_cast<int>(want.size()));
  std::vector<std::string> got = removed();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(fb.callsOf("rm_get_partitions").at(0), "rm_get_partitions 255");
  KtStartingPartitions::clear("VTstarting");
}

TEST_F(KtCleanupTest, FailuresAndAnEmptyBridge) {
  EXPECT_EQ(table.garbageCollector(ops), 0);
  fb.script["rm_get_partitions"] = {-5};
  EXPECT_EQ(table.garbageCollector(ops), -1);
  // A failed removal is not counted and the run goes on.
  fb.store("VTa", RM_PARTITION_FREE, "Vantrel Partition");
  fb.store("VTb", RM_PARTITION_FREE, "Vantrel Partition");
  fb.script["rm_remove_partition"] = {-5};
  EXPECT_EQ(table.garbageCollector(ops), 1);
  EXPECT_EQ(removed().size(), 2u);
  EXPECT_EQ(fb.db.size(), 1u);
}

// A partition the start coordinator has stored but not booted is free in the bridge and not
// in the table: the clean-up spares it until its boot, and once the table holds it.
TEST_F(KtCleanupTest, SparesAPartitionBeingStarted) {
  cmKtPartition p(&machine);
  p.setDefaultParameters();
  p.id("VT26122821050960");
  p.bpIds.insert("R000");
  p.small = 1;   // no switches needed
  p.size = 512;
  ASSERT_EQ(p.addPartition(ops, nullptr), 0);
  EXPECT_EQ(table.garbageCollector(ops), 0);
  ASSERT_EQ(fb.db.count("VT26122821050960"), 1u);
  // Booted: a clean-up that read the list before the boot still finds it marked.
  ASSERT_EQ(p.createPartition(ops), 0);
  EXPECT_TRUE(KtStartingPartitions::isMarked("VT26122821050960"));
  EXPECT_EQ(table.garbageCollector(ops), 0);

  // Once freed and out of the table it is stale.
  table.loadPartitions({record("VT26122821050960", RM_PARTITION_CONFIGURING)});
  ASSERT_EQ(p.destroyPartition(ops), 0);
  EXPECT_EQ(table.garbageCollector(ops), 0);   // the table still holds it
  table.loadPartitions(std::vector<KtPartitionValues>{});
  EXPECT_EQ(table.garbageCollector(ops), 1);
  EXPECT_EQ(fb.db.count("VT26122821050960"), 0u);

  // Stored and then in the table: the table's load ends the mark, the table spares it.
  cmKtPartition q(&machine);
  q.setDefaultParameters();
  q.id("VT26122821050961");
  q.bpIds.insert("R100");
  q.small = 1;
  ASSERT_EQ(q.addPartition(ops, nullptr), 0);
  table.loadPartitions({record("VT26122821050961", RM_PARTITION_FREE, {"R100"})});
  EXPECT_FALSE(KtStartingPartitions::isMarked("VT26122821050961"));
  EXPECT_EQ(table.garbageCollector(ops), 0);
}

TEST_F(KtCleanupTest, TimerRunsTheCleanupWhileActive) {
  TestClock clock;
  std::atomic<bool> active{false};
  std::atomic<int> asked{0};
  fb.store("VTold", RM_PARTITION_FREE, "Vantrel Partition");
  KtPartitionCleanupTimer timer;
  timer.start(&table, &ops, [&] {
    ++asked;
    return active.load();
  });
  EXPECT_EQ(timer.interval(), 600000);
  clock.advance(600000);
  ASSERT_TRUE(vt_test::eventually([&] { return asked.load() == 1; }, 30000));
  timer.wait_till_inactive();
  EXPECT_TRUE(fb.callsOf("rm_get_partitions").empty());
  active = true;
  clock.advance(600000);
  ASSERT_TRUE(vt_test::eventually([&] { return !removed().empty(); }, 30000));
  timer.wait_till_inactive();
  EXPECT_EQ(removed(), std::vector<std::string>{"VTold"});
  timer.stop();
  EXPECT_EQ(timer.interval(), 0);
}

TEST_F(KtCleanupTest, TerminatingAndAvailableList) {
  table.addTerminatingAndAvailablePartition("VTa");
  table.addTerminatingAndAvailablePartition("VTa");
  table.addTerminatingAndAvailablePartition("");
  table.addTerminatingAndAvailablePartition("VTb");
  table.addTerminatingAndAvailablePartition("VTc");
  table.addTerminatingAndAvailablePartition("VTd");
  table.addTerminatingAndAvailablePartition("VTe");
  EXPECT_EQ(table.terminatingAndAvailablePartitions(), (std::vector<std::string>{"VTa", "VTb", "VTc", "VTd", "VTe"}));
  EXPECT_TRUE(table.isOnTerminatingAndAvailablePartitions("VTc"));
  EXPECT_FALSE(table.isOnTerminatingAndAvailablePartitions(""));
  // VTa deallocating stays; VTb free, VTc reusable (booted, made by us, idle) and VTe gone
  // from the table leave; VTd booting stays.
  table.loadPartitions({record("VTa", RM_PARTITION_DEALLOCATING), record("VTb", RM_PARTITION_FREE),
                        record("VTc", RM_PARTITION_READY, {"R100"}), record("VTd", RM_PARTITION_CONFIGURING)});
  table.reinitTerminatingAndAvailablePartitions();
  EXPECT_EQ(table.terminatingAndAvailablePartitions(), (std::vector<std::string>{"VTa", "VTd"}));
}

// Step end handlers add while the pass reads and prunes: every id added stays listed once.
TEST_F(KtCleanupTest, TerminatingListUnderConcurrentUse) {
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      table.isOnTerminatingAndAvailablePartitions("VT7x0");
      (void)table.terminatingAndAvailablePartitions();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) table.addTerminatingAndAvailablePartition(("VT" + std::to_string(t) + "x" + std::to_string(i)).c_str());
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  const auto all = table.terminatingAndAvailablePartitions();
  EXPECT_EQ(all.size(), 800u);
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 800u);
}

}  // namespace
