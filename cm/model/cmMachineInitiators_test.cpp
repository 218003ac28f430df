// A machine's initiators from its run policy: a class its startd reports drained (2) or
// draining (4) has none, and its starters still in use count as draining starters, as do a
// class's starters beyond its initiators under drain flag 8; an undrained class keeps its
// initiators whatever the others' marks.
#include <gtest/gtest.h>

#include <string>

#include "cm/model/MachineReportsFixture.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "model/VtRunpolicy.h"

namespace {

using Initiators = vt_test::MachineReportsOf<cmModel>;

// The machine's record of class name, or null when it has none.
RunClassRec* record_of(cmMachine* m, const char* name) {
  for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next()) {
    RunClassRec* r = static_cast<RunClassRec*>(p);
    if (std::string(r->class_rec->name) == name) return r;
  }
  return nullptr;
}

TEST_F(Initiators, DrainFlagsTable) {
  struct Case {
    int32_t drain, initiators, in_use;
    bool kept;   // the record of batch stays (a drained class with no task goes)
    int32_t max_count, avail, draining, max_starters;
  };
  // Beside batch the class small: 2 initiators, none in use, never drained.
  const Case cases[] = {
      {0, 2, 1, true, 2, 1, 0, 4},
      {0, 2, 3, true, 2, 0, 0, 4},
      {VtRunclass::DRAIN_CLASS, 2, 0, false, 0, 0, 0, 2},
      {VtRunclass::DRAIN_CLASS, 2, 1, false, 0, 0, 1, 3},
      {4, 2, 3, false, 0, 0, 3, 5},
      {8, 2, 3, true, 2, 0, 1, 5},
      {8, 2, 1, true, 2, 1, 0, 4},
      {VtRunclass::DRAIN_CLASS | 8, 3, 2, false, 0, 0, 2, 4},
  };
  int n = 0;
  for (const Case& k : cases) {
    cmMachine* m = add(("init-" + std::to_string(n++)).c_str());
    m->machineLock().p();
    VtRunpolicy* p = new VtRunpolicy();
    p->_max_starters = 10;
    VtRunclass* batch = new VtRunclass(string("batch"), k.initiators);
    batch->_drain = k.drain;
    batch->_starters_in_use = k.in_use;
    p->addRunclass(batch);
    p->addRunclass(new VtRunclass(string("small"), 2));
    m->set_runpolicy(p);
    m->set_initiators();
    RunClassRec* b = record_of(m, "batch");
    RunClassRec* s = record_of(m, "small");
    EXPECT_EQ(b != nullptr, k.kept) << n;
    if (b) {
      EXPECT_EQ(b->max_count, k.max_count) << n;
      EXPECT_EQ(b->avail, k.avail) << n;
    }
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->max_count, 2) << n;
    EXPECT_EQ(s->avail, 2) << n;
    EXPECT_EQ(m->draining, k.draining) << n;
    EXPECT_EQ(m->max_starters, k.max_starters) << n;
    m->machineLock().v();
  }
}

// The policy's maximum bounds the starters, draining ones included; the drained mark comes
// off with the next computation.
TEST_F(Initiators, ThePolicyBoundsTheStartersAndAResumedClassHasItsInitiatorsAgain) {
  cmMachine* m = add("init-bound");
  m->machineLock().p();
  VtRunpolicy* p = new VtRunpolicy();
  p->_max_starters = 3;
  VtRunclass* batch = new VtRunclass(string("batch"), 2);
  batch->_drain = VtRunclass::DRAIN_CLASS;
  batch->_starters_in_use = 2;
  p->addRunclass(batch);
  p->addRunclass(new VtRunclass(string("small"), 2));
  m->set_runpolicy(p);
  m->set_initiators();
  EXPECT_EQ(m->draining, 2);
  EXPECT_EQ(m->max_starters, 3);   // 2 of small and 2 draining, at most 3
  batch->_drain = 0;
  m->set_initiators();
  RunClassRec* b = record_of(m, "batch");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->max_count, 2);
  EXPECT_EQ(b->avail, 0);
  EXPECT_EQ(m->draining, 0);
  EXPECT_EQ(m->max_starters, 3);
  m->machineLock().v();
}

}  // namespace
