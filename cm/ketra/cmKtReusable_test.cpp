// Reusable partitions: which step may take which, the reuse weights the idle steps give
// them, the choice of one for a step, and their components released around a pass.
#include "cm/ketra/cmKtReusable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/ketra/cmKtSchedule.h"
#include "cm/model/cmStep.h"

namespace {

int refs(cmKtPartition* p) {
  p->get_ref();
  return p->rel_ref();
}

class KtReusableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spaces = kttest::threeSpaces(0, 0);
    ASSERT_EQ(m.initResources(kttest::torus(2, 1, 1, 2), KT_MODE_FULL), 0);
    table = new cmKtPartitionManager(&m);
  }
  void TearDown() override {
    m.initializeRequirementsOnResources(nullptr);
    delete table;
    for (cmStep* s : steps) delete s;
    SchedulingReasons::clear();
    spaces->reset(0);
  }

  // A reusable partition in the table: booted, made by the scheduler, nobody's; on the BP
  // given (a whole one of 512 c-nodes), else of the size given with no components.
  cmKtPartition* reusable(const char* id, int size, const char* bp = nullptr, kt_connection_t conn = KT_MESH) {
    cmKtPartition* p = table->getPartition(id);
    p->state = KT_PARTITION_READY;
    p->schedulerMade = true;
    p->connection = conn;
    p->size = size;
    p->shape = Size3D(1, 1, 1);
    if (bp) {
      p->BPs.push_back(m.findBP(bp));
      p->bpIds.insert(bp);
    }
    return p;
  }
  cmStep* step(int size, int conn = KT_MESH, int jobType = 4) {
    cmStep* s = new cmStep;
    s->set_id(("s" + std::to_string(steps.size())).c_str());
    s->stepVars().set_step_class("batch");
    s->stepVars().set_kt_size(size);
    s->stepVars().set_kt_connection(conn);
    s->set_jobType(jobType);
    steps.push_back(s);
    return s;
  }
  std::vector<cmKtPartition*> listed() {
    std::vector<cmKtPartition*> out;
    table->getReusablePartitions(out);
    return out;
  }

  VirtualSpaces* spaces = nullptr;
  cmKtMachine m;
  cmKtPartitionManager* table = nullptr;
  std::vector<cmStep*> steps;
};

