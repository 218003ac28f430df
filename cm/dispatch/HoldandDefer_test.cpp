// The hold-and-defer cycle on a cm of its own: steps come in through the intake, machines
// are put on the server path by hand, and cm::negotiate_steps, cm::do_negotiations,
// cm::assign_step and cm::start_step run as the negotiation thread runs them.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "log/Printer.h"
#include "model/AdapterReq.h"
#include "cm/model/CachedExpression.h"
#include "model/Node.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/RequirementsExpression.h"
#include "model/StepVars.h"
#include "model/VtClusterResources.h"
#include "model/VtResource.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "net/MachineQueue.h"
#include "net/OutboundTransAction.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "cm/orders/JobStartCommand.h"
#include "sync/SemaphoreConfig.h"

namespace {

using vt_test::install_config;

const char* const kConfig =
    "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
    "NEGOTIATOR_PARALLEL_HOLD_INTERVAL = 3600\n"
    "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n";   // rebalanced only when a test says so

// Owner and group default to names of the test's own: user and group records outlive a cm.
struct StepSpec {
  const char* owner = nullptr;
  const char* group = nullptr;
  int min = 1, max = 1;
  const char* requirements = "";
  const char* preferences = "";
  int64_t image_size = 0;
  int32_t large_page = StepVars::LARGE_PAGE_N;
  int32_t job_type = 0;
  int64_t hard_limit = -1;
  const char* step_class = "batch";
  int32_t tasks = 1;   // tasks per machine (the node's initiators)
};

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  // The base configuration with extra; a keyword that extra sets replaces the base line.
  void start(const std::string& extra) {
    const std::string all = std::string(kConfig) + "SYSPRIO = 0 - QDate\n";
    const std::string lines = "\n" + extra;
    std::string base;
    for (size_t b = 0, e = 0; b < all.size(); b = e + 1) {
      e = all.find('\n', b);
      std::string line = all.substr(b, e - b + 1);
      if (lines.find("\n" + line.substr(0, line.find('=') + 1)) == std::string::npos) base += line;
    }
    install_config(base + extra);
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    cap.printer()->add_flags(D_NEGOTIATE);
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    owner_ = std::string("u") + t->test_suite_name() + t->name();
    group_ = std::string("g") + t->test_suite_name() + t->name();
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->max_jobs_scheduled = -1;   // the machine outlives the fixture
    // Job start orders are queued to a schedd on the loopback that never answers: the
    // first attempt fails and the order waits for its next one while the test looks.
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    schedd_queue = schedd->queueFor(VtMachine::SCHEDD);
    schedd_queue->setRetry(MachineQueue::DEFAULT_MAX_ATTEMPTS, MachineQueue::DEFAULT_RETRY_DELAY_MS);
  }
  void TearDown() override {
    // The queue outlives the fixture with its machine, so it is emptied, not stopped: an
    // attempt under way is its order's last, and the order ends while this model is here.
    schedd_queue->setRetry(1, 0);
    schedd_queue->purge();
    EXPECT_EQ(schedd_queue->drain(60000), 1);
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
    BT_Path::path_t p(0, 5);
    while (cmStep* s = static_cast<cmStep*>(cmDispatch::minimumpath.locate_first(p))) c->dequeue_minimum(s);
    // The schedd's and the user's records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmDispatch::thedispatch = nullptr;
    cap.stop();
  }

  ClassRec* batch() {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>("batch"));
  }
  // A machine on the server path that serves the batch class with one initiator.
  cmMachine* exec(const char* name, float prio = 0.0f, int starters = 1) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->max_starters = starters;
    m->set_swap_space(1 << 20);
    m->set_disk(1 << 20);
    m->set_architecture(string("x86"));
    m->machprio = m->new_machprio = prio;
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 1000";
    m->set_runpolicy(p);
    m->get_runclass(batch())->max_count = starters;
    on_path(m);
    return m;
  }
  // A switch adapter "sn0" on network "sn_single" with windows of which used are taken.
  static void switch_adapter(cmMachine* m, int windows, int used) {
    VtSwitchAdapter* a = new VtSwitchAdapter();
    a->setAdapterName(string("sn0"));
    a->setNetworkType(string("sn_single"));
    a->setReady(true);
    a->windowIds().setTotalWindows(windows);
    a->windowIds().useWindows(used);
    m->addAdapter(a);
  }
  // A user-space requirement of one window on the "sn_single" network.
  static void ask_switch(cmStep* s) {
    AdapterReq* r = new AdapterReq();
    r->_name = "sn_single";
    r->_mode = 1;
    r->_protocol = "MPI";
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    s->adapterReqs().insert_last(r, cur);
  }
  static Node* first_node(cmStep* s) {
    ContextList<Node>::cursor_t cur = nullptr;
    return s->nodes().list().next(cur);
  }
  static void cpus(cmMachine* m, uint64_t total) { m->resources().add(new VtResource(string("ConsumableCpus"), total)); }
  static void ask_cpus(cmStep* s, uint64_t per_task) {
    first_node(s)->resourceReqs().add(new VtResource(string("ConsumableCpus"), per_task));
  }
  static VtResource* cpus_of(cmMachine* m) { return m->resources().find(string("ConsumableCpus")); }

  void on_path(cmMachine* m) {
    c->serverpath.do_enqueue(m);
    m->set_flag(cmMachine::ON_SERVERPATH);
  }
  void off_path(cmMachine* m) {
    c->serverpath.do_dequeue(m);
    m->clear_flag(cmMachine::ON_SERVERPATH);
  }

  // One job of the schedd with a step per spec, taken in; the steps in order.
  std::vector<cmStep*> submit(const std::string& id, const std::vector<StepSpec>& specs) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(specs.empty() || !specs[0].owner ? owner_.c_str() : specs[0].owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    for (size_t n = 0; n < specs.size(); ++n) {
      const StepSpec& k = specs[n];
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(static_cast<int32_t>(n));
      s->set_state(Step::IDLE);
      s->set_jobType(k.job_type);
      s->stepVars().set_group(k.group ? k.group : group_.c_str());
      s->stepVars().set_step_class(k.step_class);
      s->stepVars().set_wallClock(k.hard_limit, -1);
      s->stepVars().set_image_size(k.image_size);
      s->stepVars().set_large_page(k.large_page);
      Node* node = new Node();
      node->set_instances(k.min, k.max);
      node->set_requirements(string(k.requirements));
      node->set_preferences(string(k.preferences));
      node->set_initiatorCount(k.tasks);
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
      steps.push_back(s);
    }
    return steps;
  }

  // cm::negotiate_steps over the batch queue on the machine; selected by reference.
  int negotiate(cmMachine* m, cmStep*& selected, int pass) {
    Machine_Allocation* a = new Machine_Allocation();
    a->machine = m;
    a->get_ref("test");
    RunClassRec* rec = m->get_runclass(batch());
    m->writeLock("test");
    int r = c->negotiate_steps(a, rec, &batch()->queued, selected, pass);
    m->unlock("test");
    a->rel_ref("test");
    return r;
  }

  // The step ends Terminated and leaves every index, so that a later case sees its own
  // steps alone.
  void retire(cmStep* s) {
    s->get_ref("test");
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    s->changeState(Step::TERMINATED);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
    s->rel_ref("test");
  }

  // A cycle request posted and not yet taken.
  bool cycle_requested() { return c->negotiator_cycle_event.posted() != 0; }
  void clear_request() { c->negotiator_cycle_event.reset(); }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmDispatch> c;
  cmMachine* schedd = nullptr;
  MachineQueue* schedd_queue = nullptr;
  std::string owner_, group_;
};

