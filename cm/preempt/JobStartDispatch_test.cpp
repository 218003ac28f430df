// The dispatch of a startable step against a recording backfill model: a coscheduled set is
// one decision with an order per member, a failure sends nothing, and a dispatched starter
// leaves the coordinator with its consumer in the availability space.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cm/dispatch/cmDispatch.h"
#include "cm/ketra/KtFakeBridge.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/KetraStartTestSupport.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/PreemptedTestFixture.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtMachine.h"
#include "net/MachineQueue.h"

namespace {

// The model's calls in order, as "<call> <step>"; verify fails for the steps listed.
class RecordingModel : public BackfillStartModel {
 public:
  bool verify_assigned_resources(cmStep* s) override {
    add("verify", s);
    return !unusable.count(s->id().c_str());
  }
  int computeLastInterferingVirtualSpace(cmStep*) override { return 0; }
  void virtual_unassign_step(cmStep* s) override { add("unassign", s); }
  void virtual_assign_step(cmStep* s, Accumulator*) override { add("assign", s); }
  int completeUsageDataForJobStart(cmStep* s) override {
    add("usage", s);
    return usage_rc;
  }
  void takeRealResources(cmStep* s, bool resume) override { add(resume ? "resume-real" : "real", s); }
  void addStartedStep(cmStep* s, int32_t) override { add("started", s); }
  bool removeStartingConsumer(cmStep* s) override {
    add("consumer", s);
    return true;
  }
  // A starter's registration entering the availability space, kept apart from the calls of
  // a dispatch (the coordinator's registration makes it where the model has it).
  void addStartingStep(cmStep* s) { starting.push_back(s->id().c_str()); }
  void add(const char* what, cmStep* s) { calls.push_back(std::string(what) + " " + s->id().c_str()); }

  std::vector<std::string> calls;
  std::vector<std::string> starting;
  std::set<std::string> unusable;
  int usage_rc = 0;
};

class Dispatch : public PreemptedTest {
 protected:
  std::unique_ptr<cmModel> make() override { return std::make_unique<cmDispatch>(); }
  void SetUp() override {
    PreemptedTest::SetUp();
    coordinator().setStartModel(&model);
    // sched1 takes orders: they wait in its queue (no credential reaches it).
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    c->serverpath.do_enqueue(schedd);
    schedd->set_flag(cmMachine::ON_SERVERPATH);
  }
  void TearDown() override {
    coordinator().setStartModel(nullptr);
    // Purged, not stopped: the next test of the program queues to sched1 again.
    schedd->queueFor(VtMachine::SCHEDD)->purge();
    c->serverpath.do_dequeue(schedd);
    schedd->clear_flag(cmMachine::ON_SERVERPATH);
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
    PreemptedTest::TearDown();
  }
  static JobStartPreemptCollection& coordinator() { return JobStartPreemptCollection::theInstance(); }
  // Idle steps of one job placed on sched1 as the backfill pass places them.
  std::vector<cmStep*> placed(const std::string& job, int count, uint32_t flags) {
    std::vector<Spec> specs(count, Spec{"d", Step::IDLE, flags});
    send(job, specs);
    std::vector<cmStep*> out;
    for (int i = 0; i < count; ++i) {
      cmStep* s = step(job + "." + std::to_string(i));
      ContextList<Node>::cursor_t nc = nullptr;
      s->nodes().list().next(nc)->addMachine(schedd, 1);
      s->_run_machines[0] = schedd;
      s->_first_machine = schedd;
      s->_machines_assigned = 1;
      s->_start_waits_for_preemption = 1;
      s->_preempt_wait_list.insert(string("sched1.1.0"));
      s->_wait_list_open = 0;
      out.push_back(s);
    }
    return out;
  }
  std::vector<int> states(const std::vector<cmStep*>& steps) {
    std::vector<int> out;
    for (cmStep* s : steps) out.push_back(s->state());
    return out;
  }

