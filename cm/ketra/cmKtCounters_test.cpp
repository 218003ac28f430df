// The use counters: footprints of whole and small partitions, their application in the
// future spaces and for real, the reserved counters of a reservation's partition and the
// reservation flags.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtPartition.h"

namespace {

// Works on a small machine whose base partitions are R000 and R100. Tests build partitions by
// hand, run one of the machine's counter operations, and compare the counters that are not zero
// with an expected map.
class KtCountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spaces = kttest::threeSpaces(1, 2);   // the future spaces from the current one on
    ASSERT_EQ(m.initResources(kttest::torus(2, 1, 1, 2), KT_MODE_FULL), 0);
  }
  void TearDown() override { spaces->reset(0); }

  // A partition of the machine (held by the caller's reference).
  cmKtPartition* partition(const char* id, std::vector<const char*> bps, std::vector<const char*> cards = {},
                           int size = 0, int ions = 0) {
    cmKtPartition* p = new cmKtPartition(&m);
    p->id(id);
    // This reference belongs to the fixture and is paired with the rel_ref in TearDownPartitions.
    // References taken by the requirement list come on top of it.
    p->get_ref();
    p->state = KT_PARTITION_READY;
    for (const char* b : bps) {
      p->BPs.push_back(m.findBP(b));
      p->bpIds.insert(b);
    }
    p->small = cards.empty() ? 0 : 1;
    // A size of 0 asks for the default of 512 per BP, so two BPs give 1024. Small partitions must
    // pass their size explicitly.
    p->size = size ? size : 512 * static_cast<int>(bps.size());
    for (const char* c : cards) {
      // Cards are looked up in the first BP only, so a partition with cards needs at least one BP
      // and cannot spread its cards over two.
      p->nodeCards.push_back(p->BPs[0]->findNodeCard(c));
      p->nodeCardIds.insert(c);
    }
    for (int i = 0; i < ions; ++i) {
      // I/O nodes come from the first card, so a non-zero ions needs a non-empty card list.
      p->ioNodes.push_back(p->nodeCards[0]->io_nodes[i]);
      p->ioNodeNames.insert(p->nodeCards[0]->io_nodes[i]->id());
    }
    // The wire names are fixed, so a pair of BPs has to be R000 and R100. A single BP gets no
    // wires.
    if (bps.size() == 2)
      for (const char* w : {"in_X_R000", "ring_X_R000", "out_X_R100"}) {
        p->wires.push_back(m.findWire(w));
        p->wireIds.insert(w);
      }
    held.push_back(p);
    return p;
  }

  // Every counter of the machine that reads non-zero through get, by name.
  std::map<std::string, int> nonZero(const std::function<int(ResourceAmount<int>&)>& get) {
    std::map<std::string, int> out;
    auto note = [&](const std::string& name, ResourceAmount<int>& c) {
      // Zero counters are left out of the map. Comparing it with an expected map therefore also
      // proves that every counter not named there is zero.
      if (int v = get(c)) out[name] = v;
    };
    UiList<KtBP>::cursor_t b = nullptr;
    while (KtBP* k = m.bpList.list().next(b)) {
      cmKtBP* bp = static_cast<cmKtBP*>(k);
      const std::string id = bp->id().c_str();
      note(id + " ex", bp->exclusive);
      note(id + " ru", bp->steps_running);
      note(id + " res", bp->reserved);
      note(id + " part", bp->reserved_part);
      for (int q = 0; q < 4; ++q) {
        // Keys count quarters from 1 while the array counts from 0: quarters[1] is reported as
        // "Q2".
        note(id + " Q" + std::to_string(q + 1), bp->quarters[q].steps);
        note(id + " Q" + std::to_string(q + 1) + " res", bp->quarters[q].reserved);
      }
      for (cmKtNodeCard* nc : bp->nodeCards()) {
        const std::string n = id + "-" + nc->id().c_str();
        note(n + " ex", nc->exclusive);
        note(n + " ru", nc->steps_running);
        note(n + " res", nc->reserved);
        note(n + " part", nc->reserved_part);
        for (cmKtIONode* ion : nc->io_nodes) {
          note(n + "-" + ion->id().c_str() + " ex", ion->exclusive);
          note(n + "-" + ion->id().c_str() + " res", ion->reserved);
        }
      }
    }
    UiList<KtWire>::cursor_t w = nullptr;
    while (KtWire* k = m.wireList.list().next(w)) {
      note(std::string(k->id().c_str()) + " ex", static_cast<cmKtWire*>(k)->exclusive);
      note(std::string(k->id().c_str()) + " res", static_cast<cmKtWire*>(k)->reserved);
    }
    // Only partitions built by partition() are seen here. One obtained from a partition table has
    // to be checked directly. Two held partitions with the same id would share a key.
    for (cmKtPartition* p : held) note(std::string(p->id().c_str()) + " own", p->exclusive);
    return out;
  }
  std::map<std::string, int> requirements() {
    return nonZero([](ResourceAmount<int>& c) { return c.getAmountRequirement(); });
  }
  std::map<std::string, int> inSpace(int s) {
    return nonZero([s](ResourceAmount<int>& c) { return c.getVirtual(s); });
  }
  std::map<std::string, int> real() {
    return nonZero([](ResourceAmount<int>& c) { return c.getReal(); });
  }

  // Not a gtest hook: each test of this fixture calls it itself, and the table-driven ones do so
  // once per case. The initialisation comes first because it empties the requirement list and
  // drops the list's references; the fixture's own reference goes after that.
  void TearDownPartitions() {
    m.initializeRequirementsOnResources(nullptr);
    for (cmKtPartition* p : held) p->rel_ref();
    held.clear();
  }

  VirtualSpaces* spaces = nullptr;
  cmKtMachine m;
  std::vector<cmKtPartition*> held;
};