TEST_F(KtReusableTest, WhichStepMayTakeWhichPartition) {
  struct Case {
    const char* name;
    std::function<void(cmKtPartition&)> partition;
    std::function<void(StepVars&)> request;
    int32_t clusterMin;
    int rc;
  } cases[] = {
      {"same size", [](cmKtPartition&) {}, [](StepVars& v) { v.set_kt_size(512); }, 0, 0},
      {"smaller request rounded to the BP", [](cmKtPartition&) {}, [](StepVars& v) { v.set_kt_size(300); }, 0, 0},
      {"request above the small sizes rounds itself, not the cluster's minimum", [](cmKtPartition&) {},
       [](StepVars& v) { v.set_kt_size(300); }, 1024, 0},
      {"small request raised to the cluster's minimum", [](cmKtPartition& p) { p.size = 128; },
       [](StepVars& v) { v.set_kt_size(20); }, 100, 0},
      {"other size", [](cmKtPartition&) {}, [](StepVars& v) { v.set_kt_size(1024); }, 0, -1},
      {"more than the machine", [](cmKtPartition&) {}, [](StepVars& v) { v.set_kt_size(4096); }, 0, -1},
      {"PREFER_TORUS takes MESH", [](cmKtPartition&) {},
       [](StepVars& v) {
         v.set_kt_size(512);
         v.set_kt_connection(KT_PREFER_TORUS);
       },
       0, 0},
      {"PREFER_TORUS takes TORUS", [](cmKtPartition& p) { p.connection = KT_TORUS; },
       [](StepVars& v) {
         v.set_kt_size(512);
         v.set_kt_connection(KT_PREFER_TORUS);
       },
       0, 0},
      {"TORUS refuses MESH", [](cmKtPartition&) {},
       [](StepVars& v) {
         v.set_kt_size(512);
         v.set_kt_connection(KT_TORUS);
       },
       0, -1},
      {"shape", [](cmKtPartition& p) { p.shape = Size3D(2, 1, 1); }, [](StepVars& v) { v.set_kt_shape(2, 1, 1); }, 0, 0},
      {"shape rotated, not allowed", [](cmKtPartition& p) { p.shape = Size3D(2, 1, 1); },
       [](StepVars& v) { v.set_kt_shape(1, 1, 2); }, 0, -1},
      {"shape rotated, allowed", [](cmKtPartition& p) { p.shape = Size3D(2, 1, 1); },
       [](StepVars& v) {
         v.set_kt_shape(1, 1, 2);
         v.set_flags(v.flags() | StepVars::KT_ROTATE);
       },
       0, 0},
      {"a named partition", [](cmKtPartition&) {}, [](StepVars& v) { v.set_kt_partition("P"); }, 0, -1},
      {"nothing asked", [](cmKtPartition&) {}, [](StepVars&) {}, 0, -1},
      {"drained BP", [](cmKtPartition& p) { p.BPs[0]->drained = true; }, [](StepVars& v) { v.set_kt_size(512); }, 0, -1},
      {"not booted", [](cmKtPartition& p) { p.state = KT_PARTITION_FREE; }, [](StepVars& v) { v.set_kt_size(512); }, 0,
       -1},
      {"a bridge job on it", [](cmKtPartition& p) { p.jobId = "J1"; }, [](StepVars& v) { v.set_kt_size(512); }, 0, -1},
      {"a step owns it", [](cmKtPartition& p) { p.owningStep = reinterpret_cast<cmStep*>(&p); },
       [](StepVars& v) { v.set_kt_size(512); }, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cmKtPartition* p = reusable("P", 512, "R000");
    c.partition(*p);
    cmStep* s = step(0);
    c.request(s->stepVars());
    EXPECT_EQ(kt_check_reusable_partition(m, s, p, c.clusterMin), c.rc);
    p->BPs[0]->drained = false;
    table->removePartition("P");
  }
}

// Idle steps in queue order claim reusable partitions: the first claimed gets the largest
// weight, unclaimed ones keep 2, each step claims one and each partition is claimed once.
TEST_F(KtReusableTest, IdleStepsGiveReuseWeights) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> steps;   // size, job type
    std::vector<int> weights;                 // of the partitions of 32, 64, 128 c-nodes in list order
  } cases[] = {
      {"second and third claimed", {{64, 4}, {128, 4}}, {2, 4, 3}},
      {"third first", {{128, 4}, {64, 4}, {32, 4}}, {3, 4, 5}},
      {"a claimed partition is not claimed again", {{64, 4}, {64, 4}}, {2, 3, 2}},
      {"a step that fits none", {{1024, 4}}, {2, 2, 2}},
      {"a step that is not a Ketra step", {{64, 1}}, {2, 2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* id : {"A", "B", "C"}) reusable(id, 0);
    std::vector<cmKtPartition*> order = listed();
    ASSERT_EQ(order.size(), 3u);
    const char* bps[3] = {"R000", "R100", nullptr};
    for (int i = 0; i < 3; ++i) {
      order[i]->size = 32 << i;
      if (bps[i]) order[i]->BPs.push_back(m.findBP(bps[i]));
    }
    std::vector<cmStep*> idle;
    for (auto [size, type] : c.steps) idle.push_back(step(size, KT_MESH, type));
    kt_preschedule_reusable_partitions(*table, idle, 0);
    std::vector<int> got;
    for (cmKtPartition* p : order) got.push_back(p->reuseWeight);
    EXPECT_EQ(got, c.weights);
    EXPECT_EQ(m.findBP("R000")->reuseWeight, c.weights[0]);
    EXPECT_EQ(m.findBP("R100")->reuseWeight, c.weights[1]);
    for (const char* id : {"A", "B", "C"}) table->removePartition(id);
  }
}

