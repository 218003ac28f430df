// The schedd's transactions run the way the listener runs them: a record written by a
// peer on one end of a socket pair, the command table's handler on the other, the reply
// read back by the peer; the queues are then looked at through the daemon's indexes.
#include "cm/status/InboundScheddTransAction.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/status/StatusTestSupport.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/model/ScaleAcrossIntake.h"
#include "cm/multicluster/ClusterLinks.h"
#include "model/VtMCluster.h"
#include "model/StepVars.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "net/TransAction.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/status/StepReportCommands.h"
#include "model/CkptUpdateData.h"
#include "cm/status/MoveSpoolJobsInboundTransaction.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"

namespace {

using vt_test::install_config;

const int32_t T0 = 1700000100;

class ScheddTxTest : public ::testing::Test {
 protected:
  void SetUp() override { start("MAX_CM_CYCLE_DELAY = 60\n"); }
  void start(const std::string& cfg, const std::string& stanzas = "") {
    install_config(cfg + "MIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n" + stanzas);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    schedd = machine("sched1");
    other = machine("sched2");
    cap.printer()->add_flags(0x20000);
  }
  void TearDown() override {
    // A rejection waiting in its queue holds its step: each is let go as its time would.
    std::vector<Context*> rejections;
    c->reject_queue.scan(
        [](Context* e, void* v, void*) {
          static_cast<std::vector<Context*>*>(v)->push_back(e);
          return 0;
        },
        &rejections, nullptr);
    for (Context* r : rejections) c->reject_queue.process(r);
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
    cap.stop();
  }
  static cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->set_flag(cmMachine::SCHEDD_UP);
    m->set_connected(1);   // known to be up: no send-all order at the first transaction
    return m;
  }

