/*
 * Exercises the central manager object inside the test process: its defaults, cycle requests,
 * rereads, machine monitoring, command table and shutdown. Most tests use a fixture that installs
 * a configuration text and derives the parameters from it, then call one step of the daemon
 * directly instead of running its threads. Results are read from the object's state and from
 * captured log lines, whose order shows the order of locks and phases. Much of the state is
 * process-wide, such as cm::thecm, the machine directory, the user and group trees and the
 * preemption coordinator, so tests undo what they put there.
 */
#include "cm/frame/cm.h"
#include "cm/usercmd/UserCommands.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "config/ConfigFile.h"
#include "config/StanzaTrees.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "cm/backfill/DstgSchedHelper.h"
#include "cm/backfill/SchedWindow.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/model/cmFairShare.h"
#include "cm/model/cmStep.h"
#include "cm/frame/cmCommandTable.h"
#include "cm/ketra/cmKtManager.h"
#include "cm/ketra/cmKtPartition.h"
#include "cm/model/KtJobCountHook.h"
#include "cm/model/KtObjects.h"
#include "log/Printer.h"
#include "process/ProcessCommands.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/UserRec.h"
#include "model/FairShareData.h"
#include "model/VtMachine.h"
#include "net/TransActionCounter.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

using vt_test::install_config;

