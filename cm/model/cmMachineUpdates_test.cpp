// Machines driven by what their daemons report: startd and schedd reports routed through a
// memory stream into startdInfo and scheddInfo, a schedd going
// down with running, pending and idle steps, the availability and requirement checks, the
// server path and the counters by requirements.
#include "model/VtMachineGroupInstance.h"
#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "cm/model/MachineReportsFixture.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "model/Node.h"
#include "cm/model/RequirementsExpression.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "core/VtStream.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "sync/SemaphoreConfig.h"
#include "cm/orders/OutboundStepTransAction.h"
#include "sync/Thread.h"

namespace {

using vt_test::install_config;

using vt_test::Report;
using MachineReports = vt_test::MachineReportsOf<cmModel>;

// A startd back after being down is asked to verify its jobs; an order that cannot be
// queued (no startd port) stays wanted and the machine is not marked as verifying.
TEST_F(MachineReports, VerifyJobsOrderOnlyWhenItCanBeQueued) {
  cmMachine* m = add("rep-v");
  m->set_flag(cmMachine::STARTD_VERIFY_WANTED);
  ASSERT_EQ(VtMachine::daemonPort(VtMachine::STARTD), 0);
  EXPECT_EQ(report(m, Report()), 1);
  ASSERT_TRUE(settle(m));
  EXPECT_TRUE(m->flag_is_set(cmMachine::STARTD_VERIFY_WANTED));
  EXPECT_FALSE(m->flag_is_set(cmMachine::STARTD_VERIFY_SENT));
  EXPECT_TRUE(m->flag_is_set(cmMachine::ON_SERVERPATH));
}

// A startd that reports starters in use that no known step accounts for stays out of the
// server path; so does one whose data staging starters alone are accounted for.
TEST_F(MachineReports, UnaccountedStartersKeepTheMachineOut) {
  cmMachine* m = add("rep-b");
  Report busy;
  busy.in_use = 1;
  EXPECT_EQ(report(m, busy), 1);
  ASSERT_TRUE(settle(m));
  EXPECT_TRUE(m->flag_is_set(cmMachine::HELD_FROM_SERVERPATH));
  EXPECT_TRUE(m->flag_is_set(cmMachine::INITIATORS_UNACCOUNTED));
  EXPECT_FALSE(m->flag_is_set(cmMachine::ON_SERVERPATH));
  EXPECT_EQ(report(m, Report()), 1);   // the step ended: nothing in use
  ASSERT_TRUE(settle(m));
  EXPECT_FALSE(m->flag_is_set(cmMachine::HELD_FROM_SERVERPATH | cmMachine::INITIATORS_UNACCOUNTED));
  EXPECT_TRUE(m->flag_is_set(cmMachine::ON_SERVERPATH));
}

TEST_F(MachineReports, DataStagingStartersAloneDoNotReleaseTheMachine) {
  cmMachine* m = add("rep-dstg");
  m->machineLock().p();
  VtRunpolicy* p = new VtRunpolicy();
  p->_max_starters = 4;
  p->_max_dstg_starters = 2;
  VtRunclass* batch = new VtRunclass(string("batch"), 2);
  batch->_starters_in_use = 1;   // a step the central manager does not know
  p->addRunclass(batch);
  p->addRunclass(new VtRunclass(string("small"), 2));
  m->set_runpolicy(p);
  c->classpath.p();
  ClassRec* small = c->classpath.do_get(const_cast<char*>("small"));
  ClassRec* batch_rec = c->classpath.do_get(const_cast<char*>("batch"));
  c->classpath.v();
  ASSERT_NE(small, nullptr);
  small->is_data_stage = 1;
  RunClassRec* rb = m->get_runclass(batch_rec);
  ASSERT_NE(rb, nullptr);
  rb->preempt_count = 1;   // the class test passes; the machine totals must not
  m->check_initiators();
  m->machineLock().v();
  EXPECT_TRUE(m->flag_is_set(cmMachine::HELD_FROM_SERVERPATH));
  EXPECT_TRUE(m->flag_is_set(cmMachine::INITIATORS_UNACCOUNTED));
}

// No thread can be started for the server path update: the daemon goes on and the update
// runs in the reporting thread once it holds no lock.
class FailingThreads : public Thread {
 public:
  int create(ThreadAttrs&, Entry1, void*, int, const char*) override { return -11; }
};

TEST_F(MachineReports, ServerPathUpdateWithoutAThreadRunsInTheCallingThread) {
  cmMachine* m = add("rep-c");
  FailingThreads failing;
  Thread* saved = Thread::origin_thread;
  Thread::origin_thread = &failing;
  int r = report(m, Report());
  Thread::origin_thread = saved;
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(m->flag_is_set(cmMachine::ON_SERVERPATH));   // already when the report returns
  EXPECT_FALSE(m->flag_is_set(cmMachine::SERVERPATH_CHANGE));
  EXPECT_FALSE(m->serverpath_update_due.load());
}

TEST_F(MachineReports, SwapOfLoadPredictionAndMachprio) {
  cmMachine* m = add("rep-d");
  c->loadavg_increment = 0.5;
  m->set_load_average(1.0);
  m->adjust_loadavg(2);
  EXPECT_FLOAT_EQ(m->predicted_loadavg, 2.0f);
  EXPECT_EQ(m->loadavg_adjustments, 1);
  m->adjust_loadavg(1);
  EXPECT_FLOAT_EQ(m->predicted_loadavg, 2.5f);
  EXPECT_EQ(m->loadavg_adjustments, 2);
  EXPECT_EQ(m->load_average(), 1.0);   // the reported load is kept
  // A lower report than the prediction while adjustments are pending changes nothing.
  m->set_load_average(0.2);
  EXPECT_EQ(m->update_from_context(0), 0);
  EXPECT_FLOAT_EQ(m->predicted_loadavg, 2.5f);
  EXPECT_EQ(m->loadavg_adjustments, 1);
}

// Consumable resources against what the startd reports, with and without enforcement, and
// the processors fair share counts at each machine's first report.
TEST_F(MachineReports, ReportsReconcileConsumablesAndCountProcessors) {
  const std::string base =
      "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nclass batch {\n}\nclass small {\n}\n";
  cmMachine* a = add("cr-a");
  cmMachine* b = add("cr-b");
  auto amount = [](cmMachine* m, const char* name) -> int64_t {
    VtResource* r = m->resources().find(string(name));
    return r ? static_cast<int64_t>(r->total()) : -1;
  };
  Report big;
  big.cpus = 4;
  big.real_memory = 1000;
  big.swap = 2048000;
  big.resources = {{"ConsumableCpus", 8}, {"ConsumableMemory", 2000}, {"ConsumableVirtualMemory", 5000}};
  Report fewer = big;
  fewer.resources = {{"ConsumableCpus", 2}, {"ConsumableMemory", 500}, {"ConsumableVirtualMemory", 2500}};
  Report other = big;
  other.cpus = 6;
  other.swap = 0;
  int32_t processors = cmFairShare::number_of_processors.load();
  struct Step {
    const char* what;
    const char* extra_config;
    cmMachine* m;
    const Report* r;
    int64_t cpus, memory, vmemory;
    int32_t consumable_cpus, processors_added;
    double cpu_per_share;
  } seq[] = {
      {"not enforced: kept as reported", "", a, &big, 8, 2000, 5000, 8, 4, DBL_MAX},
      {"enforced: held to the CPUs, the memory and memory plus swap", "ZORM = true\n", a, &big, 4, 1000, 3000, 4, 4,
       DBL_MAX},
      {"enforced: amounts below what the machine has stay", "ZORM = true\n", a, &fewer, 2, 500, 2500, 2, 4, DBL_MAX},
      {"fair share on: a first report recomputes the share size",
       "ZORM = true\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n", b, &other, 6, 1000, 1000, 6, 10,
       (processors + 10) * 2 * 1200.0 / 100},
  };
  for (const Step& e : seq) {
    install_config(base + e.extra_config);
    ASSERT_EQ(report(e.m, *e.r), 1) << e.what;
    ASSERT_TRUE(settle(e.m)) << e.what;
    EXPECT_EQ(amount(e.m, "ConsumableCpus"), e.cpus) << e.what;
    EXPECT_EQ(amount(e.m, "ConsumableMemory"), e.memory) << e.what;
    EXPECT_EQ(amount(e.m, "ConsumableVirtualMemory"), e.vmemory) << e.what;
    EXPECT_EQ(e.m->consumable_cpus, e.consumable_cpus) << e.what;
    EXPECT_EQ(cmFairShare::number_of_processors.load(), processors + e.processors_added) << e.what;
    EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share.load(), e.cpu_per_share) << e.what;
  }
}

