// The Ketra step search on small torus machines: by size, by shape turned or not, by name,
// PREFER_TORUS falling back to MESH, small partitions of 16 to 256 c-nodes inside one BP,
// the reason of a step that does not fit, the choice by reuse weights, and the HTC boot
// left to the start.
#include "cm/ketra/cmKtSchedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"

namespace {

// A fit test on the use counters alone: a BP of the product drained, not up or used, or a
// wire of the three lines used, refuses the wiring with the reason of the component.
class CounterFit : public KtFitTests {
 public:
  explicit CounterFit(cmKtMachine& m) : machine(m) {}
  int check_solution(cmKtWiring& x, cmKtWiring& y, cmKtWiring& z, cmStep*, int, bool) override {
    ++checks;
    auto set = [](const cmKtWiring& w) {
      std::vector<int> out;
      for (int i = 0; i < w.bp_mask.size(); ++i)
        if (w.bp_mask[i]) out.push_back(i);
      return out;
    };
    const std::vector<int> LX = set(x), LY = set(y), LZ = set(z);
    for (int a : LX)
      for (int b : LY)
        for (int c : LZ) {
          cmKtBP* bp = machine.bpAt(a, b, c);
          std::string id = bp->id().c_str();
          if (bp->drained) return refuse("BP \"" + id + "\" is on drain list.\n");
          if (bp->state != KT_UP) return refuse("BP \"" + id + "\" is not UP.\n");
          if (bp->exclusive.getVirtual() > 0 || bp->steps_running.getVirtual() > 0)
            return refuse("BP \"" + id + "\" is busy.\n");
        }
    auto wires = [&](KtSwitchDimension_t d, const cmKtWiring& w, int p, int q) {
      std::vector<cmKtWire*>& line = machine.wireLine(d, p, q);
      for (int32_t i : w.wireIndexes)
        if (line[i]->exclusive.getVirtual() > 0) return false;
      return true;
    };
    for (int a : LX)
      for (int b : LY)
        if (!wires(KT_DIM_Z, z, a, b)) return refuse("Wire is busy.\n");
    for (int a : LX)
      for (int c : LZ)
        if (!wires(KT_DIM_Y, y, a, c)) return refuse("Wire is busy.\n");
    for (int b : LY)
      for (int c : LZ)
        if (!wires(KT_DIM_X, x, b, c)) return refuse("Wire is busy.\n");
    return 0;
  }
  int test_schedule_with_requirements(cmStep*, cmKtPartition* p, bool, int, bool) override {
    for (cmKtBP* bp : p->BPs)
      if (bp->exclusive.getVirtual() > 0) return refuse("BP busy.\n");
    return 0;
  }
  int schedule_ketra_by_reusable_partition(cmStep*, KtSolution& s) override {
    if (!reusable) return 1;
    s.set(reusable);
    return 0;
  }
  bool canUseBP(cmStep*, cmKtBP* bp) override { return refusedClass.count(bp->id().c_str()) == 0; }
  bool requirementsSatisfied(cmStep*, cmKtBP*) override { return true; }

  int refuse(const std::string& r) {
    SchedulingReasons::add(r.c_str());
    return 1;
  }
  cmKtMachine& machine;
  cmKtPartition* reusable = nullptr;
  std::set<std::string> refusedClass;
  int checks = 0;
};

std::vector<std::string> ids(const SimpleVector<string>& v) {
  std::vector<std::string> out;
  for (int i = 0; i < v.size(); ++i) out.push_back(v[i].c_str());
  std::sort(out.begin(), out.end());
  return out;
}

bool hasReason(const std::string& text) { return SchedulingReasons::contains(text.c_str()); }

class KtScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SchedulingReasons::clear();
    virtual_spaces()->reset(0);
    ktfake::bridge().reset();
  }
  void TearDown() override { SchedulingReasons::clear(); }
  void build(int X, int Y, int Z, int ioPerCard = 2) {
    machine = std::make_unique<cmKtMachine>();
    ASSERT_EQ(machine->initResources(kttest::torus(X, Y, Z, ioPerCard), KT_MODE_FULL), 0);
    machine->minPartitionSize = 0;
    table = std::make_unique<cmKtPartitionManager>(machine.get());
    fit = std::make_unique<CounterFit>(*machine);
  }
  int run(const KtStepRequest& r, KtSolution& s, KtScheduleSettings st = {true, true, false, 0}) {
    cmKtScheduler sched(*machine, *table, *fit, &ops, st);
    const int rc = sched.schedule_ketra(r, nullptr, s, 0);
    made = sched.candidatesMade;
    return rc;
  }
  void take(cmKtBP* bp) { kt_move_one(bp->exclusive, KT_TAKE_REAL); }

  KtBridgeOps ops = ktfake::ops();
  std::unique_ptr<cmKtMachine> machine;
  std::unique_ptr<cmKtPartitionManager> table;
  std::unique_ptr<CounterFit> fit;
  int64_t made = 0;
};