using Counts = std::map<std::string, int>;

// A partition of 16 c-nodes takes its I/O node exclusively and only counts as running on the card.
// From 32 upwards the cards themselves are exclusive. A touched quarter counts once however many
// cards it has: N00 to N03 give Q1 = 1, not 4. Whole BPs take the BP and the wires and leave cards
// and quarters at 0.
TEST_F(KtCountersTest, FootprintsOfWholeAndSmallPartitions) {
  const struct {
    const char* what;
    std::vector<const char*> bps, cards;
    int size, ions;
    Counts want;
  } cases[] = {
      {"16 c-nodes", {"R000"}, {"N05"}, 16, 1,
       {{"R000-N05-J00 ex", 1}, {"R000-N05 ru", 1}, {"R000 ru", 1}, {"R000 Q2", 1}, {"P own", 1}}},
      {"32 c-nodes", {"R000"}, {"N05"}, 32, 2,
       {{"R000-N05 ex", 1}, {"R000-N05 ru", 1}, {"R000 ru", 1}, {"R000 Q2", 1}, {"P own", 1}}},
      {"four node cards", {"R100"}, {"N00", "N01", "N02", "N03"}, 128, 0,
       {{"R100-N00 ex", 1}, {"R100-N00 ru", 1}, {"R100-N01 ex", 1}, {"R100-N01 ru", 1}, {"R100-N02 ex", 1},
        {"R100-N02 ru", 1}, {"R100-N03 ex", 1}, {"R100-N03 ru", 1}, {"R100 ru", 1}, {"R100 Q1", 1}, {"P own", 1}}},
      {"eight node cards over two quarters", {"R100"}, {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"}, 256,
       0, {}},
      {"two whole BPs", {"R000", "R100"}, {}, 0, 0,
       {{"R000 ex", 1}, {"R000 ru", 1}, {"R100 ex", 1}, {"R100 ru", 1}, {"in_X_R000 ex", 1}, {"ring_X_R000 ex", 1},
        {"out_X_R100 ex", 1}, {"P own", 1}}},
  };
  for (const auto& c : cases) {
    cmKtPartition* p = partition("P", c.bps, c.cards, c.size, c.ions);
    m.increaseRequirementsOnResourcesBy(p);
    Counts want = c.want;
    // An empty map marks the case whose expectation is generated, so a case that really expects no
    // counters cannot be written this way.
    if (want.empty()) {   // the eight cards: each card, both quarters of its first and fifth
      for (int i = 0; i < 8; ++i) {
        want["R100-N0" + std::to_string(i) + " ex"] = 1;
        want["R100-N0" + std::to_string(i) + " ru"] = 1;
      }
      want["R100 ru"] = want["R100 Q1"] = want["R100 Q2"] = want["P own"] = 1;
    }
    EXPECT_EQ(requirements(), want) << c.what;
    EXPECT_EQ(m.requirementList.size(), 1u);
    // Taken off again: every requirement back to 0, the list keeps the partition.
    m.decreaseRequirementsOnResourcesBy(p);
    EXPECT_EQ(requirements(), Counts()) << c.what;
    EXPECT_EQ(m.requirementList.size(), 1u);
    TearDownPartitions();
  }
}

TEST_F(KtCountersTest, VirtualAppliersTakeAndGiveBackTheFutureSpaces) {
  cmKtPartition* a = partition("A", {"R000", "R100"});
  cmKtPartition* b = partition("B", {"R000"});
  m.initializeRequirementsOnResources(nullptr);
  m.increaseRequirementsOnResourcesBy(a);
  m.increaseRequirementsOnResourcesBy(b);
  // Requirements of all listed partitions add up without a cap at one: A and B both want R000, so
  // its exclusive count becomes 2, while R100, wanted by A alone, gets 1.
  m.decreaseVirtualResourcesByRequirements(nullptr);
  const Counts taken = {{"R000 ex", 2}, {"R000 ru", 2}, {"R100 ex", 1}, {"R100 ru", 1}, {"in_X_R000 ex", 1},
                        {"ring_X_R000 ex", 1}, {"out_X_R100 ex", 1}, {"A own", 1}, {"B own", 1}};
  EXPECT_EQ(inSpace(1), taken);
  EXPECT_EQ(inSpace(2), taken);
  // The range set up by the fixture covers spaces 1 and 2, so space 0 and the real counters must
  // not move.
  EXPECT_EQ(inSpace(0), Counts());
  EXPECT_EQ(real(), Counts());
  // Applying requirements to the future spaces does not use them up. The same amounts serve for
  // this give-back and for the second take below, with no new increase in between.
  m.increaseVirtualResourcesByRequirements(nullptr);
  EXPECT_EQ(inSpace(1), Counts());
  EXPECT_EQ(inSpace(2), Counts());
  // A reservation's resource space starts from the real state.
  m.decreaseVirtualResourcesByRequirements(nullptr);
  spaces->setRange(0, 2);
  m.initializeVirtualResourcesFromVirtualSpace(1);
  // Every component takes space 0's value; partitions outside the table keep theirs.
  EXPECT_EQ(inSpace(1), Counts({{"A own", 1}, {"B own", 1}}));
  // Only the space named in the call is overwritten; space 2 keeps the second take.
  EXPECT_EQ(inSpace(2), taken);
  TearDownPartitions();
}

TEST_F(KtCountersTest, RealTakeMarksTheMachineAndGiveBackRestoresTheCounters) {
  cmKtPartition* p = partition("P", {"R000", "R100"});
  // Gives the partition a path from the in wire to the ring wire. It shows up below as the single
  // connection from S0 to S2 on switch X_R000.
  p->updateSwitches(m.findWire("in_X_R000"), m.findWire("ring_X_R000"));
  m.increaseRequirementsOnResourcesBy(p);
  // The pointer is not a real object and may only be stored and compared. A take that read
  // anything through it would crash here.
  cmStep* step = reinterpret_cast<cmStep*>(0x1);   // only recorded
  ASSERT_EQ(m.decreaseRealResourcesByRequirements(step, p), 0);
  // Unlike the virtual appliers, the real take empties the requirement list.
  EXPECT_TRUE(m.requirementList.empty());
  EXPECT_EQ(p->owningStep, step);
  const Counts taken = {{"R000 ex", 1}, {"R000 ru", 1}, {"R100 ex", 1}, {"R100 ru", 1}, {"in_X_R000 ex", 1},
                        {"ring_X_R000 ex", 1}, {"out_X_R100 ex", 1}, {"P own", 1}};
  EXPECT_EQ(real(), taken);
  // A real take is visible in the spaces as well, including space 0, without any call to a virtual
  // applier.
  EXPECT_EQ(inSpace(0), taken);
  EXPECT_EQ(inSpace(2), taken);
  EXPECT_EQ(m.findBP("R100")->currentPartitionId, "P");
  EXPECT_EQ(m.findWire("ring_X_R000")->partitionState, KT_PARTITION_READY);
  cmKtSwitch* sw = m.findSwitch("X_R000");
  ASSERT_EQ(sw->connections.count(), 1);
  UiList<KtPortConnection>::cursor_t cur = nullptr;
  KtPortConnection* c = sw->connections.list().next(cur);
  EXPECT_EQ(c->fromPort, KT_PORT_S0);
  EXPECT_EQ(c->toPort, KT_PORT_S2);

  // The take emptied the list, so the footprint has to be built again before it can be given back.
  // Passing p also resets the partition's own counter, which is not reached through a table here.
  m.initializeRequirementsOnResources(p);
  m.increaseRequirementsOnResourcesBy(p);
  ASSERT_EQ(m.increaseRealResourcesByRequirements(p), 0);
  EXPECT_EQ(real(), Counts());
  EXPECT_EQ(inSpace(1), Counts());
  EXPECT_EQ(m.findBP("R100")->currentPartitionId, "P");   // the marks stay
  EXPECT_EQ(sw->connections.count(), 1);
  // Without a partition the give-back is refused with 1.
  EXPECT_EQ(m.increaseRealResourcesByRequirements(nullptr), 1);
  TearDownPartitions();
}

TEST_F(KtCountersTest, InitializingGivesUpTheListsReferences) {
  cmKtPartitionManager table(&m);
  cmKtPartition* listed = table.getPartition("T");
  // Set directly, without going through the requirement list, so that only the walk over the table
  // can bring it back to 0.
  listed->exclusive.increaseRequirement(4);
  cmKtPartition* p = partition("P", {"R000"});
  // The same partition may be listed several times, and each entry holds its own reference.
  for (int i = 0; i < 3; ++i) m.increaseRequirementsOnResourcesBy(p);
  // get_ref returns the count after adding one: 1 of the fixture, 3 of the list and 1 of this call
  // make 5. The rel_ref that follows undoes the probe. Once the list has let go, the next probe
  // reads 1 + 1 = 2.
  EXPECT_EQ(p->get_ref(), 5);
  p->rel_ref();
  m.initializeRequirementsOnResources(nullptr);
  EXPECT_TRUE(m.requirementList.empty());
  EXPECT_EQ(p->get_ref(), 2);
  p->rel_ref();
  // Components and the table's partitions start from 0; a partition outside the table is
  // reset by its own initialisation.
  EXPECT_EQ(requirements(), Counts({{"P own", 3}}));
  EXPECT_EQ(listed->exclusive.getAmountRequirement(), 0);
  m.initializeRequirementsOnResources(p);
  EXPECT_EQ(requirements(), Counts());
  TearDownPartitions();
}

TEST_F(KtCountersTest, ReservedPartitionMovesEachReservedCounterByOne) {
  const struct {
    const char* what;
    std::vector<const char*> cards;
    int size, ions;
    Counts want;
  } cases[] = {
      {"two node cards", {"N03", "N04"}, 64, 0,
       {{"R100 part", 1}, {"R100-N03 res", 1}, {"R100-N04 res", 1}, {"R100 Q2 res", 1}}},
      {"16 c-nodes", {"N03"}, 16, 1, {{"R100 part", 1}, {"R100-N03 part", 1}, {"R100-N03-J00 res", 1}}},
      {"whole BP", {}, 0, 0, {{"R100 res", 1}}},
  };
  for (const auto& c : cases) {
    cmKtPartition* r = partition("R", {"R100"}, c.cards, c.size, c.ions);
    ASSERT_EQ(m.decreaseRealResourcesByReservedPartition(r), 0) << c.what;
    EXPECT_EQ(real(), c.want) << c.what;
    ASSERT_EQ(m.decreaseVirtualResourcesByReservedPartition(r), 0) << c.what;
    Counts twice = c.want;
    // The real take already shows as 1 in each space and the virtual take adds another 1 to spaces
    // 1 and 2. Space 0 lies outside the range and stays at 1.
    for (auto& e : twice) e.second = 2;
    EXPECT_EQ(inSpace(1), twice) << c.what;
    EXPECT_EQ(inSpace(0), c.want) << c.what;
    // Both takes have to be returned, since each give-back removes only one of the two.
    m.increaseVirtualResourcesByReservedPartition(r);
    m.increaseRealResourcesByReservedPartition(r);
    EXPECT_EQ(inSpace(1), Counts()) << c.what;
    EXPECT_EQ(real(), Counts()) << c.what;
    TearDownPartitions();
  }
  KtPartition unknown;
  // The id names no BP of the machine, so the call must report failure with 1.
  unknown.bpIds.insert("R999");
  EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(&unknown), 1);
  EXPECT_EQ(m.decreaseRealResourcesByReservedPartition(nullptr), 1);
}