  // A job of sched1 with one step per state given, each placed on sched1 and dispatched at T0.
  static cmJob* make_job(const std::string& id, std::vector<int> states) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    for (size_t n = 0; n < states.size(); ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(int32_t(n));
      s->set_state(states[n]);
      s->stepVars().set_group("staff");
      s->stepVars().set_step_class("batch");
      s->addNode(new Node());
      if (states[n] != Step::IDLE) {
        ContextList<Node>::cursor_t nc = nullptr;
        s->nodes().list().next(nc)->addMachine(static_cast<cmMachine*>(Machine::get_machine("sched1")), 1);
        s->addMachine(static_cast<cmMachine*>(Machine::get_machine("sched1")));
        s->set_dispatchTime(T0);
      }
      j->addStep(s);
    }
    return j;
  }

  // One transaction: the peer writes the header and fields, the handler of the code runs
  // for peer_machine, and `reply_ints` ints are read back (fewer when the reply ends).
  // With refused, the code's refusal handler runs, as for a peer without the code's role.
  std::vector<int> transact(int code, Machine* peer_machine, const std::function<void(VtStream&)>& fields,
                            int reply_ints, int version = VT_PROTOCOL_VERSION, bool refused = false) {
    return vt_test::serve_status_record(code, peer_machine, fields, reply_ints, version, refused);
  }

  std::vector<int> send_jobs(int code, Machine* from, std::vector<cmJob*> jobs, int reply_ints) {
    auto r = transact(
        code, from,
        [&](VtStream& s) {
          for (cmJob* j : jobs) EXPECT_TRUE(s.route(*j));
          ElementEnd end;
          EXPECT_TRUE(s.route(end));
        },
        reply_ints);
    for (cmJob* j : jobs) Context::discard(j);
    return r;
  }

  // A step report: the step id, then the ints, then the strings.
  std::vector<int> report(int code, Machine* from, const std::string& id, std::vector<int> ints,
                          std::vector<std::string> strings = {}, bool refused = false) {
    return transact(
        code, from,
        [&](VtStream& s) {
          string sid(id.c_str());
          EXPECT_TRUE(s.route(sid));
          for (int v : ints) EXPECT_TRUE(s.route(v));
          for (const std::string& t : strings) {
            string st(t.c_str());
            EXPECT_TRUE(s.route(st));
          }
        },
        1, VT_PROTOCOL_VERSION, refused);
  }

  cmStep* step(const std::string& id) {
    string key(id.c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  int new_jobs() {
    c->new_jobs_lock.p();
    int n = c->new_jobs_list.size();
    c->new_jobs_lock.v();
    return n;
  }
  // The step is taken in and moved to state by the negotiation thread's own work.
  cmStep* taken_in(const std::string& job, std::vector<int> states) {
    EXPECT_EQ(send_jobs(7, schedd, {make_job(job, states)}, 1), std::vector<int>{1});
    c->processPendingWork();
    cmStep* s = step(job + ".0");
    if (s && s->state() != Step::IDLE) s->set_dispatchTime(T0);   // the dispatch of the start order
    return s;
  }
  void set_state(cmStep* s, int state) {
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    cmStatus::make_state(s, state);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  cmMachine* schedd = nullptr;
  cmMachine* other = nullptr;
};

// ---- job intake ----

TEST_F(ScheddTxTest, JobsFromAnUpScheddWaitForTheNegotiationThread) {
  EXPECT_EQ(send_jobs(7, schedd, {make_job("sched1.1", {Step::IDLE}), make_job("sched1.2", {Step::IDLE})}, 1),
            std::vector<int>{1});
  EXPECT_EQ(new_jobs(), 2);
  EXPECT_EQ(step("sched1.1.0"), nullptr);
  c->processPendingWork();
  EXPECT_EQ(new_jobs(), 0);
  ASSERT_NE(step("sched1.1.0"), nullptr);
  ASSERT_NE(step("sched1.2.0"), nullptr);
  EXPECT_EQ(step("sched1.1.0")->state(), Step::IDLE);
}

// The scheduler's new-jobs step takes the received list in and empties it.
TEST_F(ScheddTxTest, ProcessNewJobsTakesTheListInAndEmptiesIt) {
  cap.printer()->add_flags(D_NEGOTIATE);
  EXPECT_EQ(send_jobs(7, schedd, {make_job("sched1.18", {Step::IDLE})}, 1), std::vector<int>{1});
  ASSERT_EQ(new_jobs(), 1);
  c->update_queues_lock.p();
  c->dispatcher()->processNewJobs();
  c->update_queues_lock.v();
  EXPECT_EQ(new_jobs(), 0);
  EXPECT_NE(step("sched1.18.0"), nullptr);
  EXPECT_EQ(cap.count_containing("processNewJobs: Entered"), 1);
}

// A vacate report of a step marked hold-and-vacate puts it on user hold and orders its flags.
TEST_F(ScheddTxTest, AHoldAndVacateReportPutsTheStepOnUserHoldAndOrdersItsFlags) {
  cmStep* s = taken_in("sched1.91", {Step::RUNNING});
  ASSERT_NE(s, nullptr);
  s->_hold_and_vacate = 1;
  c->update_queues_lock.p();
  JobVacatedCommand::do_work(s);
  c->update_queues_lock.v();
  EXPECT_TRUE(s->flag_is_set(cmStep::USER_HOLD));
  EXPECT_NE(s->_user_hold_time, 0);
  EXPECT_EQ(s->state(), Step::HOLD);
  BT_Path::path_t path(0, 5);
  EXPECT_EQ(cmStatus::holdpath.locate_value(path, s), s);
  EXPECT_EQ(cap.count_containing("processing hold_and_vacate for step sched1.91.0."), 1);
  // The flags order goes to the schedd's queue (no port is configured here).
  EXPECT_EQ(cap.count_containing("No port is known to reach a daemon of sched1; transaction 4 dropped."), 1);
}

// A distributed copy of a scale-across step back to idle after a vacate reports its arrival
// again through the model's scale-across hook; any other vacated step does not.
TEST_F(ScheddTxTest, AVacatedDistributedCopyReportsItsArrivalAgain) {
  struct Recorder : ScaleAcrossIntake {
    void newStep(cmStep*) override {}
    void duplicateStep(cmStep*, cmStep*) override {}
    int receiveJobMaps(VtStream&, cmJob*) override { return 0; }
    void stepArrived(const string& id) override { arrived.push_back(id.c_str()); }
    void scheddDown(cmStep*) override {}
    std::vector<std::string> arrived;
  } recorder;
  c->installScaleAcrossIntake(&recorder);
  const struct Row {
    const char* job;
    uint32_t vars;
  } rows[] = {
      {"sched1.92", StepVars::SCALE_ACROSS | StepVars::NO_JOB_KEY},
      {"sched1.93", StepVars::SCALE_ACROSS},
      {"sched1.94", 0},
  };
  for (const Row& r : rows) {
    cmStep* s = taken_in(r.job, {Step::RUNNING});
    ASSERT_NE(s, nullptr) << r.job;
    s->stepVars().set_flags(s->stepVars().flags() | r.vars);
    c->update_queues_lock.p();
    JobVacatedCommand::do_work(s);
    c->update_queues_lock.v();
    EXPECT_EQ(s->state(), Step::IDLE) << r.job;
  }
  c->installScaleAcrossIntake(nullptr);
  EXPECT_EQ(recorder.arrived, std::vector<std::string>{"sched1.92.0"});
}

TEST_F(ScheddTxTest, JobsFromAScheddThatIsNotUpOrFencedAreRefused) {
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"down", [&] { schedd->clear_flag(cmMachine::SCHEDD_UP); schedd->set_schedd_state(1); }},
      {"fenced", [&] { schedd->set_fenced(1); }},
  };
  for (const Case& k : cases) {
    k.make();
    EXPECT_EQ(send_jobs(7, schedd, {make_job("sched1.3", {Step::IDLE})}, 1), std::vector<int>{0}) << k.name;
    EXPECT_EQ(send_jobs(171, schedd, {make_job("sched1.4", {Step::IDLE}), make_job("sched1.5", {Step::IDLE})}, 4),
              (std::vector<int>{2, -1, -1, 0}))
        << k.name;
    EXPECT_EQ(new_jobs(), 0) << k.name;
    schedd->set_fenced(0);
    schedd->set_schedd_state(0);
    schedd->set_flag(cmMachine::SCHEDD_UP);
  }
  EXPECT_EQ(cap.count_containing("because schedd is down"), 6);
}