  RecordingModel model;
};

// A coscheduled set: every member verified first, then member by member in the job's order
// its real resources, its running consumer and its own start order.
TEST_F(Dispatch, ACoscheduledSetStartsMemberByMember) {
  std::vector<cmStep*> set = placed("sched1.90", 2, StepVars::COSCHEDULE);
  int sent = -1;
  promotable(set[1], [&] { sent = coordinator().dispatchStartCMStepTransaction(set[1]); });
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(model.calls, (std::vector<std::string>{"verify sched1.90.0", "verify sched1.90.1", "real sched1.90.0",
                                                   "started sched1.90.0", "real sched1.90.1", "started sched1.90.1"}));
  EXPECT_EQ(states(set), (std::vector<int>{Step::PENDING, Step::PENDING}));
  for (cmStep* s : set) {
    EXPECT_EQ(s->_start_waits_for_preemption, 0);
    EXPECT_EQ(s->_preempt_wait_list.size(), 0);
    EXPECT_EQ(s->_wait_list_open, 1);
    EXPECT_EQ(s->start_count, 1);
  }
}

// What stops a dispatch, one row each: no member gets an order, the set's virtual
// assignment is undone once, and nothing is taken from the real counters.
TEST_F(Dispatch, AFailureSendsNothingToAnyMember) {
  struct Row {
    const char* what;
    int member_unusable;   // -1: none
    int job_type;
    bool solution;
    int usage_rc;
    std::vector<std::string> calls;
    const char* log;
  } rows[] = {
      {"a member's machine has left the server path", 1, 0, false, 0,
       {"verify #.0", "verify #.1", "unassign #.1"}, "some resources of step #.1 are not available\n"},
      {"a Ketra step", -1, 4, false, 0, {"verify #.0", "verify #.1", "unassign #.1"},
       "ketra step's partition is NULL!\n"},
      {"the kept start solution cannot be completed", -1, 0, true, -3,
       {"verify #.0", "verify #.1", "unassign #.1", "usage #.1", "unassign #.1"},
       "some resources of step #.1 are not available, rc = -3.\n"},
  };
  int n = 91;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string job = "sched1." + std::to_string(n++);
    auto subst = [&](std::string t) {
      for (size_t p; (p = t.find('#')) != std::string::npos;) t.replace(p, 1, job);
      return t;
    };
    std::vector<cmStep*> set = placed(job, 2, StepVars::COSCHEDULE);
    model.calls.clear();
    model.unusable.clear();
    if (r.member_unusable >= 0) model.unusable.insert(set[r.member_unusable]->id().c_str());
    for (cmStep* s : set) s->set_jobType(r.job_type);
    model.usage_rc = r.usage_rc;
    Accumulator* solution = nullptr;
    if (r.solution) {
      solution = new Accumulator(1);
      solution->get_ref("test");
      solution->get_ref("accForJobStart");
      set[1]->_start_solution = solution;
    }
    int sent = -1;
    promotable(set[1], [&] { sent = coordinator().dispatchStartCMStepTransaction(set[1]); });
    EXPECT_EQ(sent, 0);
    std::vector<std::string> expected;
    for (const std::string& t : r.calls) expected.push_back(subst(t));
    EXPECT_EQ(model.calls, expected);
    EXPECT_EQ(states(set), (std::vector<int>{Step::IDLE, Step::IDLE}));
    EXPECT_EQ(logged(subst(r.log)), 1);
    if (solution) {
      EXPECT_EQ(set[1]->_start_solution, nullptr);
      EXPECT_EQ(solution->display_ref(), 1);   // the kept start solution's reference is gone
      solution->rel_ref("test");
    }
  }
}

// A dispatched starter leaves the coordinator, and its consumer leaves the availability
// space with it, whether its dispatch sent an order or not.
TEST_F(Dispatch, ADispatchedStarterTakesItsConsumerAlong) {
  for (bool usable : {true, false}) {
    SCOPED_TRACE(usable);
    std::vector<cmStep*> one = placed(usable ? "sched1.95" : "sched1.96", 1, 0);
    cmStep* s = one[0];
    model.calls.clear();
    model.unusable.clear();
    if (!usable) model.unusable.insert(s->id().c_str());
    StartingPosition p =
        coordinator().insertStartingCMStepContainer(new StartingCMStepContainer(s, PreemptResourcesTracker::TERMINATE, 0));
    c->update_queues_lock.p();
    coordinator().dispatchStartableCMStep(p);
    c->update_queues_lock.v();
    EXPECT_FALSE(coordinator().isStarter(s));
    const std::string id = s->id().c_str();
    if (usable)
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + id, "real " + id, "started " + id, "consumer " + id}));
    else
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + id, "unassign " + id, "consumer " + id}));
    EXPECT_EQ(s->state(), usable ? Step::PENDING : Step::IDLE);
    EXPECT_EQ(s->_start_waits_for_preemption, 0);
    EXPECT_EQ(s->_wait_list_open, 1);
  }
}

