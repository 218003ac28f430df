// Virtual assignment of a solution into its step on small hand-built clusters: machines in
// solution order, instances and tasks per machine (the node's initiatorCount), CPU and
// network usages; assignment, the tracker's claim and its return, and unassignment leave
// every counter as it was; coscheduled steps take the chain's solutions in order; the two
// checks before the start order.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/AffinityTestMachine.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "model/AdapterReq.h"
#include "model/CpuUsage.h"
#include "model/StepVars.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"

// Stand-ins for the pieces of the backfill model these tests do not exercise, so that they
// link without them; where the model's own definitions are linked, those are used. With V0
// alone (as in every test here) the last interfering space of any step is V0, and no
// allocation is listed.
__attribute__((weak)) int Hard::computeLastInterferingVirtualSpace(cmStep*) { return 0; }
__attribute__((weak)) ResourceAllocationList& ResourceAllocationList::instance() {
  static ResourceAllocationList* const list = new ResourceAllocationList();
  return *list;
}

namespace {

using tracker_test::Counters;
using tracker_test::NodeSpec;
using PRT = PreemptResourcesTracker;

// A machine's share of a solution: its machine, its tasks (instances) and CPU usages.
struct Share {
  const char* machine;
  int tasks;
  std::vector<std::vector<int>> cpus;   // one CPU set per usage
};

class Assign : public tracker_test::TrackerFixture {
 protected:
  // The backfill scheduler is the central manager's scheduler object.
  std::unique_ptr<cmModel> make() override {
    auto m = std::make_unique<cmDispatch>();
    m->scheduler = new Hard();
    return m;
  }
  void TearDown() override {
    for (Accumulator* a : solutions) a->rel_ref("test");
    solutions.clear();
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
  }
  // A solution of the given shares per node, held by the test.
  Accumulator* solution(const std::vector<std::vector<Share>>& nodes, uint64_t fabric = 0) {
    Accumulator* acc = new Accumulator(static_cast<int>(nodes.size()));
    acc->get_ref("test");
    acc->fabric = fabric;
    for (size_t i = 0; i < nodes.size(); ++i) {
      for (const Share& sh : nodes[i]) {
        Machine_Allocation* a = new Machine_Allocation();
        a->get_ref("test");
        a->machine = machine(sh.machine);
        a->num_tasks = sh.tasks;
        for (const auto& set : sh.cpus) {
          BitArray b(8);
          for (int cpu : set) b.set(cpu);
          CpuUsage* u = new CpuUsage(b);
          int reason = 0, level = 0;
          a->addUsages(&u, &u + 1, reason, level);
        }
        acc->addRun(static_cast<int>(i), a);
        a->rel_ref("test");
      }
    }
    solutions.push_back(acc);
    return acc;
  }
  // The step as its nodes hold it: "m1x1 m2x1 | m3x2" (machine x instances, nodes by |).
  static std::string placement(cmStep* s) {
    std::string t;
    ContextList<Node>::cursor_t nc = nullptr;
    bool first = true;
    while (Node* node = s->nodes().list().next(nc)) {
      if (!first) t += "| ";
      first = false;
      Node::machine_list_t::cursor_t uc = nullptr;
      while (auto* a = node->machines().list().next(uc))
        t += std::string(a->object->name().c_str()) + "x" + std::to_string(a->attribute->machineCount()) + "(" +
             affinity_test::text(a->attribute->cpuUsages()) + ") ";
    }
    return t;
  }
  static std::string assigned(cmStep* s) {
    std::string t;
    for (int i = 0; i < s->_machines_assigned; ++i) t += std::string(s->_run_machines[i]->name().c_str()) + " ";
    return t;
  }
  // The step's lock as the pass holds it around these operations.
  template <class F>
  static void promotable(cmStep* s, F f) {
    s->stepLock().pr_promote();
    f();
    s->unlock("test", __LINE__);
  }

