// The machine model: allocation, loading from plain values, wiping, the topology it
// precomputes and the shapes and rotations it offers.
#include "cm/ketra/cmKtMachine.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtModelTestSupport.h"

namespace {

// Shapes are joined by single spaces in list order, so comparing the text checks order as well as
// content: {1,1,4}, {1,2,2} gives "1x1x4 1x2x2", and an empty list gives "".
std::string shapesText(const std::vector<Size3D>& shapes) {
  std::string s;
  for (const Size3D& r : shapes)
    s += (s.empty() ? "" : " ") + std::to_string(r.x) + "x" + std::to_string(r.y) + "x" + std::to_string(r.z);
  return s;
}

TEST(KtMachine, AllocationTwiceWithoutWipeFailsAndKeepsTheArrays) {
  cmKtMachine m;
  m.machineSize = Size3D(2, 2, 4);
  ASSERT_EQ(m.allocDataStructures(KT_MODE_FULL), 0);
  EXPECT_EQ(m.BPs.size(), 16u);
  // Before any cabling is known the map is the identity, so entry 5 is 5. The 9 written below
  // would turn back into 5 if the refused second call refilled the array.
  EXPECT_EQ(m.rmToVTloc[5], 5);
  // 16 BPs plus an entry for 0, so the table is indexed by the BP count itself.
  EXPECT_EQ(m.sizeToShapes.size(), 17u);
  EXPECT_EQ(m.sizeToWirings[KT_TORUS][KT_DIM_Z].size(), 4u);
  EXPECT_EQ(m.wireIndexToWire_X.size(), 8u);   // one per (y, z)
  m.rmToVTloc[5] = 9;
  EXPECT_EQ(m.allocDataStructures(KT_MODE_FULL), 1);
  EXPECT_EQ(m.rmToVTloc[5], 9);
  m.wipeResources();
  EXPECT_TRUE(m.BPs.empty());
  // A query machine has no topology tables, and its set-up does nothing.
  ASSERT_EQ(m.allocDataStructures(KT_MODE_QUERY), 0);
  EXPECT_TRUE(m.sizeToShapes.empty());
  EXPECT_EQ(m.setupDataStructures(KT_MODE_QUERY), 0);
}

TEST(KtMachine, LoadPlacesComponentsAndAFailedLoadLeavesItEmptyForTheNext) {
  cmKtMachine m;
  // Wiping a machine never loaded is harmless.
  EXPECT_EQ(m.wipeResources(), 0);
  auto good = kttest::torus(2, 2, 2, 2);
  auto seven = good;
  seven.bps.pop_back();
  auto outside = good;
  // In a 2x2x2 machine y runs from 0 to 1, so y = 2 lies just past the edge.
  outside.bps[3].values.loc = Size3D(0, 2, 0);
  auto twice = good;
  twice.bps[3].values.loc = twice.bps[2].values.loc;
  auto zeroSide = good;
  zeroSide.bpSize = Size3D(8, 0, 8);
  auto wideSide = good;
  wideSide.bpSize = Size3D(9, 8, 8);
  auto loneSwitch = good;
  loneSwitch.switches[0].bpId = "R999";
  auto sameId = good;
  sameId.bps[5].values.id = sameId.bps[4].values.id;
  auto huge = good;
  // 100000 cubed is 10^15, far beyond the 32 bits of a BP count, so the size has to be refused
  // before a product of the sides is relied on.
  huge.machineSize = Size3D(100000, 100000, 100000);
  // One machine takes all the bad loads in turn. Arrays left behind by any of them would make the
  // good load below fail, because allocation refuses while they exist.
  for (const KtMachineValues* bad : {&seven, &outside, &twice, &zeroSide, &wideSide, &loneSwitch, &sameId, &huge}) {
    EXPECT_EQ(m.initResources(*bad, KT_MODE_FULL), 1);
    EXPECT_FALSE(m.initialized);
    EXPECT_EQ(m.bpList.count() + m.switchList.count() + m.wireList.count(), 0);
    EXPECT_EQ(m.bpTable.count(), 0);
  }
  // Without the topology (query mode) nothing else would notice the shared id.
  EXPECT_EQ(m.initResources(sameId, KT_MODE_QUERY), 1);
  EXPECT_EQ(m.bpList.count(), 0);
  ASSERT_EQ(m.initResources(good, KT_MODE_FULL), 0);
  EXPECT_TRUE(m.initialized);
  EXPECT_EQ(m.bpList.count(), 8);
  // One switch per dimension for each BP: 8 x 3 = 24.
  EXPECT_EQ(m.switchList.count(), 24);
  EXPECT_EQ(m.minPartitionSize, 16);   // 32 I/O nodes per BP
  EXPECT_EQ(m.derivedB, Size3D(1, 1, 1));
  EXPECT_EQ(m.bpAt(1, 0, 1)->id(), "R101");
  // A second load needs a wipe first.
  EXPECT_EQ(m.initResources(good, KT_MODE_FULL), 1);
}

TEST(KtMachine, WipeReleasesComponentsAndEmptiesTheDrainedTable) {
  auto* m = new cmKtMachine();
  ASSERT_EQ(m->initResources(kttest::torus(1, 1, 2, 1), KT_MODE_FULL), 0);
  cmKtBP* kept = m->findBP("R001");
  // The test's own reference keeps this BP alive through the wipe and the delete below; the
  // matching rel_ref ends the test, and kept must not be read after it.
  kept->get_ref("test");
  // The table holds bare pointers, so an entry that survived the wipe would name a BP the machine
  // no longer keeps alive.
  m->drainedBPs.insert(kept->id(), kept);
  m->drainedBPs.insert(string("R000"), m->findBP("R000"));
  m->wipeResources();
  // Nothing in the machine names a released BP any more.
  EXPECT_EQ(m->drainedBPs.count(), 0);
  EXPECT_EQ(m->bpTable.count(), 0);
  EXPECT_FALSE(m->initialized);
  ASSERT_EQ(m->initResources(kttest::torus(1, 1, 2, 1), KT_MODE_FULL), 0);
  delete m;
  // The BP someone else holds outlives the machine, with its node cards.
  EXPECT_EQ(kept->id(), "R001");
  EXPECT_EQ(kept->nodeCardList.count(), 16);
  kept->rel_ref("test");
}

TEST(KtMachine, LoadsAfterTheFirstRefreshAndAnotherMachineIsBuiltAnew) {
  cmKtMachine m;
  auto v = kttest::torus(2, 1, 2, 1);
  ASSERT_EQ(m.load(v, KT_MODE_FULL), 0);
  cmKtBP* bp = m.findBP("R001");
  // The BPs are listed with x running fastest: R000, R100, R001, R101. Index 2 is therefore the BP
  // at z = 1.
  v.bps[2].values.partitionId = "VT1";   // R001
  v.bps[2].values.partitionState = 2;
  v.wires[0].state = KT_ERROR;
  v.switches[1].connections = {{KT_PORT_S2, KT_PORT_S3, "VT1", 2}};
  ASSERT_EQ(m.load(v, KT_MODE_FULL), 0);
  // The same pointer as before the second load: a refresh writes into the existing objects, so
  // pointers held elsewhere stay good until a wipe.
  EXPECT_EQ(m.findBP("R001"), bp);   // refreshed in place
  EXPECT_EQ(std::string(bp->currentPartitionId.c_str()), "VT1");
  EXPECT_EQ(bp->partitionState, KT_PARTITION_READY);
  EXPECT_EQ(m.findWire(v.wires[0].id.c_str())->state, KT_ERROR);
  EXPECT_EQ(m.findSwitch(v.switches[1].id.c_str())->connections.count(), 1);

  // What makes a refresh see another machine.
  struct Case {
    const char* what;
    void (*change)(KtMachineValues&);
  };
  // Each entry alters fresh values of the loaded 2x1x2 machine, so the changes do not pile up and
  // each one alone must be enough to be noticed.
  const Case changed[] = {
      {"machine size", [](KtMachineValues& x) { x = kttest::torus(2, 2, 2, 1); }},
      {"BP size", [](KtMachineValues& x) { x.bpSize = Size3D(4, 4, 8); }},
      {"BP count", [](KtMachineValues& x) { x.bps.pop_back(); }},
      {"switch id", [](KtMachineValues& x) { x.switches[2].id = "X_R999"; }},
      {"wire count", [](KtMachineValues& x) { x.wires.pop_back(); }},
      {"wire id", [](KtMachineValues& x) { x.wires[3].id = "nowire"; }},
      {"node card", [](KtMachineValues& x) {
         // A refresh reads a BP's node cards only when it has cause to. The changed state gives it
         // that cause; with the cards unread, the unknown id would go unnoticed.
         x.bps[0].values.state = KT_DOWN;
         x.bps[0].nodeCards[0].id = "N99";
       }},
  };
  for (const Case& c : changed) {
    auto other = kttest::torus(2, 1, 2, 1);
    c.change(other);
    // updateResources is called directly because load would answer KT_RC_CHANGED by wiping and
    // building again, and the code would not be seen here.
    EXPECT_EQ(m.updateResources(other, KT_MODE_FULL), KT_RC_CHANGED) << c.what;
  }
  auto bigger = kttest::torus(2, 2, 2, 1);
  ASSERT_EQ(m.load(bigger, KT_MODE_FULL), 0);
  EXPECT_EQ(m.bpList.count(), 8);
  EXPECT_EQ(m.machineSize, Size3D(2, 2, 2));
}

TEST(KtMachine, LinkingRefusesUnknownEndsAndWiresAcrossDimensionsOrBetweenBPs) {
  // rc tells the failures apart: 1 for an end id that names no component, 4 for two known ends
  // that no wire may join.
  const struct { const char* what; std::string from, to; int rc; } cases[] = {
      {"unknown end", "X_R000", "nowhere", 1},
      {"switches of two dimensions", "X_R000", "Y_R000", 4},
      {"two BPs", "R000", "R001", 4},
  };
  for (const auto& c : cases) {
    auto v = kttest::torus(1, 1, 2, 1);
    v.wires[0].fromComponentId = c.from;
    v.wires[0].toComponentId = c.to;
    cmKtMachine m;
    m.machineSize = v.machineSize;
    // Query mode skips the linking, so the load accepts the bad wire and the next call shows the
    // link code itself. A full load would only answer 0 or 1.
    ASSERT_EQ(m.initResources(v, KT_MODE_QUERY), 0) << c.what;
    EXPECT_EQ(m.wireBPsAndSwitches(), c.rc) << c.what;
  }
}

TEST(KtMachine, LinksJoinSwitchesAndWiresToTheirBPs) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(2, 1, 1, 1), KT_MODE_FULL), 0);
  cmKtBP* bp = m.findBP("R100");
  ASSERT_EQ(bp->switches.size(), 3u);
  EXPECT_EQ(bp->getSwitch(KT_DIM_Y)->id(), "Y_R100");
  EXPECT_EQ(bp->getSwitch(KT_DIM_Y)->bp, bp);
  EXPECT_EQ(bp->toSwitchWire(KT_DIM_X)->id(), "in_X_R100");
  EXPECT_EQ(bp->fromSwitchWire(KT_DIM_Z)->id(), "out_Z_R100");
  // In a ring of two the wire leaving the last BP's switch closes the loop at the first one.
  cmKtWire* ring = m.findWire("ring_X_R100");
  EXPECT_EQ(ring->fromComponent, m.findSwitch("X_R100"));
  EXPECT_EQ(ring->toComponent, m.findSwitch("X_R000"));
  EXPECT_EQ(ring->ktDimension(), KT_DIM_X);
  EXPECT_EQ(m.findWire("in_Z_R000")->ktDimension(), KT_DIM_Z);
  EXPECT_TRUE(m.findWire("in_Z_R000")->isFromBP());
}

