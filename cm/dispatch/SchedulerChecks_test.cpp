// Scheduler::check_machine with its reasons, and Scheduler::get_free_machine_slots under
// its bounds.
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "cm/dispatch/SchedulerTestSupport.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/ReservationIndex.h"
#include "model/VtAdapter_Allocation.h"
#include "cm/queues/PreemptClassRec.h"
#include <climits>

namespace {

using sched_test::SchedulerFixture;

// Drives the machine, slot and resource checks through tables of cases, each of which bends one
// fresh machine out of its usable state and states the expected result and reason text. A pass
// calls start(), creates machine m1, applies the case's set function, runs the check and calls
// TearDown() by hand, so no case sees the counters of the one before. The googletest framework
// calls TearDown() once more after the body, so it has to bear a repeated call. Reasons, virtual
// spaces and the reservation index are global, which is why they are cleared or reset between
// uses. The last test exercises the reason list on its own.
class CheckMachine : public SchedulerFixture {};

// Active reservations of the test: the machine names each one holds, by reservation id.
class ActiveReservations : public ReservationIndex {
 public:
  std::map<std::string, std::string> holder;  // machine name -> reservation id
  // This override and the others that ignore their arguments give fixed answers; only
  // activeReservationHolding reads the test's data.
  cmReservation* findReservation(const string&, const char*) override { return nullptr; }
  int holdReservation(cmReservation*, const char*) override { return 1; }
  int releaseReservation(cmReservation*, const char*) override { return 0; }
  string reservationId(cmReservation*) override { return string(""); }
  int reservationState(cmReservation*) override { return 0; }
  bool reservationHoldsMachine(cmReservation*, int) override { return false; }
  // An empty string means that no active reservation holds the machine. The id found here ends up
  // in the refusal text the reservation case expects.
  string activeReservationHolding(const string& machine) override {
    auto it = holder.find(machine.c_str());
    return string(it == holder.end() ? "" : it->second.c_str());
  }
  string reservationInVirtualSpace(int) override { return string(""); }
  cmReservation* currentReservation(cmStep*) override { return nullptr; }
  bool overlapWith(cmStep*, cmReservation*, int) override { return false; }
  bool overlapWithReservation(cmStep*, int) override { return false; }
};

// One row of the check_machine table. set is a std::function and not a plain function pointer
// because the reservation case captures a local object.
struct MachineCase {
  const char* what;
  std::function<void(cmStep*, cmMachine*)> set;
  int result;
  // The complete set of reasons expected, not a sample: the loop also compares the count, so an
  // empty list states that nothing may be recorded.
  std::vector<std::string> reasons;
};

// Each row breaks one rule, apart from those that expect 0 and the one that breaks two to show
// that both reasons survive.
TEST_F(CheckMachine, EachTestRefusesWithItsReason) {
  ActiveReservations active;
  const MachineCase cases[] = {
      {"usable", [](cmStep*, cmMachine*) {}, 0, {}},
      {"no longer available",
       [](cmStep*, cmMachine* m) { m->status_flags = cmMachine::NO_LONGER_AVAILABLE; },
       -1,
       {"Machine m1 is no longer available.\n"}},
      {"used exclusively",
       [](cmStep*, cmMachine* m) { m->exclusive_use.increaseReal(1); },
       -1,
       {"Machine m1 is being used exclusively by another step.\n"}},
      {"exclusive machine running a step, shared step",
       [](cmStep*, cmMachine* m) {
         // Exclusive mode alone does not refuse the step; it takes a step already running on the
         // machine as well.
         m->runpolicy()->_machine_mode = "exclusive";
         m->steps_running.increaseReal(1);
       },
       -1,
       {"Machine m1 is running steps. It could not run more because of its exclusive mode.\n"}},
      {"shared machine running a step, shared step",
       [](cmStep*, cmMachine* m) { m->steps_running.increaseReal(1); }, 0, {}},
      {"shared machine running a step, not shared step",
       [](cmStep* s, cmMachine* m) {
         // The same running step that the row above accepts now refuses, because the step itself
         // asks for nodes that are not shared.
         m->steps_running.increaseReal(1);
         s->_sharing = 3;
       },
       -1,
       {"Machine m1 is running steps. This step asks for not shared nodes.\n"}},
      {"reservation",
       [&active](cmStep*, cmMachine* m) {
         // The raised counter makes the reservation test fail; the holder entry and the installed
         // index merely supply the name for the message.
         m->reservation_use.increaseReal(1);
         active.holder["m1"] = "cmhost.7.r";
         installReservationIndex(&active);
       },
       -1,
       {"This step cannot run on machine m1 because it would overlap with reservation cmhost.7.r\n"}},
      {"workload manager limit",
       [](cmStep*, cmMachine* m) {
         m->zorm_enabled = 1;
         // Two steps running against a limit of 2 already refuse, since the check uses >=.
         m->steps_running.increaseReal(2);
         cmDispatch::thedispatch->max_steps_running_per_machine = 2;
       },
       -1,
       {"Machine m1 has 2 steps running. Scheduling a new step would exceed the number of allowed steps 2.\n"}},
      {"running steps without the workload manager",
       [](cmStep*, cmMachine* m) {
         // Same counts and limit as the row above, but zorm_enabled is not set, so the limit does
         // not apply.
         m->steps_running.increaseReal(2);
         cmDispatch::thedispatch->max_steps_running_per_machine = 2;
       },
       0,
       {}},
      {"START false",
       [](cmStep*, cmMachine* m) { m->runpolicy()->_start_expr = "LoadAvg > 100.0"; },
       -1,
       {"The START expression of machine m1 could not be evaluated or evaluated to FALSE.\n"}},
      {"swap below image size",
       [](cmStep* s, cmMachine* m) {
         // 10 KB of swap against an image of 20 KB; without the VM_IMAGE_ALGORITHM setting the
         // message speaks of swap space alone.
         m->set_swap_space(10);
         s->stepVars().set_image_size(20);
       },
       -1,
       {"Swap space (10 KB) of m1 does not meet image_size requirement (20 KB) of Step h.1.0.\n"}},
      {"negative swap compared as it is",
       [](cmStep*, cmMachine* m) { m->set_swap_space(-5); },
       -1,
       {"Swap space (-5 KB) of m1 does not meet image_size requirement (0 KB) of Step h.1.0.\n"}},
      {"large_page M without the paging-plus-real algorithm",
       [](cmStep* s, cmMachine* m) {
         // Swap is made plentiful so that a shortage cannot be the cause: only the large_page rule
         // is left to refuse.
         m->set_swap_space(1 << 20);
         s->stepVars().set_large_page(StepVars::LARGE_PAGE_M);
       },
       -1,
       {"Step h.1.0 has specified large_page = M. Machine m1 can not be used for this step unless "
        "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n"}},
      {"no longer available and short of swap: both reasons",
       [](cmStep* s, cmMachine* m) {
         // The first failure sets the result without returning, and the memory test still runs
         // after it, hence two reasons from one call.
         m->status_flags = cmMachine::NO_LONGER_AVAILABLE;
         m->set_swap_space(10);
         s->stepVars().set_image_size(20);
       },
       -1,
       {"Machine m1 is no longer available.\n",
        "Swap space (10 KB) of m1 does not meet image_size requirement (20 KB) of Step h.1.0.\n"}},
      {"disk below the executable",
       [](cmStep* s, cmMachine* m) {
         // The disk is compared only after the other tests have passed, so nothing else may be
         // wrong with the machine in this row.
         m->set_disk(5);
         s->_exec_size = 9;
       },
       -1,
       {"\tdisk space 5 does not meet required value 9\n"}},
  };
  for (const MachineCase& k : cases) {
    start();
    cmMachine* m = machine("m1");
    // Must follow start() and machine(), which create the step and machine that the row changes,
    // and come before the check.
    k.set(s, m);
    BackfillKindOnly scheduler;
    EXPECT_EQ(scheduler.check_machine(s, m, false), k.result) << k.what;
    // reason() only confirms that a text is present; the count catches extra ones.
    EXPECT_EQ(SchedulingReasons::reasons.size(), static_cast<int>(k.reasons.size())) << k.what << ": " << reasons();
    for (const std::string& r : k.reasons) EXPECT_TRUE(reason(r)) << k.what << ": " << reasons();
    // The index points at active, a local of this test, so it is taken out again before another
    // case or a later test can reach it.
    installReservationIndex(nullptr);
    TearDown();
  }
}

TEST_F(CheckMachine, RecentRejectionAndRepeatedReasons) {
  start();
  cmMachine* m = machine("m1");
  // The entry lives on the stack and the step's list is given its address, so it must be off the
  // list before the test ends.
  RejectedStepMach rejected(nullptr, nullptr);
  rejected.machine = m;
  s->_rejected_machines.insert_last(&rejected);
  BackfillKindOnly scheduler;
  EXPECT_EQ(scheduler.check_machine(s, m, false), -1);
  EXPECT_EQ(scheduler.check_machine(s, m, false), -1);   // the same reason is not added twice
  // The ASSERT sits after the second call, so a count of 1 proves that the repeated refusal added
  // nothing.
  ASSERT_EQ(SchedulingReasons::reasons.size(), 1);
  EXPECT_TRUE(reason("\tStep h.1.0 was recently rejected by machine m1\n"));
  // Unlinks the entry while it still exists; the step would otherwise keep a pointer to a dead
  // local when the fixture is torn down.
  s->_rejected_machines.delete_first();
  rejected.machine = nullptr;
}

// Form A counts free real memory and, for large_page Y, free large pages; negative values
// count as 0.
TEST_F(CheckMachine, PagingPlusRealMemory) {
  struct Case {
    const char* what;
    int large_page;
    // Swap and image are in KB, real_mb in MB and pages in large pages of 2048 bytes, so 1 MB
    // gives 1024 KB and 8 pages give 16 KB. For N the sum is 100 + 1024 = 1124: an image of 1124
    // passes and 1125 fails. For Y it is 1140; with swap at -100 counted as 0 it is 1040, one
    // short of 1041. For M only the 16 KB count, however large the rest.
    int64_t swap, real_mb, pages, image;
    int result;
    const char* reason;
  } cases[] = {
      {"N: swap and real memory", StepVars::LARGE_PAGE_N, 100, 1, 8, 1124, 0, nullptr},
      {"N: large pages not counted", StepVars::LARGE_PAGE_N, 100, 1, 8, 1125, -1,
       "Sum of swap space (100 KB), and free real memory (1024 KB) of machine m1 is less than image_size "
       "requirement (1125 KB) of Step h.1.0.\n"},
      {"Y: large pages counted", StepVars::LARGE_PAGE_Y, 100, 1, 8, 1124 + 16, 0, nullptr},
      {"Y: short", StepVars::LARGE_PAGE_Y, -100, 1, 8, 1041, -1,
       "Sum of swap space (0 KB), free real memory (1024 KB), and free Large Page memory (16 KB) of machine m1 is "
       "less than  image_size requirement (1041 KB) of Step h.1.0.\n"},
      {"M: large pages alone", StepVars::LARGE_PAGE_M, 1 << 20, 1 << 20, 8, 17, -1,
       "Step h.1.0 has specified large_page = M. The free Large Page memory (16 KB) of machine m1 is less than the "
       "image_size requirement (17 KB) of step.\n"},
  };
  for (const Case& k : cases) {
    // The algorithm has to be in the configuration text given to start(); without it, M is refused
    // outright, as the earlier table shows.
    start("VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n");
    cmMachine* m = machine("m1");
    m->set_swap_space(k.swap);
    m->set_free_real_memory(k.real_mb);
    m->set_large_page_size(2048);
    m->set_large_page_free(k.pages);
    s->stepVars().set_large_page(k.large_page);
    s->stepVars().set_image_size(k.image);
    BackfillKindOnly scheduler;
    EXPECT_EQ(scheduler.check_machine(s, m, false), k.result) << k.what;
    // Rows that pass have a null reason, and nothing is then asserted about the texts.
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
    TearDown();
  }
}

// Adapter requirements: an unmet "sn_single" leaves the machine usable, but never over a
// requirement that makes it unusable, whichever comes last.
TEST_F(CheckMachine, AdapterRequirements) {
  // Results only; the text for an adapter that is not ready is checked after the loop.
  struct Case {
    const char* what;
    std::vector<const char*> reqs;
    int result;
  } cases[] = {
      {"served", {"ethernet"}, 0},
      {"sn_single alone unmet", {"sn_single"}, 1},
      {"missing, then sn_single unmet", {"multilink", "sn_single"}, -1},
      {"sn_single unmet, then missing", {"sn_single", "multilink"}, -1},
      {"not ready", {"sn_all"}, -1},
  };
  for (const Case& k : cases) {
    start();
    cmMachine* m = machine("m1");
    plain_adapter(m, "en0", "ethernet");
    // The last argument makes the adapter not ready. It serves "sn_all" but not "sn_single", so
    // one machine gives both kinds of failure: an adapter that exists but is not ready, and one
    // that is missing.
    switch_adapter(m, "sn1", "sn_all", 4, false);
    for (const char* r : k.reqs) adapter_req(r, strcmp(r, "ethernet") == 0 ? 1 : 0);
    BackfillKindOnly scheduler;
    EXPECT_EQ(scheduler.check_machine(s, m, false), k.result) << k.what;
    TearDown();
  }
  // Builds the not ready case once more, without the ethernet adapter, to check its text. This
  // last setup is left for googletest to tear down.
  start();
  cmMachine* m = machine("m1");
  switch_adapter(m, "sn1", "sn_all", 4, false);
  adapter_req("sn_all");
  BackfillKindOnly scheduler;
  EXPECT_EQ(scheduler.check_machine(s, m, false), -1);
  EXPECT_TRUE(reason("Machine m1 cannot be used: adapter sn1 is not ready\n")) << reasons();
}

// With adaptersOnly every other test is skipped.
TEST_F(CheckMachine, AdaptersOnly) {
  start();
  cmMachine* m = machine("m1");
  // This flag and the negative swap below would each refuse the machine in a full check, so a
  // result of 0 with no reasons shows that neither was looked at.
  m->status_flags = cmMachine::NO_LONGER_AVAILABLE;
  m->set_swap_space(-1);
  BackfillKindOnly scheduler;
  EXPECT_EQ(scheduler.check_machine(s, m, true), 0);
  EXPECT_EQ(SchedulingReasons::reasons.size(), 0);
  // The machine has no adapter at all, so the requirement is unmet, and since it is not
  // "sn_single" the result is -1 and not 1.
  adapter_req("multilink", 2);
  EXPECT_EQ(scheduler.check_machine(s, m, true), -1);
  EXPECT_TRUE(reason("Machine m1 cannot be used: cannot meet the adapter requirement.\n")) << reasons();
}

class FreeSlots : public SchedulerFixture {};

// The smallest of the bounds, and the bound that refuses with its reason.
TEST_F(FreeSlots, SmallestBoundAndItsReason) {
  struct Case {
    const char* what;
    // Receives the fixture as well as the machine because rows also change the run class, the
    // node's resource requirements and the step's adapter requirements.
    std::function<void(SchedulerFixture&, cmMachine*)> set;
    int result;
    // Refused rows use -1, since a refusal may leave slots unset or at a partial minimum.
    int slots;   // -1: not looked at
    const char* reason;
  } cases[] = {
      {"starters and class", [](SchedulerFixture& f, cmMachine* m) {
         // The class allows 2 - 0 = 2 and the starters 4 - 1 = 3, so the class bound wins.
         m->tasks_running.increaseReal(1);
         f.runclass(m)->max_count = 2;
       }, 0, 2, nullptr},
      {"starters alone", [](SchedulerFixture&, cmMachine* m) { m->tasks_running.increaseReal(1); }, 0, 3, nullptr},
      {"class initiators reserved in a future space",
       [](SchedulerFixture& f, cmMachine* m) {
         // Sets up a second space at time 100 and a range that covers both, so the virtual count
         // takes in future reservations. One real task plus one reserved in space 1 fills the 2
         // initiators, although only 1 is in use now.
         VirtualSpaces* v = virtual_spaces();
         v->_order[1] = 1;
         v->_times[1] = 100;
         v->_count = 2;
         v->setRange(0, 1);
         RunClassRec* rc = f.runclass(m);
         rc->max_count = 2;
         rc->tasks_running.increaseReal(1);
         rc->tasks_running.increaseVirtual(1, 1, 1);
       },
       -1, -1, "Machine m1 cannot be used: class initiators = 2 for class batch, 1 is in use, 2 is reserved.\n"},
      {"starters used up", [](SchedulerFixture&, cmMachine* m) { m->tasks_running.increaseReal(4); }, -1, -1,
       "Machine m1 cannot be used: MAX_STARTERS = 4, 4 is in use, 4 is reserved\n"},
      {"no run class", [](SchedulerFixture&, cmMachine* m) {
         // The record is looked up before it is removed because it must still be deleted
         // afterwards: once it is off the path, this row is the one that frees it.
         RunClassRec* rc = static_cast<RunClassRec*>(m->runclasspath.find(const_cast<char*>("batch")));
         m->runclasspath.remove(const_cast<char*>("batch"));
         delete rc;
       }, -1, -1, "Machine m1 does not support job class batch.\n"},
      {"floating resource used up", [](SchedulerFixture& f, cmMachine*) {
         // One license in the cluster and 2 needed per task give a count of 0, which refuses
         // instead of returning 0 slots.
         VtClusterResources::floatingResources().add(new VtResource(string("Licenses"), 1));
         f.node->resourceReqs().add(new VtResource(string("Licenses"), 2));
       }, -1, -1, "Machine m1 does not have enough consumable resources.\n"},
      {"floating resource", [](SchedulerFixture& f, cmMachine*) {
         // Two licenses at 1 per task allow 2 tasks, below the machine's 4 starters.
         VtClusterResources::floatingResources().add(new VtResource(string("Licenses"), 2));
         f.node->resourceReqs().add(new VtResource(string("Licenses"), 1));
       }, 0, 2, nullptr},
      {"machine resource", [](SchedulerFixture& f, cmMachine* m) {
         // 300 / 100 = 3 tasks, again below the 4 starters, this time from the machine's own
         // resources.
         m->resources().add(new VtResource(string("ConsumableMemory"), 300));
         f.node->resourceReqs().add(new VtResource(string("ConsumableMemory"), 100));
       }, 0, 3, nullptr},
      {"adapter windows", [](SchedulerFixture& f, cmMachine* m) {
         // Two free windows at one per task bind at 2.
         switch_adapter(m, "sn0", "sn_single", 2);
         f.adapter_req("sn_single", 0, 1);   // user space: one window a task
       }, 0, 2, nullptr},
      {"adapter missing", [](SchedulerFixture& f, cmMachine* m) {
         // The machine has only an ethernet adapter. check_machine answers an unmet "sn_single"
         // with 1, which lets the call go on to the adapter bound, and that returns 1 with its own
         // text.
         plain_adapter(m, "en0", "ethernet");
         f.adapter_req("sn_single", 1);
       }, 1, -1, "Machine m1 cannot be used: adapter requirement cannot be met.\n"},
      {"refused by check_machine", [](SchedulerFixture&, cmMachine* m) { m->exclusive_use.increaseReal(1); }, -2, -1,
       nullptr},
  };
  for (const auto& k : cases) {
    start();
    cmMachine* m = machine("m1");
    k.set(*this, m);
    BackfillKindOnly scheduler;
    sched_test::AllocationRef alloc(m);
    // A value that no row expects, so a success that forgot to write slots would fail the
    // comparison.
    int slots = -12345;
    EXPECT_EQ(scheduler.get_free_machine_slots(s, node, alloc.get(), slots, false), k.result) << k.what;
    if (k.slots >= 0) {
      EXPECT_EQ(slots, k.slots) << k.what;
    }
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
    // The row with a future space changes shared state; resetting it keeps the later rows at the
    // present time only.
    virtual_spaces()->reset(0);
    TearDown();
  }
}

class CheckResources : public SchedulerFixture {};

// One machine's worth of a node: starters (future spaces included), the class, adapters
// and consumable resources.
TEST_F(CheckResources, BoundsAndResults) {
  struct Case {
    const char* what;
    std::function<void(SchedulerFixture&, cmMachine*)> set;
    // Passed straight through as adaptersOnly; the row that sets it has all starters busy and
    // still expects 0.
    bool adapters_only;
    int result;
    const char* reason;
  } cases[] = {
      {"fits", [](SchedulerFixture&, cmMachine*) {}, false, 0, nullptr},
      {"a task reserved in a future space",
       [](SchedulerFixture&, cmMachine* m) {
         // The real count alone would fit, 1 + 1 <= 2. The task reserved in space 1 raises the
         // virtual count to 2, and 1 + 2 > 2 refuses, which shows that future spaces are included.
         VirtualSpaces* v = virtual_spaces();
         v->_order[1] = 1;
         v->_times[1] = 100;
         v->_count = 2;
         v->setRange(0, 1);
         m->max_starters = 2;
         m->tasks_running.increaseReal(1);
         m->tasks_running.increaseVirtual(1, 1, 1);
       },
       false, -1, "Machine m1 cannot be used: MAX_STARTERS = 2, 1 is in use, 2 is reserved, 1 is needed\n"},
      {"data staging step against its own starters",
       [](SchedulerFixture& f, cmMachine* m) {
         // All 4 ordinary starters are taken, which would refuse a normal step; a staging step is
         // compared with max_dstg_starters instead, and 1 + 0 <= 1 fits.
         f.s->stepVars().set_flags(StepVars::DSTG_IN);
         m->tasks_running.increaseReal(4);
         m->max_dstg_starters = 1;
       },
       false, 0, nullptr},
      {"data staging starters used up",
       [](SchedulerFixture& f, cmMachine* m) {
         // With 0 staging starters 1 + 0 <= 0 is false, although the ordinary starters are all
         // free.
         f.s->stepVars().set_flags(StepVars::DSTG_IN);
         m->max_dstg_starters = 0;
       },
       false, -1, nullptr},
      {"class initiators",
       [](SchedulerFixture& f, cmMachine* m) {
         // The starters have room, so the class is what refuses: 1 needed plus 1 running exceeds
         // 1.
         f.runclass(m)->max_count = 1;
         f.runclass(m)->tasks_running.increaseReal(1);
       },
       false, -1, "Machine m1 cannot be used: class initiators = 1 for class batch, 1 is in use, 1 is reserved, 1 is "
                  "needed\n"},
      {"adapters only skips the starters",
       [](SchedulerFixture&, cmMachine* m) { m->tasks_running.increaseReal(4); }, true, 0, nullptr},
      {"adapters", [](SchedulerFixture& f, cmMachine*) { f.adapter_req("sn_single", 0, 1); }, false, 1,
       "Machine m1 cannot be used: cannot meet the adapter requirement.\n"},
      {"consumable resources",
       [](SchedulerFixture& f, cmMachine* m) {
         // 10 units on the machine against 11 for the node: one unit short is enough for -1.
         m->resources().add(new VtResource(string("ConsumableMemory"), 10));
         f.node->resourceReqs().add(new VtResource(string("ConsumableMemory"), 11));
       },
       false, -1, "Machine m1 does not have enough consumable resources.\n"},
      {"refused by check_machine", [](SchedulerFixture&, cmMachine* m) { m->exclusive_use.increaseReal(1); }, false, -2,
       nullptr},
  };
  for (const auto& k : cases) {
    start();
    cmMachine* m = machine("m1");
    k.set(*this, m);
    BackfillKindOnly scheduler;
    sched_test::AllocationRef alloc(m);
    // The result tells the causes apart: -2 from check_machine, -1 from a count that does not fit,
    // 1 from adapters alone.
    EXPECT_EQ(scheduler.check_resources(s, node, alloc.get(), k.adapters_only), k.result) << k.what;
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
    virtual_spaces()->reset(0);
    TearDown();
  }
}

TEST_F(CheckResources, StartClassConstraints) {
  start();
  BackfillKindOnly scheduler;
  // Starting from 0 shows that the call writes INT_MAX itself, even for a null rule.
  int all = 0, own = 0;
  EXPECT_EQ(scheduler.getStartClassConstraints(nullptr, cls.get(), all, own), 0);
  EXPECT_EQ(all, INT_MAX);
  StartClassRec rec;
  // Each name is followed by its limit because the two lists are matched by position.
  rec.class_names.insert(string("allclasses"));
  rec.limits.insert(4);
  rec.class_names.insert(string("batch"));
  rec.limits.insert(2);
  EXPECT_EQ(scheduler.getStartClassConstraints(&rec, cls.get(), all, own), 1);
  EXPECT_EQ(all, 4);
  EXPECT_EQ(own, 2);
  // Start rules name allclasses in any case.
  StartClassRec caps;
  caps.class_names.insert(string("ALLCLASSES"));
  caps.limits.insert(3);
  EXPECT_EQ(scheduler.getStartClassConstraints(&caps, cls.get(), all, own), 1);
  EXPECT_EQ(all, 3);
  // own held 2 from the call before; INT_MAX shows that each call resets both limits before it
  // reads the rule.
  EXPECT_EQ(own, INT_MAX);
}

}  // namespace

