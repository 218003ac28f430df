// The windows a starter takes over from its suspended victims and its follow steps, on one
// switch adapter of sched1 (network 7). Every step runs 2 tasks there; a user-space usage of
// n instances and 1 window each thus holds 2n windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/preempt/PreemptWindowRecords.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"

namespace {

using PRT = PreemptResourcesTracker;
using Victim = PreemptWindowRecords::Victim;

class WindowRecords : public PreemptedTest {
 protected:
  void SetUp() override {
    PreemptedTest::SetUp();
    c->preemption_support = 3;   // suspended steps keep their windows
    sn = new VtSwitchAdapter();
    sn->setAdapterName(string("sn0"));
    sn->setNetworkId(7);
    sn->setReady(true);
    sn->windowIds().setTotalWindows(64);
    schedd->addAdapter(sn);
  }
  // Machines outlive the test's central manager: sched1 leaves with no adapter.
  void TearDown() override {
    SimpleVector<VtAdapter*> adapters(0, 2);
    schedd->takeAdapters(adapters);
    for (int i = 0; i < adapters.size(); ++i) delete adapters[i];
    PreemptedTest::TearDown();
  }
  // A running step of class d on sched1 with one usage: 2 x instances windows on every
  // switch network (network 0), or on the given one; mode 0 is a usage over IP.
  cmStep* make(const std::string& job, int instances, uint64_t network = 0, int mode = 1) {
    send(job, {{"d", Step::RUNNING}});
    cmStep* s = step(job + ".0");
    auto* u = new VtNetworkUsage();
    u->_mode = mode;
    u->_network_id = network;
    u->_instances = instances;
    u->_windows = 1;
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(u, cur);
    return s;
  }
  int used(cmStep* preemptor, cmStep* preempted) {
    return sn->windowIds().getPreemptingUsingPreemptedWindowCount(preemptor->id(), preempted->id());
  }
  int free_preempted() { return sn->windowIds().freePreemptedWindowCount(); }
  static std::vector<std::string> follows(cmStep* s) {
    std::vector<std::string> out;
    for (int i = 0; i < s->_preempted_window_steps.size(); ++i) out.push_back(s->_preempted_window_steps[i].c_str());
    return out;
  }

