// The central manager's step and job: set-up of received steps, job counters, job keys,
// field access and the step counts on records and machines. Jobs reach the daemon's
// objects the way a transaction reads them: routed through a memory VtStream.
#include "model/VtMachineGroupInstance.h"
#include <gtest/gtest.h>

#include <vector>

#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "model/CpuUsage.h"
#include "model/NodeMachineUsage.h"
#include "model/VtNetworkUsage.h"
#include "model/VtAdapter.h"
#include "model/VtSwitchAdapter.h"

#include <climits>
#include <ctime>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "cm/model/SchedulerBase.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/model/cmModel.h"
#include "model/Job.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "model/VtClusterResources.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"

namespace {

constexpr const char* kConfig =
    "user default {\n maxjobs = 4\n}\n"
    "group default {\n maxjobs = 4\n}\n"
    "class default {\n maxjobs = 4\n}\n";

// What a schedd would send for one step.
struct SentStep {
  int state = Step::IDLE;
  std::vector<int> initiators = {1};   // one node per entry, its tasks per machine
  std::string dependency;
  std::string geometry;
  uint32_t var_flags = 0;
  int32_t job_key = -1;
  int32_t max_instances = 1;
};

class StepModel : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    vt_test::install_config(kConfig);
    c = std::make_unique<cmModel>();
    p->add_flags(0x20000 | 0x100000);
    schedd = machine("sched1");
  }
  void TearDown() override {
    for (cmStep* s : held) s->rel_ref("test");
    held.clear();
    for (cmJob* j : jobs) {
      string id = j->id();
      c->jobpath.dequeue(&id);
    }
    jobs.clear();
    // Each test starts from machines that never reported.
    for (cmMachine* m : machines) {
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(m);
      Machine::MachineSync.v();
      m->rel_ref("test");
    }
    machines.clear();
    // Class records live as long as the process: the user and group records (kept in
    // process-wide lists) refer to them across tests.
    // The process-wide lists are torn down at exit without their records: keep the
    // records reachable from here.
    static std::vector<void*>* keep = new std::vector<void*>();
    c->classpath.scan([](ClassRec* r, void* v, void*) { static_cast<std::vector<void*>*>(v)->push_back(r); }, keep,
                      nullptr);
    for (void* r = cmModel::userpath.locate_first(cmModel::userpath.path()); r; r = cmModel::userpath.locate_next(cmModel::userpath.path()))
      keep->push_back(r);
    for (void* r = cmModel::grouppath.locate_first(cmModel::grouppath.path()); r;
         r = cmModel::grouppath.locate_next(cmModel::grouppath.path()))
      keep->push_back(r);
    c.reset();
    cmModel::themodel = nullptr;
  }

  // A machine of the directory, held by the test.
  cmMachine* machine(const std::string& name) {
    Machine* m = Machine::get_machine(name.c_str());
    cmMachine* cm_m = dynamic_cast<cmMachine*>(m);
    EXPECT_NE(cm_m, nullptr);
    machines.push_back(cm_m);
    return cm_m;
  }

  // The job routed through a memory stream, read back as the daemon's objects and filed
  // in the job index; its steps are held by the test.
  cmJob* receive(const std::string& id, const std::vector<SentStep>& sent_steps, int32_t qdate = 1000) {
    Job sent;
    sent.set_id(string(id.c_str()));
    sent.set_owner("alice");
    sent.set_scheddHost("sched1");
    sent.set_queueDate(qdate);
    int n = 0;
    for (const SentStep& sp : sent_steps) {
      Step* s = new Step();
      s->set_id(string((id + "." + std::to_string(n)).c_str()));
      s->set_number(n++);
      s->set_state(sp.state);
      s->set_dependency(string(sp.dependency.c_str()));
      s->set_taskGeometry(string(sp.geometry.c_str()));
      s->set_jobKey(sp.job_key);
      s->stepVars().set_group("staff");
      s->stepVars().set_step_class("small");
      s->stepVars().set_flags(sp.var_flags);
      for (int init : sp.initiators) {
        Node* node = new Node();
        node->set_initiatorCount(init);
        node->set_instances(1, sp.max_instances);
        s->addNode(node);
      }
      sent.addStep(s);
    }
    VtStream out;
    EXPECT_TRUE(out.route(sent));
    EXPECT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    EXPECT_TRUE(in.skiprecord());
    Element* got = nullptr;
    EXPECT_TRUE(Element::route_decode(in, got));
    cmJob* job = dynamic_cast<cmJob*>(got);
    EXPECT_NE(job, nullptr);
    if (!job) return nullptr;
    string key = job->id();
    EXPECT_EQ(c->jobpath.enqueue(job, &key), 1);
    jobs.push_back(job);
    JobStepList::cursor_t cur = nullptr;
    for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
      cmStep* cs = static_cast<cmStep*>(s);
      cs->get_ref("test");
      held.push_back(cs);
    }
    return job;
  }
  cmStep* step(cmJob* job, int k) {
    JobStepList::cursor_t cur = nullptr;
    Step* s = job->getFirstStep(cur);
    for (int i = 0; s && i < k; ++i) s = job->getNextStep(cur);
    return static_cast<cmStep*>(s);
  }

  std::unique_ptr<cmModel> c;
  cmMachine* schedd = nullptr;
  std::vector<cmMachine*> machines;
  std::vector<cmStep*> held;
  std::vector<cmJob*> jobs;
};

// ---- set-up ----

TEST_F(StepModel, ReceivedStatesAreMappedWithOneLoggedChange) {
  struct Case {
    int received, kept;
  } cases[] = {
      {Step::UNEXPANDED, Step::IDLE},        {Step::IDLE, Step::IDLE},
      {Step::PENDING, Step::STARTING},       {Step::REMOVE_PENDING, Step::REMOVED},
      {Step::COMPLETE_PENDING, Step::RUNNING}, {Step::REJECT_PENDING, Step::RUNNING},
      {Step::HOLD, Step::HOLD},
  };
  int n = 0;
  for (const Case& k : cases) {
    SentStep sp;
    sp.state = k.received;
    cmJob* job = receive("sched1.7." + std::to_string(n++), {sp});
    ASSERT_NE(job, nullptr);
    cmStep* s = step(job, 0);
    int before = count_containing("state change");
    s->initialize();
    EXPECT_EQ(s->state(), k.kept) << k.received;
    EXPECT_EQ(count_containing("state change") - before, k.received == k.kept ? 0 : 1) << k.received;
    if (k.received != k.kept) {
      EXPECT_EQ(s->previousState(), k.received);
      EXPECT_EQ(s->reportedState(), k.kept);
    }
    EXPECT_EQ(s->_schedd_machine, schedd);
    EXPECT_NE(s->_user_rec, nullptr);
    EXPECT_NE(s->_group_rec, nullptr);
    EXPECT_NE(s->_class_rec, nullptr);
    EXPECT_NE(s->_user_class_rec, nullptr);
    EXPECT_NE(s->_group_class_rec, nullptr);
    EXPECT_EQ(s->_job, job);
    EXPECT_TRUE(s->queue_flags & cmStep::ACTIVE_IN_JOB);
    EXPECT_EQ(s->_queued_state, -1);
    EXPECT_EQ(s->queue_date, 1000);
  }
}

TEST_F(StepModel, SetUpGivesSequenceNodeOrderDependencyAndSlots) {
  SentStep geometry;
  geometry.initiators = {2, 5, 5, 1};
  geometry.geometry = "{(0,1)(2,3,4,5,6)(7,8,9,10,11)(12)}";
  SentStep dependent;
  dependent.dependency = "step0 == 0";
  SentStep empty_dependency;
  cmJob* job = receive("sched1.8", {geometry, dependent, empty_dependency});
  ASSERT_NE(job, nullptr);
  step(job, 0)->initialize();
  int32_t total = step(job, 0)->_user_rec->total_steps;
  for (int i = 1; i < 3; ++i) step(job, i)->initialize();

  cmStep* g = step(job, 0);
  ASSERT_EQ(g->_node_order.size(), 4);
  const int order[] = {1, 2, 0, 3};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g->_node_order[i], order[i]);
  EXPECT_EQ(g->_run_machine_slots, 4);
  EXPECT_EQ(g->step_vector.size(), 4);
  EXPECT_FALSE(g->flag_is_set(cmStep::DEPENDENCY_PENDING));
  EXPECT_EQ(step(job, 1)->_node_order.size(), 0);
  EXPECT_TRUE(step(job, 1)->flag_is_set(cmStep::DEPENDENCY_PENDING));
  EXPECT_FALSE(step(job, 2)->flag_is_set(cmStep::DEPENDENCY_PENDING));

  // Consecutive sequence numbers, compared unsigned.
  EXPECT_EQ(step(job, 1)->_sequence, g->_sequence + 1);
  EXPECT_EQ(step(job, 2)->_sequence, g->_sequence + 2);
  // Not under the backfill scheduler: nobody is new to it.
  EXPECT_FALSE(g->queue_flags & cmStep::NEW_TO_BACKFILL);
  EXPECT_EQ(g->_user_rec->total_steps, total + 2);
}