// Each startd report brings the resource list again; what the central manager counts as
// consumed stays on it (the consumers and their amounts), the totals are the report's, and
// a resource the report leaves out goes. The consumable-CPU switch of the fit tests follows
// SCHEDULE_BY_RESOURCES and the machine's ConsumableCpus resource.
TEST_F(MachineReports, ConsumptionOutlivesTheReportsAndTheSwitchFollowsTheConfiguration) {
  const std::string base = "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nclass batch {\n}\nclass small {\n}\n";
  install_config(base + "SCHEDULE_BY_RESOURCES = ConsumableCpus\n");
  cmMachine* m = add("cr-keep");
  Report r;
  r.cpus = 8;
  r.resources = {{"ConsumableCpus", 8}, {"ConsumableMemory", 2000}};
  ASSERT_EQ(report(m, r), 1);
  ASSERT_TRUE(settle(m));
  EXPECT_TRUE(m->isConsumableCpusEnabled());
  m->resources().find(string("ConsumableCpus"))->consume(4, string("cr.1.0"));
  m->resources().find(string("ConsumableMemory"))->consume(100, string("cr.1.0"));
  struct Row {
    const char* what;
    std::vector<std::pair<const char*, uint64_t>> reported;
    uint64_t cpus_total, cpus_used;
    int64_t memory_used;   // -1: the resource is gone
  } rows[] = {
      {"the same report again", {{"ConsumableCpus", 8}, {"ConsumableMemory", 2000}}, 8, 4, 100},
      {"a new total", {{"ConsumableCpus", 6}, {"ConsumableMemory", 2000}}, 6, 4, 100},
      {"memory left out", {{"ConsumableCpus", 6}}, 6, 4, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    r.resources = row.reported;
    ASSERT_EQ(report(m, r), 1);
    ASSERT_TRUE(settle(m));
    VtResource* cpus = m->resources().find(string("ConsumableCpus"));
    ASSERT_NE(cpus, nullptr);
    EXPECT_EQ(cpus->total(), row.cpus_total);
    EXPECT_EQ(cpus->used(), row.cpus_used);
    EXPECT_EQ(cpus->usageString(), string("ConsumableCpus: cr.1.0 4\n"));
    VtResource* memory = m->resources().find(string("ConsumableMemory"));
    EXPECT_EQ(memory ? static_cast<int64_t>(memory->used()) : -1, row.memory_used);
  }
  // The step ends: what it consumed is given back once.
  m->resources().releaseResources(string("cr.1.0"));
  EXPECT_EQ(m->resources().find(string("ConsumableCpus"))->used(), 0u);

  install_config(base);
  ASSERT_EQ(report(m, r), 1);
  ASSERT_TRUE(settle(m));
  EXPECT_FALSE(m->isConsumableCpusEnabled());
  install_config(base + "SCHEDULE_BY_RESOURCES = ConsumableCpus\n");
  r.resources = {};
  ASSERT_EQ(report(m, r), 1);
  ASSERT_TRUE(settle(m));
  EXPECT_FALSE(m->isConsumableCpusEnabled());
}

// Swap space and free disk count only when they grow by more than 5120.
TEST_F(MachineReports, SwapAndDiskGrowthMarkTheMachineChanged) {
  cmMachine* m = add("sw-a");
  struct Row {
    int64_t swap, disk;
    int changed;
  } rows[] = {{0, 0, 0}, {5120, 0, 0}, {10241, 0, 1}, {0, 0, 0}, {10241, 5121, 1}, {10241, 0, 0}, {20000, 20000, 1}};
  for (const Row& r : rows) {
    m->set_swap_space(r.swap);
    m->set_disk(r.disk);
    EXPECT_EQ(m->update_from_context(0), r.changed) << r.swap << " " << r.disk;
  }
  EXPECT_EQ(m->last_swap_space, 20000);
  EXPECT_EQ(m->last_disk, 20000);
}

// ---- a schedd going down with its steps ----

class ScheddDown : public MachineReports {
 protected:
  void SetUp() override {
    MachineReports::SetUp();
    free_classes = false;
    schedd = add("sd-sched");
    schedd->set_flag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED);
    schedd->set_schedd_state(0);
  }
  // One job of the schedd with one step per state; placed steps run on the schedd's machine.
  void send(const std::vector<int>& states, const char* job = "sd-sched.1", const char* owner = "sd-erin") {
    job_id = job;
    cmJob* j = new cmJob();
    j->set_id(job);
    j->set_owner(owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost("sd-sched");
    for (size_t n = 0; n < states.size(); ++n) {
      cmStep* s = new cmStep();
      s->set_id((job_id + "." + std::to_string(n)).c_str());
      s->set_number(static_cast<int32_t>(n));
      s->set_state(states[n]);
      s->stepVars().set_group("sd-group");
      s->stepVars().set_step_class("batch");
      Node* node = new Node();
      s->addNode(node);
      if (states[n] != Step::IDLE) {
        node->addMachine(schedd, 1);
        s->addMachine(schedd);
      }
      j->addStep(s);
    }
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  }
  cmStep* step(int n) {
    string key((job_id + "." + std::to_string(n)).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  cmMachine* schedd = nullptr;
  std::string job_id;
};

// Every step of the schedd is marked; the queued idle ones (all of them, not only the
// first) move to the not-queued queues, the running and pending ones stay where they are.
TEST_F(ScheddDown, EveryStepIsSettled) {
  send({Step::RUNNING, Step::IDLE, Step::PENDING, Step::IDLE, Step::IDLE});
  const int kSteps = 5;
  for (int n = 0; n < kSteps; ++n) ASSERT_NE(step(n), nullptr) << n;
  ASSERT_EQ(schedd->schedd_steppath.count(), kSteps);
  int before[kSteps];
  for (int n = 0; n < kSteps; ++n) before[n] = step(n)->state();
  EXPECT_EQ(schedd_report(schedd, cmMachine::SCHEDD_NOT_AVAILABLE), 1);
  EXPECT_FALSE(schedd->flag_is_set(cmMachine::SCHEDD_UP));
  // The idle ones wait in the not-queued queues until the schedd is back.
  constexpr int kSame = -1;
  struct Expect {
    int n, state;
    bool running_path, pending_path, class_queued;
  } want[] = {
      {0, kSame, true, false, false},
      {1, Step::NOT_QUEUED, false, false, false},
      {2, kSame, false, true, false},
      {3, Step::NOT_QUEUED, false, false, false},
      {4, Step::NOT_QUEUED, false, false, false},
  };
  for (const Expect& w : want) {
    cmStep* s = step(w.n);
    EXPECT_TRUE(s->flag_is_set(cmStep::SCHEDD_DOWN)) << w.n;
    EXPECT_EQ(s->state(), w.state == kSame ? before[w.n] : w.state) << w.n;
    EXPECT_EQ(schedd->running_steppath.find(s) == s, w.running_path) << w.n;
    EXPECT_EQ(schedd->pending_steppath.find(s) == s, w.pending_path) << w.n;
    EXPECT_EQ(s->_class_rec->queued.find(s) == s, w.class_queued) << w.n;
    if (w.state == Step::NOT_QUEUED) {
      EXPECT_EQ(s->_class_rec->not_queued.find(s), s) << w.n;
    }
  }
  // The schedd comes back: its steps are marked for verification.
  EXPECT_EQ(schedd_report(schedd, 0), 1);
  EXPECT_TRUE(schedd->flag_is_set(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_VERIFY_ACTIVE));
  for (int n = 0; n < kSteps; ++n) EXPECT_TRUE(step(n)->queue_flags & cmStep::SCHEDD_VERIFY) << n;
  // Two were sent again; the others end Terminated when the transfer completes.
  for (int n : {0, 1}) step(n)->queue_flags &= ~cmStep::SCHEDD_VERIFY;
  std::vector<cmStep*> ended;
  for (int n : {2, 3, 4}) {
    ended.push_back(step(n));
    ended.back()->get_ref("test");
  }
  c->update_queues_lock.p();
  ASSERT_EQ(schedd->check_schedd(), 1);
  schedd->verify_steps();
  c->update_queues_lock.v();
  EXPECT_FALSE(schedd->flag_is_set(cmMachine::SCHEDD_VERIFY_ACTIVE));
  EXPECT_EQ(step(0)->state(), before[0]);
  EXPECT_EQ(step(1)->state(), Step::NOT_QUEUED);
  for (cmStep* e : ended) {
    EXPECT_EQ(e->state(), Step::TERMINATED) << e->id().c_str();
    EXPECT_EQ(step(std::stoi(std::string(e->id().c_str()).substr(job_id.size() + 1))), nullptr);
    e->rel_ref("test");
  }
}

TEST_F(ScheddDown, AbandonedVerificationClearsTheMarks) {
  send({Step::IDLE, Step::IDLE}, "sd-sched.2", "sd-fred");
  c->update_queues_lock.p();
  schedd->machineLock().p();
  schedd->schedd_reset(22);
  schedd->schedd_down();
  schedd->machineLock().v();
  c->update_queues_lock.v();
  EXPECT_EQ(schedd->check_schedd(), 0);
  EXPECT_FALSE(schedd->flag_is_set(cmMachine::SCHEDD_VERIFY_ACTIVE));
  for (int n = 0; n < 2; ++n) EXPECT_FALSE(step(n)->queue_flags & cmStep::SCHEDD_VERIFY) << n;
}

// A schedd that reports itself drained (1) or draining (2) goes down for scheduling as one
// that is not there (7): its idle steps wait, its running one stays. The state it reported
// stays for the status commands, and follows its later reports; a report of 0 takes it up.
TEST_F(ScheddDown, ADrainedScheddHoldsItsIdleStepsAndKeepsItsState) {
  struct Row {
    int32_t first, then;
  } rows[] = {{2, 1}, {1, 2}, {cmMachine::SCHEDD_NOT_AVAILABLE, 2}};
  int job = 10;
  for (const Row& r : rows) {
    schedd->set_flag(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED);
    schedd->set_schedd_state(0);
    send({Step::RUNNING, Step::IDLE}, ("sd-sched." + std::to_string(++job)).c_str());
    EXPECT_EQ(schedd_report(schedd, r.first), 1) << r.first;
    EXPECT_FALSE(schedd->flag_is_set(cmMachine::SCHEDD_UP)) << r.first;
    EXPECT_EQ(schedd->schedd_state(), r.first);
    EXPECT_EQ(step(1)->state(), Step::NOT_QUEUED) << r.first;
    EXPECT_TRUE(step(1)->flag_is_set(cmStep::SCHEDD_DOWN)) << r.first;
    EXPECT_EQ(step(0)->state(), Step::RUNNING) << r.first;
    EXPECT_EQ(schedd_report(schedd, r.then), 1) << r.first;
    EXPECT_FALSE(schedd->flag_is_set(cmMachine::SCHEDD_UP)) << r.first;
    EXPECT_EQ(schedd->schedd_state(), r.then) << r.first;
    EXPECT_EQ(step(1)->state(), Step::NOT_QUEUED) << r.first;
    EXPECT_EQ(schedd_report(schedd, 0), 1) << r.first;
    EXPECT_TRUE(schedd->flag_is_set(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_VERIFY_ACTIVE)) << r.first;
    EXPECT_EQ(schedd->schedd_state(), 0) << r.first;
    // The verification of the send-all is not part of this test.
    c->update_queues_lock.p();
    schedd->machineLock().p();
    schedd->clear_flag(cmMachine::SCHEDD_VERIFY_ACTIVE);
    schedd->machineLock().v();
    c->update_queues_lock.v();
  }
}

// ---- availability and requirements ----

TEST_F(MachineReports, AvailabilityAndRequirementsTable) {
  struct Case {
    const char* what;
    const char* state;
    int32_t starters;
    bool held;
    const char* start;
    double load;
    const char* requirements;
    int state_avail, server_avail, req;
  } cases[] = {
      {"idle, START true, no requirements", "Idle", 2, false, "LoadAvg < 4.0", 0.5, "", 1, 1, 0},
      {"busy, START false", "Busy", 2, false, "LoadAvg < 4.0", 5.0, "LoadAvg < 9.0", 1, 0, 0},
      {"running, requirements false", "Running", 1, false, "LoadAvg < 4.0", 0.5, "LoadAvg > 3.0", 1, 1, -9},
      {"lower-case idle is not available", "idle", 2, false, "LoadAvg < 4.0", 0.5, "", 0, 1, 0},
      {"no starters: START not evaluated", "Idle", 0, false, "Nonsense > 1", 0.5, "", 1, 0, 0},
      {"held from the server path", "Idle", 2, true, "LoadAvg < 4.0", 0.5, "", 1, 0, 0},
      {"START not evaluable", "Idle", 2, false, "Nonsense > 1", 0.5, "", 1, 0, 0},
      {"requirements name an unknown variable", "Drain", 2, false, "LoadAvg < 4.0", 0.5, "Nonsense == 1", 0, 1, -8},
      {"requirements by machine name", "Idle", 2, false, "LoadAvg < 4.0", 0.5, "Machine == \"av-m\"", 1, 1, 0},
      {"requirements that close the parentheses", "Idle", 2, false, "LoadAvg < 4.0", 0.5,
       "LoadAvg > 3.0) || (1 == 1", 1, 1, -8},
  };
  cmMachine* m = add("av-m");
  for (const Case& k : cases) {
    m->set_startd_state(string(k.state));
    m->max_starters = k.starters;
    if (k.held) m->set_flag(cmMachine::HELD_FROM_SERVERPATH);
    else m->clear_flag(cmMachine::HELD_FROM_SERVERPATH);
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = k.start;
    m->set_runpolicy(p);
    m->start_expr_text = "";
    m->set_load_average(k.load);
    cmStep s;
    Node* n = new Node();
    n->set_requirements(string(k.requirements));
    s.addNode(n);
    EXPECT_EQ(m->check_state_avail(), k.state_avail) << k.what;
    EXPECT_EQ(m->check_server_avail(), k.server_avail) << k.what;
    EXPECT_EQ(m->checkStepRequirements(&s), k.req) << k.what;
  }
  m->set_runpolicy(nullptr);
  EXPECT_STREQ(m->getSTARTExpr().c_str(), "");
}

// The machine type goes into a string literal; a type that could end it is refused.
TEST_F(MachineReports, MachineTypeCannotChangeTheExpression) {
  cmMachine* m = add("mt-m");
  EXPECT_EQ(m->checkMachineTypeRequirements(string("")), 0);
  // The startd reported no features: the machine has none.
  EXPECT_EQ(m->checkMachineTypeRequirements(string("gpu")), -9);
  string text;
  EXPECT_TRUE(RequirementsExpression::composeFeature(string("gpu"), text));
  EXPECT_STREQ(text.c_str(), "REQUIREMENTS = ((Feature == \"gpu\"))");
  for (const char* bad : {"x\") || (1 == 1", "a\\", "tab\there"}) {
    EXPECT_FALSE(RequirementsExpression::composeFeature(string(bad), text)) << bad;
    EXPECT_EQ(m->checkMachineTypeRequirements(string(bad)), -8) << bad;
  }
  EXPECT_TRUE(RequirementsExpression::compose(string("Arch == \"x(\" && (LoadAvg < 2)"), text));
  EXPECT_STREQ(text.c_str(), "REQUIREMENTS = (Arch == \"x(\" && (LoadAvg < 2))");
  EXPECT_FALSE(RequirementsExpression::compose(string("1) || (1"), text));
  EXPECT_FALSE(RequirementsExpression::compose(string("(1"), text));
  EXPECT_FALSE(RequirementsExpression::compose(string("Arch == \"x"), text));
}

// A schedd report of a machine that also runs a startd changes the schedd state alone: what
// the startd reported stays.
TEST_F(MachineReports, ScheddReportLeavesWhatTheStartdReported) {
  cmMachine* m = add("sd-sched");
  Report r;
  r.features = {"gpu"};
  r.cpus = 4;
  r.resources = {{"ConsumableCpus", 4}};
  ASSERT_EQ(report(m, r), 1);
  ASSERT_TRUE(settle(m));
  struct Row {
    int32_t state;
    bool schedd_up;
  } rows[] = {{0, true}, {cmMachine::SCHEDD_NOT_AVAILABLE, false}, {0, true}};
  for (const Row& k : rows) {
    ASSERT_EQ(schedd_report(m, k.state), 1);
    ASSERT_TRUE(settle(m));
    EXPECT_EQ(m->flag_is_set(cmMachine::SCHEDD_UP), k.schedd_up) << k.state;
    EXPECT_EQ(m->schedd_state(), k.state);
    EXPECT_STREQ(m->startd_state().c_str(), "Idle");
    EXPECT_DOUBLE_EQ(m->load_average(), 0.5);
    EXPECT_EQ(m->cpus(), 4);
    EXPECT_EQ(m->checkMachineTypeRequirements(string("gpu")), 0);
    EXPECT_NE(m->resources().find(string("ConsumableCpus")), nullptr);
    EXPECT_NE(m->runpolicy(), nullptr);
    EXPECT_TRUE(m->flag_is_set(cmMachine::ON_SERVERPATH));
  }
}

// Machine types against the features a startd reported (in the report's wire form).
TEST_F(MachineReports, MachineTypesAgainstReportedFeatures) {
  cmMachine* m = add("mt-f");
  Report r;
  r.features = {"gpu", "bigmem"};
  ASSERT_EQ(report(m, r), 1);
  ASSERT_TRUE(settle(m));
  struct Case {
    const char* type;
    int expected;
  } cases[] = {{"gpu", 0}, {"bigmem", 0}, {"GPU", -9}, {"big", -9}, {"", 0}, {"x\\", -8}};
  for (const Case& k : cases) EXPECT_EQ(m->checkMachineTypeRequirements(string(k.type)), k.expected) << k.type;
  // A step's requirements may test a feature too, alone or with other terms.
  struct Req {
    const char* text;
    int expected;
  } reqs[] = {{"Feature == \"gpu\" && LoadAvg < 1.0", 0},
              {"Feature != \"gpu\"", -9},
              {"Feature != \"fpga\"", 0},
              {"Feature < \"gpu\"", -8},
              {"Feature + 1 > 0", -8}};
  for (const Req& k : reqs) {
    cmStep s;
    Node* n = new Node();
    n->set_requirements(string(k.text));
    s.addNode(n);
    EXPECT_EQ(m->checkStepRequirements(&s), k.expected) << k.text;
  }
  // A later report with other features replaces them.
  r.features = {"fpga"};
  ASSERT_EQ(report(m, r), 1);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m->checkMachineTypeRequirements(string("gpu")), -9);
  EXPECT_EQ(m->checkMachineTypeRequirements(string("fpga")), 0);
}

// ---- counters by requirements ----

TEST_F(MachineReports, IdleMachinesFollowTheStartersOfASpace) {
  cmMachine* m = add("cnt-m");
  delete c->scheduler;
  c->scheduler = new vt_test::ModelScheduler(SchedulerBase::BACKFILL);
  ResourceAmount<int>& idle = c->scheduler->idle_machines;
  idle.increaseReal(5);
  m->max_starters = 4;
  int32_t k = virtual_spaces()->first();
  auto take = [&](int tasks) {
    m->tasks_running.resetRequirement();
    m->tasks_running.increaseRequirement(tasks);
    m->decreaseVirtualResourcesByRequirements(cmMachine::EXECUTION);
  };
  take(2);
  EXPECT_EQ(idle.getVirtual(k), 4);
  take(2);
  EXPECT_EQ(idle.getVirtual(k), 4);
  m->tasks_running.resetRequirement();
  m->tasks_running.increaseRequirement(4);
  m->increaseVirtualResourcesByRequirements(cmMachine::EXECUTION);
  EXPECT_EQ(idle.getVirtual(k), 5);
  EXPECT_EQ(idle.getReal(), 5);
  // Roles: a reservation with no requirement left is untouched; role 3 changes nothing.
  m->decreaseRequirementsOnResources(cmMachine::RESERVED_MACHINE, nullptr, 0, 0, nullptr, 0);
  EXPECT_EQ(m->reservation_use.getAmountRequirement(), 0);
  m->steps_scheduled.increaseRequirement(1);
  m->decreaseRealResourcesByRequirements(3);
  EXPECT_EQ(m->steps_scheduled.getReal(), 0);
  m->decreaseRealResourcesByRequirements(cmMachine::SCHEDD_MACHINE);
  EXPECT_EQ(m->steps_scheduled.getReal(), 1);
}

}  // namespace

namespace {

// ---- orders about single steps of the schedd ----

TEST_F(ScheddDown, TerminateModes) {
  send({Step::RUNNING, Step::RUNNING, Step::RUNNING, Step::IDLE}, "sd-sched.3", "sd-gail");
  struct Case {
    int n, mode, state;
    bool user_hold, system_hold;
  } cases[] = {
      {0, cmStep::VACATE, Step::VACATE_PENDING, false, false},
      {1, cmStep::VACATE_USER_HOLD, Step::VACATE_PENDING, true, false},
      {2, cmStep::VACATE_SYSTEM_HOLD, Step::VACATE_PENDING, false, true},
      {3, cmStep::REMOVE, Step::REMOVE_PENDING, false, false},
  };
  for (const Case& k : cases) {
    cmStep* s = step(k.n);
    ASSERT_NE(s, nullptr) << k.n;
    // An order still waiting for the schedd: only a removal purges it.
    JobEligibleCommand* waiting = new JobEligibleCommand(s);
    waiting->get_ref("test");
    s->enqueued(waiting);
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    s->terminate(string("admin"), k.mode);   // the schedd has no port: the order is refused
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
    EXPECT_EQ(s->state(), k.state) << k.n;
    EXPECT_EQ(s->flag_is_set(cmStep::USER_HOLD), k.user_hold) << k.n;
    EXPECT_EQ(s->flag_is_set(cmStep::SYSTEM_HOLD), k.system_hold) << k.n;
    EXPECT_EQ(s->_user_hold_time != 0, k.user_hold) << k.n;
    EXPECT_EQ(waiting->purged(), k.mode == cmStep::REMOVE) << k.n;
    EXPECT_EQ(s->activeTransactionCount(), k.mode == cmStep::REMOVE ? 0 : 1) << k.n;
    s->dequeued(waiting);
    EXPECT_EQ(s->activeTransactionCount(), 0) << k.n;
    waiting->rel_ref("test");
  }
  EXPECT_EQ(schedd->running_steppath.find(step(0)), step(0));   // a vacating step stays
}

// The record of a terminate order: header, step id, requester, mode.
TEST_F(ScheddDown, TerminateOrderOnTheWire) {
  send({Step::IDLE}, "sd-sched.4", "sd-hal");
  cmStep* s = step(0);
  ASSERT_NE(s, nullptr);
  for (int mode : {cmStep::REMOVE, cmStep::VACATE_USER_HOLD}) {
    JobTerminateCommand* tx = new JobTerminateCommand(s, mode, string("admin"));
    tx->get_ref("test");
    EXPECT_STREQ(tx->orderName(), mode ? "JOB_VACATE" : "JOB_REMOVE");
    VtStream out;
    tx->executeCommand(&out);   // no answer on a memory stream: counted as failed
    EXPECT_EQ(tx->status(), 0);
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    TransActionHeader h;
    ASSERT_TRUE(h.route(in));
    EXPECT_EQ(h.code(), JobTerminateCommand::CODE);
    string id, requester;
    int got_mode = -1;
    ASSERT_TRUE(in.route(id) && in.route(requester) && in.route(got_mode));
    EXPECT_STREQ(id.c_str(), "sd-sched.4.0");
    EXPECT_STREQ(requester.c_str(), "admin");
    EXPECT_EQ(got_mode, mode);
    tx->rel_ref("test");
  }
  // A purged order is not sent.
  JobEligibleCommand* e = new JobEligibleCommand(s);
  e->get_ref("test");
  e->purge();
  VtStream out;
  e->executeCommand(&out);
  EXPECT_EQ(e->status(), 0);
  EXPECT_EQ(e->reInit(1), 0);
  e->rel_ref("test");
}

TEST(StepEnds, ExpectedEndTimes) {
  const int32_t kMax = cmStep::UNLIMITED_TIME;
  struct Case {
    const char* what;
    int64_t hard;
    int32_t adjustment;
    int state;
    int32_t expected_end, last_preempt, from, want;
  } cases[] = {
      {"hard limit 3600", 3600, 0, Step::RUNNING, 0, 0, 1000, 1000 + 3605},
      {"unlimited", -1, 0, Step::RUNNING, 0, 0, 1000, kMax},
      {"unlimited with an adjustment", -1, 300, Step::RUNNING, 0, 0, 1000, kMax},
      {"near the end of time", 3600, 0, Step::RUNNING, 0, 0, kMax - 100, kMax},
      {"huge limit", int64_t(1) << 40, 0, Step::RUNNING, 0, 0, 1000, kMax},
      {"preempted: from the last preemption", 3600, 10, Step::PREEMPTED, 5000, 4000, 1000, 1000 + 10 + 5 + 1000},
  };
  for (const Case& k : cases) {
    cmStep s;
    s.stepVars().set_wallClock(k.hard, -1);
    s._wall_clock_adjustment = k.adjustment;
    s.set_state(k.state);
    s._expected_end_time = k.expected_end;
    s._last_preempt_time = k.last_preempt;
    EXPECT_EQ(s.expectedEndTime(k.from), k.want) << k.what;
  }
  cmStep s;
  s._expected_end_time = kMax - 50;
  s.adj_expected_end_time(100);
  EXPECT_EQ(s._expected_end_time, kMax);
  s.adj_soft_limit_end_time(-10);
  EXPECT_EQ(s._soft_limit_end_time, 0);
  s.set_state(Step::IDLE);
  EXPECT_TRUE(s.isSchedulable());
  s._start_waits_for_preemption = 1;
  EXPECT_FALSE(s.isSchedulable());
  EXPECT_FALSE(s.usesMachine(static_cast<cmMachine*>(nullptr)));
}

// A step whose return to idle reshapes it the way a core step may.
struct ReshapingStep : cmStep {
  int add_nodes = 0;
  bool drop_geometry = false;
  void restoreStepToIdle() override {
    cmStep::restoreStepToIdle();
    for (int i = 0; i < add_nodes; ++i) addNode(new Node());
    if (drop_geometry) set_taskGeometry(string(""));
  }
};

// Back to idle: the step vectors of a step whose shape changed start afresh.
TEST(StepEnds, TransformToIdle) {
  struct Case {
    const char* what;
    const char* geometry;
    int add_nodes;
    bool drop_geometry;
    std::vector<bool> kept;   // per old node: its step vector is still there
    bool counts_kept;
  } cases[] = {
      {"same shape", "", 0, false, {true, true, true}, true},
      {"same shape with its geometry", "{(0)(1)(2)}", 0, false, {true, true, true}, true},
      {"a node more", "", 1, false, {false, false, false}, false},
      {"geometry lost", "{(0)(1)(2)}", 0, true, {false, false, false}, false},
      {"a node more, geometry kept: only the first", "{(0)(1)(2)}", 1, false, {false, true, true}, false},
  };
  for (const Case& k : cases) {
    ReshapingStep s;
    s.set_id("tr.1.0");
    for (int i = 0; i < 3; ++i) s.addNode(new Node());
    s.set_taskGeometry(string(k.geometry));
    for (int i = 0; i < 3; ++i) s.step_vector[i] = new BitVector(8);
    s._vector_map_time = 77;
    s._tasks_placed = 5;
    s.set_reference(1, 1234);
    s.add_nodes = k.add_nodes;
    s.drop_geometry = k.drop_geometry;
    s.transformStep();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.step_vector[i] != nullptr, k.kept[i]) << k.what << " node " << i;
    EXPECT_EQ(s._vector_map_time, k.counts_kept ? 77 : 0) << k.what;
    EXPECT_EQ(s._tasks_placed, k.counts_kept ? 5 : 0) << k.what;
    EXPECT_EQ(s.refIndicator(), 0) << k.what;
  }
}

// Wall clock used: up to the reference time when the step's indicator is 1, else up to now.
TEST(StepEnds, WallClockUsed) {
  const int32_t now = static_cast<int32_t>(::time(nullptr));
  struct Case {
    const char* what;
    int state;
    int64_t hard;
    int32_t expected_end, dispatch, indicator, ref_time, want;
  } cases[] = {
      {"not running", Step::IDLE, 3600, 5000, 1000, 1, 2000, 0},
      {"up to the reference time", Step::RUNNING, 3600, 5000, 1000, 1, 2000, 600},
      {"up to now", Step::RUNNING, 3600, now + 3000, now - 600, 0, 2000, 600},
      {"an indicator other than 1 counts up to now", Step::RUNNING, 3600, now + 3000, now - 600, 2, 2000, 600},
      {"no hard limit: since the dispatch, up to the reference time", Step::RUNNING, -1, 0, 1500, 1, 2000, 500},
  };
  for (const Case& k : cases) {
    cmStep s;
    s.set_state(k.state);
    s.stepVars().set_wallClock(k.hard, -1);
    s._expected_end_time = k.expected_end;
    s.set_dispatchTime(k.dispatch);
    s.set_reference(k.indicator, k.ref_time);
    s.updateWallClockUsed();
    EXPECT_NEAR(s._wall_clock_used, k.want, 2) << k.what;
  }
}

}  // namespace