// The cabling order of a line, not the bridge's locations, gives the scheduler's positions;
// every parallel line takes the same order.
TEST(KtMachine, BPOrderFollowsTheCablesAlongEveryLine) {
  // The Z cable visits locations 0, 2, 1, 3, so position 1 belongs to the BP at location z = 2.
  auto v = kttest::torus(1, 2, 4, 1, [](int dim, int n) {
    return dim == KT_DIM_Z ? std::vector<int>{0, 2, 1, 3} : std::vector<int>{};
  });
  (void)v;
  cmKtMachine m;
  ASSERT_EQ(m.initResources(v, KT_MODE_FULL), 0);
  const int expected[4] = {0, 2, 1, 3};   // location z at each position
  for (int y = 0; y < 2; ++y)
    for (int z = 0; z < 4; ++z) {
      cmKtBP* bp = m.bpAt(0, y, z);
      ASSERT_NE(bp, nullptr);
      EXPECT_EQ(bp->rm_loc.z, expected[z]) << "y " << y << " position " << z;
      EXPECT_EQ(bp->vt_loc, Size3D(0, y, z));
      // Both sides flatten a 1x2x4 coordinate as x + 1*y + 2*z. The BP at location (0, 1, 2) has
      // index 5 and sits at position (0, 1, 1), index 3, so entry 5 holds 3.
      EXPECT_EQ(m.rmToVTloc[bp->rm_loc.x + 1 * bp->rm_loc.y + 2 * bp->rm_loc.z], 0 + 1 * y + 2 * z);
    }
}