// A step takes the first reusable partition that no other step of the pass takes and that
// fits as a reusable candidate; the solution's reference moves to it.
TEST_F(KtReusableTest, StepTakesFirstFittingReusablePartition) {
  spaces->setRange(0, 2);
  reusable("A", 512, "R000");
  reusable("B", 512, "R100");
  std::vector<cmKtPartition*> order = listed();
  ASSERT_EQ(order.size(), 2u);
  cmKtPartition* first = order[0];
  cmKtPartition* second = order[1];
  struct Case {
    const char* name;
    std::function<void()> setup, undo;
    int rc;
    cmKtPartition* taken;
  } cases[] = {
      {"first free", [] {}, [] {}, 0, first},
      {"first taken by another step of the pass", [&] { first->exclusive.increaseVirtual(1, 0, 2); },
       [&] { first->exclusive.decreaseVirtual(1, 0, 2); }, 0, second},
      // Its own hold never counts for a reusable candidate: a use of its BP in the range is busy.
      {"first's BP used later", [&] { first->BPs[0]->exclusive.increaseVirtual(1, 2, 2); },
       [&] { first->BPs[0]->exclusive.decreaseVirtual(1, 2, 2); }, 0, second},
      {"both used", [&] { for (cmKtPartition* p : {first, second}) p->exclusive.increaseVirtual(1, 1, 1); },
       [&] { for (cmKtPartition* p : {first, second}) p->exclusive.decreaseVirtual(1, 1, 1); }, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    cmKtPartition* previous = new cmKtPartition(&m);
    previous->get_ref("solution");
    previous->get_ref("test");
    cmKtPartition* solution = previous;
    const int before = c.taken ? refs(c.taken) : 0;
    EXPECT_EQ(kt_schedule_by_reusable_partition(*table, step(512), solution, 0), c.rc);
    if (c.taken) {
      EXPECT_EQ(solution, c.taken);
      EXPECT_EQ(refs(c.taken), before + 1);
      EXPECT_EQ(refs(previous), 1);   // the test's own
      c.taken->rel_ref("solution");
    } else {
      EXPECT_EQ(solution, previous);
      previous->rel_ref("solution");
    }
    previous->rel_ref("test");
    c.undo();
  }
  cmStep* named = step(0);
  named->stepVars().set_kt_partition(first->id());
  cmKtPartition* none = nullptr;
  EXPECT_EQ(kt_schedule_by_reusable_partition(*table, named, none, 0), -1);
  EXPECT_EQ(none, nullptr);
}

// The search's fit tests take a reusable partition through the table they were given; without
// a table they take none.
TEST_F(KtReusableTest, TheSearchsFitTestsTakeAReusablePartition) {
  spaces->setRange(0, 2);
  reusable("A", 512, "R000");
  std::vector<cmKtPartition*> order = listed();
  ASSERT_EQ(order.size(), 1u);
  const int before = refs(order[0]);
  {
    KtMachineFitTests fit(m, *table, 0);
    KtSolution s;
    EXPECT_EQ(fit.schedule_ketra_by_reusable_partition(step(512), s), 0);
    EXPECT_EQ(s.partition(), order[0]);
    EXPECT_EQ(refs(order[0]), before + 1);
  }
  EXPECT_EQ(refs(order[0]), before);
  KtMachineFitTests without(m);
  KtSolution none;
  EXPECT_EQ(without.schedule_ketra_by_reusable_partition(step(512), none), 1);
  EXPECT_EQ(none.partition(), nullptr);
}

// Around a pass the reusable partitions' components are released in the range and taken
// again; one that interferes with the top dog only in the first space of a range from now.
TEST_F(KtReusableTest, ReleasedAroundThePassAndTakenBack) {
  cmKtPartition* plain = reusable("A", 512, "R000");
  cmKtPartition* topDog = reusable("B", 512, "R100");
  topDog->topDogInterference = true;
  for (cmKtBP* bp : {m.findBP("R000"), m.findBP("R100")}) bp->exclusive.increaseVirtual(1, 0, 2);
  auto use = [&](const char* bp) {
    std::vector<int> v;
    for (int i = 0; i < 3; ++i) v.push_back(m.findBP(bp)->exclusive.getVirtual(i));
    return v;
  };
  struct Case {
    const char* name;
    int first, last;
    std::vector<int> plainUse, topDogUse;   // spaces 0..2 while released
  } cases[] = {
      {"now only: every one released now", 0, 0, {0, 1, 1}, {0, 1, 1}},
      {"from now on: the top dog's only now", 0, 2, {0, 0, 0}, {0, 1, 1}},
      {"starting later: no top dog rule", 1, 2, {1, 0, 0}, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spaces->setRange(c.first, c.last);
    table->increaseVirtualByReusablePartitions();
    EXPECT_EQ(use("R000"), c.plainUse);
    EXPECT_EQ(use("R100"), c.topDogUse);
    EXPECT_EQ(spaces->first(), c.first);
    EXPECT_EQ(spaces->last(), c.last);
    table->decreaseVirtualByReusablePartitions();
    EXPECT_EQ(use("R000"), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(use("R100"), (std::vector<int>{1, 1, 1}));
  }
  (void)plain;
}

}  // namespace