  vt_test::PrinterCapture cap;
  Hard hard;
  std::vector<Accumulator*> solutions;
};

// A solution written into the step: machines in solution order (the first is the step's
// first machine), each node's instances there and their CPU usages, the network usages;
// the claim of its tasks (instances x initiatorCount per machine) in V0; and after its
// return and unassignment nothing is left: no machine, usage or count.
TEST_F(Assign, AnAssignedAndUnassignedStepLeavesEveryCounterAsItWas) {
  struct Case {
    const char* what;
    std::vector<NodeSpec> nodes;   // initiators (machines are the solution's)
    std::vector<std::vector<Share>> shares;
    const char* placement;
    const char* assigned;
    Counters claimed;   // tasks the claim puts on the machines and the user record
  } cases[] = {
      {"two allocations on one node, two tasks per machine",
       {{2, {}, 2}},
       {{{"a1", 1, {{0}, {1}}}, {"a2", 1, {{4}, {5}}}}},
       "a1x1(0|1) a2x1(4|5) ",
       "a1 a2 ",
       {{"a1.tasks.V0", 2}, {"a2.tasks.V0", 2}, {"user.tasks.V0", 4}}},
      {"two instances of a node on one machine, three tasks each",
       {{3, {}, 2}},
       {{{"a1", 2, {}}}},
       "a1x2() ",
       "a1 ",
       {{"a1.tasks.V0", 6}, {"user.tasks.V0", 6}}},
      {"two nodes, machines in node order",
       {{1, {}}, {2, {}, 2}},
       {{{"a3", 1, {}}}, {{"a1", 1, {}}, {"a2", 1, {}}}},
       "a3x1() | a1x1() a2x1() ",
       "a3 a1 a2 ",
       {{"a1.tasks.V0", 2}, {"a2.tasks.V0", 2}, {"a3.tasks.V0", 1}, {"user.tasks.V0", 5}}},
      {"CPU usages beyond the machine's tasks are not taken",
       {{1, {}}},
       {{{"a1", 1, {{0}, {1}, {2}}}}},
       "a1x1(0) ",
       "a1 ",
       {{"a1.tasks.V0", 1}, {"user.tasks.V0", 1}}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = step("sched1." + std::to_string(500 + n++), k.nodes);
    ASSERT_NE(s, nullptr);
    s->set_jobType(1);   // parallel: one network usage over IP
    Accumulator* acc = solution(k.shares);
    const Counters before = counters(s, true);
    promotable(s, [&] { hard.virtual_assign_step(s, acc); });
    EXPECT_EQ(placement(s), k.placement);
    EXPECT_EQ(assigned(s), k.assigned);
    EXPECT_EQ(s->_first_machine, s->_run_machines[0]);
    EXPECT_EQ(s->networkUsages().count(), 1);
    EXPECT_EQ(text(diff(before, counters(s, true))), "");   // nothing counted yet

    virtual_spaces()->setRange(0, 0);
    PRT::lockMachinesOf(s, nullptr, false);
    PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    const Counters d = diff(before, counters(s));
    for (const auto& [key, v] : k.claimed) EXPECT_EQ(d.count(key) ? d.at(key) : 0, v) << key;
    PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
    PRT::unlockMachinesOf(s);

    for (int twice = 0; twice < 2; ++twice) {
      promotable(s, [&] { hard.virtual_unassign_step(s); });
      EXPECT_EQ(placement(s), std::string(k.nodes.size() > 1 ? "| " : ""));
      EXPECT_EQ(s->_machines_assigned, 0);
      EXPECT_EQ(s->_first_machine, nullptr);
      EXPECT_EQ(s->networkUsages().count(), 0);
      EXPECT_EQ(text(diff(before, counters(s, true))), "");
    }
    // The allocations keep their own CPU usages; the step held references of its own.
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    for (Machine_Allocation* a = acc->runlist(0).next(c); a; a = acc->runlist(0).next(c))
      for (int i = 0; i < a->usageCount(); ++i) EXPECT_EQ(a->usage(i)->display_ref(), 1);
  }
}

// A coscheduled job: each of its steps takes the next solution of the chain, whichever
// step the assignment is made for; unassigning one takes all back.
TEST_F(Assign, CoscheduledStepsTakeTheChainInOrder) {
  cmJob* j = new cmJob();
  j->set_id("sched1.600");
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost("sched1");
  for (int i = 0; i < 3; ++i) {
    cmStep* s = new cmStep();
    s->set_id(("sched1.600." + std::to_string(i)).c_str());
    s->set_number(i);
    s->set_state(Step::IDLE);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(600, 600);
    s->stepVars().set_flags(StepVars::COSCHEDULE);
    s->addNode(new Node());
    j->addStep(s);
  }
  ASSERT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  std::vector<cmStep*> steps;
  for (int i = 0; i < 3; ++i) {
    string key(("sched1.600." + std::to_string(i)).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    ASSERT_NE(s, nullptr);
    s->rel_ref();
    steps.push_back(s);
  }
  Accumulator* first = solution({{{"c1", 1, {}}}});
  Accumulator* second = solution({{{"c2", 1, {}}}});
  Accumulator* third = solution({{{"c3", 1, {}}}});
  first->setNext(second);
  second->setNext(third);
  promotable(steps[1], [&] { hard.virtual_assign_step(steps[1], first); });
  EXPECT_EQ(assigned(steps[0]), "c1 ");
  EXPECT_EQ(assigned(steps[1]), "c2 ");
  EXPECT_EQ(assigned(steps[2]), "c3 ");
  promotable(steps[2], [&] { hard.virtual_unassign_step(steps[2]); });
  for (cmStep* s : steps) EXPECT_EQ(assigned(s), "");
}

// The machines of a step to be started are all still on the server path, or the first
// that is not is named.
TEST_F(Assign, AssignedMachinesMustBeOnTheServerPath) {
  struct Case {
    const char* what;
    std::vector<const char*> off;
    bool ok;
    const char* logged;
  } cases[] = {
      {"all on the server path", {}, true, nullptr},
      {"the second one left it", {"v2"}, false, "BF PR: verify_assigned_resources: machine v2 is not on server path"},
  };
  cap.printer()->add_flags(D_NEGOTIATE);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = step("sched1." + std::to_string(700 + n++), {{1, {{"v1", 1}, {"v2", 1}, {"v3", 1}}}});
    ASSERT_NE(s, nullptr);
    for (const char* m : k.off) machine(m)->clear_flag(cmMachine::ON_SERVERPATH);
    EXPECT_EQ(hard.verify_assigned_resources(s), k.ok);
    if (k.logged) {
      EXPECT_EQ(cap.count_containing(k.logged), 1);
    }
  }
}

// The usage data completed just before the start order: the kept solution is required, a
// CPU set the step requires must be had (a preference only is let through), and adapters
// must be free.
TEST_F(Assign, UsageDataIsCompletedBeforeTheStart) {
  enum Ask { NONE, REQUIRED, PREFERRED };
  struct Case {
    const char* what;
    bool kept;
    Ask affinity;
    std::vector<int> busy;
    bool adapter;
    int result;
    const char* logged;
    int usages;   // CPU usages the allocation holds afterwards
  } cases[] = {
      {"no solution kept", false, NONE, {}, false, -1, nullptr, 0},
      {"nothing to complete", true, NONE, {}, false, 0, nullptr, 0},
      {"a required CPU set found", true, REQUIRED, {}, false, 0, nullptr, 1},
      {"a required CPU set not to be had", true, REQUIRED, {0, 1, 2, 4, 5, 6}, false, -2,
       "AFNT : RSET check fails on machine u1 for step sched1.8", 0},
      {"a preferred CPU set not to be had", true, PREFERRED, {0, 1, 2, 3, 4, 5, 6}, false, 0,
       ", still returning success since affinity is requested as preference.", 0},
      {"no free adapter", true, NONE, {}, true, -3,
       "Machine u1 does not have free adapter to run the job step sched1.8", 0},
  };
  cap.printer()->add_flags(D_NEGOTIATE);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = step("sched1." + std::to_string(800 + n++), {{1, {}}});
    ASSERT_NE(s, nullptr);
    cmMachine* m = machine("u1");
    ASSERT_TRUE(affinity_test::describe(m->affinity, affinity_test::twoMcms(8)));
    for (int cpu : k.busy) affinity_test::run(m->affinity, affinity_test::bits({cpu}, 8));
    RSetReq& r = s->rsetReq();
    if (k.affinity != NONE) {
      r._type = RSET_MCM_AFFINITY;
      r._cpus_per_task = 2;
      r.mcmReq()._mem_option = k.affinity == REQUIRED ? McmReq::MEM_OTHER : McmReq::MEM_PREF;
      r.mcmReq()._adapter_option = k.affinity == REQUIRED ? McmReq::ADP_OTHER : McmReq::ADP_NONE;
    }
    if (k.adapter) {
      AdapterReq* req = new AdapterReq();
      req->_name = "sn_single";
      req->_protocol = "MPI";
      req->_mode = 1;
      req->_windows = 1;
      ContextList<AdapterReq>::cursor_t cur = nullptr;
      s->adapterReqs().insert_last(req, cur);
    }
    Accumulator* acc = solution({{{"u1", 1, {}}}});
    if (k.kept) {
      acc->get_ref("start");
      s->_start_solution = acc;
    }
    promotable(s, [&] { EXPECT_EQ(hard.completeUsageDataForJobStart(s), k.result); });
    if (k.logged) {
      EXPECT_GE(cap.count_containing(k.logged), 1);
    }
    UiList<Machine_Allocation>::cursor_t c = nullptr;
    EXPECT_EQ(acc->runlist(0).next(c)->usageCount(), k.usages);
    if (s->_start_solution) {
      s->_start_solution->rel_ref("start");
      s->_start_solution = nullptr;
    }
    // The busy CPUs of this row are free again for the next.
    affinity_test::describe(m->affinity, affinity_test::withCpus(1));
  }
}

// The adapters are checked on the fabric the kept solution was built for, whatever fabric
// the last selection left; the check leaves it as it found it.
TEST_F(Assign, UsageDataIsCompletedOnTheSolutionsFabric) {
  struct Case {
    uint64_t fabric;
    int result;
  } cases[] = {{10, 0}, {20, -3}, {0, 0}};
  cmMachine* m = machine("u2");
  VtSwitchAdapter* sn = new VtSwitchAdapter();
  sn->setAdapterName(string("sn0"));
  sn->setNetworkType(string("sn_single"));
  sn->setNetworkId(10);
  sn->setReady(true);
  sn->windowIds().setTotalWindows(4);
  m->addAdapter(sn);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fabric);
    cmStep* s = step("sched1." + std::to_string(850 + n++), {{1, {}}});
    ASSERT_NE(s, nullptr);
    AdapterReq* req = new AdapterReq();
    req->_name = "sn_single";
    req->_protocol = "MPI";
    req->_mode = 1;
    req->_windows = 1;
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    s->adapterReqs().insert_last(req, cur);
    Accumulator* acc = solution({{{"u2", 1, {}}}});
    acc->fabric = k.fabric;
    acc->get_ref("start");
    s->_start_solution = acc;
    VtSwitchAdapter::FabricSelection left_by_a_selection(30);
    promotable(s, [&] { EXPECT_EQ(hard.completeUsageDataForJobStart(s), k.result); });
    EXPECT_EQ(VtSwitchAdapter::_use_fabric_global, 30u);
    s->_start_solution->rel_ref("start");
    s->_start_solution = nullptr;
  }
}