TEST_F(StepModel, UnderBackfillEveryStepIsNewToIt) {
  c->scheduler = new vt_test::ModelScheduler(SchedulerBase::BACKFILL);
  cmJob* job = receive("sched1.9", {SentStep{}, SentStep{}});
  ASSERT_NE(job, nullptr);
  for (int i = 0; i < 2; ++i) {
    step(job, i)->initialize();
    EXPECT_TRUE(step(job, i)->queue_flags & cmStep::NEW_TO_BACKFILL);
  }
}

// Steps set up on several threads at once still get distinct sequence numbers.
TEST_F(StepModel, SequenceNumbersAreDistinctAcrossThreads) {
  uint32_t start = cmStep::GlobalStepCnt.load();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&got, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(cmStep::GlobalStepCnt.fetch_add(1) + 1);
    });
  for (auto& th : threads) th.join();
  std::vector<int> seen(kThreads * kEach + 1, 0);
  for (auto& v : got)
    for (uint32_t n : v) ++seen[n - start];
  for (int i = 1; i <= kThreads * kEach; ++i) EXPECT_EQ(seen[i], 1);
}

// ---- job counters ----

TEST_F(StepModel, JobWaitsInactiveAfterItsLastActiveStepAndLeavesOnANewOne) {
  c->inactive_queue.set_delay(3600);   // the job waits there while the test looks
  cmJob* job = receive("sched1.10", {SentStep{}, SentStep{}});
  ASSERT_NE(job, nullptr);
  step(job, 0)->initialize();
  step(job, 1)->initialize();
  EXPECT_EQ(job->_known_steps, 2);
  EXPECT_EQ(job->_active_steps, 2);
  EXPECT_EQ(job->job_completed(), 1);
  EXPECT_EQ(c->inactive_queue.find(job), nullptr);
  EXPECT_EQ(job->job_completed(), 0);
  EXPECT_NE(c->inactive_queue.find(job), nullptr);
  job->job_new();   // a further step arrives
  EXPECT_EQ(c->inactive_queue.find(job), nullptr);
  EXPECT_EQ(job->_active_steps, 1);
  EXPECT_EQ(job->_known_steps, 3);
}

TEST_F(StepModel, TerminatedJobLeavesTheIndexWithItsLastKnownStep) {
  cmJob* job = receive("sched1.11", {SentStep{}, SentStep{}});
  ASSERT_NE(job, nullptr);
  step(job, 0)->initialize();
  step(job, 1)->initialize();
  string id = job->id();
  job->job_terminated();
  cmJob* found = c->jobpath.find(&id);
  ASSERT_EQ(found, job);
  found->rel_ref();
  job->job_terminated();
  EXPECT_EQ(c->jobpath.find(&id), nullptr);
  jobs.clear();   // the index let it go; the steps still hold it
}

// A step's count changes under its write lock while a job query holds the job's lock and
// waits for that step's lock: the counts never wait on the job's lock.
TEST_F(StepModel, StepCountsDoNotWaitOnTheJobsLock) {
  cmJob* job = receive("sched1.13", {SentStep{}});
  ASSERT_NE(job, nullptr);
  cmStep* s = step(job, 0);
  job->job_new();        // one active step, so the job never waits inactive here
  job->jobLock().pr();   // as a job query routing the job
  std::promise<void> counted;
  std::thread t([&] {
    s->writeLock("StepCountsDoNotWaitOnTheJobsLock", __LINE__);
    job->job_new();
    job->job_completed();
    counted.set_value();
    s->unlock("StepCountsDoNotWaitOnTheJobsLock", __LINE__);
  });
  const bool done = counted.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  job->jobLock().v();
  t.join();
  EXPECT_TRUE(done) << "the step counts waited on the job's lock";
}

TEST_F(StepModel, CoscheduleWalkSkipsFinishedSteps) {
  std::vector<SentStep> sent_steps(3);
  for (SentStep& sp : sent_steps) sp.var_flags = StepVars::COSCHEDULE;
  cmJob* job = receive("sched1.12", sent_steps);
  ASSERT_NE(job, nullptr);
  step(job, 0)->set_state(Step::COMPLETED);
  step(job, 1)->set_state(Step::RUNNING);
  step(job, 2)->set_state(Step::CANCELED);
  JobStepList::cursor_t cur = nullptr;
  EXPECT_EQ(job->getFirstCoscheduleStep(cur), step(job, 1));
  EXPECT_EQ(job->getNextCoscheduleStep(cur), nullptr);
}

// The marks of the current pass go to every coscheduled step still to run and come off them
// again; a step of the job that is not coscheduled keeps its mark.
TEST_F(StepModel, ScheduleForNowMarksTheCoscheduledStepsOfTheJob) {
  std::vector<SentStep> sent_steps(3);
  sent_steps[0].var_flags = sent_steps[1].var_flags = StepVars::COSCHEDULE;
  cmJob* job = receive("sched1.14", sent_steps);
  ASSERT_NE(job, nullptr);
  step(job, 0)->turnOnScheduleForNowOnCoscheduleStep();
  EXPECT_EQ(step(job, 0)->_schedule_now, 1);
  EXPECT_EQ(step(job, 1)->_schedule_now, 1);
  EXPECT_EQ(step(job, 2)->_schedule_now, 0);
  step(job, 2)->_schedule_now = 1;
  step(job, 1)->turnOffScheduleForNowOnCoscheduleStep();
  EXPECT_EQ(step(job, 0)->_schedule_now, 0);
  EXPECT_EQ(step(job, 1)->_schedule_now, 0);
  EXPECT_EQ(step(job, 2)->_schedule_now, 1);
  EXPECT_EQ(step(job, 0)->AnyStartExprSteps(nullptr, 2), 1);
}

// The oldest daemon version of a step starts at the newest this daemon speaks, so the first
// start records the lowest version of its machines; later starts only lower it.
TEST_F(StepModel, EachStartLowersTheOldestVersionToItsMachinesLowest) {
  struct Start {
    std::vector<int> versions;   // of the machines of this start
    int oldest;                  // the step's oldest version after it
  };
  const std::vector<Start> starts = {
      {{}, VT_PROTOCOL_VERSION},                           // no machines: unchanged
      {{VT_PROTOCOL_VERSION, 210, 211}, 210},
      {{VT_PROTOCOL_VERSION}, 210},                        // newer machines keep the lowest
      {{208}, 208},
  };
  cmStep s;
  EXPECT_EQ(s._oldest_version, VT_PROTOCOL_VERSION);
  int n = 0;
  for (const Start& st : starts) {
    Step::machine_list_t& list = s.machineList();
    while (list.count() > 0) list.remove(list.list().head->element->object);
    for (int v : st.versions) {
      std::string name = "oldest" + std::to_string(n++);
      Machine* m = Machine::get_machine(name.c_str());
      m->setLastKnownVersion(v);
      s.addMachine(static_cast<VtMachine*>(m));
      m->rel_ref(nullptr);
    }
    s.updateOldestVTVersion();
    EXPECT_EQ(s._oldest_version, st.oldest) << n;
  }
  Step::machine_list_t& list = s.machineList();
  while (list.count() > 0) list.remove(list.list().head->element->object);
}

