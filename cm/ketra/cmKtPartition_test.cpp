// Partitions read from their records into the scheduling machine's model, and the
// partition table.
#include "cm/ketra/cmKtPartition.h"

#include <gtest/gtest.h>

#include "cm/ketra/KtModelTestSupport.h"

namespace {

// Puts one space between entries and none at either end, so a whole list, order included, is
// checked with one string comparison. An empty vector gives an empty string.
std::string join(const SimpleVector<string>& v) {
  std::string s;
  for (int i = 0; i < v.size(); ++i) s += (i ? " " : "") + std::string(v[i].c_str());
  return s;
}

// GoogleTest builds a new fixture for each test, so one test's changes to the machine cannot reach
// the next. The partitions are locals of the test bodies and are destroyed before the machine they
// point into.
class KtPartitionTest : public ::testing::Test {
 protected:
  // The model has two BPs along x, R000 and R100; the records below lean on those ids. A fatal
  // failure here keeps the test body from running on a half-built machine.
  void SetUp() override { ASSERT_EQ(machine.initResources(kttest::torus(2, 1, 1, 1), KT_MODE_FULL), 0); }
  // The baseline record that tests alter field by field. With the scheduler's own description it
  // loads as schedulerMade, which isReusable() requires.
  static KtPartitionValues record(const char* id, std::vector<std::string> bps) {
    KtPartitionValues v;
    v.id = id;
    v.bps = std::move(bps);
    v.ioNodesPerBP = 8;
    v.description = kKtSchedulerDescription;
    v.owner = "alice";
    return v;
  }
  cmKtMachine machine;
};

TEST_F(KtPartitionTest, SizesShapesAndIONodesFromTheRecord) {
  struct Case {
    const char* what;
    KtPartitionValues v;
    int size, ioNodes;
    Size3D shape;
    const char* names;
  };
  // Size follows the I/O nodes: a BP of 512 c-nodes with 8 I/O nodes gives 64 c-nodes to each, so
  // two of them make 128.
  auto small = record("S1", {"R000"});
  small.small = 1;
  small.nodeCards = {{"N04", 1, {"J00"}}, {"N05", 1, {"J00"}}};
  auto torus = record("T1", {"R000", "R100"});
  torus.connection = KT_TORUS;
  // Only the I/O density differs from the torus case, so the size must stay 1024 while the count
  // goes from 2 x 8 = 16 to 2 x 32 = 64.
  auto wide = torus;
  wide.ioNodesPerBP = 32;
  // A null name list skips the name check. In the second case ioNodeCount is 16 but just 8 names
  // are expected: names are relative to a BP, so both BPs share them.
  const Case cases[] = {
      {"small of two I/O nodes", small, 128, 2, Size3D(), "N04-J00 N05-J00"},
      {"two BPs along x", torus, 1024, 16, Size3D(2, 1, 1),
       "N00-J00 N02-J00 N04-J00 N06-J00 N08-J00 N10-J00 N12-J00 N14-J00"},
      {"two BPs, 32 I/O nodes each", wide, 1024, 64, Size3D(2, 1, 1), nullptr},
  };
  for (const Case& c : cases) {
    cmKtPartition p(&machine);
    ASSERT_EQ(p.initResources(c.v), 0) << c.what;
    EXPECT_EQ(p.size, c.size) << c.what;
    EXPECT_EQ(p.ioNodeCount, c.ioNodes) << c.what;
    EXPECT_EQ(p.shape, c.shape) << c.what;
    if (c.names) EXPECT_EQ(join(p.ioNodeNames), c.names) << c.what;
    EXPECT_TRUE(p.loaded && p.inBridge && p.usable) << c.what;
  }
  cmKtPartition p(&machine);
  ASSERT_EQ(p.initResources(wide), 0);
  // Again one BP's worth of names, 32, against an ioNodeCount of 64. At this density a card's
  // second I/O node is named too, so index 1 is N00-J01 where 8 per BP gives N02-J00.
  EXPECT_EQ(p.ioNodeNames.size(), 32);
  EXPECT_EQ(std::string(p.ioNodeNames[1].c_str()), "N00-J01");
  EXPECT_EQ(p.connection, KT_TORUS);
  EXPECT_EQ(p.BPs.size(), 2u);
}

// A small partition whose record gives no I/O nodes per BP: its share of the BP cannot be
// reckoned, so it is kept (its components are taken) but never offered.
TEST_F(KtPartitionTest, SmallPartitionWithoutIONodesPerBPIsLoadedButUnusable) {
  auto v = record("S0", {"R000"});
  v.small = 1;
  v.ioNodesPerBP = 0;
  v.nodeCards = {{"N04", 1, {"J00"}}};
  cmKtPartition p(&machine);
  ASSERT_EQ(p.initResources(v), 0);
  EXPECT_TRUE(p.loaded);
  EXPECT_FALSE(p.usable);
  EXPECT_EQ(p.size, 0);
  EXPECT_EQ(p.nodeCards.size(), 1u);
  // READY is set so that the state cannot be the reason for the refusal; what remains is usable
  // being false.
  p.state = KT_PARTITION_READY;
  EXPECT_FALSE(p.isReusable());
}

// Each record names or combines components in a way that must be refused: a nonzero return and
// loaded left false. N01 itself exists in the model, so the IO record fails on its J07.
TEST_F(KtPartitionTest, RecordsThatDoNotLoad) {
  auto threeWithCard = record("B3", {"R000", "R100", "R000"});
  threeWithCard.nodeCards = {{"N01", 1, {"J00"}}};
  auto unknownCard = record("NC", {"R000"});
  unknownCard.small = 1;
  unknownCard.nodeCards = {{"N99", 1, {"J00"}}};
  auto unknownIONode = record("IO", {"R000"});
  unknownIONode.small = 1;
  unknownIONode.nodeCards = {{"N01", 1, {"J07"}}};
  auto noBP = record("NB", {"R999"});
  for (const KtPartitionValues* v : {&threeWithCard, &unknownCard, &unknownIONode, &noBP}) {
    cmKtPartition p(&machine);
    EXPECT_NE(p.initResources(*v), 0) << v->id;
    EXPECT_FALSE(p.loaded) << v->id;
  }
  // One bad record must not stop the load. The good one stands between two bad ones, so the test
  // fails if loading ends at the first error or if a failed entry stays in the table.
  cmKtPartitionManager table(&machine);
  table.loadPartitions({threeWithCard, record("OK", {"R100"}), unknownCard});
  EXPECT_EQ(table.count(), 1);
  EXPECT_NE(table.findPartition(string("OK")), nullptr);
}

// The boot option is matched as a whole string: "ls" gives KT_HPC although it starts with a known
// letter. Empty and unknown options fall back to KT_HPC as well.
TEST_F(KtPartitionTest, TypeAndSchedulerMarkFollowTheRecord) {
  const struct { const char* option; kt_partition_type_t type; } cases[] = {
      {"l", KT_HTC_LINUX_SMP}, {"s", KT_HTC_SMP}, {"d", KT_HTC_DUAL}, {"v", KT_HTC_VN}, {"", KT_HPC}, {"x", KT_HPC},
      {"ls", KT_HPC}};
  for (const auto& c : cases) {
    auto v = record("P", {"R000"});
    v.bootOption = c.option;
    cmKtPartition p(&machine);
    ASSERT_EQ(p.initResources(v), 0);
    EXPECT_EQ(p.partitionType, c.type) << c.option;
  }
  cmKtPartition p(&machine);
  ASSERT_EQ(p.initResources(record("P", {"R000"})), 0);
  EXPECT_TRUE(p.schedulerMade);
  auto other = record("P", {"R000"});
  other.description = "made by hand";
  other.users = {"carol", "dave"};
  // The same object is loaded again, so it is wiped first. The mark must then turn false, which
  // shows that it is worked out anew from each record's description.
  p.wipeResources();
  ASSERT_EQ(p.initResources(other), 0);
  EXPECT_FALSE(p.schedulerMade);
  // Loading the same record once more shows that users are replaced, not appended; otherwise the
  // list would read "carol dave carol dave".
  p.wipeResources();
  ASSERT_EQ(p.initResources(other), 0);
  EXPECT_EQ(join(p.users), "carol dave");
}

TEST_F(KtPartitionTest, SwitchConnectionsBringTheirWires) {
  auto v = record("W", {"R000", "R100"});
  KtSwitchValues own;
  own.id = "X_R000";
  own.bpId = "R000";
  own.dim = KT_DIM_X;
  // This single connection accounts for two wires: the one leaving R000, ring_X_R000, and the one
  // arriving from the other BP of the ring, ring_X_R100.
  own.connections = {{KT_PORT_S2, KT_PORT_S3, "W", 2}};   // out along the ring, in from it
  // Only the id is changed in this copy, so both switches carry the same connection. The load must
  // still succeed, count two switches and list each wire once.
  KtSwitchValues stranger = own;
  stranger.id = "X_R999";
  v.switches = {own, stranger};
  cmKtPartition p(&machine);
  ASSERT_EQ(p.initResources(v), 0);
  EXPECT_EQ(join(p.wireIds), "ring_X_R000 ring_X_R100");
  EXPECT_EQ(p.wires.size(), 2u);
  EXPECT_EQ(p.switches.count(), 2);
  // Wiping drops the components and the loaded flag but leaves descriptive fields such as the
  // owner in place.
  p.wipeResources();
  EXPECT_EQ(p.switches.count(), 0);
  EXPECT_TRUE(p.wires.empty() && p.BPs.empty() && p.bpIds.size() == 0);
  EXPECT_FALSE(p.loaded);
  EXPECT_EQ(std::string(p.owner.c_str()), "alice");
}

// Each case starts from a partition that meets every condition and then breaks one, so a wrong
// result points at that condition. The first case changes nothing and proves the starting point is
// reusable.
TEST_F(KtPartitionTest, ReusableOnlyWhenReadyIdleOwnAndHPC) {
  const struct { const char* what; void (*change)(cmKtPartition&); bool reusable; } cases[] = {
      {"ready and idle", [](cmKtPartition&) {}, true},
      {"booting", [](cmKtPartition& p) { p.state = KT_PARTITION_CONFIGURING; }, false},
      {"bridge job on it", [](cmKtPartition& p) { p.jobId = "J1"; }, false},
      {"not the scheduler's", [](cmKtPartition& p) { p.schedulerMade = false; }, false},
      {"a step owns it", [](cmKtPartition& p) { p.owningStep = reinterpret_cast<cmStep*>(&p); }, false},
      {"freed", [](cmKtPartition& p) { p.usable = false; }, false},
      {"HTC", [](cmKtPartition& p) { p.partitionType = KT_HTC_VN; }, false},
  };
  for (const auto& c : cases) {
    cmKtPartition p(&machine);
    ASSERT_EQ(p.initResources(record("R", {"R000"})), 0);
    p.state = KT_PARTITION_READY;
    c.change(p);
    EXPECT_EQ(p.isReusable(), c.reusable) << c.what;
    // The step pointer in one case is a cast of the partition's own address, not a real step. It
    // is cleared before p is destroyed so that nothing run at that point can follow it.
    p.owningStep = nullptr;
  }
}

TEST_F(KtPartitionTest, TableLookupsMakeAndRemoveEntries) {
  cmKtPartitionManager table(&machine);
  EXPECT_EQ(table.findPartition(string("VT1")), nullptr);
  // getPartition() makes a missing entry, free and not yet loaded, while findPartition() just
  // looks. A second getPartition() with the same id must return the same object and leave the
  // count at 1.
  cmKtPartition* made = table.getPartition(string("VT1"));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->state, KT_PARTITION_FREE);
  EXPECT_EQ(made->machine, &machine);
  EXPECT_FALSE(made->loaded);
  EXPECT_EQ(table.findPartition(string("VT1")), made);
  EXPECT_EQ(table.getPartition(string("VT1")), made);
  EXPECT_EQ(table.count(), 1);
  // The return value is the number of entries removed, so an unknown id gives 0 and leaves the
  // table as it was.
  EXPECT_EQ(table.removePartition(string("VT2")), 0);
  EXPECT_EQ(table.count(), 1);
  // A holder's reference keeps a removed partition alive.
  made->get_ref("step");
  EXPECT_EQ(table.removePartition(made->id()), 1);
  EXPECT_EQ(table.findPartition(string("VT1")), nullptr);
  EXPECT_EQ(std::string(made->id().c_str()), "VT1");
  // Gives back the reference that kept the partition alive after its removal; made must not be
  // used beyond this point.
  made->rel_ref("step");
  // A reload replaces the table's entries.
  table.getPartition(string("OLD"));
  table.loadPartitions({record("A", {"R000"}), record("B", {"R100"})});
  EXPECT_EQ(table.count(), 2);
  EXPECT_EQ(table.findPartition(string("OLD")), nullptr);
}

