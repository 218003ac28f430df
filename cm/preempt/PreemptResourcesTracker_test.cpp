// The resource tracker on small hand-built clusters: what a step's virtual and real
// changes do to every counter of its machines, records and schedd, and that giving back
// restores every counter; machine locks taken once per machine; a new virtual space
// filled from the one before it.
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "cm/model/AffinityTestMachine.h"
#include "cm/model/SchedulerBase.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptContainers.h"
#include "cm/reservation/cmReservation.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "model/CpuUsage.h"

namespace {

using tracker_test::CountingScheduler;
using tracker_test::Counters;
using tracker_test::NodeSpec;
using PRT = PreemptResourcesTracker;

class Tracker : public tracker_test::TrackerFixture {
 protected:
  void TearDown() override {
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
  }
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
      {"a suspended victim frees its machines, CPUs and every step count",
       {{2, {{"m1", 1}, {"m2", 1}}}},
       PRT::SUSPEND, 0, 0, 0, "batch",
       {{"m1.steps.V0", 1}, {"m1.tasks.V0", 2}, {"m1.batch.V0", 2}, {"m1.vpre", -1},
        {"m2.steps.V0", 1}, {"m2.tasks.V0", 2}, {"m2.batch.V0", 2}, {"m2.vpre", -1},
        {"schedd.V0", 1}, {"user.steps.V0", 1}, {"user.tasks.V0", 4}, {"group.steps.V0", 1},
        {"group.tasks.V0", 4}, {"uclass.steps.V0", 1}, {"uclass.tasks.V0", 4}, {"class.steps.V0", 1},
        {"class.tasks.V0", 4}}},
      {"a resumed step adds no step counts but the class-user record's",
       {{1, {{"m1", 1}}}, {2, {{"m1", 1}}}},
       PRT::ASSIGN_SUSPENDED_STEP, 0, 1, 0, "batch",
       {{"m1.steps.V0", 2}, {"m1.tasks.V0", 3}, {"m1.batch.V0", 3}, {"m1.steps.V1", 2}, {"m1.tasks.V1", 3},
        {"m1.batch.V1", 3}, {"m1.vpre", -1}, {"user.tasks.V0", 3}, {"user.tasks.V1", 3}, {"group.tasks.V0", 3},
        {"group.tasks.V1", 3}, {"uclass.steps.V0", 1}, {"uclass.steps.V1", 1}, {"uclass.tasks.V0", 3},
        {"uclass.tasks.V1", 3}, {"class.tasks.V0", 3}, {"class.tasks.V1", 3}}},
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

// New spaces whose machine copies are deferred read as copies made at once: after changes
// of the space copied from and of the copy itself, with a space placed before others, and
// after the end of the deferral, where every follower has settled.
TEST_F(Tracker, DeferredCopiesOfNewSpacesReadAsCopiesMadeAtOnce) {
  // One run over machines of its own (p1, p2 on the server path, poff off it); the
  // snapshots of their counters, the prefix taken out of the names.
  auto run = [&](const std::string& p, bool deferred) {
    std::vector<Counters> snaps;
    cmStep* a = step("sched1." + p + "a", {{2, {{(p + "1").c_str(), 1}, {(p + "off").c_str(), 1}}},
                                           {1, {{(p + "2").c_str(), 1}}}});
    cmStep* b = step("sched1." + p + "b", {{3, {{(p + "1").c_str(), 1}}}});
    EXPECT_TRUE(a && b);
    if (!a || !b) return snaps;
    {
      SemaphoreGuard g("test", c->serverpath, "serverpath", SemaphoreGuard::Write);
      for (const char* n : {"1", "2"}) c->serverpath.do_enqueue(c->serverpath.bt_path().path(), machine((p + n).c_str()));
    }
    VirtualSpaces* vs = virtual_spaces();
    vs->reset(1000);
    auto in = [&](int first, int last, cmStep* s, bool take) {
      vs->setRange(first, last);
      if (take)
        PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, false);
      else
        PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, false);
      vs->setRange(0, 0);
    };
    // A new space at index at (1 .. count), a copy of the one before it.
    auto add = [&](int at) {
      int k = vs->growLive();
      while (k > at) {
        vs->swap(k - 1, k);
        --k;
      }
      vs->setTime(k, vs->time(k - 1));
      PRT::initializeVirtualResourcesFromVirtualSpace(k);
    };
    auto snap = [&]() {
      Counters all = counters(a), mine;
      for (const auto& [key, value] : all)
        if (key.compare(0, p.size(), p) == 0) mine[key.substr(p.size())] = value;
      snaps.push_back(mine);
    };
    in(0, 0, a, true);
    auto copies = std::make_unique<PRT::DeferredCopies>();
    if (!deferred) copies.reset();
    add(1);   // V1 = V0 (a)
    snap();
    in(0, 0, b, true);    // V0 changes after V1 was made from it
    in(1, 1, a, false);   // so does V1
    add(2);               // V2 = V1 (nothing)
    in(1, 1, b, true);    // V1 changes after V2 was made from it, V2 unread
    add(1);               // V1 = V0 (a, b) before the others
    snap();
    in(3, 3, b, true);
    add(4);   // V4 = V3 (b), not used until after the end
    copies.reset();
    in(0, 4, a, true);
    snap();
    {
      SemaphoreGuard g("test", c->serverpath, "serverpath", SemaphoreGuard::Write);
      for (const char* n : {"1", "2"}) c->serverpath.do_dequeue(c->serverpath.bt_path().path(), machine((p + n).c_str()));
    }
    return snaps;
  };
  const std::vector<Counters> atOnce = run("e", false);
  const std::vector<Counters> deferred = run("d", true);
  ASSERT_EQ(atOnce.size(), 3u);
  ASSERT_EQ(deferred.size(), atOnce.size());
  for (size_t i = 0; i < atOnce.size(); ++i) EXPECT_EQ(deferred[i], atOnce[i]) << "snapshot " << i;
  // The copies were made: V1 holds a and b (2 + 3 tasks on p1), the space after it b, the
  // one after that nothing; at the end the last two hold b, then a as well.
  EXPECT_EQ(atOnce[1].at("1.tasks.V1"), 5);
  EXPECT_EQ(atOnce[1].at("1.tasks.V2"), 3);
  EXPECT_EQ(atOnce[1].at("1.tasks.V3"), 0);
  EXPECT_EQ(atOnce[2].at("1.tasks.V3"), 5);
  EXPECT_EQ(atOnce[2].at("1.tasks.V4"), 5);
}

