// The resource tracker on small hand-built clusters: what a step's virtual and real
// changes do to every counter of its machines, records and schedd, and that giving back
// restores every counter; machine locks taken once per machine; a new virtual space
// filled from the one before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/AffinityTestMachine.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "model/CpuUsage.h"
#include "model/Node.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

using PRT = PreemptResourcesTracker;
typedef std::map<std::string, int> Counters;

// A node of a step: its tasks per machine and its machines with their instances.
struct NodeSpec {
  int initiators;
  std::vector<std::pair<const char*, int>> machines;
};

class Tracker : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::install_config(
        "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        "class batch {\n}\nclass data_stage {\n}\n");
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    ASSERT_EQ(c->scheduler->kind(), SchedulerBase::BACKFILL);
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    virtual_spaces()->reset(1000);
  }
  void TearDown() override {
    virtual_spaces()->reset(1000);
    vt_test::keep_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
  }

  // A reported machine on the server path with 8 starters and the class's run-class record.
  cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->max_starters = 8;
    m->set_flag(cmMachine::STEPS_RECOVERED | cmMachine::ON_SERVERPATH);
    m->clear_flag(cmMachine::ASSIGNED_THIS_PASS);
    for (const char* cls : {"batch", "data_stage"}) m->get_runclass(classRec(cls))->max_count = 8;
    if (std::find(known.begin(), known.end(), m) == known.end()) known.push_back(m);
    return m;
  }
  ClassRec* classRec(const char* name) {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>(name));
  }
  // An idle step of sched1 taken in, then placed on its nodes' machines as the pass places it.
  cmStep* step(const std::string& id, const std::vector<NodeSpec>& nodes, const char* cls = "batch") {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(Step::IDLE);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class(cls);
    s->stepVars().set_wallClock(600, 600);
    for (const NodeSpec& n : nodes) {
      Node* node = new Node();
      node->set_initiatorCount(n.initiators);
      s->addNode(node);
    }
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    string key((id + ".0").c_str());
    cmStep* got = c->global_steppath.find_r(&key);
    EXPECT_NE(got, nullptr);
    if (!got) return nullptr;
    got->rel_ref();
    ContextList<Node>::cursor_t nc = nullptr;
    for (const NodeSpec& n : nodes) {
      Node* node = got->nodes().list().next(nc);
      for (const auto& [name, instances] : n.machines) node->addMachine(machine(name), instances);
    }
    return got;
  }

  // Every counter the tracker may change, real and per live space.
  Counters counters(cmStep* s, bool with_availability = false) {
    Counters out;
    VirtualSpaces* vs = virtual_spaces();
    auto put = [&](const std::string& name, ResourceAmount<int>& a) {
      out[name + ".R"] = a.getReal();
      for (int k = 0; k < vs->count(); ++k) out[name + ".V" + std::to_string(k)] = a.getVirtual(k);
    };
    for (cmMachine* m : known) {
      std::string n = m->name().c_str();
      put(n + ".steps", m->steps_running);
      put(n + ".tasks", m->tasks_running);
      put(n + ".dstg", m->dstg_tasks_run);
      put(n + ".excl", m->exclusive_use);
      put(n + ".batch", m->get_runclass(classRec("batch"))->tasks_running);
      put(n + ".data_stage", m->get_runclass(classRec("data_stage"))->tasks_running);
      out[n + ".vpre"] = m->virtuallyPreemptedStepCount;
    }
    put("schedd", schedd->steps_scheduled);
    put("user.steps", s->_user_rec->steps_running);
    put("user.tasks", s->_user_rec->cur_total_tasks);
    put("group.steps", s->_group_rec->steps_running);
    put("group.tasks", s->_group_rec->cur_total_tasks);
    put("uclass.steps", s->_user_class_rec->steps_running);
    put("uclass.tasks", s->_user_class_rec->cur_total_tasks);
    put("class.steps", s->_class_rec->steps_running);
    put("class.tasks", s->_class_rec->cur_total_tasks);
    if (with_availability) {
      put("class.machavail", s->_class_rec->numMachAvail);
      put("class.initavail", s->_class_rec->numInitAvail);
    }
    return out;
  }
  static Counters diff(const Counters& before, const Counters& after) {
    Counters d;
    for (const auto& [k, v] : after) {
      auto it = before.find(k);
      int was = it == before.end() ? 0 : it->second;
      if (v != was) d[k] = v - was;
    }
    return d;
  }
  static std::string text(const Counters& d) {
    std::string t;
    for (const auto& [k, v] : d) t += k + "=" + std::to_string(v) + " ";
    return t;
  }
  // Two live spaces: V0 at 1000, V1 at 2000 (a copy of V0).
  static void twoSpaces() {
    VirtualSpaces* vs = virtual_spaces();
    vs->_order[1] = 1;
    vs->_times[1] = 2000;
    vs->_count = 2;
  }

  std::unique_ptr<cmModel> c;
  cmMachine* schedd = nullptr;
  std::vector<cmMachine*> known;
};

