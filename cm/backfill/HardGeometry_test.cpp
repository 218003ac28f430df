// The step scheduling entry, the host-list and the task-geometry selections of the backfill
// scheduler on small hand-built clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulerTestSupport.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/ReservationIndex.h"
#include "cm/model/cmJob.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "model/StepVars.h"
#include "model/VtResource.h"
#include "model/VtSwitchAdapter.h"

namespace {

using sched_test::SchedulerFixture;

class HardGeometry : public SchedulerFixture {
 public:
  void SetUp() override {
    start();
    hard = std::make_unique<Hard>();
    // What the pass initialisation and the vector map would have found: machines and
    // initiators of the class to spare, and no bound on the step's tasks.
    cls->numMachAvail.setReal(16);
    cls->numInitAvail.setReal(64);
    s->max_cluster_tasks = 1000;
    cap.printer()->set_flags(cap.printer()->flags() | D_NEGOTIATE | D_AFFINITY);
  }
  void TearDown() override {
    for (cmMachine* m : filed) {
      c->serverpath.dequeue(m);
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(m);
      Machine::MachineSync.v();
    }
    filed.clear();
    hard.reset();
    virtual_spaces()->reset(0);
    VtSwitchAdapter::_use_fabric_global = 0;
    SchedulerFixture::TearDown();
  }

  // A machine in the machine directory that can take the class; on the server path
  // unless told otherwise.
  cmMachine* filed_machine(const char* name, bool on_serverpath = true, const char* mode = "general") {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 4.0";
    p->_max_starters = 4;
    p->_machine_mode = mode;
    m->set_runpolicy(p);
    m->max_starters = 4;
    m->set_disk(1000);
    RunClassRec* rc = new RunClassRec(cls.get());
    rc->max_count = 4;
    m->runclasspath.insert(rc, cls->name);
    if (on_serverpath) {
      c->serverpath.enqueue(m);
      m->set_flag(cmMachine::ON_SERVERPATH);
    }
    machines.push_back(m);   // the directory's look-up reference, released by the fixture
    filed.push_back(m);
    return m;
  }
  // The step's nodes: the fixture's first one, then more to `count` (tasks per machine
  // given per node, 1 by default).
  void nodes(int count, std::vector<int> initiators = {}) {
    for (int i = 1; i < count; ++i) s->addNode(new Node());
    int i = 0;
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* n = s->nodes().list().next(cur)) {
      n->set_index(i);
      n->set_initiatorCount(i < static_cast<int>(initiators.size()) ? initiators[i] : 1);
      ++i;
    }
  }
  Node* nodeAt(int n) {
    int i = 0;
    ContextList<Node>::cursor_t cur = nullptr;
    while (Node* node = s->nodes().list().next(cur))
      if (i++ == n) return node;
    return nullptr;
  }
  // A task geometry of one group per node; the rows follow the node ordering given.
  void geometry(std::vector<int> ordering) {
    std::string text = "{";
    for (size_t i = 0; i < ordering.size(); ++i) text += "(" + std::to_string(i) + ")";
    s->set_taskGeometry(string((text + "}").c_str()));
    s->_node_order.resize(0);
    for (int r : ordering) s->_node_order.insert(r);
  }
  // The machine may serve the task-geometry step from row first_row on.
  void qualify(cmMachine* m, int first_row) {
    if (s->step_vector.size() == 0) s->step_vector.insert(new BitVector(0));
    s->step_vector[0]->set(m->index);
    while (s->node_qualified.size() <= m->index) s->node_qualified.insert(-1);
    s->node_qualified[m->index] = first_row;
  }
  Accumulator* solution(int nodes) {
    Accumulator* acc = new Accumulator(nodes);
    acc->get_ref("test");
    acc->makeCheckState(nodes, hard->NumberOfBits);
    held.push_back(acc);
    return acc;
  }
  static std::vector<std::string> names(UiList<Machine_Allocation>& list) {
    std::vector<std::string> out;
    UiList<Machine_Allocation>::cursor_t cur = nullptr;
    while (Machine_Allocation* a = list.next(cur)) out.push_back(a->machine->name().c_str());
    return out;
  }
  static std::vector<std::string> slotNames(Slot* head) {
    std::vector<std::string> out;
    for (Slot* sl = head; sl; sl = sl->next) out.push_back(sl->machine->name().c_str());
    return out;
  }
  // The fabrics of the attempts of the calls so far, in order ("10[0]").
  std::vector<std::string> attempts() {
    std::vector<std::string> out;
    for (const std::string& l : cap.snapshot()) {
      unsigned long long f = 0;
      int i = 0;
      char step[64];
      if (sscanf(l.c_str(), "Attempting fabric number %llu [%d] for step %63s", &f, &i, step) == 3)
        out.push_back(std::to_string(f) + "[" + std::to_string(i) + "]");
    }
    return out;
  }
  void release_solutions() {
    for (Accumulator* a : held) a->rel_ref("test");
    held.clear();
  }

