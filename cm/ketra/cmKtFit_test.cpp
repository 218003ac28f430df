// The fit tests: an existing partition's state, its have flag, and each component's checks
// now and in a future range of virtual spaces, with the reason each refusal records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtFit.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/cmStep.h"

namespace {

// Copies the static reason list in the order it was recorded, so a comparison checks text, number
// and order together, and an empty result means that nothing was recorded.
std::vector<std::string> reasons() {
  std::vector<std::string> out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.push_back(SchedulingReasons::reasons[i].c_str());
  return out;
}

// Fixture with one small machine, whose BPs R000 and R100 lie along X, and one requesting step.
// The range of virtual spaces and the reason list live outside the fixture object, so both are put
// back around each test.
class KtFitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spaces = kttest::threeSpaces(0, 0);
    ASSERT_EQ(m.initResources(kttest::torus(2, 1, 1, 2), KT_MODE_FULL), 0);
    table = new cmKtPartitionManager(&m);
    step.set_id("s1");
    // A step without a class is refused on its first BP, as the "no job class" case below shows,
    // so the default step has to carry one.
    step.stepVars().set_step_class("batch");
    other.set_id("s2");
    SchedulingReasons::clear();
  }
  void TearDown() override {
    // Runs while m still exists: gtest destroys the fixture's members only after TearDown, and the
    // partitions released below were built on that machine.
    m.initializeRequirementsOnResources(nullptr);
    for (cmKtPartition* p : held) p->rel_ref();
    delete table;
    SchedulingReasons::clear();
    spaces->reset(0);
  }

  // Two BPs joined along X, or (cards given) a small partition in R000.
  cmKtPartition* partition(const char* id, std::vector<const char*> cards = {}, int size = 1024, int ions = 0) {
    // The partition starts out booted, made by the scheduler and owned by no step. Callers change
    // state, type or owner afterwards.
    cmKtPartition* p = new cmKtPartition(&m);
    p->id(id);
    p->get_ref();
    p->state = KT_PARTITION_READY;
    p->schedulerMade = true;
    p->small = cards.empty() ? 0 : 1;
    p->size = size;
    // Both arms build a vector so that the conditional has a single type. The temporary lives
    // until the loop ends.
    for (const char* b : cards.empty() ? std::vector<const char*>{"R000", "R100"} : std::vector<const char*>{"R000"}) {
      p->BPs.push_back(m.findBP(b));
      p->bpIds.insert(b);
    }
    // Cards are looked up on BPs[0], so this loop has to follow the one that fills BPs.
    for (const char* c : cards) {
      p->nodeCards.push_back(p->BPs[0]->findNodeCard(c));
      p->nodeCardIds.insert(c);
    }
    // The I/O nodes come from the first card, so ions above 0 requires at least one entry in
    // cards.
    for (int i = 0; i < ions; ++i) p->ioNodes.push_back(p->nodeCards[0]->io_nodes[i]);
    // Only the two-BP partition gets wires. A small one lies within R000 and is tested through its
    // cards and I/O nodes.
    if (cards.empty())
      for (const char* w : {"in_X_R000", "ring_X_R000", "out_X_R100"}) {
        p->wires.push_back(m.findWire(w));
        p->wireIds.insert(w);
      }
    // Keeps the reference taken above until TearDown gives it back, so a test may drop the
    // returned pointer.
    held.push_back(p);
    return p;
  }

  VirtualSpaces* spaces = nullptr;
  cmKtMachine m;
  cmKtPartitionManager* table = nullptr;
  // step is the one being scheduled; other serves only as a foreign owner of a partition.
  cmStep step, other;
  std::vector<cmKtPartition*> held;
};

