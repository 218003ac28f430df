/*
 * Tests how a step's scheduling variables are filled, found by name and combined into its system
 * priority, and how its state moves it on and off the wall clock queues. Each test first calls
 * start with its own configuration text, which builds a model, a job of alice and one step in
 * group staff and class batch. Tests then set fields or attach records directly and compare
 * results, partly through the captured log. The model and the fair share rate are global, so they
 * are put back afterwards.
 */
#include "cm/queues/QueueTestSupport.h"
#include "cm/model/StepContext.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "cm/model/FairShareUsage.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/queues/UserRec.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Holds one model, job and step per test. The job and step are counted objects released through
// the "test" reference, while the model is owned outright.
class StepContextTest : public ::testing::Test {
 protected:
  // The configuration has to be installed before the model is created and configured from it. The
  // job is queued 30 seconds after the model's start, which gives tests a known QDate.
  void start(const std::string& config) {
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\n" + config);
    c = std::make_unique<cmModel>();
    // The configuration lock is held only while the model is being configured.
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    // Lets the D_CONFIG lines through to the capture; the group priority line that a test counts
    // is one of them.
    cap.printer()->add_flags(D_CONFIG);
    job = new cmJob();
    job->get_ref("test");
    job->set_owner("alice");
    job->set_queueDate(c->start_time + 30);
    s = new cmStep();
    s->get_ref("test");
    s->set_id("h.1.0");
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    job->addStep(s);
  }
  // The step leaves the job before its reference is dropped, and the model goes last. The null
  // tests allow a second call after a test has torn down by itself and cleared the pointers.
  void TearDown() override {
    if (s) {
      job->removeStep(s);
      s->rel_ref("test");
    }
    if (job) job->rel_ref("test");
    c.reset();
    // The global is a plain pointer and must not go on naming the model just destroyed.
    cmModel::themodel = nullptr;
  }
  // Returns -12345 when the step has no such variable. The table tests use values from 101 up, so
  // a real value is not mistaken for it.
  int fetched(const char* name) {
    Element* e = s->fetch(name);
    int v = -12345;
    if (e) {
      e->to_int(v);
      e->deallocate();
    }
    return v;
  }
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmModel> c;
  cmJob* job = nullptr;
  cmStep* s = nullptr;
};

TEST_F(StepContextTest, ContextTakesTheStanzaPrioritiesAndTheQueueDate) {
  start("user alice {\n priority = 7\n}\ngroup staff {\n priority = 3\n}\nclass batch {\n priority = 11\n}\n");
  s->queue_date = job->queueDate();
  // 5 << 32 does not fit in 32 bits, so a size cut to an int on the way would show.
  s->set_execSize(int64_t(5) << 32);
  build_step_context(s);
  EXPECT_EQ(s->UserPrio, 7);
  EXPECT_EQ(s->GroupPrio, 3);
  EXPECT_EQ(s->ClassPrio, 11);
  // The job was queued at start_time + 30, and the start time is taken off again.
  EXPECT_EQ(s->QDate, 30);
  EXPECT_EQ(s->_exec_size, int64_t(5) << 32);
  EXPECT_EQ(cap.count_containing("Step h.1.0 group prio is 3"), 1);
}

TEST_F(StepContextTest, VariablesByNameWithoutRegardToCase) {
  start("");
  struct Var {
    const char* name;
    int32_t* field;
  } vars[] = {
      {"GroupQueuedJobs", &s->GroupQueuedJobs},   {"GroupRunningJobs", &s->GroupRunningJobs},
      {"GroupTotalJobs", &s->GroupTotalJobs},     {"GroupTotalShares", &s->GroupTotalShares},
      {"GroupUsedShares", &s->GroupUsedShares},   {"GroupUsedKtShares", &s->GroupUsedKtShares},
      {"UserQueuedJobs", &s->UserQueuedJobs},     {"UserRunningJobs", &s->UserRunningJobs},
      {"UserTotalJobs", &s->UserTotalJobs},       {"UserTotalShares", &s->UserTotalShares},
      {"UserUsedShares", &s->UserUsedShares},     {"UserUsedKtShares", &s->UserUsedKtShares},
      {"JobIsKetra", &s->JobIsKetra},             {"QDate", &s->QDate},
      {"UserHoldTime", &s->_user_hold_accumulated}, {"UserPrio", &s->UserPrio},
      {"GroupPrio", &s->GroupPrio},               {"ClassPrio", &s->ClassPrio},
  };
  // The 18 fields get 101 to 118, all different, so a name tied to the wrong field is caught.
  int32_t value = 100;
  for (const Var& v : vars) *v.field = ++value;
  value = 100;
  for (const Var& v : vars) {
    ++value;
    EXPECT_EQ(fetched(v.name), value) << v.name;
    std::string lower(v.name);
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    EXPECT_EQ(fetched(lower.c_str()), value) << lower;
  }
  EXPECT_EQ(fetched("NoSuchVariable"), -12345);
}

