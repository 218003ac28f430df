// The checks against the cluster as a whole: job limits, task limits and the floating
// resources, and the inventory listings.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cm/dispatch/SchedulerTestSupport.h"
#include "model/StepScheduleResult.h"
#include "cm/queues/Orderings.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/UserRec.h"

namespace {

using sched_test::SchedulerFixture;

// Builds a small cluster in which one step has a user, a group, a class-user record and a schedd
// machine, then checks what the schedulers decide about that step. The table tests share one path:
// records() sets everything up, the row's set function changes the few counts it is about, a
// scheduler is called, and its answer, query bits or texts are compared. Each row ends with its
// own TearDown(), so the next one starts from new records. The inventory test uses only the base
// fixture's cluster and reads the captured log instead.
class GlobalChecks : public SchedulerFixture {
 public:
  // Has to run before a row's set function, which reaches straight into the step, the class and
  // these records. The user and group stanzas carry the same names that the create calls ask for,
  // and a test's own config text is appended after them.
  void records(const std::string& config = "") {
    start("user alice {\n}\ngroup staff {\n}\n" + config);
    user.reset(UserRec::create("alice"));
    group.reset(GroupRec::create("staff"));
    ASSERT_TRUE(user && group);
    uclass = std::make_unique<AuxClassRec>(cls.get(), step_compare);
    s->_user_rec = user.get();
    s->_group_rec = group.get();
    s->_user_class_rec = uclass.get();
    schedd = machine("sd");
    // With -1 the schedd sets no job limit, so the rows about the other limits are not refused
    // here first.
    schedd->max_jobs_scheduled = -1;
    s->_schedd_machine = schedd;
    // The step now points at this machine, so a reference is taken in the step's name.
    schedd->get_ref("step");
    // Ten machines and ten initiators are more than the step's largest request of 8, so the class
    // counts bound nothing until a row lowers them.
    cls->numMachAvail.setReal(10);
    cls->numInitAvail.setReal(10);
  }
  // Runs after every table row and once more from gtest at the end of the test, so it must stand
  // being called twice: the step is tested for null, and resetting an empty unique_ptr does
  // nothing.
  void TearDown() override {
    // The step holds plain pointers to records this fixture owns. They are cleared while the step
    // still exists, before the base class takes the cluster down and the records are freed.
    if (s) {
      s->_user_rec = nullptr;
      s->_group_rec = nullptr;
      s->_user_class_rec = nullptr;
    }
    SchedulerFixture::TearDown();
    uclass.reset();
    user.reset();
    group.reset();
  }
  std::unique_ptr<UserRec> user;
  std::unique_ptr<GroupRec> group;
  std::unique_ptr<AuxClassRec> uclass;
  cmMachine* schedd = nullptr;
};

// The first job limit reached refuses with its text and its query bit alone.
TEST_F(GlobalChecks, JobLimits) {
  // One row: the scheduler to build, the change to the fresh cluster, and the expected return
  // value, query bits and reason. A null reason means that no text at all may be recorded.
  struct Case {
    const char* what;
    int kind;
    std::function<void(GlobalChecks&)> set;
    int result;
    uint32_t bits;
    const char* reason;
  } cases[] = {
      {"within every limit, backfill", Scheduler::BACKFILL, [](GlobalChecks&) {}, 0, 0, nullptr},
      {"no wall clock limit", Scheduler::BACKFILL,
       [](GlobalChecks& f) {
         f.s->stepVars().set_wallClock(-1, -1);
         // The user limit is broken as well, to show that the missing wall clock limit is found
         // first: neither the user's text nor its bit appears.
         f.user->maxjobs = 0;
       },
       -1, 0, "Step is not scheduled because wall_clock_limit is not specified.\n"},
      {"schedd", Scheduler::BACKFILL,
       [](GlobalChecks& f) {
         f.schedd->max_jobs_scheduled = 1;
         // One scheduled step reaches a limit of 1, so a limit refuses when the count equals it,
         // not only above it. The user limit of 0 would refuse too, but the schedd is tested
         // earlier.
         f.schedd->steps_scheduled.increaseReal(1);
         f.user->maxjobs = 0;
       },
       -1, cmStep::Q_SCHEDD_JOBS, "max_jobs_scheduled=1 is exceeded on Schedd machine sd: 1 is running, 1 is reserved.\n"},
      {"user", Scheduler::BACKFILL,
       [](GlobalChecks& f) {
         f.user->maxjobs = 2;
         // This one call makes both figures of the expected text, running and reserved, read 2.
         f.user->steps_running.increaseReal(2);
         f.s->query_flags = cmStep::Q_GROUP_JOBS;   // an earlier decision's bit goes
       },
       -1, cmStep::Q_USER_JOBS, "maxjobs=2 is exceeded for user alice: 2 is running, 2 is reserved.\n"},
      {"group at 0", Scheduler::BACKFILL, [](GlobalChecks& f) { f.group->maxjobs = 0; }, -1, cmStep::Q_GROUP_JOBS,
       "maxjobs=0 is exceeded for group staff: 0 is running, 0 is reserved.\n"},
      {"class-user, backfill", Scheduler::BACKFILL, [](GlobalChecks& f) { f.uclass->maxjobs = 0; }, -1,
       cmStep::Q_UCLASS_JOBS, "maxjobs=0 is exceeded for class-user batch-alice: 0 is running, 0 is reserved.\n"},
      {"class-user, default scheduler", Scheduler::HOLD_AND_DEFER, [](GlobalChecks& f) { f.uclass->maxjobs = 0; }, 0,
       0, nullptr},
      {"class", Scheduler::BACKFILL,
       [](GlobalChecks& f) {
         f.cls->maxjobs = 1;
         f.cls->steps_running.increaseReal(1);
       },
       -1, cmStep::Q_CLASS_JOBS, "maxjobs=1 is exceeded for class batch: 1 is running, 1 is reserved.\n"},
      {"default scheduler clears the bits", Scheduler::HOLD_AND_DEFER,
       [](GlobalChecks& f) { f.s->query_flags = cmStep::Q_USER_JOBS | 0x1; }, 0, 0x1, nullptr},
  };
  // set changes counts and limits in place, so every row needs a cluster of its own.
  for (const Case& k : cases) {
    records();
    k.set(*this);
    // The cast gives both arms of the conditional a common pointer type.
    std::unique_ptr<Scheduler> scheduler(k.kind == Scheduler::BACKFILL ? static_cast<Scheduler*>(new BackfillKindOnly())
                                                                        : new HoldandDefer());
    EXPECT_EQ(scheduler->check_global_quotas(s), k.result) << k.what;
    EXPECT_EQ(s->query_flags, k.bits) << k.what;
    // The reasons are a static list, so the exact count holds only when a row begins with it
    // empty. One entry proves that checking stopped at the first limit reached.
    EXPECT_EQ(SchedulingReasons::reasons.size(), k.reason ? 1 : 0) << k.what << ": " << reasons();
    if (k.reason) {
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
    TearDown();
  }
}

// Task limits bypass a step that would exceed them and bound the tasks of every solution;
// a limit below 0 does neither.
TEST_F(GlobalChecks, TaskLimitsAndFloatingResources) {
  // One row: bypass is the expected answer and max_tasks the bound handed back, which is checked
  // even when the step is not bypassed.
  struct Case {
    const char* what;
    int kind;
    std::function<void(GlobalChecks&)> set;
    bool bypass;
    int max_tasks;
    uint32_t bits;
    const char* reason;
  } cases[] = {
      {"no limits", Scheduler::BACKFILL, [](GlobalChecks&) {}, false, 8, 0, nullptr},
      {"user tasks", Scheduler::BACKFILL,
       [](GlobalChecks& f) {
         f.user->max_total_tasks = 10;
         // Of 10 tasks 8 are in use, which leaves 2. The step needs at least 4, so it is bypassed
         // and the bound is 2. The next row shows the default scheduler giving the same answer and
         // text without setting the query bit.
         f.user->cur_total_tasks.increaseReal(8);
       },
       true, 2, cmStep::Q_USER_TASKS, "max_total_tasks(10) exceeded for user alice. 8 in use, 4 needed for this step.\n"},
      {"user tasks, default scheduler", Scheduler::HOLD_AND_DEFER,
       [](GlobalChecks& f) {
         f.user->max_total_tasks = 10;
         f.user->cur_total_tasks.increaseReal(8);
       },
       true, 2, 0, "max_total_tasks(10) exceeded for user alice. 8 in use, 4 needed for this step.\n"},
      {"group tasks bound only", Scheduler::BACKFILL, [](GlobalChecks& f) { f.group->max_total_tasks = 5; }, false, 5,
       0, nullptr},
      {"class initiators", Scheduler::BACKFILL, [](GlobalChecks& f) { f.cls->numInitAvail.setReal(3); }, true, 3, 0,
       "Not enough class initiators to start step h.1.0, initiators available = 3, initiators needed = 4\n"},
      {"class machines", Scheduler::BACKFILL, [](GlobalChecks& f) { f.cls->numMachAvail.setReal(2); }, true, 8, 0,
       "Not enough machines to start step h.1.0, available = 2, needed = 4\n"},
      {"floating resources", Scheduler::BACKFILL,
       [](GlobalChecks& f) {
         // Three licences at one per task allow 3 tasks, one short of the 4 needed.
         VtClusterResources::floatingResources().add(new VtResource(string("Licenses"), 3));
         f.node->resourceReqs().add(new VtResource(string("Licenses"), 1));
       },
       true, 3, 0, "Floating resources allow 3 tasks now, 4 needed for this step.\n"},
  };
  for (const Case& k : cases) {
    records();
    // At least 4 and at most 8 instances. A limit that leaves 5 only lowers the bound, one that
    // leaves 3 bypasses the step, and with no limit the bound stays at 8.
    node->set_instances(4, 8);
    k.set(*this);
    std::unique_ptr<Scheduler> scheduler(k.kind == Scheduler::BACKFILL ? static_cast<Scheduler*>(new BackfillKindOnly())
                                                                        : new HoldandDefer());
    // No row expects -1, so a call that left the task bound unwritten would fail the comparison.
    int max_nodes = -1, max_tasks = -1;
    EXPECT_EQ(scheduler->globalResource_check(s, max_nodes, max_tasks), k.bypass) << k.what;
    EXPECT_EQ(max_tasks, k.max_tasks) << k.what;
    EXPECT_EQ(s->query_flags, k.bits) << k.what;
    if (k.reason) {
      // Only the presence of the text is checked, because a bypass also adds a closing summary of
      // the possible nodes and tasks.
      EXPECT_TRUE(reason(k.reason)) << k.what << ": " << reasons();
    }
    TearDown();
  }
}

// A refusal's texts in the decision's result and in the reasons, in the order made.
TEST_F(GlobalChecks, RefusalTextsOfTheResultAndTheReasons) {
  // The two lists differ on purpose: the class refusals go to both, with different wording for the
  // machines, while the user refusals and the summary go to the reasons alone.
  struct Case {
    const char* what;
    std::function<void(GlobalChecks&)> set;
    std::vector<std::string> result;
    std::vector<std::string> reasons;
  } cases[] = {
      {"class machines and initiators",
       [](GlobalChecks& f) {
         // Both counts are too low and both texts are expected, so the first class refusal does
         // not end the checks.
         f.cls->numMachAvail.setReal(2);
         f.cls->numInitAvail.setReal(3);
       },
       {"Not enough machines to start step h.1.0, machines with available class initiators = 2, needed = 4\n",
        "Not enough class initiators to start step h.1.0, initiators available = 3, initiators needed = 4\n"},
       {"Not enough machines to start step h.1.0, available = 2, needed = 4\n",
        "Not enough class initiators to start step h.1.0, initiators available = 3, initiators needed = 4\n",
        "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = 2, max "
        "possible tasks = 3\n"}},
      {"user tasks",
       [](GlobalChecks& f) {
         f.user->max_total_tasks = 10;
         f.user->cur_total_tasks.increaseReal(8);
       },
       {},
       {"max_total_tasks(10) exceeded for user alice. 8 in use, 4 needed for this step.\n",
        "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = 8, max "
        "possible tasks = 2\n"}},
      {"user jobs", [](GlobalChecks& f) { f.user->maxjobs = 0; }, {},
       {"maxjobs=0 is exceeded for user alice: 0 is running, 0 is reserved.\n",
        "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = 0, max "
        "possible tasks = 0\n"}},
  };
  for (const Case& k : cases) {
    records();
    node->set_instances(4, 8);
    k.set(*this);
    StepScheduleResult result;
    // The scheduler reports to whichever result is current. This one lives on the stack, so it is
    // taken out again before the row ends; otherwise a later decision would write to a dead
    // object.
    StepScheduleResult::setCurrent(&result);
    BackfillKindOnly scheduler;
    int max_nodes = -1, max_tasks = -1;
    EXPECT_TRUE(scheduler.globalResource_check(s, max_nodes, max_tasks)) << k.what;
    StepScheduleResult::setCurrent(nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < result.count(); ++i) {
      EXPECT_EQ(result.result(i).code, 714) << k.what;
      got.emplace_back(result.result(i).message.c_str());
    }
    EXPECT_EQ(got, k.result) << k.what;
    got.clear();
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) got.emplace_back(SchedulingReasons::reasons[i].c_str());
    EXPECT_EQ(got, k.reasons) << k.what;
    TearDown();
  }
}

// The class refusals name the whole step id and the counts whatever the id's length: the
// texts on both sides of the short texts' buffer (each of the three crosses it at its own
// length), a long one, and counts below zero.
TEST_F(GlobalChecks, ClassRefusalTextsOfAnyLength) {
  std::vector<size_t> lengths{1, 1000};
  // Steps of one character make sure the exact boundary of each text is hit. With the two lengths
  // above that gives 43 ids, each run with both machine counts.
  for (size_t n = 160; n <= 200; ++n) lengths.push_back(n);
  for (size_t n : lengths) {
    // The count -7 checks the sign and also makes the text one character longer than 2 does.
    for (int machines : {2, -7}) {
      records();
      node->set_instances(4, 8);
      const std::string id = "h." + std::string(n, 'x') + ".0";
      s->set_id(id.c_str());
      cls->numMachAvail.setReal(machines);
      cls->numInitAvail.setReal(3);
      StepScheduleResult result;
      StepScheduleResult::setCurrent(&result);
      BackfillKindOnly scheduler;
      int max_nodes = -1, max_tasks = -1;
      EXPECT_TRUE(scheduler.globalResource_check(s, max_nodes, max_tasks)) << n;
      StepScheduleResult::setCurrent(nullptr);
      const std::string m = std::to_string(machines);
      const std::string initiators = "Not enough class initiators to start step " + id +
                                     ", initiators available = 3, initiators needed = 4\n";
      const std::vector<std::string> results{
          "Not enough machines to start step " + id +
              ", machines with available class initiators = " + m + ", needed = 4\n",
          initiators};
      const std::vector<std::string> reasons{
          "Not enough machines to start step " + id + ", available = " + m + ", needed = 4\n",
          initiators};
      std::vector<std::string> got;
      for (int i = 0; i < result.count(); ++i) got.emplace_back(result.result(i).message.c_str());
      EXPECT_EQ(got, results) << n;
      got.clear();
      // Stops after two entries because the third is the summary, which the test before this one
      // compares.
      for (int i = 0; i < SchedulingReasons::reasons.size() && i < 2; ++i)
        got.emplace_back(SchedulingReasons::reasons[i].c_str());
      EXPECT_EQ(got, reasons) << n;
      TearDown();
    }
  }
}

// With exactly 4 instances asked for, a user limit of 3 is the smallest bound and becomes the
// answer. A class limit of 0 jobs then brings it to 0, although the user limit is unchanged. The
// texts are searched for, not compared whole, since the step's static reasons may hold others.
TEST_F(GlobalChecks, MostTasksOnTheCluster) {
  records();
  node->set_instances(4, 4);
  user->max_total_tasks = 3;
  group->max_total_tasks = -1;
  BackfillKindOnly scheduler;
  EXPECT_EQ(scheduler.getMaxTasksPossibleOnCluster(s), 3);
  EXPECT_TRUE(strstr(s->static_reasons.c_str(), "max_total_tasks = 3 for user alice\n")) << s->static_reasons.c_str();
  cls->maxjobs = 0;
  EXPECT_EQ(scheduler.getMaxTasksPossibleOnCluster(s), 0);
  EXPECT_TRUE(strstr(s->static_reasons.c_str(), "maxjob = 0 for class batch\n")) << s->static_reasons.c_str();
}

// The consumable inventories name what is scheduled by and what is used.
TEST_F(GlobalChecks, Inventories) {
  // Written in lower case while the resource is called Licenses, so the test also covers matching
  // without regard to case.
  start("SCHEDULE_BY_RESOURCES = licenses\n");
  // Without this flag the listings return before writing anything.
  cap.printer()->add_flags(D_AFFINITY);
  VtResource* lic = new VtResource(string("Licenses"), 8);
  VtClusterResources::floatingResources().add(lic);
  // Three of 8 used gives avail=5 and one usage line for h.2.0.
  lic->consume(3, string("h.2.0"));
  cmMachine* m = machine("m1");
  // Not named in SCHEDULE_BY_RESOURCES, so its line must carry the NOT scheduling by mark.
  m->resources().add(new VtResource(string("ConsumableMemory"), 100));
  m->exclusive_use.increaseReal(1);
  Scheduler::consumableResourceInventoryForCluster();
  Scheduler::printResourceInventoryForMachine(m);
  EXPECT_EQ(cap.count_containing("CONS| Consumable Resource inventory for cluster:\n"), 1);
  EXPECT_EQ(cap.count_containing("CONS| \tLicenses:  avail=5, total=8  \n"), 1);
  EXPECT_EQ(cap.count_containing("CONS| Licenses: h.2.0 3\n"), 1);
  EXPECT_EQ(cap.count_containing("CONS| Consumable Resource inventory for machine m1: \n"), 1);
  EXPECT_EQ(cap.count_containing("CONS| \tConsumableMemory:  avail=100, total=100 (NOT scheduling by)\n"), 1);
  EXPECT_EQ(cap.count_containing("Running steps = 0, Running tasks/dstg = 0/0, exclusiveUse = T\n"), 1);
}

}  // namespace