// ---- negotiate_steps: one step against one machine ----

TEST_F(Dispatch, EachRefusalOfAStepOnAMachine) {
  struct Case {
    const char* what;
    StepSpec spec;
    std::function<void(cmStep*, cmMachine*)> setup;
    int pass;
    int result;
    uint32_t reason_bits;   // of the step's not-run limit bits
    const char* log;
  };
  auto none = [](cmStep*, cmMachine*) {};
  const Case cases[] = {
      {"runnable", {}, none, 1, 1, 0, "looking at step"},
      {"stamp equal to the run stamp is examined", {},
       [&](cmStep* s, cmMachine* m) { m->get_runclass(batch())->run_stamp = s->step_stamp; }, 0, 1, 0, nullptr},
      {"stamp older than the run stamp is bypassed", {},
       [&](cmStep* s, cmMachine* m) { m->get_runclass(batch())->run_stamp = s->step_stamp + 1; }, 0, 0, 0,
       "bypassed by machine"},
      {"recently rejected by the machine", {},
       [](cmStep* s, cmMachine* m) {
         RejectedStepMach* r = new RejectedStepMach(s, m);
         r->get_ref("test");
         s->_rejected_machines.insert_last(r);
       },
       1, 0, 0, " - step skipped"},
      {"schedd not available", {}, [](cmStep* s, cmMachine*) { s->set_flag(cmStep::SCHEDD_DOWN); }, 1, 0, 0,
       "Schedd for step"},
      {"schedd at its limit", {},
       [](cmStep* s, cmMachine*) {
         s->set_flag(cmStep::NOT_RUN_USER_LIMIT);
         s->_schedd_machine->max_jobs_scheduled = 0;
       },
       1, 0, cmStep::NOT_RUN_SCHEDD_LIMIT, "running 0 steps with maximum of 0; step skipped"},
      {"user at its limit", {},
       [](cmStep* s, cmMachine*) {
         s->set_flag(cmStep::NOT_RUN_SCHEDD_LIMIT);
         s->_user_rec->maxjobs = 0;
       },
       1, 0, cmStep::NOT_RUN_USER_LIMIT, "running 0 real steps, 0 virtual steps with maximum of 0; step skipped"},
      {"group at its limit", {}, [](cmStep* s, cmMachine*) { s->_group_rec->maxjobs = 0; }, 1, 0,
       cmStep::NOT_RUN_GROUP_LIMIT, "\tGroup g"},
      {"START false", {},
       [](cmStep*, cmMachine* m) {
         VtRunpolicy* p = new VtRunpolicy();
         p->_start_expr = "LoadAvg > 1000";
         m->set_runpolicy(p);
       },
       1, -1, 0, "Start expression could not be evaluated or evaluated to FALSE"},
      {"master-only machine, serial step", {},
       [](cmStep*, cmMachine* m) { m->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE); }, 1, 0, 0,
       "can only be used as a parallel job master"},
      {"master-only machine, parallel step", {nullptr, nullptr, 1, 1, "", "", 0, 0, 2},
       [](cmStep*, cmMachine* m) { m->set_flag(cmMachine::MASTER_NODE_EXCLUSIVE); }, 1, 1, 0, nullptr},
      {"class needs a master", {}, [](cmStep* s, cmMachine*) { s->_class_rec->class_flags |= ClassRec::NEEDS_MASTER; },
       1, -1, 0, "not reserved for master use only, and job requires a master"},
      {"switch adapter with a free window", {},
       [](cmStep* s, cmMachine* m) {
         switch_adapter(m, 2, 1);
         ask_switch(s);
       },
       1, 1, 0, nullptr},
      {"switch adapter without a free window", {},
       [](cmStep* s, cmMachine* m) {
         switch_adapter(m, 2, 2);
         ask_switch(s);
       },
       1, -1, 0, "\tUser space step cannot be assigned, adapter not available.\n"},
      {"no adapter for the requirement", {}, [](cmStep* s, cmMachine*) { ask_switch(s); }, 1, -1, 0,
       "User space step cannot be assigned, adapter not available."},
      {"enough consumable CPUs", {},
       [](cmStep* s, cmMachine* m) {
         cpus(m, 2);
         ask_cpus(s, 2);
       },
       1, 1, 0, nullptr},
      {"too few consumable CPUs", {},
       [](cmStep* s, cmMachine* m) {
         cpus(m, 1);
         ask_cpus(s, 2);
       },
       1, -1, 0, "\tNot enough consumable resources on machine m"},
      {"consumable resource the machine lacks", {}, [](cmStep* s, cmMachine*) { ask_cpus(s, 1); }, 1, -1, 0,
       "\tNot enough consumable resources on machine m"},
      {"disk", {}, [](cmStep* s, cmMachine*) { s->_exec_size = (1 << 20) + 1; }, 1, 0, 0,
       "disk space 1048576 does not meet required value 1048577"},
      {"requirements true", {nullptr, nullptr, 1, 1, "Arch == \"x86\""}, none, 1, 1, 0, "requirement str"},
      {"requirements false", {nullptr, nullptr, 1, 1, "Arch == \"arm\""}, none, 1, 0, 0,
       "Requirements FALSE; step skipped"},
      {"requirements not one expression", {nullptr, nullptr, 1, 1, "1 == 1) || (1 == 1"}, none, 1, -1, 0,
       "Requirements cannot yet be determined"},
      {"preferences false in pass 1", {nullptr, nullptr, 1, 1, "", "Arch == \"arm\""}, none, 1, 0, 0,
       "Requirements FALSE; step skipped"},
      {"preferences ignored in pass 0", {nullptr, nullptr, 1, 1, "", "Arch == \"arm\""}, none, 0, 1, 0, nullptr},
      {"preferences not one expression", {nullptr, nullptr, 1, 1, "", "(1 == 1"}, none, 1, 0, 0,
       "has preferences which cannot yet be determined"},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmMachine* m = exec(("m" + std::to_string(++n)).c_str());
    cmStep* s = submit("sched1." + std::to_string(100 + n), {k.spec})[0];
    ASSERT_NE(s, nullptr);
    schedd->max_jobs_scheduled = -1;
    s->_user_rec->maxjobs = -1;
    s->_group_rec->maxjobs = -1;
    s->_class_rec->class_flags &= ~ClassRec::NEEDS_MASTER;
    k.setup(s, m);
    int before = cap.count_containing(k.log ? k.log : "\x01");
    cmStep* selected = nullptr;
    EXPECT_EQ(negotiate(m, selected, k.pass), k.result);
    EXPECT_EQ(selected, k.result == 1 ? s : nullptr);
    EXPECT_EQ(s->flag_word() & cmStep::NOT_RUN_LIMIT_FLAGS, k.reason_bits);
    if (k.log) {
      EXPECT_EQ(cap.count_containing(k.log), before + 1) << k.log;
    }
    // A refused step holds nothing of the machine's resources; nothing is consumed.
    if (k.result != 1) {
      EXPECT_EQ(first_node(s)->resolved().size(), 0);
    }
    if (VtResource* r = cpus_of(m)) {
      EXPECT_EQ(r->used(), 0u);
      EXPECT_EQ(r->requirement(), k.result == 1 ? 2u : 0u);
    }
    UiList<RejectedStepMach>::cursor_t rc = nullptr;
    while (RejectedStepMach* r = s->_rejected_machines.next(rc)) {
      s->remove_rejection(r);
      rc = nullptr;
      r->rel_ref("test");
    }
    retire(s);
  }
}

