// The components: what they take from their records, their quarters, refreshes and the
// per-pass clean.
#include "cm/ketra/cmKtComponents.h"

#include <gtest/gtest.h>

#include "cm/ketra/KtModelTestSupport.h"

namespace {

// Feeds hand-filled value structs to the components and compares what they hold afterwards, so no
// bridge is needed. The first tests cover what initialisation derives: minimum partition size,
// effective state, quarters and full names. The refresh tests call initResources once and then
// updateResources with altered values, since a refresh finds its parts by the ids taken at
// initialisation. The last test fills the counters, partitions, weights and flags of a whole
// machine in three virtual spaces and checks which of them cleanPartitionData leaves alone.
TEST(KtComponents, MinimumPartitionSizeByIONodeCount) {
  // The counts sit on both sides of each step (3 and 4, 7 and 8, 15 and 16, 31 and 32), so a limit
  // moved by one fails.
  const struct { int ionodes, size; } cases[] = {{0, 512}, {3, 512}, {4, 128}, {7, 128}, {8, 64}, {15, 64},
                                                  {16, 32}, {31, 32}, {32, 16}, {64, 16}};
  for (const auto& c : cases) EXPECT_EQ(kt_min_partition_size(c.ionodes), c.size) << c.ionodes;
}

TEST(KtComponents, BPStateReadsNotUpUnlessAllNodeCardsAre) {
  // Only state 0 is judged by the count field: 0 with 15 is taken as 3, while 2 with 3 stays 2.
  const struct { int state, field2010, taken; } cases[] = {{0, 16, 0}, {0, 15, 3}, {0, 0, 3}, {1, 16, 1}, {2, 3, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(kt_effective_bp_state(c.state, c.field2010), c.taken) << c.state << "/" << c.field2010;
    cmKtBP bp;
    KtBPValues v;
    v.id = "R000";
    v.state = c.state;
    v.field2010 = c.field2010;
    bp.initResources(v, {});
    EXPECT_EQ(bp.state, c.taken);
    // A BP without node cards: no I/O nodes, the largest minimum size.
    EXPECT_EQ(bp.ioNodeCount, 0);
    EXPECT_EQ(bp.minPartitionSize, 512);
  }
}

TEST(KtComponents, NodeCardsJoinTheQuartersTheirRecordsName) {
  std::vector<KtNodeCardValues> cards(4);
  // The last card's quarter, 4, lies outside the four quarters, so that card must keep a null
  // quarter and still be found by id and counted.
  const int quarters[] = {0, 0, 1, 4};
  for (int i = 0; i < 4; ++i) {
    cards[i].id = "N0" + std::to_string(i);
    cards[i].quarter = quarters[i];
    cards[i].ioNodeCount = 2;
    cards[i].ioNodes = {{"J00", "10.0.0.1", "", 0}, {"J01", "10.0.0.2", "", 0}};
  }
  KtBPValues v;
  v.id = "R001";
  v.loc = Size3D(0, 0, 1);
  cmKtBP bp;
  bp.initResources(v, cards);
  ASSERT_EQ(bp.quarters[0].node_cards.size(), 2u);
  EXPECT_EQ(bp.quarters[0].node_cards[0]->id(), "N00");
  EXPECT_EQ(bp.quarters[0].node_cards[1]->id(), "N01");
  ASSERT_EQ(bp.quarters[1].node_cards.size(), 1u);
  EXPECT_EQ(bp.quarters[1].node_cards[0]->id(), "N02");
  EXPECT_TRUE(bp.quarters[2].node_cards.empty());
  EXPECT_TRUE(bp.quarters[3].node_cards.empty());
  cmKtNodeCard* last = bp.findNodeCard("N03");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->quarter, nullptr);
  EXPECT_EQ(bp.findNodeCard("N02")->quarter, &bp.quarters[1]);
  EXPECT_EQ(last->fullName, "R001-N03");
  ASSERT_EQ(last->io_nodes.size(), 2u);
  EXPECT_EQ(last->io_nodes[1]->fullName, "R001-N03-J01");
  EXPECT_EQ(last->io_nodes[1]->ipAddress, "10.0.0.2");
  // Four cards with two I/O nodes each give 8, which falls in the step from 8 to 15 and so allows
  // partitions down to 64 c-nodes.
  EXPECT_EQ(bp.ioNodeCount, 8);
  EXPECT_EQ(bp.minPartitionSize, 64);
  EXPECT_EQ(bp.rm_loc, Size3D(0, 0, 1));
  EXPECT_EQ(bp.vt_loc, Size3D(0, 0, 1));
  EXPECT_EQ(bp.nodeCardList.count(), 4);
}

// Whether a BP refresh reads its node cards again: only a full-mode refresh of a BP up now
// and before, without the SDB flag now or before, leaves them.
TEST(KtComponents, BPRefreshRereadsNodeCardsUnlessUpAndWholeInFullMode) {
  // The first row is the one case that leaves the cards alone. Each later row differs from it in
  // one field, which shows that each condition forces a reread by itself.
  const struct { int mode, stateBefore, stateNow, sdbBefore, sdbNow; bool reread; } cases[] = {
      {KT_MODE_FULL, 0, 0, 0, 0, false}, {KT_MODE_QUERY, 0, 0, 0, 0, true}, {KT_MODE_FULL, 1, 0, 0, 0, true},
      {KT_MODE_FULL, 0, 1, 0, 0, true},  {KT_MODE_FULL, 0, 0, 1, 0, true},  {KT_MODE_FULL, 0, 0, 0, 1, true},
  };
  for (const auto& c : cases) {
    cmKtBP bp;
    KtBPValues v;
    v.id = "R000";
    // field2010 keeps its default of 16, so a state of 0 is taken as 0 and not turned into 3.
    v.state = c.stateBefore;
    v.sdb = c.sdbBefore;
    auto cards = kttest::nodeCards(1);
    bp.initResources(v, cards);
    v.state = c.stateNow;
    v.sdb = c.sdbNow;
    // The partition appears only in the refresh values, so N05 carries P1 afterwards exactly when
    // the refresh read the cards.
    cards[5].partitionId = "P1";
    cards[5].partitionState = 2;
    EXPECT_EQ(bp.updateResources(v, cards, c.mode), KT_RC_OK);
    EXPECT_EQ(bp.findNodeCard("N05")->currentPartitionId == "P1", c.reread)
        << "mode " << c.mode << " state " << c.stateBefore << "->" << c.stateNow << " sdb " << c.sdbBefore << "->"
        << c.sdbNow;
    // The BP's own state follows the refresh whether or not its cards were read.
    EXPECT_EQ(bp.state, c.stateNow);
  }
}

TEST(KtComponents, RefreshNamingAnUnknownNodeCardOrIONodeAsksForAReload) {
  cmKtBP bp;
  KtBPValues v;
  v.id = "R000";
  auto cards = kttest::nodeCards(2);
  bp.initResources(v, cards);
  // The I/O node count grows from 2 to 4: four records read, J02 unknown.
  auto grown = cards;
  // The raised count matters as much as the added entries: a card that stays up, without the SDB
  // flag and with the same count, does not look up its I/O nodes.
  grown[3].ioNodeCount = 4;
  grown[3].ioNodes.push_back({"J02", "", "", 0});
  grown[3].ioNodes.push_back({"J03", "", "", 0});
  // Query mode is needed here: a full refresh of this BP, up before and now, would skip the cards
  // and notice nothing.
  EXPECT_EQ(bp.updateResources(v, grown, KT_MODE_QUERY), KT_RC_CHANGED);
  auto extra = cards;
  extra.push_back(cards[0]);
  extra.back().id = "N16";
  EXPECT_EQ(bp.updateResources(v, extra, KT_MODE_QUERY), KT_RC_CHANGED);
  // The original values still pass, so a refused refresh does not force a new initResources before
  // the next one.
  EXPECT_EQ(bp.updateResources(v, cards, KT_MODE_QUERY), KT_RC_OK);
}

TEST(KtComponents, SwitchRefreshKeepsOnlyTheLatestConnections) {
  cmKtSwitch sw;
  KtSwitchValues v;
  v.id = "X_R000";
  v.bpId = "R000";
  v.dim = KT_DIM_X;
  sw.initResources(v);
  EXPECT_EQ(sw.dim, KT_DIM_X);
  // Two connections, then one, then none: the count after the second refresh must be 1 and not 3,
  // as each refresh replaces the list.
  v.connections = {{KT_PORT_S2, KT_PORT_S0, "P1", 2}, {KT_PORT_S1, KT_PORT_S3, "P1", 2}};
  sw.updateResources(v);
  v.connections = {{KT_PORT_S5, KT_PORT_S4, "P2", 1}};
  sw.updateResources(v);
  ASSERT_EQ(sw.connections.count(), 1);
  UiList<KtPortConnection>::cursor_t cur = nullptr;
  KtPortConnection* c = sw.connections.list().next(cur);
  // p1 is the to port, p2 the from port.
  EXPECT_EQ(c->toPort, KT_PORT_S5);
  EXPECT_EQ(c->fromPort, KT_PORT_S4);
  EXPECT_EQ(c->partitionId, "P2");
  EXPECT_EQ(c->partitionState, KT_PARTITION_CONFIGURING);
  v.connections.clear();
  sw.updateResources(v);
  EXPECT_EQ(sw.connections.count(), 0);
}

class KtCleanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spaces = kttest::threeSpaces(0, 2);
  }
  void TearDown() override { spaces->reset(0); }
  // Gives every kind of amount a nonzero value. The requirement (3) differs from the real use (2),
  // so mixing up the two would show.
  static void use(ResourceAmount<int>& c) {
    c.increaseReal(2);
    c.increaseVirtual(1, 1, 2);
    c.increaseRequirement(3);
  }
  static void expectZeroKeepingRequirement(ResourceAmount<int>& c, const char* what) {
    EXPECT_EQ(c.getReal(), 0) << what;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.getVirtual(i), 0) << what << " space " << i;
    EXPECT_EQ(c.getAmountRequirement(), 3) << what;
  }
  VirtualSpaces* spaces = nullptr;
};