// The components are free throughout, so the outcome depends on the partition's state, the two
// types, the owner and the terminating list alone.
TEST_F(KtFitTest, PartitionStatesAndTheirReasons) {
  // The state names are taken from the same conversion function instead of being spelled out, so
  // the expected texts follow a change of the names.
  const std::string err = enum_to_string(KT_PARTITION_ERROR), reb = enum_to_string(KT_PARTITION_REBOOTING);
  struct Case {
    const char* name;
    int32_t state;
    // requestedType is set on the step and partitionType on the partition. A booted partition must
    // match for an HPC request, while an HTC request needs a FREE partition even if the types
    // agree: KT_HTC_SMP on a READY KT_HTC_SMP partition gives 1.
    int32_t requestedType, partitionType;
    bool ownedByOther, terminating, downAllowed;
    int mode;
    // Kept apart from the reasons because a refusal can be silent: "booted, other type" returns 1
    // and records nothing, so an empty list alone does not prove a fit.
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
    // Each case uses the id P again, so an entry that one case adds to the terminating list must
    // not count for the next.
    table->reinitTerminatingAndAvailablePartitions();
    // A new partition per case means that an owner set by one row cannot carry over to a later
    // one. The earlier partitions stay in held until TearDown.
    cmKtPartition* p = partition("P");
    p->state = static_cast<kt_partition_state_t>(c.state);
    p->partitionType = static_cast<kt_partition_type_t>(c.partitionType);
    if (c.ownedByOther) p->owningStep = &other;
    if (c.terminating) table->addTerminatingAndAvailablePartition("P");
    step.stepVars().set_kt_partition_type(c.requestedType);
    // The false says that P is not offered as a reusable candidate; the next test varies that
    // argument.
    EXPECT_EQ(m.test_schedule_with_requirements(&step, p, false, c.mode, c.downAllowed), c.rc);
    EXPECT_EQ(reasons(), c.reasons);
  }
}

// The have flag: a booted partition's own hold on its components counts as the step's when
// no other step owns it, never for a reusable candidate.
TEST_F(KtFitTest, OwnHoldCountsOnlyForTheStepItServes) {
  // The range and the holds below both cover spaces 0 to 2, so P's components count as used in the
  // whole range unless the hold is credited to the step.
  spaces->setRange(0, 2);
  cmKtPartition* p = partition("P");
  for (cmKtBP* bp : p->BPs) bp->exclusive.increaseVirtual(1, 0, 2);
  for (cmKtWire* w : p->wires) w->exclusive.increaseVirtual(1, 0, 2);
  // R100 and the wires are held as well, but the check stops at the first failing component, and
  // R000 comes first in BPs. Its own reason precedes the partition's summary.
  const std::vector<std::string> busy = {"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P\" is not available.\n"};
  struct Case {
    const char* name;
    // A null owner and the step itself give the same result for a partition that is not a reusable
    // candidate; only a foreign owner turns the hold into a refusal.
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
    // The partition and its holds are shared by the cases. Owner is assigned on each pass, so the
    // rows do not depend on their order.
    p->owningStep = c.owner;
    EXPECT_EQ(m.test_schedule_with_requirements(&step, p, c.reusable, 0, false), c.rc);
    EXPECT_EQ(reasons(), c.reasons);
  }
}

