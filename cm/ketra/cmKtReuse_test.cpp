// Reuse weights: a candidate's summary, the order of candidates, the weights written onto
// components, the partitions a partition interferes with and the reusable partitions.
#include <gtest/gtest.h>

#include <memory>

#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtPartition.h"

namespace {

class KtReuseTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(machine.initResources(kttest::torus(2, 1, 1, 1), KT_MODE_FULL), 0); }
  cmKtMachine machine;
};

std::unique_ptr<cmKtPartition> summary(std::vector<int> weights, int w1, int w2) {
  auto q = std::make_unique<cmKtPartition>();
  cmKtPartition& p = *q;
  for (int w : weights) p.reuse_weight_vector_insert(w, "P");
  p.w1Set.clear();
  p.w2Set.clear();
  for (int i = 0; i < w1; ++i) p.w1Set.push_back("A" + std::to_string(i));
  for (int i = 0; i < w2; ++i) p.w2Set.push_back("B" + std::to_string(i));
  return q;
}

TEST_F(KtReuseTest, CandidatesCompareByTheReuseTheyDisturb) {
  struct Case {
    std::vector<int> a;
    int aW1, aW2;
    std::vector<int> b;
    int bW1, bW2;
    bool aWorse, bWorse;
  } cases[] = {
      {{}, 0, 0, {}, 0, 0, false, false},
      {{}, 0, 0, {3}, 0, 0, false, true},
      {{2, 5}, 0, 1, {3, 5}, 0, 0, false, true},
      {{5}, 0, 0, {2, 5}, 0, 1, false, true},
      {{1, 2}, 3, 1, {1, 2}, 1, 2, false, true},   // scores 10003 and 20001
      {{3, 4}, 2, 2, {3, 4}, 5, 5, false, false},  // scores 0 and 0
      {{1, 7, 9}, 1, 0, {2, 9}, 0, 1, true, false},
  };
  for (const Case& c : cases) {
    auto pa = summary(c.a, c.aW1, c.aW2), pb = summary(c.b, c.bW1, c.bW2);
    cmKtPartition &a = *pa, &b = *pb;
    const std::string what = std::string(a.reuse_weight_vector_string().c_str()) + " vs " + b.reuse_weight_vector_string().c_str();
    EXPECT_EQ(a.compare_reuse_weight_vector(&b), c.aWorse) << what;
    EXPECT_EQ(b.compare_reuse_weight_vector(&a), c.bWorse) << what;
  }
}

// The summary of a two-BP candidate over weighted components: BPs, the node cards of its
// BPs and its wires, each weight once, the ids of weight 1 and 2 once each.
TEST_F(KtReuseTest, SummaryFromTheComponents) {
  cmKtBP* r0 = machine.findBP("R000");
  cmKtBP* r1 = machine.findBP("R100");
  r0->reuseWeight = 2;
  r0->currentPartitionId = "P2";
  r0->findNodeCard("N03")->reuseWeight = 1;
  r0->findNodeCard("N03")->currentPartitionId = "S1";
  r1->findNodeCard("N07")->reuseWeight = 1;
  r1->findNodeCard("N07")->currentPartitionId = "S1";
  r1->findNodeCard("N08")->reuseWeight = 1;
  r1->findNodeCard("N08")->currentPartitionId = "S2";
  machine.findWire("ring_X_R000")->reuseWeight = 5;
  machine.findWire("ring_X_R000")->currentPartitionId = "P5";
  cmKtPartition p(&machine);
  p.BPs = {r0, r1};
  p.wires = {machine.findWire("ring_X_R000")};
  p.compute_reuse_weight_vector();
  EXPECT_EQ(std::string(p.reuse_weight_vector_string().c_str()), "{1, 2, 5},|W2|=1,|W1|=2");
  std::vector<string> ids;
  p.get_interfering_partitions(ids);
  std::vector<std::string> got;
  for (const string& s : ids) got.push_back(s.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"P2", "S1", "S2", "P5"}));

  // A small partition inside R100 counts its own node cards, not the rest of its BP.
  cmKtPartition s(&machine);
  s.small = 1;
  s.BPs = {r1};
  s.nodeCards = {r1->findNodeCard("N08")};
  s.compute_reuse_weight_vector();
  EXPECT_EQ(std::string(s.reuse_weight_vector_string().c_str()), "{1},|W2|=0,|W1|=1");
  p.compute_reuse_weight_vector();   // computed again from scratch
  EXPECT_EQ(std::string(p.reuse_weight_vector_string().c_str()), "{1, 2, 5},|W2|=1,|W1|=2");
}