// A preempted coscheduled set resumes as one decision: every member verified, then member
// by member what its suspension holds taken back to the real counters, its running consumer
// and its own resume order; each waits Resume Pending, off the preempted paths, its preemptor
// forgotten. A member whose machine is no longer usable stops the whole set: no member gets
// an order, every member stays Preempted on the system path, and nothing is unassigned (a
// resumed step keeps its machines).
TEST_F(Dispatch, APreemptedCoscheduledSetResumesMemberByMember) {
  for (bool usable : {true, false}) {
    SCOPED_TRACE(usable);
    const std::string job = usable ? "sched1.97" : "sched1.98";
    send(job, {{"d", Step::RUNNING, StepVars::COSCHEDULE}, {"d", Step::RUNNING, StepVars::COSCHEDULE}});
    std::vector<cmStep*> set = {step(job + ".0"), step(job + ".1")};
    for (cmStep* s : set) {
      s->_preemptor_id = "sched1.9.0";
      change(s, Step::PREEMPTED);
      ASSERT_EQ(path(s), "system");
    }
    model.calls.clear();
    model.unusable.clear();
    if (!usable) model.unusable.insert(set[0]->id().c_str());
    int sent = -1;
    locked(set[1], [&] { sent = coordinator().dispatchStartCMStepTransaction(set[1]); });
    const std::string a = set[0]->id().c_str(), b = set[1]->id().c_str();
    if (usable) {
      EXPECT_EQ(sent, 2);
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + a, "verify " + b, "resume-real " + a, "started " + a,
                                                       "resume-real " + b, "started " + b}));
      EXPECT_EQ(states(set), (std::vector<int>{Step::RESUME_PENDING, Step::RESUME_PENDING}));
    } else {
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + a}));
      EXPECT_EQ(states(set), (std::vector<int>{Step::PREEMPTED, Step::PREEMPTED}));
      EXPECT_EQ(logged("some resources of step " + b + " are not available"), 1);
    }
    for (cmStep* s : set) {
      const std::string id = s->id().c_str();
      EXPECT_EQ(logged("Resume order for step " + id + " queued to schedd on sched1"), usable ? 1 : 0) << id;
      EXPECT_EQ(path(s), usable ? "" : "system") << id;
      EXPECT_EQ(s->_preemptor_id.empty(), usable) << id;
    }
  }
}

}  // namespace

// ---- a Ketra step's partition at its start, against the in-process bridge ----

class KetraDispatch : public Dispatch, protected kttest::KetraStartObjects {
 protected:
  void SetUp() override {
    Dispatch::SetUp();
    ASSERT_NO_FATAL_FAILURE(install());
    for (int i = 0; i < 9; ++i) machine.bootImages[i] = ("img" + std::to_string(i)).c_str();
  }
  void TearDown() override {
    Dispatch::TearDown();
    uninstall();
  }
  // A Ketra step of erin placed on sched1, holding a candidate of two BPs as the pass
  // chooses it (the step keeps the one reference).
  cmStep* ketraStep(const std::string& job, int type = StepVars::KT_HPC, std::vector<const char*> users = {}) {
    cmStep* s = placed(job, 1, 0)[0];
    s->set_jobType(4);
    s->stepVars().set_kt_partition_type(type);
    for (const char* u : users) s->stepVars().kt_user_list().insert(u);
    auto* p = new cmKtPartition(&machine);
    p->setDefaultParameters();
    p->id("VT26122900000001");
    p->connection = KT_MESH;
    p->size = 1024;
    p->shape = Size3D(2, 1, 1);
    p->bpIds.insert("R000");
    p->bpIds.insert("R100");
    s->ktPartition(p);
    return s;
  }
  int dispatch(cmStep* s) {
    int sent = -1;
    promotable(s, [&] { sent = coordinator().dispatchStartSingleCMStepTransaction(s); });
    return sent;
  }
  std::vector<std::string> users(const std::string& id) {
    std::lock_guard<std::mutex> g(fb.m);
    auto it = fb.db.find(id);
    return it == fb.db.end() ? std::vector<std::string>{} : it->second->textLists[RM_PARTITION_FIRST_USER];
  }
  std::vector<std::string> bridgeCalls() {
    std::vector<std::string> out;
    for (const char* op : {"rm_add_partition", "rm_modify_partition", "pm_create_partition", "rm_add_part_user",
                           "rm_remove_partition"})
      for (const std::string& c : fb.callsOf(op)) out.push_back(c);
    return out;
  }
};