// A parallel, checkpointable Quindle job records its master machine's primary adapter (the
// first configured one) and network, and each node machine's primary adapter; any other step
// is left alone, and a missing machine or adapter fails the record with -1.
TEST_F(StepModel, QuindleJobStartRecordsThePrimaryAdapters) {
  auto machine = [](const char* name, const char* address, const std::vector<std::pair<const char*, const char*>>& adapters) {
    VtMachine* m = dynamic_cast<VtMachine*>(Machine::get_machine(name));
    m->set_address(address);
    for (const auto& [n, net] : adapters) {
      VtAdapter* a = new VtAdapter();
      a->setAdapterName(n);
      a->setNetworkType(net);
      m->addAdapter(a);
    }
    return m;
  };
  VtMachine* q1 = machine("qm1", "127.0.0.9", {{"eth0", "multilink"}, {"eth1", "ethernet"}});
  VtMachine* q2 = machine("qm2", "127.0.0.8", {{"ib0", "infiniband"}});
  VtMachine* q3 = machine("qm3", "127.0.0.7", {});
  struct Case {
    const char* name;
    int32_t job_type;
    int32_t checkpoint;
    uint32_t flags;
    int32_t job_kind;                  // Job::BATCH or Job::INTERACTIVE
    std::vector<VtMachine*> machines;  // of its one node
    int result;
    const char* master;                // "" when nothing is recorded
  } cases[] = {
      {"batch", 1, StepVars::CKPT_YES, StepVars::QUINDLE_JOB, Job::BATCH, {q1, q2}, 0, "qm1"},
      {"serial", 0, StepVars::CKPT_YES, StepVars::QUINDLE_JOB, Job::BATCH, {q1, q2}, 0, ""},
      {"explicit no checkpoint", 1, StepVars::CKPT_NO, StepVars::QUINDLE_JOB, Job::BATCH, {q1}, 0, ""},
      {"not a Quindle job", 1, StepVars::CKPT_YES, 0, Job::BATCH, {q1}, 0, ""},
      {"master without adapter", 1, StepVars::CKPT_YES, StepVars::QUINDLE_JOB, Job::BATCH, {q3, q1}, -1, ""},
      {"node machine without adapter", 1, StepVars::CKPT_YES, StepVars::QUINDLE_JOB, Job::BATCH, {q1, q3}, -1, "qm1"},
      {"no machine", 1, StepVars::CKPT_YES, StepVars::QUINDLE_JOB, Job::BATCH, {}, -1, ""},
      {"interactive from an unknown host", 1, StepVars::CKPT_YES, StepVars::QUINDLE_JOB, Job::INTERACTIVE, {q1}, -1, ""},
  };
  for (const Case& k : cases) {
    Job* job = new Job();
    job->set_jobType(k.job_kind);
    job->set_submitHost("nosuchhost");
    cmStep* s = new cmStep();
    s->set_jobType(k.job_type);
    s->stepVars().set_checkpoint(k.checkpoint);
    s->stepVars().set_flags(k.flags);
    Node* node = new Node();
    for (VtMachine* m : k.machines) node->addMachine(m, 1);
    s->addNode(node);
    job->addStep(s);
    EXPECT_EQ(s->quindleAddQelPmdAdapterInfo(), k.result) << k.name;
    EXPECT_STREQ(s->_master_machine_name.c_str(), k.master) << k.name;
    if (std::string(k.name) == "batch") {
      EXPECT_STREQ(s->_primary_adapter_name.c_str(), "eth0");
      EXPECT_STREQ(s->_primary_adapter_address.c_str(), "127.0.0.9");
      EXPECT_STREQ(s->_physnet.c_str(), "multilink");
      EXPECT_STREQ(node->usageOn(q1)->adapter_name.c_str(), "eth0");
      EXPECT_STREQ(node->usageOn(q2)->adapter_name.c_str(), "ib0");
      EXPECT_STREQ(node->usageOn(q2)->adapter_address.c_str(), "127.0.0.8");
    }
    Context::discard(job);
  }
  EXPECT_EQ(count_containing("Cannot find machine nosuchhost.\n"), 1);
  for (VtMachine* m : {q1, q2, q3}) m->rel_ref(nullptr);
}

TEST_F(StepModel, PreparedMapReadsBackAsTheJob) {
  cmJob* job = receive("sched1.13", {SentStep{}, SentStep{}});
  ASSERT_NE(job, nullptr);
  std::unique_ptr<datum> d(job->prepareMap(0x000000b5));
  ASSERT_NE(d, nullptr);
  std::unique_ptr<char[]> bytes(d->dptr);
  VtStream in(d->dptr, d->dsize);
  ASSERT_TRUE(in.skiprecord());
  Element* got = nullptr;
  ASSERT_TRUE(Element::route_decode(in, got));
  std::unique_ptr<Element> owner(got);
  cmJob* copy = dynamic_cast<cmJob*>(got);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->id(), job->id());
  EXPECT_EQ(copy->stepCount(), 2);
}

// ---- job keys ----

TEST_F(StepModel, JobKeysByKindOfStep) {
  struct Case {
    uint32_t flags;
    int32_t first_key;   // the key the table hands out first
    int32_t stored;
    int32_t raw;
  } cases[] = {
      {0, 0, 0, 0},
      {StepVars::SCALE_ACROSS, 5, 5 << 16, 5},
      {StepVars::NO_JOB_KEY, 0, -1, -1},
  };
  int n = 0;
  for (const Case& k : cases) {
    SentStep sp;
    sp.var_flags = k.flags;
    cmJob* job = receive("sched1.20." + std::to_string(n++), {sp});
    ASSERT_NE(job, nullptr);
    cmStep* s = step(job, 0);
    for (int32_t i = 0; i < k.first_key; ++i) ASSERT_EQ(c->job_keys.recordJobKey(i), 1);
    s->dispatched(1234);
    EXPECT_EQ(s->jobKey(), k.stored) << k.flags;
    EXPECT_EQ(s->rawJobKey(), k.raw) << k.flags;
    EXPECT_EQ(s->_last_dispatch_time, 1234);
    EXPECT_EQ(s->dispatchTime(), 1234);
    if (k.stored != -1) {
      EXPECT_TRUE(c->job_keys.inUse(k.raw));
      EXPECT_NE(s->acctKey(), 0);
    }
    s->dispatched(0);   // the end of the run gives the key back
    EXPECT_EQ(s->jobKey(), -1);
    EXPECT_EQ(s->dispatchTime(), 0);
    if (k.raw >= 0) {
      EXPECT_FALSE(c->job_keys.inUse(k.raw));
    }
    for (int32_t i = 0; i < k.first_key; ++i) c->job_keys.returnJobKey(i);
    EXPECT_EQ(c->job_keys.usedCount(), 0);
  }
}

TEST_F(StepModel, ResentStepRecordsItsKeyAndItsDestructorReturnsIt) {
  SentStep sp;
  sp.state = Step::RUNNING;
  sp.job_key = 7;
  cmJob* job = receive("sched1.21", {sp});
  ASSERT_NE(job, nullptr);
  cmStep* s = step(job, 0);
  s->initialize();
  s->recordJobKey();
  EXPECT_TRUE(c->job_keys.inUse(7));
  EXPECT_EQ(c->job_keys.createJobKey(), 0);   // 7 is taken; the table hands out others
  c->job_keys.returnJobKey(0);
  held.clear();
  s->rel_ref("test");   // the last reference: the destructor gives the key back
  EXPECT_FALSE(c->job_keys.inUse(7));
  EXPECT_EQ(c->job_keys.usedCount(), 0);
}

// Steps dispatched and destroyed on several threads while others take keys: no key is
// ever held twice and none is lost.
TEST_F(StepModel, KeyTableIsSafeUnderConcurrentUse) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  std::vector<std::vector<int32_t>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t, &kept] {
      for (int i = 0; i < kEach; ++i) {
        cmStep* s = new cmStep();
        s->set_id(string(("t" + std::to_string(t) + "." + std::to_string(i)).c_str()));
        s->get_ref("thread");
        s->dispatched(100 + i);
        int32_t k = c->job_keys.createJobKey();
        kept[t].push_back(k);
        s->rel_ref("thread");   // the destructor returns the step's key
      }
    });
  for (auto& th : threads) th.join();
  std::vector<int> seen(JobKeys::KEY_COUNT, 0);
  for (auto& v : kept)
    for (int32_t k : v) {
      ASSERT_GE(k, 0);
      ++seen[k];
    }
  for (int n : seen) EXPECT_LE(n, 1);
  EXPECT_EQ(c->job_keys.usedCount(), kThreads * kEach);
}

// ---- fields ----