  VtSwitchAdapter* sn = nullptr;
};

// 8 windows needed against a suspended victim's 6 and a follow step's 4: the victim gives
// 6, the follow step 2, and the 2 left over become free preempted windows.
TEST_F(WindowRecords, EightWindowsAgainstSixAndFour) {
  cap.printer()->add_flags(0x2000000);
  cmStep* starter = make("sched1.40", 4);
  cmStep* victim = make("sched1.41", 3);
  cmStep* follow = make("sched1.42", 2);
  std::vector<Victim> direct{{victim, PRT::SUSPEND}};
  Vector<cmStep*> fl(0, 2);
  fl.insert(follow);
  PreemptWindowRecords::recordPreemptionWindowInfo(starter, &direct, fl, true);
  EXPECT_EQ(used(starter, victim), 6);
  EXPECT_EQ(used(starter, follow), 2);
  EXPECT_EQ(free_preempted(), 2);
  EXPECT_EQ(follows(starter), (std::vector<std::string>{"sched1.41.0", "sched1.42.0"}));
  EXPECT_EQ(starter->_preempting_windows, 1);
  EXPECT_EQ(follow->_preemptor_id, starter->id());
  EXPECT_EQ(logged("Record Preemption:: Preemptor Step sched1.40.0, need 8 window count on Network sn0.\n"), 1);
  EXPECT_EQ(logged("Record Preemption:: Step sched1.41.0 free 6 window count on network sn0, Preemptor sched1.40.0 "
                   "used 6 from it.\n"),
            1);
  EXPECT_EQ(logged("Record Preemption:: Step sched1.42.0 free 4 window count on network sn0, Preemptor sched1.40.0 "
                   "used 2 from it.\n"),
            1);
  EXPECT_EQ(logged("Network sn0 window information.\n"), 1);
  EXPECT_EQ(logged("Step sched1.40.0 using follow steps window count\nsched1.41.0\nsched1.42.0\n"), 1);
}

// Who takes part and what each gives, one case per row: the starter needs 2 x need
// windows; each victim (instances, network, mode, method) is matched in order.
TEST_F(WindowRecords, VictimsByMethodUsageAndNeed) {
  struct V {
    int instances;
    uint64_t network;
    int mode;
    PRT::_backfill_preempt_method method;
    int used;         // windows the starter records using of it
    bool listed;      // in the starter's follow-step list
    int releasable;   // its window-release flag after
  };
  struct Row {
    const char* what;
    int need;
    int support;
    std::vector<V> victims;
    int free_preempted;
  } rows[] = {
      {"need met by the first: the second is matched with 0 and all it frees is free", 2, 3,
       {{3, 0, 1, PRT::SUSPEND, 4, true, 1}, {2, 0, 1, PRT::SUSPEND, 0, true, 1}}, 6},
      {"a vacated victim using no windows of others: not listed, not released the ordinary way", 4, 3,
       {{3, 0, 1, PRT::TERMINATE, 0, false, 0}}, 0},
      {"a usage over IP or on no switch network gives no window", 4, 3,
       {{3, VtNetworkUsage::ANY_NETWORK, 1, PRT::SUSPEND, 0, true, 1}, {3, 0, 0, PRT::SUSPEND, 0, false, 1}}, 0},
      {"a usage on the adapter's own network", 4, 3, {{3, 7, 1, PRT::SUSPEND, 6, true, 1}}, 0},
      {"a usage on another network finds no adapter", 4, 3, {{3, 8, 1, PRT::SUSPEND, 0, true, 1}}, 0},
      {"suspended steps give their windows back: no hand-over", 4, 2, {{3, 0, 1, PRT::SUSPEND, 0, false, 1}}, 0},
  };
  int n = 50;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    c->preemption_support = r.support;
    sn->windowIds().changeFreePreemptedWindowCount(-free_preempted());
    cmStep* starter = make("sched1." + std::to_string(n++), r.need);
    std::vector<Victim> direct;
    for (const V& v : r.victims) direct.push_back({make("sched1." + std::to_string(n++), v.instances, v.network, v.mode), v.method});
    Vector<cmStep*> none(0, 2);
    PreemptWindowRecords::recordPreemptionWindowInfo(starter, &direct, none, true);
    std::vector<std::string> listed;
    for (size_t i = 0; i < r.victims.size(); ++i) {
      EXPECT_EQ(used(starter, direct[i].step), r.victims[i].used) << i;
      EXPECT_EQ(direct[i].step->_windows_releasable, r.victims[i].releasable) << i;
      if (r.victims[i].listed) listed.push_back(direct[i].step->id().c_str());
    }
    EXPECT_EQ(follows(starter), listed);
    EXPECT_EQ(free_preempted(), r.free_preempted);
  }
}

// A vacated victim that itself runs on windows of steps it preempted: its windows are
// settled now and those steps pass to the starter, which they now name as their preemptor.
TEST_F(WindowRecords, ATerminatedVictimHandsItsFollowStepsToTheStarter) {
  cmStep* starter = make("sched1.160", 2);
  cmStep* victim = make("sched1.161", 3);
  cmStep* earlier = make("sched1.162", 1);
  victim->_preempting_windows = 1;
  victim->_preempted_window_steps.insert(earlier->id());
  earlier->_preemptor_id = victim->id();
  std::vector<Victim> direct{{victim, PRT::TERMINATE}};
  Vector<cmStep*> none(0, 2);
  PreemptWindowRecords::recordPreemptionWindowInfo(starter, &direct, none, true);
  EXPECT_EQ(used(starter, victim), 4);
  EXPECT_EQ(follows(starter), (std::vector<std::string>{"sched1.162.0"}));
  EXPECT_EQ(follows(victim), (std::vector<std::string>{}));
  EXPECT_EQ(earlier->_preemptor_id, starter->id());
  EXPECT_EQ(victim->_preempting_windows, 0);
  EXPECT_EQ(victim->_windows_releasable, 0);
  EXPECT_EQ(starter->_preempting_windows, 1);
}