TEST_F(KtCleanTest, CleanZeroesCountersPartitionsAndWeightsAndKeepsRequirementsAndFlags) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(1, 1, 2, 1), KT_MODE_FULL), 0);
  cmKtBP* bp = m.findBP("R000");
  cmKtNodeCard* nc = bp->findNodeCard("N07");
  cmKtIONode* ion = nc->io_nodes[0];
  cmKtWire* wire = m.findWire("ring_Z_R000");
  cmKtSwitch* sw = m.findSwitch("Z_R000");
  ASSERT_TRUE(bp && nc && ion && wire && sw);
  // These are all the counters of one BP, card, I/O node, wire and quarter. A counter added to a
  // component has to join this list and the one checked after the clean.
  for (auto* c : {&bp->exclusive, &bp->steps_running, &bp->reserved, &bp->reserved_part, &nc->exclusive,
                  &nc->steps_running, &nc->reserved, &nc->reserved_part, &ion->exclusive, &ion->reserved,
                  &wire->exclusive, &wire->reserved, &bp->quarters[1].steps, &bp->quarters[1].reserved})
    use(*c);
  bp->currentPartitionId = nc->currentPartitionId = ion->currentPartitionId = wire->currentPartitionId = "P1";
  bp->partitionState = nc->partitionState = ion->currentPartitionState = wire->partitionState = KT_PARTITION_READY;
  // The chain runs through the card's weight, which stores the value in its slot and converts back
  // to int32_t for the BP.
  bp->reuseWeight = nc->reuseWeight = wire->reuseWeight = 7;
  bp->in_reservation = nc->partly_in_reservation = ion->in_reservation = wire->in_reservation = true;
  bp->drained = true;
  sw->addConnection(KT_PORT_S2, KT_PORT_S0, "P1", 2);

  m.cleanPartitionData();

  const struct { ResourceAmount<int>* c; const char* what; } counters[] = {
      {&bp->exclusive, "bp ex"},       {&bp->steps_running, "bp ru"},   {&bp->reserved, "bp res"},
      {&bp->reserved_part, "bp part"}, {&nc->exclusive, "nc ex"},       {&nc->steps_running, "nc ru"},
      {&nc->reserved, "nc res"},       {&nc->reserved_part, "nc part"}, {&ion->exclusive, "ion ex"},
      {&ion->reserved, "ion res"},     {&wire->exclusive, "wire ex"},   {&wire->reserved, "wire res"},
      {&bp->quarters[1].steps, "q2 steps"}, {&bp->quarters[1].reserved, "q2 res"}};
  for (const auto& c : counters) expectZeroKeepingRequirement(*c.c, c.what);
  for (const string* id : {&bp->currentPartitionId, &nc->currentPartitionId, &ion->currentPartitionId,
                           &wire->currentPartitionId})
    EXPECT_EQ(*id, "");
  EXPECT_EQ(bp->partitionState, KT_PARTITION_FREE);
  EXPECT_EQ(wire->partitionState, KT_PARTITION_FREE);
  // Each weight was 7, so a single one left over would make the sum nonzero.
  EXPECT_EQ(bp->reuseWeight + nc->reuseWeight + wire->reuseWeight, 0);
  // Reservation flags and the drained mark do not belong to the partition data, so they outlive
  // the clean.
  EXPECT_TRUE(bp->in_reservation && nc->partly_in_reservation && ion->in_reservation && wire->in_reservation);
  EXPECT_TRUE(bp->drained);
  EXPECT_EQ(sw->connections.count(), 0);
}

}  // namespace
