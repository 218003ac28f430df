// The coordinator's Ketra work around a start and an end, against the in-process bridge: a
// Ketra starter waits for the partitions in its way (the booted ones freed, all listed in
// its messages) and is independent once they are free; an ending step's partition is freed
// or kept for reuse and listed as terminating and available, and the starters it held up
// as a victim wait for the partition it frees.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/preempt/CoordinatorTestSupport.h"
#include "cm/preempt/KetraStartTestSupport.h"
#include "model/StepVars.h"

namespace {

using coordinator_test::CoordinatorFixture;

class KetraCoordinator : public CoordinatorFixture, protected kttest::KetraStartObjects {
 protected:
  void SetUp() override {
    CoordinatorFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(install());
  }
  void TearDown() override {
    jspc().setKtPartitionReuse(false);
    CoordinatorFixture::TearDown();
    uninstall();
  }
  // A partition of the table, in the bridge in the same state.
  cmKtPartition* tabled(const char* id, kt_partition_state_t state, bool schedulerMade = true) {
    fb.store(id, state == KT_PARTITION_READY ? RM_PARTITION_READY : RM_PARTITION_FREE,
             schedulerMade ? kKtSchedulerDescription : "theirs");
    cmKtPartition* p = table->getPartition(id);
    p->state = state;
    p->schedulerMade = schedulerMade;
    p->inBridge = true;
    return p;
  }
  // A Ketra step holding a booted partition of the scheduler.
  cmStep* ketra(const std::string& job, const char* cls, int state, const char* partition,
                int type = StepVars::KT_HPC) {
    cmStep* s = one(job, cls, state);
    s->set_jobType(4);
    s->stepVars().set_kt_partition_type(type);
    auto* p = new cmKtPartition(&machine);
    p->setDefaultParameters();
    p->id(partition);
    p->state = KT_PARTITION_READY;
    p->inBridge = true;
    p->owningStep = s;
    fb.store(partition, RM_PARTITION_READY, kKtSchedulerDescription);
    s->ktPartition(p);
    return s;
  }
  // The end as the status handler reports it: under "Update Queues", the coordinator's lock
  // and the step's write lock.
  void ended(cmStep* s) {
    c->update_queues_lock.p();
    JobStartPreemptCollection::lock().p();
    s->writeLock("test", __LINE__);
    StartingPosition r = jspc().terminateSuccessEventHandler(s);
    s->unlock("test", __LINE__);
    jspc().postTerminateSuccessEventHandler(s, r);
    JobStartPreemptCollection::lock().v();
    c->update_queues_lock.v();
  }
  int bridgeState(const std::string& id) {
    std::lock_guard<std::mutex> g(fb.m);
    return fb.db.count(id) ? fb.db[id]->ints[RM_PARTITION_STATE] : -1;
  }
};

// A starter whose partition overlaps booted and free partitions: the booted one is freed
// once (reuse weight 1), its messages name both, and it is not started until the table
// reads them free.
TEST_F(KetraCoordinator, AStarterWaitsForTheInterferingPartitions) {
  cmKtPartition* booted = tabled("VT26122900000011", KT_PARTITION_READY);
  tabled("VT26122900000012", KT_PARTITION_FREE);
  cmStep* s = ketra("sched1.40", "e", Step::IDLE, "VT26122900000013");
  s->ktPartition()->state = KT_PARTITION_FREE;
  s->_interfering_partitions.insert("VT26122900000011");
  s->_interfering_partitions.insert("VT26122900000012");
  s->_interfering_partitions.insert("VT26122900000019");   // not in the table
  add(s, {});
  ASSERT_EQ(jspc().startingList().size(), 1u);
  StartingCMStepContainer* starter = jspc().startingList().front();
  EXPECT_EQ(fb.callsOf("pm_destroy_partition"), (std::vector<std::string>{"pm_destroy_partition VT26122900000011"}));
  EXPECT_EQ(booted->reuseWeight, 1);
  EXPECT_TRUE(booted->destroyed);
  EXPECT_EQ(bridgeState("VT26122900000011"), RM_PARTITION_FREE);
  string messages;
  s->getMessages(messages);
  EXPECT_EQ(std::string(messages.c_str()),
            "Step waiting on following partitions to become FREE:\nVT26122900000011\nVT26122900000012\n");
  // Destroyed already: a second registration does not free it again.
  EXPECT_EQ(starter->isIndependent(), 0);
  // The next refresh reads it free.
  booted->state = KT_PARTITION_FREE;
  EXPECT_EQ(starter->isIndependent(), 1);
  // Not a Ketra step: its list is not looked at.
  booted->state = KT_PARTITION_READY;
  s->set_jobType(1);
  EXPECT_EQ(starter->isIndependent(), 1);
  s->set_jobType(4);
  EXPECT_EQ(fb.callsOf("pm_destroy_partition").size(), 1u);
}

// The end of a Ketra step: freed and listed, or kept booted for reuse (reuse on, an HPC
// step that is nobody's victim); its interfering partitions are listed either way.
TEST_F(KetraCoordinator, AnEndingStepsPartitionIsFreedOrKept) {
  struct Row {
    const char* what;
    bool reuse;
    int type;
    bool kept;
  } rows[] = {
      {"reuse off", false, StepVars::KT_HPC, false},
      {"reuse on, HPC", true, StepVars::KT_HPC, true},
      {"reuse on, HTC", true, StepVars::KT_HTC_SMP, false},
  };
  int n = 50;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    jspc().setKtPartitionReuse(r.reuse);
    const std::string id = "VT261229000000" + std::to_string(n);
    const std::string job = "sched1." + std::to_string(n++);
    cmStep* s = ketra(job, "d", Step::RUNNING, id.c_str(), r.type);
    s->_interfering_partitions.insert("VT26122900000099");
    cmKtPartition* p = s->ktPartition();
    p->partitionType = static_cast<kt_partition_type_t>(r.type);
    ended(s);
    EXPECT_EQ(bridgeState(id), r.kept ? RM_PARTITION_READY : RM_PARTITION_FREE);
    EXPECT_EQ(p->destroyed, !r.kept);
    EXPECT_EQ(p->owningStep, nullptr);
    // Kept: reusable now, so the fit tests plan onto it as reusable, not as ending.
    EXPECT_EQ(p->isReusable(), r.kept);
    EXPECT_TRUE(table->isOnTerminatingAndAvailablePartitions("VT26122900000099"));
    EXPECT_EQ(table->isOnTerminatingAndAvailablePartitions(id.c_str()), !r.kept);
  }
}

