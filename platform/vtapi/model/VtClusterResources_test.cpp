// Resolution of a node's consumable resource requirements: floating resources of the
// cluster against resources of the machine, the counts that fit, and the holds given back.
#include "model/VtClusterResources.h"

#include <gtest/gtest.h>

#include <functional>

#include "model/VtMachine.h"

namespace {

class Resolution : public ::testing::Test {
 protected:
  void SetUp() override {
    floating().add(new VtResource(string("Licenses"), 8));
    machine.resources().add(new VtResource(string("ConsumableMemory"), 1000));
  }
  void TearDown() override {
    VtClusterResources::initializeResourceReqState(&node, 0);
    VtResourceList::cursor_t cur = nullptr;
    floating().destroy(cur);
  }
  static VtResourceList& floating() { return VtClusterResources::floatingResources(); }
  VtResource* license() { return floating().find(string("Licenses")); }
  VtResource* memory() { return machine.resources().find(string("ConsumableMemory")); }
  void need(const char* name, uint64_t per_task) { node.resourceReqs().add(new VtResource(string(name), per_task)); }

  VtMachine machine;
  Node node;
};

// How many tasks fit, on each side and for each `when`.
TEST_F(Resolution, CountsEachSideAlone) {
  node.set_initiatorCount(2);
  need("Licenses", 1);            // a task of 8
  need("ConsumableMemory", 300);  // a task of 1000
  memory()->consume(200, string("other.step"));
  license()->increaseRequirement(3);   // held by another resolution
  struct Case {
    const char* what;
    int when;
    VtMachine* m;
    int32_t fit;
  } cases[] = {
      {"floating now, after what is held", 0, nullptr, 5},
      {"machine now, after what is used", 0, &machine, 2},
      {"idle machine", 1, &machine, 3},
      {"idle cluster", 1, nullptr, 8},
  };
  for (const Case& k : cases)
    EXPECT_EQ(k.fit, VtClusterResources::resolveHowManyResources(&node, k.when, k.m, 0, 0)) << k.what;

  Node bare;
  EXPECT_EQ(2147483647, VtClusterResources::resolveHowManyResources(&bare, 0, &machine, 0, 0));
  Node lacking;
  lacking.resourceReqs().add(new VtResource(string("ConsumableVirtualMemory"), 1));
  EXPECT_EQ(0, VtClusterResources::resolveHowManyResourcesAllMpls(&lacking, 0, &machine));
  EXPECT_EQ(2147483647, VtClusterResources::resolveHowManyResources(&lacking, 0, nullptr, 0, 0));
  license()->resetRequirement();
}

// The floating-only form fits only a node served wholly by floating resources; the
// machine form holds both sides; a failure holds nothing.
TEST_F(Resolution, HoldsAllOrNothing) {
  node.set_initiatorCount(3);
  need("Licenses", 2);            // 6 of 8
  need("ConsumableMemory", 300);  // 900 of 1000
  EXPECT_EQ(-1, VtClusterResources::resolveResources(&node, 0, nullptr, 0, 0));
  EXPECT_EQ(0u, license()->requirement());

  ASSERT_EQ(0, VtClusterResources::resolveResources(&node, 0, &machine, 0, 0));
  EXPECT_EQ(6u, license()->requirement());
  EXPECT_EQ(900u, memory()->requirement());

  // A second machine's worth: the licenses are short, so nothing more is held.
  EXPECT_EQ(-1, VtClusterResources::resolveResourcesAllMpls(&node, 0, &machine));
  EXPECT_EQ(6u, license()->requirement());
  EXPECT_EQ(900u, memory()->requirement());

  // Undone side by side: the machine first, then the floating ones.
  VtClusterResources::undoResolveResources(&node, &machine);
  EXPECT_EQ(0u, memory()->requirement());
  EXPECT_EQ(6u, license()->requirement());
  VtClusterResources::undoResolveResources(&node, nullptr);
  EXPECT_EQ(0u, license()->requirement());
}

// Two requirements on one resource are tested together, not one by one.
TEST_F(Resolution, SumsRequirementsOnOneResource) {
  need("Licenses", 3);
  need("Licenses", 6);
  EXPECT_EQ(-1, VtClusterResources::resolveResources(&node, 0, nullptr, 0, 0));
  EXPECT_EQ(0u, license()->requirement());
}

// A fresh request state and a node that goes away give their holds back.
TEST_F(Resolution, HoldsEndWithTheStateAndTheNode) {
  need("Licenses", 4);
  ASSERT_EQ(0, VtClusterResources::resolveResources(&node, 0, nullptr, 0, 0));
  EXPECT_EQ(4u, license()->resolvable(0));
  VtClusterResources::initializeResourceReqState(&node, 0);
  EXPECT_EQ(0u, license()->requirement());
  {
    Node gone;
    gone.resourceReqs().add(new VtResource(string("Licenses"), 5));
    ASSERT_EQ(0, VtClusterResources::resolveResources(&gone, 0, nullptr, 0, 0));
    EXPECT_EQ(5u, license()->requirement());
  }
  EXPECT_EQ(0u, license()->requirement());
}

// The negotiation's sequence for each step-machine pair, repeated on one node while its
// requirements and the floating pools change between pairs: every pair ends as a fresh
// resolution would, whatever the pairs before it held.
TEST_F(Resolution, EachPairStartsAfresh) {
  auto pair = [&] {
    VtClusterResources::initializeResourceReqState(&node, 0);
    floating().initResolveResources();
    machine.resources().initResolveResources();
    if (VtClusterResources::resolveResources(&node, 0, nullptr, 0, 0) < 0 &&
        VtClusterResources::resolveResources(&node, 0, &machine, 0, 0) < 0) {
      VtClusterResources::undoResolveResources(&node, &machine);
      VtClusterResources::undoResolveResources(&node, nullptr);
      return -1;
    }
    return 0;
  };
  auto floating_memory = [] { return floating().find(string("ConsumableMemory")); };
  struct Case {
    const char* what;
    std::function<void()> change;
    int rc;
    int held;
    uint64_t licenses, memory, floating_memory;   // requirements afterwards
  } cases[] = {
      {"no requirements", [] {}, 0, 0, 0, 0, 0},
      {"a floating requirement appears", [&] { need("Licenses", 3); }, 0, 1, 3, 0, 0},
      {"the same pair again", [] {}, 0, 1, 3, 0, 0},
      {"a machine requirement appears", [&] { need("ConsumableMemory", 400); }, 0, 2, 3, 400, 0},
      {"a floating pool too small for it appears",
       [&] { floating().add(new VtResource(string("ConsumableMemory"), 100)); }, -1, 0, 0, 0, 0},
      {"it grows", [&] { floating_memory()->set_total(500); }, 0, 2, 3, 0, 400},
      {"it goes", [&] { floating().remove(floating_memory()); }, 0, 2, 3, 400, 0},
      {"another holder takes the licenses", [&] { license()->consume(6, string("other.step")); }, -1, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    k.change();
    EXPECT_EQ(pair(), k.rc) << k.what;
    EXPECT_EQ(node.resolved().size(), k.held) << k.what;
    EXPECT_EQ(license()->requirement(), k.licenses) << k.what;
    EXPECT_EQ(memory()->requirement(), k.memory) << k.what;
    if (VtResource* f = floating_memory()) {
      EXPECT_EQ(f->requirement(), k.floating_memory) << k.what;
    }
  }
  license()->release(string("other.step"));
}

}  // namespace

namespace {

// A charge consumes what the instances' tasks need, floating resources first, for the
// consumer, and turns the node's holds into the charge; a resource the machine lacks is
// left out.
TEST_F(Resolution, UseResourcesConsumesForTheStep) {
  node.set_initiatorCount(2);
  need("Licenses", 1);
  need("ConsumableMemory", 100);
  ASSERT_EQ(0, VtClusterResources::resolveResources(&node, 0, &machine, 0, 0));
  EXPECT_EQ(memory()->requirement(), 200u);
  VtClusterResources::useResources(&node, 3, &machine, 0, string("s.1"));
  EXPECT_EQ(license()->used(), 6u);
  EXPECT_EQ(memory()->used(), 600u);
  EXPECT_EQ(memory()->requirement(), 0u);
  EXPECT_EQ(license()->requirement(), 0u);
  EXPECT_EQ(node.resolved().size(), 0);

  Node lacking;
  lacking.resourceReqs().add(new VtResource(string("ConsumableMemory"), 50));
  lacking.resourceReqs().add(new VtResource(string("ConsumableVirtualMemory"), 5));
  VtClusterResources::useResources(&lacking, 1, &machine, 0, string("s.2"));
  EXPECT_EQ(memory()->used(), 650u);
  EXPECT_EQ(memory()->release(string("s.1")), 600u);
  EXPECT_EQ(license()->release(string("s.1")), 6u);
  EXPECT_EQ(memory()->release(string("s.2")), 50u);
}

}  // namespace

namespace {

// A configuration sets the pools; a reconfiguration keeps what steps hold, under the new
// totals, and a pool no longer configured goes once nobody holds it.
TEST_F(Resolution, ConfigurationKeepsWhatStepsHold) {
  license()->consume(5, string("s.1"));
  VtClusterResources::configure({{"Licenses", 6}, {"Tokens", 2}});
  ASSERT_EQ(floating().count(), 2);
  EXPECT_EQ(license()->total(), 6u);
  EXPECT_EQ(license()->used(), 5u);
  EXPECT_EQ(floating().find(string("Tokens"))->total(), 2u);

  // Fewer than are held: nothing is free until the holder ends.
  VtClusterResources::configure({{"Licenses", 3}, {"Tokens", 2}});
  EXPECT_EQ(license()->available(), 0u);
  node.set_initiatorCount(1);
  need("Licenses", 1);
  EXPECT_EQ(0, VtClusterResources::resolveHowManyResources(&node, 0, nullptr, 0, 0));

  // Tokens goes at once; Licenses, still held, stays with nothing to hand out.
  VtClusterResources::configure({});
  EXPECT_EQ(floating().find(string("Tokens")), nullptr);
  ASSERT_NE(license(), nullptr);
  EXPECT_EQ(license()->total(), 0u);
  EXPECT_EQ(license()->used(), 5u);
  VtClusterResources::releaseFloating(string("s.9"));   // another step: Licenses stays
  ASSERT_NE(license(), nullptr);
  VtClusterResources::releaseFloating(string("s.1"));
  EXPECT_EQ(license(), nullptr);
  EXPECT_EQ(floating().count(), 0);

  // Configured again before its holder ended, it is an ordinary pool.
  floating().add(new VtResource(string("Licenses"), 8));
  license()->consume(2, string("s.3"));
  VtClusterResources::configure({{"Tokens", 1}});
  VtClusterResources::configure({{"Licenses", 4}});
  VtClusterResources::releaseFloating(string("s.3"));
  ASSERT_NE(license(), nullptr);
  EXPECT_EQ(license()->available(), 4u);
}

}  // namespace

namespace {

// A node's own amounts count once per machine, whatever its tasks there: they let all the
// tasks fit or none, a hold takes the amount once, a charge once per instance.
TEST_F(Resolution, NodeAmountsCountOncePerMachine) {
  machine.resources().add(new VtResource(string("Disk"), 50));
  VtResource* disk = machine.resources().find(string("Disk"));
  node.set_initiatorCount(4);
  need("ConsumableMemory", 100);   // 400 for the machine's four tasks
  node.nodeResourceReqs().add(new VtResource(string("Disk"), 30));
  node.nodeResourceReqs().add(new VtResource(string("Licenses"), 3));
  EXPECT_EQ(VtClusterResources::resolveHowManyResources(&node, 0, &machine, 0, 0), 10);
  disk->consume(30, string("other.step"));   // 20 left: the node amount no longer fits
  EXPECT_EQ(VtClusterResources::resolveHowManyResources(&node, 0, &machine, 0, 0), 0);
  EXPECT_EQ(VtClusterResources::resolveHowManyResources(&node, 1, &machine, 0, 0), 10);
  EXPECT_EQ(VtClusterResources::resolveHowManyResources(&node, 0, nullptr, 0, 0), 2147483647);
  license()->increaseRequirement(6);   // 2 of the 8 left: the floating node amount does not fit
  EXPECT_EQ(VtClusterResources::resolveHowManyResources(&node, 0, nullptr, 0, 0), 0);
  license()->resetRequirement();
  EXPECT_EQ(-1, VtClusterResources::resolveResources(&node, 0, &machine, 0, 0));
  EXPECT_EQ(memory()->requirement(), 0u);
  EXPECT_EQ(disk->release(string("other.step")), 30u);

  ASSERT_EQ(0, VtClusterResources::resolveResources(&node, 0, &machine, 0, 0));
  EXPECT_EQ(memory()->requirement(), 400u);
  EXPECT_EQ(disk->requirement(), 30u);
  EXPECT_EQ(license()->requirement(), 3u);
  VtClusterResources::useResources(&node, 2, &machine, 0, string("s.3"));
  EXPECT_EQ(memory()->release(string("s.3")), 800u);
  EXPECT_EQ(disk->release(string("s.3")), 60u);
  EXPECT_EQ(license()->release(string("s.3")), 6u);
  EXPECT_EQ(disk->requirement(), 0u);

  Node only_per_node;
  only_per_node.nodeResourceReqs().add(new VtResource(string("Disk"), 20));
  ASSERT_EQ(0, VtClusterResources::resolveResources(&only_per_node, 0, &machine, 0, 0));
  EXPECT_EQ(disk->requirement(), 20u);
  VtClusterResources::initializeResourceReqState(&only_per_node, 0);
  EXPECT_EQ(disk->requirement(), 0u);
}

}  // namespace
