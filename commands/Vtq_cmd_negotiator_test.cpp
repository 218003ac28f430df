/*
 * These tests pin the text that explains why a job step is not running, character by character.
 * They build a step record in memory, set its state, condition bits and lists, and call
 * GetNegotiatorMessage for one sentence, NegotiatorFlagCheck for the state line with its
 * conditions, or Process_VTQDS_Step for the whole explanation. The first returns its sentence,
 * while the output of the other two is caught from standard error. Times are printed in the local
 * zone, so the test class forces UTC around each test. Most checks run from tables in which a row
 * gives the inputs and the expected text.
 */
#include "commands/Vtq_cmd_negotiator.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "commands/Vtq_cmd_format.h"
#include "commands/Vtq_cmd_status.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "sync/Clock.h"
#include "tests/support/VtTestSupport.h"

namespace {

// A step record of job alice's, with its core-library step holding the condition flags.
struct Fixture {
  // The record below points at this job and at core, both members of the same object. A copied
  // Fixture would still point into the one it was copied from, so the tests build each one in
  // place and pass the address of its rec.
  VTQ_JOB job;
  VTQ_STEP rec;
  Step core;

  // The state goes into both the record and the core step, so the two agree whichever one the code
  // under test reads. The condition bits go only into the core step. Host, job number and step
  // number together give the id node1.example.com.5.0 that the banners show.
  Fixture(int state, uint32_t conditions) {
    job.owner = "alice";
    job.job_name = "job1";
    rec.job_rec = &job;
    rec.step = &core;
    rec.id_host = "node1.example.com";
    rec.job_number = 5;
    rec.step_number = 0;
    rec.state = state;
    rec.class_name = "small";
    rec.group = "chem";
    core.set_state(state);
    core.set_flag_word(conditions);
  }
};

// Returns whatever f writes to standard error. Google Test allows one such capture at a time, so
// calls must not be nested, and f has to return normally for the capture to be closed.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Runs each test with TZ set to UTC and then puts the caller's setting back, because TZ belongs to
// the whole process and would otherwise leak into later tests.
class VtqNegotiator : public testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // The value is copied at once, since the pointer from getenv may no longer be valid after the
    // setenv below. A null pointer must not reach the string, hence the test.
    if (tz) _tz = tz;
    // Kept apart from the value so that a TZ that was set but empty is restored as empty, and one
    // that was unset is removed again.
    _had_tz = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (_had_tz)
      setenv("TZ", _tz.c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps its own view of the zone, so changing the variable back is not enough
    // without this call.
    tzset();
  }

 private:
  std::string _tz;
  bool _had_tz = false;
};

