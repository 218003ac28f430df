// Wirings: the mask helpers, the precomputed table of a loaded machine (candidates, the
// search's wires, the torus-loop variants) and a partition filled from a wiring triple.
#include "cm/ketra/cmKtWiring.h"

#include <gtest/gtest.h>

#include <string>

#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtPartition.h"

namespace {

BitVector maskOf(const std::string& bits) {
  BitVector v(static_cast<int>(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') v.set(static_cast<int>(i));
  return v;
}

TEST(KtWiringMask, ContiguityAndSearchStart) {
  const struct {
    const char* mask;
    bool contiguous, wrap;
    int firstMesh, firstTorus;
  } cases[] = {
      {"0000", true, true, 0, 0},   {"1111", true, false, 0, 0}, {"0110", true, false, 1, 1},
      {"1001", false, true, 3, 0},  {"1101", false, true, 3, 0}, {"1010", false, false, 0, 0},
      {"0001", true, false, 3, 3},  {"1000", true, false, 0, 0}, {"0101", false, false, 1, 1},
  };
  for (const auto& c : cases) {
    const BitVector m = maskOf(c.mask);
    EXPECT_EQ(is_contiguous(m), c.contiguous) << c.mask;
    EXPECT_EQ(is_contiguous_wrap(m), c.wrap) << c.mask;
    EXPECT_EQ(getFirstBPinMask(KT_MESH, m), c.firstMesh) << c.mask;
    EXPECT_EQ(getFirstBPinMask(KT_TORUS, m), c.firstTorus) << c.mask;
  }
  EXPECT_EQ(std::string(kt_mask_text(int_to_bit_vector(6, 5)).c_str()), "01100");
}

const cmKtWiring* entry(cmKtMachine& m, kt_connection_t c, KtSwitchDimension_t d, const char* mask) {
  const BitVector want = maskOf(mask);
  for (const cmKtWiring& w : m.sizeToWirings[c][d][want.count() - 1])
    if (w.bp_mask.size() == want.size() && w.bp_mask == want) return &w;
  return nullptr;
}

// One wiring per dimension.
struct Triple {
  const cmKtWiring *x = nullptr, *y = nullptr, *z = nullptr;
};

// m made a 2x2x3 torus; t its mesh triple X "11", Y "01", Z "111" (six BPs).
void sixBPs(cmKtMachine& m, Triple& t) {
  ASSERT_EQ(m.initResources(kttest::torus(2, 2, 3), KT_MODE_FULL), 0);
  t = {entry(m, KT_MESH, KT_DIM_X, "11"), entry(m, KT_MESH, KT_DIM_Y, "01"), entry(m, KT_MESH, KT_DIM_Z, "111")};
  ASSERT_TRUE(t.x && t.y && t.z);
}

std::string wireIds(const cmKtWiring* w) { return w ? w->wireIds.c_str() : "<none>"; }
std::string bpIds(const cmKtWiring* w) { return w ? w->bpIds.c_str() : "<none>"; }

// Wirings of single lines: Y and Z lines of four BPs (one-way rings), X of three and five
// (rings joined both ways, so the full ring is a fully connected torus loop).
TEST(KtWiringTable, WiresOfCandidatesAndVariants) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(1, 4, 4), KT_MODE_FULL), 0);
  const struct {
    kt_connection_t conn;
    KtSwitchDimension_t dim;
    const char* mask;
    const char* bps;
    const char* wires;
  } cases[] = {
      // One BP: a mesh has no wire, a torus its BP's wire into its switch and back.
      {KT_MESH, KT_DIM_Y, "0100", "R010 ", ""},
      {KT_TORUS, KT_DIM_Y, "0100", "R010 ", "in_Y_R010 out_Y_R010 "},
      // A torus ring with gaps passes the switches between without their BP wires.
      {KT_TORUS, KT_DIM_Y, "1010", "R000 R020 ",
       "in_Y_R000 ring_Y_R000 ring_Y_R010 out_Y_R020 in_Y_R020 ring_Y_R020 ring_Y_R030 out_Y_R000 "},
      // A wrap-contiguous mesh starts at the run that ends at the last position.
      {KT_MESH, KT_DIM_Z, "1001", "R003 R000 ", "in_Z_R003 ring_Z_R003 out_Z_R000 "},
      {KT_MESH, KT_DIM_Z, "0110", "R001 R002 ", "in_Z_R001 ring_Z_R001 out_Z_R002 "},
  };
  for (const auto& c : cases) {
    const cmKtWiring* w = entry(m, c.conn, c.dim, c.mask);
    ASSERT_NE(w, nullptr) << c.mask;
    EXPECT_EQ(bpIds(w), c.bps) << c.mask;
    EXPECT_EQ(wireIds(w), c.wires) << c.mask;
    EXPECT_EQ(w->wire_mask.count(), static_cast<int>(w->wireIndexes.size())) << c.mask;
  }
  EXPECT_EQ(entry(m, KT_MESH, KT_DIM_Y, "1010"), nullptr);   // a mesh with a gap is no candidate
  // Every entry of a cell has that cell's number of BPs, and Y/Z TORUS cells hold every mask.
  for (int c = 0; c < 2; ++c)
    for (int d = 0; d < 3; ++d)
      for (size_t n = 0; n < m.sizeToWirings[c][d].size(); ++n)
        for (const cmKtWiring& w : m.sizeToWirings[c][d][n]) EXPECT_EQ(w.bp_mask.count(), static_cast<int>(n) + 1);
  size_t torusY = 0;
  for (const auto& cell : m.sizeToWirings[KT_TORUS][KT_DIM_Y]) torusY += cell.size();
  EXPECT_EQ(torusY, 15u);