// The partition the pass chose is stored, booted and given its users and owner before the
// start order goes out; the step then carries its id, size and shape and owns it.
TEST_F(KetraDispatch, AStartStoresBootsAndGivesThePartitionItsUsers) {
  struct Row {
    const char* what;
    int type;
    std::vector<const char*> stepUsers;
    std::vector<std::string> users;   // in the bridge afterwards
    const char* owner;                // the partition's owner in the bridge
    std::vector<std::string> calls;
  } rows[] = {
      {"HPC: booted, then its owner a user", StepVars::KT_HPC, {}, {"erin"}, nullptr,
       {"rm_add_partition #", "pm_create_partition #", "rm_add_part_user # erin"}},
      {"HTC: its users but ALL, its owner, then booted", StepVars::KT_HTC_VN, {"ALL", "bob", "carl"},
       {"bob", "carl"}, "erin",
       {"rm_add_partition #", "rm_modify_partition # 5 v", "rm_modify_partition # 0 erin", "pm_create_partition #",
        "rm_add_part_user # bob", "rm_add_part_user # carl"}},
      {"HTC without users: the owner is its user", StepVars::KT_HTC_SMP, {}, {"erin"}, "erin",
       {"rm_add_partition #", "rm_modify_partition # 5 s", "rm_modify_partition # 0 erin", "pm_create_partition #",
        "rm_add_part_user # erin"}},
  };
  int n = 300;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fb.reset();
    cmStep* s = ketraStep("sched1." + std::to_string(n++), r.type, r.stepUsers);
    cmKtPartition* p = s->ktPartition();
    EXPECT_EQ(dispatch(s), 1);
    EXPECT_EQ(s->state(), Step::PENDING);
    const std::string id = p->id().c_str();
    std::vector<std::string> expected;
    for (std::string c : r.calls) {
      if (c.find('#') != std::string::npos) c.replace(c.find('#'), 1, id);
      expected.push_back(c);
    }
    std::vector<std::string> calls = bridgeCalls();
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(users(id), r.users);
    {
      std::lock_guard<std::mutex> g(fb.m);
      ASSERT_TRUE(fb.db.count(id));
      EXPECT_EQ(fb.db[id]->ints[RM_PARTITION_STATE], RM_PARTITION_CONFIGURING);   // booting
      if (r.owner) EXPECT_EQ(fb.db[id]->texts[RM_PARTITION_OWNER], r.owner);
    }
    EXPECT_TRUE(p->inBridge);
    EXPECT_EQ(p->owningStep, s);
    EXPECT_EQ(std::string(s->ktPartitionId().c_str()), id);
    EXPECT_EQ(s->ktSize(), 1024);
    EXPECT_EQ(std::vector<int>(s->ktShape(), s->ktShape() + 3), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(s->ktBPList().size(), 2);
    EXPECT_EQ(model.calls.back(), "started " + std::string(s->id().c_str()));
  }
}