// Memory: image_size against swap, free real memory and free large pages, as the cluster's
// vm_image_algorithm says; an image exactly equal to what is there fits.
struct MemoryCase {
  int32_t large_page;
  int64_t image;   // KB; the machine: swap 1000 KB, 2 MB free real, 3 pages of 1 MB free
  int result;
  const char* log;
};

class Memory : public Dispatch {
 protected:
  void run(const std::vector<MemoryCase>& cases) {
    int n = 0;
    for (const MemoryCase& k : cases) {
      SCOPED_TRACE(n);
      cmMachine* m = exec(("mem" + std::to_string(++n)).c_str());
      m->set_swap_space(1000);
      m->set_free_real_memory(2);
      m->set_large_page_size(1 << 20);
      m->set_large_page_free(3);
      StepSpec spec;
      spec.large_page = k.large_page;
      spec.image_size = k.image;
      cmStep* s = submit("sched1." + std::to_string(200 + n), {spec})[0];
      ASSERT_NE(s, nullptr);
      cmStep* selected = nullptr;
      int before = k.log ? cap.count_containing(k.log) : 0;
      EXPECT_EQ(negotiate(m, selected, 1), k.result);
      if (k.log) {
        EXPECT_EQ(cap.count_containing(k.log), before + 1) << k.log;
      }
      retire(s);
    }
  }
};

class MemoryPagingPlusReal : public Memory {
 protected:
  void SetUp() override { start("VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n"); }
};

TEST_F(MemoryPagingPlusReal, LargePageMYN) {
  run({
      {StepVars::LARGE_PAGE_M, 3072, 1, nullptr},
      {StepVars::LARGE_PAGE_M, 3073, 0, "The free Large Page memory (3072 KB) of machine"},
      {StepVars::LARGE_PAGE_Y, 1000 + 2048 + 3072, 1, nullptr},
      {StepVars::LARGE_PAGE_Y, 1000 + 2048 + 3073, 0, "Sum of swap space (1000 KB), free real memory (2048 KB), and"},
      {StepVars::LARGE_PAGE_N, 1000 + 2048, 1, nullptr},
      {StepVars::LARGE_PAGE_N, 1000 + 2049, 0, "Sum of swap space (1000 KB), and free real memory (2048 KB)"},
  });
}

TEST_F(Memory, SwapAloneWithoutThePagingAlgorithm) {
  run({
      {StepVars::LARGE_PAGE_M, 1, 0, "can not be used for this step unless vm_image_algorithm"},
      {StepVars::LARGE_PAGE_Y, 1000, 1, nullptr},
      {StepVars::LARGE_PAGE_N, 1001, 0, "Swap space (1000 KB) of"},
  });
}

// The walk in step order: steps of a user at the limit are passed over and the next user's
// step is found; a refusal of the machine (START) makes a queue without a runnable step -1.
TEST_F(Dispatch, WalkPassesOverStepLevelRefusals) {
  cmMachine* m = exec("walk1");
  StepSpec hank;
  hank.owner = "hank";
  cmStep* a = submit("sched1.301", {hank})[0];
  StepSpec ivy;
  ivy.owner = "ivy";
  cmStep* b = submit("sched1.302", {ivy})[0];
  ASSERT_TRUE(a && b);
  a->_user_rec->maxjobs = 0;
  cmStep* selected = nullptr;
  EXPECT_EQ(negotiate(m, selected, 0), 1);
  EXPECT_EQ(selected, b);
  EXPECT_TRUE(a->flag_is_set(cmStep::NOT_RUN_USER_LIMIT));
  // A better step found on another class replaces the selection; a worse one does not.
  cmStep* worse = b;
  a->_user_rec->maxjobs = -1;
  EXPECT_EQ(negotiate(m, worse, 0), 1);
  EXPECT_EQ(worse, a);
  b->_user_rec->maxjobs = 0;
  a->_user_rec->maxjobs = 0;
  selected = nullptr;
  EXPECT_EQ(negotiate(m, selected, 0), 0);   // step-level refusals only
  VtRunpolicy* p = new VtRunpolicy();
  p->_start_expr = "LoadAvg > 1000";
  m->set_runpolicy(p);
  a->_user_rec->maxjobs = -1;
  EXPECT_EQ(negotiate(m, selected, 0), -1);
  EXPECT_EQ(selected, nullptr);
}

// The composed texts are bounded by the expression buffer: a text that would not fit is
// refused as not determinable, never written past the buffer.
TEST_F(Dispatch, OverlongRequirementsAreRefused) {
  const size_t buffer = 24832;
  const size_t frame = std::string("REQUIREMENTS = ()").size() + 1;   // with the NUL
  string out("untouched");
  EXPECT_TRUE(RequirementsExpression::compose("REQUIREMENTS", string(std::string(buffer - frame, ' ').c_str()), out,
                                              buffer));
  EXPECT_EQ(static_cast<size_t>(out.length()), buffer - 1);
  out = "untouched";
  EXPECT_FALSE(RequirementsExpression::compose("PREFERENCES", string(std::string(buffer, ' ').c_str()), out, buffer));
  EXPECT_FALSE(RequirementsExpression::compose("REQUIREMENTS", string("(1 == 1"), out, buffer));
  EXPECT_EQ(out, string("untouched"));

  cmMachine* m = exec("long1");
  std::string fits = "Arch == \"x86\"" + std::string(3000, ' ');
  std::string over = "Arch == \"x86\"" + std::string(buffer - frame - 12, ' ');
  StepSpec spec;
  spec.requirements = fits.c_str();
  cmStep* s = submit("sched1.401", {spec})[0];
  cmStep* selected = nullptr;
  EXPECT_EQ(negotiate(m, selected, 0), 1);
  retire(s);
  spec.requirements = over.c_str();
  submit("sched1.402", {spec});
  selected = nullptr;
  EXPECT_EQ(negotiate(m, selected, 0), -1);
  EXPECT_EQ(cap.count_containing(("REQUIREMENTS of " + std::to_string(over.size()) + " bytes refused").c_str()), 1);
}