TEST(KtMachine, XLinesPairTheirSplitWires) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(4, 1, 1, 1), KT_MODE_FULL), 0);
  // The ring 0-1-2-3 joined both ways by split wires: positions 0, 1 take the first pair,
  // 2, 3 the pair (3, 2).
  const int expected[4] = {0, 1, 3, 2};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(m.bpAt(x, 0, 0)->rm_loc.x, expected[x]) << x;

  // Without the split wires the plain cycle stands.
  auto v = kttest::torus(4, 1, 1, 1);
  // rfind with start 0 can match only at the front of the id, so just the wires whose id begins
  // with "split_" go.
  v.wires.erase(std::remove_if(v.wires.begin(), v.wires.end(),
                               [](const KtWireValues& w) { return w.id.rfind("split_", 0) == 0; }),
                v.wires.end());
  cmKtMachine plain;
  ASSERT_EQ(plain.initResources(v, KT_MODE_FULL), 0);
  for (int x = 0; x < 4; ++x) EXPECT_EQ(plain.bpAt(x, 0, 0)->rm_loc.x, x) << x;
}

TEST(KtMachine, WireIndicesNumberEveryLineInWireOrder) {
  cmKtMachine m;
  // Cabling order and location differ on purpose: position 3 is location 2, so lines sorted by
  // location would fail the checks on the Z line below.
  ASSERT_EQ(m.initResources(kttest::torus(2, 2, 4, 1, [](int dim, int) {
                              return dim == KT_DIM_Z ? std::vector<int>{0, 3, 1, 2} : std::vector<int>{};
                            }),
                            KT_MODE_FULL),
            0);
  size_t total = 0;
  for (auto* table : {&m.wireIndexToWire_X, &m.wireIndexToWire_Y, &m.wireIndexToWire_Z})
    for (const auto& line : *table) {
      ASSERT_FALSE(line.empty());
      // Parallel lines must be equally long, since wirings are found on one reference line and
      // their wire indices are then used on the others.
      EXPECT_EQ(line.size(), (*table)[0].size());
      for (size_t i = 0; i < line.size(); ++i) {
        EXPECT_EQ(line[i]->lineIndex, static_cast<int32_t>(i));
        if (i > 0) EXPECT_FALSE(*line[i] < *line[i - 1]) << line[i]->id().c_str();
      }
      total += line.size();
    }
  // A wire left out of the lines would make the sum fall short of the wire list.
  EXPECT_EQ(total, static_cast<size_t>(m.wireList.count()));
  // A Z line holds the wires of its four BPs: in, out and ring wire of each, by position.
  const auto& z = m.wireLine(KT_DIM_Z, 1, 0);
  ASSERT_EQ(z.size(), 12u);
  EXPECT_EQ(z[0]->fromBP(), m.bpAt(1, 0, 0));
  EXPECT_EQ(z[11]->fromBP(), m.bpAt(1, 0, 3));
}