// Nothing is recorded for a Ketra step, nor without a registered starter, nor for a resume
// of a step that is not Preempted.
TEST_F(WindowRecords, NothingIsRecordedOutsideTheirCases) {
  cmStep* starter = make("sched1.170", 4);
  cmStep* victim = make("sched1.171", 3);
  cmStep* follow = make("sched1.172", 2);
  std::vector<Victim> direct{{victim, PRT::SUSPEND}};
  Vector<cmStep*> fl(0, 2);
  fl.insert(follow);
  starter->set_jobType(4);
  PreemptWindowRecords::recordPreemptionWindowInfo(starter, &direct, fl, true);
  starter->set_jobType(0);
  PreemptWindowRecords::recordPreemptionWindowInfo(starter, nullptr, fl, true);
  PreemptWindowRecords::recordPreemptedResumeByPreemption(starter, &direct, fl, true);   // Running
  EXPECT_EQ(used(starter, victim), 0);
  EXPECT_EQ(used(starter, follow), 0);
  EXPECT_EQ(free_preempted(), 0);
  EXPECT_EQ(follows(starter), (std::vector<std::string>{}));
  EXPECT_EQ(follow->_preemptor_id, "");
}

// A Preempted starter resumed by preemption: each follow step's windows go back to the free
// count (not final: only those); final adds the windows of the victims it suspends, and a
// vacated victim is no longer released the ordinary way.
TEST_F(WindowRecords, AResumeFreesTheWindowsOfFollowStepsAndSuspendedVictims) {
  cmStep* starter = make("sched1.180", 4);
  change(starter, Step::PREEMPTED);
  cmStep* suspended = make("sched1.181", 3);
  cmStep* vacated = make("sched1.182", 1);
  cmStep* follow = make("sched1.183", 2);
  std::vector<Victim> direct{{suspended, PRT::SUSPEND}, {vacated, PRT::TERMINATE}};
  Vector<cmStep*> fl(0, 2);
  fl.insert(follow);
  ASSERT_EQ(starter->state(), Step::PREEMPTED);
  PreemptWindowRecords::recordPreemptedResumeByPreemption(starter, &direct, fl, false);
  EXPECT_EQ(free_preempted(), 4);
  EXPECT_EQ(vacated->_windows_releasable, 1);
  PreemptWindowRecords::recordPreemptedResumeByPreemption(starter, &direct, fl, true);
  EXPECT_EQ(free_preempted(), 4 + 4 + 6);
  EXPECT_EQ(vacated->_windows_releasable, 0);
}

}  // namespace

namespace {

// The coordinator's registration of an Idle starter with a suspended victim records the
// windows it takes over (4 x 2 needed, the victim's 6 used), under the locks it takes itself.
TEST_F(WindowRecords, RegistrationRecordsWhatTheStarterTakesOver) {
  cap.printer()->add_flags(0x2000000);
  cmStep* victim = make("sched1.48", 3);
  send("sched1.49", {{"a"}});
  cmStep* starter = step("sched1.49.0");
  ASSERT_NE(starter, nullptr);
  {
    ContextList<Node>::cursor_t nc = nullptr;
    starter->nodes().list().next(nc)->addMachine(schedd, 1);
    auto* u = new VtNetworkUsage();
    u->_mode = 1;
    u->_instances = 4;
    u->_windows = 1;
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    starter->networkUsages().insert_last(u, cur);
  }
  JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
  Vector<cmStep*> direct(0, 2), indirect(0, 2), follow(0, 2);
  direct.insert(victim);
  c->update_queues_lock.p();
  JobStartPreemptCollection::lock().p();
  starter->stepLock().pr_promote();
  j.addStartingCMStep(starter, direct, indirect, follow);
  starter->unlock("test", __LINE__);
  JobStartPreemptCollection::lock().v();
  c->update_queues_lock.v();
  EXPECT_EQ(used(starter, victim), 6);
  EXPECT_EQ(free_preempted(), 0);
  EXPECT_EQ(follows(starter), (std::vector<std::string>{"sched1.48.0"}));
  EXPECT_EQ(logged("Record Preemption:: Preemptor Step sched1.49.0, need 8 window count on Network sn0.\n"), 1);
  // The coordinator lives for the process: its starter and victim go with the test.
  for (StartingCMStepContainer* s : j.startingList()) {
    if (s->step) {
      s->step->_start_waits_for_preemption = 0;
      s->step->_wait_list_open = 1;
    }
    delete s;
  }
  j.startingList().clear();
  for (PreemptPendingCMStepContainer* v : j.preemptPendingSet()) delete v;
  j.preemptPendingSet().clear();
  j.toBePreemptedList().clear();
}

}  // namespace
