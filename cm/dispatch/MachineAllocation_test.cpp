// Solution records: reference counts, the chain of coscheduled solutions, CPU usages and
// adapter allocations.
#include "dispatch/MachineAllocation.h"

#include <gtest/gtest.h>

#include <vector>

#include "VtTestSupport.h"
#include "log/Printer.h"
#include "model/CpuUsage.h"
#include "model/VtAdapter.h"

namespace {

// A solution destroyed with its last reference; observed through a subclass.
class Watched : public Accumulator {
 public:
  Watched(int nodes, bool& gone) : Accumulator(nodes), _gone(gone) {}
  ~Watched() override { _gone = true; }

 private:
  bool& _gone;
};

TEST(Solutions, ChainedSolutionLivesWhileItIsHeldElsewhere) {
  bool first_gone = false, second_gone = false;
  Watched* first = new Watched(2, first_gone);
  Watched* second = new Watched(1, second_gone);
  first->get_ref("test");
  second->get_ref("holder");   // e.g. the step of the second coscheduled step
  first->setNext(second);
  EXPECT_EQ(second->display_ref(), 2);
  first->rel_ref("test");
  EXPECT_TRUE(first_gone);
  EXPECT_FALSE(second_gone);
  EXPECT_EQ(second->display_ref(), 1);
  second->rel_ref("holder");
  EXPECT_TRUE(second_gone);

  // Held by the chain alone, it goes with the first.
  first_gone = second_gone = false;
  first = new Watched(1, first_gone);
  second = new Watched(1, second_gone);
  first->get_ref("test");
  first->setNext(second);
  first->rel_ref("test");
  EXPECT_TRUE(first_gone);
  EXPECT_TRUE(second_gone);
}

TEST(Solutions, ListsHoldTheirAllocationsAndCountsAreTraced) {
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(D_REFCOUNT);
  Accumulator* s = new Accumulator(2);
  s->get_ref("test");
  Machine_Allocation* a = new Machine_Allocation();
  a->get_ref("test");
  s->addRun(1, a);
  s->addNonPreferred(0, a);
  EXPECT_EQ(a->display_ref(), 3);
  EXPECT_EQ(s->runlist(1).count, 1);
  a->rel_ref("test");
  s->rel_ref("test");   // releases both list references: the allocation goes too
  EXPECT_EQ(cap.count_containing("-REF(Machine_Allocation): "), 3);
  EXPECT_EQ(cap.count_containing("count decremented to 0, label Accumulator::~Accumulator()."), 1);
  EXPECT_EQ(cap.count_containing("+REF(Accumulator): "), 1);
}

TEST(Solutions, ScrubKeepsTheFirstUsagesAndAssignmentCopiesThem) {
  std::vector<CpuUsage*> usages;
  for (int i = 0; i < 5; ++i) {
    usages.push_back(new CpuUsage());
    usages.back()->get_ref("test");
  }
  Machine_Allocation* a = new Machine_Allocation();
  a->get_ref("test");
  int reason = 3, level = 2;
  a->addUsages(usages.data(), usages.data() + 5, reason, level);
  EXPECT_EQ(a->rc_reason, 3);
  EXPECT_EQ(a->pref_level, 2);
  a->num_tasks = 2;
  a->scrubUsages();
  ASSERT_EQ(a->usageCount(), 2);
  EXPECT_EQ(a->usage(0), usages[0]);
  EXPECT_EQ(a->usage(1), usages[1]);
  EXPECT_EQ(usages[4]->display_ref(), 1);
  a->num_tasks = 5;
  a->scrubUsages();
  EXPECT_EQ(a->usageCount(), 2);

  Machine_Allocation* b = new Machine_Allocation();
  b->get_ref("test");
  b->free_slots = 7;
  VtAdapter adapter;
  VtAdapter_Allocation* kept = b->getAdapterAllocation(adapter);
  EXPECT_EQ(b->getAdapterAllocation(adapter), kept);   // one per adapter
  *b = *a;
  EXPECT_EQ(b->free_slots, 7);
  EXPECT_EQ(b->adapter_allocations.find(&adapter), kept);
  EXPECT_EQ(a->adapter_allocations.count(), 0);
  EXPECT_EQ(b->num_tasks, 5);
  EXPECT_EQ(usages[0]->display_ref(), 3);
  a->rel_ref("test");
  b->rel_ref("test");
  EXPECT_EQ(usages[0]->display_ref(), 1);
  for (CpuUsage* u : usages) u->rel_ref("test");
}

}  // namespace