// A machine under two nodes of a step is counted once in the real amounts, with the tasks
// of both entries, in every method that makes a step real; its end (decrement_count, one
// step per entry) gives back exactly that.
TEST_F(Tracker, AMachineUnderTwoNodesIsCountedOnceInTheRealAmounts) {
  struct Case {
    PRT::_backfill_preempt_method method;
    Counters expected;
  } cases[] = {
      {PRT::ASSIGN_STEP,
       {{"r1.steps.R", 2}, {"r1.steps.V0", 2}, {"r1.tasks.R", 3}, {"r1.tasks.V0", 3}, {"r1.batch.R", 3},
        {"r1.batch.V0", 3}, {"user.tasks.R", 3}, {"user.tasks.V0", 3}, {"group.tasks.R", 3},
        {"group.tasks.V0", 3}, {"uclass.steps.R", 1}, {"uclass.steps.V0", 1}, {"uclass.tasks.R", 3},
        {"uclass.tasks.V0", 3}, {"class.tasks.R", 3}, {"class.tasks.V0", 3}}},
      {PRT::ASSIGN_SUSPENDED_STEP,
       {{"r1.steps.R", 2}, {"r1.steps.V0", 2}, {"r1.tasks.R", 3}, {"r1.tasks.V0", 3}, {"r1.batch.R", 3},
        {"r1.batch.V0", 3}, {"user.tasks.R", 3}, {"user.tasks.V0", 3}, {"group.tasks.R", 3},
        {"group.tasks.V0", 3}, {"uclass.steps.R", 1}, {"uclass.steps.V0", 1}, {"uclass.tasks.R", 3},
        {"uclass.tasks.V0", 3}, {"class.tasks.R", 3}, {"class.tasks.V0", 3}}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(PRT::toString(k.method));
    cmStep* s = step("sched1." + std::to_string(800 + n++), {{1, {{"r1", 1}}}, {2, {{"r1", 1}}}});
    ASSERT_NE(s, nullptr);
    const Counters before = counters(s);
    PRT::lockMachinesOf(s, nullptr, false);
    PRT::decreaseRealResourcesBy(s, k.method);
    PRT::unlockMachinesOf(s);
    EXPECT_EQ(text(diff(before, counters(s))), text(k.expected));
    s->writeLock("test", __LINE__);
    s->decrement_count();
    s->unlock("test", __LINE__);
    EXPECT_EQ(text(diff(before, counters(s))), "");
  }
}

// A suspension gives back the machines, CPUs and tasks of a running step; its resumption
// made real (ASSIGN_SUSPENDED_STEP) takes them back, once, and the step no longer counts as
// released (a later queue change must not take them a second time). The records' step
// counts are the queues' (they counted none here: the suspension took one of each).
TEST_F(Tracker, AResumedStepTakesBackWhatItsSuspensionFreed) {
  cmStep* s = step("sched1.810", {{2, {{"u1", 1}, {"u2", 1}}}});
  ASSERT_NE(s, nullptr);
  cmMachine* u1 = machine("u1");
  ASSERT_TRUE(affinity_test::describe(u1->affinity, affinity_test::twoMcms(8)));
  ContextList<Node>::cursor_t nc = nullptr;
  s->nodes().list().next(nc)->usageOn(u1)->addCpuUsage(new CpuUsage(affinity_test::bits({0, 1}, 8)));
  PRT::lockMachinesOf(s, nullptr, false);
  PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
  PRT::unlockMachinesOf(s);
  const Counters running = counters(s);
  RunClassRec* rc = u1->get_runclass(classRec("batch"));
  const int preempted_before = rc->preempt_count;
  s->preempt_used_resources();
  EXPECT_EQ(u1->cpuMgr()->usedCpus().real().count(), 0);
  EXPECT_EQ(rc->preempt_count, preempted_before + 2);
  PRT::lockMachinesOf(s, nullptr, false);
  PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_SUSPENDED_STEP);
  PRT::unlockMachinesOf(s);
  EXPECT_EQ(text(diff(running, counters(s))),
            text({{"schedd.R", -1}, {"schedd.V0", -1}, {"user.steps.R", -1}, {"user.steps.V0", -1},
                  {"group.steps.R", -1}, {"group.steps.V0", -1}, {"class.steps.R", -1}, {"class.steps.V0", -1}}));
  EXPECT_EQ(u1->cpuMgr()->usedCpus().real().count(), 2);
  EXPECT_EQ(rc->preempt_count, preempted_before);
  EXPECT_EQ(s->_preempt_released, 0);
  // Made real again, or taken back by the queues: nothing more is taken.
  PRT::lockMachinesOf(s, nullptr, false);
  PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_SUSPENDED_STEP);
  PRT::unlockMachinesOf(s);
  s->resume_used_resources();
  EXPECT_EQ(text(diff(running, counters(s))),
            text({{"schedd.R", -1}, {"schedd.V0", -1}, {"user.steps.R", -1}, {"user.steps.V0", -1},
                  {"group.steps.R", -1}, {"group.steps.V0", -1}, {"class.steps.R", -1}, {"class.steps.V0", -1}}));
  s->writeLock("test", __LINE__);
  s->decrement_count();
  s->unlock("test", __LINE__);
  EXPECT_EQ(u1->cpuMgr()->usedCpus().real().count(), 0);
}