TEST(KtMachine, ShapeTableOnTwoByTwoByFour) {
  cmKtMachine m;
  // Only the size is set: the shape table needs neither a load nor an allocation.
  m.machineSize = Size3D(2, 2, 4);
  m.computeSizeToShapes();
  // A count with no shape of its own borrows the next one that has: 5 takes 1x2x3 (6 BPs), 7 takes
  // the shapes of 8, and 9 to 11 take 2x2x3 (12 BPs).
  const char* expected[17] = {"1x1x1", "1x1x1", "1x1x2", "1x1x3", "1x1x4 1x2x2", "1x2x3", "1x2x3",
                              "1x2x4 2x2x2", "1x2x4 2x2x2", "2x2x3", "2x2x3", "2x2x3", "2x2x3",
                              "2x2x4", "2x2x4", "2x2x4", "2x2x4"};
  ASSERT_EQ(m.sizeToShapes.size(), 17u);
  for (int n = 0; n <= 16; ++n) EXPECT_EQ(shapesText(m.shapesFor(n)), expected[n]) << n;

  cmKtMachine one;
  one.machineSize = Size3D(1, 1, 1);
  one.computeSizeToShapes();
  EXPECT_EQ(shapesText(one.shapesFor(0)), "1x1x1");
  EXPECT_EQ(shapesText(one.shapesFor(1)), "1x1x1");
}