namespace {

// A step on three machines: the first machine's pending index holds it once, every machine
// knows it once in its step index and step list; a second placement adds nothing.
TEST_F(MachineReports, PendingStepOnThreeMachines) {
  cmMachine* ms[3] = {add("on-a"), add("on-b"), add("on-c")};
  cmStep s;
  s.set_id("on-a.1.0");
  s._run_machines = new cmMachine*[3];
  for (int i = 0; i < 3; ++i) s._run_machines[i] = ms[i];
  s._run_machine_slots = 3;
  s._machines_assigned = 3;
  EXPECT_EQ(ms[0]->enqueue_pending(&s), 1);
  EXPECT_EQ(ms[0]->enqueue_pending(&s), 0);
  EXPECT_EQ(ms[0]->pending_steppath.count(), 1);
  for (cmMachine* m : ms) {
    EXPECT_EQ(m->machine_steppath.count(), 1) << m->name().c_str();
    EXPECT_EQ(m->step_list().size(), 1) << m->name().c_str();
  }
  EXPECT_EQ(ms[1]->pending_steppath.count(), 0);
  EXPECT_EQ(ms[0]->dequeue_pending(&s), 1);
  EXPECT_EQ(ms[0]->dequeue_pending(&s), 0);
  EXPECT_EQ(ms[0]->enqueue_running(&s), 1);
  EXPECT_EQ(ms[0]->running_steppath.count(), 1);
  EXPECT_EQ(ms[2]->step_list().size(), 1);   // already known there
  EXPECT_EQ(ms[0]->dequeue_running(&s), 1);
  for (cmMachine* m : ms) m->machine_steppath.remove(&s);

  // Machine tests of steps: by machine, by name, and shared with another step.
  cmStep t, u;
  Node* tn = new Node();
  tn->addMachine(ms[0], 1);
  tn->addMachine(ms[1], 1);
  t.addNode(tn);
  Node* un = new Node();
  un->addMachine(ms[2], 1);
  u.addNode(un);
  EXPECT_TRUE(t.usesMachine(ms[1]));
  EXPECT_FALSE(t.usesMachine(ms[2]));
  EXPECT_FALSE(t.sharesMachinesWithStep(&u));
  un->addMachine(ms[1], 1);
  EXPECT_TRUE(t.sharesMachinesWithStep(&u));
  Vector<string> names(0, 5);
  names.insert(string("no-such-host"));
  EXPECT_FALSE(t.usesMachine(names));
  names.insert(string("on-b"));
  EXPECT_TRUE(t.usesMachine(names));
}

}  // namespace