TEST_F(ScheddTxTest, RecurringJobsGetOneOccurrenceNumberEach) {
  EXPECT_EQ(send_jobs(171, schedd, {make_job("sched1.6", {Step::IDLE}), make_job("sched1.7", {Step::IDLE})}, 4),
            (std::vector<int>{2, -1, -1, 1}));
  EXPECT_EQ(new_jobs(), 2);
  for (int i = 0; i < c->new_jobs_list.size(); ++i) c->new_jobs_list[i]->rel_ref("test");
  c->new_jobs_list.clear();
}

// The steps of a recurring job take the occurrence they arrive for: the waiting current one,
// else the next one; a job of an unknown reservation keeps its ids.
TEST_F(ScheddTxTest, RecurringJobsAreBoundToTheOccurrenceTheyArriveFor) {
  cmReservation* r = new cmReservation("sched1.3.r");
  r->recurring = Reservation::RECURRING;
  r->schedule.set(string("0 10 * * *"), 1900000000);
  ASSERT_EQ(r->createFirstOccurrence(4), 0);
  reservation_paths()->add(r, false);
  for (int state : {int(Reservation::WAITING), int(Reservation::ACTIVE)}) {
    r->current_occurrence()->state = state;
    const int want = state == Reservation::WAITING ? 4 : 5;
    cmJob* bound = make_job("sched1.30", {Step::IDLE, Step::IDLE});
    JobStepList::cursor_t cur = nullptr;
    for (Step* st = bound->getFirstStep(cur); st; st = bound->getNextStep(cur))
      st->set_reservationIds(string("sched1.3.r"), string("sched1.3.r"));
    cmJob* lost = make_job("sched1.31", {Step::IDLE});
    cur = nullptr;
    lost->getFirstStep(cur)->set_reservationIds(string("sched1.9.r"), string(""));
    EXPECT_EQ(send_jobs(171, schedd, {lost, bound}, 4), (std::vector<int>{2, -1, want, 1}));
    ASSERT_EQ(c->new_jobs_list.size(), 2);
    const std::string occurrence = "sched1.3.r." + std::to_string(want);
    for (int i = 0; i < c->new_jobs_list.size(); ++i) {
      cmJob* j = c->new_jobs_list[i];
      const bool is_bound = std::string(j->id().c_str()) == "sched1.30";
      cur = nullptr;
      for (Step* st = j->getFirstStep(cur); st; st = j->getNextStep(cur)) {
        EXPECT_EQ(std::string(st->reservationId().c_str()), is_bound ? occurrence : "sched1.9.r") << state;
        EXPECT_EQ(st->requestedResId().length(), 0) << state;
      }
      j->rel_ref("test");
    }
    c->new_jobs_list.clear();
  }
  reservation_paths()->clear();
}

TEST_F(ScheddTxTest, AJobNamingAnotherScheddIsDroppedAndABrokenBatchTakesNothing) {
  EXPECT_EQ(send_jobs(7, other, {make_job("sched1.8", {Step::IDLE})}, 1), std::vector<int>{1});
  EXPECT_EQ(new_jobs(), 0);
  // A record cut off before its end marker: no reply, nothing kept.
  auto r = transact(
      7, schedd, [&](VtStream& s) { cmJob* j = make_job("sched1.9", {Step::IDLE}); EXPECT_TRUE(s.route(*j)); Context::discard(j); },
      1);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(new_jobs(), 0);
}

// ---- step reports ----