  cmKtMachine x3;
  ASSERT_EQ(x3.initResources(kttest::torus(3, 1, 1), KT_MODE_FULL), 0);
  // Not contiguous, so no first-pass X candidate: "101" comes from the loop without b1.
  EXPECT_EQ(bpIds(entry(x3, KT_MESH, KT_DIM_X, "101")), "R200 R000 ");
  EXPECT_EQ(wireIds(entry(x3, KT_MESH, KT_DIM_X, "101")), "in_X_R200 ring_X_R200 out_X_R000 ");
  EXPECT_EQ(wireIds(entry(x3, KT_TORUS, KT_DIM_X, "101")),
            "in_X_R200 ring_X_R200 out_X_R000 in_X_R000 ring_X_R000 ring_X_R100 out_X_R200 ");
  // The variant without b2 ties with the mesh found for "110", which stays.
  EXPECT_EQ(wireIds(entry(x3, KT_MESH, KT_DIM_X, "110")), "in_X_R000 ring_X_R000 out_X_R100 ");
  size_t twoBP = x3.sizeToWirings[KT_MESH][KT_DIM_X][1].size();
  EXPECT_EQ(twoBP, 3u);   // "110", "011" and the variant "101"; no two-gap variant of three

  cmKtMachine x5;
  ASSERT_EQ(x5.initResources(kttest::torus(5, 1, 1), KT_MODE_FULL), 0);
  // The two-gap variant leaves out b2 and b4, passing b4's switch.
  EXPECT_EQ(bpIds(entry(x5, KT_MESH, KT_DIM_X, "11010")), "R300 R000 R100 ");
  EXPECT_EQ(wireIds(entry(x5, KT_MESH, KT_DIM_X, "11010")),
            "in_X_R300 ring_X_R300 ring_X_R400 out_X_R000 in_X_R000 ring_X_R000 out_X_R100 ");
  EXPECT_NE(entry(x5, KT_TORUS, KT_DIM_X, "11010"), nullptr);
}

// Only positions 0 to 10 of a line of twelve take part in the candidates.
TEST(KtWiringTable, LongLineUsesItsFirstElevenPositions) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(1, 12, 1), KT_MODE_FULL), 0);
  size_t entries = 0;
  for (int c = 0; c < 2; ++c)
    for (const auto& cell : m.sizeToWirings[c][KT_DIM_Y])
      for (const cmKtWiring& w : cell) {
        EXPECT_FALSE(w.bp_mask.test(11)) << w.toString(false).c_str();
        ++entries;
      }
  EXPECT_TRUE(m.sizeToWirings[KT_TORUS][KT_DIM_Y][11].empty());
  EXPECT_EQ(m.sizeToWirings[KT_TORUS][KT_DIM_Y][10].size(), 1u);
  EXPECT_GT(entries, 2047u);
}