// The expression variables of a step, read without elements as fetch(name) reads them.
TEST_F(StepModel, ExpressionVariablesWithoutElements) {
  cmStep s;
  s.UserPrio = 7;
  s.QDate = 42;
  struct Row {
    const char* name;
    int answer;
    int64_t value;
  } rows[] = {
      {"UserPrio", Context::FETCH_VALUE, 7}, {"qdate", Context::FETCH_VALUE, 42},
      {"LoadAvg", Context::FETCH_NONE, 0},   {"UserPrios", Context::FETCH_NONE, 0},
      {"", Context::FETCH_NONE, 0},
  };
  for (const Row& r : rows) {
    VariableValue v;
    EXPECT_EQ(s.fetch_value(r.name, v), r.answer) << r.name;
    std::unique_ptr<Element> e(s.fetch(r.name));
    EXPECT_EQ(e != nullptr, r.answer == Context::FETCH_VALUE) << r.name;
    if (r.answer != Context::FETCH_VALUE) continue;
    EXPECT_EQ(v.kind, VariableValue::INT) << r.name;
    EXPECT_EQ(v.i, r.value) << r.name;
  }
  s.addAttribute("LoadAvg", Element::allocate_int(3));
  VariableValue v;
  EXPECT_EQ(s.fetch_value("LoadAvg", v), Context::FETCH_ELEMENT);
}

TEST_F(StepModel, OwnFieldsOnFetchAndInsert) {
  cmStep s;
  s.set_id("sched1.30.0");
  std::unique_ptr<Element> e(s.fetch(cmStep::VT_CMSTEP_PREEMPT_WAIT_LIST));
  ElementArray* a = dynamic_cast<ElementArray*>(e.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->count(), 0);
  EXPECT_EQ(a->element_type(), VT_TYPE_STRING);

  s._last_dispatch_time = 55;
  EXPECT_EQ(s.insert(cmStep::VT_CMSTEP_LAST_DISPATCH_TIME, Element::allocate_int(0)), 1);
  EXPECT_EQ(s._last_dispatch_time, 55);
  EXPECT_EQ(s.insert(cmStep::VT_CMSTEP_LAST_DISPATCH_TIME, Element::allocate_int(77)), 1);
  EXPECT_EQ(s._last_dispatch_time, 77);
  EXPECT_EQ(s.dispatchTime(), 77);

  int before = count_containing("2539-568");
  EXPECT_EQ(s.fetch(424242), nullptr);
  EXPECT_EQ(count_containing("2539-568") - before, 1);
}

TEST_F(StepModel, DependencyEvaluationByFlagAndText) {
  struct Case {
    bool flag;
    const char* text;
    bool can;
    int value;
  } cases[] = {
      {false, "", true, -1},            // no dependency: nothing to wait for
      {true, "", false, -1},            // flagged without a text
      {true, "1 == 1", true, 1},
      {true, "2 < 1", true, 0},
      {true, "no_such_variable == 0", false, -1},
  };
  for (const Case& k : cases) {
    cmStep s;
    s.set_id("sched1.31.0");
    s.set_dependency(string(k.text));
    if (k.flag) s.set_flag(cmStep::DEPENDENCY_PENDING);
    int value = -1;
    EXPECT_EQ(s.dependencyCanBeEvaluated(&value), k.can) << k.text;
    EXPECT_EQ(value, k.value) << k.text;
  }
}

// A step read on the schedd's send-all-jobs exchange takes its state as reported.
TEST_F(StepModel, SendAllJobsStreamSetsTheReportedState) {
  for (int flag : {cmStep::VT_ROUTE_SEND_ALL_JOBS, 0}) {
    Step sent;
    sent.set_id("sched1.32.0");
    sent.set_state(Step::RUNNING);
    VtStream out;
    ASSERT_TRUE(out.route(sent));
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    in.set_route_flag(flag);
    ASSERT_TRUE(in.skiprecord());
    cmStep got;
    got.set_reportedState(Step::IDLE);
    Element* target = &got;
    int before = count_containing("RUNNING from Schedd");
    ASSERT_TRUE(Element::route_decode(in, target));
    EXPECT_EQ(got.state(), Step::RUNNING);
    EXPECT_EQ(count_containing("RUNNING from Schedd") - before, flag ? 1 : 0);
  }
}

TEST_F(StepModel, NodeDumpAndMachineRemoval) {
  cmStep s;
  s.set_id("sched1.33.0");
  Node* n = new Node();
  n->set_instances(1, 2);
  n->set_initiatorCount(3);
  s.addNode(n);
  cmMachine* a = machine("node-fmt");
  n->addMachine(a, 2);
  string out;
  s.format(out, string("  "));
  EXPECT_NE(std::string(out.c_str()).find("  >>>>>>>>>> Node(0) <<<<<<<<<<\n"), std::string::npos);
  EXPECT_NE(std::string(out.c_str()).find("  \tinitiatorCount = 3\n"), std::string::npos);
  EXPECT_NE(std::string(out.c_str()).find("  \tmachineCount = 1\n"), std::string::npos);
  EXPECT_NE(std::string(out.c_str()).find("  \tMachine = node-fmt, instances = 2\n"), std::string::npos);
  s.removeMachines();
  EXPECT_EQ(n->machineCount(), 0);
}

TEST_F(StepModel, StepDisplayListsOrphansThenEveryStep) {
  cmJob* job = receive("sched1.34", {SentStep{}, SentStep{}});
  ASSERT_NE(job, nullptr);
  cmStep *a = step(job, 0), *b = step(job, 1);
  for (cmStep* s : {a, b}) {
    string id = s->id();
    ASSERT_EQ(c->global_steppath.enqueue(s, &id), 1);
  }
  ASSERT_EQ(c->orphanpath.enqueue(b), 1);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  print_cmStep(f);
  rewind(f);
  char buf[1024] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n),
            "orphanpath: sched1.34.1\n\n\n"
            "Step sched1.34.0: state IDLE (previous IDLE), job key -1, dispatch time 0, 1 nodes\n"
            "Step sched1.34.1: state IDLE (previous IDLE), job key -1, dispatch time 0, 1 nodes\n");
  c->orphanpath.dequeue(b);
  for (cmStep* s : {a, b}) {
    string id = s->id();
    c->global_steppath.dequeue(&id);
  }
}

// ---- counts on records and machines ----

class StepCounts : public StepModel {
 protected:
  // One step of one node (2 tasks per machine) on a, b and c with 1, 2 and 1 instances;
  // a and c have had their startd's first report, b has not.
  cmStep* running_step(int sharing, uint32_t var_flags = 0) {
    SentStep sp;
    sp.state = Step::RUNNING;
    sp.initiators = {2};
    sp.max_instances = 4;
    sp.var_flags = var_flags;
    cmJob* job = receive("sched1.40." + std::to_string(made++), {sp});
    if (!job) return nullptr;
    cmStep* s = step(job, 0);
    s->initialize();
    s->_sharing = sharing;
    if (!ma) {
      ma = machine("node-a");
      mb = machine("node-b");
      mc = machine("node-c");
      ma->set_flag(cmMachine::STEPS_RECOVERED);
      mc->set_flag(cmMachine::STEPS_RECOVERED);
      ma->resources().add(new VtResource(string("ConsumableMemory"), 1000));
      rc = new RunClassRec(s->_class_rec);
      ma->runclasspath.insert(rc, s->_class_rec->name);
    }
    Node* node = s->nodes().list().head->element;
    node->addMachine(ma, 1);
    node->addMachine(mb, 2);
    node->addMachine(mc, 1);
    s->addMachine(ma);
    s->addMachine(mb);
    s->addMachine(mc);
    VtResource* need = new VtResource(string("ConsumableMemory"), 100);
    node->resourceReqs().add(need);
    return s;
  }
  void TearDown() override {
    if (ma && rc) ma->runclasspath.remove(rc->class_rec->name);
    delete rc;
    StepModel::TearDown();
  }
  cmMachine *ma = nullptr, *mb = nullptr, *mc = nullptr;
  RunClassRec* rc = nullptr;
  int made = 0;
};