// A step's requirements are parsed once for all machines it is tested on, and again only
// when their text changes; a machine's START likewise. The log lines stay those of a parse.
TEST_F(Dispatch, RequirementsParsedOncePerText) {
  cmMachine* ms[] = {exec("once1"), exec("once2"), exec("once3")};
  StepSpec spec;
  spec.requirements = "Arch == \"x86\"";
  cmStep* s = submit("sched1.451", {spec})[0];
  cmStep* selected = nullptr;
  ASSERT_EQ(negotiate(ms[0], selected, 0), 1);
  CachedExpression::EntryPtr first = s->requirements_expr.find(string(spec.requirements));
  ASSERT_TRUE(first);
  for (cmMachine* m : ms) ASSERT_EQ(negotiate(m, selected, 0), 1);
  const uint64_t parses = CachedExpression::parses();
  for (cmMachine* m : ms) ASSERT_EQ(negotiate(m, selected, 0), 1);
  EXPECT_EQ(CachedExpression::parses(), parses);
  EXPECT_EQ(s->requirements_expr.find(string(spec.requirements)), first);
  EXPECT_EQ(cap.count_containing("requirement str REQUIREMENTS = (Arch == \"x86\")"), 7);

  UiList<Node>::cursor_t nc = nullptr;
  Node* node = s->nodes().list().next(nc);
  node->set_requirements(string("Arch == \"arm\""));
  selected = nullptr;
  EXPECT_EQ(negotiate(ms[0], selected, 0), 0);
  EXPECT_EQ(CachedExpression::parses(), parses + 1);
  EXPECT_FALSE(s->requirements_expr.find(string(spec.requirements)));
  EXPECT_TRUE(s->requirements_expr.find(string("Arch == \"arm\"")));
}

// Every way a node's text is written makes the pass use the new text; a text equal to one
// another step holds shares that step's parse, and a rewrite of the same text parses nothing.
TEST_F(Dispatch, RewrittenNodeTextsAreUsedByEveryWriter) {
  using Write = void (*)(Node*, bool requirements, const char* text);
  const struct {
    const char* name;
    Write write;
  } writers[] = {
      {"setter",
       [](Node* n, bool req, const char* t) { req ? n->set_requirements(string(t)) : n->set_preferences(string(t)); }},
      {"insert",
       [](Node* n, bool req, const char* t) {
         EXPECT_TRUE(n->insert(req ? VT_NODE_REQUIREMENTS : VT_NODE_PREFERENCES, Element::allocate_string(t)));
       }},
      {"routed",
       [](Node* n, bool req, const char* t) {
         Node sent;
         sent.set_index(n->index());
         sent.set_requirements(req ? string(t) : n->requirements());
         sent.set_preferences(req ? n->preferences() : string(t));
         VtStream out;
         ASSERT_TRUE(out.route(sent));
         ASSERT_TRUE(out.endofrecord(1));
         VtStream in(out.buffer().data(), out.buffer().size());
         ASSERT_TRUE(in.skiprecord());
         ASSERT_TRUE(in.route(*n));
       }},
  };
  const char* const x86 = "Arch == \"x86\"";
  // Parses of x86 held apart from the steps, which share them.
  CachedExpression held[2];
  for (bool req : {true, false}) {
    string full;
    ASSERT_TRUE(RequirementsExpression::compose(req ? "REQUIREMENTS" : "PREFERENCES", string(x86), full, 24832));
    ASSERT_TRUE(held[req].store(string(x86), full.c_str()));
  }
  cmMachine* m = exec("rewrite1");
  ASSERT_TRUE(m->startExpression());
  StepSpec spec;
  spec.requirements = x86;
  spec.preferences = x86;
  int n = 0;
  for (const auto& w : writers) {
    for (bool req : {true, false}) {
      SCOPED_TRACE(std::string(w.name) + (req ? " requirements" : " preferences"));
      const std::string arm = "Arch == \"arm" + std::to_string(n) + "\"";   // parsed by no one yet
      cmStep* s = submit("sched1." + std::to_string(461 + n++), {spec})[0];
      ASSERT_NE(s, nullptr);
      UiList<Node>::cursor_t nc = nullptr;
      Node* node = s->nodes().list().next(nc);
      uint64_t parses = CachedExpression::parses();
      cmStep* selected = nullptr;
      EXPECT_EQ(negotiate(m, selected, 1), 1);
      EXPECT_EQ(CachedExpression::parses(), parses);
      const struct {
        const char* text;
        int result;
        uint64_t new_parses;
      } rounds[] = {{arm.c_str(), 0, 1}, {arm.c_str(), 0, 0}, {x86, 1, 0}};
      for (const auto& r : rounds) {
        w.write(node, req, r.text);
        EXPECT_STREQ((req ? node->requirements() : node->preferences()).c_str(), r.text);
        selected = nullptr;
        EXPECT_EQ(negotiate(m, selected, 1), r.result) << r.text;
        EXPECT_EQ(CachedExpression::parses(), parses + r.new_parses) << r.text;
        parses = CachedExpression::parses();
      }
      retire(s);
    }
  }
}

// ---- the cycle ----

TEST_F(Dispatch, SerialStepStartsWithItsJobStartQueued) {
  cmMachine* m = exec("serial1");
  StepSpec spec;
  spec.hard_limit = 2147483000;   // now + limit saturates
  cmStep* s = submit("sched1.501", {spec})[0];
  ASSERT_NE(s, nullptr);
  // The schedd queue delivers over the loopback; without a credential the first attempt
  // fails and the order waits for its next one, so it can be looked at in the queue.
  clear_request();
  c->do_negotiations();
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_NE(s->dispatchTime(), 0);
  EXPECT_EQ(s->_expected_end_time, cmStep::UNLIMITED_TIME);
  EXPECT_EQ(s->start_count, 1);
  EXPECT_EQ(s->started_by_negotiator, 1);
  EXPECT_EQ(s->_machines_assigned, 1);
  EXPECT_EQ(s->_first_machine, m);
  EXPECT_EQ(m->steps_running.getReal(), 1);
  EXPECT_EQ(m->pending_steppath.find(s), s);
  EXPECT_EQ(c->assigned_queue.find(s), nullptr);
  EXPECT_TRUE(cycle_requested());
  // The queued orders: one job start (3) of this step (beside the intake's own orders).
  s->_active_transactions_lock.p();
  UiList<OutboundTransAction>::cursor_t cur = nullptr;
  int starts = 0;
  JobStartCommand* start = nullptr;
  while (OutboundTransAction* tx = s->_active_transactions.next(cur))
    if (auto* js = dynamic_cast<JobStartCommand*>(tx)) {
      start = js;
      ++starts;
    }
  s->_active_transactions_lock.v();
  EXPECT_EQ(starts, 1);
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->code(), JobStartCommand::CODE);
  EXPECT_EQ(start->step(), s);
}

