// The scheduler's CPU affinity test (check_rset_usage) and the places that use it: the
// affinity bound of the free slots, the affinity step of the resource check and the -6 of
// the vector map, on machines of two MCMs (CPUs 0-3 and 4-7, cores of two CPUs).
#include <climits>
#include <functional>
#include <string>

#include "cm/dispatch/SchedulerTestSupport.h"
#include "cm/model/AffinityTestMachine.h"

namespace {

using sched_test::AllocationRef;
using sched_test::SchedulerFixture;

// The step's resource-set requests of the tables.
enum class Ask { NONE, REQUIRED, PREFERRED, CORES };

void ask(cmStep* s, Ask kind, int cpus_per_task) {
  RSetReq& r = s->rsetReq();
  if (kind == Ask::NONE) return;
  if (kind == Ask::CORES) {   // any request type, each task set on cpus_per_task whole cores
    r.pcoreReq()._affinity_kind = PCoreReq::AFFINITY_CORE;
    r.pcoreReq()._count = cpus_per_task;
    return;
  }
  r._type = RSET_MCM_AFFINITY;
  r._cpus_per_task = cpus_per_task;
  // Required: each task set within one MCM, no relaxing. Preferred: memory affinity as a
  // preference, which may spread a task set over the MCMs.
  r.mcmReq()._mem_option = kind == Ask::REQUIRED ? McmReq::MEM_OTHER : McmReq::MEM_PREF;
  r.mcmReq()._adapter_option = kind == Ask::REQUIRED ? McmReq::ADP_OTHER : McmReq::ADP_NONE;
}

std::string cpus(Machine_Allocation* a) {
  std::string t;
  for (int i = 0; i < a->usageCount(); ++i) t += (i ? "|" : "") + affinity_test::text(a->usage(i)->cpuBArray());
  return t;
}

class Rset : public SchedulerFixture {
 protected:
  // A machine of the class with two MCMs of cpus / 2 CPUs each.
  cmMachine* mcmMachine(const char* name, int ncpus = 8) {
    cmMachine* m = machine(name);
    EXPECT_TRUE(affinity_test::describe(m->affinity, affinity_test::twoMcms(ncpus)));
    return m;
  }
};

// The test itself: its answer, the task sets it finds, and which CPUs the allocation gets.
TEST_F(Rset, CheckRsetUsageOnTwoMcms) {
  struct Case {
    const char* what;
    Ask kind;
    int cpus_per_task, tasks;
    std::vector<int> busy;
    VtAdapter::_can_service_when when;
    int result, slots;
    const char* kept;   // the allocation's CPUs afterwards
  } cases[] = {
      {"no request: not tested", Ask::NONE, 1, 2, {}, VtAdapter::NOW, 0, INT_MAX, ""},
      {"required, fits in MCM 0", Ask::REQUIRED, 2, 2, {}, VtAdapter::NOW, 0, 2, "0-1|2-3"},
      {"required, one task set per MCM", Ask::REQUIRED, 3, 2, {}, VtAdapter::NOW, 0, 2, "0-2|4-6"},
      {"required, around the busy CPUs", Ask::REQUIRED, 2, 2, {0, 1, 4}, VtAdapter::NOW, 0, 2, "2-3|5-6"},
      {"required, larger than an MCM", Ask::REQUIRED, 5, 1, {}, VtAdapter::NOW, -2, 0, ""},
      {"required, too few free CPUs now", Ask::REQUIRED, 2, 2, {0, 1, 2, 4, 5, 6}, VtAdapter::NOW, -1, 0, ""},
      {"required, no task set free now", Ask::REQUIRED, 2, 1, {0, 1, 2, 3, 4, 5, 6}, VtAdapter::NOW, -2, 0, ""},
      {"required, the idle machine would serve", Ask::REQUIRED, 2, 2, {0, 1, 2, 4, 5, 6}, VtAdapter::IDLE, 0, 2,
       ""},
      {"idle answers keep no CPUs", Ask::REQUIRED, 2, 2, {}, VtAdapter::IDLE, 0, 2, ""},
      {"preferred, spread over both MCMs", Ask::PREFERRED, 5, 1, {}, VtAdapter::NOW, 0, 1, "0-4"},
      {"preferred, too few free CPUs now", Ask::PREFERRED, 2, 2, {0, 1, 2, 4, 5, 6}, VtAdapter::NOW, -1, 0, ""},
      {"whole cores", Ask::CORES, 1, 2, {1}, VtAdapter::NOW, 0, 2, "2-3|4-5"},
  };
  for (const auto& k : cases) {
    start();
    cmMachine* m = mcmMachine("m1");
    for (int c : k.busy) affinity_test::run(m->affinity, affinity_test::bits({c}, 8));
    ask(s, k.kind, k.cpus_per_task);
    node->set_initiatorCount(k.tasks);
    BackfillKindOnly scheduler;
    AllocationRef alloc(m);
    int slots = -12345;
    EXPECT_EQ(scheduler.check_rset_usage(s, node, alloc.get(), k.when, slots), k.result) << k.what;
    EXPECT_EQ(slots, k.slots) << k.what;
    EXPECT_EQ(cpus(alloc.get()), k.kept) << k.what;
    // The allocation holds the only references left on what it keeps.
    for (int i = 0; i < alloc->usageCount(); ++i) EXPECT_EQ(alloc->usage(i)->display_ref(), 1) << k.what;
    TearDown();
  }
}

// The affinity bound of the free slots: a requirement that fails gives its result and the
// reason; a preference that fails gives its result, no reason and at most its count.
TEST_F(Rset, FreeSlotsAffinityBound) {
  const char* affinity = "Machine m1 cannot be used: cannot meet the affinity requirement.\n";
  struct Case {
    const char* what;
    Ask kind;
    int cpus_per_task, tasks;
    std::vector<int> busy;
    bool described;   // false: a machine without resource sets
    int result, slots;
    bool reason;
  } cases[] = {
      {"no request", Ask::NONE, 1, 1, {}, true, 0, 4, false},
      {"no request, no resource sets", Ask::NONE, 1, 1, {}, false, 0, 4, false},
      {"required, bounded by the affinity count", Ask::REQUIRED, 2, 1, {}, true, 0, 1, false},
      {"required, larger than an MCM", Ask::REQUIRED, 5, 1, {}, true, -2, 0, true},
      {"required, too few free CPUs now", Ask::REQUIRED, 2, 2, {0, 1, 2, 4, 5, 6}, true, -1, 0, true},
      {"required on a machine without resource sets", Ask::REQUIRED, 2, 1, {}, false, -2, 0, true},
      {"preferred, too few free CPUs now", Ask::PREFERRED, 2, 2, {0, 1, 2, 4, 5, 6}, true, -1, 0, false},
      {"preferred, spread over both MCMs", Ask::PREFERRED, 5, 1, {}, true, 0, 1, false},
      {"cores on a machine without resource sets", Ask::CORES, 1, 1, {}, false, -2, 0, true},
  };
  for (const auto& k : cases) {
    start();
    cmMachine* m = k.described ? mcmMachine("m1") : machine("m1");
    for (int c : k.busy) affinity_test::run(m->affinity, affinity_test::bits({c}, 8));
    ask(s, k.kind, k.cpus_per_task);
    node->set_initiatorCount(k.tasks);
    BackfillKindOnly scheduler;
    AllocationRef alloc(m);
    int slots = -12345;
    EXPECT_EQ(scheduler.get_free_machine_slots(s, node, alloc.get(), slots, false), k.result) << k.what;
    EXPECT_EQ(slots, k.slots) << k.what;
    EXPECT_EQ(reason(affinity), k.reason) << k.what << ": " << reasons();
    TearDown();
  }
}

// The affinity step of the resource check: a failed requirement ends it with the test's
// result; a failed preference goes on to the adapters and the resources.
TEST_F(Rset, CheckResourcesAffinityStep) {
  const char* affinity = "Machine m1 cannot be used: cannot meet the affinity requirement.\n";
  struct Case {
    const char* what;
    Ask kind;
    int cpus_per_task, tasks;
    std::vector<int> busy;
    bool short_of_memory;   // the machine's consumable memory does not suffice
    int result;
    bool reason;
    const char* kept;
  } cases[] = {
      {"no request", Ask::NONE, 1, 1, {}, false, 0, false, ""},
      {"required, fits: the allocation gets the CPUs", Ask::REQUIRED, 2, 2, {2}, false, 0, false, "0-1|4-5"},
      {"required, larger than an MCM", Ask::REQUIRED, 5, 1, {}, false, -2, true, ""},
      {"required, too few free CPUs now", Ask::REQUIRED, 2, 2, {0, 1, 2, 4, 5, 6}, false, -1, true, ""},
      {"preferred, failed: goes on and fits", Ask::PREFERRED, 2, 2, {0, 1, 2, 4, 5, 6}, false, 0, false, ""},
      {"preferred, failed: goes on to the resources", Ask::PREFERRED, 2, 2, {0, 1, 2, 4, 5, 6}, true, -1, false,
       ""},
  };
  for (const auto& k : cases) {
    start();
    cmMachine* m = mcmMachine("m1");
    for (int c : k.busy) affinity_test::run(m->affinity, affinity_test::bits({c}, 8));
    ask(s, k.kind, k.cpus_per_task);
    node->set_initiatorCount(k.tasks);
    if (k.short_of_memory) {
      m->resources().add(new VtResource(string("ConsumableMemory"), 10));
      node->resourceReqs().add(new VtResource(string("ConsumableMemory"), 11));
    }
    BackfillKindOnly scheduler;
    AllocationRef alloc(m);
    EXPECT_EQ(scheduler.check_resources(s, node, alloc.get(), false), k.result) << k.what;
    EXPECT_EQ(reason(affinity), k.reason) << k.what << ": " << reasons();
    EXPECT_EQ(cpus(alloc.get()), k.kept) << k.what;
    TearDown();
  }
}

// The vector map asks what each idle machine could serve: a machine that can never place
// a task set gets -6, with one summary line; the others are bounded by the affinity count.
TEST_F(Rset, VectorMapAffinityCode) {
  struct Case {
    const char* what;
    Ask kind;
    int cpus_per_task;
    int big, small, plain;   // values of the three machines
  } cases[] = {
      {"no request", Ask::NONE, 5, 4, 4, 4},
      {"required", Ask::REQUIRED, 5, 1, -6, -6},
      {"preferred", Ask::PREFERRED, 5, 1, -6, -6},
  };
  for (const auto& k : cases) {
    start();
    cmMachine* big = mcmMachine("big");
    cmMachine* small = mcmMachine("small", 4);   // two MCMs of two CPUs
    cmMachine* plain = machine("plain");         // no resource sets
    // Busy CPUs do not count: the map asks about the idle machine.
    affinity_test::run(big->affinity, affinity_test::range(0, 7, 8));
    ask(s, k.kind, k.cpus_per_task);
    BackfillKindOnly scheduler;
    scheduler.create_vector_map(s);
    EXPECT_EQ(s->_vector_map_index[big->index], k.big) << k.what;
    EXPECT_EQ(s->_vector_map_index[small->index], k.small) << k.what;
    EXPECT_EQ(s->_vector_map_index[plain->index], k.plain) << k.what;
    EXPECT_EQ(s->step_vector[0]->test(small->index) != 0, k.small > 0) << k.what;
    const std::string why = s->static_reasons.c_str();
    const bool refused = k.small == -6;
    EXPECT_EQ(why.find("Machine small cannot be used: cannot meet the affinity requirement.\n") != std::string::npos,
              refused)
        << k.what << ": " << why;
    EXPECT_EQ(why.find("2 machines cannot meet the affinity requirement.\n") != std::string::npos, refused)
        << k.what << ": " << why;
    EXPECT_EQ(why.find("Machine plain cannot be used: cannot meet"), std::string::npos) << k.what;
    TearDown();
  }
}

// What the schedulers read of a request: whether there is one to test, and whether it is
// only a preference (a failed one then refuses nothing).
TEST(RsetRequest, RequestedAndPreferenceOnly) {
  struct Case {
    int32_t type, mem, adp, kind;
    bool requested, preference;
  } cases[] = {
      {RSET_NONE, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, false, false},
      {RSET_NONE, McmReq::MEM_NONE, McmReq::ADP_NONE, PCoreReq::AFFINITY_CORE, true, false},
      {RSET_CONSUMABLE_CPUS, McmReq::MEM_NONE, McmReq::ADP_NONE, 0, true, false},
      {RSET_MCM_AFFINITY, McmReq::MEM_PREF, McmReq::ADP_NONE, 0, true, true},
      {RSET_MCM_AFFINITY, McmReq::MEM_REQ, McmReq::ADP_PREF, 0, true, true},
      {RSET_MCM_AFFINITY, McmReq::MEM_NONE, McmReq::ADP_PREF, 0, true, false},    // memory affinity off
      {RSET_MCM_AFFINITY, McmReq::MEM_PREF, McmReq::ADP_REQ, 0, true, false},     // adapters required
      {RSET_MCM_AFFINITY, McmReq::MEM_PREF, McmReq::ADP_NONE, PCoreReq::AFFINITY_CPU, true, false},   // cores
      {RSET_MCM_AFFINITY, McmReq::MEM_REQ, McmReq::ADP_NONE, 0, true, false},
      {RSET_MCM_AFFINITY, McmReq::MEM_OTHER, McmReq::ADP_OTHER, 0, true, false},
  };
  for (const auto& k : cases) {
    RSetReq r;
    r._type = k.type;
    r.mcmReq()._mem_option = k.mem;
    r.mcmReq()._adapter_option = k.adp;
    r.pcoreReq()._affinity_kind = k.kind;
    EXPECT_EQ(r.requested(), k.requested) << k.type << " " << k.mem << " " << k.adp << " " << k.kind;
    EXPECT_EQ(r.preferenceOnly(), k.preference) << k.type << " " << k.mem << " " << k.adp << " " << k.kind;
  }
}

}  // namespace