TEST_F(KtPartitionTest, ReservationsPartitionRebuiltFromItsRecord) {
  // Here the components come as plain ids, which must be resolved against the machine. The pointer
  // comparisons below check that the partition refers to the machine's own I/O node and wire
  // objects, not to copies.
  KtPartition src;
  src.id(string("RES1"));
  src.bpIds.insert(string("R000"));
  src.nodeCardIds.insert(string("N03"));
  src.ioNodeNames.insert(string("N03-J00"));
  src.wireIds.insert(string("ring_X_R000"));
  src.size = 32;
  src.small = 1;
  src.owner = "bob";
  src.partitionType = KT_HTC_SMP;
  cmKtPartition p(&machine);
  // Success is true here, whereas initResources() reports it with 0.
  ASSERT_TRUE(p.initializeFromKtPartition(src));
  EXPECT_TRUE(p.loaded);
  EXPECT_EQ(p.size, 32);
  EXPECT_EQ(p.partitionType, KT_HTC_SMP);
  ASSERT_EQ(p.ioNodes.size(), 1u);
  EXPECT_EQ(p.ioNodes[0], machine.findBP("R000")->findNodeCard("N03")->io_nodes[0]);
  EXPECT_EQ(p.wires[0], machine.findWire("ring_X_R000"));

  const char* missing[] = {"wire", "bp", "nc", "ion"};
  // Each round spoils one id and keeps the other three valid, so every kind of lookup has to fail
  // the whole call by itself.
  for (const char* what : missing) {
    KtPartition bad;
    bad.id(string("RES2"));
    bad.bpIds.insert(string(std::string(what) == "bp" ? "R999" : "R000"));
    bad.nodeCardIds.insert(string(std::string(what) == "nc" ? "N99" : "N03"));
    bad.ioNodeNames.insert(string(std::string(what) == "ion" ? "N03-J09" : "N03-J00"));
    bad.wireIds.insert(string(std::string(what) == "wire" ? "nowire" : "ring_X_R000"));
    cmKtPartition q(&machine);
    EXPECT_FALSE(q.initializeFromKtPartition(bad)) << what;
  }
  // The same src loaded above, so the missing machine is the only cause of failure.
  cmKtPartition unbound(nullptr);
  EXPECT_FALSE(unbound.initializeFromKtPartition(src));
}

}  // namespace