// A starter's extra resources: what it needs beyond what its direct victims give back,
// each counter bounded below by 0, over the current range; given back, every counter is
// as before.
TEST_F(Tracker, AStarterHoldsWhatItsVictimsDoNotGiveBack) {
  struct Case {
    const char* what;
    std::vector<NodeSpec> starter;
    PRT::_backfill_preempt_method method;
    std::vector<std::pair<std::vector<NodeSpec>, PRT::_backfill_preempt_method>> victims;
    int first, last;
    Counters expected;
  } cases[] = {
      {"a suspended victim that frees exactly what the new starter needs",
       {{2, {{"e1", 1}}}}, PRT::TERMINATE, {{{{2, {{"e1", 1}}}}, PRT::SUSPEND}}, 0, 0, {}},
      {"a victim that frees more than the starter needs gives nothing to others",
       {{2, {{"e1", 1}}}}, PRT::TERMINATE, {{{{4, {{"e1", 1}}}, {1, {{"e2", 1}}}}, PRT::TERMINATE}}, 0, 1, {}},
      {"the machines no victim frees are taken whole",
       {{2, {{"e1", 1}, {"e2", 1}}}}, PRT::TERMINATE, {{{{2, {{"e1", 1}}}}, PRT::SUSPEND}}, 0, 0,
       {{"e2.steps.V0", 1}, {"e2.tasks.V0", 2}, {"e2.batch.V0", 2}, {"user.tasks.V0", 2}, {"group.tasks.V0", 2},
        {"uclass.tasks.V0", 2}, {"class.tasks.V0", 2}}},
      {"a resumed starter on a shared machine, over V1 only",
       {{1, {{"e1", 1}}}, {2, {{"e1", 1}}}}, PRT::SUSPEND, {{{{1, {{"e1", 1}}}}, PRT::SUSPEND}}, 1, 1,
       {{"e1.steps.V1", 1}, {"e1.tasks.V1", 2}, {"e1.batch.V1", 2}, {"user.tasks.V1", 2}, {"group.tasks.V1", 2},
        {"uclass.tasks.V1", 2}, {"class.tasks.V1", 2}}},
      {"no victim: everything the starter needs, the preempted counts left alone",
       {{2, {{"e1", 1}}}}, PRT::TERMINATE, {}, 0, 0,
       {{"e1.steps.V0", 1}, {"e1.tasks.V0", 2}, {"e1.batch.V0", 2}, {"schedd.V0", 1}, {"user.steps.V0", 1},
        {"user.tasks.V0", 2}, {"group.steps.V0", 1}, {"group.tasks.V0", 2}, {"uclass.steps.V0", 1},
        {"uclass.tasks.V0", 2}, {"class.steps.V0", 1}, {"class.tasks.V0", 2}}},
      {"a range whose first index is above its last changes nothing",
       {{2, {{"e1", 1}}}}, PRT::TERMINATE, {}, 1, 0, {}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    virtual_spaces()->reset(1000);
    twoSpaces();
    cmStep* s = step("sched1." + std::to_string(820 + n++), k.starter);
    ASSERT_NE(s, nullptr);
    std::vector<PRT::Victim> victims;
    for (const auto& [nodes, method] : k.victims) {
      cmStep* v = step("sched1." + std::to_string(820 + n++), nodes);
      ASSERT_NE(v, nullptr);
      victims.push_back({v, method});
    }
    const Counters before = counters(s);
    virtual_spaces()->setRange(k.first, k.last);
    PRT::lockMachinesOf(s, nullptr, false);
    PRT::decreaseVirtualResourcesByExtra(s, k.method, victims);
    EXPECT_EQ(text(diff(before, counters(s))), text(k.expected));
    PRT::increaseVirtualResourcesByExtra(s, k.method, victims);
    PRT::unlockMachinesOf(s);
    EXPECT_EQ(text(diff(before, counters(s))), "");
  }
}

// A coscheduled starter's members are filled and applied over one walk in both
// directions: a shared machine changes once by both members, and a member that ends
// between the decrease and the increase is still given back what was taken of it. The
// virtual single-step forms (within one pass) give back as much as they took too.
TEST_F(Tracker, ACoscheduledStepGivesBackWhatWasTaken) {
  std::vector<cmStep*> members =
      job("sched1.850", {{{2, {{"k1", 1}, {"k2", 1}}}}, {{1, {{"k1", 1}}}}}, "batch", StepVars::COSCHEDULE);
  ASSERT_EQ(members.size(), 2u);
  cmStep* s = members[0];
  ASSERT_TRUE(s->coscheduled() && members[1]->coscheduled());
  twoSpaces();
  virtual_spaces()->setRange(0, 0);
  const Counters before = counters(s);
  PRT::MachineTable table;
  PRT::lockMachinesOf(s, &table, true);
  EXPECT_EQ(table.count(), 2);
  PRT::decreaseVirtualResourcesBy(s, PRT::TERMINATE, true);
  const Counters taken = {{"k1.steps.V0", 2}, {"k1.tasks.V0", 3}, {"k1.batch.V0", 3}, {"k1.vpre", -1},
                          {"k2.steps.V0", 1}, {"k2.tasks.V0", 2}, {"k2.batch.V0", 2}, {"k2.vpre", -1},
                          {"schedd.V0", 2}, {"user.steps.V0", 2}, {"user.tasks.V0", 5}, {"group.steps.V0", 2},
                          {"group.tasks.V0", 5}, {"uclass.steps.V0", 2}, {"uclass.tasks.V0", 5},
                          {"class.steps.V0", 2}, {"class.tasks.V0", 5}};
  EXPECT_EQ(text(diff(before, counters(s))), text(taken));
  PRT::increaseVirtualResourcesBy(s, PRT::TERMINATE, true);
  EXPECT_EQ(text(diff(before, counters(s))), "");

  PRT::decreaseVirtualResourcesByExtra(s, PRT::TERMINATE, {});
  Counters extra = taken;
  extra.erase("k1.vpre");
  extra.erase("k2.vpre");
  EXPECT_EQ(text(diff(before, counters(s))), text(extra));
  members[1]->set_state(Step::COMPLETED);
  PRT::increaseVirtualResourcesByExtra(s, PRT::TERMINATE, {});
  EXPECT_EQ(text(diff(before, counters(s))), "");
  PRT::unlockMachinesOf(table);
  // The ended member's machines are still locked with the others'.
  PRT::MachineTable again;
  PRT::lockMachinesOf(s, &again, true);
  EXPECT_EQ(again.count(), 2);
  PRT::unlockMachinesOf(again);
  members[1]->set_state(Step::IDLE);
}

// A reservation holds each of its machines once: its reservation counter, in the real
// amounts with V0 .. the range's last, or over the current range; a partition, a null
// reservation or a real range below V0 changes nothing.
TEST_F(Tracker, AReservationHoldsEachOfItsMachinesOnce) {
  cmMachine* a = machine("h1");
  cmMachine* b = machine("h2");
  cmReservation* r = new cmReservation("sched1.1.r");
  r->get_ref("test");
  r->addMachine(a);
  r->addMachine(b);
  twoSpaces();
  auto amounts = [&](cmMachine* m) {
    ResourceAmount<int>& u = m->reservation_use;
    return std::to_string(u.getReal()) + "," + std::to_string(u.getVirtual(0)) + "," +
           std::to_string(u.getVirtual(1));
  };
  const std::string a0 = amounts(a), b0 = amounts(b);
  virtual_spaces()->setRange(1, 1);   // the real change reaches V0 and V1
  PRT::decreaseRealResourcesWithLockingBy(r);
  EXPECT_EQ(amounts(a), "1,1,1");
  EXPECT_EQ(amounts(b), "1,1,1");
  PRT::increaseRealResourcesWithLockingBy(r);
  EXPECT_EQ(amounts(a), a0);
  virtual_spaces()->setRange(0, -1);   // no space: the real forms do nothing
  PRT::decreaseRealResourcesWithLockingBy(r);
  EXPECT_EQ(amounts(a), a0);
  virtual_spaces()->setRange(1, 1);
  PRT::decreaseVirtualResourcesWithLockingBy(r);
  EXPECT_EQ(amounts(a), "0,0,1");
  std::vector<cmMachine*> machines = {a, b};
  PRT::increaseVirtualResourcesWithLockingBy(machines, nullptr, "sched1.1.r");
  EXPECT_EQ(amounts(a), a0);
  EXPECT_EQ(amounts(b), b0);
  virtual_spaces()->setRange(1, 0);
  PRT::decreaseVirtualResourcesWithLockingBy(machines, nullptr, "sched1.1.r");
  EXPECT_EQ(amounts(a), a0);
  virtual_spaces()->setRange(0, 1);
  PRT::decreaseVirtualResourcesWithLockingBy(machines, reinterpret_cast<cmKtPartition*>(r), "sched1.1.r");
  PRT::decreaseVirtualResourcesWithLockingBy(static_cast<cmReservation*>(nullptr));
  PRT::decreaseRealResourcesWithLockingBy(nullptr);
  EXPECT_EQ(amounts(a), a0);
  EXPECT_EQ(amounts(b), b0);
  r->rel_ref("test");
}

// The landed start counting: the queues count a pending or running step once on the
// user, group and class records and the schedd; the tracker's ASSIGN_STEP (through the
// scheduler's countRunningStep, as the backfill scheduler does) counts it once on the
// user-in-class record, which the queues do not. Each record counts the step once, and its
// end takes it off every record. A step taken in Preempted counts nothing but what a
// suspended step keeps.

TEST_F(Tracker, EachRecordCountsARunningStepOnce) {
  CountingScheduler counting;
  SchedulerBase* kept = c->scheduler;
  c->scheduler = &counting;
  auto change = [&](cmStep* s, int state) {
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    cmModel::make_state(s, state);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  };
  cmStep* s = step("sched1.860", {{2, {{"c1", 1}}}});
  ASSERT_NE(s, nullptr);
  s->addMachine(machine("c1"));   // the step's machine list, as a step sent again names it
  const Counters before = counters(s);
  change(s, Step::RUNNING);
  EXPECT_EQ(text(diff(before, counters(s))),
            text({{"c1.steps.R", 1}, {"c1.steps.V0", 1}, {"c1.tasks.R", 2}, {"c1.tasks.V0", 2}, {"c1.batch.R", 2},
                  {"c1.batch.V0", 2}, {"schedd.R", 1}, {"schedd.V0", 1}, {"user.steps.R", 1}, {"user.steps.V0", 1},
                  {"user.tasks.R", 2}, {"user.tasks.V0", 2}, {"group.steps.R", 1}, {"group.steps.V0", 1},
                  {"group.tasks.R", 2}, {"group.tasks.V0", 2}, {"uclass.steps.R", 1}, {"uclass.steps.V0", 1},
                  {"uclass.tasks.R", 2}, {"uclass.tasks.V0", 2}, {"class.steps.R", 1}, {"class.steps.V0", 1},
                  {"class.tasks.R", 2}, {"class.tasks.V0", 2}}));
  s->get_ref("test");
  change(s, Step::COMPLETED);
  EXPECT_EQ(text(diff(before, counters(s))), "");
  s->rel_ref("test");

  cmStep* p = step("sched1.861", {{2, {{"c1", 1}}}});
  ASSERT_NE(p, nullptr);
  p->addMachine(machine("c1"));
  p->_preemptor_id = "sched1.9.0";
  const Counters idle = counters(p);
  change(p, Step::PREEMPTED);
  EXPECT_EQ(text(diff(idle, counters(p))), "");
  EXPECT_EQ(p->_preempt_released, 1);
  EXPECT_TRUE(p->queue_flags & cmStep::RESOURCES_RELEASED);
  p->writeLock("test", __LINE__);
  p->decrement_count();
  p->unlock("test", __LINE__);
  EXPECT_EQ(text(diff(idle, counters(p))), "");
  c->scheduler = kept;
}

// A registered starter's extra resources under the locks: the starter's step lock unless
// the caller holds it, its direct victims' step locks (a vacated victim gives back all it
// holds), its machines' locks; all free again afterwards. Given back, every counter is as
// before; a container without a step changes nothing.
TEST_F(Tracker, ARegisteredStarterTakesItsExtraResourcesUnderItsLocks) {
  cmStep* s = step("sched1.865", {{2, {{"x1", 1}, {"x2", 1}}}});
  cmStep* v = step("sched1.866", {{2, {{"x1", 1}}}});
  ASSERT_TRUE(s && v);
  PreemptPendingSet victims;
  auto* victim = new PreemptPendingCMStepContainer(v);
  victim->preemptMethod = PreemptPendingCMStepContainer::VACATE;
  StartingCMStepContainer starter(s, PRT::TERMINATE, 0);
  starter.directDependencies.push_back(victims.insert(victim).first);
  auto free = [](cmStep* st) {
    bool got = false;
    std::thread t([&] {
      got = st->stepLock().try_p() == 1;
      if (got) st->stepLock().v();
    });
    t.join();
    return got;
  };
  const Counters before = counters(s);
  s->writeLock("test", __LINE__);
  PRT::decreaseVirtualResourcesWithLockingByExtra(&starter, s);
  EXPECT_FALSE(free(s));   // still the caller's
  s->unlock("test", __LINE__);
  EXPECT_TRUE(free(s) && free(v));
  cmMachine* x1 = machine("x1");
  EXPECT_TRUE(x1->machineLock().try_p() == 1);
  x1->machineLock().v();
  EXPECT_EQ(text(diff(before, counters(s))),
            text({{"x2.steps.V0", 1}, {"x2.tasks.V0", 2}, {"x2.batch.V0", 2}, {"user.tasks.V0", 2},
                  {"group.tasks.V0", 2}, {"uclass.tasks.V0", 2}, {"class.tasks.V0", 2}}));
  PRT::increaseVirtualResourcesWithLockingByExtra(&starter, nullptr);
  EXPECT_TRUE(free(s) && free(v));
  EXPECT_EQ(text(diff(before, counters(s))), "");
  StartingCMStepContainer empty(nullptr, PRT::TERMINATE, 0);
  PRT::decreaseVirtualResourcesWithLockingByExtra(&empty, nullptr);
  PRT::decreaseVirtualResourcesWithLockingByExtra(nullptr, nullptr);
  EXPECT_EQ(text(diff(before, counters(s))), "");
  for (PreemptPendingCMStepContainer* c : victims) delete c;
}

// ---- diagnostics ----

// The lines written from the one that contains from up to (not including) the next that
// contains until (the end when none).
std::vector<std::string> section(const std::vector<std::string>& lines, const std::string& from,
                                 const std::string& until) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& l : lines) {
    if (in && l.find(until) != std::string::npos) break;
    if (!in && l.find(from) != std::string::npos) in = true;
    if (in) out.push_back(l);
  }
  return out;
}