// A step taken from the virtual spaces of a range and given back: each row's changes, and
// nothing changed once it is given back (the machines' and the class's availability too).
TEST_F(Tracker, VirtualChangesOfAStepAndTheirReturn) {
  struct Case {
    const char* what;
    std::vector<NodeSpec> nodes;
    PRT::_backfill_preempt_method method;
    int first, last;   // the current range (two live spaces)
    int sharing;
    const char* cls;
    Counters expected;   // what the decrease changes
  } cases[] = {
      {"two machines of one node, 2 tasks each",
       {{2, {{"m1", 1}, {"m2", 1}}}},
       PRT::TERMINATE, 0, 0, 0, "batch",
       {{"m1.steps.V0", 1}, {"m1.tasks.V0", 2}, {"m1.batch.V0", 2}, {"m1.vpre", -1},
        {"m2.steps.V0", 1}, {"m2.tasks.V0", 2}, {"m2.batch.V0", 2}, {"m2.vpre", -1},
        {"schedd.V0", 1}, {"user.steps.V0", 1}, {"user.tasks.V0", 4}, {"group.steps.V0", 1},
        {"group.tasks.V0", 4}, {"uclass.steps.V0", 1}, {"uclass.tasks.V0", 4}, {"class.steps.V0", 1},
        {"class.tasks.V0", 4}}},
      {"a started step adds no step counts but the class-user record's",
       {{2, {{"m1", 1}, {"m2", 1}}}},
       PRT::ASSIGN_STEP, 0, 0, 0, "batch",
       {{"m1.steps.V0", 1}, {"m1.tasks.V0", 2}, {"m1.batch.V0", 2}, {"m1.vpre", -1},
        {"m2.steps.V0", 1}, {"m2.tasks.V0", 2}, {"m2.batch.V0", 2}, {"m2.vpre", -1},
        {"user.tasks.V0", 4}, {"group.tasks.V0", 4}, {"uclass.steps.V0", 1}, {"uclass.tasks.V0", 4},
        {"class.tasks.V0", 4}}},
      {"entries of 4, 4 and 2 tasks give 10 to every record",
       {{4, {{"m1", 1}}}, {2, {{"m2", 2}, {"m3", 1}}}},
       PRT::TERMINATE, 0, 1, 0, "batch",
       {{"m1.steps.V0", 1}, {"m1.tasks.V0", 4}, {"m1.batch.V0", 4}, {"m1.steps.V1", 1}, {"m1.tasks.V1", 4},
        {"m1.batch.V1", 4}, {"m1.vpre", -1},
        {"m2.steps.V0", 1}, {"m2.tasks.V0", 4}, {"m2.batch.V0", 4}, {"m2.steps.V1", 1}, {"m2.tasks.V1", 4},
        {"m2.batch.V1", 4}, {"m2.vpre", -1},
        {"m3.steps.V0", 1}, {"m3.tasks.V0", 2}, {"m3.batch.V0", 2}, {"m3.steps.V1", 1}, {"m3.tasks.V1", 2},
        {"m3.batch.V1", 2}, {"m3.vpre", -1},
        {"schedd.V0", 1}, {"schedd.V1", 1}, {"user.steps.V0", 1}, {"user.steps.V1", 1}, {"user.tasks.V0", 10},
        {"user.tasks.V1", 10}, {"group.steps.V0", 1}, {"group.steps.V1", 1}, {"group.tasks.V0", 10},
        {"group.tasks.V1", 10}, {"uclass.steps.V0", 1}, {"uclass.steps.V1", 1}, {"uclass.tasks.V0", 10},
        {"uclass.tasks.V1", 10}, {"class.steps.V0", 1}, {"class.steps.V1", 1}, {"class.tasks.V0", 10},
        {"class.tasks.V1", 10}}},
      {"a machine under two nodes changes once, by both entries",
       {{1, {{"m1", 1}}}, {2, {{"m1", 1}}}},
       PRT::TERMINATE, 0, 0, 0, "batch",
       {{"m1.steps.V0", 2}, {"m1.tasks.V0", 3}, {"m1.batch.V0", 3}, {"m1.vpre", -1},
        {"schedd.V0", 1}, {"user.steps.V0", 1}, {"user.tasks.V0", 3}, {"group.steps.V0", 1},
        {"group.tasks.V0", 3}, {"uclass.steps.V0", 1}, {"uclass.tasks.V0", 3}, {"class.steps.V0", 1},
        {"class.tasks.V0", 3}}},
      {"not shared on two entries of one machine: exclusive use 1",
       {{1, {{"m1", 1}}}, {1, {{"m1", 1}}}},
       PRT::ASSIGN_STEP, 0, 0, 3, "batch",
       {{"m1.steps.V0", 2}, {"m1.tasks.V0", 2}, {"m1.batch.V0", 2}, {"m1.excl.V0", 1}, {"m1.vpre", -1},
        {"user.tasks.V0", 2}, {"group.tasks.V0", 2}, {"uclass.steps.V0", 1}, {"uclass.tasks.V0", 2},
        {"class.tasks.V0", 2}}},
      {"a range after V0 leaves V0 and the preempted count alone",
       {{2, {{"m1", 1}}}},
       PRT::ASSIGN_STEP, 1, 1, 0, "batch",
       {{"m1.steps.V1", 1}, {"m1.tasks.V1", 2}, {"m1.batch.V1", 2}, {"user.tasks.V1", 2}, {"group.tasks.V1", 2},
        {"uclass.steps.V1", 1}, {"uclass.tasks.V1", 2}, {"class.tasks.V1", 2}}},
      {"a range whose first index is above its last changes nothing",
       {{2, {{"m1", 1}}}},
       PRT::TERMINATE, 1, 0, 0, "batch",
       {}},
      {"a data staging step of the data staging class counts data staging tasks",
       {{2, {{"m1", 1}}}},
       PRT::ASSIGN_STEP, 0, 0, 0, "data_stage",
       {{"m1.steps.V0", 1}, {"m1.dstg.V0", 2}, {"m1.data_stage.V0", 2}, {"m1.vpre", -1}, {"user.tasks.V0", 2},
        {"group.tasks.V0", 2}, {"uclass.steps.V0", 1}, {"uclass.tasks.V0", 2}, {"class.tasks.V0", 2}}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    virtual_spaces()->reset(1000);
    twoSpaces();
    cmStep* s = step("sched1." + std::to_string(100 + n++), k.nodes, k.cls);
    ASSERT_NE(s, nullptr);
    s->_sharing = k.sharing;
    if (std::string(k.cls) == "data_stage") s->stepVars().set_flags(s->stepVars().flags() | StepVars::DSTG_IN);
    const Counters before = counters(s, true);
    virtual_spaces()->setRange(k.first, k.last);
    PRT::lockMachinesOf(s, nullptr, false);
    PRT::decreaseVirtualResourcesBy(s, k.method, false);
    EXPECT_EQ(text(diff(before, counters(s))), text(k.expected));
    PRT::increaseVirtualResourcesBy(s, k.method, false);
    PRT::unlockMachinesOf(s);
    EXPECT_EQ(text(diff(before, counters(s, true))), "");
  }
}

// A started step's resources become real (ASSIGN_STEP): its machines' counts, its CPUs,
// its records' tasks, and the mark by which the step's end gives them back; the end of the
// step (decrement_count) then restores every counter. A machine whose startd has not
// reported keeps the step for that report and its CPUs free.
TEST_F(Tracker, ARealStartAndItsEndRestoreEveryCounter) {
  cmStep* s = step("sched1.200", {{2, {{"m1", 1}, {"m2", 1}}}});
  ASSERT_NE(s, nullptr);
  cmMachine* m1 = machine("m1");
  cmMachine* m2 = machine("m2");
  m2->clear_flag(cmMachine::STEPS_RECOVERED);
  ASSERT_TRUE(affinity_test::describe(m1->affinity, affinity_test::twoMcms(8)));
  ASSERT_TRUE(affinity_test::describe(m2->affinity, affinity_test::twoMcms(8)));
  ContextList<Node>::cursor_t nc = nullptr;
  Node* node = s->nodes().list().next(nc);
  for (cmMachine* m : {m1, m2}) {
    CpuUsage* u = new CpuUsage(affinity_test::bits({0, 1}, 8));
    node->usageOn(m)->addCpuUsage(u);
  }
  const Counters before = counters(s, true);
  s->writeLock("test", __LINE__);
  PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
  s->unlock("test", __LINE__);
  EXPECT_EQ(text(diff(before, counters(s))),
            text({{"m1.steps.R", 1}, {"m1.steps.V0", 1}, {"m1.tasks.R", 2}, {"m1.tasks.V0", 2}, {"m1.batch.R", 2},
                  {"m1.batch.V0", 2}, {"m2.steps.R", 1}, {"m2.steps.V0", 1}, {"m2.tasks.R", 2}, {"m2.tasks.V0", 2},
                  {"m2.batch.R", 2}, {"m2.batch.V0", 2}, {"user.tasks.R", 4}, {"user.tasks.V0", 4},
                  {"group.tasks.R", 4}, {"group.tasks.V0", 4}, {"uclass.steps.R", 1}, {"uclass.steps.V0", 1},
                  {"uclass.tasks.R", 4}, {"uclass.tasks.V0", 4}, {"class.tasks.R", 4}, {"class.tasks.V0", 4}}));
  EXPECT_TRUE(s->queue_flags & cmStep::RESOURCES_RELEASED);
  EXPECT_TRUE(m1->flag_is_set(cmMachine::ASSIGNED_THIS_PASS));
  EXPECT_EQ(m1->cpuMgr()->usedCpus().real().count(), 2);
  // m2 has not reported: the step waits there with a reference, its CPUs stay free.
  EXPECT_EQ(m2->cpuMgr()->usedCpus().real().count(), 0);
  EXPECT_EQ(m2->unaccounted_recovery_steps_list.count, 1);
  EXPECT_EQ(m1->unaccounted_recovery_steps_list.count, 0);

  s->writeLock("test", __LINE__);
  s->decrement_count();
  s->unlock("test", __LINE__);
  EXPECT_EQ(text(diff(before, counters(s, true))), "");
  EXPECT_EQ(m1->cpuMgr()->usedCpus().real().count(), 0);
  EXPECT_EQ(m2->unaccounted_recovery_steps_list.count, 0);
  EXPECT_FALSE(s->queue_flags & cmStep::RESOURCES_RELEASED);
}

// A step counted with all it holds (TERMINATE) also takes one step of its records and one
// scheduled step of its schedd.
TEST_F(Tracker, ARealCountWithEverythingTakesTheStepCounts) {
  cmStep* s = step("sched1.210", {{1, {{"t1", 1}}}});
  ASSERT_NE(s, nullptr);
  const Counters before = counters(s);
  PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
  const Counters d = diff(before, counters(s));
  for (const char* k : {"schedd.R", "user.steps.R", "group.steps.R", "class.steps.R", "uclass.steps.R",
                        "t1.steps.R", "t1.tasks.R"})
    EXPECT_EQ(d.count(k) ? d.at(k) : 0, 1) << k;
  EXPECT_FALSE(machine("t1")->flag_is_set(cmMachine::ASSIGNED_THIS_PASS));
}

// Machine locks: a machine met twice (two nodes, or a preemptor and a victim through one
// table) is locked once and released once; the coscheduled form without a table locks
// nothing.
TEST_F(Tracker, EachMachineIsLockedOnce) {
  cmStep* a = step("sched1.300", {{1, {{"l1", 1}}}, {1, {{"l1", 1}, {"l2", 1}}}});
  cmStep* b = step("sched1.301", {{1, {{"l2", 1}, {"l3", 1}}}});
  ASSERT_TRUE(a && b);
  cmMachine* m1 = machine("l1");
  cmMachine* m2 = machine("l2");
  cmMachine* m3 = machine("l3");
  // Whether another thread could take the machine's lock now.
  auto free = [](cmMachine* m) {
    bool got = false;
    std::thread t([&] {
      got = m->machineLock().try_p() == 1;
      if (got) m->machineLock().v();
    });
    t.join();
    return got;
  };
  PRT::MachineTable table;
  PRT::lockMachinesOf(a, &table, false);
  PRT::lockMachinesOf(b, &table, false);
  EXPECT_EQ(table.count(), 3);
  EXPECT_FALSE(free(m1) || free(m2) || free(m3));
  PRT::unlockMachinesOf(table);
  EXPECT_TRUE(free(m1) && free(m2) && free(m3));

  PRT::lockMachinesOf(a, nullptr, false);
  EXPECT_FALSE(free(m1) || free(m2));
  EXPECT_TRUE(free(m3));
  PRT::unlockMachinesOf(a);
  EXPECT_TRUE(free(m1) && free(m2));

  PRT::lockMachinesOf(a, nullptr, true);
  EXPECT_TRUE(free(m1) && free(m2));
  PRT::MachineTable empty;
  PRT::unlockMachinesOf(empty);

  PRT::markMachinesOf(a);
  EXPECT_EQ(m1->marked + m2->marked + m3->marked, 2);
  PRT::unmarkMachinesOf(a);
  EXPECT_EQ(m1->marked + m2->marked, 0);
}

// A new space k takes, in every counter walked, the amount of space k - 1 (the real amount
// for k = 0); a machine off the server path is not walked.
TEST_F(Tracker, ANewSpaceIsACopyOfTheOneBefore) {
  cmStep* s = step("sched1.400", {{2, {{"n1", 1}, {"off", 1}}}});
  ASSERT_NE(s, nullptr);
  cmMachine* m1 = machine("n1");
  cmMachine* off = machine("off");
  {
    SemaphoreGuard g("test", c->serverpath, "serverpath", SemaphoreGuard::Write);
    c->serverpath.do_enqueue(c->serverpath.bt_path().path(), m1);
  }
  twoSpaces();
  // V0 holds the step, V1 and the real amounts do not.
  virtual_spaces()->setRange(0, 0);
  PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
  PRT::initializeVirtualResourcesFromVirtualSpace(1);
  Counters after = counters(s);
  for (const char* k : {"n1.steps", "n1.tasks", "n1.batch", "user.steps", "user.tasks", "group.tasks",
                        "uclass.steps", "uclass.tasks", "class.steps", "class.tasks", "schedd"})
    EXPECT_EQ(after[std::string(k) + ".V1"], after[std::string(k) + ".V0"]) << k;
  EXPECT_EQ(after["n1.tasks.V1"], 2);
  EXPECT_EQ(after["off.tasks.V1"], 0);   // not on the server path: left as it was
  PRT::initializeVirtualResourcesFromVirtualSpace(0);
  after = counters(s);
  for (const char* k : {"n1.tasks", "user.tasks", "class.steps", "schedd"})
    EXPECT_EQ(after[std::string(k) + ".V0"], after[std::string(k) + ".R"]) << k;
  EXPECT_EQ(after["off.tasks.V0"], after["off.tasks.R"] + 2);
  {
    SemaphoreGuard g("test", c->serverpath, "serverpath", SemaphoreGuard::Write);
    c->serverpath.do_dequeue(c->serverpath.bt_path().path(), m1);
  }
  (void)off;
}

}  // namespace