TEST_F(StepCounts, RunningStepIsCountedOnItsMachinesAndRecordsAndTakenOutAgain) {
  cmStep* s = running_step(3);
  ASSERT_NE(s, nullptr);
  s->increment_count();
  EXPECT_EQ(s->_machines_assigned, 3);
  EXPECT_EQ(s->_first_machine, ma);
  struct Row {
    cmMachine* m;
    int tasks;
  } rows[] = {{ma, 2}, {mb, 4}, {mc, 2}};
  for (const Row& r : rows) {
    EXPECT_EQ(r.m->tasks_running.getReal(), r.tasks) << r.m->name().c_str();
    EXPECT_EQ(r.m->steps_running.getReal(), 1);
    EXPECT_EQ(r.m->exclusive_use.getReal(), 1);
  }
  EXPECT_EQ(rc->tasks_running.getReal(), 2);
  EXPECT_EQ(s->_user_rec->cur_total_tasks.getReal(), 8);
  EXPECT_EQ(s->_group_rec->cur_total_tasks.getReal(), 8);
  EXPECT_EQ(s->_class_rec->cur_total_tasks.getReal(), 8);
  EXPECT_EQ(ma->resources().find(string("ConsumableMemory"))->used(), 200u);
  // b has not reported yet: the step waits there for its recovery, with a reference.
  EXPECT_EQ(mb->unaccounted_recovery_steps_list.count, 1);
  EXPECT_EQ(ma->unaccounted_recovery_steps_list.count, 0);
  int refs = s->get_ref("probe");
  s->rel_ref("probe");
  EXPECT_EQ(count_containing("Server run class record not found for class small on machine node-b"), 1);

  s->decrement_count();
  for (const Row& r : rows) {
    EXPECT_EQ(r.m->tasks_running.getReal(), 0) << r.m->name().c_str();
    EXPECT_EQ(r.m->steps_running.getReal(), 0);
    EXPECT_EQ(r.m->exclusive_use.getReal(), 0);
  }
  EXPECT_EQ(rc->tasks_running.getReal(), 0);
  EXPECT_EQ(ma->resources().find(string("ConsumableMemory"))->used(), 0u);
  EXPECT_EQ(mb->unaccounted_recovery_steps_list.count, 0);
  EXPECT_EQ(s->get_ref("probe"), refs - 1);
  s->rel_ref("probe");
  EXPECT_EQ(s->_run_machines[0], nullptr);
}

// Rebuilding a running step's counts takes what its tasks need of the cluster's floating
// resources, for the step; a preemption keeps them and its end gives them back.
TEST_F(StepCounts, RebuiltStepTakesItsFloatingResources) {
  VtClusterResources::configure({{"Licenses", 10}});
  VtResource* licenses = VtClusterResources::floatingResources().find(string("Licenses"));
  ASSERT_NE(licenses, nullptr);
  cmStep* s = running_step(0);
  ASSERT_NE(s, nullptr);
  s->nodes().list().head->element->resourceReqs().add(new VtResource(string("Licenses"), 1));
  s->increment_count();
  EXPECT_EQ(licenses->used(), 8u);   // 2 tasks on a, 4 on b, 2 on c
  EXPECT_EQ(licenses->release(s->id()), 8u);
  licenses->consume(8, s->id());
  s->preempt_used_resources();
  EXPECT_EQ(licenses->used(), 8u);
  s->decrement_count();
  EXPECT_EQ(licenses->used(), 0u);
  VtClusterResources::configure({});
  EXPECT_EQ(VtClusterResources::floatingResources().count(), 0);
}

namespace {
BitArray cpu_set(const std::vector<int>& cpus, int width) {
  BitArray b(width);
  for (int c : cpus) b.set(c);
  return b;
}
std::string cpu_text(const BitArray& b) {
  string t;
  return b.to_string(t).c_str();
}
// A description of n CPUs in one MCM per half and cores of two CPUs, as a startd sends it.
void describe(VtMachine* report, int n) {
  CpuManager* cpus = CpuManager::allocate();
  BitArray all(n);
  for (int c = 0; c < n; ++c) all.set(c);
  cpus->setAvailCpus(all);
  McmManager* mcms = McmManager::allocate();
  for (int i = 0; i < 2; ++i) {
    VtMcm* x = VtMcm::allocate();
    x->setMcmId(i);
    BitArray b(n);
    for (int c = i * n / 2; c < (i + 1) * n / 2; ++c) b.set(c);
    x->setCpus(b);
    mcms->addMcm(x);
  }
  PCoreManager* cores = PCoreManager::allocate();
  for (int i = 0; i < n / 2; ++i) {
    VtPCore* x = VtPCore::allocate();
    x->setCoreId(i);
    x->setCpus(cpu_set({2 * i, 2 * i + 1}, n));
    cores->addCore(x);
  }
  report->setCpuDescription(cpus, mcms, cores, SMT_ENABLED, RSET_MCM_AFFINITY);
}
// Gives the machine that description.
void describe(cmMachine* m, int n) {
  VtMachine report;
  describe(&report, n);
  m->installCpuDescription(report);
}
NodeMachineUsage* usage_on(cmStep* s, cmMachine* m) {
  Node* node = s->nodes().list().head->element;
  Node::machine_list_t::cursor_t uc = nullptr;
  while (auto* a = node->machines().list().next(uc))
    if (a->object == m) return a->attribute;
  return nullptr;
}
}  // namespace

// The CPUs of a running step's task sets are marked through the machine's managers when
// it is counted and free again when it is taken out; without a description nothing is.
TEST_F(StepCounts, CpuUsagesAreMarkedThroughTheMachinesAffinity) {
  struct Row {
    int cpus;   // 0: the machine has no CPU description
    std::vector<std::vector<int>> sets;
    const char* used;
    int mcm0_tasks, mcm1_tasks;
  } rows[] = {
      {0, {{0, 1}}, "", 0, 0},
      {2, {{0}, {1}}, "0-1", 1, 1},
      {4, {{0, 1}}, "0-1", 1, 0},
      {8, {{2, 3}, {4, 5}}, "2-5", 1, 1},
      {8, {{3, 4}}, "3-4", 1, 1},
  };
  for (const Row& r : rows) {
    cmStep* s = running_step(0);
    ASSERT_NE(s, nullptr);
    if (r.cpus) describe(ma, r.cpus);
    NodeMachineUsage* u = usage_on(s, ma);
    ASSERT_NE(u, nullptr);
    for (const auto& set : r.sets) u->addCpuUsage(new CpuUsage(cpu_set(set, r.cpus ? r.cpus : 2)));
    s->increment_count();
    if (!r.cpus) {
      EXPECT_EQ(ma->cpuMgr(), nullptr);
      s->decrement_count();
      continue;
    }
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), r.used) << r.cpus;
    EXPECT_EQ(ma->mcmMgr()->cmmcm(0)->tasks().getReal(), r.mcm0_tasks) << r.cpus;
    EXPECT_EQ(ma->mcmMgr()->cmmcm(1)->tasks().getReal(), r.mcm1_tasks) << r.cpus;
    EXPECT_EQ(ma->getPCoreMgrSiblingCnt(), 2);
    EXPECT_EQ(ma->pcore_sibling_cnt, 2);
    s->decrement_count();
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), "") << r.cpus;
    EXPECT_EQ(ma->mcmMgr()->cmmcm(0)->tasks().getReal(), 0);
  }
}

// A different description accepted while a step is dispatched to the machine or runs there
// enters the step's usages again; the same one sent again keeps what is used.
TEST_F(StepCounts, NewDescriptionEntersTheRunningStepsAgain) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "dispatched");
    cmStep* s = running_step(0);
    ASSERT_NE(s, nullptr);
    RecordTree* path = running ? &ma->running_steppath : &ma->pending_steppath;
    describe(ma, 4);
    usage_on(s, ma)->addCpuUsage(new CpuUsage(cpu_set({1, 2}, 4)));
    s->increment_count();
    path->insert(s);
    describe(ma, 4);
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), "1-2");
    describe(ma, 8);
    EXPECT_EQ(ma->cpuMgr()->cpuCount(), 8);
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), "1-2");
    path->remove(s);
    s->decrement_count();
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), "");
  }
}

TEST_F(StepCounts, DataStagingTasksGoToTheirOwnCounterBothWays) {
  cmStep* s = running_step(0, StepVars::DSTG_IN);
  ASSERT_NE(s, nullptr);
  s->increment_count();
  EXPECT_EQ(ma->dstg_tasks_run.getReal(), 2);
  EXPECT_EQ(ma->tasks_running.getReal(), 0);
  EXPECT_EQ(ma->exclusive_use.getReal(), 0);   // shared use
  s->decrement_count();
  EXPECT_EQ(ma->dstg_tasks_run.getReal(), 0);
  EXPECT_EQ(ma->tasks_running.getReal(), 0);
}