TEST(KtWiringPartition, FromATripleItsBPsWiresAndSwitches) {
  cmKtMachine m;
  Triple t;
  ASSERT_NO_FATAL_FAILURE(sixBPs(m, t));
  cmKtPartition p(&m);
  p.setWiring(*t.x, *t.y, *t.z, false);
  std::string ids;
  for (int i = 0; i < p.bpIds.size(); ++i) ids += std::string(p.bpIds[i].c_str()) + " ";
  EXPECT_EQ(ids, "R010 R011 R012 R110 R111 R112 ");   // z varies fastest
  ASSERT_EQ(p.BPs.size(), 6u);
  // Z: two lines of 6 wires; Y: a one-BP mesh has none; X: three lines of 3.
  EXPECT_EQ(p.wires.size(), 2u * 6 + 3u * 3);
  EXPECT_EQ(p.wireIds.size(), static_cast<int>(p.wires.size()));
  // A Z line passes the middle switch twice (in from the ring and up, in from the BP and on).
  int switches = 0, connections = 0;
  UiList<KtSwitch>::cursor_t cur = nullptr;
  while (KtSwitch* s = p.switches.list().next(cur)) {
    ++switches;
    connections += s->connections.count();
    if (s->id() == "Z_R011") {
      EXPECT_EQ(s->connections.count(), 2);
      EXPECT_EQ(s->dim, KT_DIM_Z);
      EXPECT_EQ(s->bp_id, "R011");
    }
  }
  // Z: 3 switches per line, X: 2 per line, each with one pass per wire pair.
  EXPECT_EQ(switches, 2 * 3 + 3 * 2);
  EXPECT_EQ(connections, 2 * 4 + 3 * 2);
}

TEST(KtWiringPartition, ExtraSplitWiresAreThoseTheWiringLacks) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(4, 1, 1), KT_MODE_FULL), 0);
  const cmKtWiring* x = entry(m, KT_MESH, KT_DIM_X, "1100");
  ASSERT_NE(x, nullptr);
  std::vector<int32_t> order;
  m.wireOrderWithExtraSplitWires(*x, {0, 1}, order);
  ASSERT_EQ(order.size(), x->wireIndexes.size() + 1);
  const auto& line = m.wireLine(KT_DIM_X, 0, 0);
  EXPECT_EQ(line[order.back()]->id(), "split_X_R100_X_R000");
  cmKtPartition p(&m);
  p.setWiring(*x, *entry(m, KT_MESH, KT_DIM_Y, "1"), *entry(m, KT_MESH, KT_DIM_Z, "1"), true);
  EXPECT_EQ(p.wires.back()->id(), "split_X_R100_X_R000");
}

// Every switch copy of a partition with its port connections, in list order.
std::string switchText(cmKtPartition& p) {
  std::string s;
  UiList<KtSwitch>::cursor_t cur = nullptr;
  while (KtSwitch* k = p.switches.list().next(cur)) {
    s += std::string(k->id().c_str()) + "/" + k->bp_id.c_str() + "/" + std::to_string(k->dim) + ":";
    UiList<KtPortConnection>::cursor_t cc = nullptr;
    while (KtPortConnection* c = k->connections.list().next(cc))
      s += " " + std::to_string(c->fromPort) + ">" + std::to_string(c->toPort);
    s += "\n";
  }
  return s;
}