TEST_F(KtCountersTest, ReservationFlagsOfWholeAndPartialPartitions) {
  cmKtPartition* whole = partition("W", {"R000", "R100"});
  ASSERT_EQ(m.addReservationToIncludeResources(whole, "res.1"), 0);
  cmKtBP* bp = m.findBP("R100");
  // Reserving a whole BP flags everything below it: quarters, node cards and I/O nodes. Of the
  // wires, those the partition uses are flagged, which is why ring_X_R100 stays clear.
  EXPECT_TRUE(bp->in_reservation && bp->quarters[3].in_reservation);
  EXPECT_TRUE(bp->findNodeCard("N15")->in_reservation && bp->findNodeCard("N15")->io_nodes[1]->in_reservation);
  EXPECT_TRUE(m.findWire("ring_X_R000")->in_reservation);
  EXPECT_FALSE(m.findWire("ring_X_R100")->in_reservation);
  EXPECT_FALSE(bp->partly_in_reservation);
  // Clears the flags of the whole partition. The small case below needs this, because it expects
  // the same BP not to be flagged as fully reserved.
  m.initializeReservationIncludeResources();
  EXPECT_FALSE(bp->in_reservation || bp->quarters[3].in_reservation || m.findWire("ring_X_R000")->in_reservation);
  EXPECT_FALSE(bp->findNodeCard("N15")->io_nodes[1]->in_reservation);

  cmKtPartition* small = partition("S", {"R100"}, {"N06"}, 16, 1);
  ASSERT_EQ(m.addReservationToIncludeResources(small, "res.2"), 0);
  cmKtNodeCard* nc = bp->findNodeCard("N06");
  // For a partition smaller than a card the full flag sits on the I/O node only, and the card and
  // BP above it are marked as partly reserved. The card's other I/O node stays free.
  EXPECT_TRUE(bp->partly_in_reservation && nc->partly_in_reservation && nc->io_nodes[0]->in_reservation);
  EXPECT_FALSE(bp->in_reservation || nc->in_reservation || nc->io_nodes[1]->in_reservation);
  EXPECT_EQ(m.addReservationToIncludeResources(nullptr, "res.3"), 1);
  TearDownPartitions();
}

}  // namespace

namespace {

// The table binds itself to its machine; whichever goes first, the other is left sound.
TEST(KtPartitionTableBinding, MachineOrTableMayGoFirst) {
  // Both objects live on the heap so that the test decides which one is destroyed first.
  auto* machine = new cmKtMachine();
  auto* table = new cmKtPartitionManager(machine);
  EXPECT_EQ(machine->partitionTable, table);
  delete table;
  // The table's destructor has to clear the machine's pointer, otherwise the machine would keep a
  // dangling one and could not be bound to the next table cleanly.
  EXPECT_EQ(machine->partitionTable, nullptr);
  table = new cmKtPartitionManager(machine);
  // The table holds a partition when the machine goes, so its later destruction has to release
  // that partition with no machine left.
  table->getPartition("P");
  delete machine;
  EXPECT_EQ(table->machine(), nullptr);
  delete table;
}

}  // namespace