TEST(KtMachine, RotationsThatFitInPreferenceOrder) {
  cmKtMachine m;
  m.machineSize = Size3D(2, 2, 4);
  // Equal sides collapse rotations, so 2x2x2 has one; misfits drop out, so 1x2x4 keeps the two
  // with the 4 along Z.
  const struct { Size3D shape; const char* sorted; } cases[] = {
      {Size3D(1, 1, 2), "1x2x1 2x1x1 1x1x2"},
      {Size3D(2, 2, 2), "2x2x2"},
      {Size3D(1, 2, 2), "2x2x1 1x2x2 2x1x2"},
      {Size3D(1, 2, 4), "1x2x4 2x1x4"},
      {Size3D(2, 2, 4), "2x2x4"},
  };
  for (const auto& c : cases) {
    std::vector<Size3D> out;
    m.addValidRotationsOf(c.shape, out);
    m.sortShapesByRotationPreference(out);
    EXPECT_EQ(shapesText(out), c.sorted) << c.shape.x << c.shape.y << c.shape.z;
  }
  // These scores explain the first case above: 11003997 for 1x2x1 beats 2002997 for 2x1x1, which
  // beats 1003997 for 1x1x2.
  EXPECT_EQ(m.rotationScore(Size3D(1, 1, 2)), 1003997);
  EXPECT_EQ(m.rotationScore(Size3D(1, 2, 1)), 11003997);
  EXPECT_EQ(m.rotationScore(Size3D(2, 1, 1)), 2002997);
}

TEST(KtMachine, RotationsOfSeveralShapesAreListedOnceAndMisfitsReasonedOnce) {
  cmKtMachine m;
  m.machineSize = Size3D(2, 2, 4);
  // The reasons are static and outlive a test, so they are cleared before the counting and again
  // at the end.
  SchedulingReasons::clear();
  std::vector<Size3D> out;
  m.addValidRotationsOf(Size3D(1, 1, 4), out);
  m.addValidRotationsOf(Size3D(1, 4, 1), out);   // the same rotations again
  m.addValidRotationsOf(Size3D(1, 1, 4), out);
  EXPECT_EQ(shapesText(out), "1x1x4");
  int count = 0;
  // Three calls each meet the misfit 1x4x1. contains() could not tell one entry from three, so the
  // equal texts are counted.
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i)
    if (SchedulingReasons::reasons[i] == "shape 1x4x1 does not fit machine 2x2x4.\n") ++count;
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(SchedulingReasons::contains("shape 4x1x1 does not fit machine 2x2x4.\n"));
  SchedulingReasons::clear();
}

}  // namespace