TEST_F(KtReuseTest, WeightsWrittenOntoComponents) {
  cmKtBP* r0 = machine.findBP("R000");
  cmKtWire* w = machine.findWire("ring_X_R000");
  cmKtPartition big(&machine);
  big.BPs = {r0};
  big.wires = {w};
  big.reuseWeight = 4;
  big.update_reuse_weights();
  EXPECT_EQ(r0->reuseWeight, 4);
  EXPECT_EQ(w->reuseWeight, 4);
  EXPECT_EQ(r0->findNodeCard("N00")->reuseWeight, 0);
  cmKtPartition small(&machine);
  small.small = 1;
  small.BPs = {machine.findBP("R100")};
  small.nodeCards = {machine.findBP("R100")->findNodeCard("N02")};
  small.reuseWeight = 3;
  small.update_reuse_weights();
  EXPECT_EQ(machine.findBP("R100")->findNodeCard("N02")->reuseWeight, 3);
  EXPECT_EQ(machine.findBP("R100")->reuseWeight, 0);
}

// A BP keeps its cards' weights in one block: a card's weight is its entry there, and a
// card that outlives its BP keeps its weight.
TEST(KtCardWeights, OneBlockPerBPAndTheCardsOwnAfterIt) {
  KtBPValues v;
  v.id = "R000";
  cmKtBP* bp = new cmKtBP();
  bp->get_ref(nullptr);
  bp->initResources(v, kttest::nodeCards(1));
  ASSERT_EQ(bp->cardWeights.size(), 16u);
  cmKtNodeCard* n03 = bp->findNodeCard("N03");
  ASSERT_EQ(bp->nodeCardsInOrder[3], n03);
  n03->reuseWeight = 4;
  EXPECT_EQ(bp->cardWeights[3], 4);
  bp->cardWeights[3] = 2;
  EXPECT_EQ(n03->reuseWeight, 2);
  n03->cleanPartitionData();
  EXPECT_EQ(bp->cardWeights[3], 0);
  n03->reuseWeight = 6;
  n03->get_ref(nullptr);
  bp->rel_ref(nullptr);   // the BP goes; the card stays with its weight
  EXPECT_EQ(n03->reuseWeight, 6);
  n03->reuseWeight = 7;
  EXPECT_EQ(n03->reuseWeight, 7);
  n03->rel_ref(nullptr);
}

TEST_F(KtReuseTest, ReusablePartitionsTorusFirstAndTopDogMarks) {
  // The two-ended exchange over a list: MESH, TORUS, MESH, TORUS.
  cmKtPartition m1, t1, m2, t2;
  t1.connection = t2.connection = KT_TORUS;
  cmKtPartitionManager empty(&machine);
  std::vector<cmKtPartition*> list = {&m1, &t1, &m2, &t2};
  empty.getReusablePartitions(list);
  EXPECT_EQ(list, (std::vector<cmKtPartition*>{&t2, &t1, &m2, &m1}));

  auto rec = [](const char* id, int state, int conn, const char* bp, const char* description) {
    KtPartitionValues v;
    v.id = id;
    v.state = state;
    v.connection = conn;
    v.bps = {bp};
    v.ioNodesPerBP = 8;
    v.description = description;
    return v;
  };
  cmKtPartitionManager table(&machine);
  table.loadPartitions({rec("VTm", RM_PARTITION_READY, RM_MESH, "R000", "Vantrel Partition"),
                        rec("VTt", RM_PARTITION_READY, RM_TORUS, "R100", "Vantrel Partition"),
                        rec("VTfree", RM_PARTITION_CONFIGURING, RM_TORUS, "R100", "Vantrel Partition"),
                        rec("admin", RM_PARTITION_READY, RM_TORUS, "R000", "by hand")});
  std::vector<cmKtPartition*> reusable;
  table.getReusablePartitions(reusable);
  ASSERT_EQ(reusable.size(), 2u);
  EXPECT_EQ(std::string(reusable[0]->id().c_str()), "VTt");
  EXPECT_EQ(std::string(reusable[1]->id().c_str()), "VTm");

  table.setReusablePartitionTopDogInterference({"VTm", "gone"});
  EXPECT_TRUE(table.findPartition("VTm")->topDogInterference);
  EXPECT_FALSE(table.findPartition("VTt")->topDogInterference);
  table.setReusablePartitionTopDogInterference({"VTt"});
  EXPECT_FALSE(table.findPartition("VTm")->topDogInterference);
  EXPECT_TRUE(table.findPartition("VTt")->topDogInterference);
}

}  // namespace