TEST_F(ScheddTxTest, ReportsInTheOrdersASCheddSendsThem) {
  cmStep* s = taken_in("sched1.20", {Step::PENDING});
  ASSERT_NE(s, nullptr);
  set_state(s, Step::PENDING);   // the start order is not acknowledged yet
  struct Row {
    int code;
    Machine* from;
    std::string id;
    std::vector<int> ints;
    std::vector<std::string> strings;
    int ack;
    int state_after;   // after the negotiation thread applied the pending updates
  };
  const std::string id = "sched1.20.0";
  std::vector<Row> rows = {
      {9, other, id, {T0}, {}, 0, Step::PENDING},          // not the step's schedd
      {9, schedd, "sched1.99.0", {T0}, {}, 0, Step::PENDING},  // unknown step
      {9, schedd, id, {T0 + 5}, {}, 0, Step::PENDING},     // stale dispatch time
      {9, schedd, id, {T0}, {}, 1, Step::RUNNING},         // started before the start was acknowledged
      {114, schedd, id, {}, {}, 1, Step::RUNNING},         // starting after started: applied as nothing
      {9, schedd, id, {T0}, {}, 0, Step::RUNNING},         // started twice: refused
      {10, other, id, {T0, 0x100}, {}, 0, Step::RUNNING},  // wrong peer
      {10, schedd, id, {T0, 0x100}, {}, 1, Step::COMPLETED},
      {10, schedd, id, {T0, 0x200}, {}, 0, Step::COMPLETED},  // completed twice: the dispatch ended
      {8, schedd, id, {T0}, {}, 1, Step::COMPLETED},       // removed after completion: nothing changes
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    EXPECT_EQ(report(r.code, r.from, r.id, r.ints, r.strings), std::vector<int>{r.ack}) << "row " << i;
    EXPECT_EQ(c->pendingStatusUpdates(), r.ack) << "row " << i;
    c->processPendingWork();
    EXPECT_EQ(c->pendingStatusUpdates(), 0);
    EXPECT_EQ(s->state(), r.state_after) << "row " << i;
  }
  EXPECT_EQ(s->exitCode(), 0x100);
  EXPECT_EQ(s->dispatchTime(), 0);
  EXPECT_EQ(cap.count_containing("Step sched1.20.0 found already completed by JobRemoved command."), 1);
  EXPECT_EQ(cap.count_containing("Step sched1.99.0 not found by JobStarted command."), 1);
}

TEST_F(ScheddTxTest, RemovedWhileRunningAndReportsAfterTheRemoval) {
  cmStep* s = taken_in("sched1.21", {Step::RUNNING});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state(), Step::RUNNING);
  set_state(s, Step::REMOVE_PENDING);
  EXPECT_EQ(report(176, schedd, "sched1.21.0", {T0}), std::vector<int>{1});   // remote twin of 8
  ASSERT_EQ(c->pending_codes.size(), 1);
  EXPECT_EQ(c->pending_codes[0], 8);
  c->processPendingWork();
  EXPECT_EQ(s->state(), Step::CANCELED);
  EXPECT_NE(s->completionDate(), 0);
  // The job is gone from the step's view: a late start or vacate is refused.
  EXPECT_EQ(report(9, schedd, "sched1.21.0", {T0}), std::vector<int>{0});
  EXPECT_EQ(report(12, schedd, "sched1.21.0", {0, 0}), std::vector<int>{0});
  EXPECT_EQ(c->pendingStatusUpdates(), 0);
}

// The reject record holds the machine that rejected, looked up among the step's assigned
// machines: a name that is not among them (another machine, or one nobody knows) holds a
// step of one node on the machine it was assigned, never on a machine it was not ordered to.
TEST_F(ScheddTxTest, RejectRecordHoldsTheAssignedMachineThatRejected) {
  struct Case {
    const char* job;
    const char* named;      // in the report
    bool among_assigned;    // the name is one of the step's machines
  } cases[] = {
      {"sched1.25", "sched1", true},
      {"sched1.26", "sched2", false},
      {"sched1.27", "nosuchmachine", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.named);
    cmStep* t = taken_in(k.job, {Step::RUNNING});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->_machines_assigned, 1);
    const int before = cap.count_containing("in list of assigned machines for step " + std::string(k.job) + ".0");
    EXPECT_EQ(report(11, schedd, std::string(k.job) + ".0", {T0}, {k.named}), std::vector<int>{1});
    c->processPendingWork();
    EXPECT_EQ(t->state(), Step::IDLE);
    ASSERT_EQ(t->_rejected_machines.count, 1);
    UiList<RejectedStepMach>::cursor_t cur = nullptr;
    EXPECT_EQ(t->_rejected_machines.next(cur)->machine, schedd);
    EXPECT_EQ(cap.count_containing("in list of assigned machines for step " + std::string(k.job) + ".0") - before,
              k.among_assigned ? 0 : 1);
  }
  EXPECT_EQ(c->reject_queue.count(), 3);
}