// Only one sentence comes back even when several bits are set, and rows with two bits fix which
// one wins. For Not Queued, 0x2000000 | 0x20 gives the schedd sentence and not the user limit.
// Bits that belong to another state are passed over, leaving a bare newline.
TEST_F(VtqNegotiator, SentenceOfTheFirstConditionOfTheState) {
  struct Case {
    int state;
    uint32_t flags;
    const char* dstg;   // the data staging dependency
    std::string sentence;
  };
  // Bit 0x20 of a Not Queued step has two readings: with the dependency "in.1" it gives the data
  // staging sentence, with an empty one the limit of user alice. Adding 0x40000000 puts the
  // ordinary dependency ahead of both. The Deferred and Running rows set every bit and still
  // expect only a newline.
  const std::vector<Case> cases = {
      {VTQ_NOT_QUEUED, 0x2000000, "",
       "The Vantrel_schedd daemon of the machine that schedules this job step is down.\n"},
      {VTQ_NOT_QUEUED, 0x2000000 | 0x20, "",
       "The Vantrel_schedd daemon of the machine that schedules this job step is down.\n"},
      {VTQ_NOT_QUEUED, 0x40000000 | 0x20, "in.1",
       "This job step has a dependency which is not yet resolved.\n"},
      {VTQ_NOT_QUEUED, 0x20, "in.1",
       "This job step has a data staging dependency which is not yet resolved.\n"},
      {VTQ_NOT_QUEUED, 0x20, "",
       "User = alice has reached the maximum number of job steps allowed in the queue.\n"},
      {VTQ_NOT_QUEUED, 0x40, "",
       "Group = chem has reached the maximum number of job steps allowed in the queue.\n"},
      {VTQ_NOT_QUEUED, 0x80, "",
       "User = alice has reached the maximum number of job steps allowed in the queue for "
       "class small.\n"},
      {VTQ_NOT_QUEUED, 0x20000000, "",
       "User = alice or Group = chem has reached the maximum number jobs allowed in the "
       "queue.\n"},
      {VTQ_NOT_QUEUED, 0x4000000 | 0x100, "", "\n"},   // Idle's conditions
      {VTQ_IDLE, 0x80000000 | 0x4000000, "",
       "The scheduling machine associated with this job step is at the max_jobs_scheduled "
       "limit.\n"},
      {VTQ_IDLE, 0x4000000 | 0x8000000, "",
       "Class = small has reached the maximum number jobs allowed running.\n"},
      {VTQ_IDLE, 0x8000000, "", "User = alice has reached the maximum number jobs allowed running.\n"},
      {VTQ_IDLE, 0x10000000, "",
       "Group = chem has reached the maximum number jobs allowed running.\n"},
      {VTQ_IDLE, 0x2000 | 0x400, "",
       "User = alice has reached the maximum number of job steps allowed running in class "
       "small.\n"},
      {VTQ_IDLE, 0x400 | 0x100, "",
       "Class = small has reached the maximum number of total tasks allowed running.\n"},
      {VTQ_IDLE, 0x100 | 0x200, "",
       "User = alice has reached the maximum number of total tasks allowed running.\n"},
      {VTQ_IDLE, 0x200 | 0x800, "",
       "Group = chem has reached the maximum number of total tasks allowed running.\n"},
      {VTQ_IDLE, 0x800, "",
       "User = alice has reached the maximum number of total tasks allowed running in class "
       "small.\n"},
      {VTQ_IDLE, 0x20 | 0x2000000 | 0x40000000, "in.1", "\n"},   // Not Queued's conditions
      {VTQ_IDLE, 0, "", "\n"},
      {VTQ_DEFERRED, 0xffffffff, "in.1", "\n"},
      {VTQ_RUNNING, 0xffffffff, "in.1", "\n"},
  };
  for (const Case& c : cases) {
    Fixture f(c.state, c.flags);
    f.rec.data_stg_dependency = c.dstg;
    EXPECT_EQ(c.sentence, GetNegotiatorMessage(&f.rec))
        << "state " << c.state << " flags 0x" << std::hex << c.flags;
  }
  // Neither a null record nor, below, a record without a core step may crash the call; both give
  // the same bare newline as a step with no condition.
  EXPECT_EQ("\n", GetNegotiatorMessage(nullptr));
  Fixture no_core(VTQ_IDLE, 0);
  no_core.rec.step = nullptr;
  EXPECT_EQ("\n", GetNegotiatorMessage(&no_core.rec));
  // Names from other users' records cannot add lines of their own.
  Fixture odd(VTQ_IDLE, 0x4000000);
  // The line break inside the class name must come out as a backslash and an n. Printed raw, the
  // second half would look like a separate sentence about user bob.
  odd.rec.class_name = "small\nUser = bob has reached";
  EXPECT_EQ("Class = small\\nUser = bob has reached has reached the maximum number jobs allowed "
            "running.\n",
            GetNegotiatorMessage(&odd.rec));
}