// Every variable of the step, by its name in upper case; names the step does not have, also
// longer ones that begin like one of its own, fall through to the step's fields.
TEST_F(StepContextTest, EveryStepVariableByName) {
  start("");
  struct Row {
    const char* name;
    int32_t cmStep::*field;
  } rows[] = {
      {"GROUPQUEUEDJOBS", &cmStep::GroupQueuedJobs},   {"GROUPRUNNINGJOBS", &cmStep::GroupRunningJobs},
      {"GROUPTOTALJOBS", &cmStep::GroupTotalJobs},     {"GROUPTOTALSHARES", &cmStep::GroupTotalShares},
      {"GROUPUSEDSHARES", &cmStep::GroupUsedShares},   {"GROUPUSEDKTSHARES", &cmStep::GroupUsedKtShares},
      {"USERQUEUEDJOBS", &cmStep::UserQueuedJobs},     {"USERRUNNINGJOBS", &cmStep::UserRunningJobs},
      {"USERTOTALJOBS", &cmStep::UserTotalJobs},       {"USERTOTALSHARES", &cmStep::UserTotalShares},
      {"USERUSEDSHARES", &cmStep::UserUsedShares},     {"USERUSEDKTSHARES", &cmStep::UserUsedKtShares},
      {"JOBISKETRA", &cmStep::JobIsKetra},             {"QDATE", &cmStep::QDate},
      {"USERHOLDTIME", &cmStep::_user_hold_accumulated},
      {"USERPRIO", &cmStep::UserPrio},                 {"GROUPPRIO", &cmStep::GroupPrio},
      {"CLASSPRIO", &cmStep::ClassPrio},
  };
  int32_t value = 100;
  for (const Row& r : rows) s->*(r.field) = ++value;
  value = 100;
  for (const Row& r : rows) EXPECT_EQ(fetched(r.name), ++value) << r.name;
  // The first name has 18 characters, one more than the longest known; "QDat" and "Q" are mere
  // beginnings of a name, and "LoadAvg" starts with a letter no step variable has.
  for (const char* other : {"GroupUsedKtSharesX", "QDat", "", "LoadAvg", "Q"})
    EXPECT_EQ(fetched(other), -12345) << other;
}

// The time a step spent in user holds can weigh in its SYSPRIO.
TEST_F(StepContextTest, SysprioOverTheUserHoldTime) {
  start("SYSPRIO = 0 - UserHoldTime\n");
  s->_user_hold_accumulated = 90;
  // 0 - 90 gives -90, so a negative priority is passed on as it is and not taken for a failed
  // evaluation.
  EXPECT_EQ(s->calculate_sysprio(), -90);
  EXPECT_EQ(cap.count_containing("Cannot evaluate"), 0);
}

TEST_F(StepContextTest, SysprioFromTheRecordsAndTheExpression) {
  start("SYSPRIO = UserQueuedJobs * 100 + GroupTotalJobs * 10 + JobIsKetra\n");
  std::unique_ptr<UserRec> u(UserRec::create("alice"));
  std::unique_ptr<GroupRec> g(GroupRec::create("staff"));
  u->steps_queued = 3;
  g->total_steps = 2;
  // The step gets plain pointers while the test keeps ownership, so they are cleared at the end,
  // before the records are destroyed.
  s->_user_rec = u.get();
  s->_group_rec = g.get();
  s->set_jobType(4);
  // 3 queued jobs * 100 + 2 total jobs * 10 + 1 for job type 4 makes 321.
  EXPECT_EQ(s->calculate_sysprio(), 321);
  EXPECT_EQ(s->UserQueuedJobs, 3);
  EXPECT_EQ(s->GroupTotalJobs, 2);
  // Fair share is off: the share variables stay 0.
  EXPECT_EQ(s->UserTotalShares, 0);

  // A value set by an administrator is kept.
  s->set_newSysprio(55);
  s->takeNewSysprio();
  // The records would still give 321, so getting 55 shows that the flag bypasses the expression.
  s->set_flag(cmStep::SYSPRIO_FIXED);
  EXPECT_EQ(s->calculate_sysprio(), 55);
  s->_user_rec = nullptr;
  s->_group_rec = nullptr;
}

// A reader of used shares that answers from a map of keys and counts its calls.
class StandInUsage : public FairShareUsage {
 public:
  // The key is noted before the lookup, so a read of an unknown key counts too; such a key has 0
  // for both figures.
  int get_used_shares(const std::string& key, int32_t& used_kt) override {
    keys.push_back(key);
    auto it = values.find(key);
    used_kt = it == values.end() ? 0 : it->second.second;
    return it == values.end() ? 0 : it->second.first;
  }
  std::map<std::string, std::pair<int, int32_t>> values;
  std::vector<std::string> keys;
};