TEST_F(ScheddTxTest, VacateRejectAndPreemptReports) {
  cmStep* s = taken_in("sched1.22", {Step::RUNNING});
  ASSERT_NE(s, nullptr);
  // An old peer sends no hold flag.
  auto r = transact(
      12, schedd,
      [](VtStream& st) {
        string id("sched1.22.0");
        int t = T0;
        st.route(id);
        st.route(t);
      },
      1, 201);
  EXPECT_EQ(r, std::vector<int>{1});
  c->processPendingWork();
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_EQ(s->_vacate_reported, 1);
  EXPECT_EQ(s->dispatchTime(), 0);

  cmStep* t = taken_in("sched1.23", {Step::RUNNING});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(report(11, schedd, "sched1.23.0", {T0}, {"sched1"}), std::vector<int>{1});
  EXPECT_EQ(t->_rejecting_machine, string("sched1"));
  c->processPendingWork();
  EXPECT_EQ(t->state(), Step::IDLE);
  EXPECT_EQ(t->_rejecting_machine, string(""));
  EXPECT_EQ(c->reject_queue.count(), 1);
  EXPECT_EQ(t->_rejected_machines.count, 1);

  cmStep* p = taken_in("sched1.24", {Step::RUNNING});
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(report(98, schedd, "sched1.24.0", {}), std::vector<int>{1});
  c->processPendingWork();
  EXPECT_EQ(p->state(), Step::RUNNING);   // not preempt pending: refused by the apply half
  set_state(p, Step::PREEMPT_PENDING);
  EXPECT_EQ(report(98, schedd, "sched1.24.0", {}), std::vector<int>{1});
  c->processPendingWork();
  EXPECT_EQ(p->state(), Step::PREEMPTED);
  set_state(p, Step::RESUME_PENDING);
  EXPECT_EQ(report(99, schedd, "sched1.24.0", {}), std::vector<int>{1});
  c->processPendingWork();
  EXPECT_EQ(p->state(), Step::RUNNING);
}

// The remote twins read the fields of their local twins and are recorded under the local
// code; they never mark the sending schedd as reporting. From a peer without the
// remote-cluster role (every peer of a single cluster) they are answered 0 and change nothing.
TEST_F(ScheddTxTest, RemoteReportsApplyAsTheirLocalTwinsAndAreRefusedWithoutTheirRole) {
  struct Row {
    const char* job;
    int start_state;
    int code;
    std::vector<int> ints;
    std::vector<std::string> strings;
    int local_code;
    int state_after;
  };
  const Row rows[] = {
      {"sched1.50", Step::PENDING, 179, {}, {}, 114, Step::STARTING},
      {"sched1.51", Step::PENDING, 175, {T0}, {}, 9, Step::RUNNING},
      {"sched1.52", Step::RUNNING, 178, {T0, 0x100}, {}, 10, Step::COMPLETED},
      {"sched1.53", Step::RUNNING, 176, {T0}, {}, 8, Step::REMOVED},
      {"sched1.54", Step::RUNNING, 177, {T0, 0}, {}, 12, Step::IDLE},
      {"sched1.55", Step::RUNNING, 174, {T0}, {"sched1"}, 11, Step::IDLE},
  };
  for (const Row& r : rows) {
    cmStep* s = taken_in(r.job, {r.start_state});
    ASSERT_NE(s, nullptr) << r.code;
    set_state(s, r.start_state);
    const std::string id = std::string(r.job) + ".0";
    // Refused: answered 0, nothing recorded, the step unchanged.
    schedd->clear_flag(cmMachine::REPORTED);
    EXPECT_EQ(report(r.code, schedd, id, r.ints, r.strings, true), std::vector<int>{0}) << r.code;
    EXPECT_EQ(c->pendingStatusUpdates(), 0) << r.code;
    c->processPendingWork();
    EXPECT_EQ(s->state(), r.start_state) << r.code;
    // With the role: recorded under the local code and applied as the local twin.
    EXPECT_EQ(report(r.code, schedd, id, r.ints, r.strings), std::vector<int>{1}) << r.code;
    ASSERT_EQ(c->pending_codes.size(), 1) << r.code;
    EXPECT_EQ(c->pending_codes[0], r.local_code);
    c->processPendingWork();
    EXPECT_EQ(s->state(), r.state_after) << r.code;
    EXPECT_FALSE(schedd->flag_is_set(cmMachine::REPORTED)) << r.code;
  }
  EXPECT_EQ(cap.count_containing("remote status reports come only from a daemon of another cluster"), 6);
  // The vacated and rejected steps are removed, so that no idle step of this test stays in
  // the user's queues, which outlive the daemon object.
  for (const char* id : {"sched1.54.0", "sched1.55.0"}) {
    EXPECT_EQ(report(8, schedd, id, {0}), std::vector<int>{1}) << id;
    c->processPendingWork();
    EXPECT_EQ(step(id)->state(), Step::REMOVED) << id;
  }
  // A local report marks its schedd as reporting.
  EXPECT_EQ(report(9, schedd, "sched1.99.0", {T0}), std::vector<int>{0});
  EXPECT_TRUE(schedd->flag_is_set(cmMachine::REPORTED));
}