// A Ketra victim's end frees its partition even with reuse on, and its Ketra preemptor
// then waits for that partition to become free.
TEST_F(KetraCoordinator, AVictimsPartitionIsFreedAndItsPreemptorWaitsForIt) {
  jspc().setKtPartitionReuse(true);
  open_schedd();
  cmStep* victim = ketra("sched1.60", "d", Step::RUNNING, "VT26122900000060");
  cmStep* starter = ketra("sched1.61", "e", Step::IDLE, "VT26122900000061");
  starter->ktPartition()->state = KT_PARTITION_FREE;
  starter->ktPartition()->owningStep = nullptr;
  add(starter, {victim});
  ASSERT_EQ(jspc().startingList().size(), 1u);
  // The table reads it booted until the next refresh.
  table->getPartition("VT26122900000060")->state = KT_PARTITION_READY;
  ended(victim);
  EXPECT_EQ(bridgeState("VT26122900000060"), RM_PARTITION_FREE);
  EXPECT_TRUE(table->isOnTerminatingAndAvailablePartitions("VT26122900000060"));
  ASSERT_EQ(starter->_interfering_partitions.size(), 1);
  EXPECT_EQ(std::string(starter->_interfering_partitions[0].c_str()), "VT26122900000060");
  ASSERT_EQ(jspc().startingList().size(), 1u);
  EXPECT_EQ(jspc().startingList().front()->isIndependent(), 0);
  EXPECT_EQ(starter->state(), Step::IDLE);
}

}  // namespace