// Each failure: its log line and message, the step back to the idle queue with no order and
// its virtual assignment undone; a partition it stored leaves the database, one it did not
// make stays.
TEST_F(KetraDispatch, AFailureReturnsTheStepToIdle) {
  struct Row {
    const char* what;
    int type;
    const char* prepared;   // "stored" (the scheduler's, in the bridge), "named" (another's), or none
    int namedState;
    std::map<std::string, std::deque<int>> script;
    const char* log;
    const char* message;
    bool inDatabase;        // the partition afterwards
  } rows[] = {
      {"not stored", StepVars::KT_HPC, nullptr, 0, {{"rm_add_partition", {-5}}},
       "KT: ERROR adding partition to DB. Step returned back to idle queue\n",
       "Error adding partition to DB. Step returned to idle.\n", false},
      {"not booted", StepVars::KT_HPC, nullptr, 0, {{"pm_create_partition", {-2}}},
       "KT: ERROR booting partition or adding user. Step returned back to idle queue\n",
       "Error booting partition or adding userVT26122900000001. Step returned to idle.\n", false},
      {"its user not added", StepVars::KT_HPC, nullptr, 0, {{"rm_add_part_user", {-2}}},
       "KT: ERROR booting partition or adding user. Step returned back to idle queue\n",
       "Error booting partition or adding userVT26122900000001. Step returned to idle.\n", false},
      {"HTC owner refused", StepVars::KT_HTC_DUAL, nullptr, 0, {{"rm_modify_partition", {0, -2}}},
       "KT: ERROR booting partition or adding user. Step returned back to idle queue\n",
       "Error booting partition or adding userVT26122900000001. Step returned to idle.\n", false},
      {"a kept partition's user not set", StepVars::KT_HPC, "stored", 2, {{"rm_add_part_user", {-2}}},
       "KT: ERROR adding user to partition. Step returned back to idle queue\n",
       "Error adding user to partition. Step returned to idle.\n", true},
      {"a named HTC partition already booted", StepVars::KT_HTC_SMP, "named", RM_PARTITION_READY, {},
       "KT: ERROR booting partition or adding user. Step returned back to idle queue\n",
       "Error booting partition or adding userVT26122900000001. Step returned to idle.\n", true},
      {"a named HTC partition not booted", StepVars::KT_HTC_SMP, "named", RM_PARTITION_FREE,
       {{"pm_create_partition", {-2}}},
       "KT: ERROR booting partition or adding user. Step returned back to idle queue\n",
       "Error booting partition or adding userVT26122900000001. Step returned to idle.\n", true},
  };
  int n = 310;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fb.reset();
    cap.clear();
    const std::string job = "sched1." + std::to_string(n++);
    cmStep* s = ketraStep(job, r.type);
    cmKtPartition* p = s->ktPartition();
    if (r.prepared) {
      fb.store(p->id().c_str(), r.namedState, r.prepared == std::string("named") ? "theirs" : kKtSchedulerDescription,
               {"R000", "R100"});
      p->inBridge = true;
      p->schedulerMade = r.prepared == std::string("stored");
      p->state = r.namedState == RM_PARTITION_READY ? KT_PARTITION_READY : KT_PARTITION_FREE;
      if (!p->schedulerMade) p->users.insert("bob");   // erin not yet a user
    }
    fb.script = r.script;
    model.calls.clear();
    EXPECT_EQ(dispatch(s), 0);
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_EQ(s->start_count, 0);
    EXPECT_EQ(model.calls, (std::vector<std::string>{"verify " + job + ".0", "unassign " + job + ".0"}));
    EXPECT_EQ(logged(r.log), 1);
    string messages;
    s->getMessages(messages);
    EXPECT_NE(std::string(messages.c_str()).find(r.message), std::string::npos) << messages.c_str();
    {
      std::lock_guard<std::mutex> g(fb.m);
      EXPECT_EQ(fb.db.count(p->id().c_str()) == 1, r.inDatabase);
    }
    EXPECT_TRUE(s->ktPartitionId().length() == 0);
    EXPECT_EQ(p->owningStep, nullptr);
  }
}

// A partition asked for by name in an HTC type is booted at the start, not by the pass: its
// boot type, users, owner and images set, then booted; it stays the other's.
TEST_F(KetraDispatch, ANamedHtcPartitionIsBootedAtTheStart) {
  cmStep* s = ketraStep("sched1.320", StepVars::KT_HTC_VN, {"erin"});
  cmKtPartition* p = s->ktPartition();
  fb.store(p->id().c_str(), RM_PARTITION_FREE, "theirs", {"R000", "R100"});
  p->inBridge = true;
  p->schedulerMade = false;
  EXPECT_EQ(dispatch(s), 1);
  const std::string id = p->id().c_str();
  EXPECT_EQ(fb.callsOf("rm_modify_partition").front(), "rm_modify_partition " + id + " 5 v");
  EXPECT_EQ(fb.callsOf("pm_create_partition"), (std::vector<std::string>{"pm_create_partition " + id}));
  EXPECT_EQ(users(id), (std::vector<std::string>{"erin"}));
  EXPECT_TRUE(fb.callsOf("rm_add_partition").empty());
  EXPECT_TRUE(fb.callsOf("rm_remove_partition").empty());
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_EQ(std::string(s->ktPartitionId().c_str()), id);
}