// On a local cluster a remote report (174 to 179) or a remote reset (180) from the main
// cluster's schedd starts the main cluster's up-thread while the main cluster is not marked
// up: with its central manager in contact it is marked up; without, contact is asked for
// (its stanza names no host here, so the request is refused and logged); once up, nothing.
TEST_F(ScheddTxTest, ARemoteReportOrResetBringsTheMainClusterUp) {
  struct Marks : ClusterLinks::Work {
    void markUp(VtMCluster* c) override {
      std::lock_guard<std::mutex> g(m);
      up.push_back(c->name().c_str());
    }
    void markDown(VtMCluster*) override {}
    std::vector<std::string> marked() {
      std::lock_guard<std::mutex> g(m);
      return up;
    }
    std::mutex m;
    std::vector<std::string> up;
  } marks;
  ClusterLinks& links = ClusterLinks::instance();
  links.setWork(&marks);
  vt_test::keep_records(c.get());
  c.reset();
  cmStatus::thestatus = nullptr;
  start("CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\nMAX_CM_CYCLE_DELAY = 60\n",
        "multicluster main {\n  main_scale_across_cluster = true\n}\n"
        "multicluster east {\n  allow_scale_across_jobs = true\n}\n");
  configuration_lock().pr("test");
  VtMCluster* main = VtConfig::this_cluster->getMainCluster();
  configuration_lock().v("test");
  ASSERT_NE(main, nullptr);
  const char* const refused = "transaction 104 not queued to the central manager of cluster main";
  struct Row {
    int code;
    int32_t flags;   // of the main cluster's record
    int marked_up;
    int contact_asked;
  } rows[] = {
      {179, CLUSTER_CM_CONTACT, 1, 0}, {175, CLUSTER_UP | CLUSTER_CM_CONTACT, 0, 0}, {176, 0, 0, 1},
      {180, CLUSTER_CM_CONTACT, 1, 0}, {180, CLUSTER_UP | CLUSTER_CM_CONTACT, 0, 0}, {180, 0, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " flags " + std::to_string(r.flags));
    main->clear_flag(CLUSTER_UP | CLUSTER_CM_CONTACT);
    main->set_flag(r.flags);
    const size_t up_before = marks.marked().size();
    const int refused_before = cap.count_containing(refused);
    if (r.code == 180) {
      transact(180, other, [](VtStream&) {}, 1);
    } else {
      report(r.code, other, "sched2.70.0", {T0});
      c->processPendingWork();
    }
    ASSERT_TRUE(links.drain(10000));
    EXPECT_EQ(marks.marked().size() - up_before, size_t(r.marked_up));
    EXPECT_EQ(cap.count_containing(refused) - refused_before, r.contact_asked);
  }
  links.setWork(nullptr);
  main->rel_ref("test");
  for (const char* n : {"main", "east"})
    if (VtMCluster* rec = VtMCluster::find(n)) {
      VtMCluster::remove(rec);
      rec->rel_ref("test");
    }
}

TEST_F(ScheddTxTest, AReportThatCannotBeReadIsNotAnswered) {
  cmStep* s = taken_in("sched1.25", {Step::RUNNING});
  ASSERT_NE(s, nullptr);
  auto r = transact(
      9, schedd, [](VtStream& st) { string id("sched1.25.0"); st.route(id); }, 1);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(c->pendingStatusUpdates(), 0);
}