// A start order carries the machines of its own assignment alone: a step started, returned
// to Idle (its machine rejected it) and started again on another machine names that one.
TEST_F(Dispatch, AStartNamesTheMachinesOfItsAssignmentAlone) {
  cmMachine* first = exec("again1", 2.0f);
  cmMachine* second = exec("again2", 1.0f);
  cmStep* s = submit("sched1.504", {StepSpec()})[0];
  ASSERT_NE(s, nullptr);
  auto ordered = [&] {
    std::vector<VtMachine*> v;
    Step::machine_list_t::cursor_t cur = nullptr;
    while (auto* a = s->machineList().list().next(cur)) v.push_back(a->object);
    return v;
  };
  c->do_negotiations();
  ASSERT_EQ(s->state(), Step::PENDING);
  ASSERT_EQ(s->_first_machine, first);
  EXPECT_EQ(ordered(), std::vector<VtMachine*>{first});
  // Back to Idle with the first machine's rejection held.
  c->update_queues_lock.p();
  s->writeLock("test", __LINE__);
  RejectedStepMach* r = new RejectedStepMach(s, first);
  r->get_ref("test");
  s->_rejected_machines.insert_last(r);
  c->return_pending_to_idle(s, string("rejected\n"));
  s->unlock("test", __LINE__);
  c->update_queues_lock.v();
  EXPECT_EQ(first->steps_running.getReal(), 0);
  c->do_negotiations();
  ASSERT_EQ(s->state(), Step::PENDING);
  EXPECT_EQ(s->_first_machine, second);
  EXPECT_EQ(s->_machines_assigned, 1);
  EXPECT_EQ(ordered(), std::vector<VtMachine*>{second});
  s->remove_rejection(r);
  r->rel_ref("test");
  retire(s);
  off_path(first);
  off_path(second);
}

// Steps taken in ask for dispatching; the end of the cycle clears the request, whether or
// not a step was started.
TEST_F(Dispatch, TheCycleClearsTheDispatchRequest) {
  c->dispatch_requested = 0;
  cmStep* s = submit("sched1.503", {StepSpec()})[0];
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(c->dispatch_requested, 1);
  c->do_negotiations();   // no machine: nothing starts
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(c->dispatch_requested, 0);
  retire(s);
}

// A job start that cannot even be queued to the schedd (no port of it is known) does not
// leave the step Pending: it is Idle again with the reason, and another cycle is asked for.
TEST_F(Dispatch, AStartThatCannotBeQueuedLeavesTheStepIdle) {
  exec("noport1");
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
  cmStep* s = submit("sched1.502", {StepSpec()})[0];
  ASSERT_NE(s, nullptr);
  clear_request();
  c->do_negotiations();
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(s->dispatchTime(), 0);
  EXPECT_EQ(s->activeTransactionCount(), 0);
  string said;
  EXPECT_NE(std::string(s->getMessages(said).c_str()).find("could not be queued"), std::string::npos);
  EXPECT_TRUE(cycle_requested());
}

TEST_F(Dispatch, MachineAssignedInPassOneIsNotOfferedInPassZero) {
  cmMachine* m = exec("two1", 0.0f, 2);
  std::vector<cmStep*> s = submit("sched1.601", {StepSpec(), StepSpec()});
  c->do_negotiations();
  EXPECT_EQ(s[0]->state(), Step::PENDING);
  EXPECT_EQ(s[1]->state(), Step::IDLE);
  EXPECT_TRUE(m->flag_is_set(cmMachine::ASSIGNED_THIS_PASS));
  c->do_negotiations();
  EXPECT_EQ(s[1]->state(), Step::PENDING);
}

TEST_F(Dispatch, BusyMachineIsSkippedWithoutExaminingAClass) {
  cmMachine* m = exec("busy1");
  m->steps_running.increaseReal(1);
  cmStep* s = submit("sched1.701", {StepSpec()})[0];
  clear_request();
  c->do_negotiations();
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(cap.count_containing("Machine busy1 is busy: steps_running(real, virt)=(1, 1), max_starters=1"), 2);
  EXPECT_EQ(m->get_runclass(batch())->run_stamp, 0);
  EXPECT_FALSE(cycle_requested());
  m->steps_running.decreaseReal(1);
}

// A class examined to the end without success is deferred on the machine until a step of
// it changes; a refusal of the machine also ends after the rescan interval.
TEST_F(Dispatch, ExaminedClassIsDeferredUntilAStepChanges) {
  cmMachine* m = exec("defer1");
  StepSpec spec;
  spec.requirements = "Arch == \"arm\"";
  cmStep* s = submit("sched1.801", {spec})[0];
  c->do_negotiations();
  RunClassRec* rec = m->get_runclass(batch());
  EXPECT_GT(rec->run_stamp, 0);
  EXPECT_EQ(rec->defer_stamp, 0);   // a step-level refusal starts no defer clock
  int looked = cap.count_containing("looking at step sched1.801.0");
  c->do_negotiations();
  EXPECT_EQ(cap.count_containing("looking at step sched1.801.0"), looked);
  cmDispatch::set_rescan_on(s, nullptr, nullptr);
  c->do_negotiations();
  EXPECT_EQ(cap.count_containing("looking at step sched1.801.0"), looked + 2);
}

// A step asking for a switch adapter passes over the machine whose adapter has no free
// window and starts, in the same pass, where a window is free.
TEST_F(Dispatch, AdapterStepStartsWhereAWindowIsFree) {
  cmMachine* full = exec("adp1", 2.0f);
  switch_adapter(full, 1, 1);
  cmMachine* free = exec("adp2", 1.0f);
  switch_adapter(free, 1, 0);
  cmStep* s = submit("sched1.851", {StepSpec()})[0];
  ASSERT_NE(s, nullptr);
  ask_switch(s);
  c->do_negotiations();
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_EQ(s->_first_machine, free);
  EXPECT_EQ(full->steps_running.getReal(), 0);
  EXPECT_EQ(cap.count_containing("User space step cannot be assigned, adapter not available."), 1);
  EXPECT_EQ(cap.count_containing("Step sched1.851.0 has adapter req't; adding adapter, Not Shared 0, US 1, protocol "
                                 "MPI, tasks 1"),
            1);
}