  std::unique_ptr<Hard> hard;
  std::vector<cmMachine*> filed;
  std::vector<Accumulator*> held;
};

// ---- rows of a task-geometry step ----

// A machine offered at row seq lands in the first row from seq on that had no candidate;
// each row keeps at most seq + 2 - top_row candidates; the master's row takes none.
TEST_F(HardGeometry, SecondaryCandidatesFillRowsInTurn) {
  nodes(4);
  geometry({0, 1, 2, 3});
  Accumulator* acc = solution(4);
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  Machine_Allocation* ma = newMachineAllocation(a, "test");
  Machine_Allocation* mb = newMachineAllocation(b, "test");
  EXPECT_EQ(hard->process_secondary_nodes(s, acc, ma, 1, 1), 0);
  EXPECT_EQ(hard->process_secondary_nodes(s, acc, mb, 0, 1), 0);
  EXPECT_EQ(slotNames(acc->slots(1)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slotNames(acc->slots(2)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(acc->slot_count(1), 2);
  EXPECT_EQ(acc->slots(3), nullptr);

  // Row 3 with the top row at 1: bound 3, so four candidates stay.
  acc->top_row = 1;
  for (const char* n : {"c", "d", "e", "f", "g"}) {
    Machine_Allocation* m = newMachineAllocation(machine(n), "test");
    hard->process_secondary_nodes(s, acc, m, 1, 3);
    m->rel_ref("test");
  }
  EXPECT_EQ(slotNames(acc->slots(3)), (std::vector<std::string>{"c", "d", "e", "f"}));
  EXPECT_EQ(acc->slot_count(3), 4);

  // With a master, row 0 (node 0) is passed over.
  cls->class_flags |= ClassRec::NEEDS_MASTER;
  Accumulator* master = solution(4);
  hard->process_secondary_nodes(s, master, ma, 1, 0);
  EXPECT_EQ(master->slots(0), nullptr);
  EXPECT_EQ(slotNames(master->slots(1)), (std::vector<std::string>{"a"}));
  cls->class_flags &= ~ClassRec::NEEDS_MASTER;
  ma->rel_ref("test");
  mb->rel_ref("test");
  release_solutions();
}

// The top row and the rows below it are filled from their first candidates while they
// last; with preferences a candidate that does not match is parked with its row instead.
TEST_F(HardGeometry, TopRowMovesDownThroughCandidates) {
  nodes(4, {1, 2, 1, 1});
  geometry({0, 1, 2, 3});
  Accumulator* acc = solution(4);
  for (auto [name, seq] : std::vector<std::pair<const char*, int>>{{"a", 1}, {"b", 2}}) {
    Machine_Allocation* m = newMachineAllocation(machine(name), "test");
    hard->process_secondary_nodes(s, acc, m, 1, seq);
    m->rel_ref("test");
  }
  acc->top_row = 1;
  acc->workers = 3;
  int nodes_to_go = 3;
  EXPECT_EQ(hard->move_top_row_down(s, acc, nodes_to_go), 0);   // row 3 has no candidate
  EXPECT_EQ(names(acc->runlist(1)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(names(acc->runlist(2)), (std::vector<std::string>{"b"}));
  EXPECT_EQ(acc->top_row, 3);
  EXPECT_EQ(nodes_to_go, 1);
  EXPECT_EQ(acc->taskCount(), 3);
  EXPECT_EQ(acc->workers, 1);

  Machine_Allocation* d = newMachineAllocation(machine("d"), "test");
  hard->process_secondary_nodes(s, acc, d, 1, 3);
  d->rel_ref("test");
  EXPECT_EQ(hard->move_top_row_down(s, acc, nodes_to_go), 1);   // complete
  EXPECT_EQ(names(acc->runlist(3)), (std::vector<std::string>{"d"}));

  // Preferences: the first candidate does not match and is parked at its row.
  nodeAt(0)->set_preferences(string("Memory > 1"));
  Accumulator* pref = solution(4);
  Machine_Allocation* e = newMachineAllocation(machine("e"), "test");
  hard->process_secondary_nodes(s, pref, e, 0, 1);
  pref->top_row = 1;
  int to_go = 3;
  EXPECT_EQ(hard->move_top_row_down(s, pref, to_go), 0);
  EXPECT_EQ(names(pref->non_pref_list(0)), (std::vector<std::string>{"e"}));
  EXPECT_EQ(pref->runCount(1), 0);
  EXPECT_EQ(pref->top_row, 1);
  ASSERT_GT(pref->machine_row().size(), e->machine->index);
  EXPECT_EQ(pref->machine_row()[e->machine->index], 1);
  e->rel_ref("test");
  release_solutions();
}

// The rows still short are filled from their candidates, then from the parked machines
// parked at or before the row; a row left short ends the filling with -1.
TEST_F(HardGeometry, RemainingRowsFromCandidatesAndParked) {
  struct Case {
    const char* what;
    int parked_row;   // the row the parked machine was set aside at
    int result;
    std::vector<std::string> row2;
  } cases[] = {
      {"parked at the row itself", 2, 0, {"p"}},
      {"parked at an earlier row", 1, 0, {"p"}},
      {"parked only at a later row", 3, -1, {}},
  };
  nodes(3);
  geometry({0, 1, 2});
  cmMachine* a = machine("a");
  cmMachine* b = machine("b");
  cmMachine* p = machine("p");
  for (const Case& k : cases) {
    Accumulator* acc = solution(3);
    Machine_Allocation* ma = newMachineAllocation(a, "test");
    acc->addRun(0, ma);
    ma->rel_ref("test");
    Machine_Allocation* mb = newMachineAllocation(b, "test");
    hard->process_secondary_nodes(s, acc, mb, 1, 1);
    mb->rel_ref("test");
    Machine_Allocation* mp = newMachineAllocation(p, "test");
    acc->addNonPreferred(0, mp);
    mp->rel_ref("test");
    while (acc->machine_row().size() <= p->index) acc->machine_row().insert(-1);
    acc->machine_row()[p->index] = k.parked_row;
    acc->workers = 2;

    EXPECT_EQ(hard->preference_nodes_for_tg(s, acc), k.result) << k.what;
    EXPECT_EQ(names(acc->runlist(1)), (std::vector<std::string>{"b"})) << k.what;
    EXPECT_EQ(names(acc->runlist(2)), k.row2) << k.what;
    EXPECT_EQ(acc->nonPreferredCount(0), k.result == 0 ? 0 : 1) << k.what;
  }
  release_solutions();
}

// A machine tested for a later row is marked reusable for that row's node, the node that
// reuse_check and the fabric test read, and becomes its candidate.
TEST_F(HardGeometry, CheckAllNodesMarksTheNodeTested) {
  nodes(2, {2, 1});
  geometry({0, 1});
  cmMachine* m = machine("m");
  qualify(m, 1);
  Accumulator* acc = solution(2);
  acc->workers = 2;
  int nodes_to_go = 2;
  EXPECT_EQ(hard->check_all_nodes(s, acc, m, nodes_to_go, Hard::SELECT_FOR_STEP), 0);
  EXPECT_TRUE(acc->reusable(1)->test(m->index));
  EXPECT_FALSE(acc->reusable(0)->test(m->index));
  EXPECT_TRUE(acc->checkHistory(1)->test(m->index));
  EXPECT_EQ(slotNames(acc->slots(1)), (std::vector<std::string>{"m"}));
  EXPECT_EQ(nodes_to_go, 2);
  // Asked again for the same row, the machine is known: no second candidate.
  EXPECT_EQ(hard->reuse_check(s, acc, 1, m), 1);
  release_solutions();
}

// The walk: machines met before the top row's machine are kept as candidates of their
// rows and fill them when the top row moves down; a complete solution gives 0.
TEST_F(HardGeometry, TaskGeometryWalkKeepsEarlyCandidates) {
  nodes(3, {1, 2, 3});   // ordering by tasks per machine: node 2, node 1, node 0
  geometry({2, 1, 0});
  qualify(filed_machine("ha"), 2);
  qualify(filed_machine("hb"), 1);
  qualify(filed_machine("hc"), 0);
  Accumulator* acc = solution(3);
  EXPECT_EQ(hard->schedule_by_task_geometry(s, acc, 0, Hard::SELECT_FOR_STEP), Hard::SELECT_DONE) << reasons();
  EXPECT_EQ(names(acc->runlist(2)), (std::vector<std::string>{"hc"}));
  EXPECT_EQ(names(acc->runlist(1)), (std::vector<std::string>{"hb"}));
  EXPECT_EQ(names(acc->runlist(0)), (std::vector<std::string>{"ha"}));
  EXPECT_EQ(acc->taskCount(), 6);
  EXPECT_EQ(acc->top_row, 3);

  // Without the machine for the top row the walk fails; the nodes with their reusable
  // machines still ask for another fabric only when each has enough of them.
  s->step_vector[0]->clear(filed[2]->index);
  Accumulator* short_acc = solution(3);
  EXPECT_EQ(hard->schedule_by_task_geometry(s, short_acc, 0, Hard::SELECT_FOR_STEP), Hard::SELECT_NO_FABRIC);
  EXPECT_EQ(short_acc->runCount(2), 0);
  release_solutions();
}

// ---- host list ----

TEST_F(HardGeometry, HostListRows) {
  struct Case {
    const char* what;
    std::vector<const char*> hosts;
    int result;
    std::vector<std::vector<std::string>> runlists;
    const char* reason;
  } cases[] = {
      {"each node on its machine", {"h1", "h2"}, 0, {{"h1"}, {"h2"}}, nullptr},
      {"a machine the cluster does not know; later nodes are not placed",
       {"nosuch", "h2"},
       -1,
       {{}, {}},
       "Machine nosuch in hostlist is not in the cluster.\n"},
      {"a machine off the server path", {"h1", "h3"}, -1, {{"h1"}, {}}, "Machine h3 in hostlist is unavailable.\n"},
      {"a batch step on an interactive machine",
       {"h4", "h1"},
       -1,
       {{}, {}},
       "Batch step h.1.0 cannot run on machine h4, machine mode is interactive\n"},
  };
  nodes(2);
  filed_machine("h1");
  filed_machine("h2");
  filed_machine("h3", false);
  filed_machine("h4", true, "interactive");
  for (const Case& k : cases) {
    SchedulingReasons::clear();
    s->clearHostList();
    int i = 0;
    for (const char* h : k.hosts) {
      s->addHostList(string(h));
      nodeAt(i)->set_hostListIndex(i);
      ++i;
    }
    Accumulator* acc = solution(2);
    EXPECT_EQ(hard->schedule_by_hostlist(s, acc, 0, Hard::SELECT_FOR_STEP), k.result) << k.what;
    for (int n = 0; n < 2; ++n) EXPECT_EQ(names(acc->runlist(n)), k.runlists[n]) << k.what << " node " << n;
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
  }
  release_solutions();
}

// Floating resources the cluster cannot give end the host-list selection before any
// machine is looked at.
TEST_F(HardGeometry, HostListFloatingResourcesShort) {
  filed_machine("h1");
  s->addHostList(string("h1"));
  node->set_hostListIndex(0);
  VtClusterResources::configure({{"licenses", 1}});
  node->resourceReqs().add(new VtResource(string("licenses"), 2));
  Accumulator* acc = solution(1);
  EXPECT_EQ(hard->schedule_by_hostlist(s, acc, 0, Hard::SELECT_FOR_STEP), Hard::SELECT_NO_FABRIC);
  EXPECT_TRUE(reason("Floating consumable resources are not sufficient.\n")) << reasons();
  EXPECT_EQ(acc->runCount(0), 0);
  EXPECT_EQ(cap.count_containing("schedule_by_hostlist:host list index"), 0);
  release_solutions();
}

// ---- the scheduling entry ----

// The first attempt of successive calls takes the network ids in turn, starting at the
// second; an attempt that finds only the adapters of its fabric missing goes on with the
// next ids, inheriting what was checked.
TEST_F(HardGeometry, FabricRotation) {
  SimpleVector<uint64_t> ids(0, 5);
  for (uint64_t id : {10, 20, 30}) ids.insert(id);
  hard->setNetworkIds(ids);
  adapter_req("sn_single", 0, 1);
  s->addHostList(string("nosuch"));
  node->set_hostListIndex(0);
  for (int call = 0; call < 4; ++call) EXPECT_EQ(hard->do_schedule_step(s, Hard::SELECT_FOR_STEP), nullptr);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"20[0]", "30[0]", "10[0]", "20[0]"}));

  // A task-geometry step on a machine without adapters: every fabric is tried.
  cap.clear();
  s->clearHostList();
  geometry({0});
  qualify(filed_machine("t1"), 0);
  EXPECT_EQ(hard->do_schedule_step(s, Hard::SELECT_FOR_STEP), nullptr);
  EXPECT_EQ(attempts(), (std::vector<std::string>{"30[0]", "10[1]", "20[2]"}));
  EXPECT_EQ(cap.count_containing("inherit machine resource check state: unusable"), 2);
}

// Two machines on different networks, the one on network 10 first in the walk: each call
// places the step on the machine of the fabric it chose; once the call is done the adapter
// checks serve any network again. With no free window on network 20, that attempt finds
// only adapters missing and the next fabric places the step.
TEST_F(HardGeometry, StepGoesToTheMachineOfTheChosenFabric) {
  SimpleVector<uint64_t> ids(0, 5);
  for (uint64_t id : {10, 20}) ids.insert(id);
  hard->setNetworkIds(ids);
  adapter_req("sn_single", 0, 1);
  cmMachine* a = filed_machine("a");
  cmMachine* b = filed_machine("b");
  switch_adapter(a, "sn0", "sn_single", 4)->setNetworkId(10);
  VtSwitchAdapter* on_20 = switch_adapter(b, "sn0", "sn_single", 4);
  on_20->setNetworkId(20);
  qualify(a, 0);
  qualify(b, 0);
  struct Row {
    const char* what;
    int windows_used_on_20;
    std::vector<std::string> attempts;
    const char* placed;
    uint64_t fabric;
  } rows[] = {
      {"first call: fabric 20", 0, {"20[0]"}, "b", 20},
      {"second call: fabric 10", 0, {"10[0]"}, "a", 10},
      {"fabric 20 without windows: on to 10", 4, {"20[0]", "10[1]"}, "a", 10},
  };
  for (const Row& r : rows) {
    cap.clear();
    on_20->windowIds().useWindows(r.windows_used_on_20);
    Accumulator* acc = hard->do_schedule_step(s, Hard::SELECT_FOR_STEP);
    EXPECT_EQ(VtSwitchAdapter::_use_fabric_global, 0u) << r.what;
    EXPECT_EQ(attempts(), r.attempts) << r.what;
    ASSERT_NE(acc, nullptr) << r.what << ": " << reasons();
    EXPECT_EQ(names(acc->runlist(0)), std::vector<std::string>{r.placed}) << r.what;
    EXPECT_EQ(acc->fabric, r.fabric) << r.what;
    acc->rel_ref("start do_schedule_step");
  }
}

// The network ids are the machines' switch networks, each once in ascending order,
// gathered again when the machine domain has changed.
TEST_F(HardGeometry, NetworkIdsFromTheMachines) {
  switch_adapter(machine("a"), "sn0", "sn_single", 4)->setNetworkId(30);
  cmMachine* b = machine("b");
  switch_adapter(b, "sn0", "sn_single", 4)->setNetworkId(10);
  switch_adapter(b, "sn1", "sn_single", 4)->setNetworkId(30);
  plain_adapter(b, "en0", "ethernet");
  hard->refreshNetworkIds();
  SimpleVector<uint64_t> ids = hard->networkIds();
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(ids[0], 10u);
  EXPECT_EQ(ids[1], 30u);

  switch_adapter(machine("c"), "sn0", "sn_single", 4)->setNetworkId(20);
  hard->change_time += 100;   // a machine changed since
  adapter_req("sn_single", 0, 1);
  Accumulator* acc = hard->do_schedule_step(s, Hard::SELECT_FOR_STEP);
  if (acc) acc->rel_ref("start do_schedule_step");
  EXPECT_EQ(hard->networkIds().size(), 3);
  EXPECT_EQ(cap.count_containing("schedule_step:: num_fabrics = 3."), 1);
}

// How many fabrics a step tries, and what a step needing one is told when there is none.
TEST_F(HardGeometry, FabricCount) {
  struct Case {
    const char* what;
    const char* adapter;   // null: no adapter requirement
    std::vector<uint64_t> ids;
    std::vector<std::string> attempts;
    const char* reason;
  } cases[] = {
      {"sn_all: one attempt, on the first id", "sn_all", {10, 20, 30}, {"10[0]"}, nullptr},
      {"no adapter requirement: the first id", nullptr, {10, 20, 30}, {"10[0]"}, nullptr},
      {"no network ids and no requirement: fabric 0", nullptr, {}, {"0[0]"}, nullptr},
      {"a switch network needed and none there",
       "sn_single",
       {},
       {},
       "The cluster has no switch network for the adapter requirements of step h.1.0.\n"},
  };
  filed_machine("t1");
  geometry({0});
  for (const Case& k : cases) {
    SchedulingReasons::clear();
    cap.clear();
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    s->adapterReqs().destroy(cur);
    if (k.adapter) adapter_req(k.adapter, 0, 1);
    SimpleVector<uint64_t> ids(0, 5);
    for (uint64_t id : k.ids) ids.insert(id);
    hard->setNetworkIds(ids);
    hard->fabric_rotation = 0;
    Accumulator* acc = hard->do_schedule_step(s, Hard::SELECT_FOR_STEP);
    if (acc) acc->rel_ref("start do_schedule_step");
    EXPECT_EQ(attempts(), k.attempts) << k.what;
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
  }
}

// Refusals before any machine is looked at.
TEST_F(HardGeometry, StepWideRefusals) {
  struct Case {
    const char* what;
    std::function<void(HardGeometry&)> set;
    bool solution;
    const char* reason;
  } cases[] = {
      // A preempted step is given only its resumption test on what it holds (here nothing).
      {"a preempted step that fits may resume", [](HardGeometry& f) { f.s->set_state(Step::PREEMPTED); }, true,
       nullptr},
      {"not_shared with fewer idle machines than nodes",
       [](HardGeometry& f) {
         f.s->_sharing = Step::NOT_SHARED;
         f.hard->idle_machines.setReal(1);
       },
       false,
       "Not enough idle machines to start step h.1.0 which specified \"node_usage = not_shared\", available = 1, "
       "needed = 2\n"},
      {"not_shared scale-across step goes on to the machines",
       [](HardGeometry& f) {
         f.s->_sharing = Step::NOT_SHARED;
         f.hard->idle_machines.setReal(1);
         f.s->stepVars().set_flags(f.s->stepVars().flags() | StepVars::SCALE_ACROSS);
       },
       true, nullptr},
      {"not_shared with enough idle machines",
       [](HardGeometry& f) {
         f.s->_sharing = Step::NOT_SHARED;
         f.hard->idle_machines.setReal(2);
       },
       true, nullptr},
  };
  nodes(2);
  geometry({0, 1});
  qualify(filed_machine("t1"), 0);
  qualify(filed_machine("t2"), 0);
  for (const Case& k : cases) {
    SchedulingReasons::clear();
    s->set_state(Step::IDLE);
    s->_sharing = 0;
    s->stepVars().set_flags(0);
    hard->idle_machines.setReal(0);
    k.set(*this);
    Accumulator* acc = hard->do_schedule_step(s, Hard::SELECT_FOR_STEP);
    EXPECT_EQ(acc != nullptr, k.solution) << k.what << ": " << reasons();
    if (acc) acc->rel_ref("start do_schedule_step");
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
  }
}

// A coscheduled set is searched member by member; one member without machines fails the
// whole set with the set's reason alone and no solution kept, and each member's
// assignment is undone either way.
TEST_F(HardGeometry, CoscheduledSet) {
  struct Case {
    const char* what;
    const char* third_host;
    std::vector<std::string> chain;   // the first machine of each solution of the chain
  } cases[] = {
      {"every member placed", "h3", {"h1", "h2", "h3"}},
      {"the third member fails", "nosuch", {}},
  };
  for (const char* h : {"h1", "h2", "h3"}) filed_machine(h);
  for (const Case& k : cases) {
    SchedulingReasons::clear();
    cap.clear();
    cmJob* job = new cmJob();
    job->get_ref("test");
    std::vector<cmStep*> members{s};
    for (const char* id : {"h.1.1", "h.1.2"}) {
      cmStep* m = new cmStep();
      m->get_ref("test");
      m->set_id(string(id));
      m->stepVars().set_step_class("batch");
      m->stepVars().set_wallClock(3600, 3600);
      m->_class_rec = cls.get();
      m->max_cluster_tasks = 1000;
      m->addNode(new Node());
      members.push_back(m);
    }
    const char* hosts[] = {"h1", "h2", k.third_host};
    for (size_t i = 0; i < members.size(); ++i) {
      cmStep* m = members[i];
      m->stepVars().set_flags(StepVars::COSCHEDULE);
      m->clearHostList();
      m->addHostList(string(hosts[i]));
      ContextList<Node>::cursor_t nc = nullptr;
      m->nodes().list().next(nc)->set_hostListIndex(0);
      job->addStep(m);
    }
    // A reason of an earlier member's search that the set's reason replaces.
    SchedulingReasons::add(string("an earlier reason\n"));

    s->stepLock().pr_promote();
    Accumulator* head = hard->schedule_step(s, Hard::SELECT_FOR_STEP);
    s->stepLock().v();

    std::vector<std::string> chain;
    for (Accumulator* a = head; a; a = a->next())
      chain.push_back(a->runCount(0) > 0 ? names(a->runlist(0))[0] : "");
    EXPECT_EQ(chain, k.chain) << k.what;
    if (k.chain.empty()) {
      ASSERT_EQ(SchedulingReasons::reasons.size(), 1) << reasons();
      EXPECT_STREQ(SchedulingReasons::reasons[0].c_str(),
                   "Not enough resources to start all job steps in the set of coscheduled job steps.\n");
    }
    EXPECT_EQ(cap.count_containing("schedule_step: looking at coschedule step"), 3) << k.what;
    for (cmStep* m : members) EXPECT_EQ(m->machineCount(), 0) << k.what << " " << m->id().c_str();
    if (head) head->rel_ref("start do_schedule_step");

    JobStepList::cursor_t jc = nullptr;
    job->steps().destroy(jc);
    job->rel_ref("test");
    for (size_t i = 1; i < members.size(); ++i) {
      members[i]->_class_rec = nullptr;
      members[i]->rel_ref("test");
    }
  }
}

// The routine follows the step's shape: blocking first, then the host list, then the task
// geometry.
TEST_F(HardGeometry, RoutineByShape) {
  struct Case {
    const char* what;
    int32_t blocking;
    bool hosts;
    bool geometry;
    const char* routine;
  } cases[] = {
      {"blocking 1 with a host list packs", StepVars::BLOCKING_UNLIMITED, true, false, "schedule_by_packing"},
      {"a blocking factor", 4, false, true, "schedule_by_blocking"},
      {"a host list before a task geometry", StepVars::BLOCKING_NONE, true, true, "schedule_by_hostlist"},
      {"a task geometry", StepVars::BLOCKING_NONE, false, true, "schedule_by_task_geometry"},
      {"nodes", StepVars::BLOCKING_NONE, false, false, "schedule_by_nodes"},
  };
  filed_machine("h1");
  for (const Case& k : cases) {
    cap.clear();
    s->stepVars().set_blocking(k.blocking);
    s->clearHostList();
    if (k.hosts) {
      s->addHostList(string("h1"));
      node->set_hostListIndex(0);
    }
    s->set_taskGeometry(string(k.geometry ? "{(0)}" : ""));
    Accumulator* acc = hard->do_schedule_step(s, Hard::SELECT_FOR_STEP);
    if (acc) acc->rel_ref("start do_schedule_step");
    EXPECT_EQ(cap.count_containing(std::string(": ") + k.routine + " returns"), 1) << k.what;
  }
}

// A step firmly bound to an active reservation is placed only on the reservation's machines,
// by nodes and by host list; a softly bound or unbound step may use any machine.
TEST_F(HardGeometry, AFirmlyBoundStepStaysInsideItsReservation) {
  cmMachine* inside = filed_machine("rin");
  cmMachine* outside = filed_machine("rout");
  installReservationIndex(cmReservationIndexInstance());
  cmReservation* r = new cmReservation("sched1.4.r");
  r->get_ref("test");
  r->state = cmReservation::ACTIVE;
  r->reservation_bitmap.set(inside->index);
  reservation_paths()->add(r, true);
  s->step_vector.insert(new BitVector(0));
  s->step_vector[0]->set(inside->index);
  s->step_vector[0]->set(outside->index);
  s->max_cluster_tasks_virtual = 1000;

  struct Case {
    const char* what;
    int32_t method;
    const char* host;   // null: by nodes, two machines wanted
    std::vector<std::string> placed;
    const char* reason;
  } cases[] = {
      {"firm, by nodes", Step::BIND_FIRM, nullptr, {"rin"}, "Machine rout is not in reservation sched1.4.r.\n"},
      {"soft, by nodes", Step::BIND_SOFT, nullptr, {"rin", "rout"}, nullptr},
      {"unbound, by nodes", Step::BIND_NONE, nullptr, {"rin", "rout"}, nullptr},
      {"firm, a host list inside", Step::BIND_FIRM, "rin", {"rin"}, nullptr},
      {"firm, a host list outside", Step::BIND_FIRM, "rout", {}, "Machine rout in hostlist is not in reservation sched1.4.r.\n"},
      {"soft, a host list outside", Step::BIND_SOFT, "rout", {"rout"}, nullptr},
  };
  for (const Case& k : cases) {
    SchedulingReasons::clear();
    s->set_reservationIds(string(k.method ? "sched1.4.r" : ""), string(""));
    s->set_reservationBindingMethod(k.method);
    s->clearHostList();
    Accumulator* acc = solution(1);
    if (k.host) {
      node->set_instances(1, 1);
      s->addHostList(string(k.host));
      node->set_hostListIndex(0);
      hard->schedule_by_hostlist(s, acc, 0, Hard::SELECT_FOR_STEP);
    } else {
      node->set_instances(2, 2);
      hard->schedule_by_nodes(s, acc, 0, Hard::SELECT_FOR_STEP);
    }
    std::vector<std::string> got = names(acc->runlist(0));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, k.placed) << k.what;
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
  }
  release_solutions();

  // The step's binding decides whether it must end within the reservation's window.
  s->stepVars().set_wallClock(600, 600);
  r->start_time = virtual_spaces()->time(0);
  const int64_t run = s->expectedWallClockRemaining();
  struct End {
    const char* what;
    int32_t method;
    int64_t duration;
    bool fits;
  } ends[] = {
      {"firm, ends after the reservation", Step::BIND_FIRM, run - 1, false},
      {"firm, ends with the reservation", Step::BIND_FIRM, run, true},
      {"soft, ends after the reservation", Step::BIND_SOFT, run - 1, true},
  };
  for (const End& k : ends) {
    SchedulingReasons::clear();
    r->duration = k.duration;
    s->set_reservationIds(string("sched1.4.r"), string(""));
    s->set_reservationBindingMethod(k.method);
    EXPECT_EQ(hard->stepWCLLessThanReservationDuration(s, 0), k.fits) << k.what;
    EXPECT_EQ(reason("Step end time is beyond its reservation's end time.\n"), !k.fits) << k.what;
  }
  s->set_reservationIds(string(""), string(""));
  s->set_reservationBindingMethod(Step::BIND_NONE);
  reservation_paths()->clear();
  r->rel_ref("test");
  installReservationIndex(nullptr);
}

}  // namespace