TEST_F(ScheddTxTest, WithoutCycleDelayTheListenerThreadAppliesTheWorkInLockOrder) {
  vt_test::keep_records(c.get());
  c.reset();
  cmStatus::thestatus = nullptr;
  start("MAX_CM_CYCLE_DELAY = 0\n");
  cap.printer()->add_flags(D_LOCKING);
  ASSERT_EQ(Thread::holdsControl(), 0);
  // The handler's end taps: the jobs are taken in at once, on this thread, no cycle posted.
  EXPECT_EQ(send_jobs(7, schedd, {make_job("sched1.30", {Step::RUNNING})}, 1), std::vector<int>{1});
  EXPECT_EQ(new_jobs(), 0);
  cmStep* s = step("sched1.30.0");
  ASSERT_NE(s, nullptr);
  s->set_dispatchTime(T0);
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
  size_t from = cap.snapshot().size();
  EXPECT_EQ(report(10, schedd, "sched1.30.0", {T0, 0}), std::vector<int>{1});
  EXPECT_EQ(s->state(), Step::COMPLETED);
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
  EXPECT_EQ(Thread::holdsControl(), 0);
  std::vector<std::string> lines = cap.snapshot();
  auto first = [&](const std::string& text) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return int(i);
    return -1;
  };
  int record = first("lock pending_status_update_lock for write");
  int serverpath = first("lock serverpath for write");
  int queues = first(" LOCK: Update Queues lock requested for void cm::processPendingWork()");
  ASSERT_GE(record, 0);
  EXPECT_LT(record, serverpath);   // recorded first, then applied in the documented order
  EXPECT_LT(serverpath, queues);
}

TEST_F(ScheddTxTest, PendingUpdatesApplyFastPathStepsFirstEachInArrivalOrder) {
  std::vector<cmStep*> steps;
  for (int i = 0; i < 4; ++i) {
    cmStep* st = new cmStep();
    st->set_id(("fp." + std::to_string(i)).c_str());
    st->fast_path = (i % 2) ? 1 : 0;
    st->get_ref("test");   // kept by the test
    steps.push_back(st);
  }
  // Recorded alternately, the second step twice; each record carries its own reference.
  for (int i : {0, 1, 2, 3, 1}) {
    steps[i]->get_ref("report");
    c->pendingStatusUpdate(steps[i], 98);   // refused for an idle step, logged with its id
  }
  size_t from = cap.snapshot().size();
  EXPECT_EQ(c->processPendingStatusUpdates(), 5);
  std::vector<std::string> order;
  std::vector<std::string> lines = cap.snapshot();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find("not found in preempt pending state") != std::string::npos)
      order.push_back(lines[i].substr(5, 4));
  EXPECT_EQ(order, (std::vector<std::string>{"fp.1", "fp.3", "fp.1", "fp.0", "fp.2"}));
  for (cmStep* st : steps) {
    EXPECT_EQ(st->display_ref(), 1) << st->id().c_str();
    st->rel_ref("test");
  }
}


// ---- reports about running steps: step limits and checkpoints ----

TEST_F(ScheddTxTest, StepLimitReportsAreTakenOnlyFromTheStepsStartdForARunningStep) {
  cmStep* run = taken_in("sched1.40", {Step::RUNNING});
  cmStep* idle = taken_in("sched1.41", {Step::IDLE});
  ASSERT_NE(run, nullptr);
  ASSERT_NE(idle, nullptr);
  ASSERT_EQ(run->_first_machine, schedd);
  struct Row {
    Machine* from;
    std::string id;
    int type;
    int ack;
    int soft_flag;   // the step's soft-limit mark afterwards
  } rows[] = {
      {schedd, "sched1.99.0", 2, 0, 0},   // unknown step
      {other, "sched1.40.0", 2, 0, 0},    // not the step's startd
      {schedd, "sched1.41.0", 3, 0, 0},   // not running
      {schedd, "sched1.40.0", 2, 1, 0},   // hard limit
      {schedd, "sched1.40.0", 5, 1, 1},   // any other type is the soft limit
  };
  int orders = 0;
  for (const Row& r : rows) {
    EXPECT_EQ(report(90, r.from, r.id, {r.type}), std::vector<int>{r.ack}) << r.id << " " << r.type;
    orders += r.ack;
    EXPECT_EQ(cap.count_containing("WallClockHardQueue::process: Sent StepLimitOutboundTransaction") +
                  cap.count_containing("WallClockHardQueue::process: the step limit order"),
              orders);
    EXPECT_EQ(run->_soft_limit_exceeded, r.soft_flag);
  }
  EXPECT_EQ(idle->_soft_limit_exceeded, 0);
  EXPECT_EQ(cap.count_containing("Step sched1.40.0 exceeded the Hard Wall Clock limit"), 1);
  EXPECT_EQ(cap.count_containing("Step sched1.40.0 exceeded the Soft Wall Clock limit"), 1);
}

