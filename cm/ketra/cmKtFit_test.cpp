// The fit tests: an existing partition's state, its have flag, and each component's checks
// now and in a future range of virtual spaces, with the reason each refusal records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"

namespace {

std::vector<std::string> reasons() {
  std::vector<std::string> out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.push_back(SchedulingReasons::reasons[i].c_str());
  return out;
}

class KtFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spaces = virtual_spaces();
    spaces->reset(0);
    for (int i = 0; i < 3; ++i) {
      spaces->_order[i] = i;
      spaces->_times[i] = i;
    }
    spaces->_count = 3;
    spaces->setRange(0, 0);
    ASSERT_EQ(m.initResources(kttest::torus(2, 1, 1, 2), KT_MODE_FULL), 0);
    table = new cmKtPartitionManager(&m);
    step.set_id("s1");
    step.stepVars().set_step_class("batch");
    other.set_id("s2");
    SchedulingReasons::clear();
  }
  void TearDown() override {
    m.initializeRequirementsOnResources(nullptr);
    for (cmKtPartition* p : held) p->rel_ref();
    delete table;
    SchedulingReasons::clear();
    spaces->reset(0);
  }

  // Two BPs joined along X, or (cards given) a small partition in R000.
  cmKtPartition* partition(const char* id, std::vector<const char*> cards = {}, int size = 1024, int ions = 0) {
    cmKtPartition* p = new cmKtPartition(&m);
    p->id(id);
    p->get_ref();
    p->state = KT_PARTITION_READY;
    p->schedulerMade = true;
    p->small = cards.empty() ? 0 : 1;
    p->size = size;
    for (const char* b : cards.empty() ? std::vector<const char*>{"R000", "R100"} : std::vector<const char*>{"R000"}) {
      p->BPs.push_back(m.findBP(b));
      p->bpIds.insert(b);
    }
    for (const char* c : cards) {
      p->nodeCards.push_back(p->BPs[0]->findNodeCard(c));
      p->nodeCardIds.insert(c);
    }
    for (int i = 0; i < ions; ++i) p->ioNodes.push_back(p->nodeCards[0]->io_nodes[i]);
    if (cards.empty())
      for (const char* w : {"in_X_R000", "ring_X_R000", "out_X_R100"}) {
        p->wires.push_back(m.findWire(w));
        p->wireIds.insert(w);
      }
    held.push_back(p);
    return p;
  }

  VirtualSpaces* spaces = nullptr;
  cmKtMachine m;
  cmKtPartitionManager* table = nullptr;
  cmStep step, other;
  std::vector<cmKtPartition*> held;
};

TEST_F(KtFitTest, PartitionStatesAndTheirReasons) {
  const std::string err = enum_to_string(KT_PARTITION_ERROR), reb = enum_to_string(KT_PARTITION_REBOOTING);
  struct Case {
    const char* name;
    int32_t state;
    int32_t requestedType, partitionType;
    bool ownedByOther, terminating, downAllowed;
    int mode;
    int rc;
    std::vector<std::string> reasons;
  } cases[] = {
      {"free, HPC", KT_PARTITION_FREE, KT_HPC, KT_HPC, false, false, false, 0, 0, {}},
      {"free, HTC asked", KT_PARTITION_FREE, KT_HTC_SMP, KT_HPC, false, false, false, 0, 0, {}},
      {"booted, HTC asked", KT_PARTITION_READY, KT_HTC_SMP, KT_HTC_SMP, false, false, false, 0, 1,
       {"partition \"P\" is NOT in FREE state, so can not be used for HTC mode.\n"}},
      {"booted, same type", KT_PARTITION_READY, KT_HPC, KT_HPC, false, false, false, 0, 0, {}},
      {"booted, other type", KT_PARTITION_READY, KT_HPC, KT_HTC_VN, false, false, false, 0, 1, {}},
      {"error", KT_PARTITION_ERROR, KT_HPC, KT_HPC, false, false, false, 0, 1,
       {"partition \"P\" is in \"" + err + "\" state so it can not be used.\n"}},
      {"error, down allowed for a reservation", KT_PARTITION_ERROR, KT_HPC, KT_HPC, false, false, true, 1, 0, {}},
      {"not available, down allowed", KT_PARTITION_NAV, KT_HPC, KT_HPC, false, false, true, 1, 0, {}},
      {"rebooting, nobody's", KT_PARTITION_REBOOTING, KT_HPC, KT_HPC, false, false, false, 0, 1,
       {"partition \"P\" is in \"" + reb +
        "\" state and step is being scheduled in FUTURE but Vantrel does not own this partition so it cannot be "
        "used.\n"}},
      {"rebooting, a step's", KT_PARTITION_REBOOTING, KT_HPC, KT_HPC, true, false, false, 0, 0, {}},
      {"deallocating, terminating", KT_PARTITION_DEALLOCATING, KT_HPC, KT_HPC, false, true, false, 0, 0, {}},
      {"unrecognisable", KT_PARTITION_UNKNOWN, KT_HPC, KT_HPC, false, false, false, 0, 1,
       {"partition \"P\" has unrecognizable state 7 and can not be used.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    table->reinitTerminatingAndAvailablePartitions();
    cmKtPartition* p = partition("P");
    p->state = static_cast<kt_partition_state_t>(c.state);
    p->partitionType = static_cast<kt_partition_type_t>(c.partitionType);
    if (c.ownedByOther) p->owningStep = &other;
    if (c.terminating) table->addTerminatingAndAvailablePartition("P");
    step.stepVars().set_kt_partition_type(c.requestedType);
    EXPECT_EQ(m.test_schedule_with_requirements(&step, p, false, c.mode, c.downAllowed), c.rc);
    EXPECT_EQ(reasons(), c.reasons);
  }
}

// The have flag: a booted partition's own hold on its components counts as the step's when
// no other step owns it, never for a reusable candidate.
TEST_F(KtFitTest, OwnHoldCountsOnlyForTheStepItServes) {
  spaces->setRange(0, 2);
  cmKtPartition* p = partition("P");
  for (cmKtBP* bp : p->BPs) bp->exclusive.increaseVirtual(1, 0, 2);
  for (cmKtWire* w : p->wires) w->exclusive.increaseVirtual(1, 0, 2);
  const std::vector<std::string> busy = {"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P\" is not available.\n"};
  struct Case {
    const char* name;
    cmStep* owner;
    bool reusable;
    int rc;
    std::vector<std::string> reasons;
  } cases[] = {
      {"nobody's", nullptr, false, 0, {}},
      {"nobody's, as a reusable candidate", nullptr, true, 1, busy},
      {"the step's own", &step, false, 0, {}},
      {"another step's", &other, false, 1, busy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    p->owningStep = c.owner;
    EXPECT_EQ(m.test_schedule_with_requirements(&step, p, c.reusable, 0, false), c.rc);
    EXPECT_EQ(reasons(), c.reasons);
  }
}

}  // namespace
