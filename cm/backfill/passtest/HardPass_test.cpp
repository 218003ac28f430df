// The backfill pass on a cm of its own, over the backfill library as it is (machine search,
// top dogs, assignment, reservations): the walk order, the deadline, the fast-path
// interrupt, the texts a step is left with, a preempted step's resumption (now or as a top
// dog, its switch windows), the coscheduled primary step, the immediate steps, START_CLASS
// and the locks of the pass's end; Ketra steps given partitions of a simulated machine.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardTrace.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtObjects.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/PreemptClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "model/VtRunpolicy.h"
#include "net/MachineQueue.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#ifdef KT_BRIDGE_SO
#include "platform/ketra/KtTestSupport.h"
#endif

namespace {

using vt_test::install_config;

const char* const kConfig =
    "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
    "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\nSYSPRIO = 0 - QDate\n";

struct StepSpec {
  int32_t queue_date = 1700000000;   // earlier is decided first (SYSPRIO = 0 - QDate)
  int64_t hard_limit = 100;
  bool coschedule = false;
  bool immediate = false;
  uint32_t flags = 0;   // more StepVars flags (the data-staging marks)
};

class Pass : public ::testing::Test {
 public:
  void SetUp() override { start(""); }
  void start(const std::string& extra) {
    on_search = nullptr;
    by_id.clear();
    Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
    install_config(std::string(kConfig) + extra);
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    hard = dynamic_cast<Hard*>(c->dispatcher());
    ASSERT_NE(hard, nullptr);
    Printer::defPrinter()->set_capture(capture());
    cap.printer()->add_flags(D_NEGOTIATE | D_AFFINITY);
    ++serial_;
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    owner_ = std::string("u") + t->test_suite_name() + t->name();
    schedd_name_ = "bsched" + std::to_string(serial_);
    schedd = static_cast<cmMachine*>(Machine::get_machine(schedd_name_.c_str()));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->max_jobs_scheduled = -1;
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  }
  void TearDown() override {
    if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->purge();
    Printer::defPrinter()->set_capture(nullptr);
    cap.clear();
    // The last pass's top dogs would live on with the scheduler, which the process keeps.
    for (int i = 0; i < hard->previousTopDogs().size(); ++i) delete hard->previousTopDogs()[i];
    hard->previousTopDogs().clear();
    vt_test::keep_records(c.get());
    c.reset();
    cmDispatch::thedispatch = nullptr;
  }

  // The test's collector, and on_search run on the step whose machine search begins (the
  // pass's "Scheduling step" line comes just before it).
  Printer::CaptureFn capture() {
    return [this, collect = cap.collector()](uint64_t flags, const char* line) {
      collect(flags, line);
      if (!on_search) return;
      char id[128];
      if (sscanf(line, "Scheduling step %127[^,], index", id) != 1) return;
      auto it = by_id.find(id);
      if (it != by_id.end()) on_search(it->second);
    };
  }
  // The steps the pass searched machines for, in order.
  std::vector<std::string> searched() const {
    std::vector<std::string> out;
    for (const std::string& l : cap.snapshot()) {
      char id[128];
      if (sscanf(l.c_str(), "Scheduling step %127[^,], index", id) == 1) out.push_back(id);
    }
    return out;
  }
  // Assignments of the step written into the model.
  int assignments(cmStep* s) const {
    return cap.count_containing(std::string("BF PR: virtual_assign_single_step(") + s->id().c_str() + ")");
  }
  // The machine's one starter taken for the step's class: it still counts as a machine with a
  // free initiator (of another class), but no batch step fits there, now or later.
  void classFull(cmMachine* m) {
    m->max_starters = 2;
    m->runpolicy()->_max_starters = 2;
    m->get_runclass(batch())->max_count = 1;
    m->get_runclass(batch())->tasks_running.setReal(1);
    m->tasks_running.setReal(1);
  }

