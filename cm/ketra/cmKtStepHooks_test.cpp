#include <gtest/gtest.h>

#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"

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

}  // namespace
