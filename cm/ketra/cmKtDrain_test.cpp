// BPs held back: by the drain file's expressions, and by faulty wires that one midplane's
// link card explains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtManager.h"

namespace {

// Collects the ids of the drained BPs and checks on the way that the flag, the mark and the
// machine's map agree for each BP, so every test that calls it also tests that the three records
// stay in step.
std::set<std::string> drainedOf(cmKtMachine& m) {
  std::set<std::string> out;
  UiList<KtBP>::cursor_t cur = nullptr;
  while (KtBP* k = m.bpList.list().next(cur)) {
    cmKtBP* bp = static_cast<cmKtBP*>(k);
    EXPECT_EQ(bp->drained, bp->drainedMark == 1) << bp->id().c_str();
    EXPECT_EQ(bp->drained, m.drainedBPs.find(bp->id()) != m.drainedBPs.end()) << bp->id().c_str();
    if (bp->drained) out.insert(bp->id().c_str());
  }
  return out;
}

class KtDrainFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/ktdrainXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    path = std::string(dir) + "/drain";
    // This torus has four BPs: R000, R100, R010 and R110.
    ASSERT_EQ(m.initResources(kttest::torus(2, 2, 1), KT_MODE_QUERY), 0);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left here would reach later tests.
    unsetenv("VT_BP_DRAIN_FILE");
    unlink(path.c_str());
    // rmdir removes only an empty directory, hence the unlink before it.
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
  void write(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // reader opens the file. Each call replaces the former contents.
    std::ofstream(path) << text;
    setenv("VT_BP_DRAIN_FILE", path.c_str(), 1);
  }
  std::string path;
  cmKtMachine m;
  cmKtManager manager;
};

TEST_F(KtDrainFileTest, LinesDrainTheBPsTheyMatch) {
  // One character over the limit of 254.
  const std::string tooLong(255, 'x');
  const std::string padded = "R100" + std::string(250, ' ');   // 254 characters: still read
  const struct {
    std::string text;
    std::set<std::string> drained;
  } cases[] = {
      {"R000\n   # a comment\n", {"R000"}},
      {"R0.0 # drains nothing: the line is ignored as a whole\n", {}},
      {"# only comments\n\n   \t\n", {}},
      {"  R1  \n", {"R100", "R110"}},   // any part of the id
      {"^R.10$\nR000", {"R010", "R110", "R000"}},
      {"R000\n" + tooLong + "\nR100\n", {"R000"}},   // the long line ends the reading
      {padded + "\n", {"R100"}},
      {"(\nR010\n", {"R010"}},   // an expression that does not compile is skipped
  };
  // The cases share one machine, so each also shows that the marks of the case before it were
  // cleared.
  for (const auto& c : cases) {
    write(c.text);
    EXPECT_EQ(manager.readBPDrainFile(&m), 0) << c.text;
    EXPECT_EQ(drainedOf(m), c.drained) << c.text;
  }
}

TEST_F(KtDrainFileTest, NoVariableOrNoFileUndrainsEveryBP) {
  // The cast lets the list deduce one element type, const char*; a bare nullptr would not.
  for (const char* value : {static_cast<const char*>(nullptr), "", "/nonexistent/ktdrain"}) {
    // "R" occurs in every id, so each round starts with all four BPs drained and the failing read
    // has something to undo.
    write("R\n");
    ASSERT_EQ(manager.readBPDrainFile(&m), 0);
    ASSERT_EQ(drainedOf(m).size(), 4u);
    if (value) setenv("VT_BP_DRAIN_FILE", value, 1);
    else unsetenv("VT_BP_DRAIN_FILE");
    EXPECT_EQ(manager.readBPDrainFile(&m), -1) << (value ? value : "unset");
    EXPECT_TRUE(drainedOf(m).empty()) << (value ? value : "unset");
  }
}

TEST(KtFaultyWires, TheOneMidplaneTheirLinkCardExplains) {
  using Pairs = std::vector<std::pair<const char*, const char*>>;
  const struct {
    Pairs wires;
    const char* marked;   // null: none
  } cases[] = {
      {{{"X_R000", "X_R100"}}, nullptr},   // one wire: its ends cannot be told apart
      {{{"X_R000", "X_R100"}, {"X_R000", "Y_R010"}, {"Y_R110", "X_R000"}}, "R000"},
      {{{"X_R000", "X_R100"}, {"X_R000", "Y_R010"}, {"X_R100", "X_R110"}}, "R100"},   // the last informative pair
      {{{"X_R000", "X_R100"}, {"Y_R010", "Y_R110"}}, nullptr},   // two midplanes
      {{{"X_R000", "X_R100"}, {"X_R100", "X_R000"}, {"X_R000", "X_R100"}}, nullptr},
      {{{"X_R999", "X_R100"}, {"X_R999", "X_R000"}}, nullptr},   // a midplane the machine lacks
  };
  for (const auto& c : cases) {
    // A fresh machine per case, because a BP marked KT_ERROR would otherwise carry into the next
    // one.
    cmKtMachine m;
    ASSERT_EQ(m.initResources(kttest::torus(2, 2, 1), KT_MODE_QUERY), 0);
    std::vector<std::string> from, to;
    for (const auto& w : c.wires) {
      from.push_back(w.first);
      to.push_back(w.second);
    }
    m.find_bad_midplane_by_wires(from, to);
    UiList<KtBP>::cursor_t cur = nullptr;
    while (KtBP* bp = m.bpList.list().next(cur))
      EXPECT_EQ(bp->state, c.marked && bp->id() == c.marked ? KT_ERROR : KT_UP)
          << bp->id().c_str() << " after " << c.wires.size() << " wires";
  }
}

// Through the refresh: the mark lasts as long as the bridge reports the faulty wires.
TEST(KtFaultyWires, RefreshMarksWhileTheWiresAreFaulty) {
  auto v = kttest::torus(2, 2, 1);
  cmKtMachine m;
  ASSERT_EQ(m.load(v, KT_MODE_FULL), 0);
  auto faulty = v;
  int n = 0;
  for (auto& w : faulty.wires)
    if (w.id == "ring_X_R010" || w.id == "ring_Y_R100" || w.id == "ring_Y_R110") {
      w.state = KT_ERROR;   // R110's link card: X_R010 -> X_R110, Y_R100 -> Y_R110, Y_R110 -> Y_R100
      ++n;
    }
  // Guards the fixture: if a wire id no longer existed, fewer faults would be set and the checks
  // below would test something else.
  ASSERT_EQ(n, 3);
  // Whichever of the three wires comes first, R110 is the end they share: the two Y wires join
  // R100 and R110, and the X wire adds R010 to R110 alone.
  ASSERT_EQ(m.load(faulty, KT_MODE_FULL), 0);
  EXPECT_EQ(m.findBP("R110")->state, KT_ERROR);
  EXPECT_EQ(m.findBP("R100")->state, KT_UP);
  ASSERT_EQ(m.load(v, KT_MODE_FULL), 0);
  EXPECT_EQ(m.findBP("R110")->state, KT_UP);
  // A single faulty wire gives two suspects and no second wire to choose between them, so no BP
  // may be marked.
  auto one = v;
  for (auto& w : one.wires)
    if (w.id == "ring_Y_R100") w.state = KT_ERROR;
  ASSERT_EQ(m.load(one, KT_MODE_FULL), 0);
  for (const char* id : {"R000", "R100", "R010", "R110"}) EXPECT_EQ(m.findBP(id)->state, KT_UP) << id;
}

}  // namespace