KtStepRequest bySize(int n, kt_connection_t c = KT_MESH) {
  KtStepRequest r;
  r.stepId = "h.1.0";
  r.owner = "ann";
  r.size = n;
  r.connection = c;
  return r;
}
KtStepRequest byShape(Size3D s, bool rotate, kt_connection_t c = KT_MESH) {
  KtStepRequest r = bySize(0, c);
  r.shape = s;
  r.rotate = rotate;
  return r;
}

// Sizes and shapes on 2x2x2 and 2x2x4 (BPs of 512 c-nodes): the partition's shape, size and
// connection, or the reason of a refusal.
TEST_F(KtScheduleTest, BySizeAndShape) {
  struct Case {
    const char* what;
    Size3D machine;
    KtStepRequest req;
    int rc;
    Size3D shape;
    int size;
    kt_connection_t conn;
    const char* reason;
  };
  const Case cases[] = {
      {"1024 c-nodes: two BPs", {2, 2, 2}, bySize(1024), 0, {1, 1, 2}, 1024, KT_MESH, nullptr},
      {"600 rounds up to two BPs", {2, 2, 2}, bySize(600), 0, {1, 1, 2}, 1024, KT_MESH, nullptr},
      {"the whole machine as a torus", {2, 2, 2}, bySize(4096, KT_TORUS), 0, {2, 2, 2}, 4096, KT_TORUS, nullptr},
      {"more than the machine", {2, 2, 2}, bySize(4097), -1, {}, 0, KT_MESH,
       "request more c-nodes than this machine physically contains (step req 4097, kt has 4096).\n"},
      {"shape as asked", {2, 2, 4}, byShape({1, 1, 4}, false), 0, {1, 1, 4}, 2048, KT_MESH, nullptr},
      {"shape turned to fit", {2, 2, 4}, byShape({4, 1, 1}, true), 0, {1, 1, 4}, 2048, KT_MESH, nullptr},
      {"shape not turned", {2, 2, 4}, byShape({4, 1, 1}, false), -1, {}, 0, KT_MESH,
       "shape 4x1x1 does not fit machine 2x2x4.\n"},
      {"side above the table", {2, 2, 4}, byShape({12, 1, 1}, false), -1, {}, 0, KT_MESH,
       "Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"},
      {"no request", {2, 2, 2}, bySize(0), -1, {}, 0, KT_MESH, "Job did not request partition/size/shape\n"},
      {"PREFER_TORUS finds a torus", {2, 2, 4}, byShape({1, 1, 4}, false, KT_PREFER_TORUS), 0, {1, 1, 4}, 2048,
       KT_TORUS, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    build(c.machine.x, c.machine.y, c.machine.z);
    KtSolution s;
    ASSERT_EQ(run(c.req, s), c.rc);
    if (c.reason) {
      EXPECT_TRUE(hasReason(c.reason));
    }
    if (c.rc != 0) {
      EXPECT_EQ(s.partition(), nullptr);
      continue;
    }
    cmKtPartition* p = s.partition();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->shape, c.shape);
    EXPECT_EQ(p->size, c.size);
    EXPECT_EQ(p->connection, c.conn);
    EXPECT_EQ(static_cast<int64_t>(p->BPs.size()), c.shape.volume());
    EXPECT_EQ(std::string(p->id().c_str()), "");
    EXPECT_TRUE(p->schedulerMade);
    EXPECT_EQ(p->small, 0);
  }
}

// The search skips what is used and says why when nothing is left.
TEST_F(KtScheduleTest, UsedComponentsAreAvoidedOrExplained) {
  build(2, 2, 2);
  take(machine->bpAt(0, 0, 0));
  KtSolution s;
  ASSERT_EQ(run(bySize(4096), s), -1);
  EXPECT_TRUE(hasReason("BP \"R000\" is busy.\n"));
  SchedulingReasons::clear();
  ASSERT_EQ(run(bySize(2048), s), 0);
  for (cmKtBP* bp : s.partition()->BPs) EXPECT_NE(bp, machine->bpAt(0, 0, 0));
}