TEST_F(StepCounts, WallClockEndsAreSummedWideAndClamped) {
  const int32_t now = static_cast<int32_t>(time(nullptr));
  struct Case {
    int32_t dispatch;
    int64_t hard, soft;
    int32_t expected_end, soft_end;
    int exceeded;
  } cases[] = {
      {1000, 600, 300, 1600, 1300, 1},                         // soft end long past
      {now, 600, 3600, now + 600, now + 3600, 0},
      {INT_MAX - 10, 600, 600, INT_MAX, INT_MAX, 0},           // saturates, no wrap
      {now, int64_t(1) << 40, -1, INT_MAX, 77, 0},             // a 64-bit limit saturates
  };
  for (const Case& k : cases) {
    cmStep* s = running_step(0);
    ASSERT_NE(s, nullptr);
    s->set_dispatchTime(k.dispatch);
    s->_expected_end_time = s->_start_end_time = 99;
    s->_soft_limit_end_time = 77;
    s->_soft_limit_exceeded = 0;
    s->stepVars().set_wallClock(k.hard, k.soft);
    s->increment_count();
    EXPECT_EQ(s->_expected_end_time, k.expected_end) << k.dispatch;
    EXPECT_EQ(s->_start_end_time, k.expected_end);
    EXPECT_EQ(s->_soft_limit_end_time, k.soft_end);
    EXPECT_EQ(s->_soft_limit_exceeded, k.exceeded);
    s->decrement_count();
  }
}

TEST_F(StepCounts, NoHardLimitLeavesTheEndsAlone) {
  cmStep* s = running_step(0);
  ASSERT_NE(s, nullptr);
  s->_expected_end_time = s->_start_end_time = 99;
  s->stepVars().set_wallClock(-1, -1);
  s->increment_count();
  EXPECT_EQ(s->_expected_end_time, 99);
  EXPECT_EQ(s->_start_end_time, 99);
  s->decrement_count();
}

TEST_F(StepCounts, EndingPreemptedStepHandsItsVictimsToItsPreemptor) {
  cmJob* job = receive("sched1.50", {SentStep{}, SentStep{}, SentStep{}, SentStep{}});
  ASSERT_NE(job, nullptr);
  cmStep *p0 = step(job, 0), *p1 = step(job, 1), *p2 = step(job, 2), *p3 = step(job, 3);
  for (cmStep* s : {p0, p1, p2, p3}) {
    string id = s->id();
    ASSERT_EQ(c->global_steppath.enqueue(s, &id), 1);
  }
  p0->_preempted_window_steps.insert(p1->id());
  p1->_preemptor_id = p0->id();
  p1->_preempted_window_steps.insert(p2->id());
  p1->_preempted_window_steps.insert(p3->id());
  p2->_preemptor_id = p1->id();
  p3->_preemptor_id = p1->id();
  p1->decrement_count();
  EXPECT_EQ(p2->_preemptor_id, p0->id());
  EXPECT_EQ(p3->_preemptor_id, p0->id());
  ASSERT_EQ(p0->_preempted_window_steps.size(), 2);
  EXPECT_EQ(p0->_preempted_window_steps.locate(p1->id(), 0), -1);
  EXPECT_GE(p0->_preempted_window_steps.locate(p2->id(), 0), 0);
  EXPECT_EQ(p1->_preempted_window_steps.size(), 0);
  for (cmStep* s : {p0, p1, p2, p3}) {
    string id = s->id();
    c->global_steppath.dequeue(&id);
  }
}

// ---- adapter windows ----

namespace {
VtNetworkUsage* us_usage(uint64_t network, int32_t instances) {
  VtNetworkUsage* u = new VtNetworkUsage();
  u->_network_id = network;
  u->_mode = 1;   // user space
  u->_instances = instances;
  u->_windows = 1;
  u->_protocol = string("mpi");
  return u;
}
VtSwitchAdapter* switch_adapter(const char* name, uint64_t network, bool ready) {
  VtSwitchAdapter* a = new VtSwitchAdapter();
  a->setAdapterName(string(name));
  a->setNetworkId(network);
  a->setReady(ready);
  a->windowIds().setTotalWindows(64);
  return a;
}
}  // namespace

// One usage per adapter requirement, in order; a parallel step without any gets one usage
// over IP; a serial one none.
TEST_F(StepModel, NetworkUsagesAreBuiltFromTheAdapterRequirements) {
  struct Req {
    int32_t type, mode, instances, windows, exclusive;
  };
  struct Row {
    int32_t job_type;
    std::vector<Req> reqs;
    std::string expected;
  } rows[] = {
      {0, {}, ""},
      {1, {}, "NetworkId=0 NetworkType=1 Protocol=mpi InstancePerTask=1 WindowPerInstance=0 Exclusive=0 Mode=IP Index=0"},
      {0,
       {{0, 1, 2, 1, 1}, {1, 0, 1, 1, 0}, {2, 1, 1, 3, 0}},
       "NetworkId=7 NetworkType=0 Protocol=mpi InstancePerTask=2 WindowPerInstance=1 Exclusive=1 Mode=US Index=0|"
       "NetworkId=18446744073709551615 NetworkType=1 Protocol=mpi InstancePerTask=1 WindowPerInstance=0 Exclusive=0 "
       "Mode=IP Index=1|"
       "NetworkId=18446744073709551615 NetworkType=2 Protocol=mpi InstancePerTask=1 WindowPerInstance=3 Exclusive=0 "
       "Mode=US Index=2"},
  };
  for (const Row& r : rows) {
    cmStep s;
    s.set_id(string("sched1.50.0"));
    s.set_jobType(r.job_type);
    for (const Req& q : r.reqs) {
      auto* a = new AdapterReq();
      a->_protocol = string("mpi");
      a->_network_type = q.type;
      a->_mode = q.mode;
      a->_instances = q.instances;
      a->_windows = q.windows;
      a->_exclusive = q.exclusive;
      ContextList<AdapterReq>::cursor_t cur = nullptr;
      s.adapterReqs().insert_last(a, cur);
    }
    Vector<VtNetworkUsage*> usages(0, 5);
    EXPECT_EQ(&cmStep::buildNetworkUsage(&s, usages, 7), &usages);
    std::string got;
    for (int i = 0; i < usages.size(); ++i) {
      got += std::string(i ? "|" : "") + usages[i]->to_string().c_str();
      Context::discard(usages[i]);
    }
    EXPECT_EQ(got, r.expected) << r.job_type;
  }
}

// A requirement's network type name binds its usage, in any case; one without a name is
// bound by its network type.
TEST_F(StepModel, NetworkTypeNamesBindTheUsages) {
  const uint64_t any = VtNetworkUsage::ANY_NETWORK;
  struct Row {
    const char* name;
    int32_t type;   // the requirement's network type
    uint64_t id;
    int32_t usage_type;
  } rows[] = {
      {"sn_all", 1, 0, 0},       {"SN_Single", 1, 7, 0}, {"multilink", 0, any, 2}, {"ML0", 0, any, 2},
      {"ib01", 1, 7, 0},         {"IBx", 0, any, 1},     {"ethernet", 0, any, 1},  {"", 0, 7, 0},
      {"", 2, any, 2},
  };
  for (const Row& r : rows) {
    cmStep s;
    s.set_id(string("sched1.51.0"));
    auto* a = new AdapterReq();
    a->_name = string(r.name);
    a->_network_type = r.type;
    a->_mode = 1;
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    s.adapterReqs().insert_last(a, cur);
    Vector<VtNetworkUsage*> usages(0, 5);
    cmStep::buildNetworkUsage(&s, usages, 7);
    ASSERT_EQ(usages.size(), 1) << r.name;
    EXPECT_EQ(usages[0]->_network_id, r.id) << r.name;
    EXPECT_EQ(usages[0]->_network_type, r.usage_type) << r.name;
    Context::discard(usages[0]);
  }
}

