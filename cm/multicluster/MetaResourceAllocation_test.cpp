// A cluster's share of a scale-across step: solutions to node sets (createMap), ordered node
// sets back to solutions from the earlier answer's machines (trim), the totals, the text
// form, and the per-step record of the clusters' answers spread over the release deltas.
#include "cm/multicluster/MetaResourceAllocation.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/ScaleAcrossClusterResources.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "tests/support/VtTestSupport.h"

namespace {

// A machine's place in a solution: node requirement, machine, its tasks.
struct Placed {
  // Index of the run list in the solution, so it has to stay below the solution's size.
  int node;
  const char* machine;
  int tasks;
};

// A node set as (set id, tasks per node, node count, machine names).
struct Set {
  int id;
  int tasks;
  // The set's stored node count, kept apart from the number of names because trim lowers only the
  // latter.
  int count;
  std::vector<std::string> machines;
  bool operator==(const Set& o) const {
    // The names are compared in order, since trim takes machines from the front and their order
    // decides which ones go.
    return id == o.id && tasks == o.tasks && count == o.count && machines == o.machines;
  }
};

// Lets a failed EXPECT_EQ print the sets in readable form instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Set& s) {
  os << "{id " << s.id << ", tasks " << s.tasks << ", count " << s.count << ",";
  for (const auto& m : s.machines) os << " " << m;
  return os << "}";
}

// Builds steps, machines and solutions and releases them at the end. The members are raw pointers:
// each entry in held and shares stands for one reference that TearDown gives back.
class Allocations : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    model = std::make_unique<cmModel>();
  }
  void TearDown() override {
    // Solutions and shares go first because their allocations point to the machines, which are
    // deleted only afterwards.
    for (Accumulator* a : held) a->rel_ref("test");
    for (MetaResourceAllocation* a : shares) a->rel_ref("test");
    if (step) step->rel_ref("test");
    for (auto& m : machines) delete m.second;
    model.reset();
    // The static pointer is cleared once the model is gone, so the next test does not find a
    // destroyed one.
    cmModel::themodel = nullptr;
  }
  cmMachine* machine(const char* name) {
    // A reference into the map: a new name yields a null slot that the assignment below fills, and
    // a known name returns the same machine again.
    cmMachine*& m = machines[name];
    if (!m) {
      m = new cmMachine();
      m->set_name(name);
    }
    return m;
  }
  // A step whose node requirements have these initiatorCounts.
  cmStep* makeStep(int32_t blocking, const std::vector<int>& initiators) {
    // Overwrites the previous pointer without releasing it, so a test that makes several steps has
    // to release each one and set step to null first.
    step = new cmStep();
    step->get_ref("test");
    step->set_id("main.1.0");
    step->stepVars().set_blocking(blocking);
    for (int n : initiators) {
      Node* node = new Node();
      node->set_initiatorCount(n);
      step->addNode(node);
    }
    return step;
  }
  Accumulator* solution(int size, const std::vector<Placed>& placed) {
    Accumulator* acc = new Accumulator(size);
    acc->get_ref("test");
    // Wider than 32 bits, so a copy that cut the value short would show in the comparison after
    // trim.
    acc->fabric = 0x1234567890ULL;
    for (const Placed& p : placed) {
      Machine_Allocation* a = newMachineAllocation(machine(p.machine), "test");
      a->num_tasks = p.tasks;
      acc->addRun(p.node, a);
      // addRun holds its own reference by now, so the solution alone keeps the allocation alive.
      a->rel_ref("test");
    }
    held.push_back(acc);
    return acc;
  }
  // Takes over a reference the caller already has and adds none. A share from createMap brings
  // one; a share from createNew needs a get_ref("test") as well.
  MetaResourceAllocation* keep(MetaResourceAllocation* a) {
    shares.push_back(a);
    return a;
  }
  static std::vector<Set> sets(MetaResourceAllocation* a) {
    std::vector<Set> out;
    ContextList<TaskAllocation>::cursor_t cur = nullptr;
    while (TaskAllocation* t = a->_task_allocations.list().next(cur)) {
      // The cast is unchecked, so this helper is only for lists made up entirely of node sets.
      auto* n = static_cast<TaskNodeAllocation*>(t);
      Set s{n->_node_set_id, n->_tasks_per_node, n->_node_count, {}};
      for (int i = 0; i < n->machineAllocationCount(); ++i) s.machines.push_back(n->machineAllocation(i)->machine->name().c_str());
      out.push_back(s);
    }
    return out;
  }
  // "machine:tasks" of a node's run list.
  static std::vector<std::string> run(Accumulator* acc, int node) {
    std::vector<std::string> out;
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    while (Machine_Allocation* a = acc->runlist(node).next(cur))
      out.push_back(std::string(a->machine->name().c_str()) + ":" + std::to_string(a->num_tasks));
    return out;
  }

  std::unique_ptr<cmModel> model;
  // At most one step is held. Null means that the test has already released it, and TearDown then
  // leaves it alone.
  cmStep* step = nullptr;
  std::map<std::string, cmMachine*> machines;
  std::vector<Accumulator*> held;
  std::vector<MetaResourceAllocation*> shares;
};