// The assignment consumes the step's consumable resources on the machine; a step that
// needs more than is left is refused there, and the end of the first gives them back.
TEST_F(Dispatch, ConsumableResourcesChargedAtAssignmentGivenBackAtTheEnd) {
  cmMachine* m = exec("cons1", 0.0f, 2);
  cpus(m, 3);
  std::vector<cmStep*> s = submit("sched1.861", {StepSpec(), StepSpec()});
  ASSERT_TRUE(s[0] && s[1]);
  VtResource* licenses = new VtResource(string("Licenses"), 1);   // floating
  VtClusterResources::floatingResources().add(licenses);
  ask_cpus(s[0], 2);
  first_node(s[0])->resourceReqs().add(new VtResource(string("Licenses"), 1));
  ask_cpus(s[1], 2);
  c->do_negotiations();
  ASSERT_EQ(s[0]->state(), Step::PENDING);
  EXPECT_EQ(cpus_of(m)->used(), 2u);
  EXPECT_EQ(licenses->used(), 1u);
  EXPECT_EQ(first_node(s[0])->resolved().size(), 0);   // the hold became the charge
  c->do_negotiations();
  EXPECT_EQ(s[1]->state(), Step::IDLE);
  EXPECT_EQ(cpus_of(m)->used(), 2u);
  EXPECT_EQ(cpus_of(m)->requirement(), 0u);
  EXPECT_NE(m->get_runclass(batch())->defer_stamp, 0);
  retire(s[0]);
  EXPECT_EQ(cpus_of(m)->used(), 0u);
  EXPECT_EQ(licenses->used(), 0u);
  VtResourceList::cursor_t cur = nullptr;
  VtClusterResources::floatingResources().destroy(cur);
  cmDispatch::set_rescan_on(s[1], nullptr, nullptr);
  c->do_negotiations();
  EXPECT_EQ(s[1]->state(), Step::PENDING);
  EXPECT_EQ(cpus_of(m)->used(), 2u);
  retire(s[1]);
  EXPECT_EQ(cpus_of(m)->used(), 0u);
}

// The configuration's floating resources: a step that needs one the cluster has run out of
// is not started, on an idle machine neither, and the cluster check names the reason; the
// end of the step holding it lets the waiting one start.
class FloatingDispatch : public Dispatch {
 protected:
  void SetUp() override { start("FLOATING_RESOURCES = Licenses(1)\n"); }
};

TEST_F(FloatingDispatch, AStepWaitsForAFloatingResourceUntilAnotherEnds) {
  VtResource* licenses = VtClusterResources::floatingResources().find(string("Licenses"));
  ASSERT_NE(licenses, nullptr);
  EXPECT_EQ(licenses->total(), 1u);
  exec("float1", 2.0f);
  cmMachine* idle = exec("float2", 1.0f);
  StepSpec spec;
  spec.hard_limit = 3600;   // the cluster check wants a wall clock limit
  std::vector<cmStep*> s = submit("sched1.871", {spec, spec});
  ASSERT_TRUE(s[0] && s[1]);
  for (cmStep* step : s) first_node(step)->resourceReqs().add(new VtResource(string("Licenses"), 1));
  c->do_negotiations();
  c->do_negotiations();
  EXPECT_EQ(s[0]->state(), Step::PENDING);
  EXPECT_EQ(licenses->used(), 1u);
  EXPECT_EQ(s[1]->state(), Step::IDLE);
  EXPECT_EQ(idle->steps_running.getReal(), 0);
  EXPECT_GT(cap.count_containing("Machine float2 looking at step sched1.871.1:"), 0);
  // The cluster check, with the class's machines and initiators counted as a pass counts them.
  batch()->numMachAvail.setReal(2);
  batch()->numInitAvail.setReal(2);
  int max_nodes = INT_MAX, max_tasks = INT_MAX;
  SchedulingReasons::clear();
  EXPECT_TRUE(c->dispatcher()->globalResource_check(s[1], max_nodes, max_tasks));
  EXPECT_TRUE(SchedulingReasons::contains("Floating resources allow 0 tasks now, 1 needed for this step.\n"));
  SchedulingReasons::clear();

  // A reconfiguration keeps what the running step holds.
  configuration_lock().p();
  vt_test::configure_dispatch(c.get());
  configuration_lock().v();
  EXPECT_EQ(VtClusterResources::floatingResources().find(string("Licenses")), licenses);
  EXPECT_EQ(licenses->used(), 1u);
  c->do_negotiations();
  EXPECT_EQ(s[1]->state(), Step::IDLE);

  retire(s[0]);
  EXPECT_EQ(licenses->used(), 0u);
  cmDispatch::set_rescan_on(s[1], nullptr, nullptr);
  c->do_negotiations();
  EXPECT_EQ(s[1]->state(), Step::PENDING);
  EXPECT_EQ(licenses->used(), 1u);
  retire(s[1]);
  EXPECT_EQ(licenses->used(), 0u);
}

// A step of two machines holds the first until the second comes; the cycle without any
// selection starts a step at its minimum with what it has, and then asks for no cycle.
TEST_F(Dispatch, ParallelStepHeldUntilItsMinimumThenStarted) {
  cmMachine* m1 = exec("par1", 2.0f);
  cmMachine* m2 = exec("par2", 1.0f);
  off_path(m2);
  StepSpec two;
  two.min = two.max = 2;
  cmStep* s = submit("sched1.901", {two})[0];
  c->do_negotiations();
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(s->_machines_assigned, 1);
  EXPECT_EQ(c->assigned_queue.find(s), s);
  EXPECT_EQ(m1->steps_running.getReal(), 1);
  on_path(m2);
  c->do_negotiations();
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_EQ(s->_machines_assigned, 2);
  EXPECT_EQ(c->assigned_queue.find(s), nullptr);
  EXPECT_EQ(s->machineCount(), 2);
  EXPECT_EQ(m2->steps_running.getReal(), 1);

  // Minimum 1, maximum 3 on one machine: on the minimum path at once, started by the cycle
  // that selects nothing, which requests no further cycle.
  cmMachine* m3 = exec("par3", 0.5f);
  off_path(m1);
  off_path(m2);
  StepSpec range;
  range.min = 1;
  range.max = 3;
  cmStep* r = submit("sched1.902", {range})[0];
  c->do_negotiations();
  EXPECT_EQ(r->state(), Step::IDLE);
  EXPECT_EQ(c->assigned_queue.find(r), nullptr);
  BT_Path::path_t p(0, 5);
  EXPECT_EQ(cmDispatch::minimumpath.locate_value(p, r), r);
  off_path(m3);   // no machine at all
  clear_request();
  c->do_negotiations();
  EXPECT_EQ(r->state(), Step::PENDING);
  EXPECT_EQ(cmDispatch::minimumpath.locate_value(p, r), nullptr);
  EXPECT_FALSE(cycle_requested());
}