// With a message catalog installed, the dependency and the data staging sentences each
// print their own catalog text.
TEST_F(VtqNegotiator, DataStagingSentenceHasItsOwnCatalogId) {
  vt_test::TempDir dir("vtqcat");
  ASSERT_TRUE(dir.ok());
  std::string msg = dir.file("vtq.msg"), cat = dir.file("vtq.cat");
  FILE* f = fopen(msg.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The doubled backslash leaves a literal \n in the message source, which gencat turns into the
  // line break of the message; the real newline after it ends the source line. Set 14 holds both
  // messages, 184 for the dependency and the VTQ_MSG_DSTG_DEPENDENCY number for data staging.
  fprintf(f, "$set 14\n184 catalog: dependency\\n\n%d catalog: data staging dependency\\n\n",
          VTQ_MSG_DSTG_DEPENDENCY);
  fclose(f);
  std::string cmd = "gencat " + cat + " " + msg + " 2>/dev/null";
  // The skip leaves the test before the catalog is switched, so nothing has to be undone on that
  // path.
  if (system(cmd.c_str()) != 0) GTEST_SKIP() << "gencat is not available";
  Printer::catalog(cat.c_str(), nullptr, 0);
  Fixture dep(VTQ_NOT_QUEUED, 0x40000000);
  // No condition bit is set here: the name in data_stg_dependency is enough to bring out the data
  // staging sentence.
  Fixture dstg(VTQ_NOT_QUEUED, 0);
  dstg.rec.data_stg_dependency = "in.1";
  // Both sentences are fetched while the temporary catalog is in force and compared only after the
  // switch back, so a failed comparison cannot leave the test catalog installed for the tests that
  // follow.
  std::string a = GetNegotiatorMessage(&dep.rec), b = GetNegotiatorMessage(&dstg.rec);
  Printer::catalog("vantrel.cat", nullptr, 0);
  EXPECT_EQ("catalog: dependency\n", a);
  EXPECT_EQ("catalog: data staging dependency\n", b);
}

// The result is 1 when a reason was printed, 0 when only the state line was, and -1 for a null
// record. The list of steps to be preempted is printed only if no condition of the state applies,
// as the row with both 0x8000000 and node2.7.0 shows.
TEST_F(VtqNegotiator, FlagCheckSaysEveryConditionOfTheState) {
  struct Case {
    const char* what;
    int state;
    uint32_t flags;
    std::vector<std::string> wait_list;
    int result;
    std::string printed;   // after the state line
  };
  const std::vector<Case> cases = {
      // The class limit is an Idle condition of its own: the step is held back by it, not
      // waiting to be scheduled.
      {"class limit", VTQ_IDLE, 0x4000000, {}, 1,
       "Class = small has reached the maximum number jobs allowed running.\n"},
      {"task limit", VTQ_IDLE, 0x100, {}, 1,
       "User = alice has reached the maximum number of total tasks allowed running.\n"},
      {"nothing", VTQ_IDLE, 0, {}, 0, ""},
      {"another state's condition", VTQ_IDLE, 0x20, {}, 0, ""},
      {"preemption", VTQ_IDLE, 0, {"node2.7.0", "node3.8.1"}, 1,
       "This job step is scheduled to run but is waiting for the following job steps to be "
       "preempted:\n\tnode2.7.0\n\tnode3.8.1\n"},
      {"condition before preemption", VTQ_IDLE, 0x8000000, {"node2.7.0"}, 1,
       "User = alice has reached the maximum number jobs allowed running.\n"},
      {"dependency", VTQ_NOT_QUEUED, 0x40000000, {}, 1,
       "This job step has a dependency which is not yet resolved.\n"
       "The following dependency expression is associated with this job step: "
       "(build == 0)\n"},
      {"schedd down", VTQ_NOT_QUEUED, 0x2000000 | 0x40000000, {}, 1,
       "The Vantrel_schedd daemon of the machine that schedules this job step is down.\n"
       "The following dependency expression is associated with this job step: "
       "(build == 0)\n"},
  };
  for (const Case& c : cases) {
    Fixture f(c.state, c.flags);
    f.rec.preempt_wait_list = c.wait_list;
    // Every row carries the expression, so the rows without bit 0x40000000 also prove that it
    // stays unprinted. With 0x2000000 | 0x40000000 the sentence is the schedd one, yet the
    // expression still follows it.
    f.rec.dependency = "(build == 0)";
    // 99 is none of the results the function is expected to give, so a call that never assigned r
    // would fail the comparison.
    int r = 99;
    std::string out = captured([&] { r = NegotiatorFlagCheck(&f.rec); });
    EXPECT_EQ(c.result, r) << c.what;
    std::string state = c.state == VTQ_IDLE ? "Idle" : "Not Queued";
    EXPECT_EQ("Step state                       : " + state + "\n" + c.printed, out) << c.what;
  }
  // Here the staging step's own expression follows the sentence, in wording different from that of
  // the ordinary dependency.
  Fixture dstg(VTQ_NOT_QUEUED, 0x20);
  dstg.rec.data_stg_dependency = "stagein.0";
  EXPECT_EQ("Step state                       : Not Queued\n"
            "This job step has a data staging dependency which is not yet resolved.\n"
            "The following data staging dependency expression is associated with this job "
            "step: stagein.0\n",
            captured([&] { NegotiatorFlagCheck(&dstg.rec); }));
  EXPECT_EQ(-1, NegotiatorFlagCheck(nullptr));
}

const std::string kBanner = "\n===== EVALUATIONS FOR JOB STEP node1.example.com.5.0 =====\n\n";

// Running and held steps get a fixed closing text, while Deferred, Idle and Not Queued steps are
// analysed. A system hold gets the long consumable resources text, without the usual state line,
// only when bit 0x8000 is set; otherwise it ends like a running step.
TEST_F(VtqNegotiator, StepExplainedByItsState) {
  TestClock clock(1700000000000);   // 14 Nov 2023 22:13:20 UTC
  struct Case {
    const char* what;
    int state;
    int record_flags;
    uint32_t conditions;
    // In seconds, while the test clock above counts milliseconds. Against its 1700000000, the
    // value 1700003600 lies one hour ahead and prints 11:13:20 PM; 1699999999 is one second past
    // and counts as no known reason, as does 0.
    time_t hold_until;
    const char* messages;
    std::string printed;   // after the banner
  };
  const std::string held =
      "The status of job step is : System Hold\n\n"
      "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the "
      "required consumable resources defined in either the\nresources or node_resources job "
      "command file keywords.\n\nIssue the vtmodify -k command to define the required "
      "consumable resources for those keywords.\n\n";
  const std::vector<Case> cases = {
      {"running", VTQ_RUNNING, 0, 0, 0, "",
       "Step state                       : Running\n"
       "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made "
       "to determine why this job step has not been started.\n"},
      {"held for consumables", VTQ_HOLD, VTQ_SYSTEM_HOLD, 0x8000, 0, "", held},
      {"held otherwise", VTQ_HOLD, VTQ_SYSTEM_HOLD, 0, 0, "",
       "Step state                       : System Hold\n"
       "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made "
       "to determine why this job step has not been started.\n"},
      {"deferred until later", VTQ_DEFERRED, 0, 0, 1700003600, "",
       "Step state                       : Deferred\n"
       "The job is being held until Tue 14 Nov 2023 11:13:20 PM UTC\n"},
      {"deferred, time past", VTQ_DEFERRED, 0, 0, 1699999999, "",
       "Step state                       : Deferred\n"
       "The vtq command is unable to determine the reason why this job step is in this "
       "state.\n"},
      {"deferred, no time", VTQ_DEFERRED, 0, 0, 0, "",
       "Step state                       : Deferred\n"
       "The vtq command is unable to determine the reason why this job step is in this "
       "state.\n"},
      {"idle, nothing known", VTQ_IDLE, 0, 0, 0, "",
       "Step state                       : Idle\nThis step is waiting to be scheduled.\n"},
      {"idle at its class limit", VTQ_IDLE, 0, 0x4000000, 0, "",
       "Step state                       : Idle\n"
       "Class = small has reached the maximum number jobs allowed running.\n"},
      {"not queued with messages", VTQ_NOT_QUEUED, 0, 0x2000000, 0,
       "node2: not enough ConsumableCpus\nnode3: down",
       "Step state                       : Not Queued\n"
       "The Vantrel_schedd daemon of the machine that schedules this job step is down.\n"
       "Considered for scheduling at     : Tue 14 Nov 2023 10:00:00 PM UTC\n"
       "\nnode2: not enough ConsumableCpus\nnode3: down\n"},
  };
  for (const Case& c : cases) {
    Fixture f(c.state, c.conditions);
    f.rec.flags = c.record_flags;
    f.rec.hold_until = c.hold_until;
    // This is 800 seconds before the test clock, which prints as 10:00:00 PM. It is set for each
    // row, but the line appears only in the row that has messages.
    f.rec.considered_at = 1699999200;
    f.core.setMessages(string(c.messages));
    std::string out = captured([&] { Process_VTQDS_Step(&f.rec, VtqdsSetting()); });
    EXPECT_EQ(kBanner + c.printed, out) << c.what;
  }
}

TEST_F(VtqNegotiator, WaitingStepsReservationsTopDogsAndTheMainCluster) {
  // This one step is reused and its reservation fields add up from check to check, so the order of
  // the blocks matters.
  Fixture f(VTQ_IDLE, 0);
  VtqdsSetting api;
  api.scheduler_is_api = true;
  const std::string state = "Step state                       : Idle\n";
  EXPECT_EQ(kBanner +
                "\nThe configuration keyword SCHEDULER_TYPE is set to API. vtq -s analysis may "
                "not be able to provide valid diagnostic information when an External "
                "Scheduler is used.\n\n" +
                state + "This step is waiting to be scheduled.\n",
            captured([&] { Process_VTQDS_Step(&f.rec, api); }));

  f.rec.reservation_id = "node1.3.r";
  EXPECT_EQ(kBanner + state + "Reservation ID                   : node1.3.r\n"
                              "The step can only start after the reservation becomes active.\n",
            captured([&] { Process_VTQDS_Step(&f.rec, VtqdsSetting()); }));
  // The reservation id set above is still in place. The expected text shows that the requested
  // reservation takes over and the line for the other one disappears.
  f.rec.requested_res_id = "node1.4.r";
  EXPECT_EQ(kBanner + state +
                "Requested reservation ID         : node1.4.r\n"
                "The reservation does not exist or cannot be used by the step due to "
                "permission or resource type mismatch related to Ketra.\n",
            captured([&] { Process_VTQDS_Step(&f.rec, VtqdsSetting()); }));

  Fixture top(VTQ_IDLE, 0);
  top.rec.top_dog = 1;
  top.rec.considered_at = 1700000000;
  // 7200 seconds after considered_at, so the estimate crosses midnight: 10:13:20 PM on the 14th
  // becomes 12:13:20 AM on the 15th.
  top.core.estimatedStartTime(1700007200);
  // The escape character at the end must be printed as the four visible characters \x1b, not sent
  // raw to the terminal.
  top.core.setMessages(string("Not enough resources to start now.\x1b"));
  EXPECT_EQ(kBanner + state +
                "Considered for scheduling at     : Tue 14 Nov 2023 10:13:20 PM UTC\n"
                "Top dog estimated start time     : Wed 15 Nov 2023 12:13:20 AM UTC\n"
                "\nNot enough resources to start now.\\x1b\n",
            captured([&] { Process_VTQDS_Step(&top.rec, VtqdsSetting()); }));

  // A scale-across step on a member cluster points to the main cluster, after what the
  // condition flags say, and nothing more.
  Fixture sa(VTQ_IDLE, 0x4000000);
  sa.rec.cluster_option = "SCALE_ACROSS";
  sa.core.stepVars().set_flags(StepVars::SCALE_ACROSS);
  sa.core.setMessages(string("messages of the member cluster"));
  VtqdsSetting member;
  // The step is marked as scale-across in its record and core flags, but the short answer also
  // needs this setting. The same step with default settings, further down, prints its messages
  // again.
  member.scale_across_local = true;
  member.main_cluster = "east";
  EXPECT_EQ(kBanner + state +
                "Class = small has reached the maximum number jobs allowed running.\n"
                "This is a scale-across step: look on the main cluster east for more "
                "information.\n",
            captured([&] { Process_VTQDS_Step(&sa.rec, member); }));
  // On a cluster that is not a scale-across member the step is explained in full.
  std::string local = captured([&] { Process_VTQDS_Step(&sa.rec, VtqdsSetting()); });
  EXPECT_NE(std::string::npos, local.find("messages of the member cluster")) << local;

  // With -l the step's long listing comes before its banner.
  VtqdsSetting with_long;
  with_long.long_flag = true;
  std::string both = captured([&] { Process_VTQDS_Step(&f.rec, with_long); });
  // The listing has its own heading with the same step id, and its position is compared with that
  // of the banner to prove the order.
  size_t block = both.find("===== Job Step node1.example.com.5.0 =====\n");
  ASSERT_NE(std::string::npos, block) << both;
  EXPECT_LT(block, both.find(kBanner)) << both;
  // Checks only that a null step is tolerated with the long listing switched on; the output is
  // caught and dropped.
  captured([&] { Process_VTQDS_Step(nullptr, with_long); });
}

}  // namespace