// Checks the grouping, the order of the sets and both totals for steps with and without blocking.
TEST_F(Allocations, CreateMapGroupsMachinesByTasksPerNode) {
  struct Case {
    const char* name;
    int32_t blocking;
    std::vector<int> initiators;
    std::vector<Placed> placed;
    std::vector<Set> expected;
    int nodes, tasks;
  };
  // In the second case m1 has 7 tasks of its own but is filed under its node's 3, so the total is
  // 2*3 + 2*1 = 8. In the third, both nodes ask for 2 tasks and their machines end up in one set.
  const std::vector<Case> cases = {
      {"blocking: the machines' task counts, in order of first appearance", 4, {10},
       {{0, "m1", 4}, {0, "m2", 2}, {0, "m3", 4}},
       {{4, 4, 2, {"m1", "m3"}}, {2, 2, 1, {"m2"}}}, 3, 10},
      {"no blocking: each node's initiatorCount", StepVars::BLOCKING_NONE, {3, 1},
       {{0, "m1", 7}, {0, "m2", 1}, {1, "m3", 3}, {1, "m4", 3}},
       {{3, 3, 2, {"m1", "m2"}}, {1, 1, 2, {"m3", "m4"}}}, 4, 8},
      {"no blocking: two nodes of the same tasks share a set", StepVars::BLOCKING_NONE, {2, 2},
       {{0, "m1", 2}, {1, "m2", 2}},
       {{2, 2, 2, {"m1", "m2"}}}, 2, 4},
      {"an empty solution offers nothing", 4, {4}, {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeStep(c.blocking, c.initiators);
    // Size 4 exceeds the number of node requirements in every case, so the walk in createMap ends
    // with the step's nodes and not with the solution's size.
    Accumulator* acc = solution(4, c.placed);
    MetaResourceAllocation* a = keep(MetaResourceAllocation::createMap(step, acc));
    EXPECT_EQ(c.expected, sets(a));
    EXPECT_EQ(c.nodes, a->getNodeCount());
    EXPECT_EQ(c.tasks, a->computeTotalTasks());
    EXPECT_EQ(0, a->_start_time_delta);
    EXPECT_EQ(0, a->_index_start_time_delta);
    // Each case makes its own step, so this one is released here, and the null keeps TearDown from
    // releasing it again.
    step->rel_ref("test");
    step = nullptr;
  }
}

TEST_F(Allocations, StepsPlacedMachineByMachineAreRefused) {
  // Without blocking a host list places the tasks by machine; with blocking it is ignored.
  for (int32_t blocking : {static_cast<int32_t>(StepVars::BLOCKING_NONE), int32_t{2}}) {
    SCOPED_TRACE(blocking);
    makeStep(blocking, {2});
    step->addHostList(string("m1"));
    Accumulator* acc = solution(1, {{0, "m1", 2}});
    // Drops the messages of the previous round, so the count below covers this one only.
    clear();
    MetaResourceAllocation* a = MetaResourceAllocation::createMap(step, acc);
    // The share serves as both order and answer here: its only set asks for one machine and finds
    // that one in itself. A refused step has no share, so trim is not called.
    Accumulator* trimmed = a ? a->trim(step, acc, a) : nullptr;
    const bool refused = blocking == StepVars::BLOCKING_NONE;
    EXPECT_EQ(refused, a == nullptr);
    // One message for the refused step, from createMap alone, and none for the step with blocking.
    EXPECT_EQ(refused ? 1 : 0, count_containing("Scale-across step main.1.0 has a host list or a task geometry"));
    if (a) {
      keep(a);
      ASSERT_NE(trimmed, nullptr);
      held.push_back(trimmed);
    }
    step->rel_ref("test");
    step = nullptr;
  }
}

// The allocation gains exactly one reference from the share, and loses it again when the share is
// destroyed.
TEST_F(Allocations, CreateMapHoldsAReferenceOnEachMachineAllocation) {
  makeStep(4, {4});
  Accumulator* acc = solution(1, {{0, "m1", 4}});
  Machine_Allocation* m1 = acc->runAllocationOf(0, machine("m1"));
  const int before = m1->display_ref();
  MetaResourceAllocation* a = MetaResourceAllocation::createMap(step, acc);
  EXPECT_EQ(before + 1, m1->display_ref());
  // Releases the only reference, so the share goes away here; it was not passed to keep, which
  // would release it a second time.
  a->rel_ref("test");
  EXPECT_EQ(before, m1->display_ref());
}

// Checks the solution that trim builds and also what remains in the earlier answer, since trim
// moves machines out of it.
TEST_F(Allocations, TrimTakesOrderedNodeSetsFromTheEarlierAnswer) {
  // The order: (set id, node count, tasks per node) per node set.
  struct Order {
    int id, count, tasks;
  };
  struct Case {
    const char* name;
    int32_t blocking;
    std::vector<int> initiators;
    std::vector<Placed> placed;
    std::vector<Order> order;
    std::vector<std::string> node0, node1;
    int task_count;
    // The count in each set stays at its first value while the names shrink, as in {4, 4, 3,
    // {"m3"}}: three nodes recorded, one machine left.
    std::vector<Set> left;   // the earlier answer afterwards
    int missing = 0, short_sets = 0;   // the two complaints
  };
  // In the first case two of the three machines in set 4 are taken and their 4 tasks become 3,
  // which makes 6 in all. In the second, id 9 does not exist and set 2 has one machine where two
  // are asked for, so only m1 with 4 tasks is placed. In the third, the first node's
  // initiatorCount is 2, so the set with 1 task goes to node 1 although it is ordered first, and
  // the total is 1 + 2 = 3.
  const std::vector<Case> cases = {
      {"blocking: two of three nodes, the front ones; tasks become the order's", 4, {12},
       {{0, "m1", 4}, {0, "m2", 4}, {0, "m3", 4}, {0, "m4", 2}},
       {{4, 2, 3}},
       {"m1:3", "m2:3"}, {}, 6,
       {{4, 4, 3, {"m3"}}, {2, 2, 1, {"m4"}}}},
      {"a missing set id and a set too small are left out, the rest is built", 4, {12},
       {{0, "m1", 4}, {0, "m2", 2}},
       {{9, 1, 4}, {2, 2, 2}, {4, 1, 4}},
       {"m1:4"}, {}, 4,
       {{4, 4, 1, {}}, {2, 2, 1, {"m2"}}}, 1, 1},
      {"no blocking: task counts stay; other tasks per node go to node 1", StepVars::BLOCKING_NONE, {2, 1},
       {{0, "m1", 2}, {0, "m2", 2}, {1, "m3", 1}},
       {{1, 1, 1}, {2, 1, 2}},
       {"m1:2"}, {"m3:1"}, 3,
       {{2, 2, 2, {"m2"}}, {1, 1, 1, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeStep(c.blocking, c.initiators);
    Accumulator* earlier = solution(4, c.placed);
    MetaResourceAllocation* answer = keep(MetaResourceAllocation::createMap(step, earlier));
    MetaResourceAllocation* ordered = keep(MetaResourceAllocation::createNew());
    // createNew gives no reference to the caller, so this is the one that TearDown releases.
    ordered->get_ref("test");
    for (const Order& o : c.order) {
      TaskNodeAllocation* t = TaskNodeAllocation::createNew();
      t->_node_set_id = o.id;
      t->_node_count = o.count;
      t->_tasks_per_node = o.tasks;
      ContextList<TaskAllocation>::cursor_t cur = nullptr;
      ordered->_task_allocations.insert_last(t, cur);
    }
    clear();
    // Has to follow createMap on the same earlier solution, whose sets supply the machines.
    Accumulator* acc = ordered->trim(step, earlier, answer);
    EXPECT_EQ(c.missing, count_containing("SA: CONFUSED! We did not find required node_set_id!"));
    // The numbers in the text belong to the second case, the only one with a set that is too
    // small.
    EXPECT_EQ(c.short_sets, count_containing("SA: CONFUSED! We did not find sufficient machine for node set id[2], req[2], has[1]!"));
    held.push_back(acc);
    // Being listed in held adds no reference, so the single one counted here is the one trim hands
    // to its caller.
    EXPECT_EQ(1, acc->display_ref());
    EXPECT_EQ(earlier->max_nodes, acc->max_nodes);
    EXPECT_EQ(earlier->fabric, acc->fabric);
    EXPECT_EQ(c.node0, run(acc, 0));
    // Node 1 can be read in every case because trim takes over the earlier size of 4.
    EXPECT_EQ(c.node1, run(acc, 1));
    EXPECT_EQ(c.task_count, acc->taskCount());
    EXPECT_EQ(c.left, sets(answer));
    step->rel_ref("test");
    step = nullptr;
  }
}

// Compares the whole text, so spacing, line order and both prefixes are fixed by it.
TEST_F(Allocations, FormatWritesTheHeaderAfterThePrefixAndTheSetsAfterTheLongerOne) {
  makeStep(4, {8});
  Accumulator* acc = solution(1, {{0, "m1", 4}, {0, "m2", 4}, {0, "m3", 2}});
  MetaResourceAllocation* a = keep(MetaResourceAllocation::createMap(step, acc));
  a->_cluster_name = string("east");
  a->_start_time_delta = 300;
  a->_index_start_time_delta = 120;
  // The old content of out has to disappear, because format assigns to it before it appends.
  string out("left over"), prefix("\t>>");
  EXPECT_EQ(&out, &a->format(out, prefix));
  // The prefix comes back longer; the header lines still carry the short form because they are
  // written before the change.
  EXPECT_STREQ("\t>>\t>>>", prefix.c_str());
  // Machine lines begin with an extra tab, and the prefix's closing ">>>" runs into the ">>" of
  // the line itself, which gives five arrows in a row.
  EXPECT_STREQ(
      "\t>>>>>>>>>>>>>>>> MetaResourceAllocation <<<<<<<<<<<<<<<\n"
      "\t>>Cluster Name          = east\n"
      "\t>>Start time            = 300\n"
      "\t>>Index start time      = 120\n"
      "\t>>\t>>>NodeSetId    = 4\n"
      "\t>>\t>>>TasksPerNode = 4\n"
      "\t>>\t>>>NodeCount    = 2\n"
      "\t\t>>\t>>>>> [1] \"m1\" <<\n"
      "\t\t>>\t>>>>> [2] \"m2\" <<\n"
      "\n"
      "\t>>\t>>>NodeSetId    = 2\n"
      "\t>>\t>>>TasksPerNode = 2\n"
      "\t>>\t>>>NodeCount    = 1\n"
      "\t\t>>\t>>>>> [1] \"m3\" <<\n"
      "\n",
      out.c_str());
}

// Places a plain TaskAllocation between two node sets and expects the totals and the text to cover
// the first set only.
TEST_F(Allocations, WalksStopAtTheFirstEntryThatIsNoNodeSet) {
  MetaResourceAllocation* a = keep(MetaResourceAllocation::createNew());
  a->get_ref("test");
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  TaskNodeAllocation* t = TaskNodeAllocation::createNew();
  t->_node_count = 2;
  t->_tasks_per_node = 3;
  a->_task_allocations.insert_last(t, cur);
  a->_task_allocations.insert_last(TaskAllocation::createNew(), cur);
  TaskNodeAllocation* after = TaskNodeAllocation::createNew();
  after->_node_count = 5;
  after->_tasks_per_node = 5;
  a->_task_allocations.insert_last(after, cur);
  // Going on past the middle entry would give 2 + 5 = 7 nodes and 6 + 25 = 31 tasks.
  EXPECT_EQ(2, a->getNodeCount());
  EXPECT_EQ(6, a->computeTotalTasks());
  string out, prefix;
  a->format(out, prefix);
  // The text walk has to stop at the same place as the totals.
  EXPECT_EQ(std::string::npos, std::string(out.c_str()).find("NodeCount    = 5"));
}

// Works on the per-step record of answers with two clusters. Shares are created with one test
// reference, so whatever display_ref shows above 1 comes from the slots.
class Projection : public ::testing::Test {
 protected:
  void SetUp() override {
    east = new VtMCluster(string("east"));
    east->get_ref("test");
    west = new VtMCluster(string("west"));
    west->get_ref("test");
  }
  void TearDown() override {
    // The records go first and give back their references on shares and clusters; after that the
    // test's own references are the last ones.
    resources.reset();
    for (MetaResourceAllocation* a : shares) a->rel_ref("test");
    east->rel_ref("test");
    west->rel_ref("test");
  }
  MetaResourceAllocation* share(int t) {
    MetaResourceAllocation* a = MetaResourceAllocation::createNew();
    a->get_ref("test");
    a->_start_time_delta = t;
    shares.push_back(a);
    return a;
  }
  // The release deltas whose slot holds a.
  std::vector<int> slots(VtMCluster* c, MetaResourceAllocation* a, const std::vector<int>& release) {
    std::vector<int> out;
    // Creates the cluster's record if there is none yet. Slot u belongs to release[u], so the list
    // passed here has to be the one used for the projection.
    ClusterMetaResourceAllocations* r = resources->do_get(c);
    for (size_t u = 0; u < r->by_release_index.size(); ++u)
      if (r->by_release_index[u] == a) out.push_back(release[u]);
    return out;
  }

  VtMCluster* east = nullptr;
  VtMCluster* west = nullptr;
  std::vector<MetaResourceAllocation*> shares;
  std::unique_ptr<ScaleAcrossClusterResources> resources = std::make_unique<ScaleAcrossClusterResources>();
};

// A second do_get for the same cluster returns the same record, and another cluster gets its own.
TEST_F(Projection, RecordsAreMadeOncePerClusterAndHoldIt) {
  const int before = east->display_ref();
  ClusterMetaResourceAllocations* r = resources->do_get(east);
  EXPECT_EQ(r, resources->do_get(east));
  EXPECT_NE(r, resources->do_get(west));
  EXPECT_EQ(2u, resources->records().size());
  // The second do_get for east adds no further reference.
  EXPECT_EQ(before + 1, east->display_ref());
  resources->clearRecords();
  EXPECT_EQ(before, east->display_ref());
}

// Each case projects one answer with start t and duration w and lists the release deltas whose
// slots it should fill.
TEST_F(Projection, AnAnswerStandsForEveryStartWhereTheClusterNeitherReleasesNorConsumes) {
  const std::vector<int> release = {0, 10, 20, 30, 40, 60};
  struct Case {
    const char* name;
    std::vector<int> aid_release, aid_consume;   // none: no aid answer
    bool with_aid;
    int t, w;
    std::vector<int> filled;
  };
  // In the second case 25 is no release delta, so the slots start at 20, and 60 lies past the
  // release at 50. In the third, a start at 20 ends at 70, below 80, while one at 30 ends exactly
  // at 80 and is out. In the last, a start at 10 ends at 20, before the consume delta at 25, while
  // one at 20 ends at 30 and is in.
  const std::vector<Case> cases = {
      {"no aid answer: every slot", {}, {}, false, 10, 100, {0, 10, 20, 30, 40, 60}},
      {"releases at 20 and 50 bound a start at 25 to [20, 50)", {20, 50}, {}, true, 25, 5, {20, 30, 40}},
      {"a consume delta at 80 bounds the end (t + w = 60) below", {}, {80}, true, 10, 50, {0, 10, 20}},
      {"a consume delta at 35 at or below the end bounds it above", {}, {35}, true, 0, 40, {0, 10, 20, 30, 40, 60}},
      {"a consume delta at 25 before the end (t + w = 30): no start ending before it", {}, {25}, true, 20, 10,
       {20, 30, 40, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so aid answers and slots do not carry over.
    resources = std::make_unique<ScaleAcrossClusterResources>();
    if (c.with_aid) {
      MetaResponseSchedulingAid* aid = MetaResponseSchedulingAid::createNew();
      aid->get_ref("test");
      for (int d : c.aid_release) aid->_resource_release_time_deltas.insert(d);
      for (int d : c.aid_consume) aid->_resource_consume_time_deltas.insert(d);
      // The aid answer has to be set before the projection, which takes its bounds from it.
      resources->do_get(east)->setAidAnswer(aid);
      aid->rel_ref("test");
    }
    MetaResourceAllocation* a = share(c.t);
    resources->projectMetaResourceAllocation(east, a, release, c.w);
    EXPECT_EQ(c.filled, slots(east, a, release));
    // One reference from the test and one for each filled slot.
    EXPECT_EQ(static_cast<int>(1 + c.filled.size()), a->display_ref());
    resources.reset();
    // Destroying the records gives back every slot's reference and leaves the test's own.
    EXPECT_EQ(1, a->display_ref());
  }
}

// Without an aid answer both projections fill all slots, so the second replaces the first
// everywhere and the first falls back to the test's reference.
TEST_F(Projection, ALaterAnswerReplacesTheSlotAndReleasesTheEarlierOne) {
  const std::vector<int> release = {0, 10};
  MetaResourceAllocation* first = share(0);
  MetaResourceAllocation* second = share(10);
  resources->projectMetaResourceAllocation(east, first, release, 5);
  resources->projectMetaResourceAllocation(east, second, release, 5);
  EXPECT_EQ(std::vector<int>{}, slots(east, first, release));
  EXPECT_EQ((std::vector<int>{0, 10}), slots(east, second, release));
  EXPECT_EQ(1, first->display_ref());
  // Resizing to three slots also empties the two filled ones, which the reference count of second
  // shows below.
  resources->do_get(east)->resetReleaseSlots(3);
  EXPECT_EQ(3u, resources->do_get(east)->by_release_index.size());
  EXPECT_EQ(1, second->display_ref());
}

}  // namespace
