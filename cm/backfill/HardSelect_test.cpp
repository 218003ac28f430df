// The backfill scheduler's machine selection on small hand-built clusters: node by node
// (master machine, PREFERENCES, task limit, virtually preempted machines first), packing
// (most free slots first), blocking (blocks dealt per sweep, the remainder block), the
// check state, the completion from held-back machines and the group samples.
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardSelect.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cm/dispatch/SchedulerTestSupport.h"
#include "cm/model/cmMachineGroup.h"
#include "model/StepVars.h"

namespace {

using sched_test::SchedulerFixture;

// A test calls exec() and add_node(), gives each node its bit map with usable(), then calls
// solution() and runs one routine of hard on s and acc. The order matters: solution() sizes the
// run lists and the check state from the step's node count, so a node added afterwards would have
// no place in them.
class Select : public SchedulerFixture {
 public:
  void SetUp() override { fresh(); }
  void TearDown() override { clean(); }
  // Takes the cluster apart in dependency order: the solution, then the groups, then the server
  // path's entries, and last the fixture's own objects. Both fresh() and TearDown() run it, so it
  // must also work when nothing has been built yet.
  void clean() {
    drop();
    for (cmMachineGroup* g : groups) {
      // The members are copied out first because delMachine() changes the very list that the
      // iterator walks.
      std::vector<cmMachine*> members;
      cmMachineGroup::iterator it;
      for (cmMachine* m = g->getFirstMachine(it); m; m = g->getNextMachine(it)) members.push_back(m);
      for (cmMachine* m : members) g->delMachine(m);
      g->rel_ref("test");
    }
    groups.clear();
    // SetUp() reaches this point through fresh() before start() has made a cluster, hence the test
    // of c.
    if (c)
      for (cmMachine* m : machines) c->serverpath.do_dequeue(m);
    SchedulerFixture::TearDown();
  }
  void drop() {
    // Clearing acc after the release makes a second drop() harmless; solution() and clean() both
    // call it without knowing whether the other already did.
    if (acc) acc->rel_ref("test");
    acc = nullptr;
  }
  // A new cluster and step; the first node takes one machine of one task.
  void fresh(const std::string& config = "") {
    // The former cluster goes first, so a table test can call fresh() once per row without one
    // row's machines or groups reaching the next.
    clean();
    start(config);
    cap.printer()->set_flags(D_NEGOTIATE);
    // Sizes the bit maps of usable() and the check state alike; the machine indexes of a test must
    // stay below 64.
    hard.NumberOfBits = 64;
    node->set_instances(1, 1);
    node->set_initiatorCount(1);
    // Limits far above what the cases place, so that the task limit plays a part only where a case
    // lowers max_cluster_tasks_virtual.
    s->max_cluster_tasks_virtual = 1000;
    s->max_cluster_tasks = 1000;
  }
  // A machine on the server path with slots starters and class initiators; a higher prio
  // comes first in the walk, equal prios by name.
  cmMachine* exec(const char* name, int slots = 4, float prio = 0.0f) {
    cmMachine* m = machine(name);
    // The machine, its run policy and its class get the same count, so none of the three limits
    // the free slots below the number the case names.
    m->max_starters = slots;
    m->runpolicy()->_max_starters = slots;
    runclass(m)->max_count = slots;
    // Set before the enqueue, so that the machine already has its final priority when it takes its
    // place on the server path.
    m->machprio = m->new_machprio = prio;
    c->serverpath.do_enqueue(m);
    return m;
  }
  // Call it before usable() for the new node's number and before solution(). The first added node
  // is number 1, since the fixture's own node is number 0.
  Node* add_node(int min, int max, int inits) {
    Node* n = new Node();
    n->set_instances(min, max);
    n->set_initiatorCount(inits);
    s->addNode(n);
    return n;
  }
  // Node n may use the machines given (its bit map in the vector map).
  void usable(int n, std::vector<cmMachine*> ms) {
    BitVector* v = new BitVector(hard.NumberOfBits);
    for (cmMachine* m : ms) v->set(m->index);
    // Frees the map that an earlier call or the fixture left for this node; an n at or past the
    // size has no old map to free.
    if (n < s->step_vector.size()) delete s->step_vector[n];
    s->step_vector[n] = v;
  }
  Accumulator* solution() {
    // Lets a test ask for a second solution without leaking the first; the reference taken below
    // under "test" is the one drop() gives back.
    drop();
    acc = new Accumulator(s->nodeCount());
    acc->get_ref("test");
    acc->makeCheckState(s->nodeCount(), hard.NumberOfBits);
    return acc;
  }
  // "name" or "name:tasks" per run-list entry, in order.
  std::vector<std::string> run(int n) {
    std::vector<std::string> out;
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    while (Machine_Allocation* a = acc->runlist(n).next(cur)) {
      std::string e = a->machine->name().c_str();
      // With blocking set, even a single task is written as "a:1". PackingRows depends on this: it
      // reads the number after the colon of each entry.
      if (a->num_tasks != 1 || s->stepVars().blocking() != 0) e += ":" + std::to_string(a->num_tasks);
      out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> held(int n) {
    std::vector<std::string> out;
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    while (Machine_Allocation* a = acc->non_pref_list(n).next(cur)) out.push_back(a->machine->name().c_str());
    return out;
  }
  cmMachineGroup* group(std::vector<cmMachine*> members) {
    cmMachineGroup* g = new cmMachineGroup();
    // The test's own reference, released in clean(). Each member adds another, which is why a
    // group of two shows a count of 3 in the GroupSamples test.
    g->get_ref("test");
    for (cmMachine* m : members) g->addMachine(m);
    groups.push_back(g);
    return g;
  }

  Hard hard;
  Accumulator* acc = nullptr;
  std::vector<cmMachineGroup*> groups;
};

using Names = std::vector<std::string>;

// Node by node: each case builds its cluster and step, then the run lists and the result.
TEST_F(Select, NodeByNodeRows) {
  struct Case {
    const char* what;
    // Runs after fresh() and before solution(), so it may change the step, add nodes and machines,
    // and set the bit maps.
    std::function<void(Select&)> set;
    int result;
    // One list per node from node 0 on; a node without a list here is not compared.
    std::vector<Names> runs;
    const char* reason;   // a reason that must be recorded, or null
  };
  const std::vector<Case> cases = {
      {"fewer machines in the bit maps than the minimum: refused before any machine is locked",
       [](Select& f) {
         // The cluster has two machines, but the bit map admits only a, so the count is 1 against
         // a minimum of 2.
         f.node->set_instances(2, 2);
         cmMachine* a = f.exec("a");
         f.exec("b");
         f.usable(0, {a});
       },
       Hard::SELECT_NO_FABRIC, {{}}, "Not enough machines to start step h.1.0, available = 1, needed = 2\n"},
      {"two nodes take one machine each, in walk order",
       [](Select& f) {
         cmMachine* a = f.exec("a");
         cmMachine* b = f.exec("b");
         // c would fit as well, but it is in neither bit map. Both nodes admit a and b; node 0
         // takes a, which leaves b for node 1.
         f.exec("c");
         f.add_node(1, 1, 1);
         f.usable(0, {a, b});
         f.usable(1, {a, b});
       },
       Hard::SELECT_DONE, {{"a"}, {"b"}}, nullptr},
      {"machines with virtually preempted steps come first, whatever their MACHPRIO",
       [](Select& f) {
         // By priority a would be visited first, 10 against 0; only the separate first pass over
         // virtually preempted machines can bring b to the front.
         cmMachine* a = f.exec("a", 4, 10.0f);
         cmMachine* b = f.exec("b", 4, 0.0f);
         b->virtuallyPreemptedStepCount = 1;
         f.usable(0, {a, b});
       },
       Hard::SELECT_DONE, {{"b"}}, nullptr},
      {"node_usage = not_shared passes over a machine that runs a step",
       [](Select& f) {
         f.s->_sharing = Step::NOT_SHARED;
         cmMachine* a = f.exec("a");
         a->steps_running.increaseReal(1);
         f.usable(0, {a, f.exec("b")});
       },
       Hard::SELECT_DONE, {{"b"}}, "Machine a is running steps. This step asks for not shared nodes.\n"},
      {"a shared step takes it",
       [](Select& f) {
         cmMachine* a = f.exec("a");
         a->steps_running.increaseReal(1);
         f.usable(0, {a, f.exec("b")});
       },
       Hard::SELECT_DONE, {{"a"}}, nullptr},
      {"a class that needs a master: the master-only machine heads node 0",
       [](Select& f) {
         // By name m comes last in the walk, yet it must stand first in node 0's run list. One
         // worker, a, then fills node 0 to its two machines, and b is left for node 1.
         f.cls->class_flags |= ClassRec::NEEDS_MASTER;
         cmMachine* a = f.exec("a");
         cmMachine* b = f.exec("b");
         cmMachine* m = f.exec("m");
         m->set_master_node_exclusive(1);
         f.node->set_instances(2, 2);
         f.add_node(1, 1, 1);
         f.usable(0, {a, b, m});
         f.usable(1, {a, b, m});
       },
       Hard::SELECT_DONE, {{"m", "a"}, {"b"}}, nullptr},
      {"no master-only machine: the step is not done, although workers fit",
       [](Select& f) {
         f.cls->class_flags |= ClassRec::NEEDS_MASTER;
         cmMachine* a = f.exec("a");
         cmMachine* b = f.exec("b");
         // One of the two places is the master's. Only a is placed as a worker and b stays out
         // although it fits, so the count ends at 1 of 2.
         f.node->set_instances(2, 2);
         f.usable(0, {a, b});
       },
       Hard::SELECT_NO_FABRIC, {{"a"}}, "Not enough machines to start step h.1.0, available = 1, needed = 2\n"},
      {"a master-only machine serves no later node",
       [](Select& f) {
         cmMachine* a = f.exec("a");
         cmMachine* m = f.exec("m");
         // m is the only machine node 1 may use, so its refusal there leaves node 1 empty and the
         // whole step without a solution.
         m->set_master_node_exclusive(1);
         f.add_node(1, 1, 1);
         f.usable(0, {a});
         f.usable(1, {m});
       },
       Hard::SELECT_NO_FABRIC, {{"a"}, {}}, nullptr},
      {"PREFERENCES: the preferred machine first, the node filled up from the held-back ones",
       [](Select& f) {
         // The walk meets a first but holds it back, and takes b. The maximum of 2 then leaves one
         // place, which goes to a as the first machine held back; c is not needed.
         f.node->set_preferences(string("Machine == \"b\""));
         f.node->set_instances(1, 2);
         f.usable(0, {f.exec("a"), f.exec("b"), f.exec("c")});
       },
       Hard::SELECT_DONE, {{"b", "a"}}, nullptr},
      {"PREFERENCES that would close the parentheses prefer no machine",
       [](Select& f) {
         // Put between parentheses, this text would read as two closed comparisons and prefer both
         // a and b. Since it prefers nothing, the machines are taken in walk order: c with
         // priority 2, then a with 1.
         f.node->set_preferences(string("Machine == \"b\") || (Machine == \"a\""));
         f.node->set_instances(1, 2);
         f.usable(0, {f.exec("c", 4, 2.0f), f.exec("a", 4, 1.0f), f.exec("b")});
       },
       Hard::SELECT_DONE, {{"c", "a"}}, nullptr},
      {"an optional machine is not added beyond the task limit",
       [](Select& f) {
         f.node->set_instances(1, 3);
         // At one task per machine, a and b use up the limit of 2 and c would make 3. The minimum
         // of 1 is met, so the step is still done.
         f.s->max_cluster_tasks_virtual = 2;
         f.usable(0, {f.exec("a"), f.exec("b"), f.exec("c")});
       },
       Hard::SELECT_DONE, {{"a", "b"}}, nullptr},
      {"a fixed node past the task limit has no solution on any fabric",
       [](Select& f) {
         f.node->set_instances(2, 2);
         f.node->set_initiatorCount(2);
         // Two machines of two tasks need 4, over the limit of 3: a brings the count to 2, and b
         // cannot be added.
         f.s->max_cluster_tasks_virtual = 3;
         f.usable(0, {f.exec("a"), f.exec("b")});
       },
       Hard::SELECT_NO_FABRIC, {{"a"}}, nullptr},
      {"machines that fit all but the adapters are reusable: another fabric may serve",
       [](Select& f) {
         // The machine has no adapter at all, so this is the one check it fails. That leaves it
         // reusable, and the result is SELECT_NOT_NOW instead of SELECT_NO_FABRIC.
         f.adapter_req("sn_single", 0, 1);
         f.usable(0, {f.exec("a")});
       },
       Hard::SELECT_NOT_NOW, {{}}, "Machine a cannot be used: cannot meet the adapter requirement.\n"},
      {"machines that cannot serve the step are unusable: no fabric helps",
       [](Select& f) {
         cmMachine* a = f.exec("a");
         // Another user's exclusive hold does not depend on the adapters, so the machine counts as
         // unusable and not as reusable.
         a->exclusive_use.increaseReal(1);
         f.usable(0, {a});
       },
       Hard::SELECT_NO_FABRIC, {{}}, nullptr},
  };
  for (const Case& k : cases) {
    fresh();
    k.set(*this);
    // Follows k.set because several rows add a node, and the solution takes its size from the node
    // count.
    solution();
    EXPECT_EQ(hard.schedule_by_nodes(s, acc, 0, Hard::SELECT_FOR_STEP), k.result) << k.what;
    for (size_t n = 0; n < k.runs.size(); ++n) EXPECT_EQ(run(static_cast<int>(n)), k.runs[n]) << k.what << " node " << n;
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
  }
}

// A machine refused after its adapters were looked at keeps what its check found: the
// allocation of the next machine holds only that machine's adapters.
TEST_F(Select, NodeByNodeRefusedMachineKeepsItsAdapters) {
  // Two ways for a to fail at its adapter: zero windows on a ready adapter, or four windows on one
  // that is not ready. In both, a is visited first and b must be taken.
  struct Case {
    const char* what;
    int windows_a;
    bool ready_a;
  };
  const std::vector<Case> cases = {
      {"a's adapter has no window", 0, true},
      {"a's adapter is not ready", 4, false},
  };
  for (const Case& k : cases) {
    fresh();
    adapter_req("sn_single", 0, 1);
    cmMachine* a = exec("a");
    cmMachine* b = exec("b");
    VtSwitchAdapter* on_a = switch_adapter(a, "sn0", "sn_single", k.windows_a, k.ready_a);
    VtSwitchAdapter* on_b = switch_adapter(b, "sn0", "sn_single", 4);
    usable(0, {a, b});
    solution();
    EXPECT_EQ(hard.schedule_by_nodes(s, acc, 0, Hard::SELECT_FOR_STEP), Hard::SELECT_DONE) << k.what;
    ASSERT_EQ(run(0), Names{"b"}) << k.what;
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    Machine_Allocation* taken = acc->runlist(0).next(cur);
    ASSERT_NE(taken, nullptr);
    // The allocation taken must name b's adapter alone. Were the allocation of the refused a used
    // again for b without being emptied, a's adapter would show up here and the count would be 2.
    EXPECT_EQ(taken->adapter_allocations.find(on_a), nullptr) << k.what;
    EXPECT_NE(taken->adapter_allocations.find(on_b), nullptr) << k.what;
    EXPECT_EQ(taken->adapter_allocations.count(), 1) << k.what;
  }
}

TEST_F(Select, NodeByNodeTaskCountAndCounters) {
  cmMachine* a = exec("a");
  cmMachine* b = exec("b");
  node->set_instances(1, 2);
  node->set_initiatorCount(3);
  usable(0, {a, b});
  solution();
  ASSERT_EQ(hard.schedule_by_nodes(s, acc, 0, Hard::SELECT_FOR_STEP), Hard::SELECT_DONE);
  // Two machines of three tasks each. The workers and masters counters hold what is still to be
  // placed, so both stand at 0 once the step is done.
  EXPECT_EQ(acc->taskCount(), 6);
  EXPECT_EQ(acc->workers, 0);
  EXPECT_EQ(acc->masters, 0);
  // Both were checked for node 0 and passed: a later attempt only tests their adapters.
  EXPECT_EQ(hard.reuse_check(s, acc, 0, a), 1);
  EXPECT_EQ(hard.reuse_check(s, acc, 0, b), 1);
}

TEST_F(Select, PreferencesAreOneClosedExpression) {
  cmMachine* a = exec("a");
  cmMachine* b = exec("b");
  const struct {
    const char* text;
    bool a, b;
  } cases[] = {
      {"", true, true},
      {"Machine == \"b\"", false, true},
      {"Machine == \"b\") || (1 == 1", false, false},   // would close the parentheses
      {"(Machine == \"a\"", false, false},               // does not close
      {"NoSuchVariable == 1", false, false},             // cannot be determined yet
  };
  // The third text, if simply put between parentheses, would become true for every machine through
  // its 1 == 1. It must prefer neither a nor b, as must the text left open and the one with an
  // unknown variable.
  for (const auto& k : cases) {
    node->set_preferences(string(k.text));
    EXPECT_EQ(Hard::preferredMachine(s, a, nullptr), k.a) << k.text;
    EXPECT_EQ(Hard::preferredMachine(s, b, nullptr), k.b) << k.text;
  }
  // An expression that cannot be evaluated yet counts as not preferred, but it leaves this trace,
  // so it can be told apart from one that is plainly false.
  EXPECT_GT(cap.count_containing("Step h.1.0 has preferences which cannot yet be determined \n"), 0);
}

// The answers of reuse_check: 0 for a first check, -1 when already checked for this node, 1 when
// only the adapters need testing again, -2 when unusable. The call is not a pure query: answering
// 0 also marks the machine as checked, so the same call made twice gives 0, then -1.
TEST_F(Select, CheckState) {
  cmMachine* a = exec("a");
  add_node(1, 1, 1);
  solution();
  // First check: marked checked for that node only.
  EXPECT_EQ(hard.reuse_check(s, acc, 0, a), 0);
  EXPECT_EQ(hard.reuse_check(s, acc, 0, a), -1);
  EXPECT_EQ(hard.reuse_check(s, acc, 1, a), 0);
  Hard::markCheck(s, acc, 1, a, 1);
  EXPECT_EQ(hard.reuse_check(s, acc, 1, a), 1);
  // Unusable wins over checked and reusable.
  Hard::markCheck(s, acc, 0, a, -2);
  EXPECT_EQ(hard.reuse_check(s, acc, 1, a), -2);
  EXPECT_EQ(hard.reuse_check(s, acc, 0, a), -2);
}

// Hand-built solutions completed from the held-back lists.
TEST_F(Select, PreferenceNodesAndMinimum) {
  // Each row fills the run lists and held-back lists by hand, so preference_nodes is tested
  // without a walk. The held-back machines left over are compared as well as those moved.
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> shape;   // min, max per node
    std::vector<Names> preferred, held;       // per node, in order
    int mode, limit;
    int result;
    std::vector<Names> runs, left;
  };
  // In the two-node row, a leaves node 1's list when node 0 takes it, but b stays on node 0's list
  // after node 1 takes it: only the later node's list is cleared. In the reservation row, a meets
  // the minimum, b brings the tasks to the limit of 2, and c stays held back.
  const std::vector<Case> cases = {
      {"three preferred machines reach the minimum of two without a move",
       {{2, 4}},
       {{"a", "b", "c"}},
       {{}},
       0, 1000, 0, {{"a", "b", "c"}}, {{}}},
      {"one preferred, three held back: the first pass moves one, the second two more",
       {{2, 4}},
       {{"a"}},
       {{"b", "c", "d"}},
       0, 1000, 0, {{"a", "b", "c", "d"}}, {{}}},
      {"a machine moved into node 0 leaves node 1's held-back list",
       {{1, 1}, {1, 1}},
       {{}, {}},
       {{"a", "b"}, {"a", "b"}},
       0, 1000, 0, {{"a"}, {"b"}}, {{"b"}, {}}},
      {"short of the minimum: -1",
       {{2, 2}},
       {{"a"}},
       {{}},
       0, 1000, -1, {{"a"}}, {{}}},
      {"reservation mode stops above the minimum at the task limit",
       {{1, 3}},
       {{}},
       {{"a", "b", "c"}},
       1, 2, 0, {{"a", "b"}}, {{"c"}}},
      {"ordinary mode fills to the maximum whatever the limit",
       {{1, 3}},
       {{}},
       {{"a", "b", "c"}},
       0, 2, 0, {{"a", "b", "c"}}, {{}}},
  };
  for (const Case& k : cases) {
    fresh();
    // Names lead to one machine object per row, so a machine held back for two nodes is the same
    // one in both lists.
    std::map<std::string, cmMachine*> by_name;
    for (const char* n : {"a", "b", "c", "d"}) by_name[n] = exec(n);
    node->set_instances(k.shape[0].first, k.shape[0].second);
    for (size_t n = 1; n < k.shape.size(); ++n) add_node(k.shape[n].first, k.shape[n].second, 1);
    s->max_cluster_tasks_virtual = k.limit;
    solution();
    for (size_t n = 0; n < k.shape.size(); ++n) {
      for (const std::string& m : k.preferred[n]) {
        Machine_Allocation* a = newMachineAllocation(by_name[m], "test");
        acc->addRun(static_cast<int>(n), a);
        // addRun() is paired with the count by hand here, because the task limit is tested against
        // it. The held-back machines below add nothing to the count until they are moved.
        acc->incrementTaskCount(1);
        // The run list keeps the allocation by its own reference; the one from
        // newMachineAllocation is the test's to give back.
        a->rel_ref("test");
      }
      for (const std::string& m : k.held[n]) {
        Machine_Allocation* a = newMachineAllocation(by_name[m], "test");
        acc->addNonPreferred(static_cast<int>(n), a);
        a->rel_ref("test");
      }
    }
    EXPECT_EQ(hard.preference_nodes(s, acc, k.mode), k.result) << k.what;
    for (size_t n = 0; n < k.shape.size(); ++n) {
      EXPECT_EQ(run(static_cast<int>(n)), k.runs[n]) << k.what << " node " << n;
      EXPECT_EQ(held(static_cast<int>(n)), k.left[n]) << k.what << " node " << n;
    }
    // minimum_nodes judges the completed lists again and must agree: 0 when each node has its
    // minimum, -1 when one is short.
    EXPECT_EQ(hard.minimum_nodes(s, acc), k.result) << k.what;
  }
}

// Packing: the first node's tasks onto the machines with the most free slots first.
TEST_F(Select, PackingRows) {
  // In the first row, 12 tasks go 8 to a and the remaining 4 to c, which ties with a at 8 free
  // slots but comes later in the walk; b with 4 is not reached. With a limit of 6, a gets only 6
  // of its 8 slots.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> machines;   // name, free slots, walk order
    int tasks, limit, mode;
    std::function<void(Select&)> set;
    int result;
    Names runs;
  };
  const std::vector<Case> cases = {
      {"most free first, equal counts in walk order", {{"a", 8}, {"b", 4}, {"c", 8}}, 12, 1000, 0, nullptr,
       Hard::SELECT_DONE, {"a:8", "c:4"}},
      {"the task limit stops the filling", {{"a", 8}, {"b", 4}}, 12, 6, 0, nullptr, Hard::SELECT_NOT_NOW, {"a:6"}},
      {"too few slots", {{"a", 2}, {"b", 3}}, 12, 1000, 0, nullptr, Hard::SELECT_NOT_NOW, {"b:3", "a:2"}},
      {"no machine usable: no other fabric helps", {{"a", 2}}, 2, 1000, 0,
       [](Select& f) { f.machines[0]->exclusive_use.increaseReal(1); }, Hard::SELECT_NO_FABRIC, {}},
      {"reservation mode takes the vector map's counts; a machine missing from it has none",
       {{"a", 8}, {"b", 8}}, 4, 1000, 1,
       [](Select& f) { f.s->_vector_map_index[f.machines[1]->index] = 3; }, Hard::SELECT_NOT_NOW, {"b:3"}},
  };
  for (const Case& k : cases) {
    fresh();
    s->stepVars().set_blocking(StepVars::BLOCKING_UNLIMITED);
    // For packing, the node's instances are its tasks and not its machines, so the minimum and
    // maximum are both the total to place.
    node->set_instances(k.tasks, k.tasks);
    s->max_cluster_tasks_virtual = k.limit;
    std::vector<cmMachine*> ms;
    // Falling priorities make the walk follow the row's order whatever the names, so ties are
    // decided by the table.
    float prio = 100.0f;
    for (const auto& [name, slots] : k.machines) ms.push_back(exec(name, slots, prio--));
    usable(0, ms);
    // Runs after exec() because the rows that set it reach into the fixture's machines by
    // position. In the reservation row, b's count of 3 replaces its 8 slots and a counts as having
    // none, so 3 of 4 tasks are placed.
    if (k.set) k.set(*this);
    solution();
    EXPECT_EQ(hard.schedule_by_packing(s, acc, 0, k.mode), k.result) << k.what;
    EXPECT_EQ(run(0), k.runs) << k.what;
    int placed = 0;
    for (const std::string& e : k.runs) placed += std::stoi(e.substr(e.find(':') + 1));
    EXPECT_EQ(acc->taskCount(), placed) << k.what;
    // What was not placed stays in workers: the row with 12 tasks and a limit of 6 ends with 6
    // placed and 6 still waiting.
    EXPECT_EQ(acc->workers, k.tasks - placed) << k.what;
  }
  EXPECT_TRUE(reason("Not enough resources to run all tasks.\n")) << reasons();
}

// Blocking: blocks of the factor, one per machine per sweep; the remainder is one block.
TEST_F(Select, BlockingRows) {
  // With 10 tasks and a factor of 4 there are two full blocks and a remainder of 2. On two
  // machines, a and b get 4 each in one sweep and a then takes the 2, giving 6 and 4. On one
  // machine of 8 slots, two sweeps fill it and the remainder finds no room.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, int>> machines;
    int tasks, factor, limit;
    bool scale_across;
    int result;
    Names runs;
    bool remainder_trace;
  };
  const std::vector<Case> cases = {
      {"blocks spread one per sweep, the remainder block to the first with room", {{"a", 8}, {"b", 8}}, 10, 4, 1000,
       false, Hard::SELECT_DONE, {"a:6", "b:4"}, true},
      {"one machine: two full blocks, no room for the remainder", {{"a", 8}}, 10, 4, 1000, false,
       Hard::SELECT_NOT_NOW, {"a:8"}, false},
      {"the task limit caps every block", {{"a", 8}, {"b", 8}}, 8, 4, 6, false, Hard::SELECT_NOT_NOW, {"a:4"}, false},
      {"a factor that divides the total leaves no remainder", {{"a", 4}, {"b", 4}, {"c", 4}}, 8, 4, 1000, false,
       Hard::SELECT_DONE, {"a:4", "b:4"}, false},
      {"scale-across: no full block fits, the remainder goes to the first machine with room",
       {{"a", 3}, {"b", 3}}, 6, 4, 1000, true, Hard::SELECT_NOT_NOW, {"a:2"}, true},
  };
  for (const Case& k : cases) {
    fresh();
    // The traces are counted per row below, so those of the row before must go first.
    cap.clear();
    s->stepVars().set_blocking(k.factor);
    // Added to the flags already there. In that row, 6 tasks make one block of 4 and a remainder
    // of 2: 3 free slots are too few for the block but enough for the remainder, so a ends with 2.
    if (k.scale_across) s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
    node->set_instances(k.tasks, k.tasks);
    s->max_cluster_tasks_virtual = k.limit;
    std::vector<cmMachine*> ms;
    float prio = 100.0f;
    for (const auto& [name, slots] : k.machines) ms.push_back(exec(name, slots, prio--));
    usable(0, ms);
    solution();
    EXPECT_EQ(hard.schedule_by_blocking(s, acc, 0, Hard::SELECT_FOR_STEP), k.result) << k.what;
    EXPECT_EQ(run(0), k.runs) << k.what;
    // The trace appears only when the remainder block finds a machine, not merely when there is a
    // remainder: the one-machine row has 2 tasks over and expects none.
    EXPECT_EQ(cap.count_containing("Assigning remainder block") > 0, k.remainder_trace) << k.what;
  }
}