// An amount's text: the real amount, then each live space's, with pad 1 right-aligned in
// two columns after ", ", with any other pad bare after ","; a 64-bit amount as pad 1; a
// consumable resource's used amount the same in every space.
TEST_F(Tracker, AmountTexts) {
  VirtualSpaces* vs = virtual_spaces();
  vs->_order[1] = 1;
  vs->_order[2] = 2;
  vs->_times[1] = 2000;
  vs->_times[2] = 3000;
  vs->_count = 3;
  ResourceAmount<int> a;
  a.increaseReal(3, -1);
  a.increaseVirtual(1, 0, 0);
  EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 1).c_str()), " 3,  1,  0,  0");
  EXPECT_EQ(std::string(PRT::resourceAmountToString(a, 0).c_str()), "3,1,0,0");
  ResourceAmount<int> wide;
  wide.increaseReal(123, 2);
  EXPECT_EQ(std::string(PRT::resourceAmountToString(wide, 1).c_str()), "123, 123, 123, 123");
  ResourceAmount<unsigned long long> big;
  big.increaseReal(3, -1);
  big.increaseVirtual(1, 0, 0);
  EXPECT_EQ(std::string(PRT::resourceAmountToString(big).c_str()), " 3,  1,  0,  0");
  EXPECT_EQ(std::string(PRT::usedAmountToString(5).c_str()), " 5,  5,  5,  5");
}