// cm::assign_step machine by machine for each kind of node: when the step is started, which
// machines count for the predicted load, and where it waits (assigned queue until its
// minimum, then the minimum path until its maximum).
TEST_F(Dispatch, AssignmentByMinimumAndMaximum) {
  struct Turn {
    int result;
    int dispatched;   // machines listed by this assignment
    bool assigned_queue, minimum_path;
  };
  struct Case {
    int min, max;
    std::vector<Turn> turns;
  } cases[] = {
      {1, 1, {{1, 1, false, false}}},
      {2, 2, {{0, 0, true, false}, {1, 2, false, false}}},
      {2, 4, {{0, 0, true, false}, {0, 2, false, true}, {0, 1, false, true}, {1, 1, false, false}}},
      {1, 3, {{0, 1, false, true}, {0, 1, false, true}, {1, 1, false, false}}},
  };
  int job = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.min) + " to " + std::to_string(k.max));
    StepSpec spec;
    spec.min = k.min;
    spec.max = k.max;
    cmStep* s = submit("sched1." + std::to_string(931 + job), {spec})[0];
    ASSERT_NE(s, nullptr);
    for (size_t t = 0; t < k.turns.size(); ++t) {
      cmMachine* m = exec(("asg" + std::to_string(job) + "_" + std::to_string(t)).c_str());
      Machine_Allocation* a = new Machine_Allocation();
      a->machine = m;
      a->get_ref("test");
      Vector<cmMachine*> dispatched(0, 5);
      s->writeLock("test", __LINE__);
      int r = c->assign_step(a, s, &dispatched);
      s->unlock("test", __LINE__);
      a->rel_ref("test");
      BT_Path::path_t p(0, 5);
      EXPECT_EQ(r, k.turns[t].result) << t;
      EXPECT_EQ(dispatched.size(), k.turns[t].dispatched) << t;
      if (dispatched.size() > 0) {
        EXPECT_EQ(dispatched[dispatched.size() - 1], m) << t;
      }
      EXPECT_EQ(c->assigned_queue.find(s) == s, k.turns[t].assigned_queue) << t;
      EXPECT_EQ(cmDispatch::minimumpath.locate_value(p, s) == s, k.turns[t].minimum_path) << t;
    }
    EXPECT_EQ(s->_machines_assigned, static_cast<int32_t>(k.turns.size()));
    retire(s);
    ++job;
  }
}

// The end of the parallel hold gives the machines back; the step then collects them anew.
TEST_F(Dispatch, HoldIntervalEndGivesTheMachinesBack) {
  cmMachine* m1 = exec("hold1");
  StepSpec two;
  two.min = two.max = 2;
  cmStep* s = submit("sched1.961", {two})[0];
  c->do_negotiations();
  ASSERT_EQ(c->assigned_queue.find(s), s);
  c->assigned_queue.process(s);   // the hold interval is over
  EXPECT_EQ(s->_machines_assigned, 0);
  EXPECT_EQ(m1->steps_running.getReal(), 0);
  EXPECT_EQ(s->state(), Step::IDLE);
  c->do_negotiations();
  EXPECT_EQ(s->_machines_assigned, 1);
  EXPECT_EQ(s->_run_machines[0], m1);
  EXPECT_EQ(c->assigned_queue.find(s), s);
}

// A machine leaving the server path gives back what the steps waiting for more machines hold.
TEST_F(Dispatch, DepartingMachineReleasesTheStepsHoldingIt) {
  cmMachine* m1 = exec("rel1");
  StepSpec two;
  two.min = two.max = 2;
  cmStep* s = submit("sched1.951", {two})[0];
  c->do_negotiations();
  ASSERT_EQ(s->_machines_assigned, 1);
  batch()->class_flags &= ~ClassRec::RESCAN_NEEDED;
  c->release_assigned(m1);
  EXPECT_EQ(s->_machines_assigned, 0);
  EXPECT_EQ(c->assigned_queue.find(s), nullptr);
  EXPECT_EQ(m1->steps_running.getReal(), 0);
  EXPECT_EQ(m1->get_runclass(batch())->tasks_running.getReal(), 0);
  EXPECT_NE(batch()->class_flags & ClassRec::RESCAN_NEEDED, 0u);
}

// Rebalance: a waiting step whose SYSPRIO changed is queued again by its new value; a
// pending one keeps its place.
class Rebalancing : public Dispatch {
 protected:
  void SetUp() override { start("SYSPRIO = 0 - UserQueuedJobs\n"); }
};

TEST_F(Rebalancing, WaitingStepsFollowTheirNewSysprio) {
  exec("reb1");
  cmStep* first = submit("sched1.971", {StepSpec()})[0];
  int32_t alone = first->sysprio();
  c->do_negotiations();   // the first step starts: Pending from here on
  ASSERT_EQ(first->state(), Step::PENDING);
  std::vector<cmStep*> later = submit("sched1.972", {StepSpec(), StepSpec()});
  int32_t before = later[0]->sysprio();
  c->rebalance.IntervalAction();
  EXPECT_EQ(first->sysprio(), alone);
  EXPECT_LT(later[0]->sysprio(), before);
  EXPECT_EQ(later[0]->previousSysprio(), before);
  EXPECT_EQ(later[0]->newSysprio(), later[0]->sysprio());
  EXPECT_EQ(batch()->queued.find(later[0]), later[0]);
  EXPECT_GE(cap.count_containing("Changed sysprio of step sched1.972.0 to"), 1);
  EXPECT_EQ(cap.count_containing("Changed sysprio of step sched1.971.0"), 0);
  // Nothing changed since: nothing is queued again.
  int changed = cap.count_containing("Changed sysprio of step");
  c->rebalance.IntervalAction();
  EXPECT_EQ(cap.count_containing("Changed sysprio of step"), changed);
}

}  // namespace

namespace {

// The server path in MACHPRIO order: the machine of the higher MACHPRIO is offered the step
// first, whatever the names; the load a start predicts lowers its MACHPRIO and moves it
// behind the other for the next cycle.
class MachprioOrder : public Dispatch {
 protected:
  void SetUp() override { start("MACHPRIO = 0 - LoadAvg\nNEGOTIATOR_LOADAVG_INCREMENT = 0.5\n"); }
};

TEST_F(MachprioOrder, HigherMachprioFirstAndADispatchMovesTheMachineBack) {
  cmMachine* low = exec("mpo_a", -0.2f, 2);
  low->set_load_average(0.2);
  cmMachine* high = exec("mpo_z", 0.0f, 2);
  high->set_load_average(0.0);
  BT_Path::path_t p(0, 5);
  ASSERT_EQ(c->serverpath.bt_path().locate_first(p), high);
  cmStep* first = submit("sched1.981", {StepSpec()})[0];
  c->do_negotiations();
  ASSERT_EQ(first->state(), Step::PENDING);
  EXPECT_EQ(first->_first_machine, high);
  EXPECT_FLOAT_EQ(high->machprio, -0.5f);
  EXPECT_EQ(c->serverpath.bt_path().locate_first(p), low);
  cmStep* second = submit("sched1.982", {StepSpec()})[0];
  c->do_negotiations();
  ASSERT_EQ(second->state(), Step::PENDING);
  EXPECT_EQ(second->_first_machine, low);
}

// SYSPRIO over the step variables orders the class queue the cycle walks; Rebalance queues
// a waiting step again when its value changed, so that a step of another user now comes
// first and takes the next free machine.
class SysprioOrder : public Dispatch {
 protected:
  void SetUp() override {
    start("SYSPRIO = 0 - UserRunningJobs\n");
    first_owner_ = owner_ + "_a";
    second_owner_ = owner_ + "_b";
  }
  std::string first_owner_, second_owner_;
};

TEST_F(SysprioOrder, RebalancedStepOfABusyUserFallsBehindAnotherUsersStep) {
  exec("spo1");
  StepSpec a;
  a.owner = first_owner_.c_str();
  StepSpec b;
  b.owner = second_owner_.c_str();
  std::vector<cmStep*> as = submit("sched1.991", {a, a});
  cmStep* other = submit("sched1.992", {b})[0];
  ASSERT_TRUE(as[0] && as[1] && other);
  EXPECT_EQ(batch()->queued.first(), as[0]);
  c->do_negotiations();
  ASSERT_EQ(as[0]->state(), Step::PENDING);
  ASSERT_EQ(as[1]->_user_rec->steps_running.getReal(), 1);
  // Until Rebalance runs the queue keeps the values of the queueing.
  EXPECT_EQ(batch()->queued.first(), as[1]);
  EXPECT_EQ(as[1]->sysprio(), 0);
  c->rebalance.IntervalAction();
  EXPECT_EQ(as[1]->sysprio(), -1);
  EXPECT_EQ(other->sysprio(), 0);
  EXPECT_EQ(batch()->queued.first(), other);
  exec("spo2");
  c->do_negotiations();
  EXPECT_EQ(other->state(), Step::PENDING);
  EXPECT_EQ(as[1]->state(), Step::IDLE);
}

// Class domains: the classes a machine serves share a domain; a later machine that serves a
// class of a known domain joins it, even when its other classes are numbered lower, and a
// machine whose classes are all new starts a domain of its own.
class ClassDomains : public Dispatch {
 protected:
  void SetUp() override { start("class dx0 {\n}\nclass dx1 {\n}\nclass dx2 {\n}\nclass dx3 {\n}\n"); }
  ClassRec* cls(const char* name) {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>(name));
  }
  void serves(const char* name, float prio, std::vector<const char*> classes) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->machprio = m->new_machprio = prio;
    for (const char* k : classes) m->get_runclass(cls(k));
    on_path(m);
  }
};

