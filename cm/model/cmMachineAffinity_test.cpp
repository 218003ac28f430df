/*
 * Checks the machine's resource-set check and the handling of its descriptions on small machines
 * of two to eight CPUs. The first two tests are tables: each row builds a fresh machine, loads it
 * if the row names used CPUs, calls checkRSetUsage once and compares result, count, usages and
 * record. The other tests send descriptions to a machine already set up and look at which managers
 * and which accounting are in force afterwards. Log lines are caught through the process-wide
 * default printer, so a LogScope has to be alive while the call under test runs.
 */
#include "cm/model/cmMachineAffinity.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "log/Printer.h"
#include "cm/model/AffinityTestMachine.h"

using namespace affinity_test;

namespace {

// Collects the printed lines while it lives.
class LogScope {
 public:
  // The callback holds this object's address, so the scope must stay where it was built until its
  // destructor takes the capture off.
  LogScope() {
    Printer::defPrinter()->set_capture(
        [this](uint64_t, const char* line) { lines.push_back(line); });
  }
  // Clears the capture instead of restoring an earlier one, so scopes must not be nested.
  ~LogScope() { Printer::defPrinter()->set_capture(nullptr); }
  // Looks for part of a line, which lets a row leave out prefixes and line ends.
  bool has(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// One row of the table: first the machine and its load, then the request, then the arguments of
// the call, and last what is expected. The rows are filled by position, so a new field has to be
// added to each of them at the same place.
struct RSetCase {
  const char* what;
  int mtype, smt;
  bool consumable;
  std::vector<int> used;
  int rtype, kind, count, threads, cpt, mem, adp;
  const char* adapter;
  int adapter_count;
  int needed, wanted, when;
  int result, count_met;
  const char* usages;
  const char* record;
  const char* line;   // a line the check logs ("" none asked)
};

TEST(MachineAffinity, ResourceSetCheckTable) {
  // The rows keep c_str() pointers into these strings, so the strings must outlive the table. They
  // are compared whole with the record, spacing and line end included; a change of wording in the
  // check has to be made here too.
  const std::string mismatch =
      "720: This step cannot run on this machine since the step's rset request type "
      "RSET_CONSUMABLE_CPUS does not match with this machine's rset support type "
      "RSET_USER_DEFINED\n";
  const std::string task_affinity =
      "815: This machine cannot not meet the Task Affinity request of this step. The number of "
      "tasks meeting the requirement = 0, needed = 2 .\n";
  const std::string no_consumable =
      "796: The \" processor core affinity \"  requirement of this job step cannot be satisfied "
      "on this machine because of  the following reason : \" ConsumableCpus is not configured "
      "on machine m1 \".  The resource requirement can be satisfied for only 0 of the 2 tasks "
      "requested.\n";
  // This text is not stored by checkRSetUsage itself but by the fit test it calls, so its row also
  // shows that the request got as far as the MCM path.
  const std::string no_adapter =
      "815: The \" memory/adapter affinity(adp) \"  requirement of this job step cannot be "
      "satisfied by this machine. The resource requirement can be satisfied for only 0 of the 2 "
      "tasks requested. The SMT status for this machine is \" SMT_ENABLED \". \n";
  // Marks the whole machine as busy. The same load gives -2 with when 0, as no CPU is free for a
  // task set of two, and a count of 2 with when 1, where no usages are expected.
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7};
  const RSetCase cases[] = {
      {"any type on a user-defined machine", RSET_USER_DEFINED, SMT_ENABLED, true, {}, RSET_NONE,
       0, 0, 0, 2, 0, 5, nullptr, 0, 2, 2, 0, 0, INT_MAX, "", "", ""},
      {"task affinity on a consumable-CPU machine", RSET_CONSUMABLE_CPUS, SMT_ENABLED, true, {},
       RSET_CONSUMABLE_CPUS, 1, 1, 0, 2, 0, 5, nullptr, 0, 2, 2, 0, -2, 0, "",
       task_affinity.c_str(), "checking RSET resources failed"},
      {"CPU request on a user-defined machine", RSET_USER_DEFINED, SMT_ENABLED, true, {},
       RSET_CONSUMABLE_CPUS, 0, 0, 0, 2, 0, 5, nullptr, 0, 2, 2, 0, -2, 0, "", mismatch.c_str(),
       ""},
      {"CPU path", RSET_CONSUMABLE_CPUS, SMT_ENABLED, true, {}, RSET_CONSUMABLE_CPUS, 0, 0, 0, 2,
       0, 5, nullptr, 0, 2, 2, 0, 0, 2, "0-1|2-3",
       "", "finished checking RSET resources on m1, rc_usage=2, reason code=0."},
      {"CPU path short", RSET_CONSUMABLE_CPUS, SMT_ENABLED, true, all, RSET_CONSUMABLE_CPUS, 0, 0,
       0, 2, 0, 5, nullptr, 0, 2, 2, 0, -1, 0, "",
       "815: This machine cannot not meet the RSet/CPU request of this step. The number of tasks "
       "meeting the requirement = 0, needed = 2.",
       ""},
      {"any type on an MCM machine without consumable CPUs", RSET_MCM_AFFINITY, SMT_ENABLED, false,
       {}, RSET_NONE, 0, 0, 0, 2, 0, 5, nullptr, 0, 2, 2, 0, 0, INT_MAX, "", "", ""},
      {"any type with task affinity takes the core path", RSET_MCM_AFFINITY, SMT_ENABLED, true, {},
       RSET_NONE, 1, 1, 0, 0, 0, 5, nullptr, 0, 2, 2, 0, 0, 2, "0-1|2-3", "", ""},
      {"parallel threads cannot be bound", RSET_MCM_AFFINITY, SMT_DISABLED, true, {},
       RSET_MCM_AFFINITY, 0, 2, 4, 2, 2, 5, nullptr, 0, 2, 2, 0, -2, 0, "", "",
       "Machine m1 has 2 cpu required, Not enough cpus to bind 4 Parallel Threads."},
      {"task affinity without consumable CPUs", RSET_MCM_AFFINITY, SMT_ENABLED, false, {},
       RSET_MCM_AFFINITY, 1, 1, 0, 2, 2, 5, nullptr, 0, 2, 2, 0, -2, 0, "", no_consumable.c_str(),
       ""},
      {"busy machine now", RSET_MCM_AFFINITY, SMT_ENABLED, true, all, RSET_MCM_AFFINITY, 0, 0, 0,
       2, 2, 5, nullptr, 0, 2, 2, 0, -2, 0, "", "",
       "Machine m1 has only 0 cpus, needed 4, reason -2."},
      {"busy machine counted as empty with when 1", RSET_MCM_AFFINITY, SMT_ENABLED, true, all,
       RSET_MCM_AFFINITY, 0, 0, 0, 2, 2, 5, nullptr, 0, 2, 2, 1, 0, 2, "", "",
       "Machine m1 req_cpus 4 machine_total_cpus 8."},
      {"one task set fits of those needed", RSET_MCM_AFFINITY, SMT_ENABLED, true, {0, 1, 2, 3, 4, 5},
       RSET_MCM_AFFINITY, 0, 0, 0, 2, 2, 5, nullptr, 0, 2, 2, 0, -1, 0, "", "", ""},
      {"MCM path", RSET_MCM_AFFINITY, SMT_ENABLED, true, {}, RSET_MCM_AFFINITY, 0, 0, 0, 2, 2, 5,
       nullptr, 0, 2, 2, 0, 0, 2, "0-1|2-3", "", ""},
      {"adapter requirement with one adapter instance", RSET_MCM_AFFINITY, SMT_ENABLED, true, {},
       RSET_MCM_AFFINITY, 0, 0, 0, 2, 2, 3, "sn_all", 1, 2, 2, 0, -1, 0, "", no_adapter.c_str(),
       ""},
      {"more than one adapter instance turns adapter affinity off", RSET_MCM_AFFINITY,
       SMT_ENABLED, true, {}, RSET_MCM_AFFINITY, 0, 0, 0, 2, 2, 3, "sn_all", 2, 2, 2, 0, 0, 2,
       "0-1|2-3", "", ""},
  };
  for (const RSetCase& c : cases) {
    SCOPED_TRACE(c.what);
    ResultScope rs;
    LogScope log;
    // The check logs its steps under this flag; without it the rows that ask for a line would find
    // none.
    Printer::defPrinter()->add_flags(D_NEGOTIATE);
    // Eight CPUs in two MCMs of four and cores of two. Two task sets of two CPUs therefore fit
    // into the first MCM, which gives the usages 0-1 and 2-3.
    MachineShape shape = withCpus(8);
    shape.mcms = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    shape.cores = evenCores(8, 2);
    shape.rset = c.mtype;
    shape.smt = c.smt;
    shape.consumable = c.consumable;
    auto m = makeMachine(shape);
    ASSERT_TRUE(m);
    if (!c.used.empty()) {
      BitArray b(8);
      for (int x : c.used) b.set(x);
      run(*m, b);
    }
    RSetReq req;
    req._type = c.rtype;
    req._cpus_per_task = c.cpt;
    req.pcoreReq()._affinity_kind = c.kind;
    req.pcoreReq()._count = c.count;
    req.pcoreReq()._parallel_threads = c.threads;
    req.mcmReq()._mem_option = c.mem;
    req.mcmReq()._adapter_option = c.adp;
    // Left unset for rows without an adapter. With one instance of sn_all the adapter requirement
    // holds and fails the step; with two it is dropped and both task sets are placed.
    if (c.adapter) req.mcmReq().setAdpReq(c.adapter, c.adapter_count);
    SimpleVector<RSetUsage*> out;
    // The count starts at -7, a value no row expects, so a way out that forgot to set it would
    // show.
    int32_t met = -7, relaxed = 0;
    int r = m->checkRSetUsage(req, c.needed, c.wanted, out, c.when, met, relaxed);
    Printer::defPrinter()->remove_flags(D_NEGOTIATE);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(met, c.count_met);
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(rs.last(), c.record);
    if (*c.line) {
      EXPECT_TRUE(log.has(c.line)) << c.line;
    }
    // After wrapping, the RSetUsage must hold the only reference. A higher count would mean that
    // the temporary list had not given its own back.
    for (int i = 0; i < out.size(); ++i) EXPECT_EQ(out[i]->cpuUsage()->display_ref(), 1);
    deleteRSetUsages(out);
  }
}

// MCM memory affinity on two MCMs of four CPUs, consumable CPUs, no adapter request: a
// requirement keeps each task set within one MCM (a task set larger than an MCM is refused,
// never spread over both, and no refusal is reported as a placement); a preference spreads
// it when no MCM alone holds it.
TEST(MachineAffinity, RequiredMemoryAffinityKeepsEachTaskSetWithinOneMcm) {
  // The rows turn on the difference between free CPUs in total and free CPUs in one MCM. With CPUs
  // 0 and 4 in use six are free, enough for a task set of four, but each MCM has only three, so
  // the requirement is refused. Five CPUs on the idle machine fail likewise as a requirement and
  // are placed as 0-4 over both MCMs as a preference.
  struct Case {
    const char* what;
    int mem;
    int cpus_per_task, tasks;
    std::vector<int> used;
    int result, count_met;
    const char* usages;
    const char* mcms;
    const char* record;   // start of the result recorded ("" none)
  } cases[] = {
      {"required: a task set of one MCM's size", McmReq::MEM_REQ, 4, 1, {}, 0, 1, "0-3", "0", ""},
      {"required: a task set larger than an MCM", McmReq::MEM_REQ, 5, 1, {}, -2, 0, "", "",
       "815: The \" memory/adapter affinity \"  requirement"},
      {"required: the other MCM's CPUs", McmReq::MEM_REQ, 1, 4, {0, 1, 2, 3}, 0, 4, "4|5|6|7", "1|1|1|1", ""},
      {"required: both MCMs busy", McmReq::MEM_REQ, 1, 4, {0, 1, 2, 3, 4, 5, 6, 7}, -2, 0, "", "", ""},
      {"required: three free CPUs on each MCM", McmReq::MEM_REQ, 4, 1, {0, 4}, -2, 0, "", "",
       "815: The \" memory/adapter affinity \"  requirement"},
      {"preferred: spread over both MCMs", McmReq::MEM_PREF, 5, 1, {}, 0, 1, "0-4", "0+1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResultScope rs;
    auto m = makeMachine(twoMcms(8));
    ASSERT_TRUE(m);
    if (!c.used.empty()) {
      BitArray b(8);
      for (int x : c.used) b.set(x);
      run(*m, b);
    }
    RSetReq req;
    req._type = RSET_MCM_AFFINITY;
    req._cpus_per_task = c.cpus_per_task;
    req.mcmReq()._mem_option = c.mem;
    // Takes adapters out of the question, so that memory affinity alone decides the row.
    req.mcmReq()._adapter_option = McmReq::ADP_NONE;
    SimpleVector<RSetUsage*> out;
    int32_t met = -7, relaxed = 0;
    const int r = m->checkRSetUsage(req, c.tasks, c.tasks, out, 0, met, relaxed);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(met, c.count_met);
    EXPECT_EQ(text(out), c.usages);
    EXPECT_EQ(mcmText(out), c.mcms);
    // Searching backwards from position 0 can match only at the start, so a row gives just the
    // beginning of the record.
    EXPECT_EQ(rs.last().rfind(c.record, 0), 0u) << rs.last();
    deleteRSetUsages(out);
  }
}

// Descriptions a startd might send that do not hold together.
struct FaultCase {
  // Each row has one fault. The checks stop at the first one, so a second fault in a row would go
  // unseen behind it.
  const char* what;
  int cpus;
  std::vector<std::vector<int>> mcms;
  std::vector<int> mcm_ids;   // empty: 0, 1, ...
  std::vector<std::vector<int>> cores;
  int smt, rset;
  const char* fault;
};

TEST(MachineAffinity, InconsistentDescriptionIsRefusedAndTheLastGoodOneKept) {
  const FaultCase cases[] = {
      {"MCM CPU out of range", 4, {{0, 1}, {2, 3, 9}}, {}, {}, SMT_ENABLED, RSET_MCM_AFFINITY,
       "MCM 1 names CPU 9, which the machine does not have"},
      {"overlapping MCMs", 4, {{0, 1, 2}, {2, 3}}, {}, {}, SMT_ENABLED, RSET_MCM_AFFINITY,
       "MCM 1 shares CPU 2 with another"},
      {"MCM without CPUs", 4, {{0, 1, 2, 3}, {}}, {}, {}, SMT_ENABLED, RSET_MCM_AFFINITY,
       "MCM 1 has no CPU"},
      {"MCM ids out of list order", 4, {{0, 1}, {2, 3}}, {1, 0}, {}, SMT_ENABLED, RSET_MCM_AFFINITY,
       "MCM 1 is listed at position 0"},
      {"overlapping cores", 4, {}, {}, {{0, 1}, {1, 2}}, SMT_ENABLED, RSET_MCM_AFFINITY,
       "core 1 shares CPU 1 with another"},
      {"core CPU out of range", 4, {}, {}, {{0, 1}, {4, 5}}, SMT_ENABLED, RSET_MCM_AFFINITY,
       "core 1 names CPU 4"},
      {"no CPU", 0, {}, {}, {}, SMT_ENABLED, RSET_MCM_AFFINITY, "CPU count 0"},
      {"unknown SMT state", 4, {}, {}, {}, 9, RSET_MCM_AFFINITY, "SMT state 9 is not known"},
      {"unknown resource-set type", 4, {}, {}, {}, SMT_ENABLED, 12,
       "resource-set support type 12 is not known"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    MachineShape good = withCpus(8);
    good.mcms = {{0, 1, 2, 3}, {4, 5, 6, 7}};
    good.cores = evenCores(8, 2);
    auto m = makeMachine(good);
    ASSERT_TRUE(m);
    // One CPU in each MCM is taken, so that the lost accounting would show at both levels if the
    // bad description were installed.
    run(*m, bits({0, 5}, 8));
    // Kept to compare the object itself: an equal but newly built manager would not pass.
    cmCpuManager* before = m->cpuMgr();

    CpuManager* cpu = CpuManager::allocate();
    // With no CPUs this asks for the range 0 to -1 in a set of width 0, the empty set that the "no
    // CPU" row needs.
    cpu->setAvailCpus(range(0, c.cpus - 1, c.cpus));
    // The MCM and core managers are passed even when a row lists none. An empty list has nothing
    // to fault, so the rows with bad cores get past the MCM check.
    McmManager* mcm = McmManager::allocate();
    for (size_t i = 0; i < c.mcms.size(); ++i) {
      VtMcm* x = VtMcm::allocate();
      x->setMcmId(c.mcm_ids.empty() ? static_cast<int32_t>(i) : c.mcm_ids[i]);
      // Starts at the described width, yet a row may set a CPU beyond it, such as CPU 9 of four.
      // The bit has to survive, because the fault is expected to name that CPU.
      BitArray b(c.cpus);
      for (int cc : c.mcms[i]) b.set(cc);
      x->setCpus(b);
      mcm->addMcm(x);
    }
    PCoreManager* pc = PCoreManager::allocate();
    for (size_t i = 0; i < c.cores.size(); ++i) {
      VtPCore* x = VtPCore::allocate();
      x->setCoreId(static_cast<int32_t>(i));
      BitArray b(c.cpus);
      for (int cc : c.cores[i]) b.set(cc);
      x->setCpus(b);
      pc->addCore(x);
    }
    LogScope log;
    string error;
    // The call deletes cpu, mcm and pc on refusal, so the test neither uses nor frees them
    // afterwards.
    EXPECT_EQ(m->setDescription(cpu, mcm, pc, c.smt, c.rset, error), -1);
    EXPECT_NE(std::string(error.c_str()).find(c.fault), std::string::npos) << error.c_str();
    // The expected line is built from error, which ties the logged reason to the one the caller
    // gets.
    EXPECT_TRUE(log.has(std::string("Machine m1: the CPU and MCM description is refused (") +
                        error.c_str() + "); the previous one is kept."));
    // The last good description and its accounting stay in force.
    EXPECT_EQ(m->cpuMgr(), before);
    // No row describes eight CPUs, so this count can only come from the description installed
    // first.
    EXPECT_EQ(m->cpuMgr()->cpuCount(), 8);
    EXPECT_EQ(m->mcmMgr()->count(), 2);
    EXPECT_EQ(m->get_smt_state(), SMT_ENABLED);
    EXPECT_EQ(text(m->cpuMgr()->usedCpus().real()), "0,5");
    // CPU 5 lies in the second MCM, hence one task there.
    EXPECT_EQ(m->mcmMgr()->cmmcm(1)->tasks().getReal(), 1);
  }
}

TEST(MachineAffinity, DescriptionOfAnotherClassIsRefused) {
  auto m = makeMachine(withCpus(4));
  ASSERT_TRUE(m);
  // With no allocator registered, allocate() gives a plain CpuManager, on which the cast to
  // cmCpuManager fails.
  CpuManager::registerAlloc(nullptr);
  CpuManager* plain = CpuManager::allocate();
  // Registration is shared by the whole process, so it is put back at once, before the checks and
  // for the tests that follow.
  registerAffinityAllocators();
  // A valid CPU set gets the description through validateDescription, leaving its class as the
  // only reason to refuse it.
  plain->setAvailCpus(range(0, 3, 4));
  string error;
  LogScope log;
  EXPECT_EQ(m->setDescription(plain, nullptr, nullptr, SMT_ENABLED, RSET_NONE, error), -1);
  EXPECT_TRUE(log.has("not built by the central manager's allocators"));
  EXPECT_EQ(m->cpuMgr()->cpuCount(), 4);
}

// The second description is built from new objects with equal contents, so it is the comparison by
// value that has to recognise it.
TEST(MachineAffinity, TheSameDescriptionAgainKeepsItsAccounting) {
  MachineShape shape = withCpus(4);
  shape.mcms = {{0, 1}, {2, 3}};
  shape.cores = evenCores(4, 2);
  auto m = makeMachine(shape);
  ASSERT_TRUE(m);
  run(*m, bits({1, 2}, 4));
  CpuManager* cpu = CpuManager::allocate();
  cpu->setAvailCpus(range(0, 3, 4));
  McmManager* mcm = McmManager::allocate();
  for (int i = 0; i < 2; ++i) {
    VtMcm* x = VtMcm::allocate();
    x->setMcmId(i);
    // For i of 1 this gives CPUs 2 and 3 in a set four wide, the same as the second MCM of the
    // shape.
    x->setCpus(range(2 * i, 2 * i + 1, 4));
    mcm->addMcm(x);
  }
  PCoreManager* pc = PCoreManager::allocate();
  for (int i = 0; i < 2; ++i) {
    VtPCore* x = VtPCore::allocate();
    x->setCoreId(i);
    x->setCpus(range(2 * i, 2 * i + 1, 4));
    pc->addCore(x);
  }
  string error;
  cmCpuManager* before = m->cpuMgr();
  // SMT state and support type are part of the comparison; if either differed from what
  // makeMachine installed, the managers would be replaced and the pointer check below would fail.
  EXPECT_EQ(m->setDescription(cpu, mcm, pc, SMT_ENABLED, RSET_MCM_AFFINITY, error), 0);
  EXPECT_EQ(m->cpuMgr(), before);
  // CPUs 1 and 2 are still in use; a replaced manager would start with none.
  EXPECT_EQ(text(m->cpuMgr()->usedCpus().real()), "1-2");
  EXPECT_EQ(m->mcmMgr()->cmmcm(1)->tasks().getReal(), 1);
}

TEST(MachineAffinity, GoodDescriptionReplacesTheOneInForce) {
  auto m = makeMachine(withCpus(4));
  ASSERT_TRUE(m);
  MachineShape two = withCpus(2);
  two.cores = {{0, 1}};
  CpuManager* cpu = CpuManager::allocate();
  cpu->setAvailCpus(range(0, 1, 2));
  PCoreManager* pc = PCoreManager::allocate();
  VtPCore* core = VtPCore::allocate();
  core->setCpus(range(0, 1, 2));
  pc->addCore(core);
  string error;
  // The null MCM manager is a valid description, and the SMT state and support type go in together
  // with the managers.
  EXPECT_EQ(m->setDescription(cpu, nullptr, pc, SMT_ON, RSET_CONSUMABLE_CPUS, error), 0);
  EXPECT_EQ(m->cpuMgr()->cpuCount(), 2);
  // An absent manager replaces a present one as well: the pointer is set to null and not left at
  // the old object.
  EXPECT_EQ(m->mcmMgr(), nullptr);
  EXPECT_EQ(m->get_smt_state(), SMT_ON);
  EXPECT_EQ(m->get_rset_support_type(), RSET_CONSUMABLE_CPUS);
  // Read from the field directly, without calling getPCoreMgrSiblingCnt, so it shows that
  // setDescription itself brought the count up to date for the core of CPUs 0 and 1.
  EXPECT_EQ(m->pcore_sibling_cnt, 2);
}

}  // namespace