// The inventory: a machine with no run-class record, resource or adapter writes its name
// and its five counters; the records and the spaces follow their own lines. Without a
// Ketra model the Ketra inventory is its error line alone.
TEST_F(Tracker, TheInventoryOfABareMachine) {
  ASSERT_NE(step("sched1.867", {{1, {{"inv0", 1}}}}), nullptr);   // the user record erin
  cmMachine* bare = static_cast<cmMachine*>(Machine::get_machine("inv1"));
  ASSERT_NE(bare, nullptr);
  bare->steps_running.increaseReal(2);
  vt_test::PrinterCapture cap;
  PRT::printInventory();
  std::vector<std::string> lines = cap.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "BF PR: inventory, START\n");
  EXPECT_EQ(lines.back(), "BF PR: inventory, virtual space = V0..0\n");
  EXPECT_EQ(cap.count_containing("BF PR: inventory, V0: TIME = 1000 vsMap[0] = 0"), 1);
  EXPECT_EQ(cap.count_containing("BF PR: inventory, UserRec  ::name                      = [erin]"), 1);
  const std::vector<std::string> own = section(lines, "= [inv1]", "BF PR: inventory, cmMachine::name");
  const std::vector<std::string> expected = {
      "BF PR: inventory, cmMachine::name (SCHEDD/EXEC)        = [inv1]\n",
      "BF PR: inventory,          ::steps_scheduled (r,v0,v1) =  0,  0\n",
      "BF PR: inventory,          ::steps_running   (r,v0,v1) =  2,  2\n",
      "BF PR: inventory,          ::tasks_running   (r,v0,v1) =  0,  0\n",
      "BF PR: inventory,          ::dstg_tasks_run  (r,v0,v1) =  0,  0\n",
      "BF PR: inventory,          ::exclusive_use   (r,v0,v1) =  0,  0\n"};
  std::vector<std::string> got(own.begin(), own.begin() + std::min(own.size(), expected.size()));
  EXPECT_EQ(got, expected);
  if (own.size() > expected.size()) {
    EXPECT_EQ(own[expected.size()].find("::"), std::string::npos) << own[expected.size()];
  }
  bare->steps_running.decreaseReal(2);

  cap.clear();
  PRT::printKetraInventory();
  EXPECT_EQ(cap.snapshot(), std::vector<std::string>{"KT: inventory ERROR: cm::thecm->ktMachine() is NULL!\n"});
}