// Each component check of an existing partition, now and over a future range: the first
// failing check's reason, then the partition's summary of the component.
TEST_F(KtFitTest, ComponentChecksNowAndInTheFuture) {
  const std::string down = kt_component_state_string(KT_DOWN), err = kt_component_state_string(KT_ERROR);
  using Setup = std::function<void(cmKtMachine&, cmStep&)>;
  // These helpers take the machine as a parameter because each case runs on its own one; the
  // parameter m hides the fixture's m.
  auto bp = [](cmKtMachine& m, const char* id) { return m.findBP(id); };
  auto nc = [](cmKtMachine& m) { return m.findBP("R000")->findNodeCard("N00"); };
  const std::string r000 = "BP \"R000\" of Partition \"P\" is not available.\n";
  const std::string n00 = "NodeCard \"N00\" of BP \"R000\" of Partition \"P\" is not available.\n";
  // The name is read from the fixture's machine but expected from the case's own, which works
  // because both are built from the same torus(2, 1, 1, 2). The I/O node's own reason uses the
  // short name J00, the partition's summary the full one.
  const std::string j00 = "IONode \"" + std::string(nc(m)->io_nodes[0]->fullName.c_str()) +
                          "\" of Partition \"P\" is not available.\n";
  struct Case {
    const char* name;
    Setup setup;
    // The same hold reads differently by range. With exclusive raised in space 2 only, the range 0
    // to 2 gives "set aside for top-dog", because the first space is free; 1 to 2 gives "busy";
    // and 0 to 1 fits, since the hold lies outside it.
    int first, last;        // the range of virtual spaces
    // The size decides how deep the checks go: a used I/O node refuses 16 c-nodes but not 32, and
    // a partly reserved card does not stop a partition of 16.
    int small;              // 0: two BPs; else a small partition of this size on R000's N00
    // With mode 1 a step bound to a reservation fits although R000 is not in it; with mode 0 the
    // same step is refused. A down BP is passed over in the row that sets mode 1 together with
    // downAllowed.
    int mode;
    bool downAllowed;
    // A refusal leaves two entries, the component's own reason and then the partition's summary.
    // The expected return code is derived from this list, so a case that refuses without a reason
    // does not fit this table.
    std::vector<std::string> reasons;   // none: it fits
  } cases[] = {
      {"all free", [](cmKtMachine&, cmStep&) {}, 0, 2, 0, 0, false, {}},
      {"drained BP", [&](cmKtMachine& m, cmStep&) { bp(m, "R100")->drained = true; }, 0, 0, 0, 0, false,
       {"BP \"R100\" is on drain list.\n", "BP \"R100\" of Partition \"P\" is not available.\n"}},
      {"BP down", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->state = KT_DOWN; }, 0, 0, 0, 0, false,
       {"BP \"R000\" is not UP (state=\"" + down + "\").\n", r000}},
      {"BP down, for a reservation by name", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->state = KT_DOWN; }, 0, 0,
       0, 1, true, {}},
      {"BP down under a small partition", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->state = KT_DOWN; }, 0, 0, 64,
       0, false, {}},
      {"no job class", [](cmKtMachine&, cmStep& s) { s.stepVars().set_step_class(""); }, 0, 0, 0, 0, false,
       {"BP \"R000\" cannot be used by job class.\n", r000}},
      {"requirements not satisfied",
       [](cmKtMachine&, cmStep& s) { s.stepVars().set_kt_requirements("(NoSuchValue == 1)"); }, 0, 0, 0, 0, false,
       {"BP \"R000\" does not pass kt_requirements check.\n", r000}},
      {"BP reserved later in the range", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->reserved.increaseVirtual(1, 2, 2); },
       0, 2, 0, 0, false, {"BP \"R000\" is set aside for advance reservation.\n", r000}},
      {"BP partly reserved", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->reserved_part.increaseVirtual(1, 0, 0); }, 0,
       0, 0, 0, false, {"BP \"R000\" is set aside for advance reservation.\n", r000}},
      {"BP partly reserved under a small partition elsewhere",
       [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->reserved_part.increaseVirtual(1, 0, 0); }, 0, 0, 64, 0, false, {}},
      {"bound to a reservation that lacks the BP", [](cmKtMachine&, cmStep& s) { s.set_reservationId("r.1"); }, 0, 0,
       0, 0, false, {"BP \"R000\" is not included in advance reservation.\n", r000}},
      {"bound, choosing for the reservation", [](cmKtMachine&, cmStep& s) { s.set_reservationId("r.1"); }, 0, 0, 0, 1,
       false, {}},
      {"bound, inside the reservation",
       [](cmKtMachine& m, cmStep& s) {
         s.set_reservationId("r.1");
         // The reservation has to take in the wires as well as the BPs, since the partition is
         // tested on both. The row above it, where nothing is included, already stops at R000.
         for (const char* b : {"R000", "R100"}) m.findBP(b)->reservationInclude(true);
         for (const char* w : {"in_X_R000", "ring_X_R000", "out_X_R100"}) m.findWire(w)->in_reservation = true;
       },
       0, 0, 0, 0, false, {}},
      {"BP used now", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->exclusive.increaseVirtual(1, 0, 2); }, 0, 2, 0, 0,
       false, {"BP \"R000\" is busy.\n", r000}},
      {"BP used only later, range from now", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->exclusive.increaseVirtual(1, 2, 2); },
       0, 2, 0, 0, false, {"BP \"R000\" is set aside for top-dog.\n", r000}},
      {"BP used only later, range starting later",
       [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->exclusive.increaseVirtual(1, 2, 2); }, 1, 2, 0, 0, false,
       {"BP \"R000\" is busy.\n", r000}},
      {"BP used after the range", [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->exclusive.increaseVirtual(1, 2, 2); }, 0,
       1, 0, 0, false, {}},
      {"a small partition's steps on the BP, whole partition",
       [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->steps_running.increaseVirtual(1, 0, 0); }, 0, 0, 0, 0, false,
       {"BP \"R000\" is busy.\n", r000}},
      {"another small partition's steps on the BP, small partition",
       [&](cmKtMachine& m, cmStep&) { bp(m, "R000")->steps_running.increaseVirtual(1, 0, 0); }, 0, 0, 64, 0, false, {}},
      {"node card down", [&](cmKtMachine& m, cmStep&) { nc(m)->state = KT_DOWN; }, 0, 0, 64, 0, false,
       {"NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is not UP at the moment (state=\"" + down + "\").\n", n00}},
      {"node card reserved", [&](cmKtMachine& m, cmStep&) { nc(m)->reserved.increaseVirtual(1, 0, 0); }, 0, 0, 64, 0,
       false, {"NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is set aside for advance reservation.\n", n00}},
      {"node card partly reserved, partition below a card",
       [&](cmKtMachine& m, cmStep&) { nc(m)->reserved_part.increaseVirtual(1, 0, 0); }, 0, 0, 16, 0, false, {}},
      {"node card partly inside the reservation, partition below a card",
       [&](cmKtMachine& m, cmStep& s) {
         s.set_reservationId("r.1");
         // The BP and the card are only partly in the reservation, which is enough for a partition
         // of 16 c-nodes as long as the I/O node it uses is itself inside.
         m.findBP("R000")->partly_in_reservation = true;
         nc(m)->partly_in_reservation = true;
         nc(m)->io_nodes[0]->in_reservation = true;
       },
       0, 0, 16, 0, false, {}},
      {"node card used later", [&](cmKtMachine& m, cmStep&) { nc(m)->exclusive.increaseVirtual(1, 1, 2); }, 0, 2, 64, 0,
       false, {"NodeCard \"N00\" of Quarter \"Q1\" BP \"R000\" is set aside for top-dog.\n", n00}},
      {"I/O node used now, 16 c-nodes",
       [&](cmKtMachine& m, cmStep&) { nc(m)->io_nodes[0]->exclusive.increaseVirtual(1, 0, 0); }, 0, 0, 16, 0, false,
       {"IONode \"J00\" of NC \"N00\" is busy.\n", j00}},
      {"I/O node used, 32 c-nodes test no I/O node",
       [&](cmKtMachine& m, cmStep&) { nc(m)->io_nodes[0]->exclusive.increaseVirtual(1, 0, 0); }, 0, 0, 32, 0, false, {}},
      {"I/O node reserved later", [&](cmKtMachine& m, cmStep&) { nc(m)->io_nodes[0]->reserved.increaseVirtual(1, 1, 1); },
       0, 2, 16, 0, false, {"IONode \"J00\" of NC \"N00\" is set aside for advance reservation.\n", j00}},
      {"wire faulty", [](cmKtMachine& m, cmStep&) { m.findWire("ring_X_R000")->state = KT_ERROR; }, 0, 0, 0, 0, false,
       {"Wire \"ring_X_R000\" is not UP (state = " + err + ").\n",
        "Wire \"ring_X_R000\" of Partition \"P\" is not available.\n"}},
      {"wire used later, range from now",
       [](cmKtMachine& m, cmStep&) { m.findWire("out_X_R100")->exclusive.increaseVirtual(1, 1, 1); }, 0, 1, 0, 0, false,
       {"Wire \"out_X_R100\" is set aside for top-dog.\n", "Wire \"out_X_R100\" of Partition \"P\" is not available.\n"}},
      {"wire reserved", [](cmKtMachine& m, cmStep&) { m.findWire("in_X_R000")->reserved.increaseVirtual(1, 0, 0); }, 0,
       0, 0, 0, false,
       {"Wire \"in_X_R000\" is set aside for advance reservation.\n",
        "Wire \"in_X_R000\" of Partition \"P\" is not available.\n"}},
      {"switch down", [](cmKtMachine& m, cmStep&) { m.findSwitch("X_R000")->state = KT_DOWN; }, 0, 0, 0, 0, false,
       {"Switch \"X_R000\" is not UP (state = " + down + ").\n",
        "Wire \"in_X_R000\" of Partition \"P\" is not available.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A setup changes the machine and has no undo, so each case gets a machine of its own and
    // leaves the fixture's m untouched.
    cmKtMachine fresh;
    ASSERT_EQ(fresh.initResources(kttest::torus(2, 1, 1, 2), KT_MODE_FULL), 0);
    cmStep s;
    s.set_id("s");
    // Comes before the setup call, because the "no job class" row clears the class again.
    s.stepVars().set_step_class("batch");
    c.setup(fresh, s);
    spaces->setRange(c.first, c.last);
    SchedulingReasons::clear();
    // Built by hand because the partition() helper takes its components from the fixture's
    // machine, where this case's setup would have no effect.
    cmKtPartition* p = new cmKtPartition(&fresh);
    p->id("P");
    p->get_ref();
    // FREE matters here. A booted partition without an owner has the holds on its components
    // credited to the step, as the previous test shows, and the "used now" rows would then fit.
    p->state = KT_PARTITION_FREE;
    if (c.small) {
      p->small = 1;
      p->size = c.small;
      p->BPs.push_back(fresh.findBP("R000"));
      p->nodeCards.push_back(fresh.findBP("R000")->findNodeCard("N00"));
      // The I/O node is listed for each small size, so the row with 32 c-nodes shows that a used
      // node is present and yet not tested.
      p->ioNodes.push_back(p->nodeCards[0]->io_nodes[0]);
    } else {
      p->size = 1024;
      for (const char* b : {"R000", "R100"}) p->BPs.push_back(fresh.findBP(b));
      // The order shows in the results: with switch X_R000 down, the summary names in_X_R000, the
      // first wire in this list.
      for (const char* w : {"in_X_R000", "ring_X_R000", "out_X_R100"}) p->wires.push_back(fresh.findWire(w));
    }
    EXPECT_EQ(fresh.test_schedule_with_requirements(&s, p, false, c.mode, c.downAllowed), c.reasons.empty() ? 0 : 1);
    EXPECT_EQ(reasons(), c.reasons);
    // Gives back the reference while fresh, on which the partition was built, is still in scope.
    p->rel_ref();
  }
}