// A victim is suspended, a preemptor starts on its windows, ends and hands them back; the
// victim starts again. Node-a holds 2 tasks of each step; each task uses 2 windows.
TEST_F(StepCounts, WindowsAreLentToThePreemptorAndHandedBack) {
  cmStep* victim = running_step(0);
  cmStep* preemptor = running_step(0);
  ASSERT_NE(victim, nullptr);
  ASSERT_NE(preemptor, nullptr);
  for (cmStep* s : {victim, preemptor}) {
    string sid = s->id();
    ASSERT_EQ(c->global_steppath.enqueue(s, &sid), 1);
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(us_usage(0, 2), cur);
  }
  VtSwitchAdapter* a = switch_adapter("sn0", 7, true);
  ma->addAdapter(a);
  ma->addAdapter(switch_adapter("sn1", 8, false));   // not ready: never counted
  VtWindowIds& w = a->windowIds();
  const string v = victim->id(), p = preemptor->id();

  struct Row {
    const char* what;
    std::function<void()> act;
    int free_preempted;
    int victim_startable;
  } rows[] = {
      {"victim suspended", [&] { victim->set_state(Step::PREEMPTED); victim->userSuspendStep(); }, 4, 1},
      {"preemptor starts on the borrowed windows",
       [&] {
         w.changeFreePreemptedWindowCount(-4);
         w.setPreemptingStepUsedPreemptedWindow(p, v, 4);
         preemptor->_preempted_window_steps.insert(v);
         preemptor->_preempting_windows = 1;
         victim->_preemptor_id = p;
       },
       0, 0},
      {"preemptor ends", [&] { preemptor->decrement_count(); }, 4, 1},
      {"victim starts again", [&] { victim->preemptedStepStarted(); }, 0, 1},
      {"victim starts once more: the count stops at zero", [&] { victim->preemptedStepStarted(); }, 0, 1},
  };
  for (const Row& r : rows) {
    r.act();
    EXPECT_EQ(w.freePreemptedWindowCount(), r.free_preempted) << r.what;
    EXPECT_EQ(victim->preemptedStepStartable(), r.victim_startable) << r.what;
    EXPECT_EQ(static_cast<VtSwitchAdapter*>(ma->adapter(1))->windowIds().freePreemptedWindowCount(), 0) << r.what;
  }
  EXPECT_EQ(w.getUsingPreemptedWindowCount(p), 0);   // the preemptor was forgotten
  EXPECT_EQ(victim->_preemptor_id, string(""));
  EXPECT_EQ(preemptor->_preempting_windows, 0);
  for (cmStep* s : {victim, preemptor}) {
    string sid = s->id();
    c->global_steppath.dequeue(&sid);
  }
}

// A counted step holds its windows on its machine's switch adapters until it is taken
// out again: an sn_all usage on every switch adapter, one of a network id on its own, one
// of any network (type 0) on the first adapter of neither ethernet nor multilink.
TEST_F(StepCounts, CountedStepHoldsItsWindowsUntilItIsTakenOut) {
  struct Row {
    uint64_t network;
    int sn0, sn1;
  } rows[] = {{0, 4, 4}, {7, 4, 0}, {8, 0, 4}, {9, 0, 0}, {VtNetworkUsage::ANY_NETWORK, 4, 0}};
  for (const Row& r : rows) {
    cmStep* s = running_step(0);
    ASSERT_NE(s, nullptr);
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(us_usage(r.network, 2), cur);
    while (ma->adapterCount() < 2) ma->addAdapter(switch_adapter(ma->adapterCount() ? "sn1" : "sn0", 7 + ma->adapterCount(), true));
    auto used = [&](int i) { return static_cast<VtSwitchAdapter*>(ma->adapter(i))->windowIds().usedWindows(); };
    s->increment_count();
    EXPECT_EQ(used(0), r.sn0) << r.network;
    EXPECT_EQ(used(1), r.sn1) << r.network;
    s->decrement_count();
    EXPECT_EQ(used(0), 0) << r.network;
    EXPECT_EQ(used(1), 0) << r.network;
  }
}

// A step counted on a machine whose startd had not reported takes its windows there at the
// machine's first report (which brings the adapter), and gives them back when it ends.
TEST_F(StepCounts, FirstReportTakesTheWindowsOfStepsCountedBeforeIt) {
  cmStep* s = running_step(0);
  ASSERT_NE(s, nullptr);
  ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
  s->networkUsages().insert_last(us_usage(7, 2), cur);
  s->increment_count();
  EXPECT_EQ(mb->unaccounted_recovery_steps_list.count, 1);
  VtMachine sent;
  sent.set_startd_state(string("Idle"));
  sent.addAdapter(switch_adapter("sn0", 7, true));
  VtStream out;
  VtMachineGroupInstance instance;
  instance.set_machine_group_name(string("default"));
  ASSERT_TRUE(out.route(instance));
  ASSERT_TRUE(out.route(sent));
  ASSERT_TRUE(out.endofrecord(1));
  VtStream in(out.buffer().data(), out.buffer().size());
  ASSERT_TRUE(in.skiprecord());
  EXPECT_EQ(mb->startdInfo(in), 1);
  EXPECT_TRUE(mb->flag_is_set(cmMachine::STEPS_RECOVERED));
  EXPECT_EQ(mb->unaccounted_recovery_steps_list.count, 0);
  ASSERT_EQ(mb->adapterCount(), 1);
  VtSwitchAdapter* a = dynamic_cast<VtSwitchAdapter*>(mb->adapter(0));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->windowIds().usedWindows(), 8);   // 2 instances of 2 tasks, 2 windows a task
  s->decrement_count();
  EXPECT_EQ(a->windowIds().usedWindows(), 0);
}

// A preempted step gives its CPUs back, and its windows too unless PREEMPTION_SUPPORT is 3,
// which keeps them counted on the adapters.
TEST_F(StepCounts, PreemptionGivesCpusAndWindowsBack) {
  struct Row {
    int32_t support;
    int windows_after;
    int preempted_windows_after;
  } rows[] = {{0, 0, 0}, {2, 0, 0}, {3, 4, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.support);
    c->preemption_support = r.support;
    cmStep* s = running_step(0);
    ASSERT_NE(s, nullptr);
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(us_usage(7, 2), cur);
    if (ma->adapterCount() == 0) ma->addAdapter(switch_adapter("sn0", 7, true));
    describe(ma, 4);
    usage_on(s, ma)->addCpuUsage(new CpuUsage(cpu_set({1, 2}, 4)));
    auto used = [&] { return static_cast<VtSwitchAdapter*>(ma->adapter(0))->windowIds().usedWindows(); };
    s->increment_count();
    EXPECT_EQ(used(), 4);
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), "1-2");
    EXPECT_EQ(s->_preempted_windows, 1);
    s->preempt_used_resources();
    EXPECT_EQ(cpu_text(ma->cpuMgr()->usedCpus().real()), "");
    EXPECT_EQ(used(), r.windows_after);
    EXPECT_EQ(s->_preempted_windows, r.preempted_windows_after);
    EXPECT_EQ(s->_preempt_released, 1);
    // What the preemption kept is given back when the step's counts are undone.
    s->decrement_count();
    EXPECT_EQ(used(), 0);
  }
  c->preemption_support = 0;
}

// A step preempted before node-b's first report took nothing there: it leaves node-b's
// recovery lists with their references and gives back no windows there, while node-a,
// where it held them, gets its windows back.
TEST_F(StepCounts, PreemptionBeforeTheFirstReportTakesTheStepOffTheRecoveryLists) {
  cmStep* s = running_step(0);
  ASSERT_NE(s, nullptr);
  ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
  s->networkUsages().insert_last(us_usage(7, 2), cur);
  ma->addAdapter(switch_adapter("sn0", 7, true));
  mb->addAdapter(switch_adapter("sn0", 7, true));
  auto used = [](cmMachine* m) { return static_cast<VtSwitchAdapter*>(m->adapter(0))->windowIds().usedWindows(); };
  static_cast<VtSwitchAdapter*>(mb->adapter(0))->windowIds().useWindows(5);   // another step's
  s->increment_count();
  EXPECT_EQ(used(ma), 4);
  EXPECT_EQ(used(mb), 5);
  ASSERT_EQ(mb->unaccounted_recovery_steps_list.count, 1);
  s->get_ref("test");   // as the window recovery queues it
  UiList<cmStep>::cursor_t lc = nullptr;
  mb->preemption_recovery_steps_list.insert_last(s, lc);
  const int refs = s->get_ref("probe");
  s->rel_ref("probe");
  s->preempt_used_resources();
  EXPECT_EQ(mb->unaccounted_recovery_steps_list.count, 0);
  EXPECT_EQ(mb->preemption_recovery_steps_list.count, 0);
  EXPECT_EQ(s->get_ref("probe"), refs - 2);   // both lists let theirs go
  s->rel_ref("probe");
  EXPECT_EQ(used(ma), 0);
  EXPECT_EQ(used(mb), 5);
  const std::string sid = s->id().c_str();
  EXPECT_EQ(count_containing("Removing step " + sid + " to preemption_recovery_steps_list."), 1);
  EXPECT_EQ(count_containing("Removing step " + sid + " to unaccounted_recovery_steps_list."), 1);
  EXPECT_EQ(mb->tasks_running.getReal(), 0);
}