// A running step a schedd sends again (after a restart) is counted on its machines and
// records by the tracker (the queues count its steps), and its end gives it all back.
TEST_F(Assign, ARunningStepSentAgainIsCountedOnItsMachines) {
  cmStep* idle = step("sched1.900", {{1, {}}});   // the records, before the running step
  ASSERT_NE(idle, nullptr);
  cmMachine* r1 = machine("r1");
  const Counters before = counters(idle, true);
  cmJob* j = new cmJob();
  j->set_id("sched1.901");
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost("sched1");
  cmStep* sent = new cmStep();
  sent->set_id("sched1.901.0");
  sent->set_state(Step::RUNNING);
  sent->stepVars().set_group("staff");
  sent->stepVars().set_step_class("batch");
  sent->stepVars().set_wallClock(600, 600);
  Node* node = new Node();
  node->set_initiatorCount(2);
  node->addMachine(r1, 1);
  sent->addNode(node);
  sent->addMachine(r1);
  j->addStep(sent);
  ASSERT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  string key("sched1.901.0");
  cmStep* s = c->global_steppath.find_r(&key);
  ASSERT_NE(s, nullptr);
  s->rel_ref();
  EXPECT_TRUE(s->queue_flags & cmStep::RESOURCES_RELEASED);
  EXPECT_EQ(text(diff(before, counters(idle))),
            text({{"r1.steps.R", 1}, {"r1.steps.V0", 1}, {"r1.tasks.R", 2}, {"r1.tasks.V0", 2}, {"r1.batch.R", 2},
                  {"r1.batch.V0", 2}, {"schedd.R", 1}, {"schedd.V0", 1}, {"user.steps.R", 1}, {"user.steps.V0", 1},
                  {"user.tasks.R", 2}, {"user.tasks.V0", 2}, {"group.steps.R", 1}, {"group.steps.V0", 1},
                  {"group.tasks.R", 2}, {"group.tasks.V0", 2}, {"uclass.steps.R", 1}, {"uclass.steps.V0", 1},
                  {"uclass.tasks.R", 2}, {"uclass.tasks.V0", 2}, {"class.steps.R", 1}, {"class.steps.V0", 1},
                  {"class.tasks.R", 2}, {"class.tasks.V0", 2}}));
  cmMachine* first = s->_run_machines[0];
  s->writeLock("test", __LINE__);
  s->decrement_count();
  s->unlock("test", __LINE__);
  // What remains is the step count of the queues, given back when the step leaves them.
  EXPECT_EQ(text(diff(before, counters(idle))),
            text({{"schedd.R", 1}, {"schedd.V0", 1}, {"user.steps.R", 1}, {"user.steps.V0", 1}, {"group.steps.R", 1},
                  {"group.steps.V0", 1}, {"class.steps.R", 1}, {"class.steps.V0", 1}}));
  // Still Running: the queues take it out of its first machine's running queue when it ends.
  s->_run_machines[0] = first;
}

}  // namespace
