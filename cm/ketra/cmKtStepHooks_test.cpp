#include <gtest/gtest.h>

#include <string>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/ketra/cmKtComponents.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"
#include "core/Element.h"

namespace {

TEST(KtStepHooksTest, StepHoldsOneReferenceOnItsPartition) {
  cmKtPartition* a = new cmKtPartition;
  cmKtPartition* b = new cmKtPartition;
  a->get_ref();   // the table's
  b->get_ref();
  cmStep* step = new cmStep;
  step->ktPartition(a);
  EXPECT_EQ(step->ktPartition(), a);
  EXPECT_EQ(a->display_ref(), 2);
  step->ktPartition(a);   // the same one again: its count stays
  EXPECT_EQ(a->display_ref(), 2);
  step->ktPartition(b);   // another: the first released
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(b->display_ref(), 2);
  step->ktPartition(nullptr);
  EXPECT_EQ(b->display_ref(), 1);
  EXPECT_EQ(step->ktPartition(), nullptr);
  step->ktPartition(a);
  step->releaseKtPartition();   // the model's release
  EXPECT_EQ(a->display_ref(), 1);
  step->ktPartition(b);
  delete step;                  // the step's end releases it too
  EXPECT_EQ(b->display_ref(), 1);
  a->rel_ref();
  b->rel_ref();
}

// The step's Ketra requirements evaluated with the BP as the context: an empty text holds;
// a value holds as it evaluates on the BP; a name the BP cannot answer yet, or a text that
// does not scan, does not hold; a long text is evaluated whole, and one longer than the
// scanner takes (and than any fixed working buffer) is refused, never written past an end.
TEST(KtStepHooksTest, KetraRequirementsOnABP) {
  cmKtBP* bp = new cmKtBP;
  bp->id("R000");
  bp->addAttribute("CnodeMemory", Element::allocate_int(512));
  std::string longHolds = "(1 == 1)";
  for (int i = 0; i < 150; ++i) longHolds += " && (1 == 1)";
  const std::string longFails = longHolds + " && (CnodeMemory >= 1024)";
  longHolds += " && (CnodeMemory >= 256)";
  std::string tooLong = "(CnodeMemory >= 256)";
  while (tooLong.size() < 30000) tooLong += " || (CnodeMemory >= 256)";
  const struct {
    const char* name;
    std::string text;
    bool holds;
  } cases[] = {
      {"empty", "", true},
      {"satisfied", "(CnodeMemory >= 256)", true},
      {"not satisfied", "(CnodeMemory >= 1024)", false},
      {"not yet determinable", "(Unknown >= 4)", false},
      {"does not scan", "(CnodeMemory >=", false},
      {"long, holds", longHolds, true},
      {"long, fails at its end", longFails, false},
      {"longer than the scanner takes", tooLong, false},
  };
  cmStep* step = new cmStep;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    step->stepVars().set_kt_requirements(c.text.c_str());
    EXPECT_EQ(step->ktRequirementsSatisfied(bp), c.holds);
  }
  delete step;
  delete bp;
}

// The solution holds one reference on its partition, as the step does; its end releases it.
TEST(KtStepHooksTest, SolutionHoldsOneReferenceOnItsPartition) {
  cmKtPartition* a = new cmKtPartition;
  cmKtPartition* b = new cmKtPartition;
  a->get_ref();
  b->get_ref();
  Accumulator* acc = new Accumulator(1);
  acc->get_ref("test");
  EXPECT_EQ(acc->ktPartition(), nullptr);
  acc->ktPartition(a);
  acc->ktPartition(a);
  EXPECT_EQ(a->display_ref(), 2);
  acc->ktPartition(b);
  EXPECT_EQ(a->display_ref(), 1);
  EXPECT_EQ(b->display_ref(), 2);
  acc->rel_ref("test");   // the solution's end
  EXPECT_EQ(b->display_ref(), 1);
  a->rel_ref();
  b->rel_ref();
}

}  // namespace