// With fair share on, the used shares of the owner's and the group's keys come from the
// installed reader and the totals from the records; off, nothing is read.
TEST_F(StepContextTest, FairShareVariablesComeFromTheInstalledReader) {
  // The weights keep the figures apart in the result. With the reader it is 30000000 + 70000 +
  // 4000 + 12 + 3 + 5 = 30074020; without it only the record totals remain, 30004000; with fair
  // share off all are 0 although records and reader are there.
  struct Case {
    const char* what;
    const char* config;
    bool reader;
    int expected;
    size_t reads;
  } cases[] = {
      {"on", "FAIR_SHARE_TOTAL_SHARES = 100\n", true, 30 * 1000000 + 7 * 10000 + 40 * 100 + 12 + 3 + 5, 2},
      {"on, no reader: used shares 0", "FAIR_SHARE_TOTAL_SHARES = 100\n", false, 30 * 1000000 + 40 * 100, 0},
      {"off", "", true, 0, 0},
  };
  // The rate is shared by the whole process, so it is saved here and restored after the loop. A
  // positive value is needed, or get_fair_share_values could stop before reading anything.
  double saved_size = cmFairShare::cpu_per_share.load();
  cmFairShare::cpu_per_share.store(240);
  for (const Case& k : cases) {
    start(std::string(k.config) +
          "SYSPRIO = UserTotalShares * 1000000 + UserUsedShares * 10000 + GroupTotalShares * 100 + "
          "GroupUsedShares + UserUsedKtShares + GroupUsedKtShares\n"
          "user alice {\n fair_shares = 30\n}\ngroup staff {\n fair_shares = 40\n}\n");
    StandInUsage usage;
    usage.values["USER_alice"] = {7, 3};
    usage.values["GROUP_staff"] = {12, 5};
    if (k.reader) c->installFairShareUsage(&usage);
    std::unique_ptr<UserRec> u(UserRec::create("alice"));
    std::unique_ptr<GroupRec> g(GroupRec::create("staff"));
    s->_user_rec = u.get();
    s->_group_rec = g.get();
    EXPECT_EQ(s->calculate_sysprio(), k.expected) << k.what;
    // Two reads, one for the user and one for the group, or none: this tells a skipped reader from
    // one that answered 0.
    EXPECT_EQ(usage.keys.size(), k.reads) << k.what;
    if (k.reads == 2 && usage.keys.size() == 2) {
      EXPECT_EQ(usage.keys[0], "USER_alice");
      EXPECT_EQ(usage.keys[1], "GROUP_staff");
    }
    // The reader lives only for this round of the loop, so the model must let go of it first.
    c->installFairShareUsage(nullptr);
    s->_user_rec = nullptr;
    s->_group_rec = nullptr;
    // Each case needs a model built from its own configuration. With the pointers cleared below,
    // the fixture's own TearDown does not release the job and step a second time.
    TearDown();
    s = nullptr;
    job = nullptr;
  }
  cmFairShare::cpu_per_share.store(saved_size);
}

// The unknown name fails the whole expression: the result is 0 and not the 1 that counting the
// name as 0 would give.
TEST_F(StepContextTest, SysprioThatCannotBeEvaluatedIsZero) {
  start("SYSPRIO = NoSuchVariable + 1\n");
  EXPECT_EQ(s->calculate_sysprio(), 0);
  EXPECT_EQ(cap.count_containing("Cannot evaluate \"SYSPRIO\" for step h.1.0"), 1);
}

// Covers no limit, each limit alone and both. The STARTING row has both limits yet joins neither
// queue, since that state neither starts nor ends a step.
TEST_F(StepContextTest, WallClockQueuesByLimitsAndState) {
  start("");
  struct Case {
    int64_t hard, soft;
    int state;
    bool in_hard, in_soft;
  } cases[] = {
      {-1, -1, Step::RUNNING, false, false}, {3600, -1, Step::RUNNING, true, false},
      {-1, 600, Step::PENDING, false, true}, {3600, 600, Step::RUNNING, true, true},
      {3600, 600, Step::STARTING, false, false},
  };
  for (const Case& k : cases) {
    s->stepVars().set_wallClock(k.hard, k.soft);
    s->set_state(k.state);
    s->_expected_end_time = s->_soft_limit_end_time = c->start_time + 100000;
    c->scheduler->manage_wallclockqueue(s);
    EXPECT_EQ(c->wallclock_hard_queue.find(s) == s, k.in_hard) << k.hard << " " << k.soft << " " << k.state;
    EXPECT_EQ(c->wallclock_soft_queue.find(s) == s, k.in_soft) << k.hard << " " << k.soft << " " << k.state;
    // An ended step leaves both.
    s->set_state(Step::COMPLETED);
    // In the STARTING row this takes off a step that was never queued, which must do no harm. It
    // also leaves the queues without the step for the next row.
    c->scheduler->manage_wallclockqueue(s);
    EXPECT_EQ(c->wallclock_hard_queue.find(s), nullptr);
    EXPECT_EQ(c->wallclock_soft_queue.find(s), nullptr);
  }
}

}  // namespace