// A step counted on a machine whose startd had not reported since the restart takes its
// CPUs and windows there at that machine's first report; a preempted one takes its
// windows only when PREEMPTION_SUPPORT is 3.
TEST_F(StepCounts, FirstReportTakesTheUseOfStepsCountedBefore) {
  struct Row {
    int state;
    int32_t support;
    int windows;
  } rows[] = {{Step::RUNNING, 0, 4}, {Step::PREEMPTED, 0, 0}, {Step::PREEMPTED, 3, 4}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(n);
    c->preemption_support = r.support;
    cmStep* s = running_step(0);
    ASSERT_NE(s, nullptr);
    cmMachine* late = machine("node-late" + std::to_string(n++));
    s->nodes().list().head->element->addMachine(late, 1);
    s->addMachine(late);
    s->set_state(r.state);
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(us_usage(0, 2), cur);
    usage_on(s, late)->addCpuUsage(new CpuUsage(cpu_set({1, 2}, 4)));
    s->increment_count();
    EXPECT_EQ(late->unaccounted_recovery_steps_list.count, 1);

    VtMachine sent;
    sent.set_startd_state(string("Drain"));
    sent.addAdapter(switch_adapter("sn0", 7, true));
    describe(&sent, 4);
    VtStream out;
    VtMachineGroupInstance instance;
    instance.set_machine_group_name(string("default"));
    ASSERT_TRUE(out.route(instance));
    ASSERT_TRUE(out.route(sent));
    ASSERT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    ASSERT_EQ(late->startdInfo(in), 1);

    EXPECT_TRUE(late->flag_is_set(cmMachine::STEPS_RECOVERED));
    EXPECT_EQ(late->unaccounted_recovery_steps_list.count, 0);
    ASSERT_NE(late->cpuMgr(), nullptr);
    EXPECT_EQ(cpu_text(late->cpuMgr()->usedCpus().real()), "1-2");
    ASSERT_EQ(late->adapterCount(), 1);
    EXPECT_EQ(static_cast<VtSwitchAdapter*>(late->adapter(0))->windowIds().usedWindows(), r.windows);
    s->decrement_count();
    EXPECT_EQ(static_cast<VtSwitchAdapter*>(late->adapter(0))->windowIds().usedWindows(), 0);
    Machine::MachineSync.p();
    Machine::machineNamePath.remove(late);
    Machine::MachineSync.v();
  }
  c->preemption_support = 0;
}

// After a restart a suspended step and its preemptor rebuild the windows the preemptor
// uses and what stays free; a machine that has not reported yet gets the step queued.
TEST_F(StepCounts, RestartRebuildsTheWindowsOfAPreemption) {
  struct Row {
    int preemptor_instances;
    int free_after;   // the victim holds 4 windows on sn0
    int lent;
  } rows[] = {{2, 0, 4}, {1, 2, 2}, {0, 4, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.preemptor_instances);
    cmStep* victim = running_step(0);
    cmStep* preemptor = running_step(0);
    ASSERT_TRUE(victim && preemptor);
    for (cmStep* s : {victim, preemptor}) {
      string sid = s->id();
      ASSERT_EQ(c->global_steppath.enqueue(s, &sid), 1);
    }
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    victim->networkUsages().insert_last(us_usage(7, 2), cur);
    cur = nullptr;
    if (r.preemptor_instances)
      preemptor->networkUsages().insert_last(us_usage(0, r.preemptor_instances), cur);
    while (ma->adapterCount() > 0) {
      SimpleVector<VtAdapter*> none(0, 2);
      ma->mergeAdapters(none);
    }
    VtSwitchAdapter* a = switch_adapter("sn0", 7, true);
    ma->addAdapter(a);
    victim->set_state(Step::PREEMPTED);
    victim->_preemptor_id = preemptor->id();
    preemptor->_preempted_window_steps.insert(victim->id());

    victim->recoveryStepWindowResources();
    preemptor->recoveryStepWindowResources();
    EXPECT_EQ(a->windowIds().freePreemptedWindowCount(), r.free_after);
    EXPECT_EQ(a->windowIds().getPreemptingUsingPreemptedWindowCount(preemptor->id(), victim->id()), r.lent);
    // node-b has not reported: both steps wait there (a preemptor without user-space
    // usages takes no part), each with a reference.
    EXPECT_EQ(mb->preemption_recovery_steps_list.count, r.preemptor_instances ? 2 : 1);
    EXPECT_EQ(ma->preemption_recovery_steps_list.count, 0);
    while (cmStep* q = mb->preemption_recovery_steps_list.delete_first()) q->rel_ref();
    for (cmStep* s : {victim, preemptor}) {
      string sid = s->id();
      c->global_steppath.dequeue(&sid);
    }
  }
}

// A step whose usages are all over IP takes no part in the rebuild.
TEST_F(StepCounts, RestartLeavesStepsOverIpAlone) {
  cmStep* victim = running_step(0);
  ASSERT_NE(victim, nullptr);
  VtNetworkUsage* ip = us_usage(0, 1);
  ip->_mode = 0;
  ip->_windows = 0;
  ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
  victim->networkUsages().insert_last(ip, cur);
  VtSwitchAdapter* a = switch_adapter("sn0", 7, true);
  ma->addAdapter(a);
  victim->set_state(Step::PREEMPTED);
  victim->recoveryStepWindowResources();
  EXPECT_EQ(mb->preemption_recovery_steps_list.count, 0);
  EXPECT_EQ(a->windowIds().freePreemptedWindowCount(), 0);
}

// An abandoned starter gives back the windows it took and names the new preemptor of its
// victims; a starter without user-space usages hands its victims over by id only.
TEST_F(StepCounts, AbandonedStarterGivesItsBorrowedWindowsBack) {
  cmStep* victim = running_step(0);
  cmStep* starter = running_step(0);
  cmStep* other = running_step(0);
  ASSERT_TRUE(victim && starter && other);
  for (cmStep* s : {victim, starter, other}) {
    string sid = s->id();
    ASSERT_EQ(c->global_steppath.enqueue(s, &sid), 1);
  }
  ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
  starter->networkUsages().insert_last(us_usage(7, 1), cur);
  VtSwitchAdapter* a = switch_adapter("sn0", 7, true);
  ma->addAdapter(a);
  a->windowIds().setPreemptingStepUsedPreemptedWindow(starter->id(), victim->id(), 3);
  starter->_preempted_window_steps.insert(victim->id());
  starter->_preempting_windows = 1;
  victim->_preemptor_id = starter->id();
  starter->removeStartingPreemptingStep(other);
  EXPECT_EQ(a->windowIds().freePreemptedWindowCount(), 3);
  EXPECT_EQ(a->windowIds().getUsingPreemptedWindowCount(starter->id()), 0);
  EXPECT_EQ(victim->_preemptor_id, other->id());
  EXPECT_EQ(other->_preempted_window_steps.size(), 1);
  EXPECT_EQ(starter->_preempted_window_steps.size(), 0);
  EXPECT_EQ(starter->_preempting_windows, 0);
  for (cmStep* s : {victim, starter, other}) {
    string sid = s->id();
    c->global_steppath.dequeue(&sid);
  }
}

// ---- rejection records ----

TEST_F(StepModel, RejectionRecordHoldsItsStepAndItsMachine) {
  cmMachine* m = new cmMachine();
  m->set_name("node-r");
  m->get_ref("test");
  cmStep* s = new cmStep();
  s->set_id("sched1.60.0");
  s->get_ref("test");
  RejectedStepMach* r = new RejectedStepMach(s, m);
  // The test's references go; the record keeps both alive.
  EXPECT_EQ(m->rel_ref("test"), 1);
  EXPECT_EQ(s->rel_ref("test"), 1);
  EXPECT_EQ(r->machine->name(), string("node-r"));
  EXPECT_EQ(r->step->id(), string("sched1.60.0"));
  delete r;   // releases exactly one reference on each: both are freed now
}

}  // namespace