// The analysis recomputes each machine's running steps and tasks from the steps: a
// running step counted on its machine shows no mismatch; a suspended step whose resources
// were released is not counted, nor is it on the machine; a count that drifted is an
// error and the answer 1. The global step path gives each step's role.
TEST_F(Tracker, TheAnalysisFindsACountThatDrifted) {
  cmStep* s = step("sched1.870", {{3, {{"an1", 1}}}});
  ASSERT_NE(s, nullptr);
  cmMachine* m = machine("an1");
  s->set_state(Step::RUNNING);
  PRT::lockMachinesOf(s, nullptr, false);
  PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
  PRT::unlockMachinesOf(s);
  m->steps_running.increaseReal(0);
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(0x100000);
  auto analysis = [&] {
    cap.clear();
    PRT::printAnalysis();
    return section(cap.snapshot(), "BF PR: Analysis for machine an1:", "BF PR: Analysis for machine");
  };
  const int real_steps = m->steps_running.getReal(), real_tasks = m->tasks_running.getReal();
  ASSERT_EQ(real_steps, 1);
  ASSERT_EQ(real_tasks, 3);
  EXPECT_EQ(analysis(), (std::vector<std::string>{"BF PR: Analysis for machine an1:\n",
                                                  "BF PR:   steps_running  (computed, real) = (1, 1)\n",
                                                  "BF PR:   tasks_running  (computed, real) = (3, 3)\n",
                                                  "BF PR:   dstg_tasks_running  (computed, real) = (0, 0)\n",
                                                  "BF PR:   virtuallyPreemptedStepCount     = (0)\n"}));
  s->preempt_used_resources();
  EXPECT_EQ(analysis()[1], "BF PR:   steps_running  (computed, real) = (0, 0)\n");
  m->tasks_running.increaseReal(1);
  cap.clear();
  EXPECT_EQ(PRT::printAnalysis(), 1);
  const std::vector<std::string> drifted =
      section(cap.snapshot(), "BF PR: Analysis for machine an1:", "BF PR: Analysis for machine");
  ASSERT_GE(drifted.size(), 4u);
  EXPECT_EQ(drifted[2], "BF PR:   tasks_running  (computed, real) = (0, 1)\n");
  EXPECT_EQ(drifted[3], "BF PR: ERROR!!! tasks_running mismatch!\n");
  m->tasks_running.decreaseReal(1);

  cap.clear();
  PRT::printGlobalStepPath();
  EXPECT_EQ(cap.count_containing("BF PR: global_step_path:"), 1);
  EXPECT_EQ(cap.count_containing("BF PR:   - sched1.870.0(r) "), 1);
  EXPECT_EQ(cap.count_containing("BF PR: VR    an1 has 3 tasks wind={}"), 1);
  EXPECT_EQ(cap.snapshot().back(), "BF PR: end of global_step_path\n");
  s->set_state(Step::IDLE);
}