// PREFER_TORUS: every torus of four along Z needs the closing ring wire; with those used,
// the MESH sweep gives the partition.
TEST_F(KtScheduleTest, PreferTorusFallsBackToMesh) {
  build(2, 2, 4);
  for (int x = 0; x < 2; ++x)
    for (int y = 0; y < 2; ++y)
      kt_move_one(machine->findWire(("ring_Z_" + kttest::bpId(x, y, 3)).c_str())->exclusive, KT_TAKE_REAL);
  KtSolution s;
  ASSERT_EQ(run(byShape({1, 1, 4}, false, KT_PREFER_TORUS), s), 0);
  EXPECT_EQ(s.partition()->connection, KT_MESH);
  ASSERT_EQ(run(byShape({1, 1, 4}, false, KT_TORUS), s), -1);
  EXPECT_TRUE(hasReason("Wire is busy.\n"));
}

// Small partitions in one BP of 16 node cards (four per quarter), two I/O nodes each.
TEST_F(KtScheduleTest, SmallPartitions) {
  struct Case {
    const char* what;
    int size;
    kt_connection_t conn;
    std::function<void(cmKtMachine&)> prepare;
    int rc;
    int partSize;
    std::vector<std::string> cards;
    std::string bp;
    std::string reason;
  };
  auto busyCard = [](const char* bp, const char* nc) {
    return [=](cmKtMachine& m) {
      cmKtNodeCard* c = m.findBP(bp)->findNodeCard(nc);
      kt_move_one(c->exclusive, KT_TAKE_REAL);
      kt_move_one(c->steps_running, KT_TAKE_REAL);
    };
  };
  auto none = [](cmKtMachine&) {};
  const Case cases[] = {
      {"16: one I/O node", 16, KT_MESH, none, 0, 16, {"N00"}, "R000", ""},
      {"20 rounds to one node card", 20, KT_MESH, none, 0, 32, {"N00"}, "R000", ""},
      {"64: an aligned pair", 64, KT_MESH, none, 0, 64, {"N00", "N01"}, "R000", ""},
      {"64 past a used first card skips its partner", 64, KT_MESH, busyCard("R000", "N00"), 0, 64, {"N02", "N03"},
       "R000", "NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is busy.\n"},
      {"100 rounds to a quarter", 100, KT_MESH, none, 0, 128, {"N00", "N01", "N02", "N03"}, "R000", ""},
      {"128 past a used quarter", 128, KT_MESH,
       [](cmKtMachine& m) { kt_move_one(m.findBP("R000")->quarters[0].steps, KT_TAKE_REAL); }, 0, 128,
       {"N04", "N05", "N06", "N07"}, "R000", "Quarter \"Q1\" of BP \"R000\" is busy.\n"},
      {"256: two quarters", 256, KT_PREFER_TORUS, none, 0, 256, {"N00", "N01", "N02", "N03", "N04", "N05", "N06", "N07"},
       "R000", ""},
      {"a partly used BP first", 32, KT_MESH,
       [](cmKtMachine& m) { kt_move_one(m.findBP("R100")->steps_running, KT_TAKE_REAL); }, 0, 32, {"N00"}, "R100", ""},
      {"a drained BP is passed by", 32, KT_MESH, [](cmKtMachine& m) { m.findBP("R000")->drained = true; }, 0, 32,
       {"N00"}, "R100", "BP \"R000\" is on drain list.\n"},
      {"TORUS refused", 32, KT_TORUS, none, -1, 0, {}, "", "kt_connection=TORUS not supported for small partitions.\n"},
      {"every BP drained", 32, KT_MESH,
       [](cmKtMachine& m) {
         m.findBP("R000")->drained = true;
         m.findBP("R100")->drained = true;
       },
       -1, 0, {}, "", "All BPs are busy and/or drained.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    build(2, 1, 1);
    c.prepare(*machine);
    KtSolution s;
    ASSERT_EQ(run(bySize(c.size, c.conn), s), c.rc);
    if (!c.reason.empty()) {
      EXPECT_TRUE(hasReason(c.reason));
    }
    if (c.rc != 0) continue;
    cmKtPartition* p = s.partition();
    EXPECT_EQ(p->small, 1);
    EXPECT_EQ(p->size, c.partSize);
    EXPECT_EQ(p->connection, KT_MESH);
    EXPECT_EQ(ids(p->bpIds), std::vector<std::string>{c.bp});
    EXPECT_EQ(ids(p->nodeCardIds), c.cards);
    EXPECT_EQ(p->ioNodes.size(), c.partSize == 16 ? 1u : 0u);
  }
}

// With reuse on, candidates that disturb a reusable partition lose to one that does not,
// or to one disturbing a lighter weight; every candidate not kept is released (the leak
// check sees one that is not), and the solution holds the only reference.
TEST_F(KtScheduleTest, ReuseWeightsChooseAndLosersAreReleased) {
  struct Case {
    int w0, w1;   // reuse weights of R000 and R100
    const char* chosen;
    int made;
  } cases[] = {{3, 0, "R100", 2}, {3, 1, "R100", 2}, {1, 3, "R000", 2}, {0, 3, "R000", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    build(2, 1, 1);
    machine->findBP("R000")->reuseWeight = c.w0;
    machine->findBP("R000")->currentPartitionId = "VTA";
    machine->findBP("R100")->reuseWeight = c.w1;
    machine->findBP("R100")->currentPartitionId = "VTB";
    KtSolution s;
    ASSERT_EQ(run(bySize(512), s, {true, true, true, 0}), 0);
    EXPECT_EQ(ids(s.partition()->bpIds), std::vector<std::string>{c.chosen});
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(s.partition()->get_ref(nullptr), 2);
    s.partition()->rel_ref(nullptr);
  }
}

// The node cards' reuse weights weigh a placement as the BPs' do, read anew by every search:
// a weight changed between two searches changes the choice, and the chosen partition carries
// the weights and partitions its own reckoning finds.
TEST_F(KtScheduleTest, NodeCardWeightsAreReadByEachSearch) {
  build(2, 1, 1);
  auto card = [&](const char* bp, const char* nc) { return machine->findBP(bp)->findNodeCard(nc); };
  card("R000", "N03")->reuseWeight = 1;
  card("R000", "N03")->currentPartitionId = "VTA";
  card("R100", "N07")->reuseWeight = 2;
  card("R100", "N07")->currentPartitionId = "VTB";
  struct Step {
    int r000;   // the weight of R000's card before the search
    const char* chosen;
    std::vector<int32_t> weights;
    std::vector<std::string> w1, w2;
  } steps[] = {{1, "R000", {1}, {"VTA"}, {}}, {3, "R100", {2}, {}, {"VTB"}}, {0, "R000", {}, {}, {}}};
  cmKtScheduler sched(*machine, *table, *fit, &ops, {true, true, true, 0});
  for (const Step& st : steps) {
    SCOPED_TRACE(st.r000);
    card("R000", "N03")->reuseWeight = st.r000;
    KtSolution s;
    ASSERT_EQ(sched.schedule_ketra(bySize(512), nullptr, s, 0), 0);
    cmKtPartition* p = s.partition();
    EXPECT_EQ(ids(p->bpIds), std::vector<std::string>{st.chosen});
    EXPECT_EQ(p->reuseWeights, st.weights);
    EXPECT_EQ(p->w1Set, st.w1);
    EXPECT_EQ(p->w2Set, st.w2);
    p->compute_reuse_weight_vector();
    EXPECT_EQ(p->reuseWeights, st.weights);
    EXPECT_EQ(p->w1Set, st.w1);
    EXPECT_EQ(p->w2Set, st.w2);
  }
}

// A named partition: who may use it, what it must be, and an HTC type leaving the bridge
// untouched until the start boots it.
TEST_F(KtScheduleTest, ByName) {
  struct Case {
    const char* what;
    int state;
    const char* description;
    const char* owner;
    kt_partition_type_t type;
    int rc;
    std::string reason;
  };
  const Case cases[] = {
      {"a booted one of the owner", RM_PARTITION_READY, "user", "ann", KT_HPC, 0, ""},
      {"a booted one of another", RM_PARTITION_READY, "user", "bob", KT_HPC, -1,
       "User \"ann\" is not allowed to use requested partition \"P1\".\n"},
      {"one the scheduler made", RM_PARTITION_READY, "Vantrel Partition", "ann", KT_HPC, -1,
       "Explicitly requested reusable partition P1. Not allowed.\n"},
      {"a free one for HTC", RM_PARTITION_FREE, "user", "", KT_HTC_DUAL, 0, ""},
      {"a booted one for HTC", RM_PARTITION_READY, "user", "ann", KT_HTC_DUAL, -1,
       "Failed to set specified boot type to partition \"P1\".\n"},
      {"one not in the bridge", -1, "", "", KT_HPC, -1, "Requested partition P1 not in Pelbase\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    build(2, 1, 1);
    ktfake::Bridge& fb = ktfake::bridge();
    fb.reset();
    if (c.state >= 0) {
      fb.store("P1", c.state, c.description);
      fb.db["P1"]->texts[RM_PARTITION_OWNER] = c.owner;
      if (*c.owner) fb.db["P1"]->textLists[RM_PARTITION_FIRST_USER].push_back(c.owner);
    }
    KtStepRequest r = bySize(64);   // the name goes first
    r.partition = "P1";
    r.partitionType = c.type;
    KtSolution s;
    ASSERT_EQ(run(r, s), c.rc);
    if (!c.reason.empty()) {
      EXPECT_TRUE(hasReason(c.reason));
    }
    if (c.rc == 0) {
      EXPECT_EQ(std::string(s.partition()->id().c_str()), "P1");
    }
    // The search changes nothing in the bridge.
    for (const std::string& call : fb.calls)
      EXPECT_TRUE(call.rfind("rm_get", 0) == 0 || call.rfind("rm_free", 0) == 0 || call.rfind("rm_new", 0) == 0)
          << call;
  }
}

// The start's HTC boot: type, users from the step ("ALL" adds none, an empty list the
// owner), owner, images, boot, in that order; a failing step stops it.
TEST_F(KtScheduleTest, HtcBootAtTheStart) {
  struct Case {
    const char* what;
    std::vector<std::string> users;
    std::map<std::string, std::deque<int>> script;
    int rc;
    std::vector<std::string> added;
    bool booted;
  };
  const Case cases[] = {
      {"the step's users", {"bob", "ALL", "cy"}, {}, 0, {"bob", "cy"}, true},
      {"only ALL", {"ALL"}, {}, 0, {}, true},
      {"no list: the owner", {}, {}, 0, {"ann"}, true},
      {"a user refused", {"bob"}, {{"rm_add_part_user", {-1}}}, 1, {"bob"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(2, 1, 1);
    ktfake::Bridge& fb = ktfake::bridge();
    fb.reset();
    fb.store("P1", RM_PARTITION_FREE, "user");
    fb.script = c.script;
    cmKtPartition* p = table->getPartition("P1");
    ASSERT_EQ(p->loadResources(ops), 0);
    KtStepRequest r = bySize(0);
    r.partition = "P1";
    r.partitionType = KT_HTC_VN;
    r.users = c.users;
    EXPECT_TRUE(kt_needs_htc_boot(*p, r));
    EXPECT_EQ(kt_boot_for_htc(ops, *p, r), c.rc);
    std::vector<std::string> added;
    for (const std::string& call : fb.callsOf("rm_add_part_user P1 ")) added.push_back(call.substr(20));
    EXPECT_EQ(added, c.added);
    EXPECT_EQ(fb.callsOf("pm_create_partition").size(), c.booted ? 1u : 0u);
    if (c.booted) {
      EXPECT_EQ(std::string(p->owner.c_str()), "ann");
    }
  }
}

// Settings that stop the search before it starts.
TEST_F(KtScheduleTest, NotConfiguredOrNotActive) {
  build(2, 1, 1);
  KtSolution s;
  EXPECT_EQ(run(bySize(512), s, {false, false, false, 0}), -1);
  EXPECT_TRUE(hasReason("No resource available. Ketra is not configured.\n"));
  EXPECT_EQ(run(bySize(512), s, {true, false, false, 0}), -1);
  EXPECT_TRUE(hasReason("No resource available. Ketra is configured but not active.\n"));
  EXPECT_EQ(fit->checks, 0);
}

// The size a request is searched with, on BPs of 512 c-nodes.
TEST_F(KtScheduleTest, SizeRounding) {
  build(2, 2, 2);
  struct Case {
    int req, clusterMin, eff, rep, bps;
  } cases[] = {
      {100, 0, 100, 128, 0}, {300, 0, 300, 512, 1},   {600, 0, 600, 1024, 2},
      {100, 200, 200, 256, 0}, {100, 1024, 1024, 512, 1}, {10, 0, 10, 16, 0},
  };
  for (const Case& c : cases) {
    cmKtScheduler sched(*machine, *table, *fit, &ops, {true, true, false, c.clusterMin});
    const cmKtScheduler::SizeChoice got = sched.sizeChoice(c.req);
    EXPECT_EQ(got.effective, c.eff) << c.req;
    EXPECT_EQ(got.represented, c.rep) << c.req;
    EXPECT_EQ(got.bps, c.bps) << c.req;
  }
}

}  // namespace

namespace {

// The entry with the machine's own fit tests and the step's variables: a size, a shape, a
// drained BP and a step without a class.
TEST(KtScheduleMachineFit, StepRequestThroughTheMachinesFitTests) {
  struct Case {
    const char* what;
    int size;
    Size3D shape;
    const char* cls;
    const char* drained;
    int rc;
    int bps;
    const char* reason;
  };
  const Case cases[] = {
      {"1024 c-nodes", 1024, {}, "batch", nullptr, 0, 2, nullptr},
      {"a shape of the whole machine", 0, {2, 2, 2}, "batch", nullptr, 0, 8, nullptr},
      {"the whole machine, one BP drained", 4096, {}, "batch", "R000", -1, 0, "BP \"R000\" is on drain list.\n"},
      {"a step without a class", 1024, {}, "", nullptr, -1, 0, "BP \"R000\" cannot be used by job class.\n"},
      {"a small one without a class", 32, {}, "", nullptr, -1, 0, "BP \"R000\" cannot be used by job class.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    virtual_spaces()->reset(0);
    cmKtMachine machine;
    ASSERT_EQ(machine.initResources(kttest::torus(2, 2, 2, 2), KT_MODE_FULL), 0);
    if (c.drained) machine.findBP(c.drained)->drained = true;
    cmKtPartitionManager table(&machine);
    KtMachineFitTests fit(machine);
    cmStep step;
    step.set_id("h.1.0");
    step.stepVars().set_step_class(c.cls);
    step.stepVars().set_kt_size(c.size);
    step.stepVars().set_kt_shape(c.shape.x, c.shape.y, c.shape.z);
    step.stepVars().set_kt_connection(KT_MESH);
    cmKtScheduler sched(machine, table, fit, nullptr, {true, true, false, 0});
    KtSolution s;
    ASSERT_EQ(sched.schedule_ketra(&step, s, 0), c.rc);
    if (c.reason) {
      EXPECT_TRUE(hasReason(c.reason));
    }
    if (c.rc == 0) {
      EXPECT_EQ(static_cast<int>(s.partition()->BPs.size()), c.bps);
    }
    SchedulingReasons::clear();
  }
}

}  // namespace

namespace {

// PREFER_TORUS with a reusable partition: a TORUS one (or a MESH one of 128 c-nodes or
// fewer) is taken at once; a larger MESH one is held back while a torus is searched, and is
// the answer only when no torus is found.
TEST_F(KtScheduleTest, PreferTorusHoldsBackAReusableMesh) {
  struct Case {
    const char* what;
    kt_connection_t reusableConn;
    int reusableSize;
    bool ringsBusy;   // every wire back from position 1 to 0 taken: no torus anywhere
    bool reusableChosen;
    int made;
  };
  const Case cases[] = {
      {"a reusable torus at once", KT_TORUS, 1024, false, true, 0},
      {"a small reusable mesh at once", KT_MESH, 128, false, true, 0},
      {"a torus found: the held mesh released", KT_MESH, 1024, false, false, 1},
      {"no torus: the held mesh over the mesh found", KT_MESH, 1024, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    build(2, 2, 2);
    if (c.ringsBusy)
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) {
          const char* dims[3] = {"X_", "Y_", "Z_"};
          const std::string at[3] = {kttest::bpId(1, a, b), kttest::bpId(a, 1, b), kttest::bpId(a, b, 1)};
          for (int d = 0; d < 3; ++d)
            kt_move_one(machine->findWire(("ring_" + std::string(dims[d]) + at[d]).c_str())->exclusive, KT_TAKE_REAL);
        }
    auto* r = new cmKtPartition(machine.get());
    r->get_ref(nullptr);   // the table's, in this test
    r->id("VTREUSE");
    r->connection = c.reusableConn;
    r->size = c.reusableSize;
    fit->reusable = r;
    KtSolution s;
    ASSERT_EQ(run(bySize(1024, KT_PREFER_TORUS), s, {true, true, true, 0}), 0);
    EXPECT_EQ(s.partition() == r, c.reusableChosen);
    EXPECT_EQ(made, c.made);
    if (!c.reusableChosen) {
      EXPECT_EQ(s.partition()->connection, KT_TORUS);
    }
    // Only the test's reference is left on the reusable one once the solution lets go.
    s.clear();
    EXPECT_EQ(r->get_ref(nullptr), 2);
    r->rel_ref(nullptr);
    r->rel_ref(nullptr);
  }
}

}  // namespace