// Records the lines the default printer prints, with the categories given turned on.
class LogCapture : public vt_test::PrinterCapture {
 public:
  // The categories are added to those already on. Passing 0 therefore captures what is printed
  // anyway without turning on more.
  explicit LogCapture(uint64_t categories) { printer()->add_flags(categories); }
  // Index of the first line containing text, or -1.
  int first(const std::string& text) const {
    // The search runs on a snapshot, so lines printed by other threads meanwhile do not disturb
    // it. Missing text gives -1, which is smaller than a real index; an order check must first
    // establish that the earlier line exists, or it would pass without it.
    std::vector<std::string> seen = snapshot();
    for (size_t i = 0; i < seen.size(); ++i)
      if (seen[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  int count(const std::string& text) const { return count_containing(text); }
};

// A process object whose rereads can be watched.
class TestCm : public cm {
 public:
  // A clock of 0 means real time. A test that sets another value fixes the time the daemon code
  // sees through now().
  time_t now() const override { return clock ? clock : cm::now(); }
  time_t clock = 0;
  // Counts the request and does not call the real reread. Tests that want the real one name it
  // with c->cm::reconfig(), which bypasses this override.
  void reconfig() override {
    ++rereads;
    // The request is cleared before the flag is raised, so one simulated signal arrives during one
    // reread and the following reread does not raise another.
    if (sighup_during_reread) {
      sighup_during_reread = false;
      setReconfigFlag(true);
    }
  }
  int rereads = 0;
  bool sighup_during_reread = false;
};

// Gives a test a fresh process object with a maximum cycle delay of 60 and no minimum delay. No
// negotiation thread is started, so a posted cycle event stays posted until the test looks at it.
class CmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = std::make_unique<TestCm>();
    // No rebalance timer: woken, it would take "Update Queues" beside the test.
    configure("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
  }
  // Installs the configuration and derives the parameters from it, as a reread does.
  void configure(const std::string& text) {
    // The text has to be installed first because init_params() reads from the installed
    // configuration. The parameters are derived under the exclusive configuration lock; a test
    // must not hold that lock when it calls configure().
    install_config(text);
    configuration_lock().p();
    c->init_params();
    configuration_lock().v();
  }
  void TearDown() override {
    // The object goes first and the global pointer is cleared afterwards, so the next test cannot
    // reach a destroyed cm through cm::thecm.
    c.reset();
    cm::thecm = nullptr;
  }
  std::unique_ptr<TestCm> c;
};

// Works without the fixture because it checks the values the constructor leaves, before a
// configuration has been applied to them. It therefore does the fixture's clean-up itself.
TEST(cmObject, FreshObjectAndHooks) {
  auto c = std::make_unique<TestCm>();
  EXPECT_EQ(cm::thecm, c.get());
  EXPECT_EQ(c->negotiator_tap.load(), 0);
  EXPECT_EQ(c->max_top_dogs, 1);
  EXPECT_EQ(c->max_steps_running_per_machine, 2147483647);
  EXPECT_EQ(c->release_delay, 0);
  EXPECT_EQ(c->scheduler, nullptr);
  EXPECT_TRUE(c->fastpath_interruptible);
  EXPECT_EQ(c->serverpath.count(), 0);
  EXPECT_EQ(c->machine_down_list.count, 0);
  EXPECT_EQ(c->transactionOrigin(), 3);
  EXPECT_EQ(c->default_timer_interval(), 60);
  EXPECT_STREQ(c->myDebugName(), "cm_debug");
  EXPECT_EQ(c->init_resd(), 0);
  Machine* m = Machine::allocate();
  m->get_ref("test");
  // With a cm in existence the machine factory makes cmMachine records. The static casts from
  // Machine to cmMachine elsewhere in these tests and in the machine walks depend on this.
  EXPECT_NE(dynamic_cast<cmMachine*>(m), nullptr);
  EXPECT_EQ(c->machine_count, 1);
  m->rel_ref("test");
  c.reset();
  cm::thecm = nullptr;
}

TEST_F(CmTest, UnixPathIsComputedOnce) {
  c->commDirectory() = "/tmp/comm";
  std::string first = c->netprocessUnixPath();
  EXPECT_EQ(first.rfind("/tmp/comm/", 0), 0u) << first;
  // The directory changes after the first call, so an equal second result shows that the path is
  // kept and not built again.
  c->commDirectory() = "/elsewhere";
  EXPECT_EQ(first, c->netprocessUnixPath());
}

// A tap without the flag posts nothing. With the flag set it posts the cycle event and takes the
// flag back to 0. The later direct request finds the event already posted, and its value stays 1:
// requests merge and do not add up.
TEST_F(CmTest, TapFlagRequestsOneCycle) {
  c->tapNegotiatorThread();
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
  c->setTapFlag();
  c->tapNegotiatorThread();
  EXPECT_TRUE(c->negotiator_cycle_event.posted());
  EXPECT_EQ(c->negotiator_tap.load(), 0);
  c->requestNegotiatorCycle("test requests NEGOTIATOR CYCLE\n");
  EXPECT_EQ(c->negotiator_cycle_event.value(), 1);
}

// With a maximum delay of 0 the tap does the pending work in the calling thread and posts no
// event. The flag is 1 after the update is recorded, which is what lets the tap act.
TEST_F(CmTest, WithoutCycleDelayTheTapAppliesPendingWorkAtOnce) {
  configure("MAX_CM_CYCLE_DELAY = 0\n");
  cmStep* step = new cmStep();
  step->get_ref("test");
  c->pendingStatusUpdate(step, 98);   // refused for an idle step: no queue work
  EXPECT_EQ(c->pendingStatusUpdates(), 1);
  EXPECT_EQ(c->negotiator_tap.load(), 1);
  c->tapNegotiatorThread();
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
  EXPECT_EQ(c->pendingStatusUpdates(), 0);
}

// Fixes the lock order of the pending work: serverpath, Update Queues, the preemption coordinator,
// then the pending-update list. Code that takes two of these in the opposite order could deadlock
// with it.
TEST_F(CmTest, PendingWorkTakesTheLocksInOrder) {
  delete c->scheduler;
  c->scheduler = Scheduler::create(1);
  cmStep* step = new cmStep();
  step->get_ref("test");
  c->pendingStatusUpdate(step, 9);
  LogCapture log(D_LOCKING);
  c->processPendingWork();
  int serverpath = log.first("lock serverpath for write");
  int queues = log.first(" LOCK: Update Queues lock requested for void cm::processPendingWork()");
  int jspc = log.first("lock JobStartPreemptCollection for write");
  int pending = log.first("lock pending_status_update_lock for write");
  // Once the first index is known to be 0 or more, the chain of comparisons also fails if a later
  // line is missing, since its index would be -1.
  ASSERT_GE(serverpath, 0);
  EXPECT_LT(serverpath, queues);
  EXPECT_LT(queues, jspc);
  EXPECT_LT(jspc, pending);
  EXPECT_EQ(c->pendingStatusUpdates(), 0);
}

TEST_F(CmTest, TheReconfigurationTracesServerpathAndTheQueuesWithTheirOwnTexts) {
  LogCapture log(D_LOCKING);
  // The qualified call runs the real reread; the virtual one would just count in TestCm.
  c->cm::reconfig();
  std::vector<std::string> seen;
  for (const std::string& l : log.snapshot())
    if ((l.find("serverpath in") != std::string::npos || l.find("Queues lock") != std::string::npos) &&
        l.find("cm::reconfig") != std::string::npos)   // the rebalance timer woken meanwhile has its own
      seen.push_back(l);
  // The serverpath lock is released before the queues lock although it was taken first. The last
  // line says "Queues lock" without "Update", which is why the filter above looks for the shorter
  // text.
  const std::vector<std::string> expected = {
      " LOCK: Requested lock for serverpath in cm::reconfig\n",
      " LOCK: Acquired lock for serverpath in cm::reconfig\n",
      " LOCK: Update Queues lock requested for cm::reconfig\n",
      " LOCK: Update Queues lock was acquired for cm::reconfig\n",
      " LOCK: Released lock for serverpath in cm::reconfig\n\n",
      " LOCK: Queues lock was released for cm::reconfig\n"};
  EXPECT_EQ(seen, expected);
  EXPECT_STREQ(c->serverpath.state(), "Unlocked");
  EXPECT_STREQ(c->update_queues_lock.state(), "Unlocked");
}

// For the three scheduler types, checks what parameter set-up creates and whether the preemption
// coordinator gets a pointer to it. With BACKFILL the coordinator holds the same scheduler as the
// cm; with the other two it holds null.
TEST_F(CmTest, OnlyTheBackfillSchedulerIsBoundToThePreemptionCoordinator) {
  JobStartPreemptCollection& jspc = JobStartPreemptCollection::theInstance();
  struct {
    const char* type;
    int kind;
    bool bound;
  } cases[] = {{"BACKFILL", Scheduler::BACKFILL, true},
               {"HOLD_AND_DEFER", Scheduler::HOLD_AND_DEFER, false},
               {"API", Scheduler::API, false}};
  for (const auto& k : cases) {
    delete c->scheduler;
    c->scheduler = nullptr;
    // The coordinator is shared by the whole process, so the binding from the previous case has to
    // go before the next scheduler is made. Otherwise an unbound type would seem to be bound.
    jspc.setScheduler(nullptr);
    configure(std::string("SCHEDULER_TYPE = ") + k.type + "\n");
    ASSERT_NE(c->scheduler, nullptr);
    EXPECT_EQ(c->scheduler->kind(), k.kind) << k.type;
    EXPECT_EQ(jspc.scheduler(), k.bound ? c->scheduler : nullptr) << k.type;
    // A reread keeps the scheduler and the binding.
    Scheduler* first = c->dispatcher();
    // Asks for another type than the running one in the BACKFILL and API cases. The unchanged
    // pointer shows that a scheduler, once made, is not exchanged by later settings.
    configure("SCHEDULER_TYPE = HOLD_AND_DEFER\n");
    EXPECT_EQ(c->scheduler, first);
    EXPECT_EQ(jspc.scheduler(), k.bound ? first : nullptr) << k.type;
  }
  // The coordinator outlives this test's cm and must not be left pointing at its scheduler.
  jspc.setScheduler(nullptr);
}

// With an empty pending list the function returns before it even requests the pass locks, so
// frequent calls do not get in the way of threads working on the queues.
TEST_F(CmTest, NothingPendingTakesNoPassLock) {
  LogCapture log(D_LOCKING);
  c->processPendingWork();
  EXPECT_EQ(log.count("serverpath"), 0);
  EXPECT_EQ(log.count("Update Queues"), 0);
}

// The flag has to be cleared before the reread starts, not after it. Clearing it afterwards would
// wipe out a signal that arrived in between, and the second call here would have nothing to do.
TEST_F(CmTest, SighupDuringARereadIsNotLost) {
  EXPECT_FALSE(c->performPendingReconfig());
  c->setReconfigFlag(true);
  c->sighup_during_reread = true;
  // performPendingReconfig() is called with the configuration lock held shared, as the negotiation
  // thread holds it during a cycle.
  configuration_lock().pr();
  EXPECT_TRUE(c->performPendingReconfig());
  EXPECT_TRUE(c->needsReconfig());  // the signal that came during the reread
  EXPECT_TRUE(c->performPendingReconfig());
  EXPECT_FALSE(c->performPendingReconfig());
  configuration_lock().v();
  // Four calls lead to two rereads: one for the first signal and one for the signal that came
  // during it. The first and the last call found no flag and returned false.
  EXPECT_EQ(c->rereads, 2);
}

// With the fixture's delay of 60 the signal sets the flag and posts the cycle event, and the
// reread is left to the negotiation thread. With a delay of 0 the reread happens inside
// handleSighup() and neither the flag nor the event remains.
TEST_F(CmTest, SighupWithCycleDelayIsLeftToTheNegotiationThread) {
  c->handleSighup();
  EXPECT_EQ(c->rereads, 0);
  EXPECT_TRUE(c->needsReconfig());
  EXPECT_TRUE(c->negotiator_cycle_event.posted());
  configure("MAX_CM_CYCLE_DELAY = 0\n");
  // The first half left the flag set and the event posted. Both are reset so that the checks below
  // see just the effect of the second signal.
  c->setReconfigFlag(false);
  c->negotiator_cycle_event.reset();
  c->handleSighup();
  EXPECT_EQ(c->rereads, 1);
  EXPECT_FALSE(c->needsReconfig());
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
}

TEST_F(CmTest, DumpFilesAreOwnerOnlyAndNeverFollowLinks) {
  vt_test::TempDir tmp("vt_cm_dump");
  ASSERT_TRUE(tmp.ok());
  const std::string& dir = tmp.path();
  // The dump files go into the directory of the configured log file, so this setting places them
  // in the temporary directory.
  configure("NEGOTIATOR_LOG = " + dir + "/NegotiatorLog\n");
  FILE* f = c->openDumpFile("CM.VtStep");
  ASSERT_NE(f, nullptr);
  fputs("x", f);
  fclose(f);
  struct stat st;
  ASSERT_EQ(stat((dir + "/CM.VtStep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string target = dir + "/target";
  // The link points to a file that does not exist. An open that followed it would create the
  // target, and the access() check below would find it.
  ASSERT_EQ(symlink(target.c_str(), (dir + "/CM.VtReservation").c_str()), 0);
  EXPECT_EQ(c->openDumpFile("CM.VtReservation"), nullptr);
  EXPECT_NE(access(target.c_str(), F_OK), 0);  // nothing was written through the link
}

// Every code the central manager accepts and the name its command table shows.
const struct {
  // The code is the key and the name is not unique: 19 and 23 are both shown as ScheddInfo.
  int code;
  const char* name;
} daemon_rows[] = {
    {7, "JobNew"}, {8, "JobRemoved"}, {9, "JobStarted"}, {10, "JobCompleted"},
    {11, "JobRejected"}, {12, "JobVacated"}, {18, "QueryClusters"}, {19, "ScheddInfo"},
    {20, "StartdInfo"}, {21, "CleanMachCmd"}, {22, "ScheddReset"}, {23, "ScheddInfo"},
    {24, "ScheddShutdown"}, {27, "StartdShutdown"}, {31, "QueryJobs"}, {32, "QueryMachines"},
    {35, "ModifyJob"}, {36, "ProtocolReset"}, {38, "Prio"}, {39, "Remove"}, {40, "Hold"}, {41, "OrderUser"},
    {42, "OrderJob"}, {45, "Drain"}, {46, "Resume"}, {47, "Flush"}, {82, "DaemonInfo"},
    {84, "Start"}, {85, "DrainClass"}, {86, "ResumeClass"}, {90, "StepLimitCmd"},
    {93, "CkptUpdate"}, {95, "PreemptJob"}, {98, "PreemptedJob"}, {99, "ResumedJob"}, {104, "RemoteCMContact"},
    {111, "EnableLogs"}, {112, "EnableSavelogs"},
    {114, "StartingJob"}, {119, "QueryClasses"}, {120, "SendAllAdapters"},
    {123, "MakeReservation"}, {124, "ChangeReservation"}, {125, "RemoveReservation"},
    {126, "JobBind"}, {127, "QueryReservations"}, {132, "ReservationSync"},
    {134, "RunScheduler"}, {143, "MoveJob"}, {147, "QueryJobSchedd"}, {150, "QueryKetra"},
    {153, "sendFairShareData"}, {154, "QueryFairShare"}, {155, "FairShareOrder"},
    {156, "MoveSpoolJobs"}, {169, "SendDaemonsRunsHere"}, {170, "Dumplogs"}, {171, "RecurringJobArrived"},
    {172, "MetaCmd"}, {174, "RemoteJobRejected"}, {175, "RemoteJobStarted"},
    {176, "RemoteJobRemoved"}, {177, "RemoteJobVacated"}, {178, "RemoteJobCompleted"},
    {179, "RemoteStartingJob"}, {180, "RemoteScheddReset"}, {183, "DistributeFailCmd"},
    {184, "PollingLocalCMCmd"}, {185, "LocalCMResetCmd"}, {186, "LocalCMShutdownCmd"},
    {206, "SendHeartbeatStatus"},
};

// Compares the table built by initialize() with the rows above in both directions. Listed codes
// must have the given name, handler and roles, and unlisted codes must be empty. A new command
// therefore needs a row here as well as in the daemon's table.
TEST_F(CmTest, CommandTableHoldsEveryRowOfTheDaemon) {
  // Guards the list itself: a row dropped from it by mistake would otherwise turn up as an
  // unexpected command in the second loop, which is harder to read.
  ASSERT_EQ(sizeof daemon_rows / sizeof daemon_rows[0], 71u);
  char prog[] = "Vantrel_negotiator";
  char* argv[] = {prog, nullptr};
  c->initialize(1, argv);
  EXPECT_EQ(c->peerDirectory(), c.get());
  std::set<int> accepted;
  for (const auto& row : daemon_rows) {
    accepted.insert(row.code);
    EXPECT_STREQ(c->commandTable().name(row.code), row.name) << row.code;
    // A row whose class is not part of the daemon has no handler: its records are refused.
    EXPECT_EQ(c->commandTable().handler(row.code), cm::commandHandler(row.code)) << row.code;
    EXPECT_EQ(c->commandTable().roles(row.code), cmCommandTable::find(row.code)->roles) << row.code;
  }
  // Covers the gaps between the listed codes as well, so an entry that slipped in under an
  // unlisted number is found.
  for (int code = 0; code < c->commandTable().size(); ++code) {
    if (accepted.count(code)) continue;
    EXPECT_STREQ(c->commandTable().name(code), "") << code;
    EXPECT_EQ(c->commandTable().handler(code), nullptr) << code;
  }
  // The orders of the process frame are handled as in every daemon.
  for (int code : {36, 111, 112, 170})
    EXPECT_EQ(cm::commandHandler(code), ProcessCommands::commandHandler(code)) << code;
  // Shared handlers stay shared.
  EXPECT_EQ(cm::commandHandler(9), cm::commandHandler(175));
  // A query has one handler for two codes, and so does the reset below; a change to either handler
  // affects both codes of its pair.
  EXPECT_EQ(cm::commandHandler(31), cm::commandHandler(147));
  EXPECT_EQ(cm::commandHandler(22), cm::commandHandler(180));
  // The user command layer's handlers, before the status layer's; the queries are user
  // commands (a local user may send them), a schedd's codes are not.
  EXPECT_NE(cm::commandHandler(31), nullptr);
  EXPECT_EQ(cm::commandHandler(31), UserCommands::commandHandler(31));
  EXPECT_EQ(cm::commandHandler(7), cmStatus::commandHandler(7));
  for (int code : {31, 147}) EXPECT_TRUE(c->commandTable().is_user_command(code)) << code;
  for (int code : {7, 20}) EXPECT_FALSE(c->commandTable().is_user_command(code)) << code;
  // A reservation is made only through a schedd (123); the reservation query is a user's.
  EXPECT_FALSE(c->commandTable().is_user_command(123));
  EXPECT_TRUE(c->commandTable().is_user_command(127));
  // Every code a person sends is a user command; its roles stay and decide, and a record
  // refused for its role gets the command's refusal answer.
  for (int code : {21, 38, 39, 40, 41, 42, 82, 95, 134}) EXPECT_TRUE(c->commandTable().is_user_command(code)) << code;
  // Compared for equality and not as a bit test, so an additional role granted to one of these
  // codes fails the check too.
  for (int code : {41, 42, 134, 155}) EXPECT_EQ(c->commandTable().roles(code), uint32_t{ROLE_ADMINISTRATOR}) << code;
  for (int code : {38, 39, 40, 41, 42, 95, 134, 155}) {
    EXPECT_NE(c->commandTable().refusal(code), nullptr) << code;
    EXPECT_EQ(c->commandTable().refusal(code), UserCommands::commandRefusal(code)) << code;
  }
  EXPECT_EQ(c->commandTable().refusal(7), cmStatus::commandRefusal(7));
  // 67 is not among the accepted codes; the lookup answers null for it, and callers have to expect
  // that.
  EXPECT_EQ(cm::commandHandler(67), nullptr);
}

// negotiationPass() itself leaves the tap flag alone. A change recorded while it runs is therefore
// still marked afterwards, and the next tap turns it into a cycle request.
TEST_F(CmTest, AChangeDuringAPassStillRequestsACycle) {
  c->setTapFlag();  // recorded by a listener while the pass runs
  c->negotiationPass();
  EXPECT_EQ(c->negotiator_tap.load(), 1);
  c->tapNegotiatorThread();
  EXPECT_TRUE(c->negotiator_cycle_event.posted());
}

// A scheduler whose pass records a change, as a listener does while a pass runs.
class TappingScheduler : public HoldandDefer {
 public:
  // Goes through cm::thecm because the scheduler is given no pointer to the process object. The
  // flag is set from inside the pass, at the point where the order of clearing matters.
  void do_dispatching() override {
    if (tap) cm::thecm->setTapFlag();
  }
  bool tap = false;
};

// Runs a whole cycle for the four combinations of a change before and a change during the pass.
// Set before and not during, the flag ends at 0; set during, it ends at 1. If the cycle cleared
// the flag after the pass, the second and third rows would end at 0 and a change would wait for
// some later request.
TEST_F(CmTest, TheTapFlagIsClearedBeforeThePassNotAfterIt) {
  struct {
    bool before_cycle, during_pass;
    int after;
  } cases[] = {{true, false, 0}, {false, true, 1}, {true, true, 1}, {false, false, 0}};
  for (const auto& k : cases) {
    auto* s = new TappingScheduler();
    s->tap = k.during_pass;
    // The scheduler left by the set-up or by the previous case is deleted before its pointer is
    // overwritten; nothing else in the loop would free it.
    delete c->scheduler;
    c->scheduler = s;
    if (k.before_cycle) c->setTapFlag();
    // The cycle expects its caller to hold the configuration lock shared, as startNegotiations()
    // does.
    configuration_lock().pr();
    c->negotiationCycle();
    configuration_lock().v();
    // A change during the pass still asks for the next cycle; one before it was served.
    EXPECT_EQ(c->negotiator_tap.load(), k.after) << k.before_cycle << k.during_pass;
    c->negotiator_tap.store(0);
  }
}

// Places the switch exactly between 0 and 1. For -1 and 0 the reread runs at once; from 1 upwards
// it is deferred to the negotiation thread.
TEST_F(CmTest, SighupIsLeftToTheNegotiationThreadFromAMaximumDelayOfOne) {
  struct {
    int max_delay;
    bool deferred;
  } cases[] = {{-1, false}, {0, false}, {1, true}, {2, true}, {60, true}};
  for (const auto& k : cases) {
    configure("MAX_CM_CYCLE_DELAY = " + std::to_string(k.max_delay) + "\n");
    // The object is shared by the five cases, so the flag, the event and the counter are brought
    // back to their starting values before the signal.
    c->setReconfigFlag(false);
    c->negotiator_cycle_event.reset();
    c->rereads = 0;
    c->handleSighup();
    EXPECT_EQ(c->needsReconfig(), k.deferred) << k.max_delay;
    EXPECT_EQ(c->rereads, k.deferred ? 0 : 1) << k.max_delay;
    EXPECT_EQ(c->negotiator_cycle_event.posted() != 0, k.deferred) << k.max_delay;
  }
}

// The interval configured must reach the queue after clamping. With a minimum of 30, a hold of 29
// becomes 5 x 30 = 150 and the notice is logged, while 30 and 45 are kept without it. With a
// minimum of 0, -1 is replaced by 0, so there is a notice although the number looks like a plain
// setting.
TEST_F(CmTest, AssignedQueueGetsTheClampedParallelHoldInterval) {
  struct {
    int min_delay, hold, delay;
    bool notice;
  } cases[] = {{30, 0, 150, true}, {30, 29, 150, true}, {30, 30, 30, false},
               {30, 45, 45, false}, {0, -1, 0, true}, {0, 0, 0, false}};
  for (const auto& k : cases) {
    LogCapture log(D_CONFIG);
    configure("MIN_CM_CYCLE_DELAY = " + std::to_string(k.min_delay) +
              "\nNEGOTIATOR_PARALLEL_HOLD_INTERVAL = " + std::to_string(k.hold) + "\n");
    // The delay is read under the queue's own lock, as the queue is shared with its thread.
    c->assigned_queue.lock_queue("test");
    int delay = c->assigned_queue.delay();
    c->assigned_queue.unlock_queue("test");
    EXPECT_EQ(delay, k.delay) << k.min_delay << " " << k.hold;
    std::string notice = "Negotiator Parallel Hold Interval not specified, default of " +
                         std::to_string(k.delay) + " will be used.\n";
    EXPECT_EQ(log.count(notice), k.notice ? 1 : 0) << k.min_delay << " " << k.hold;
    // The line with the effective value is expected once in each case, replaced or not.
    EXPECT_EQ(log.count("Negotiator Parallel Hold Interval = " + std::to_string(k.delay) + "\n"), 1);
  }
}

// The setting is in seconds and the timer in milliseconds, so 60 becomes 60000. A negative setting
// ends as 0, the same as a timer that is switched off.
TEST_F(CmTest, RebalanceTimerFollowsItsInterval) {
  struct {
    int seconds, ms;
  } cases[] = {{0, 0}, {60, 60000}, {-5, 0}};
  for (const auto& k : cases) {
    configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = " + std::to_string(k.seconds) + "\n");
    EXPECT_EQ(c->rebalance.interval(), k.ms) << k.seconds;
  }
  c->rebalance.update_interval(0);
}

// A start notice that cannot be queued fails the start, as a missing own machine does.
class StartNoticeCm : public TestCm {
 public:
  using TestCm::setOwnMachine;
};

// sendStartNotice() has two ways to fail here: no own machine record, or a record but no way to
// queue the notice. Both must return false, mark the start as failed and log their own message
// once.
TEST(cmStartNotice, ANoticeThatCannotBeQueuedFailsTheStart) {
  // The port table belongs to the process and not to the cm object, so the value is saved here and
  // put back at the end for the tests that follow.
  int saved_port = VtMachine::daemonPort(VtMachine::MASTER);
  struct {
    bool own_machine;
    const char* message;
  } cases[] = {{false, "the machine record of this host is missing"},
               {true, "the start notice to the master could not be queued"}};
  for (const auto& k : cases) {
    auto c = std::make_unique<StartNoticeCm>();
    VtMachine::setDaemonPort(VtMachine::MASTER, 0);  // no way to reach a master
    Machine* self = nullptr;
    if (k.own_machine) {
      // Allocated after the cm was made, so the factory delivers a record that the cast to
      // VtMachine below accepts.
      self = Machine::allocate();
      self->set_name(string("sn-self"));
      self->get_ref("test");
      c->setOwnMachine(dynamic_cast<VtMachine*>(self));
    }
    LogCapture log(D_ALWAYS);
    EXPECT_FALSE(c->sendStartNotice()) << k.message;
    EXPECT_TRUE(c->startFailed()) << k.message;
    EXPECT_EQ(log.count(k.message), 1) << k.message;
    // The cm lets go of the record before the test drops its reference, so it is not left with a
    // pointer to a machine that may be gone.
    c->setOwnMachine(nullptr);
    if (self) self->rel_ref("test");
    c.reset();
    cm::thecm = nullptr;
  }
  VtMachine::setDaemonPort(VtMachine::MASTER, saved_port);
}

// Machine records of the current configuration, filed in the process's directory for one
// test and taken out again.
class CmMachinesTest : public CmTest {
 protected:
  // Files a record under the name and sets its flags and last report time directly, so no daemon
  // has to report. The pointer is also noted in filed, from which TearDown() takes the records out
  // of the directory again.
  cmMachine* add(const char* name, uint32_t flags, int32_t last) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    // Stamping the record with the present global count makes it one of the current configuration.
    // The machine walks skip records that are not current, and the tests would then see no visits.
    m->setConfigCount(VtConfig::global_config_count.load());
    m->set_flag_word(flags);
    m->setLastUpdate(last);
    filed.push_back(m);
    return m;
  }
  void TearDown() override {
    for (cmMachine* m : filed) {
      // Removal from the directory needs MachineSync exclusively. The reference is dropped after
      // that, so no other walker can still find a record that is being freed, and the cm is
      // destroyed last of all.
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(m);
      Machine::MachineSync.v();
      m->rel_ref("test");
    }
    CmTest::TearDown();
  }
  std::vector<cmMachine*> filed;
};

// At file scope because send_status() takes a plain function pointer, which cannot carry a
// captured counter. A test has to reset it before a broadcast.
int visits = 0;
int count_visits(cmMachine*, void* stop_at) {
  ++visits;
  // Returns 0 exactly at the visit whose number is given. A value of -1 is not reached by a
  // counter that rises from 1, so the broadcast then runs to its end.
  return visits == *static_cast<int*>(stop_at) ? 0 : 1;
}

TEST_F(CmMachinesTest, BroadcastVisitsReportedMachinesUntilOneSaysStop) {
  int never = -1;
  visits = 0;
  add("bc-silent", 0, 0);
  // The one machine on file lacks REPORTED, so the callback is not called and the result keeps its
  // initial 1.
  EXPECT_EQ(c->send_status(count_visits, &never), 1);
  EXPECT_EQ(visits, 0);
  add("bc-a", cmMachine::REPORTED, 0);
  add("bc-b", cmMachine::REPORTED, 0);
  add("bc-c", cmMachine::REPORTED, 0);
  int second = 2;
  visits = 0;
  // Three reported machines are on file and the second visit says stop, so the count stays at 2
  // and the 0 is passed back. The check does not depend on the order in which the directory
  // delivers them.
  EXPECT_EQ(c->send_status(count_visits, &second), 0);
  EXPECT_EQ(visits, 2);
}

// The silence limit is exclusive: exactly 60 seconds with an interval of 60 is still in time, 61
// is too late. The fixed clock makes the one-second difference reliable.
TEST_F(CmMachinesTest, MonitorMarksASilentMachineDown) {
  c->clock = 10000;
  cmMachine* quiet = add("mon-quiet", cmMachine::STARTD_UP | cmMachine::SCHEDD_CONNECTED, 10000 - 60);
  cmMachine* silent = add("mon-silent", cmMachine::STARTD_UP | cmMachine::SCHEDD_CONNECTED, 10000 - 61);
  c->monitor_machines(60);
  EXPECT_TRUE(quiet->flag_is_set(cmMachine::STARTD_UP));
  EXPECT_FALSE(silent->flag_is_set(cmMachine::STARTD_UP | cmMachine::SCHEDD_CONNECTED));
  EXPECT_STREQ(silent->startd_state().c_str(), "Down");
  // Going down sets the last update to the time of the pass, replacing the old 9939.
  EXPECT_EQ(silent->lastUpdate(), 10000);
  EXPECT_EQ(c->machine_down_list.count, 0);  // nothing ran there
}

// machine_down() is called with the machine's lock held exclusively. It clears the schedd flags
// together with STARTD_UP, and the "is down" line depends on SCHEDD_UP alone: the second case was
// just connected, not up, and gets no line.
TEST_F(CmMachinesTest, MachineDownTakesTheScheddDownToo) {
  struct {
    uint32_t before;
    bool schedd_down_line;
  } cases[] = {{cmMachine::STARTD_UP | cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED, true},
               {cmMachine::STARTD_UP | cmMachine::SCHEDD_CONNECTED, false},
               {cmMachine::SCHEDD_UP, true}};
  // Gives the cases different machine names, so no case meets the record that an earlier one left
  // in the directory.
  int n = 0;
  for (const auto& k : cases) {
    cmMachine* m = add(("md-" + std::to_string(n++)).c_str(), k.before, 1);
    LogCapture log(D_ALWAYS);
    m->machineLock().p();
    m->machine_down();
    m->machineLock().v();
    EXPECT_FALSE(m->flag_is_set(cmMachine::SCHEDD_UP | cmMachine::SCHEDD_CONNECTED |
                                cmMachine::STARTD_UP));
    EXPECT_EQ(m->schedd_state(), cmMachine::SCHEDD_NOT_AVAILABLE);
    EXPECT_EQ(log.count("Schedd on machine " + std::string(m->name().c_str()) + " is down\n"),
              k.schedd_down_line ? 1 : 0);
  }
}

// Machine settings a reread carries into the machine records.
TEST_F(CmMachinesTest, RereadOfMachineStanzas) {
  // For provision_node, 1 puts the machine on the Cloudserverpath list, 0 takes it off and -1
  // leaves the list as it was, which is why -1 appears with both starting states. The rows with 1
  // also cover a machine that is already listed.
  struct {
    const char* stanza;
    uint32_t flags_before;
    bool listed_before;
    bool schedd_up_after, exclusive_after, listed_after;
    int schedd_down_lines;
  } cases[] = {
      // fenced schedds: brought down when up, left alone when down; unfenced stay up
      {"schedd_fenced = true", cmMachine::SCHEDD_UP, false, false, false, false, 1},
      {"schedd_fenced = true", 0, false, false, false, false, 0},
      {"schedd_fenced = false", cmMachine::SCHEDD_UP, false, true, false, false, 0},
      // provisioning-node values 1, 0 and -1
      {"provision_node = 1", 0, false, false, false, true, 0},
      {"provision_node = 1", 0, true, false, false, true, 0},
      {"provision_node = 0", 0, true, false, false, false, 0},
      {"provision_node = -1", 0, true, false, false, true, 0},
      {"provision_node = -1", 0, false, false, false, false, 0},
      // the master-node-exclusive flag follows the setting both ways
      {"master_node_exclusive = false", cmMachine::MASTER_NODE_EXCLUSIVE, false, false, false,
       false, 0},
      {"master_node_exclusive = true", 0, false, false, true, false, 0},
      {"master_node_exclusive = true", cmMachine::MASTER_NODE_EXCLUSIVE, false, false, true,
       false, 0},
  };
  int n = 0;
  for (const auto& k : cases) {
    std::string name = "rm-" + std::to_string(n++);
    // A machine's stanza is found by name, so the text is built with the name that add() then
    // files the record under.
    configure("machine " + name + " {\n  " + k.stanza + "\n}\n");
    cmMachine* m = add(name.c_str(), k.flags_before, 1);
    if (k.listed_before) {
      ASSERT_EQ(c->Cloudserverpath.enqueue(m), 1);
    }
    LogCapture log(D_ALWAYS | D_NEGOTIATE);
    // Calls the real reread, which carries the stanza's settings over to the machine record that
    // already exists.
    c->cm::reconfig();
    EXPECT_EQ(m->flag_is_set(cmMachine::SCHEDD_UP), k.schedd_up_after) << name << " " << k.stanza;
    EXPECT_EQ(m->flag_is_set(cmMachine::MASTER_NODE_EXCLUSIVE), k.exclusive_after)
        << name << " " << k.stanza;
    cmMachine* found = c->Cloudserverpath.find(m);
    EXPECT_EQ(found != nullptr, k.listed_after) << name << " " << k.stanza;
    // find() hands out a reference together with the pointer, and it has to be given back here or
    // the record would outlive the test.
    if (found) found->rel_ref(nullptr);
    EXPECT_EQ(log.count("Schedd on machine " + name + " is down\n"), k.schedd_down_lines)
        << name << " " << k.stanza;
    // Done whether or not the machine is expected on the list, so that a failed case does not
    // leave an entry behind that keeps the record in use.
    c->Cloudserverpath.dequeue(m);
  }
}

// The report adds up the counters of the machines on file: one incoming transaction on each of two
// machines gives 2, and a failure on just one of them gives 1. The outgoing total is printed
// although it is 0.
TEST_F(CmTest, TransactionReportSumsEveryMachine) {
  cmMachine* a = static_cast<cmMachine*>(Machine::get_machine("tr-a"));
  cmMachine* b = static_cast<cmMachine*>(Machine::get_machine("tr-b"));
  a->transactionCounter().incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
  b->transactionCounter().incrData(TransActionCounter::TOTAL_IN_TRANSACTIONS);
  b->transactionCounter().incrData(TransActionCounter::FAILED_CONNECTIONS);
  {
    LogCapture log(D_TRANSACTION);
    // Calls the timer's action directly, so the test does not wait for an interval to pass.
    c->show_thread_count.IntervalAction();
    EXPECT_EQ(log.count("Total In Transactions = 2.\n"), 1);
    EXPECT_EQ(log.count("Failed Connections = 1.\n"), 1);
    EXPECT_EQ(log.count("Total Out Transactions = 0.\n"), 1);
  }
  // The plain fixture does not clean up machines, so the two records are taken out of the
  // directory here. Left in, their counters would be added to later reports.
  for (cmMachine* m : {a, b}) {
    Machine::MachineSync.p();
    Machine::machineNamePath.remove(m);
    Machine::MachineSync.v();
    m->rel_ref("test");
  }
}

// Takes the limit rule through a real reread. From 2 to 5 with two running, the user's steps get a
// new chance and are rescanned; from 5 to 2 with three running nothing opens up. -1 stands for no
// limit, so removing a limit rescans and introducing one does not.
TEST_F(CmTest, RereadOfAUserLimitRescansOnlyWhenTheLimitOpensUp) {
  struct {
    const char* before;
    const char* after;
    int running;
    bool rescan;
  } cases[] = {
      {"2", "5", 2, true}, {"5", "2", 3, false}, {"-1", "2", 0, false}, {"2", "-1", 2, true}};
  for (const auto& k : cases) {
    configure(std::string("user rr {\n  maxjobs = ") + k.before + "\n}\n");
    UserRec* u = UserRec::create("rr");
    ASSERT_NE(u, nullptr);
    // Sets the running count directly, so no steps have to be started for the case.
    u->steps_running.setReal(k.running);
    BT_Path::path_t v(0, 5);
    char key[] = "rr";
    // The lookup leaves the insertion point for the key in v, and insert_element() uses that path.
    // The two calls belong together, with no other change to the tree in between.
    cm::userpath.locate_value(v, key);
    cm::userpath.insert_element(v, u);

    // Only the text is installed, without init_params(), so the record still carries the old limit
    // when the reread compares old and new.
    install_config(std::string("user rr {\n  maxjobs = ") + k.after + "\n}\n");
    {
      LogCapture log(D_NEGOTIATE | D_CONFIG);
      c->cm::reconfig();
      EXPECT_EQ(log.count("Rescanning all steps for user rr\n"), k.rescan ? 1 : 0)
          << k.before << "->" << k.after;
      EXPECT_EQ(log.count("reconfig:: UserRec rr,"), 1);
    }
    EXPECT_EQ(u->maxjobs, atoi(k.after));
    // The path is looked up again because the one from the insertion describes the tree as it was
    // before the reread. The record is unlinked first and deleted afterwards, since the tree is
    // static and outlives the test.
    cm::userpath.locate_value(v, key);
    cm::userpath.delete_element(v);
    delete u;
  }
}

// The reread of a group: the reservation lines it writes, whatever the held-back marks of
// the records (the release of held steps itself is tested with the step queues).
TEST_F(CmTest, RereadOfGroupsAndHeldBackRecords) {
  configure("group gg {\n  max_reservation_duration = 600\n  max_reservation_expiration = 30\n}\n"
            "user uu {\n}\nclass cc {\n}\n");
  GroupRec* g = GroupRec::create("gg");
  UserRec* u = UserRec::create("uu");
  ASSERT_TRUE(g && u);
  BT_Path::path_t v(0, 5);
  char gkey[] = "gg", ukey[] = "uu";
  cm::grouppath.locate_value(v, gkey);
  cm::grouppath.insert_element(v, g);
  cm::userpath.locate_value(v, ukey);
  cm::userpath.insert_element(v, u);

  // The four combinations of a user and a group held at their queued limit. The reservation lines
  // of the group must come once in each, so the handling of held-back records neither suppresses
  // nor repeats them.
  struct {
    uint32_t user_flags, group_flags;
  } cases[] = {{0, 0}, {UserRec::AT_QUEUED_LIMIT, 0}, {0, GroupRec::AT_QUEUED_LIMIT},
               {UserRec::AT_QUEUED_LIMIT, GroupRec::AT_QUEUED_LIMIT}};
  for (const auto& k : cases) {
    u->rec_flags = k.user_flags;
    g->rec_flags = k.group_flags;
    LogCapture log(D_RESERVATION | D_CONFIG);
    c->cm::reconfig();
    EXPECT_EQ(log.count("RES: cm::reconfig: GroupRec gg, max_reservation_duration = 600\n"), 1);
    EXPECT_EQ(log.count("RES: cm::reconfig: GroupRec gg, get_max_reservation_expiration = 30\n"),
              1);
  }
  // Both records are unlinked from the static trees before they are deleted; the path is looked up
  // anew for each because v serves both trees.
  cm::grouppath.locate_value(v, gkey);
  cm::grouppath.delete_element(v);
  cm::userpath.locate_value(v, ukey);
  cm::userpath.delete_element(v);
  delete g;
  delete u;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  // fclose() stands first in the expression, so the file is closed even if the write failed. Its
  // result counts as well, because buffered text may fail to reach the disk only at this point.
  return fclose(f) == 0 && ok;
}

// JIT to AT_SUBMIT at a reread removes every data-staging window (with their count in the
// line); any other change keeps them.
// The process object's fair share table is the one the transactions and the model read; a
// reread with fair share on ages every record before it reads the configuration, then
// recomputes and logs the share sizes.
TEST_F(CmTest, TheFairShareTableIsAgedBeforeTheRereadAndItsRatesLogged) {
  EXPECT_STREQ(c->fair_share_table->name().c_str(), "globalCMFairShareHashtable");
  EXPECT_EQ(cmFairShareHashtable::global(), c->fair_share_table.get());
  EXPECT_EQ(c->fairShareUsage(), c->fair_share_table.get());

  configure("MAX_CM_CYCLE_DELAY = 60\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n"
            "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 2\n");
  // Dates the record 1000 seconds back, which gives the ageing a measurable span. Without it the
  // usage might not change at all within the test.
  int64_t then = static_cast<int64_t>(Clock::now()) - 1000;
  FairShareHashtable in("CM::sa");
  in.insert(string("USER_alice"), new FairShareData(string("alice"), 2400, then, 0, -1, 0), "test");
  // The record reaches the process's table the way data from another table does, by being merged
  // in, and is then looked up under the same key.
  c->fair_share_table->receiveNewData(string("sa"), &in, "test");
  FairShareData* alice = c->fair_share_table->do_find(string("USER_alice"));
  ASSERT_NE(alice, nullptr);
  int32_t processors = cmFairShare::number_of_processors.load();
  {
    LogCapture log(D_FAIRSHARE);
    c->cm::reconfig();
    // The reread moves the time stamp up to at least the moment the test began, and the usage
    // falls below the original 2400 because it decays over those 1000 seconds. The exact value
    // depends on the run time and is not checked.
    EXPECT_GE(alice->fs_time_stamp, then + 1000);
    EXPECT_LT(alice->fs_cpu, 2400);
    int aged = log.first("FAIRSHARE: void cm::reconfig(): Update all records in globalCMFairShareHashtable\n");
    int reread = log.first("Re reading config file");
    // The ageing line must exist before its position means anything; a missing line would give -1
    // and pass the comparison below.
    EXPECT_GE(aged, 0);
    EXPECT_LT(aged, reread);
    EXPECT_GT(log.first("FAIRSHARE: cm::reconfig: number_of_processors=" + std::to_string(processors) +
                        ", cpu_per_share="),
              reread);
    EXPECT_GT(log.first("FAIRSHARE: cm::reconfig: number_of_KT_cnodes=0, cnode_seconds_per_share="), reread);
  }
  // With 100 shares and an interval of 2, four processors would give 4 x 2 x 1200 / 100 = 96 per
  // share. The processor count is taken from the process, as other tests may have changed it.
  EXPECT_DOUBLE_EQ(cmFairShare::cpu_per_share.load(), processors * 2 * 1200.0 / 100);
  EXPECT_EQ(cmFairShare::cnode_seconds_per_share.load(), 0.0);   // no c-nodes

  // Off: neither ageing nor rates.
  configure("MAX_CM_CYCLE_DELAY = 60\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
  LogCapture log(D_FAIRSHARE);
  c->cm::reconfig();
  EXPECT_EQ(log.count("Update all records"), 0);
  EXPECT_EQ(log.count("number_of_processors="), 0);
  // The rates are process-wide atomics, and a reread without fair share leaves them as they were.
  // They are set to DBL_MAX here so that later tests do not work with the rates computed above.
  cmFairShare::cpu_per_share.store(DBL_MAX);
  cmFairShare::cnode_seconds_per_share.store(DBL_MAX);
}

// Just the change from JIT to AT_SUBMIT drops the windows, and the log line gives the count from
// before the removal. In the other two cases the window must still be there afterwards.
TEST_F(CmTest, DataStagingChangeToAtSubmitRemovesTheWindows) {
  struct {
    const char* before;
    const char* after;
    int lines;
  } cases[] = {{"JIT", "AT_SUBMIT", 1}, {"AT_SUBMIT", "JIT", 0}, {"JIT", "JIT", 0}};
  // The reread reads the files; the configuration before it is installed from text.
  vt_test::TempDir tmp("vt_cm_dstg");
  ASSERT_TRUE(tmp.ok());
  std::string master = tmp.path() + "/Vantrel.cfg";
  ASSERT_TRUE(write_text(master, "VantrelConfig = " + tmp.path() + "/Vantrel_config\n"));
  // The variable leads the reread to the master file, and that file names the second one holding
  // the setting under test.
  setenv("VANTREL_CONFIG", master.c_str(), 1);
  for (const auto& k : cases) {
    // The old value is installed from text and the new one written to the file, so the change
    // becomes visible exactly when the reread reads the file.
    configure(std::string("DSTG_TIME = ") + k.before + "\n");
    ASSERT_TRUE(write_text(tmp.path() + "/Vantrel_config",
                           std::string("DSTG_TIME = ") + k.after + "\n"));
    DstgSchedHelper* dstg = DstgSchedHelper::me();
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->set_id("dstg.1.0");
    auto* w = new SchedWindow(s, 1000);
    ASSERT_TRUE(dstg->insertSchedWindowInList(w, s));
    ASSERT_EQ(dstg->countOfSchedWindows(), 1);
    LogCapture log(D_CONFIG);
    c->cm::reconfig();
    // The setting is held as a number, 0 for JIT and 1 for AT_SUBMIT. The check confirms that the
    // file was really read, without which the cases expecting no line would prove nothing.
    EXPECT_EQ(VtConfig::this_cluster->dstg_time(), std::string(k.after) == "JIT" ? 0 : 1);
    EXPECT_EQ(log.count("DSTG: JIT was changed to AT_SUBMIT upon reconfig. Current number of SchedWindows = 1"),
              k.lines)
        << k.before;
    EXPECT_EQ(dstg->countOfSchedWindows(), k.lines ? 0 : 1) << k.before;
    // In the cases that keep the window it is still in the shared helper and refers to the step.
    // It has to go before the step's reference is dropped and before the next case counts windows.
    dstg->removeAllSchedWindows();
    s->rel_ref("test");
  }
  // Later rereads in this process must not look for a configuration in the temporary directory,
  // which is removed with the test.
  unsetenv("VANTREL_CONFIG");
}

// A thread layer that cannot make threads.
class NoThreads : public Thread {
 public:
  using Thread::create;
  // Overrides the one form of create used for the start; the using declaration keeps the other
  // overloads of the base visible. The value -99 is easy to recognise in the log line that reports
  // the return code.
  int create(ThreadAttrs&, Entry1, void*, int, const char*) override { return -99; }
};

TEST_F(CmTest, ANegotiationThreadThatCannotStartFailsTheStart) {
  NoThreads none;
  // The thread layer is a global pointer, so it is swapped around the single call and put back
  // before the remaining checks. The check in between is an EXPECT, which does not leave the
  // function on failure, so the old pointer is restored either way.
  Thread* origin = Thread::origin_thread;
  Thread::origin_thread = &none;
  LogCapture log(D_ALWAYS);
  EXPECT_LT(c->startNegotiationThread(), 0);
  Thread::origin_thread = origin;
  EXPECT_TRUE(c->startFailed());
  EXPECT_EQ(log.count("Cannot start new negotiation thread. rc = -99.\n"), 1);
}

// First nobody posts, and the wait must give up after its 50 milliseconds and not earlier. Then a
// second thread posts, and the wait returns true whether the post came before or during it; the
// 20000 is a bound, not a delay.
TEST(cmShutdown, NoticeWaitIsBounded) {
  Event done;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(cm::awaitShutdownNotice(done, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  std::thread poster([&] { done.do_post(1); });
  EXPECT_TRUE(cm::awaitShutdownNotice(done, 20000));
  poster.join();
}

// A scale-across local cluster: its shutdown notice is dealt with by a thread that answers
// only once someone waits for it.
class LocalClusterCm : public cm {
 public:
  bool isScaleAcrossLocal() override { return true; }
  bool queueShutdownNotice(Event& done) override {
    if (!queue_ok) return false;
    // The thread is detached and holds done by reference, so the event must live until the post.
    // It waits until waiters() is no longer 0, which makes its message proof that shutdown really
    // was waiting. The message is printed before the post because the process may exit right after
    // it.
    std::thread([&done] {
      while (done.waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      fprintf(stderr, "notice dealt with while shutdown waited\n");
      done.do_post(1);
    }).detach();
    return true;
  }
  bool queue_ok = true;
};

// shutdown() ends the process, so both cases run as death tests in a child. In the second one the
// notice is refused: no thread is started, nobody would post the event, and shutdown has to go on
// to exit with code 0 without it.
TEST(cmShutdownDeathTest, ALocalClusterWaitsForItsNoticeUnlessItWasRefused) {
  // The threadsafe style runs the test anew in the child process instead of going on from a fork,
  // which matters because threads are started here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        LocalClusterCm c;
        c.shutdown();
      },
      ::testing::ExitedWithCode(0), "notice dealt with while shutdown waited");
  EXPECT_EXIT(
      {
        LocalClusterCm c;
        c.queue_ok = false;
        c.shutdown();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// The minimum-delay phase ends at once for a fast-path step (its mark is taken) or an
// immediate step, whatever is left of the delay.
TEST_F(CmTest, MinimumDelayEndsAtOnceForFastPathAndImmediateSteps) {
  // Round 0 marks a fast-path arrival and round 1 puts a step on the immediate list. Either one
  // must end the phase.
  for (int k = 0; k < 2; ++k) {
    cmStep* s = nullptr;
    if (k == 0) {
      c->fast_path_arrived = 1;
    } else {
      s = new cmStep();
      s->get_ref("test");
      c->immediate_steps_list.insert(s);
    }
    timeval end = Clock::time_of_day();
    auto t0 = std::chrono::steady_clock::now();
    // The phase is entered right at the end of a pass with 20 seconds to go, and the check allows
    // 10. That leaves room for a slow host and still tells an immediate return from a full wait.
    c->waitMinimumCycleDelay(end, 20);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << k;
    // In round 0 the mark is exchanged for 0 when it is seen, so one arrival shortens one wait. In
    // round 1 it was 0 from the start.
    EXPECT_EQ(c->fast_path_arrived.load(), 0) << k;
    if (s) {
      // The step leaves the list before its reference is dropped, so the list does not keep a
      // pointer to a freed step.
      c->immediate_steps_list.clear();
      s->rel_ref("test");
    }
  }
}

}  // namespace

// With KETRA_ENABLED the parameter set-up makes the Ketra objects once: the manager with the
// configured bridge library (one that does not load leaves Ketra not active, logged), both
// machines, the table and the 600-second clean-up; the step queues count Ketra steps.
TEST_F(CmTest, KetraObjectsAreMadeOnceWhenKetraIsEnabled) {
  KtObjects& kt = kt_objects();
  // The Ketra objects belong to the process, so this holds as long as no earlier test in the same
  // process has enabled Ketra.
  EXPECT_EQ(kt.manager.load(), nullptr);
  EXPECT_EQ(c->clean_kt_partitions.interval(), 0);
  LogCapture log(0);
  const std::string settings = "KETRA_ENABLED = true\nKETRA_ACTIVE = true\n";
  configure(settings + "KETRA_BRIDGE_LIBRARY = /nonexistent/libkt.so\n");
  cmKtManager* manager = kt.manager.load();
  ASSERT_NE(manager, nullptr);
  ASSERT_NE(kt.machine.load(), nullptr);
  ASSERT_NE(kt.queryMachine.load(), nullptr);
  ASSERT_NE(kt.partitionTable.load(), nullptr);
  // The two machines must be different objects, and the partition table belongs to the first of
  // them, not to the one for queries.
  EXPECT_NE(kt.machine.load(), kt.queryMachine.load());
  EXPECT_EQ(kt.partitionTable.load()->machine(), kt.machine.load());
  EXPECT_EQ(manager->bridgeLibrary, "/nonexistent/libkt.so");
  EXPECT_TRUE(manager->ketraEnabled);
  // KETRA_ACTIVE is true in the settings, but the library could not be loaded and that decides.
  // Enabled stays true, so the two flags have to be tested separately.
  EXPECT_FALSE(manager->ketraActive);
  EXPECT_FALSE(c->clean_kt_partitions.ketraUsable());
  EXPECT_EQ(log.count("KT: ERROR"), 1);
  EXPECT_EQ(c->clean_kt_partitions.interval(), 600000);

  // Two running steps of different types are counted in, and the totals below come to 1 each: type
  // 4 is counted as a Ketra step and type 1 is not.
  kt_count_queued_step(4, Step::RUNNING, 1);
  kt_count_queued_step(1, Step::RUNNING, 1);
  int32_t all = 0, running = 0;
  manager->getKtJobCounts(all, running);
  EXPECT_EQ(all, 1);
  EXPECT_EQ(running, 1);

  EXPECT_FALSE(JobStartPreemptCollection::theInstance().ktPartitionReuse());

  // A reread keeps every object and does not load the bridge again; the partition reuse
  // setting reaches the start coordinator.
  configure(settings + "KETRA_BRIDGE_LIBRARY = /elsewhere/libkt.so\nKETRA_PARTITION_REUSE = true\n");
  EXPECT_TRUE(JobStartPreemptCollection::theInstance().ktPartitionReuse());
  EXPECT_EQ(kt.manager.load(), manager);
  // The old library name stays although the new settings give another, and the error count below
  // is still 1. Both show that the second set-up made no further attempt to load a bridge.
  EXPECT_EQ(manager->bridgeLibrary, "/nonexistent/libkt.so");
  EXPECT_EQ(log.count("KT: ERROR"), 1);
  // The clean-up timer and the reuse setting would outlast the checks of this test. The timer is
  // stopped while its cm still exists, and the shared coordinator gets its former value back.
  c->clean_kt_partitions.stop();
  JobStartPreemptCollection::theInstance().setKtPartitionReuse(false);
}
