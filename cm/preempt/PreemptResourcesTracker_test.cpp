// The resource tracker on small hand-built clusters: what a step's virtual and real
// changes do to every counter of its machines, records and schedd, and that giving back
// restores every counter; machine locks taken once per machine; a new virtual space
// filled from the one before it.
#include <string>
#include <thread>

#include "cm/model/AffinityTestMachine.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "model/CpuUsage.h"

namespace {

using tracker_test::Counters;
using tracker_test::NodeSpec;
using PRT = PreemptResourcesTracker;

class Tracker : public tracker_test::TrackerFixture {};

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
  const Counters before = counters(s);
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
  // The class's machine and initiator availability is counted afresh by each pass.
  EXPECT_EQ(text(diff(before, counters(s))), "");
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