TEST_F(ScheddTxTest, CheckpointReportsHoldTheWallClockAndMoveTheEndsLater) {
  cmStep* s = taken_in("sched1.42", {Step::RUNNING});
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state(), Step::RUNNING);
  // Limits set after the intake filed the step, with ends ahead of now, so that the queues
  // do not act on the step during the test.
  s->stepVars().set_wallClock(3600, 1800);
  s->_expected_end_time = int32_t(time(nullptr)) + 3600;
  s->_soft_limit_end_time = int32_t(time(nullptr)) + 1800;
  c->wallclock_hard_queue.enqueue(s);
  c->wallclock_soft_queue.enqueue(s);
  int32_t hard = s->_expected_end_time, soft = s->_soft_limit_end_time;
  auto ckpt = [&](Machine* from, int event, int start, int end) {
    return transact(
        93, from,
        [&](VtStream& st) {
          CkptUpdateData d;
          d._event = event;
          d._step_id = "sched1.42.0";
          d._order_time = start;
          d._end_time = end;
          EXPECT_TRUE(d.route(st));
        },
        1);
  };
  struct Row {
    Machine* from;
    int event, start, end;
    bool queued;   // in both wall clock queues afterwards
    int32_t moved;
  } rows[] = {
      {other, 1, T0, 0, true, 0},         // not one of the step's machines
      {schedd, 1, T0, 0, false, 0},       // the checkpoint starts
      {schedd, 3, T0, T0 + 100, true, 100},
      {schedd, 3, T0, T0, true, 100},     // no duration: the ends stay, the step is filed again
  };
  for (const Row& r : rows) {
    EXPECT_TRUE(ckpt(r.from, r.event, r.start, r.end).empty());   // nothing is answered
    EXPECT_EQ(c->wallclock_hard_queue.find(s) != nullptr, r.queued) << r.event;
    EXPECT_EQ(c->wallclock_soft_queue.find(s) != nullptr, r.queued) << r.event;
    EXPECT_EQ(s->_expected_end_time, hard + r.moved);
    EXPECT_EQ(s->_soft_limit_end_time, soft + r.moved);
  }
  EXPECT_EQ(cap.count_containing("CkptUpdate for step sched1.42.0 refused"), 1);
  c->wallclock_hard_queue.dequeue(s);
  c->wallclock_soft_queue.dequeue(s);
}

// ---- spool moves ----

TEST_F(ScheddTxTest, SpoolMovesAreTakenOnlyFromTheNewScheddForAFencedOriginal) {
  cmStep* s = taken_in("sched1.43", {Step::IDLE});
  ASSERT_NE(s, nullptr);
  int at_old = schedd->schedd_steppath.count(), at_new = other->schedd_steppath.count();
  auto move = [&](Machine* from, const char* job, const char* orig, const char* to) {
    return transact(
        156, from,
        [&](VtStream& st) {
          string a(job), b(orig), t(to);
          EXPECT_TRUE(st.route(a) && st.route(b) && st.route(t));
        },
        1);
  };
  struct Row {
    std::function<void()> before;
    Machine* from;
    const char* job;
    const char* to;
    int answer;
    cmMachine* schedd_after;
  } rows[] = {
      {[] {}, other, "sched1.43", "sched2", 4, schedd},                    // original not fenced
      {[&] { schedd->set_fenced(1); }, other, "sched1.43", "nohost", 3, schedd},
      {[&] { other->set_fenced(1); }, other, "sched1.43", "sched2", 5, schedd},
      {[&] { other->set_fenced(0); }, schedd, "sched1.43", "sched2", 6, schedd},   // not the new schedd
      {[] {}, other, "sched1.77", "sched2", 2, schedd},
      {[] {}, other, "sched1.43", "sched2", 1, other},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    rows[i].before();
    EXPECT_EQ(move(rows[i].from, rows[i].job, "sched1", rows[i].to), std::vector<int>{rows[i].answer}) << "row " << i;
    EXPECT_EQ(s->_schedd_machine, rows[i].schedd_after) << "row " << i;
  }
  EXPECT_EQ(schedd->schedd_steppath.count(), at_old - 1);
  EXPECT_EQ(other->schedd_steppath.count(), at_new + 1);
  string key("sched1.43");
  cmJob* j = c->jobpath.find_r(&key);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->scheddHost(), string("sched2"));
  j->rel_ref("test");
  // The moved step now reports through its new schedd only.
  EXPECT_EQ(report(114, schedd, "sched1.43.0", {}), std::vector<int>{0});
  schedd->set_fenced(0);
}

}  // namespace