  ClassRec* batch() {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>("batch"));
  }
  // A machine of this fixture's own (machines outlive a cm): its name with the set-up's number.
  cmMachine* exec(const char* name, int starters = 1) {
    const std::string own = std::string(name) + "_" + std::to_string(serial_);
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(own.c_str()));
    m->max_starters = starters;
    m->set_swap_space(1 << 20);
    m->set_disk(1 << 20);
    m->set_architecture(string("x86"));
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 1000";
    p->_max_starters = starters;
    p->_machine_mode = "general";
    m->set_runpolicy(p);
    m->get_runclass(batch())->max_count = starters;
    c->serverpath.do_enqueue(m);
    m->set_flag(cmMachine::ON_SERVERPATH);
    return m;
  }
  // One job with a step per StepSpec, taken in through the intake; the steps in order.
  std::vector<cmStep*> submit(const std::string& id, const std::vector<StepSpec>& specs) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner_.c_str());
    j->set_queueDate(specs.empty() ? 1700000000 : specs[0].queue_date);
    j->set_scheddHost(schedd_name_.c_str());
    for (size_t n = 0; n < specs.size(); ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(static_cast<int32_t>(n));
      s->set_state(Step::IDLE);
      s->stepVars().set_group(("g" + owner_).c_str());
      s->stepVars().set_step_class("batch");
      s->stepVars().set_wallClock(specs[n].hard_limit, -1);
      if (specs[n].coschedule) s->stepVars().set_flags(s->stepVars().flags() | StepVars::COSCHEDULE);
      if (specs[n].immediate) s->set_flag(cmStep::IMMEDIATE);
      if (specs[n].flags) s->stepVars().set_flags(s->stepVars().flags() | specs[n].flags);
      Node* node = new Node();
      node->set_instances(1, 1);
      node->set_initiatorCount(1);
      s->addNode(node);
      j->addStep(s);
    }
    vt_test::take_in(c.get(), {j}, schedd);
    std::vector<cmStep*> steps;
    for (size_t n = 0; n < specs.size(); ++n) {
      string key((id + "." + std::to_string(n)).c_str());
      cmStep* s = c->global_steppath.find_r(&key);
      EXPECT_NE(s, nullptr) << key.c_str();
      if (s) s->rel_ref();
      if (s) by_id[s->id().c_str()] = s;
      steps.push_back(s);
    }
    return steps;
  }
  cmStep* one(const std::string& id, StepSpec spec = {}) { return submit(id, {spec})[0]; }
  // The step holds the machine (its one node's instance there) and is moved to the state
  // through the queues, as a report moves it; a Preempted step names its preemptor.
  void holdIn(cmStep* s, cmMachine* m, int state, const char* preemptor = "") {
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->addMachine(m, 1);
    s->addMachine(m);
    s->_preemptor_id = preemptor;
    cmModel::make_state(s, state);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }

  static std::string messages(cmStep* s) {
    string m;
    s->getMessages(m);
    return m.c_str();
  }
  bool logged(const std::string& text) {
    for (const std::string& l : cap.lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // The pass's own end: the top dogs it leaves are dropped with the test's model.
  void pass() { hard->backfillPass(); }

  vt_test::PrinterCapture cap;
  std::function<void(cmStep*)> on_search;
  std::map<std::string, cmStep*> by_id;
  cmMachine* bm = nullptr;
  std::unique_ptr<cmDispatch> c;
  Hard* hard = nullptr;
  cmMachine* schedd = nullptr;
  std::string owner_, schedd_name_;
  static inline int serial_ = 0;
};

// ---- the walk ----

// Whether a step's job has a data-staging step is answered per job: the steps of a plain job,
// of a job with an inbound step and of a plain job again, decided in that order in one pass,
// each go to the data-staging scheduler exactly when their own job has such a step.
TEST_F(Pass, OnlyTheStepsOfAJobWithStagingGoToTheDataStagingScheduler) {
  exec("bm1");
  StepSpec plain;
  plain.queue_date = 1700000100;
  submit("plainA", {plain, plain});
  StepSpec staged = plain;
  staged.queue_date = 1700000200;
  StepSpec inbound = staged;
  inbound.flags = StepVars::DSTG_IN;
  submit("staged", {inbound, staged});
  plain.queue_date = 1700000300;
  submit("plainB", {plain, plain});
  pass();
  auto staging_lines = [this](const char* id) {
    int n = 0;
    for (const std::string& l : cap.snapshot())
      if (l.rfind("DSTG: ", 0) == 0 && l.find(std::string("(") + id + ")") != std::string::npos) ++n;
    for (const std::string& l : cap.snapshot())
      if (l.rfind("DSTG: checkScheduleDstgStep() is looking at ", 0) == 0 && l.find(id) != std::string::npos) ++n;
    return n;
  };
  for (const char* id : {"plainA.0", "plainA.1", "plainB.0", "plainB.1"})
    EXPECT_EQ(staging_lines(id), 0) << id;
  for (const char* id : {"staged.0", "staged.1"}) EXPECT_GT(staging_lines(id), 0) << id;
}

TEST_F(Pass, QueuesAreWalkedFastPathFirstThenGlobalWaitInSysprioOrder) {
  exec("bm1");
  cmStep* late = one("bw1", {.queue_date = 1700000300});
  cmStep* early = one("bw2", {.queue_date = 1700000100});
  cmStep* fast = one("bw3", {.queue_date = 1700000900});
  {
    c->update_queues_lock.p();
    fast->writeLock("test", __LINE__);
    c->dequeue_step(fast);
    fast->fast_path = 1;
    c->enqueue_step(fast);
    fast->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }
  pass();
  const std::vector<std::string> want = {fast->id().c_str(), early->id().c_str(), late->id().c_str()};
  EXPECT_EQ(searched(), want);
  EXPECT_TRUE(logged("VT: Enter Hard::do_dispatching(). NOW = "));
  EXPECT_TRUE(logged("Cycle 0 End."));
}

TEST_F(Pass, CycleTimeLimitEndsTheWalkAfterTheStepThatPassedIt) {
  struct Case {
    const char* what;
    const char* limit;
    size_t searched;
    bool exceeded;
  } cases[] = {
      {"no limit", "0", 3, false},
      {"negative limit", "-5", 3, false},
      {"limit passed during the first step", "10", 1, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    TestClock clock;
    start(std::string("NEGOTIATOR_CYCLE_TIME_LIMIT = ") + k.limit + "\n");
    exec("bm1");
    const std::string id = "bt" + std::to_string(&k - cases);
    one(id + "a", {.queue_date = 1700000100});
    one(id + "b", {.queue_date = 1700000200});
    one(id + "c", {.queue_date = 1700000300});
    on_search = [&clock](cmStep*) { clock.advance(11000); };
    pass();
    EXPECT_EQ(searched().size(), k.searched);
    EXPECT_EQ(logged("Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 10, ending this dispatching cycle without examining "
                     "steps in the  queue.\n"),
              k.exceeded);
    // The pass still ends as a pass: the post-processing and the end line run.
    EXPECT_TRUE(logged("VT: Do_hard_dispatching_time = "));
  }
}

TEST_F(Pass, FastPathArrivalAbandonsTheStepInHandWhichIsDecidedAgainAfterIt) {
  exec("bm1");
  cmStep* ordinary = one("bf1", {.queue_date = 1700000100});
  cmStep* arrival = one("bf2", {.queue_date = 1700000200});
  bool once = false;
  on_search = [&](cmStep* s) {
    if (s != ordinary || once) return;
    once = true;
    // A fast-path step comes in while the ordinary step is being matched.
    arrival->writeLock("test", __LINE__);
    c->dequeue_step(arrival);
    arrival->fast_path = 1;
    arrival->queue_flags |= cmStep::NEW_TO_BACKFILL;
    c->enqueue_step(arrival);
    arrival->unlock("test", __LINE__);
    c->fast_path_arrived = 1;
  };
  pass();
  const std::vector<std::string> want = {ordinary->id().c_str(), arrival->id().c_str(), ordinary->id().c_str()};
  EXPECT_EQ(searched(), want);
  EXPECT_TRUE(logged("FASTPATH: do_dispatching() interrupted in location 2"));
  EXPECT_TRUE(logged("FASTPATH: do_dispatching processing fastpath interrupt"));
  EXPECT_FALSE(hard->reexamine());
}

// ---- one decision: what the step is left with ----

TEST_F(Pass, EachOutcomeLeavesItsTexts) {
  struct Case {
    const char* what;
    std::function<void(Pass&, cmStep*)> setup;
    std::vector<std::string> lines;   // the messages, line by line, in order; empty: none
  };
  const char* start_now = "Not enough resources to start now.";
  // What the search in V0 found, the machine's one batch initiator taken.
  const char* machines = "Not enough machines to start step";
  const char* initiators = "Not enough class initiators to start step";
  const char* global = "Global resources could not meet the minimum nodes and/or tasks requirements";
  const Case cases[] = {
      {"starts now", [](Pass&, cmStep*) {}, {}},
      {"becomes a top dog",
       // A step decided before it takes the machine until its end.
       [](Pass& t, cmStep* s) { t.one(std::string(s->id().c_str()) + "f", {.queue_date = 1699999000}); },
       {start_now, machines, initiators, global, "This step is a top-dog."}},
      {"no future start", [](Pass& t, cmStep*) { t.classFull(t.bm); },
       {start_now, machines, initiators, global, "Not enough resources for this step as top-dog."}},
      {"class top dogs at its limit",
       [](Pass& t, cmStep*) {
         t.batch()->max_top_dogs = 0;
         t.classFull(t.bm);
       },
       {start_now, machines, initiators, global, "Not enough resources for this step to be backfilled.",
        "This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for class \"batch\"."}},
      {"no top dogs at all (MAX_TOP_DOGS 0)",
       [](Pass& t, cmStep*) {
         t.c->max_top_dogs = 0;
         t.classFull(t.bm);
       },
       {start_now, machines, initiators, global, "Not enough resources for this step to be backfilled.",
        "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached."}},
      {"SYSPRIO below the threshold replaces the static reasons",
       [](Pass& t, cmStep* s) {
         t.c->sysprio_threshold_to_ignore_step = s->sysprio() + 1;
         s->static_reasons = "static reason\n";
       },
       {"can not be run because its q_sysprio"}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    start("");
    bm = exec("bm1");
    cmStep* s = one("bo" + std::to_string(++n));
    k.setup(*this, s);
    pass();
    std::vector<std::string> got;
    std::string m = messages(s);
    // The static reasons of the vector map come first, except where the text replaces them.
    const std::string statics = s->static_reasons.c_str();
    const bool replaced = k.lines.size() == 1;
    if (!k.lines.empty() && !replaced) {
      ASSERT_EQ(m.compare(0, statics.size(), statics), 0) << m;
      m = m.substr(statics.size());
    }
    if (m.size() > 0 && m.back() == '\n') m.pop_back();
    for (size_t b = 0, e; b < m.size(); b = e + 1) {
      e = m.find('\n', b);
      if (e == std::string::npos) e = m.size();
      got.push_back(m.substr(b, e - b));
    }
    ASSERT_EQ(got.size(), k.lines.size()) << m;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(k.lines[i]), std::string::npos) << got[i];
    if (k.lines.empty()) {
      EXPECT_EQ(s->state(), Step::PENDING);
      // The pass's assignment, then the dispatch's full one after taking the partial back.
      EXPECT_EQ(assignments(s), 2);
    } else {
      EXPECT_EQ(s->state(), Step::IDLE);
      EXPECT_EQ(s->consideredAt(), static_cast<int32_t>(virtual_spaces()->time(0)));
    }
  }
}

// A step a later step may still preempt waits as a starter, not started at once; no later
// step preempts it, so the end of the same pass starts it.
TEST_F(Pass, StepThatMustWaitAsAStarterStartsAtThePassEnd) {
  exec("bm1");
  cmStep* s = one("bp1");
  on_search = [](cmStep* t) { t->_preempt_dependency = 1; };
  pass();
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_TRUE(logged("BF PR:   starting startable step bp1.0"));
  EXPECT_FALSE(JobStartPreemptCollection::theInstance().isStarter(s));
}

// A Preempted step is decided for its resumption on the machine it holds: free, it resumes
// now (its record's start is now); taken by a step the last pass started, its resumption
// test fails and it becomes a top dog at that step's end, not assigned again, its record's
// start the top dog's.
TEST_F(Pass, PreemptedStepResumesNowOrBecomesATopDog) {
  struct Case {
    const char* what;
    bool taken;
  } cases[] = {{"its machine free", false}, {"its machine taken", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    start("");
    bm = exec("bm1");
    const std::string id = "br" + std::to_string(&k - cases);
    cmStep* r = nullptr;
    if (k.taken) {
      r = one(id + "r");
      pass();
      ASSERT_EQ(r->state(), Step::PENDING);
    }
    cmStep* p = one(id + "p");
    // Preempted by the system (its preemptor named): it waits on the system-preempted path.
    const std::string preemptor = r ? std::string(r->id().c_str()) : id + "gone.0";
    holdIn(p, bm, Step::PREEMPTED, preemptor.c_str());
    ASSERT_EQ(p->state(), Step::PREEMPTED);
    ASSERT_EQ(bm->tasks_running.getReal(), k.taken ? 1 : 0);
    cap.clear();
    const int32_t before = static_cast<int32_t>(Clock::now());
    pass();
    const int32_t after = static_cast<int32_t>(Clock::now());
    EXPECT_EQ(assignments(p), 0);
    EXPECT_STREQ(p->_pmpt_log_by.c_str(), "N/A");
    // Decided during the pass, by the clock (which may pass a second within the pass).
    const int32_t decided = p->_pmpt_log_time;
    EXPECT_GE(decided, before);
    EXPECT_LE(decided, after);
    EXPECT_EQ(p->_pmpt_log_action, 1);   // R
    EXPECT_EQ(p->_pmpt_log_cause, 1);    // PM
    const std::string record = std::string("R#") + cmStep::preemptionLogTime(decided).c_str() + "#N/A#" +
                               cmStep::preemptionLogTime(p->_pmpt_log_end_time).c_str() + "#PM#\n";
    EXPECT_EQ(std::string(p->_preemption_log.c_str()), record);
    if (!k.taken) {
      EXPECT_EQ(p->_pmpt_log_end_time, decided);
      EXPECT_EQ(p->state(), Step::RESUME_PENDING);
      EXPECT_TRUE(logged("Resume order for step " + id + "p.0 queued to schedd"));
      EXPECT_EQ(p->topDog(), 0);
      continue;
    }
    // The running step's end as the pass models it: from its own dispatch, which may lie in
    // an earlier second than this pass.
    const int32_t end = cmStep::clampedEnd(static_cast<int64_t>(r->_expected_end_time) + r->_wall_clock_adjustment, 5);
    EXPECT_GT(end, after);
    EXPECT_EQ(p->_pmpt_log_end_time, end);
    EXPECT_EQ(p->state(), Step::PREEMPTED);
    EXPECT_FALSE(logged("Resume order for step " + id + "p.0"));
    EXPECT_EQ(p->topDog(), 1);
    EXPECT_EQ(p->estimatedStartTime(), end);
    EXPECT_NE(messages(p).find("This step is a top-dog.\n"), std::string::npos) << messages(p);
    // Nothing of it was taken while it was tried: the machine holds the running step alone.
    EXPECT_EQ(bm->tasks_running.getReal(), 1);
  }
}

// A preempted step whose one task takes two of its switch adapter's four windows is
// decided for its resumption: once it resumes its windows are counted once on the
// adapter, whether its suspension kept them (PREEMPTION_SUPPORT 3) or gave them back (2);
// one that does not fit, alone or beside a coscheduled member that does not fit on its
// machine, leaves them as its suspension did.
TEST_F(Pass, ResumptionTakesSwitchWindowsBackOnce) {
  struct Case {
    const char* what;
    int support;
    bool taken;          // a step the last pass started holds the machine
    bool set;            // a coscheduled member beside it, on a machine without a starter
    int suspended_used;  // the adapter's windows in use while it is suspended
    int used;            // after the pass
    int state;
  } cases[] = {
      {"kept, fits", 3, false, false, 2, 2, Step::RESUME_PENDING},
      {"given back, fits", 2, false, false, 0, 2, Step::RESUME_PENDING},
      {"kept, does not fit", 3, true, false, 2, 2, Step::PREEMPTED},
      {"given back, does not fit", 2, true, false, 0, 0, Step::PREEMPTED},
      {"kept, its member does not fit", 3, false, true, 2, 2, Step::PREEMPTED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    start("");
    c->preemption_support = k.support;
    bm = exec("bm1");
    bm->set_flag(cmMachine::STEPS_RECOVERED);
    auto* sn = new VtSwitchAdapter();
    sn->setAdapterName("sn0");
    sn->setNetworkType("switch");
    sn->setNetworkId(7);
    sn->setReady(true);
    sn->windowIds().setTotalWindows(4);
    bm->addAdapter(sn);
    const std::string id = "bw" + std::to_string(&k - cases);
    cmStep* r = nullptr;
    if (k.taken) {
      r = one(id + "r");
      pass();
      ASSERT_EQ(r->state(), Step::PENDING);
    }
    const std::vector<cmStep*> steps =
        k.set ? submit(id + "p", {{.coschedule = true}, {.coschedule = true}}) : submit(id + "p", {{}});
    cmStep* p = steps[0];
    {
      auto* u = new VtNetworkUsage();
      u->_network_id = 7;
      u->_mode = 1;   // user space
      u->_windows = 2;
      ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
      p->networkUsages().insert_last(u, cur);
    }
    const std::string preemptor = r ? std::string(r->id().c_str()) : id + "gone.0";
    holdIn(p, bm, Step::PREEMPTED, preemptor.c_str());
    if (k.set) {
      cmMachine* full = exec("bm2");
      full->max_starters = 0;
      holdIn(steps[1], full, Step::PREEMPTED, preemptor.c_str());
    }
    ASSERT_EQ(sn->windowIds().usedWindows(), k.suspended_used);
    pass();
    for (cmStep* s : steps) EXPECT_EQ(s->state(), k.state);
    EXPECT_EQ(sn->windowIds().usedWindows(), k.used);
    EXPECT_EQ(sn->windowIds().freePreemptedWindowCount(), 0);
    // Held windows are marked, so that the step's end gives them back.
    EXPECT_EQ(p->_preempted_windows != 0, k.used > 0);
  }
}

TEST_F(Pass, SysprioEqualToTheThresholdIsDecided) {
  exec("bm1");
  cmStep* s = one("bq1");
  c->sysprio_threshold_to_ignore_step = s->sysprio();
  pass();
  EXPECT_EQ(searched().size(), 1u);
}

TEST_F(Pass, NoFreeInitiatorAndTopDogsAtTheLimitSkipsTheSearch) {
  cmMachine* m = exec("bm1");
  m->tasks_running.setReal(1);   // its one starter is taken
  c->max_top_dogs = 0;
  cmStep* s = one("bn1");
  s->static_reasons = "static reason\n";
  pass();
  EXPECT_TRUE(searched().empty());
  EXPECT_EQ(messages(s),
            "static reason\nNot enough resources to start now.\nThis step can not become a top-dog. Global "
            "MAX_TOP_DOGS limit of 0 reached.\n");
  EXPECT_TRUE(logged("There are no machines with available initiators, skipping step"));
}

// ---- the model rebuilt for now ----

TEST_F(Pass, InventoryCountsFreeInitiatorsPerMachineAndPerClass) {
  cmMachine* free_machine = exec("bv1", 2);        // 2 starters, nothing running
  cmMachine* busy = exec("bv2", 2);                // every starter taken by a step of another class
  busy->tasks_running.setReal(2);
  busy->steps_running.setReal(1);
  cmMachine* class_full = exec("bv3", 2);          // a free starter, no free batch initiator
  class_full->get_runclass(batch())->max_count = 1;
  class_full->get_runclass(batch())->tasks_running.setReal(1);
  class_full->tasks_running.setReal(1);
  (void)free_machine;
  time_t now = Clock::now();
  int free = -1, dstg = -1, domains = 0;
  {
    SemaphoreGuard path = c->lockServerpath("test");
    SemaphoreGuard queues = c->lockUpdateQueues("test");
    hard->initializeResources(now, free, dstg, domains, true, nullptr);
  }
  EXPECT_EQ(free, 2);   // the machine whose class is full still has a free starter
  EXPECT_EQ(dstg, 0);
  EXPECT_EQ(hard->idle_machines.getReal(), 2);
  EXPECT_EQ(batch()->numMachAvail.getReal(), 1);
  EXPECT_EQ(batch()->numInitAvail.getReal(), 2);
  EXPECT_EQ(virtual_spaces()->count(), 1);
  EXPECT_EQ(virtual_spaces()->time(0), static_cast<int32_t>(now));
  EXPECT_TRUE(logged("VT: Resource inventory completed"));
}

// ---- coscheduled jobs ----

TEST_F(Pass, CoscheduledJobIsDecidedWholeOrNotAtAll) {
  struct Case {
    const char* what;
    int hold_back;        // 0 none, 1 the second member on the fast path, 2 it waits as a starter,
                          // 3 it waits for victims without being a starter
    const char* text;     // the end of the failure text both members carry ("" none)
  } cases[] = {
      {"both in the queue", 0, nullptr},
      {"a member in another queue", 1, "(state IDLE) is not in the same queue.\n"},
      {"a member registered as a starter", 2, "(state IDLE) is waiting to be started.\n"},
      {"a member waiting for victims", 3, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TearDown();
    start("");
    exec("bm1");
    std::vector<cmStep*> steps =
        submit("bc" + std::to_string(&k - cases), {{.coschedule = true}, {.coschedule = true}});
    cmStep* second = steps[1];
    JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
    if (k.hold_back == 1) {
      c->update_queues_lock.p();
      second->writeLock("test", __LINE__);
      c->dequeue_step(second);
      second->fast_path = 1;
      c->enqueue_step(second);
      second->unlock("test", __LINE__);
      c->update_queues_lock.v();
    }
    if (k.hold_back >= 2) second->_start_waits_for_preemption = 1;
    if (k.hold_back == 2)
      jspc.insertStartingCMStepContainer(new StartingCMStepContainer(second, PreemptResourcesTracker::TERMINATE, 0));
    hard->setInterruptible(true);
    time_t deadline = 0;
    c->update_queues_lock.p();
    hard->initializeStepJustArrived();
    hard->do_dispatching(c->globalwaitpath, deadline, nullptr);
    c->update_queues_lock.v();
    if (k.hold_back == 2) jspc.removeStartingCMStep(jspc.startingList().front());
    second->_start_waits_for_preemption = 0;
    // The first member met decides for the job; the second is marked and not decided.
    EXPECT_TRUE(second->_coschedule_secondary);
    if (!k.text) {
      EXPECT_EQ(searched(), std::vector<std::string>{steps[0]->id().c_str()});
      continue;
    }
    EXPECT_TRUE(searched().empty());
    const std::string text = *k.text ? std::string("Step ") + steps[0]->id().c_str() +
                                           " cannot be scheduled because coschedule step " + second->id().c_str() +
                                           k.text
                                     : std::string();
    EXPECT_EQ(messages(steps[0]), text);
    EXPECT_EQ(messages(second), text);
  }
}

// ---- the pass's end ----

// The top-dog data users see follows the present pass's top dogs: a step decided before it
// takes the one machine, so the step becomes a top dog at that step's end; at the next pass
// its class allows no top dog.
TEST_F(Pass, TopDogDataFollowsThePresentTopDogs) {
  exec("bm1");
  cmStep* filler = one("bd0", {.queue_date = 1699999000});
  cmStep* s = one("bd1");
  pass();
  ASSERT_EQ(filler->state(), Step::PENDING);
  ASSERT_EQ(hard->previousTopDogs().size(), 1);
  const long start = hard->previousTopDogs()[0]->start_time;
  EXPECT_EQ(start, filler->expectedEndTime(static_cast<int32_t>(virtual_spaces()->time(0))));
  EXPECT_GT(start, virtual_spaces()->time(0));
  EXPECT_EQ(s->topDog(), 1);
  EXPECT_EQ(s->estimatedStartTime(), start);
  EXPECT_EQ(s->_top_dog, nullptr);   // a top dog that does not persist is not kept on the step
  EXPECT_EQ(ResourceAllocationList::instance().count(), 0);

  batch()->max_top_dogs = 0;
  pass();
  EXPECT_EQ(s->topDog(), 0);
  EXPECT_EQ(s->estimatedStartTime(), 0);
  EXPECT_TRUE(logged(std::string("TD: Step ") + s->id().c_str() + " is no longer a top dog."));
  EXPECT_EQ(hard->previousTopDogs().size(), 0);
}

TEST_F(Pass, ImmediateStepNotStartedBecomesNotRunWithTheDefaultText) {
  exec("bm1");
  cmStep* s = one("bi1", {.immediate = true});
  ASSERT_EQ(c->immediate_steps_list.size(), 1);
  c->max_top_dogs = 0;
  s->static_reasons = "";
  c->sysprio_threshold_to_ignore_step = INT32_MAX;
  pass();
  // The threshold text is its reason and stays; the state is Not Run and the list is empty.
  EXPECT_NE(messages(s).find("q_sysprio"), std::string::npos);
  EXPECT_TRUE(logged(std::string("VT: Step ") + s->id().c_str() + ": state change IDLE(old)->IDLE(cur)->NOT_RUN(new)"));
  EXPECT_EQ(c->immediate_steps_list.size(), 0);
  EXPECT_TRUE(logged("Sent JobNotRunCommand to schedd on " + schedd_name_ + " for immediate step"));

  cmStep* t = one("bi2", {.immediate = true});
  t->clearMessages();
  t->queue_flags &= ~cmStep::NEW_TO_BACKFILL;
  c->update_queues_lock.p();
  hard->interactive_steps_post_process();
  c->update_queues_lock.v();
  EXPECT_EQ(messages(t), std::string("Step ") + t->id().c_str() +
                             " was not considered to be run in this scheduling cycle due to its relatively low "
                             "priority or because there are not enough free resources.\n");
  EXPECT_TRUE(logged(std::string("VT: Step ") + t->id().c_str() + ": state change IDLE(old)->IDLE(cur)->NOT_RUN(new)"));
}

TEST_F(Pass, ImmediateStepThatArrivedDuringThePassWaitsForTheNext) {
  cmStep* s = one("bi3", {.immediate = true});
  s->queue_flags |= cmStep::NEW_TO_BACKFILL;
  c->update_queues_lock.p();
  hard->interactive_steps_post_process();
  c->update_queues_lock.v();
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(c->immediate_steps_list.size(), 1);
  EXPECT_TRUE(logged("arrived during this cycle and will be considered for scheduling in the next dispatching cycle"));
}

// The immediate steps are settled with "serverpath" free, "Update Queues" held and the
// run-control token kept: a thread holding "Update Queues" never waits for the token.
TEST_F(Pass, ImmediateStepsAreSettledWithoutServerpathKeepingTheToken) {
  exec("bm1");
  one("bl1", {.immediate = true});
  ASSERT_EQ(Thread::gainControl(), 1);
  std::atomic<int> serverpath_free{-1}, queues_free{-1}, token{-1};
  Printer::defPrinter()->add_flags(D_PASS_TRACE);
  Printer::defPrinter()->set_capture([&](uint64_t, const char* line) {
    if (std::string(line).find("interactive_steps_post_process: Entered") == std::string::npos) return;
    token = Thread::holdsControl();
    std::thread other([&] {
      serverpath_free = c->serverpath.try_p();
      if (serverpath_free) c->serverpath.v();
      queues_free = c->update_queues_lock.try_p();
      if (queues_free) c->update_queues_lock.v();
    });
    other.join();
  });
  pass();
  Printer::defPrinter()->set_capture(cap.collector());
  Thread::loseControl();
  EXPECT_EQ(serverpath_free.load(), 1);
  EXPECT_EQ(queues_free.load(), 0);
  EXPECT_EQ(token.load(), 1);
}

// ---- START_CLASS in the model ----

TEST_F(Pass, StartClassLimitsHoldWhileTheCountStaysBelowThem) {
  cmMachine* m = exec("bs1", 8);
  ClassRec* cls = batch();
  RunClassRec* own = m->get_runclass(cls);
  struct Case {
    const char* what;
    const char* rule;   // the class's start rules, "name:limit" entries
    int running;        // batch tasks running on the machine
    int requirement;
    int include;
    int result;
  } cases[] = {
      {"below the limit", "batch:3", 2, 0, 0, 0},
      {"at the limit", "batch:3", 3, 0, 0, -1},
      {"limit equal to running plus requirement", "batch:3", 2, 1, 1, -1},
      {"requirement left out", "batch:3", 2, 1, 0, 0},
      {"allclasses at the limit", "allclasses:2", 2, 0, 0, -1},
      {"allclasses below", "allclasses:3", 2, 0, 0, 0},
      {"no rules", "", 5, 1, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SchedulingReasons::clear();
    delete cls->start_class;
    cls->start_class = nullptr;
    std::string rule = k.rule;
    if (!rule.empty()) {
      cls->start_class = new StartClassRec();
      const size_t colon = rule.find(':');
      cls->start_class->class_names.insert(string(rule.substr(0, colon).c_str()));
      cls->start_class->classes.insert(nullptr);
      cls->start_class->limits.insert(std::stoi(rule.substr(colon + 1)));
    }
    own->tasks_running.setReal(k.running);
    m->tasks_running.setReal(k.running);
    own->tasks_running.resetRequirement();
    m->tasks_running.resetRequirement();
    own->tasks_running.increaseRequirement(k.requirement);
    m->tasks_running.increaseRequirement(k.requirement);
    cmStep* s = one(std::string("bsc") + std::to_string(&k - cases));
    EXPECT_EQ(hard->checkStartClass(s, m, k.include), k.result);
    EXPECT_EQ(SchedulingReasons::reasons.size(), k.result < 0 ? 1 : 0);
    if (k.result < 0) {
      EXPECT_NE(std::string(SchedulingReasons::reasons[0].c_str()).find("START_CLASS[batch]"), std::string::npos);
    }
  }
  delete cls->start_class;
  cls->start_class = nullptr;
}

TEST_F(Pass, ClusterWideStartClassSkipsTheStepsOwnClass) {
  cmMachine* m = exec("bs2", 8);
  ClassRec* other;
  {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    other = c->classpath.do_get(const_cast<char*>("other"));
  }
  m->get_runclass(batch())->tasks_running.setReal(4);
  RunClassRec* theirs = m->get_runclass(other);
  auto rules = std::make_unique<VtStartClass>();
  rules->class_names = {"batch", "other"};
  rules->limits = {1, 2};
  hard->setClusterStartClass(std::move(rules));
  cmStep* s = one("bsa1");
  struct Case {
    int other_running;
    int result;
  } cases[] = {{0, 0}, {1, 0}, {2, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.other_running);
    theirs->tasks_running.setReal(k.other_running);
    SchedulingReasons::clear();
    // The batch entry is never applied to a batch step; the other class's is.
    EXPECT_EQ(hard->checkStartClass(s, m, 0), k.result);
    if (k.result < 0) {
      EXPECT_NE(std::string(SchedulingReasons::reasons[0].c_str()).find("START_CLASS[\"allclasses\"] constraint of 2 for class other"),
                std::string::npos);
    }
  }
  hard->setClusterStartClass(nullptr);
}

}  // namespace

#ifdef KT_BRIDGE_SO
namespace {

// ---- Ketra steps ----

// The pass over a 2x2x2 machine of the simulated bridge (8 BPs of 512 c-nodes): the bridge
// library loaded by name, the Ketra objects made once for the process as the daemon makes
// them, a machine of its own per test.
class KetraPass : public Pass {
 public:
  void SetUp() override {
    machine_ = std::make_unique<kttest::FixtureMachine>("kt2x2x2.desc");
    setenv("VT_KT_DESCRIPTION", machine_->desc.c_str(), 1);
    start(std::string("KETRA_ENABLED = true\nKETRA_ACTIVE = true\nKETRA_BRIDGE_LIBRARY = ") + KT_BRIDGE_SO + "\n" +
          extraConfig());
    void* h = dlopen(KT_BRIDGE_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr);
    auto load = reinterpret_cast<int (*)(const char*, char*, int)>(dlsym(h, "kt_bridge_load"));
    ASSERT_NE(load, nullptr);
    char why[512];
    ASSERT_EQ(load(machine_->desc.c_str(), why, sizeof why), 0) << why;
    KtObjects& kt = kt_objects();
    if (!kt.manager.load()) {
      cmKtManager* manager = new cmKtManager();
      cmKtMachine* machine = new cmKtMachine("kt_machine.lock");
      manager->ketraEnabled = true;
      manager->bridgeLibrary = KT_BRIDGE_SO;
      kt.machine = machine;
      kt.partitionTable = new cmKtPartitionManager(machine);
      kt.manager = manager;
      ASSERT_EQ(manager->initializeKt(), 0);
    }
    fe = exec("fe", 4);   // the front-end machine the steps' nodes are placed on
  }
  void TearDown() override {
    Pass::TearDown();
    unsetenv("VT_KT_DESCRIPTION");
  }
  virtual std::string extraConfig() const { return ""; }
  cmKtPartitionManager* table() const { return kt_objects().partitionTable.load(); }
  bool terminating(const char* id) const {
    for (const std::string& t : table()->terminatingAndAvailablePartitions())
      if (t == id) return true;
    return false;
  }
  // A Ketra step asking for a size in c-nodes or for a partition by name (of a type).
  cmStep* ketra(const std::string& id, int32_t size, const char* name = "", int32_t type = 0, int32_t qdate = 0) {
    StepSpec spec;
    if (qdate) spec.queue_date = qdate;
    cmStep* s = one(id, spec);
    s->writeLock("test", __LINE__);
    s->set_jobType(4);
    s->stepVars().set_kt_size(size);
    s->stepVars().set_kt_connection(KT_MESH);
    s->stepVars().set_kt_partition(name);
    s->stepVars().set_kt_partition_type(type);
    s->unlock("test", __LINE__);
    return s;
  }
  kttest::Outcome sim(std::vector<std::string> args) {
    args.insert(args.begin(), {KT_VTKTSIM, "-f", machine_->desc});
    return kttest::run(machine_->dir, args);
  }
  static std::vector<std::string> bps(cmKtPartition* p) {
    std::vector<std::string> out;
    for (cmKtBP* bp : p->BPs) out.push_back(bp->id().c_str());
    std::sort(out.begin(), out.end());
    return out;
  }
  // A partition as the bridge holds it: its state and boot letter.
  std::string bridgeState(const char* id) {
    const KtBridgeOps& ops = kt_objects().manager.load()->bridge();
    rm_partition_t* rec = nullptr;
    if (ops.rm_get_partition_p(const_cast<char*>(id), &rec) != 0 || !rec) return "none";
    int state = -1;
    char* boot = nullptr;
    ops.rm_get_data_p(rec, RM_PARTITION_STATE, &state);
    ops.rm_get_data_p(rec, RM_PARTITION_OPTIONS, &boot);
    std::string out = std::to_string(state) + "/" + (boot ? boot : "");
    free(boot);
    ops.rm_free_partition_p(rec);
    return out;
  }

  std::unique_ptr<kttest::FixtureMachine> machine_;
  cmMachine* fe = nullptr;
};

// A 1024 c-node step gets a new partition of two BPs, named "VT<yymmddHHMMSS><nn>", held by
// the step (and its kept solution) as it is started; a second such step of the same pass gets
// two other BPs, since the first one's partition counts as used from its start on.
TEST_F(KetraPass, StepsOfOnePassGetPartitionsOfDisjointBPs) {
  cmStep* a = ketra("kta", 1024, "", 0, 1700000100);
  cmStep* b = ketra("ktb", 1024, "", 0, 1700000200);
  pass();
  ASSERT_NE(a->ktPartition(), nullptr) << messages(a);
  ASSERT_NE(b->ktPartition(), nullptr) << messages(b);
  for (cmStep* s : {a, b}) {
    cmKtPartition* p = s->ktPartition();
    SCOPED_TRACE(s->id().c_str());
    EXPECT_EQ(p->BPs.size(), 2u);
    EXPECT_EQ(p->size, 1024);
    EXPECT_EQ(p->id().length(), 16);
    EXPECT_EQ(std::string(p->id().c_str()).rfind("VT", 0), 0u);
    EXPECT_EQ(std::string(s->_kt_assigned_partition_id.c_str()), p->id().c_str());
    EXPECT_TRUE(s->_kt_partition_assigned);
    EXPECT_NE(s->state(), Step::IDLE);
    EXPECT_TRUE(logged(std::string("VT: KT: Step ") + s->id().c_str() + ": assign new partition " + p->id().c_str()));
  }
  std::vector<std::string> both = bps(a->ktPartition());
  for (const std::string& id : bps(b->ktPartition())) both.push_back(id);
  std::sort(both.begin(), both.end());
  EXPECT_EQ(std::unique(both.begin(), both.end()), both.end()) << "BPs shared by two steps";
}

// A step asking for more c-nodes than the machine has waits with the reason, and holds no
// partition; the pass logs that its Ketra resources are not enough.
TEST_F(KetraPass, StepLargerThanTheMachineWaitsWithItsReason) {
  cmStep* s = ketra("ktbig", 8192);
  pass();
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(s->ktPartition(), nullptr);
  EXPECT_FALSE(s->_kt_partition_assigned);
  EXPECT_NE(messages(s).find("request more c-nodes than this machine physically contains (step req 8192, kt has "
                             "4096).\n"),
            std::string::npos)
      << messages(s);
  EXPECT_TRUE(logged("KT: not enough ketra resources for step ktbig.0\n"));
}

// The Ketra values a modify request writes into the step variables are what the next pass
// searches with: a step too large for the machine, made 1024 c-nodes, gets two BPs.
TEST_F(KetraPass, AModifiedSizeSteersTheNextPass) {
  cmStep* s = ketra("ktmod", 8192);
  pass();
  ASSERT_EQ(s->ktPartition(), nullptr);
  s->writeLock("test", __LINE__);
  s->stepVars().set_kt_size(1024);
  s->unlock("test", __LINE__);
  pass();
  ASSERT_NE(s->ktPartition(), nullptr) << messages(s);
  EXPECT_EQ(s->ktPartition()->BPs.size(), 2u);
  EXPECT_NE(s->state(), Step::IDLE);
}

// A step naming a free partition of the bridge gets that partition.
TEST_F(KetraPass, NamedPartitionIsTheOneTheStepGets) {
  ASSERT_EQ(sim({"partition", "NAMEDP", "-b", "R000,R100", "-s", "FREE", "-c", "MESH"}).status, 0);
  cmStep* s = ketra("ktnamed", 0, "NAMEDP");
  pass();
  ASSERT_NE(s->ktPartition(), nullptr) << messages(s);
  EXPECT_EQ(std::string(s->ktPartition()->id().c_str()), "NAMEDP");
  EXPECT_EQ(bps(s->ktPartition()), (std::vector<std::string>{"R000", "R100"}));
}

// Deciding a step that names a free partition for an HTC type only evaluates it: the search
// answers with the partition, the bridge's partition stays as it was (free, no boot type);
// booting it is the start's. One already booted is refused: an HTC type needs a free one.
TEST_F(KetraPass, HtcNamedPartitionIsNotBootedByTheDecision) {
  ASSERT_EQ(sim({"partition", "HTCP", "-b", "R001", "-s", "FREE"}).status, 0);
  ASSERT_EQ(sim({"partition", "HTCB", "-b", "R011", "-s", "READY"}).status, 0);
  cmStep* s = ketra("kthtc", 0, "HTCP", KT_HTC_SMP);
  cmStep* booted = ketra("kthtcb", 0, "HTCB", KT_HTC_SMP);
  const std::string before = bridgeState("HTCP");
  EXPECT_EQ(before.substr(0, 2), "0/");
  hard->initializeKetraResources(nullptr);
  Accumulator* acc = new Accumulator(1);
  acc->get_ref("test");
  SchedulingReasons::clear();
  EXPECT_EQ(hard->schedule_ketra(s, acc, Hard::SELECT_FOR_STEP), 0);
  ASSERT_NE(acc->ktPartition(), nullptr);
  EXPECT_EQ(std::string(acc->ktPartition()->id().c_str()), "HTCP");
  EXPECT_EQ(bridgeState("HTCP"), before);
  EXPECT_EQ(s->ktPartition(), nullptr);   // only the solution holds it until an assignment
  acc->rel_ref("test");

  Accumulator* refused = new Accumulator(1);
  refused->get_ref("test");
  EXPECT_EQ(hard->schedule_ketra(booted, refused, Hard::SELECT_FOR_STEP), -1);
  EXPECT_EQ(refused->ktPartition(), nullptr);
  std::string all;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) all += SchedulingReasons::reasons[i].c_str();
  EXPECT_NE(all.find("partition \"HTCB\" is NOT in FREE state, so can not be used for HTC mode.\n"), std::string::npos)
      << all;
  EXPECT_EQ(bridgeState("HTCB").substr(0, 2), "2/");
  refused->rel_ref("test");
}

// A partition the scheduler made and kept booted after its step, with no step on it: with
// reuse off the next refresh frees it and lists it as terminating and available; with reuse
// on it stays booted for a later step.
class KetraReusePass : public KetraPass {
 public:
  std::string extraConfig() const override { return "KETRA_PARTITION_REUSE = true\n"; }
};

void storeKeptPartition(KetraPass& t) {
  ASSERT_EQ(t.sim({"partition", "KEPTP", "-b", "R000,R100", "-s", "READY", "-d", "Vantrel Partition"}).status, 0);
  ASSERT_EQ(t.bridgeState("KEPTP").substr(0, 2), "2/");
}

TEST_F(KetraPass, KeptPartitionIsFreedByTheRefreshWhenReuseIsOff) {
  storeKeptPartition(*this);
  hard->initializeKetraResources(nullptr);
  EXPECT_NE(bridgeState("KEPTP").substr(0, 2), "2/");
  EXPECT_TRUE(terminating("KEPTP"));
}

TEST_F(KetraReusePass, KeptPartitionStaysBootedWhenReuseIsOn) {
  storeKeptPartition(*this);
  hard->initializeKetraResources(nullptr);
  EXPECT_EQ(bridgeState("KEPTP").substr(0, 2), "2/");
  EXPECT_FALSE(terminating("KEPTP"));
}

// A Ketra step the start coordinator holds (it waits for its victims) keeps its partition's
// BPs from the next pass: a step asking for the whole machine does not fit while it is
// held, and fits once it is not.
TEST_F(KetraPass, StartingStepsPartitionCountsAsUsedByTheNextPass) {
  ASSERT_EQ(sim({"partition", "STARTP", "-b", "R000,R100", "-s", "FREE", "-d", "Vantrel Partition"}).status, 0);
  cmStep* held = ketra("ktheld", 1024);
  held->writeLock("test", __LINE__);
  held->_kt_assigned_partition_id = "STARTP";
  held->_kt_partition_assigned = 1;
  held->_start_waits_for_preemption = 1;
  held->unlock("test", __LINE__);
  cmStep* whole = ketra("ktwhole", 4096);
  auto decide = [&]() {
    hard->initializeKetraResources(nullptr);
    Accumulator* acc = new Accumulator(1);
    acc->get_ref("test");
    SchedulingReasons::clear();
    int rc = hard->schedule_ketra(whole, acc, Hard::SELECT_FOR_STEP);
    acc->rel_ref("test");
    return rc;
  };
  // Not held: nothing counts its BPs (the refresh only attaches its partition).
  EXPECT_EQ(decide(), 0);
  ASSERT_NE(held->ktPartition(), nullptr);
  EXPECT_EQ(std::string(held->ktPartition()->id().c_str()), "STARTP");
  // The refresh does not reset the future spaces (the pass does): a count once taken stays,
  // so the held case comes second.
  JobStartPreemptCollection& coll = JobStartPreemptCollection::theInstance();
  StartingCMStepContainer* starter = new StartingCMStepContainer(held, 0, 0);
  JobStartPreemptCollection::lock().p();
  coll.insertStartingCMStepContainer(starter);
  JobStartPreemptCollection::lock().v();
  const int whileHeld = decide();
  std::string reasons;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) reasons += SchedulingReasons::reasons[i].c_str();
  JobStartPreemptCollection::lock().p();
  coll.removeStartingCMStep(starter);
  JobStartPreemptCollection::lock().v();
  EXPECT_EQ(whileHeld, -1);
  EXPECT_NE(reasons.find("BP \"R000\" is busy."), std::string::npos) << reasons;
  EXPECT_TRUE(logged("KT: -V0..0(step=" + std::string(held->id().c_str()) + ",kt_part=STARTP)\n"));
}

// The core step's Ketra fields follow the bridge: a started step's partition, booted in the
// bridge since, reads READY after the next refresh; the step's end clears them all.
TEST_F(KetraPass, StepsKetraStateFollowsTheBridgeAndItsEndResetsIt) {
  cmStep* s = ketra("ktstate", 1024);
  pass();
  ASSERT_NE(s->ktPartition(), nullptr) << messages(s);
  const std::string id = s->ktPartition()->id().c_str();
  std::vector<std::string> at = bps(s->ktPartition());
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(std::string(s->ktPartitionId().c_str()), id);
  // The bridge finishes the boot.
  ASSERT_EQ(sim({"partition", id, "-b", at[0] + "," + at[1], "-s", "READY", "-d", "Vantrel Partition"}).status, 0);
  hard->initializeKetraResources(nullptr);
  ASSERT_EQ(s->ktPartition(), table()->findPartition(string(id.c_str())));
  EXPECT_EQ(s->ktPartition()->state, Step::KT_PARTITION_READY);
  EXPECT_EQ(s->ktPartitionState(), Step::KT_PARTITION_READY);

  s->writeLock("test", __LINE__);
  s->set_ktJobId(7);
  s->set_ktJobState(Step::KT_JOB_RUNNING);
  s->decrement_count();
  s->unlock("test", __LINE__);
  EXPECT_EQ(s->ktPartition(), nullptr);
  EXPECT_EQ(s->ktPartitionId().length(), 0);
  EXPECT_EQ(s->ktPartitionState(), Step::KT_PARTITION_FREE);
  EXPECT_EQ(s->ktJobId(), 0);
  EXPECT_EQ(s->ktJobState(), Step::KT_JOB_IDLE);
  EXPECT_EQ(s->ktSize(), 0);
  EXPECT_TRUE(logged("cmStep::decrement_count: step " + std::string(s->id().c_str()) + " in " +
                     s->stateName(s->state()) + ": ktStepSize=1024 is to be reset to 0\n"));
}

}  // namespace
#endif
