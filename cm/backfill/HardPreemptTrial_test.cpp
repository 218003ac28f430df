// Trial scheduling with requirements on small hand-built clusters: every limit at its
// boundary (current value, requirement and the step's need against the limit), the
// machine tests, the adapters of a network type, a preempted step waiting for its
// preemptor, and that a trial changes no counter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/backfill/OrderTestSupport.h"
#include "cm/model/ReservationIndex.h"
#include "cm/reservation/ReservationMachines.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "model/VtAdapter.h"
#include "model/VtNetworkUsage.h"
#include "model/VtSwitchAdapter.h"
#include "sync/Clock.h"

namespace {

using PRT = PreemptResourcesTracker;

// An active reservation that lists the machine, seen through the reservation layer's index.
struct ActiveReservation {
  ActiveReservation(const char* id, cmMachine* m) : r(new cmReservation(id)) {
    installReservationIndex(cmReservationIndexInstance());
    r->get_ref("test");
    r->state = cmReservation::ACTIVE;
    r->reserved_nodes.insert(m->name());
    reservation_paths()->add(r, true);
  }
  ~ActiveReservation() {
    reservation_paths()->clear();
    r->rel_ref("test");
    installReservationIndex(nullptr);
  }
  cmReservation* r;
};

class Trial : public order_test::OrderFixture {
 protected:
  // The trial as the minimization runs it: requirements reset, preemptors looked up
  // first, then the test.
  bool trial(cmStep* s, PRT::_backfill_preempt_method method = PRT::TERMINATE, bool windowFlag = false) {
    PRT::initializeRequirementsOnResources(s, method);
    Hard::TrialPreemptors preemptors(s);
    return hard()->do_test_schedule_with_requirements(s, method, windowFlag, preemptors);
  }
  // A switch adapter or a plain adapter of a network type on the machine.
  VtSwitchAdapter* switchAdapter(cmMachine* m, const char* name, uint64_t network, int windows, bool ready = true) {
    auto* a = new VtSwitchAdapter();
    a->setAdapterName(name);
    a->setNetworkType("switch");
    a->setNetworkId(network);
    a->setReady(ready);
    a->windowIds().setTotalWindows(windows);
    m->addAdapter(a);
    return a;
  }
  VtAdapter* typedAdapter(cmMachine* m, const char* name, const char* type) {
    auto* a = new VtAdapter();
    a->setAdapterName(name);
    a->setNetworkType(type);
    m->addAdapter(a);
    return a;
  }
  static void usage(cmStep* s, uint64_t network, int type, int mode, int windows = 1) {
    auto* u = new VtNetworkUsage();
    u->_network_id = network;
    u->_network_type = type;
    u->_mode = mode;
    u->_windows = windows;
    u->_req_index = s->networkUsages().count();
    ContextList<VtNetworkUsage>::cursor_t cur = nullptr;
    s->networkUsages().insert_last(u, cur);
  }
};

// The records are the process's (they outlive the model): a case gives back the limits
// and counters it changed.
struct Limits {
  explicit Limits(cmStep* s)
      : s(s), user(save(s->_user_rec)), group(save(s->_group_rec)), uclass(save(s->_user_class_rec)),
        cls(save(s->_class_rec)), avail(s->_class_rec->numInitAvail), sched_max(s->_schedd_machine->max_jobs_scheduled),
        sched(s->_schedd_machine->steps_scheduled) {}
  ~Limits() {
    load(s->_user_rec, user);
    load(s->_group_rec, group);
    load(s->_user_class_rec, uclass);
    load(s->_class_rec, cls);
    s->_class_rec->numInitAvail = avail;
    s->_schedd_machine->max_jobs_scheduled = sched_max;
    s->_schedd_machine->steps_scheduled = sched;
  }
  struct Rec {
    int32_t maxjobs, max_total_tasks;
    ResourceAmount<int> steps, tasks;
  };
  template <class R>
  static Rec save(R* r) {
    return Rec{r->maxjobs, r->max_total_tasks, r->steps_running, r->cur_total_tasks};
  }
  template <class R>
  static void load(R* r, const Rec& v) {
    r->maxjobs = v.maxjobs;
    r->max_total_tasks = v.max_total_tasks;
    r->steps_running = v.steps;
    r->cur_total_tasks = v.tasks;
  }
  cmStep* s;
  Rec user, group, uclass, cls;
  ResourceAmount<int> avail;
  int32_t sched_max;
  ResourceAmount<int> sched;
};

// Each limit at its boundary. The step has 2 tasks on m1 (one node, 2 initiators) unless
// the case gives it 3; every case sets one counter's current value and requirement.
TEST_F(Trial, LimitBoundaries) {
  struct Case {
    const char* name;
    int tasks;
    std::function<void(cmStep*, cmMachine*)> set;
    bool fits;
    const char* line;   // the line of a refusal
  };
  std::unique_ptr<ActiveReservation> held;
  const std::vector<Case> cases = {
      {"user steps at its limit", 2,
       [](cmStep* s, cmMachine*) {
         s->_user_rec->maxjobs = 3;
         s->_user_rec->steps_running.increaseReal(3);
       },
       false, "UserRec::steps_running overbooked (step needs 1 req=0 virt=3 max=3)"},
      {"user steps one below", 2,
       [](cmStep* s, cmMachine*) {
         s->_user_rec->maxjobs = 4;
         s->_user_rec->steps_running.increaseReal(3);
       },
       true, nullptr},
      {"user steps: the requirement counts", 2,
       [](cmStep* s, cmMachine*) {
         s->_user_rec->maxjobs = 4;
         s->_user_rec->steps_running.increaseReal(3);
         s->_user_rec->steps_running.increaseRequirement(1);
       },
       false, "UserRec::steps_running overbooked (step needs 1 req=1 virt=3 max=4)"},
      {"user steps: -1 is no limit", 2,
       [](cmStep* s, cmMachine*) {
         s->_user_rec->maxjobs = -1;
         s->_user_rec->steps_running.increaseReal(50);
       },
       true, nullptr},
      {"group steps: 0 binds", 2, [](cmStep* s, cmMachine*) { s->_group_rec->maxjobs = 0; }, false,
       "GroupRec::steps_running overbooked (step needs 1 req=0 virt=0 max=0)"},
      {"class-user steps", 2, [](cmStep* s, cmMachine*) { s->_user_class_rec->maxjobs = 0; }, false,
       "AuxClassRec::steps_running (user) overbooked"},
      {"class steps", 2, [](cmStep* s, cmMachine*) { s->_class_rec->maxjobs = 0; }, false,
       "ClassRec::steps_running overbooked"},
      {"schedd scheduled steps", 2,
       [](cmStep* s, cmMachine*) {
         s->_schedd_machine->max_jobs_scheduled = 2;
         s->_schedd_machine->steps_scheduled.setReal(2);
       },
       false, "cmMachine::steps_scheduled overbooked (step needs 1 req=0 virt=2 max=2)"},
      {"user tasks 10, virt 6, req 2, N 2", 2,
       [](cmStep* s, cmMachine*) {
         s->_user_rec->max_total_tasks = 10;
         s->_user_rec->cur_total_tasks.increaseReal(6);
         s->_user_rec->cur_total_tasks.increaseRequirement(2);
       },
       true, nullptr},
      {"user tasks 10, virt 6, req 2, N 3", 3,
       [](cmStep* s, cmMachine*) {
         s->_user_rec->max_total_tasks = 10;
         s->_user_rec->cur_total_tasks.increaseReal(6);
         s->_user_rec->cur_total_tasks.increaseRequirement(2);
       },
       false, "UserRec::cur_total_steps overbooked (step needs 3 req=2 virt=6 max=10)"},
      {"group tasks", 2,
       [](cmStep* s, cmMachine*) {
         s->_group_rec->max_total_tasks = 1;
       },
       false, "GroupRec::cur_total_steps overbooked (step needs 2 req=0 virt=0 max=1)"},
      {"class free initiators 1 for 2 tasks", 2,
       [](cmStep* s, cmMachine*) { s->_class_rec->numInitAvail.setReal(1); }, false,
       "ClassRec::num_init_avail overbooked (step needs 2 req=0 max=1)"},
      {"class free initiators -1 is not tested", 2,
       [](cmStep* s, cmMachine*) { s->_class_rec->numInitAvail.setReal(-1); }, true, nullptr},
      {"machine off the server path", 2,
       [](cmStep*, cmMachine* m) { m->clear_flag(cmMachine::ON_SERVERPATH); }, false,
       "machine %M is not on serverpath"},
      {"not shared step on a machine running one step", 2,
       [](cmStep* s, cmMachine* m) {
         s->_sharing = Step::NOT_SHARED;
         m->steps_running.increaseReal(1);
       },
       false, "machine::exclusive overbooked (mach=%M step needs exclusive=TRUE mach needs exclusive=FALSE"},
      {"shared step beside a running one", 2, [](cmStep*, cmMachine* m) { m->steps_running.increaseReal(1); }, true,
       nullptr},
      {"machine used exclusively", 2, [](cmStep*, cmMachine* m) { m->exclusive_use.increaseRequirement(1); }, false,
       "machine::exclusive overbooked"},
      {"starters: 8 with 6 in use for 2 tasks", 2, [](cmStep*, cmMachine* m) { m->tasks_running.increaseReal(6); },
       true, nullptr},
      {"starters: 8 with 6 in use and 1 required", 2,
       [](cmStep*, cmMachine* m) {
         m->tasks_running.increaseReal(6);
         m->tasks_running.increaseRequirement(1);
       },
       false, "machine::tasks_running overbooked (mach=%M step needs 2 req=1 virt=6 max=8)"},
      {"run class count", 2,
       [this](cmStep*, cmMachine* m) { m->get_runclass(classRec("batch"))->max_count = 1; }, false,
       "mach->rcr::count overbooked (mach=%M rcr=batch step needs 2 req=0 virt=0 max=1)"},
      {"reservation on the machine", 2,
       [&held](cmStep*, cmMachine* m) {
         m->reservation_use.increaseReal(1);
         held.reset(new ActiveReservation("r1.0", m));
       },
       false, "overlap with r1.0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string mn = "trl" + std::to_string(i);
    cmStep* s = step("lb" + std::to_string(i), {{k.tasks, {{mn.c_str(), 1}}}});
    ASSERT_NE(s, nullptr);
    cmMachine* m = machine(mn.c_str());
    Limits saved(s);
    k.set(s, m);
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(0x100000 | 0x20000);
    const tracker_test::Counters before = counters(s);
    // The requirements the case set stand for what the trial's other steps claim.
    Hard::TrialPreemptors preemptors(s);
    const bool got = hard()->do_test_schedule_with_requirements(s, PRT::TERMINATE, false, preemptors);
    EXPECT_EQ(got, k.fits);
    if (k.line) {
      std::string line = k.line;
      for (size_t at; (at = line.find("%M")) != std::string::npos;) line.replace(at, 2, mn);
      EXPECT_EQ(cap.count_containing(line), 1) << line;
    }
    if (k.fits) {
      EXPECT_EQ(cap.count_containing("There is solution."), 1);
    }
    EXPECT_EQ(before, counters(s)) << "a trial changes no counter";
    cap.stop();
    held.reset();
  }
}

// A network-type usage is served when any adapter of that type answers true, whatever the
// later adapters answer; a named switch adapter that is not ready fails the step; window
// demand is counted per switch adapter.
TEST_F(Trial, Adapters) {
  cmStep* s = step("a1", {{2, {{"tra1", 1}}}});
  cmMachine* m = machine("tra1");
  // Ethernet adapters: a switch-kind one that is not ready, a plain one, another not ready.
  VtSwitchAdapter* eth = new VtSwitchAdapter();
  eth->setAdapterName("en0");
  eth->setNetworkType("ethernet");
  m->addAdapter(eth);
  typedAdapter(m, "en1", "ethernet");
  VtSwitchAdapter* down = new VtSwitchAdapter();
  down->setAdapterName("en2");
  down->setNetworkType("ethernet");
  m->addAdapter(down);
  usage(s, VtNetworkUsage::ANY_NETWORK, 1, 0);
  EXPECT_TRUE(trial(s)) << "en1 serves the usage; the last adapter's answer does not decide";

  // A named switch network: the step's 2 tasks in user space take 2 windows each.
  cmStep* u = step("a2", {{2, {{"tra2", 1}}}});
  cmMachine* m2 = machine("tra2");
  VtSwitchAdapter* sw = switchAdapter(m2, "sn0", 7, 3);
  usage(u, 7, 0, 1, 2);
  {
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(0x100000);
    EXPECT_FALSE(trial(u));
    EXPECT_EQ(cap.count_containing("mach->adapters overbooked"), 1);
  }
  sw->windowIds().setTotalWindows(4);
  EXPECT_TRUE(trial(u));
  // Held windows are not tested again.
  sw->windowIds().setTotalWindows(1);
  u->_preempted_windows = 1;
  EXPECT_TRUE(trial(u));
  u->_preempted_windows = 0;
  // Not ready: the step fails without a line.
  sw->windowIds().setTotalWindows(8);
  sw->setReady(false);
  {
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(0x100000);
    EXPECT_FALSE(trial(u));
    EXPECT_EQ(cap.count_containing("overbooked"), 0);
  }

  // No adapter of the type at all.
  cmStep* w = step("a3", {{1, {{"tra3", 1}}}});
  machine("tra3");
  usage(w, VtNetworkUsage::ANY_NETWORK, 2, 0);
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(0x100000);
  EXPECT_FALSE(trial(w));
  EXPECT_EQ(cap.count_containing("ethernet/multilink network overbooked"), 1);
}

// A preempted step whose preemptor runs waits until the range starts at or after the
// preemptor's expected end (+ its wall-clock adjustment + 5 s); a preemptor gone from the
// step index lets the test go on. The preemptor is found before the trial, with a
// reference that the trial's end gives back.
TEST_F(Trial, PreemptedStepWaitsForItsPreemptor) {
  cmStep* victim = step("v1", {{1, {{"trp1", 1}}}});
  cmStep* preemptor = step("p1", {{1, {{"trp2", 1}}}});
  preemptor->set_state(Step::RUNNING);
  preemptor->_expected_end_time = 1500;
  preemptor->_wall_clock_adjustment = 10;
  victim->set_state(Step::PREEMPTED);
  victim->_pmpt_log_by = "p1.0";
  victim->_preemptor_id = "p1.0";
  preemptor->_preempted_window_steps.insert(string("v1.0"));

  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(0x20000 | 0x100000);
  EXPECT_FALSE(trial(victim, PRT::SUSPEND, true)) << "range at 1000, end at 1515";
  EXPECT_EQ(cap.count_containing("preemptor p1.0 expect end time 1515, current virtual sapce time 1000"), 1);
  twoSpaces();
  classRec("batch")->numInitAvail.setReal(64, 1);   // V1 a copy of V0
  virtual_spaces()->setTime(1, 1515);
  virtual_spaces()->setRange(1, 1);
  EXPECT_TRUE(trial(victim, PRT::SUSPEND, true)) << "the range starts at the end";
  virtual_spaces()->setTime(1, 1514);
  EXPECT_FALSE(trial(victim, PRT::SUSPEND, true));
  virtual_spaces()->setRange(0, 0);

  preemptor->set_state(Step::HOLD);
  preemptor->_preempted_window_steps.clear();
  EXPECT_TRUE(trial(victim, PRT::SUSPEND, true)) << "a preemptor that no longer uses the windows";

  // Gone from the index: the test goes on.
  victim->_pmpt_log_by = "gone.0";
  victim->_preemptor_id = "gone.0";
  EXPECT_TRUE(trial(victim, PRT::SUSPEND, true));
}

// SUSPEND leaves the consumable resources untested; any other method tests them.
TEST_F(Trial, SuspendLeavesConsumableResourcesUntested) {
  cmStep* s = step("r1", {{2, {{"trr1", 1}}}});
  cmMachine* m = machine("trr1");
  VtResource* mem = new VtResource(string("ConsumableMemory"), 100);
  m->resources().add(mem);
  ContextList<Node>::cursor_t nc = nullptr;
  Node* n = s->nodes().list().next(nc);
  VtResource* req = new VtResource(string("ConsumableMemory"), 40);   // per task: 80 on m1
  n->resourceReqs().add(req);
  EXPECT_TRUE(trial(s));
  mem->consume(30, string("other.0"));
  vt_test::PrinterCapture cap;
  cap.printer()->add_flags(0x100000);
  EXPECT_FALSE(trial(s)) << "70 free for 80";
  EXPECT_EQ(cap.count_containing("mach->vtres overbooked"), 1);
  EXPECT_TRUE(trial(s, PRT::SUSPEND));
}

// The trial's requirements: a step's needs added, the same step no longer fits.
TEST_F(Trial, RequirementsOfTheTrialCount) {
  cmStep* a = step("k1", {{2, {{"trk1", 1}}}});
  ASSERT_NE(a, nullptr);
  Limits saved(a);
  a->_user_rec->max_total_tasks = 3;
  Hard::TrialPreemptors none(a);
  PRT::initializeRequirementsOnResources(a, PRT::TERMINATE);
  EXPECT_TRUE(hard()->test_schedule_with_requirements(a, PRT::TERMINATE, none)) << "2 of 3";
  PRT::increaseRequirementsOnResourcesBy(a, PRT::TERMINATE);
  EXPECT_FALSE(hard()->test_schedule_with_requirements(a, PRT::TERMINATE, none)) << "2 more than 1 left";
}

}  // namespace
