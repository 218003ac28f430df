/*
 * Checks how the task-set counts of cores move with CPU usages, and which CPUs the core fit test
 * hands out, on small machines built from a MachineShape. The fit test is driven by a table: a row
 * describes the machine, the CPUs already running, the request and the expected outcome, and one
 * loop plays the rows. CPU sets are compared as text, where a bar separates task sets and 0-3 is a
 * range. Usages returned by check_usage carry a reference, so the tests give them back through
 * releaseCpuUsages.
 */
#include "cm/model/cmPCoreManager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/model/AffinityTestMachine.h"
#include "cm/model/next_combination.h"

using namespace affinity_test;

namespace {

// The first k elements are the starting combination and are written before next_combination is
// called; each later one is appended until it returns false. k must not exceed the sequence
// length, because begin() + k is read at once.
std::string walk(std::vector<char> seq, int k) {
  std::vector<char> comb(seq.begin(), seq.begin() + k);
  std::string out(comb.begin(), comb.end());
  while (next_combination(seq.begin(), seq.end(), comb.begin(), comb.end(), k))
    out += " " + std::string(comb.begin(), comb.end());
  return out;
}

TEST(NextCombination, YieldsEveryKSubsetOnceInOrder) {
  EXPECT_EQ(walk({'a', 'b', 'c', 'd'}, 2), "ab ac ad bc bd cd");
  EXPECT_EQ(walk({'a', 'b', 'c', 'd'}, 3), "abc abd acd bcd");
  EXPECT_EQ(walk({'a', 'b', 'c'}, 1), "a b c");
  // With k equal to the length there is a single combination, so the loop in walk adds nothing.
  EXPECT_EQ(walk({'a', 'b'}, 2), "ab");
}

// evenCores(8, 2) pairs the CPUs as 0-1, 2-3, 4-5 and 6-7, so a usage of CPUs 1 and 2 touches
// cores 0 and 1 and leaves core 2 at 0. Decreasing real resources shows up as a higher task-set
// count: three calls give 3. Of the three requests, the bound one alone raises affinityTasks,
// since plain has kind 0 and noncore sets _non_core.
TEST(PCoreManager, UsageChangesEachCoreItMeetsByOneAndAffinityOnlyWhenBound) {
  MachineShape shape = withCpus(8);
  shape.cores = evenCores(8, 2);
  auto m = makeMachine(shape);
  ASSERT_TRUE(m);
  cmPCoreManager& pc = *m->pcoreMgr();
  PCoreReq bound;
  bound._affinity_kind = PCoreReq::AFFINITY_CORE;
  PCoreReq plain;                      // kind 0
  PCoreReq noncore = bound;
  noncore._non_core = 1;
  CpuUsage* u = new CpuUsage(bits({1, 2}, 8));   // cores 0 and 1
  u->get_ref("test");
  pc.decreaseRealResources(u, bound);
  pc.decreaseRealResources(u, plain);
  pc.decreaseRealResources(u, noncore);
  EXPECT_EQ(pc.pcore(0)->tasks().getReal(), 3);
  EXPECT_EQ(pc.pcore(1)->tasks().getReal(), 3);
  EXPECT_EQ(pc.pcore(2)->tasks().getReal(), 0);
  EXPECT_EQ(pc.pcore(0)->affinityTasks().getReal(), 1);
  EXPECT_EQ(pc.pcore(0)->affinityTasks().getVirtual(0), 1);
  pc.increaseRealResources(u, bound);
  EXPECT_EQ(pc.pcore(1)->tasks().getReal(), 2);
  EXPECT_EQ(pc.pcore(1)->affinityTasks().getReal(), 0);
  pc.decreaseRealResources(nullptr, bound);   // nothing
  EXPECT_EQ(pc.pcore(0)->tasks().getReal(), 2);
  // A negative requirement counts as none.
  pc.initializeRequirementsOnResources();
  // From zeroed requirements this takes both cores below zero. Applied literally, a negative
  // requirement would move the running count away from 2; the expected values stay 2 and 0.
  pc.decreaseRequirementsOnResources(u, bound);
  pc.decreaseRealResourcesByRequirements();
  EXPECT_EQ(pc.pcore(0)->tasks().getReal(), 2);
  EXPECT_EQ(pc.pcore(0)->affinityTasks().getReal(), 0);
  u->rel_ref("test");
}

// The answer is -1 without a core manager and 0 with a manager that has no cores. With cores {0,
// 1, 2} and {3} it is 3, although the second core has a single CPU.
TEST(PCoreManager, SiblingCountFollowsTheFirstCore) {
  MachineShape shape = withCpus(4);
  shape.core_manager = false;
  EXPECT_EQ(makeMachine(shape)->getPCoreMgrSiblingCnt(), -1);
  shape.core_manager = true;
  EXPECT_EQ(makeMachine(shape)->getPCoreMgrSiblingCnt(), 0);
  shape.cores = {{0, 1, 2}, {3}};
  auto m = makeMachine(shape);
  EXPECT_EQ(m->getPCoreMgrSiblingCnt(), 3);
  EXPECT_EQ(m->pcore_sibling_cnt, 3);
}

// masked tells a null mask from an empty one: when false, check_usage gets nullptr; when true with
// an empty mask list, no CPU is offered at all. used holds the CPUs occupied before the request,
// and record the exact last message, empty when none is expected.
struct CoreFitCase {
  const char* what;
  int cpus, per_core, smt;
  bool consumable;
  std::vector<int> used;
  int kind, count, cpc, noncore, threads;
  std::vector<int> mask;
  bool masked;
  int needed, wanted, mode;
  int result;
  const char* usages;
  int count_met;
  const char* record;
};

// The text has to match character for character, double spaces included, because the table
// compares whole records. The defaults serve the core-affinity rows; the parallel-threads row
// passes its own code and subject.
std::string unmet(const char* reason, int met, int needed, const char* code = "796",
                  const char* what = "processor core affinity") {
  char buf[512];
  snprintf(buf, sizeof buf,
           "%s: The \" %s \"  requirement of this job step cannot be satisfied on this machine "
           "because of  the following reason : \" %s \".  The resource requirement can be "
           "satisfied for only %d of the %d tasks requested.\n",
           code, what, reason, met, needed);
  return buf;
}

TEST(PCoreManager, FitTable) {
  const std::string not_enough = unmet("not enough processor cores available on this machine", 1, 2);
  const std::string cpc_unmet = unmet("The number of cpus per core requested cannot be met", 0, 1);
  const std::string threads = unmet(
      "The number of cpus from requested Cores are not enough to bind requested Parallel Threads",
      0, 1, "791", "Parallel Threads");
  const std::string smt_unsupported = unmet("SMT is not support on this machine", 0, 1);
  // Spelled out instead of built by unmet, because one space follows the period after the reason
  // here, where unmet puts two.
  const std::string smt_off =
      "796: The \" processor core affinity \"  requirement of this job step cannot be satisfied "
      "on this machine because of  the following reason : \" SMT is not enabled on this machine "
      "\". The resource requirement can be satisfied for only 0 of the 1 tasks requested.\n";
  const std::string empty_mask =
      "815: This machine cannot meet the \" processor core affinity \" request of this step. "
      "The number of tasks meeting the requirement = 0, needed = 1 .\n";
  // In the three-core packed row, CPUs 1, 3, 5 and 7 are running, so each core has one free CPU;
  // two cores give 2 of the 3 needed, and the third brings the set to 0,2,4. In the row with too
  // few free cores, CPUs 0, 2 and 4 are running, so core 6-7 alone is whole: one of two task sets
  // fits, count_met is 1 and the usage list comes back empty.
  const CoreFitCase cases[] = {
      {"whole cores, consumable: each task set on its own pair", 8, 2, SMT_ENABLED, true, {}, 1, 2,
       0, 0, 0, {}, false, 1, 2, 0, 2, "0-3|4-7", 0, ""},
      {"whole cores, not consumable: both on the first pair", 8, 2, SMT_ENABLED, false, {}, 1, 2,
       0, 0, 0, {}, false, 1, 2, 0, 2, "0-3|0-3", 0, ""},
      {"packed CPUs: 3 CPUs on a pair of cores", 8, 2, SMT_ENABLED, true, {}, 2, 3, 0, 0, 0, {},
       false, 1, 1, 0, 1, "0-2", 0, ""},
      {"packed CPUs: no pair works, three cores do", 8, 2, SMT_ENABLED, true, {1, 3, 5, 7}, 2, 3,
       0, 0, 0, {}, false, 1, 1, 0, 1, "0,2,4", 0, ""},
      {"mode 1 without consumable CPUs: wanted, no usage", 8, 2, SMT_ENABLED, false, {}, 1, 1, 0,
       0, 0, {}, false, 1, 5, 1, 5, "", 0, ""},
      {"cpus per core above the first core's", 8, 1, SMT_ENABLED, true, {}, 2, 2, 2, 0, 0, {},
       false, 1, 1, 0, 0, "", 0, cpc_unmet.c_str()},
      {"non-core request falls back to plain CPUs", 8, 1, SMT_ENABLED, true, {}, 2, 2, 2, 1, 0, {},
       false, 1, 1, 0, 1, "0-1", 0, ""},
      {"non-core on a machine without SMT: plain CPUs when cores fall short", 6, 2,
       SMT_NOT_SUPPORT, true, {0, 2}, 1, 2, 0, 1, 0, {}, false, 1, 1, 0, 1, "1,3", 0, ""},
      {"no SMT support", 8, 2, SMT_NOT_SUPPORT, true, {}, 1, 1, 0, 0, 0, {}, false, 1, 1, 0, 0, "",
       0, smt_unsupported.c_str()},
      {"empty mask", 8, 2, SMT_ENABLED, true, {}, 1, 1, 0, 0, 0, {}, true, 1, 1, 0, 0, "", 0,
       empty_mask.c_str()},
      {"cpus per core with SMT off", 8, 2, SMT_DISABLED, true, {}, 2, 2, 1, 0, 0, {}, false, 1, 1,
       0, 0, "", 0, smt_off.c_str()},
      {"parallel threads beyond the count with SMT off", 8, 2, SMT_DISABLED, true, {}, 2, 2, 0, 0,
       4, {}, false, 1, 1, 0, 0, "", 0, threads.c_str()},
      {"parallel threads within cores x CPUs with SMT on", 8, 2, SMT_ENABLED, true, {}, 1, 2, 0, 0,
       4, {}, false, 1, 1, 0, 1, "0-3", 0, ""},
      {"too few free cores: the one placed is given back", 8, 2, SMT_ENABLED, true, {0, 2, 4}, 1,
       1, 0, 0, 0, {}, false, 2, 2, 0, 0, "", 1, not_enough.c_str()},
      {"mask limits the cores", 8, 2, SMT_ENABLED, true, {}, 1, 1, 0, 0, 0, {4, 5, 6, 7}, true, 1,
       2, 0, 2, "4-5|6-7", 0, ""},
  };
  for (const CoreFitCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResultScope rs;
    MachineShape shape = withCpus(c.cpus);
    shape.cores = evenCores(c.cpus, c.per_core);
    shape.smt = c.smt;
    shape.consumable = c.consumable;
    auto m = makeMachine(shape);
    ASSERT_TRUE(m);
    if (!c.used.empty()) {
      BitArray b(c.cpus);
      for (int x : c.used) b.set(x);
      run(*m, b);
    }
    PCoreReq req;
    req._affinity_kind = c.kind;
    req._count = c.count;
    req._cpus_per_core = c.cpc;
    req._non_core = c.noncore;
    req._parallel_threads = c.threads;
    BitArray mask(c.cpus);
    for (int x : c.mask) mask.set(x);
    SimpleVector<CpuUsage*> out;
    // Starts at 0 for each row, so a row expecting 0 also accepts a call that does not write it.
    int32_t met = 0;
    int r = m->pcoreMgr()->check_usage(req, c.needed, c.wanted, out, c.masked ? &mask : nullptr,
                                       c.mode, met);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(met, c.count_met);
    EXPECT_EQ(rs.last(), c.record);
    releaseCpuUsages(out, "test");
  }
}

// Each task set needs one core, and a core that was placed is not offered again, so three sets
// land on cores 0, 1 and 2 and core 3 keeps a count of 0.
TEST(PCoreManager, PlacedCoresCountTheirTaskSetsAndLeaveTheCandidates) {
  MachineShape shape = withCpus(8);
  shape.cores = evenCores(8, 2);
  auto m = makeMachine(shape);
  PCoreReq req;
  req._affinity_kind = PCoreReq::AFFINITY_CORE;
  req._count = 1;
  SimpleVector<CpuUsage*> out;
  int32_t met = 0;
  EXPECT_EQ(m->pcoreMgr()->check_usage(req, 1, 3, out, nullptr, 0, met), 3);
  EXPECT_EQ(text(out), "0-1|2-3|4-5");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m->pcoreMgr()->pcore(i)->tasksRunningAcc(), 1);
  EXPECT_EQ(m->pcoreMgr()->pcore(3)->tasksRunningAcc(), 0);
  releaseCpuUsages(out, "test");
  // The per-core mask takes the lowest free CPUs of each core that has enough.
  run(*m, bits({0, 5}, 8));
  // With CPUs 0 and 5 running, cores 0 and 2 have one free CPU each and drop out at two per core.
  // At one per core they give 1 and 4, beside 2 and 6 from the idle cores. Mode 1 disregards
  // running work, and zero per core yields an empty set.
  EXPECT_EQ(text(m->pcoreMgr()->getCpusPerPCoreMask(2, 0)), "2-3,6-7");
  EXPECT_EQ(text(m->pcoreMgr()->getCpusPerPCoreMask(1, 0)), "1-2,4,6");
  EXPECT_EQ(text(m->pcoreMgr()->getCpusPerPCoreMask(2, 1)), "0-7");
  EXPECT_EQ(text(m->pcoreMgr()->getCpusPerPCoreMask(0, 0)), "");
}

}  // namespace