// The fill notes its switch copies, from the lines' noted ends or, without them, from the
// wires; read, they are those the pass-by-pass record path makes over the same wire pairs
// (Z, Y, then X lines), in the same order, and the id lists are those of the components.
TEST(KtWiringPartition, NotedFillListsWhatThePassByPassPathLists) {
  for (bool ends : {true, false}) {
  SCOPED_TRACE(ends ? "from the noted ends" : "from the wires");
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(3, 2, 3), KT_MODE_FULL), 0);
  ASSERT_FALSE(m.endSwitches.empty());
  ASSERT_NE(m.wireEndsLine(KT_DIM_X, 0, 0), nullptr);
  if (!ends) m.endSwitches.clear();
  struct Case {
    kt_connection_t conn;
    const char *x, *y, *z;
    bool split;
  } cases[] = {
      {KT_MESH, "011", "11", "111", false},
      {KT_TORUS, "111", "11", "111", false},
      {KT_TORUS, "101", "01", "011", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.x) + " " + c.y + " " + c.z);
    const cmKtWiring* x = entry(m, c.conn, KT_DIM_X, c.x);
    const cmKtWiring* y = entry(m, c.conn, KT_DIM_Y, c.y);
    const cmKtWiring* z = entry(m, c.conn, KT_DIM_Z, c.z);
    ASSERT_TRUE(x && y && z);
    cmKtPartition noted(&m);
    noted.setWiring(*x, *y, *z, c.split);
    // The same passes one at a time into records.
    cmKtPartition passed(&m);
    std::vector<int32_t> xs, ys, zs, xOrder;
    for (int i = 0; i < 3; ++i) {
      if (x->bp_mask[i]) xs.push_back(i);
      if (i < 2 && y->bp_mask[i]) ys.push_back(i);
      if (z->bp_mask[i]) zs.push_back(i);
    }
    if (c.split) m.wireOrderWithExtraSplitWires(*x, xs, xOrder);
    else xOrder = x->wireIndexes;
    auto pass = [&](std::vector<cmKtWire*>& line, const std::vector<int32_t>& order) {
      auto at = [&](int32_t i) { return i >= 0 && i < static_cast<int32_t>(line.size()) ? line[i] : nullptr; };
      for (size_t k = 1; k < order.size(); ++k) passed.updateSwitches(at(order[k - 1]), at(order[k]));
    };
    for (int32_t a : xs)
      for (int32_t b : ys) pass(m.wireLine(KT_DIM_Z, a, b), z->wireIndexes);
    for (int32_t a : xs)
      for (int32_t b : zs) pass(m.wireLine(KT_DIM_Y, a, b), y->wireIndexes);
    for (int32_t a : ys)
      for (int32_t b : zs) pass(m.wireLine(KT_DIM_X, a, b), xOrder);
    const int count = noted.switches.count();   // before the records are made
    const std::string want = switchText(passed);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(switchText(noted), want);
    EXPECT_EQ(count, passed.switches.count());
    ASSERT_EQ(noted.wireIds.size(), static_cast<int>(noted.wires.size()));
    for (size_t i = 0; i < noted.wires.size(); ++i) EXPECT_EQ(noted.wireIds[i], noted.wires[i]->id());
    ASSERT_EQ(noted.bpIds.size(), static_cast<int>(noted.BPs.size()));
    for (size_t i = 0; i < noted.BPs.size(); ++i) EXPECT_EQ(noted.bpIds[i], noted.BPs[i]->id());
  }
  }
}

// A line that differs from its noted ends (a wire added after the load) is not read from
// them; a wipe drops the ends.
TEST(KtWiringPartition, EndsOutOfStepWithTheirLineAreNotRead) {
  cmKtMachine m;
  ASSERT_EQ(m.initResources(kttest::torus(2, 2, 2), KT_MODE_FULL), 0);
  std::vector<cmKtWire*>& line = m.wireLine(KT_DIM_Z, 0, 0);
  ASSERT_NE(m.wireEndsLine(KT_DIM_Z, 0, 0), nullptr);
  EXPECT_EQ(m.wireEndsLine(KT_DIM_Z, 0, 0)->size(), line.size());
  line.push_back(line.front());
  EXPECT_EQ(m.wireEndsLine(KT_DIM_Z, 0, 0), nullptr);
  EXPECT_NE(m.wireEndsLine(KT_DIM_Z, 1, 0), nullptr);
  line.pop_back();
  m.wipeResources();
  EXPECT_TRUE(m.endSwitches.empty());
  EXPECT_EQ(m.wireEndsLine(KT_DIM_Z, 0, 0), nullptr);
}

// Records added to a noted partition follow the noted ones; a wipe drops the notes unread.
TEST(KtWiringPartition, NotesAndRecordsKeepTheirOrder) {
  cmKtMachine m;
  Triple t;
  ASSERT_NO_FATAL_FAILURE(sixBPs(m, t));
  cmKtPartition p(&m);
  p.setWiring(*t.x, *t.y, *t.z, false);
  const int copies = p.switches.count();
  cmKtSwitch* extra = new cmKtSwitch();
  extra->id("extra");
  UiList<KtSwitch>::cursor_t end = nullptr;
  p.switches.insert_last(extra, end);
  p.bpIds.insert("extra");
  ASSERT_EQ(p.switches.count(), copies + 1);
  KtSwitch* last = nullptr;
  UiList<KtSwitch>::cursor_t cur = nullptr;
  while (KtSwitch* k = p.switches.list().next(cur)) last = k;
  EXPECT_EQ(last, extra);
  ASSERT_EQ(p.bpIds.size(), 7);
  EXPECT_EQ(p.bpIds[0], "R010");
  EXPECT_EQ(p.bpIds[6], "extra");

  cmKtPartition q(&m);
  q.setWiring(*t.x, *t.y, *t.z, false);
  q.wipeResources();
  EXPECT_EQ(q.switches.count(), 0);
  EXPECT_EQ(q.bpIds.size(), 0);
  EXPECT_EQ(q.wireIds.size(), 0);
}

}  // namespace