// Alike machines of a group share the first member's check; a pending member, a group
// founded again under another id, and a shared step check every machine themselves.
TEST_F(Select, GroupSamples) {
  struct Case {
    const char* what;
    int sharing;
    bool pending_b;
    Names runs;
    bool windows = false;   // the step asks for adapter windows
  };
  // b cannot serve the class: only a sample taken from a can take it.
  const std::vector<Case> cases = {
      {"not shared: b takes a's outcome unchecked", Step::NOT_SHARED, false, {"a", "b"}},
      {"b pending in the group: b is checked itself", Step::NOT_SHARED, true, {"a"}},
      {"a shared step checks every machine", Step::SHARED, false, {"a"}},
      {"the windows a check finds are the machine's: every machine is checked", Step::NOT_SHARED, false, {"a"}, true},
  };
  for (const Case& k : cases) {
    fresh();
    s->_sharing = k.sharing;
    cmMachine* a = exec("a");
    cmMachine* b = exec("b");
    RunClassRec* rc = runclass(b);
    // b loses the class the step needs, so its own check must fail; b in the run list therefore
    // proves that a's sample was used. The record is taken off the path before it is deleted, so
    // the path keeps no pointer to it.
    b->runclasspath.remove(const_cast<char*>("batch"));
    delete rc;
    cmMachineGroup* g = group({a, b});
    // Set once b is a member. While it is pending, b may not answer with the group's sample, and
    // its own check refuses it.
    if (k.pending_b) g->setPending(b);
    if (k.windows) {
      adapter_req("sn_single", 0, 1);
      // Both machines have enough windows, so only the missing class keeps b out: windows belong
      // to one machine and cannot be taken over from a's sample.
      switch_adapter(a, "sn0", "sn_single", 4);
      switch_adapter(b, "sn0", "sn_single", 4);
    }
    // The second machine is optional, so a alone is enough. The rows differ in the run list, and
    // the result is not compared.
    node->set_instances(1, 2);
    usable(0, {a, b});
    solution();
    hard.schedule_by_nodes(s, acc, 0, Hard::SELECT_FOR_STEP);
    EXPECT_EQ(run(0), k.runs) << k.what;
    // The samples go with the call: the group holds only the test's and the members' references.
    EXPECT_EQ(g->display_ref(), 3) << k.what;
  }
  // A sample belongs to the group under the id it had.
  fresh();
  cmMachine* a = exec("a");
  cmMachineGroup* g = group({a});
  // A local object, so its references to the group and the allocation are released at the end of
  // the test, before TearDown() takes the group apart.
  GroupSamples samples("save", "release", "select");
  cmMachineGroup* found = nullptr;
  int32_t id = -1;
  s->_sharing = Step::NOT_SHARED;
  // Fills in both the group and the id it has now; save() and pick() need the pair, since the
  // group pointer alone does not identify a sample.
  ASSERT_TRUE(samples.usable(s, a, found, id));
  EXPECT_EQ(found, g);
  Machine_Allocation* alloc = newMachineAllocation(a, "test");
  samples.save(g, id, 0, 0, alloc, 4);
  // Saved with another outcome and slot count, so the checks below can tell which save was kept: 0
  // and 4 from the first, not -1 and 1.
  samples.save(g, id, 0, -1, alloc, 1);   // the first save stands
  alloc->rel_ref("test");
  ASSERT_NE(samples.pick(g, id, 0), nullptr);
  EXPECT_EQ(samples.pick(g, id, 0)->rc, 0);
  EXPECT_EQ(samples.pick(g, id, 0)->slots, 4);
  // A sample answers only for its own node number and its own id: node 1 was never saved, and id +
  // 1 stands for the same group founded again.
  EXPECT_EQ(samples.pick(g, id, 1), nullptr);
  EXPECT_EQ(samples.pick(g, id + 1, 0), nullptr);
  // A running step makes the machine unfit to give or take a sample.
  a->steps_running.increaseReal(1);
  EXPECT_FALSE(samples.usable(s, a, found, id));
}

}  // namespace
