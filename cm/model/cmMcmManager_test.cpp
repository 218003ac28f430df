/*
 * Exercises the per-MCM task set counts and the MCM affinity fit test on a small machine of eight
 * CPUs split into two MCMs. The accounting tests send usages through the machine's affinity object
 * and read the effect back from its MCM manager, as counts or as text. The fit tests are tables:
 * each row builds a fresh machine and request, calls check_usage once and compares the result, the
 * counts, the chosen CPUs and MCMs, and the last recorded message. Rows share no machine state,
 * but the text test swaps the global VtConfig::this_cluster and must put it back.
 */
#include "cm/model/cmMcmManager.h"

#include <gtest/gtest.h>

#include <string>

#include "config/VtCluster.h"
#include "cm/model/AffinityTestMachine.h"
#include "model/VtAdapterManager.h"
#include "model/VtMachine.h"

using namespace affinity_test;

namespace {

// Four CPUs per MCM and two per core set the limits that the expected values rest on: one MCM
// holds two task sets of 2 CPUs, one of 3, and none of 6. Changing the shape changes nearly every
// table below.
MachineShape twoMcms(bool consumable = true) {
  MachineShape s = withCpus(8);
  s.mcms = {{0, 1, 2, 3}, {4, 5, 6, 7}};
  s.cores = evenCores(8, 2);
  s.consumable = consumable;
  return s;
}

// The usage of CPUs 2-4 overlaps both MCMs and the one of CPUs 0-1 only MCM 0, so after both are
// charged the real counts are 2 and 1. A usage adds one per MCM it meets, however many of its CPUs
// lie there.
TEST(McmManager, UsageCountsOnceOnEveryMcmItTouches) {
  auto m = makeMachine(twoMcms());
  ASSERT_TRUE(m);
  cmMcmManager& mm = *m->mcmMgr();
  CpuUsage* span = new CpuUsage(bits({2, 3, 4}, 8));
  CpuUsage* first = new CpuUsage(bits({0, 1}, 8));
  // The test holds its own reference to each usage, since it goes on using them after handing them
  // to the accounting calls; the matching rel_ref calls come last.
  span->get_ref("test");
  first->get_ref("test");
  m->decreaseRealResources(span, PCoreReq());
  m->decreaseRealResources(first, PCoreReq());
  EXPECT_EQ(mm.cmmcm(0)->tasks().getReal(), 2);
  EXPECT_EQ(mm.cmmcm(1)->tasks().getReal(), 1);
  // The text lists only the MCM's own CPUs in use: 0-1 from one usage and 2-3 from the other here,
  // while MCM 1 shows just CPU 4 of the spanning usage.
  EXPECT_EQ(std::string(static_cast<string>(*mm.cmmcm(0)).c_str()), "0-3");
  EXPECT_EQ(std::string(static_cast<string>(*mm.cmmcm(1)).c_str()), "4");
  m->increaseRealResources(first, PCoreReq());
  EXPECT_EQ(mm.cmmcm(0)->tasks().getReal(), 1);
  EXPECT_EQ(mm.cmmcm(1)->tasks().getReal(), 1);
  mm.decreaseRealResources(nullptr);
  EXPECT_EQ(mm.cmmcm(0)->tasks().getReal(), 1);
  // Trial of a step: requirement, then into the current range.
  m->initializeRequirementsOnResources();
  // The requirement is 1 on MCM 0 and 0 on MCM 1. Applying it moves the virtual counts from 1 and
  // 1 to 2 and 1, and the increase call below takes the same amounts back. The requirements are
  // cleared first so that nothing from an earlier step is counted.
  m->increaseRequirementsOnResources(first, PCoreReq());
  m->decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(mm.cmmcm(0)->tasks().getVirtual(0), 2);
  EXPECT_EQ(mm.cmmcm(1)->tasks().getVirtual(0), 1);
  m->increaseVirtualResourcesByRequirements();
  EXPECT_EQ(mm.cmmcm(0)->tasks().getVirtual(0), 1);
  span->rel_ref("test");
  first->rel_ref("test");
}

// The same object prints its CPUs in use or its number of running task sets, depending on the
// cluster's SCHEDULE_BY_RESOURCES value. CPUs 0, 1 and 4 form one task set and CPU 2 another, so
// MCM 0 meets two, MCM 1 one, and core 1 only the second.
TEST(McmManager, TextShowsRunningTaskSetsWhenTheClusterSchedulesByConsumableCpus) {
  auto m = makeMachine(twoMcms());
  run(*m, bits({0, 1, 4}, 8));
  run(*m, bits({2}, 8));
  VtCluster cluster(string("vt_cluster"));
  // The global will point at a local cluster, so the old pointer is kept and restored before the
  // test ends; otherwise later tests would read a destroyed object.
  VtCluster* saved = VtConfig::this_cluster;
  VtConfig::this_cluster = &cluster;
  auto shown = [](const auto& e) { return std::string(static_cast<string>(e).c_str()); };
  EXPECT_EQ(shown(*m->mcmMgr()->cmmcm(0)), "0-2");
  cluster.set_value("SCHEDULE_BY_RESOURCES", "ConsumableMemory ConsumableCpus", 1);
  EXPECT_EQ(shown(*m->mcmMgr()->cmmcm(0)), "Tasks Running = 2");
  EXPECT_EQ(shown(*m->mcmMgr()->cmmcm(1)), "Tasks Running = 1");
  EXPECT_EQ(shown(*m->pcoreMgr()->pcore(1)), "Tasks Running = 1");
  // The lower-case spelling does not match, so the core goes back to listing its CPU in use.
  cluster.set_value("SCHEDULE_BY_RESOURCES", "consumablecpus", 2);   // compared exactly
  EXPECT_EQ(shown(*m->pcoreMgr()->pcore(1)), "2");
  VtConfig::this_cluster = saved;
}

// One row of the fit table. The fields from mem to adapter shape the request, and used names CPUs
// that a running task set occupies beforehand. In usages and mcms a bar separates task sets, and a
// plus joins the MCMs of one task set that spans them, as in 0+1.
struct McmFitCase {
  const char* what;
  bool consumable;
  std::vector<int> used;
  int mem, adp, place, cpt;
  const char* adapter;   // null: the step has no adapter request
  int needed, wanted, mode;
  int result, count_met, relaxed;
  const char* usages;
  const char* mcms;
  const char* record;
};

// Builds the whole expected 815 message, odd spacing included, because records are compared for
// equality. The number met is fixed at 0, so it suits only rows in which no task set counts as
// placed.
std::string requirement(const char* reason, int needed) {
  return std::string("815: The \" ") + reason +
         " \"  requirement of this job step cannot be satisfied by this machine. The resource "
         "requirement can be satisfied for only 0 of the " +
         std::to_string(needed) +
         " tasks requested. The SMT status for this machine is \" SMT_ENABLED \". \n";
}

TEST(McmManager, FitTable) {
  const std::string short_cpus = requirement("memory/adapter affinity", 3);
  const std::string no_adapter = requirement("memory/adapter affinity(adp)", 1);
  const std::string busy = requirement("memory/adapter affinity(cpu)", 1);
  const std::string preference =
      "814: The \" memory/adapter affinity \"  preference of this job step cannot be satisfied "
      "on this machine. The resource preference can be satisfied for only 0 of the 1 tasks "
      "requested. This job step can run on this machine because the request is a preference. "
      "The SMT status for this machine is \" SMT_ENABLED \". \n";
  // Placement is all or nothing: with 3 CPUs per task set each MCM could hold one, yet asking for
  // three reports 0 met and appends no usages. A result of 0 does not promise usages either: a
  // preference for 10 CPUs on this 8-CPU machine returns 0 with none met and an 814 record. In
  // mode 1 the rows count all the wanted task sets, even 5 of 2 CPUs each on 8 CPUs, or 3 with
  // every CPU busy, and hand back no usages.
  const McmFitCase cases[] = {
      {"fill each MCM in turn", true, {}, 2, 5, 0, 2, nullptr, 3, 3, 0, 0, 3, 0, "0-1|2-3|4-5",
       "0|0|1", ""},
      {"placement 7: one task set per MCM per visit", true, {}, 2, 5, 7, 2, nullptr, 4, 4, 0, 0, 4,
       0, "0-1|4-5|2-3|6-7", "0|1|0|1", ""},
      {"requirement short of CPUs", true, {}, 2, 5, 0, 3, nullptr, 3, 3, 0, -1, 0, 1, "", "",
       short_cpus.c_str()},
      {"memory preference relaxed: one task set across both MCMs", true, {}, 1, 5, 0, 6, nullptr,
       1, 1, 0, 0, 1, -1, "0-5", "0+1", ""},
      {"memory preference that cannot be met still runs", true, {}, 1, 5, 0, 10, nullptr, 1, 1, 0,
       0, 0, 2, "", "", preference.c_str()},
      {"adapter preference relaxed to none after the adapter passes", true, {}, 0, 4, 0, 2,
       nullptr, 2, 2, 0, 0, 2, -2, "0-1|2-3", "0|0", ""},
      {"memory option 0 never spans MCMs", true, {}, 0, 4, 0, 6, nullptr, 1, 1, 0, -2, 0, 0, "", "",
       busy.c_str()},
      {"sn_single without adapters: another fabric may serve", true, {}, 0, 3, 0, 2, "sn_single", 1,
       1, 0, 1, 0, 0, "", "", no_adapter.c_str()},
      {"other adapter without adapters", true, {}, 0, 3, 0, 2, "sn_all", 1, 1, 0, -1, 0, 0, "", "",
       no_adapter.c_str()},
      {"no free CPU", true, {0, 1, 2, 3, 4, 5, 6, 7}, 0, 5, 0, 2, nullptr, 1, 1, 0, -2, 0, 0, "", "",
       busy.c_str()},
      {"mode 1, memory affinity, CPUs not tracked", false, {}, 1, 5, 0, 2, nullptr, 1, 5, 1, 0, 5,
       0, "", "", ""},
      {"mode 1, memory affinity, CPUs tracked", true, {0, 1, 2, 3, 4, 5, 6, 7}, 1, 5, 0, 2, nullptr,
       1, 3, 1, 0, 3, 0, "", "", ""},
  };
  for (const McmFitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that the record read by rs.last() belongs to this row alone.
    ResultScope rs;
    auto m = makeMachine(twoMcms(c.consumable));
    ASSERT_TRUE(m);
    if (!c.used.empty()) {
      BitArray b(8);
      for (int x : c.used) b.set(x);
      run(*m, b);
    }
    RSetReq req;
    req._type = RSET_MCM_AFFINITY;
    req._cpus_per_task = c.cpt;
    req.mcmReq()._mem_option = c.mem;
    req.mcmReq()._adapter_option = c.adp;
    req.mcmReq()._placement_option = c.place;
    if (c.adapter) req.mcmReq().setAdpReq(c.adapter, 1);
    SimpleVector<RSetUsage*> out;
    // No row expects -7, so a count that check_usage failed to set would show up as a mismatch.
    int32_t met = -7, relaxed = -7;
    int r = m->mcmMgr()->check_usage(req.mcmReq(), c.needed, c.wanted, out, nullptr, c.mode, met,
                                     relaxed);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(met, c.count_met);
    // The relaxed count is compared only in mode 0; the 0 in the mode 1 rows is a filler.
    if (c.mode == 0) {
      EXPECT_EQ(relaxed, c.relaxed);
    }
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(mcmText(out), c.mcms);
    EXPECT_EQ(rs.last(), c.record);
    // Exactly one reference per CPU usage means the search kept none of its own; an extra one
    // would outlive the deletion below.
    for (int i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->cpuUsage()->display_ref(), 1);
    deleteRSetUsages(out);
  }
}

// A switch adapter "sn" attached to MCM mcm (-1: none) with windows of which used are taken.
VtSwitchAdapter* switch_adapter(int mcm, int windows, int used, bool ready) {
  // Returns a bare pointer that the callers hand to a machine or to an adapter manager. The
  // windows left for task sets are the total minus the used ones, so 4 with 3 used leaves room for
  // one.
  VtSwitchAdapter* sw = new VtSwitchAdapter();
  sw->setAdapterName(string("sn"));
  sw->setReady(ready);
  sw->setMcmId(mcm);
  sw->windowIds().setTotalWindows(windows);
  sw->windowIds().useWindows(used);
  return sw;
}

// An MCM affinity request of cpt CPUs per task set with one "sn_single" window each.
void adapter_request(RSetReq& req, int cpt, int mem_option, int adapter_option) {
  req._type = RSET_MCM_AFFINITY;
  req._cpus_per_task = cpt;
  req.mcmReq()._mem_option = mem_option;
  req.mcmReq()._adapter_option = adapter_option;
  req.mcmReq().setAdpReq("sn_single", 1);
}

// The MCMs' adapters serve the task sets of an adapter requirement: the switch adapters
// attached to each MCM, those of an adapter manager included, one window per task set.
TEST(McmManager, AdaptersOfTheMachineServeTheRequirement) {
  struct Adp {
    int mcm, windows, used;
    bool ready, managed;
  };
  // In the row with windows in use, MCM 0 has one window left. The first task set takes CPUs 0-1
  // there, and the second must go to MCM 1 although CPUs 2-3 are free. The last two rows return 1
  // rather than -1 because the request is for sn_single, as in the fit table.
  struct Case {
    const char* what;
    std::vector<Adp> adapters;
    int result;
    const char* usages;
    const char* mcms;
    bool refused;
  } cases[] = {
      {"adapter of MCM 0 with room for both", {{0, 4, 0, true, false}}, 0, "0-1|2-3", "0|0", false},
      {"one window on each MCM", {{0, 1, 0, true, false}, {1, 1, 0, true, false}}, 0, "0-1|4-5", "0|1", false},
      {"windows in use leave one", {{0, 4, 3, true, false}, {1, 1, 0, true, true}}, 0, "0-1|4-5", "0|1", false},
      {"adapter manager's member on MCM 1", {{1, 2, 0, true, true}}, 0, "4-5|6-7", "1|1", false},
      {"adapter not ready", {{0, 4, 0, false, false}}, 1, "", "", true},
      {"adapter of no MCM", {{-1, 4, 0, true, false}}, 1, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultScope rs;
    auto m = makeMachine(twoMcms());
    ASSERT_TRUE(m);
    VtMachine machine;
    VtAdapterManager* mgr = nullptr;
    for (const Adp& a : c.adapters) {
      VtSwitchAdapter* sw = switch_adapter(a.mcm, a.windows, a.used, a.ready);
      if (a.managed) {
        // The manager is created for the first managed adapter of a row and reused for later ones,
        // so rows without any have no manager on the machine.
        if (!mgr) machine.addAdapter(mgr = new VtAdapterManager());
        mgr->addAdapter(sw);
      } else {
        machine.addAdapter(sw);
      }
    }
    m->setMachine(&machine);
    RSetReq req;
    adapter_request(req, 2, 0, McmReq::ADP_REQ);
    SimpleVector<RSetUsage*> out;
    int32_t met = -7, relaxed = -7;
    int r = m->mcmMgr()->check_usage(req.mcmReq(), 2, 2, out, nullptr, 0, met, relaxed);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(mcmText(out), c.mcms);
    // Only the 815 prefix is tested here; the full wording is covered by the fit table.
    EXPECT_EQ(rs.last().rfind("815: ", 0) == 0, c.refused) << rs.last();
    deleteRSetUsages(out);
    // The machine is a local declared after m and so is destroyed first; detaching it keeps m from
    // holding a dangling pointer.
    m->setMachine(nullptr);
  }
}

// Preferences for memory (1) and adapter (4) together relax in their fixed order: each task
// set's CPUs and adapter windows on one MCM, then the windows pooled over MCMs while each
// task set's CPUs stay on one, then the CPUs spanning MCMs too, last without adapters.
// MCM 0 holds the only adapter; each row is decided in the pass it names.
TEST(McmManager, PreferencesRelaxInTheirFixedOrder) {
  // The second and last rows end with the same CPUs and MCMs, so only the relaxed count tells
  // their passes apart. With two windows on MCM 0, one task set fits there fully and the other
  // borrows a window, giving -1; with no windows both go without, giving -2.
  struct Case {
    const char* what;
    int windows, cpt, wanted;
    int result, relaxed;
    const char* usages;
    const char* mcms;
  } cases[] = {
      {"first pass: CPUs and windows on MCM 0", 2, 2, 2, 0, 0, "0-1|2-3", "0|0"},
      {"second pass: MCM 1's CPUs with MCM 0's window", 2, 3, 2, 0, -1, "0-2|4-6", "0|1"},
      {"third pass: CPUs across both MCMs", 1, 6, 1, 0, -1, "0-5", "0+1"},
      {"last pass: no window left", 0, 3, 2, 0, -2, "0-2|4-6", "0|1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultScope rs;
    auto m = makeMachine(twoMcms());
    ASSERT_TRUE(m);
    VtMachine machine;
    machine.addAdapter(switch_adapter(0, c.windows, 0, true));
    m->setMachine(&machine);
    RSetReq req;
    adapter_request(req, c.cpt, McmReq::MEM_PREF, McmReq::ADP_PREF);
    SimpleVector<RSetUsage*> out;
    int32_t met = -7, relaxed = -7;
    int r = m->mcmMgr()->check_usage(req.mcmReq(), c.wanted, c.wanted, out, nullptr, 0, met, relaxed);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(relaxed, c.relaxed);
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(mcmText(out), c.mcms);
    // Relaxing a preference leaves no record as long as the task sets are placed, unlike the 814
    // row of the fit table, where none was.
    EXPECT_EQ(rs.last(), "");
    deleteRSetUsages(out);
    m->setMachine(nullptr);
  }
}

}  // namespace