TEST_F(ClassDomains, MachinesJoinTheDomainOfAClassTheyShare) {
  serves("dom1", 3.0f, {"dx1", "dx2"});
  serves("dom2", 2.0f, {"dx3"});
  serves("dom3", 1.0f, {"dx0", "dx2"});
  BackfillKindOnly scheduler;
  cap.printer()->add_flags(D_CONFIG);
  scheduler.scheduler_init();
  const int32_t first = cls("dx1")->domain;
  // dom3's own class dx0 is numbered before dx1: the known domain wins all the same.
  EXPECT_EQ(cap.count_containing("For machine dom1, existing domain is 0, its domain is " + std::to_string(first)), 1);
  EXPECT_EQ(cls("dx0")->domain, first);
  EXPECT_EQ(cls("dx2")->domain, first);
  EXPECT_NE(cls("dx3")->domain, first);
  EXPECT_EQ(scheduler.number_of_domains, 2);
  EXPECT_EQ(cap.count_containing("For machine dom3, existing domain is 1, its domain is " + std::to_string(first)), 1);
  EXPECT_EQ(cap.count_containing("Number of domains is 2"), 1);
}

// Class slots: a machine runs no more steps of a class than the class's slots there, while
// the steps of another class it serves still start on it, until its starters are taken.
class ClassSlots : public Dispatch {
 protected:
  void SetUp() override { start("class quick {\n}\n"); }
  ClassRec* quick() {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>("quick"));
  }
};

TEST_F(ClassSlots, AFullClassLeavesTheMachineToAnotherClass) {
  struct Case {
    const char* machine;
    int starters, batch_slots, quick_slots;
    int batch_steps, quick_steps;
    int batch_tasks;   // tasks of each batch step on the machine
    int batch_started, quick_started;
  } cases[] = {
      {"slots1", 3, 1, 2, 3, 2, 1, 1, 2},   // batch full at one: both quick steps start
      {"slots2", 4, 2, 1, 4, 3, 1, 2, 1},   // each class at its slots, a starter left
      {"slots3", 2, 2, 2, 3, 3, 1, -1, -1}, // the starters bound the two together
      {"slots4", 3, 1, 2, 1, 1, 2, 0, 1},   // a step of two tasks does not fit one slot
  };
  int job = 900;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.machine);
    cmMachine* m = exec(k.machine, 0.0f, k.starters);
    m->get_runclass(batch())->max_count = k.batch_slots;
    m->get_runclass(quick())->max_count = k.quick_slots;
    std::vector<StepSpec> specs;
    for (int i = 0; i < k.batch_steps; ++i) {
      specs.emplace_back();
      specs.back().tasks = k.batch_tasks;
    }
    for (int i = 0; i < k.quick_steps; ++i) {
      specs.emplace_back();
      specs.back().step_class = "quick";
    }
    std::vector<cmStep*> steps = submit("sched1." + std::to_string(job++), specs);
    // One step starts on a machine per cycle; more cycles than steps leave nothing to start.
    for (size_t i = 0; i <= steps.size(); ++i) c->do_negotiations();
    int batch_started = 0, quick_started = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
      ASSERT_NE(steps[i], nullptr);
      if (steps[i]->state() != Step::PENDING) continue;
      EXPECT_EQ(steps[i]->_first_machine, m);
      ++(static_cast<int>(i) < k.batch_steps ? batch_started : quick_started);
    }
    RunClassRec* b = m->get_runclass(batch());
    RunClassRec* q = m->get_runclass(quick());
    EXPECT_EQ(b->tasks_running.getReal(), batch_started * k.batch_tasks);
    EXPECT_EQ(q->tasks_running.getReal(), quick_started);
    EXPECT_LE(b->tasks_running.getReal(), k.batch_slots);
    EXPECT_LE(q->tasks_running.getReal(), k.quick_slots);
    EXPECT_EQ(m->steps_running.getReal(), batch_started + quick_started);
    if (k.batch_started >= 0) {
      EXPECT_EQ(batch_started, k.batch_started);
      EXPECT_EQ(quick_started, k.quick_started);
    } else {
      EXPECT_EQ(batch_started + quick_started, k.starters);
    }
    for (cmStep* s : steps) retire(s);
    EXPECT_EQ(b->tasks_running.getReal(), 0);
    EXPECT_EQ(q->tasks_running.getReal(), 0);
    off_path(m);
  }
}

// With a maximum cycle delay of 0 a cycle that selected a step still asks for the next one
// (its request does not look at the delay); the requests that look at the delay start no
// pass, and a cycle that selects nothing asks for none.
class NoCycleDelay : public Dispatch {
 protected:
  void SetUp() override { start("MAX_CM_CYCLE_DELAY = 0\n"); }
};

TEST_F(NoCycleDelay, OnlyTheCyclesOwnRequestPostsTheEvent) {
  ASSERT_EQ(c->configuredMaxCycleDelay(), 0);
  exec("ncd1");
  cmStep* s = submit("sched1.995", {StepSpec()})[0];
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(cycle_requested());   // the intake's request looks at the delay
  c->do_negotiations();
  ASSERT_EQ(s->state(), Step::PENDING);
  EXPECT_TRUE(cycle_requested());
  clear_request();
  c->requestNegotiatorCycle("test requests NEGOTIATOR CYCLE\n");
  EXPECT_FALSE(cycle_requested());
  c->do_negotiations();   // the machine is busy: nothing is selected
  EXPECT_FALSE(cycle_requested());
}

}  // namespace