// A partition not made yet, from one wiring per dimension: the BPs of the product, then the
// wires; two candidates failing on the same BP leave its reason once.
TEST_F(KtFitTest, NewPartitionFromWirings) {
  // The last index is the number of BPs along the dimension less one: two along X give 1, one
  // along Y and Z gives 0. The assertion guards the [0] below, which would read past an empty
  // list.
  ASSERT_FALSE(m.sizeToWirings[KT_MESH][KT_DIM_X][1].empty());
  cmKtWiring wx = m.sizeToWirings[KT_MESH][KT_DIM_X][1][0];
  cmKtWiring wy = m.sizeToWirings[KT_MESH][KT_DIM_Y][0][0], wz = m.sizeToWirings[KT_MESH][KT_DIM_Z][0][0];
  // A wiring holds positions within a line of wires, not wires. Resolving its first position on
  // the X line at 0, 0 gives a wire that this placement really uses, so breaking it must refuse
  // the placement.
  cmKtWire* xWire = m.wireLine(KT_DIM_X, 0, 0)[wx.wireIndexes[0]];
  const std::string xw = xWire->id().c_str(), down = kt_component_state_string(KT_DOWN);
  // One end of the wire may have no switch, so the other end is tried before the test gives up.
  cmKtSwitch* xEnd = xWire->toSwitch() ? xWire->toSwitch() : xWire->fromSwitch();
  ASSERT_NE(xEnd, nullptr);
  const std::string xs = xEnd->id().c_str();
  struct Case {
    const char* name;
    // The machine and the step are shared by the rows, so undo has to reverse setup exactly: a
    // count raised by 1 in spaces 2 to 2 is lowered by 1 in the same spaces. A leftover would
    // refuse the rows after it.
    std::function<void()> setup, undo;
    int first, last;
    // One entry per refusal: no partition exists yet, so no summary follows. The wire and switch
    // texts also differ from those of an existing partition, with state="..." here and state = ...
    // there.
    std::vector<std::string> reasons;
  } cases[] = {
      {"all free", [] {}, [] {}, 0, 2, {}},
      {"drained", [&] { m.findBP("R100")->drained = true; }, [&] { m.findBP("R100")->drained = false; }, 0, 0,
       {"BP \"R100\" is on drain list.\n"}},
      {"down", [&] { m.findBP("R000")->state = KT_DOWN; }, [&] { m.findBP("R000")->state = KT_UP; }, 0, 0,
       {"BP \"R000\" is not UP (state=\"" + down + "\").\n"}},
      {"used in the first space", [&] { m.findBP("R000")->steps_running.increaseVirtual(1, 0, 0); },
       [&] { m.findBP("R000")->steps_running.decreaseVirtual(1, 0, 0); }, 0, 2, {"BP \"R000\" is busy.\n"}},
      {"used later, range from now", [&] { m.findBP("R000")->exclusive.increaseVirtual(1, 2, 2); },
       [&] { m.findBP("R000")->exclusive.decreaseVirtual(1, 2, 2); }, 0, 2, {"BP \"R000\" is set aside for top-dog.\n"}},
      {"used later, range starting later", [&] { m.findBP("R000")->exclusive.increaseVirtual(1, 2, 2); },
       [&] { m.findBP("R000")->exclusive.decreaseVirtual(1, 2, 2); }, 1, 2, {"BP \"R000\" is busy.\n"}},
      {"bound to a reservation without it", [&] { step.set_reservationId("r.1"); }, [&] { step.set_reservationId(""); },
       0, 0, {"BP \"R000\" is not included in advance reservation.\n"}},
      {"wire used later", [&] { xWire->exclusive.increaseVirtual(1, 1, 1); }, [&] { xWire->exclusive.decreaseVirtual(1, 1, 1); },
       0, 1, {"Wire \"" + xw + "\" is set aside for top-dog.\n"}},
      {"wire faulty", [&] { xWire->state = KT_DOWN; }, [&] { xWire->state = KT_UP; }, 0, 0,
       {"Wire \"" + xw + "\" is not UP (state=\"" + down + "\").\n"}},
      {"switch at a wire's end down", [&] { xEnd->state = KT_DOWN; }, [&] { xEnd->state = KT_UP; }, 0, 0,
       {"Switch \"" + xs + "\" is not UP (state=\"" + down + "\").\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    spaces->setRange(c.first, c.last);
    SchedulingReasons::clear();
    // Both calls fall between one clear and one comparison, so a reason recorded a second time
    // would show as an extra entry.
    EXPECT_EQ(m.check_solution(wx, wy, wz, &step, 0, false), c.reasons.empty() ? 0 : 1);
    EXPECT_EQ(m.check_solution(wx, wy, wz, &step, 0, false), c.reasons.empty() ? 0 : 1);   // recorded once
    EXPECT_EQ(reasons(), c.reasons);
    // Reached even if a check above failed, because the EXPECT macros let the test go on; the next
    // row starts from a free machine either way.
    c.undo();
  }
}

// On a machine whose placement checks more wires than the fit test asks for ahead, any one
// faulty wire of the placement is refused by its own reason, and of two faulty wires the
// first in the order the partition lists them (the order the fill walks the lines) is named.
TEST_F(KtFitTest, EveryWireOfAPlacementIsCheckedInTheFillsOrder) {
  cmKtMachine big;
  ASSERT_EQ(big.initResources(kttest::torus(4, 2, 3), KT_MODE_FULL), 0);
  // Again the extent less one: 4, 2 and 3 BPs along X, Y and Z give the indexes 3, 1 and 2, so the
  // placement spans the whole machine.
  cmKtWiring& wx = big.sizeToWirings[KT_MESH][KT_DIM_X][3][0];
  cmKtWiring& wy = big.sizeToWirings[KT_MESH][KT_DIM_Y][1][0];
  cmKtWiring& wz = big.sizeToWirings[KT_MESH][KT_DIM_Z][2][0];
  // A throwaway partition, used only to learn which wires the placement takes and in which order.
  // That list is what check_solution is measured against below.
  cmKtPartition* p = new cmKtPartition(&big);
  p->get_ref();
  p->setWiring(wx, wy, wz, false);
  // Copied before the reference is given back, as the partition's own list may go with it. The
  // wires belong to the machine, so the pointers stay usable.
  const std::vector<cmKtWire*> wires = p->wires;
  p->rel_ref();
  // Protects the purpose of the test: with a short list it could still pass without reaching the
  // wires beyond those asked for ahead.
  ASSERT_GT(wires.size(), 40u);
  const std::string down = kt_component_state_string(KT_DOWN);
  auto refusal = [&](const cmKtWire* w) {
    return "Wire \"" + std::string(w->id().c_str()) + "\" is not UP (state=\"" + down + "\").\n";
  };
  const size_t n = wires.size();
  // Positions in wires, with first not after second, so first is the wire that must be named.
  // Equal positions stand for a single fault. With 41 wires the last two pairs would be 13 and 27,
  // then 39 and 40, which covers distant and adjacent faults.
  struct Pair {
    size_t first, second;
  } pairs[] = {{0, 0}, {n / 2, n / 2}, {n - 1, n - 1}, {0, n - 1}, {n / 3, 2 * n / 3}, {n - 2, n - 1}};
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(wires[k]->id().c_str());
    wires[k]->state = KT_DOWN;
    SchedulingReasons::clear();
    EXPECT_EQ(big.check_solution(wx, wy, wz, &step, 0, false), 1);
    // Compares the whole list, so an additional reason for another wire fails the test as much as
    // a wrong name does.
    EXPECT_EQ(reasons(), std::vector<std::string>{refusal(wires[k])});
    // The wire must be up again before the next pass; otherwise the earlier one would be named in
    // place of the wire under test.
    wires[k]->state = KT_UP;
  }
  for (const Pair& c : pairs) {
    SCOPED_TRACE(std::to_string(c.first) + " and " + std::to_string(c.second));
    // The later wire goes down first, so the expected name can come only from the order of the
    // placement and not from the order of the faults.
    wires[c.second]->state = KT_DOWN;
    wires[c.first]->state = KT_DOWN;
    SchedulingReasons::clear();
    EXPECT_EQ(big.check_solution(wx, wy, wz, &step, 0, false), 1);
    EXPECT_EQ(reasons(), std::vector<std::string>{refusal(wires[c.first])});
    wires[c.first]->state = KT_UP;
    wires[c.second]->state = KT_UP;
  }
  SchedulingReasons::clear();
  // With the wires up again the placement fits, which shows that the refusals above came from the
  // wires taken down and from nothing else in the setup.
  EXPECT_EQ(big.check_solution(wx, wy, wz, &step, 0, false), 0);
}

// The step's Ketra requirements on a BP: empty holds, a value holds as it evaluates, one
// that cannot be evaluated does not.
TEST_F(KtFitTest, KetraRequirementsOnABP) {
  const struct {
    const char* text;
    // The last two rows fail in different ways: Unknown is a name without a value, and "(1 =="
    // ends before its right operand. Both must come out as false.
    bool holds;
  } cases[] = {{"", true}, {"(1 == 1)", true}, {"(1 == 2)", false}, {"(Unknown >= 4)", false}, {"(1 ==", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Replaces the text of the previous row, so one step serves for all of them.
    step.stepVars().set_kt_requirements(c.text);
    EXPECT_EQ(kt_requirements_satisfied(&step, m.findBP("R000")), c.holds);
  }
}

}  // namespace