// Reasons keep each text once, in the order first recorded, however many there are; a
// clear empties them, and a text may come again after it.
TEST(SchedulingReasonsTexts, EachTextOnceInOrder) {
  // The list is static, so texts left by earlier tests would spoil the counts below.
  SchedulingReasons::clear();
  // The second round offers the same 300 texts again; the size must stay at 300 and the order that
  // of the first round.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 300; ++i) SchedulingReasons::record(nullptr, "Machine m%d cannot be used.\n", i);
  // add() takes a finished text where record() formats one, and a duplicate is dropped through
  // either.
  SchedulingReasons::add(string("Machine m7 cannot be used.\n"));
  ASSERT_EQ(SchedulingReasons::reasons.size(), 300);
  EXPECT_STREQ(SchedulingReasons::reasons[0].c_str(), "Machine m0 cannot be used.\n");
  EXPECT_STREQ(SchedulingReasons::reasons[299].c_str(), "Machine m299 cannot be used.\n");
  EXPECT_TRUE(SchedulingReasons::contains("Machine m150 cannot be used.\n"));
  // The loop stops at m299, so m300 is the first text that was never recorded.
  EXPECT_FALSE(SchedulingReasons::contains("Machine m300 cannot be used.\n"));
  SchedulingReasons::clear();
  EXPECT_EQ(SchedulingReasons::reasons.size(), 0);
  EXPECT_FALSE(SchedulingReasons::contains("Machine m0 cannot be used.\n"));
  // This text was known before the clear; accepting it again shows that the lookup is emptied
  // along with the list.
  SchedulingReasons::add(string("Machine m0 cannot be used.\n"));
  EXPECT_EQ(SchedulingReasons::reasons.size(), 1);
  // Leaves the shared list empty for whatever test runs next.
  SchedulingReasons::clear();
}