// The diagnostics run under "serverpath", "Update Queues" and the coordinator's lock, and
// leave them free.
TEST_F(Tracker, TheDiagnosticsRunUnderTheirLocks) {
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(0x20);
  PRT::printDiagnostics();
  EXPECT_EQ(cap.count_containing("BF PR: inventory, START"), 1);
  EXPECT_EQ(cap.count_containing("BF PR: global_step_path:"), 1);
  EXPECT_GE(cap.count_containing("Update Queues lock was acquired"), 1);
  EXPECT_GE(cap.count_containing("serverpath"), 1);
  EXPECT_GE(cap.count_containing("JobStartPreemptCollection"), 1);
  for (Semaphore* l : {static_cast<Semaphore*>(&c->update_queues_lock), &JobStartPreemptCollection::lock()}) {
    bool got = false;
    std::thread t([&] {
      got = l->try_p() == 1;
      if (got) l->v();
    });
    t.join();
    EXPECT_TRUE(got);
  }
}

}  // namespace

// The pass's prepared moves: one per step however often asked, the same move after the
// table grew (1,500 steps: two growths), a reference per step kept until the clear, and a
// move a consumer still holds valid after it.
TEST_F(Tracker, PreparedMovesOnePerStepThroughGrowthAndClear) {
  std::vector<cmStep*> steps = job("many", std::vector<std::vector<tracker_test::NodeSpec>>(1500), "batch", 0);
  ASSERT_EQ(steps.size(), 1500u);
  auto refs = [](cmStep* s) {
    const int n = s->get_ref("test");
    s->rel_ref("test");
    return n;
  };
  const int before = refs(steps[0]);
  PreemptResourcesTracker::PreparedMoves moves;
  std::vector<PreemptResourcesTracker::PreparedMove*> first;
  for (cmStep* s : steps) first.push_back(moves.of(s).get());
  EXPECT_EQ(moves.size(), steps.size());
  EXPECT_EQ(std::set<PreemptResourcesTracker::PreparedMove*>(first.begin(), first.end()).size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(moves.of(steps[i]).get(), first[i]) << steps[i]->id().c_str();
  EXPECT_EQ(moves.size(), steps.size());
  EXPECT_EQ(refs(steps[0]), before + 1);

  std::shared_ptr<PreemptResourcesTracker::PreparedMove> held = moves.of(steps[0]);
  held->ready = true;
  moves.clear();
  EXPECT_EQ(moves.size(), 0u);
  EXPECT_EQ(refs(steps[0]), before);
  EXPECT_TRUE(held->ready);
  std::shared_ptr<PreemptResourcesTracker::PreparedMove> fresh = moves.of(steps[0]);
  EXPECT_NE(fresh.get(), held.get());
  EXPECT_FALSE(fresh->ready);
  EXPECT_EQ(moves.size(), 1u);
  moves.clear();
}
