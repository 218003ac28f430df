// The move job command (143): the request served as the listener serves it (a client's
// record on a socket pair, the handler of the command table, the connection's proven
// identity), and the step checks of process_step_list on a fixture of jobs.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MoveJob.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/MoveJobInboundTransaction.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int NO_ANSWER = -100;

std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}
uid_t uid_of(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

enum Who { OWNER, ADMIN, NOBODY_PROVEN };

// A move command whose cluster may be made the scale-across main cluster.
class TestMove : public MoveJobInboundTransaction {
 public:
  TestMove(VtStream& s, bool main) : MoveJobInboundTransaction(s, nullptr), main_(main) {}
  bool scaleAcrossMain() const override { return main_; }

 private:
  bool main_;
};

class MoveJobTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void TearDown() override {
    finish();
    cap.stop();
  }
  void start(const std::string& extra) {
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = daemon\n"
                            "CLUSTER_NAME = home\n" + extra);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    static int starts = 0;
    schedd = "mv" + std::to_string(++starts);
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(schedd.c_str()));
    schedd_m = m;
    m->set_flag(cmMachine::SCHEDD_UP);
    m->set_connected(1);
    from = static_cast<cmMachine*>(Machine::get_machine("client1"));
    // Jobs 1 and 3 of two idle steps, job 2 of one (made interactive where a test needs it:
    // the intake of this scheduler does not keep one).
    take_in(m, make_job("1", {Step::IDLE, Step::IDLE}));
    take_in(m, make_job("2", {Step::IDLE}));
    take_in(m, make_job("3", {Step::IDLE, Step::IDLE}));
  }
  void finish() {
    std::vector<cmJob*> jobs;
    {
      BTreeManager<cmJob, string>::path_t path(0, 5);
      auto& index = c->jobpath.bt_path();
      for (void* o = index.locate_first(path); o; o = index.locate_next(path)) {
        static_cast<cmJob*>(o)->get_ref("test");
        jobs.push_back(static_cast<cmJob*>(o));
      }
    }
    {
      SemaphoreGuard q = c->lockUpdateQueues("test");
      for (cmJob* j : jobs) c->terminate_job_steps(j, "test");
    }
    for (cmJob* j : jobs) j->rel_ref("test");
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }
  void restart(const std::string& extra) {
    finish();
    start(extra);
  }
  cmJob* make_job(const char* number, std::vector<int> states) {
    const std::string id = schedd + "." + number;
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(me().c_str());
    j->set_queueDate(1700000000);
    j->set_scheddHost(schedd.c_str());
    for (size_t n = 0; n < states.size(); ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(static_cast<int>(n));
      s->set_state(states[n]);
      s->stepVars().set_group("mvgroup");
      s->stepVars().set_step_class("mvclass");
      s->addNode(new Node());
      j->addStep(s);
    }
    return j;
  }
  void take_in(cmMachine* m, cmJob* job) {
    vt_test::intake_job(m, job);
    c->processPendingWork();
  }
  cmStep* step(const std::string& n) {
    string key((schedd + "." + n).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  // One request; the answer, or NO_ANSWER.
  int request(const std::string& job, Who who) {
    VtMoveJobParms parms;
    parms.job = job.c_str();
    parms.cluster = "c2";
    parms.user_name = "root";   // a name the request states: never believed
    return vt_test::request_answer(
        143, [&](VtStream& s) { ASSERT_TRUE(s.route(parms)); },
        [&](PeerIdentity& peer, int fd) {
          if (who == OWNER) {
            EXPECT_EQ(peer.setLocalPeer(fd), 0);
          }
          if (who == ADMIN) peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""});
        },
        from, NO_ANSWER);
  }
  // The steps of a job selected as the command selects them, one reference each.
  void select(MoveJobInboundTransaction& t, const std::string& job) {
    t.job_list.insert(string((schedd + "." + job).c_str()));
    t.scan_cmdjoblist(&t.selected);
  }
  bool any_marked() {
    for (const char* n : {"1.0", "1.1", "2.0", "3.0", "3.1"})
      if (step(n)->flag_is_set(MoveJobInboundTransaction::BEING_MOVED)) return true;
    return false;
  }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string schedd;
  cmMachine* schedd_m = nullptr;
  cmMachine* from = nullptr;
};

// Who asks, which job and which cluster: the answer, and no step is left marked (a request
// that is taken queues its order to the job's schedd; this one's has no port, so the order
// is dropped and the steps are put back).
TEST_F(MoveJobTest, RequestAnswers) {
  struct Row {
    const char* config;
    const char* job;
    Who who;
    int answer;
    const char* logged;
  };
  const Row rows[] = {
      {"", "1", OWNER, -1, "Vantrel administrator must issue MoveJob command"},
      {"", "9", ADMIN, -2, "does not exist."},
      {"", "1", ADMIN, -3, "no multicluster installation is configured"},
      {"multicluster home {\n}\nmulticluster west {\n}\n", "1", ADMIN, -3, "no multicluster stanza names that cluster"},
      {"multicluster home {\n}\nmulticluster c2 {\n}\n", "1", ADMIN, 0, "the move order cannot be queued to the schedd"},
      {"", "1", NOBODY_PROVEN, NO_ANSWER, "Error found processing MoveJob command"},
  };
  for (const Row& r : rows) {
    restart(r.config);
    const int before = cap.count_containing(r.logged);
    EXPECT_EQ(r.answer, request(schedd + "." + r.job, r.who)) << r.job << " " << r.logged;
    EXPECT_EQ(before + 1, cap.count_containing(r.logged)) << r.logged;
    EXPECT_FALSE(any_marked()) << r.logged;
    EXPECT_EQ(Step::IDLE, step("1.0")->state());
  }
}

// A record of another kind under 143 is logged and not answered; nothing changes and the
// command goes on with the next request.
TEST_F(MoveJobTest, MalformedRequest) {
  VtPrioParms other;
  const int before = cap.count_containing("MoveJob request from");
  int served = -1;
  const int answer = vt_test::request_answer(
      143, [&](VtStream& s) { ASSERT_TRUE(s.route(other)); },
      [&](PeerIdentity& peer, int) { peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""}); }, from,
      NO_ANSWER, &served);
  EXPECT_EQ(0, served);
  EXPECT_EQ(before + 1, cap.count_containing("MoveJob request from"));
  EXPECT_EQ(NO_ANSWER, answer);
  EXPECT_FALSE(any_marked());
  EXPECT_EQ(-3, request(schedd + ".1", ADMIN));
}

// The cluster named is this one.
TEST_F(MoveJobTest, ThisClusterIsNoTarget) {
  restart("multicluster home {\n}\nmulticluster c2 {\n}\n");
  VtMoveJobParms parms;
  EXPECT_EQ(0, cap.count_containing("it is this cluster"));
  // The request of the fixture names c2; one naming home is refused.
  parms.job = (schedd + ".1").c_str();
  parms.cluster = "home";
  const int answer = vt_test::request_answer(
      143, [&](VtStream& s) { ASSERT_TRUE(s.route(parms)); },
      [&](PeerIdentity& peer, int) { peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""}); }, from,
      NO_ANSWER);
  EXPECT_EQ(-3, answer);
  EXPECT_EQ(1, cap.count_containing("it is this cluster"));
  EXPECT_FALSE(any_marked());
}

// The first step that may not move refuses the whole job, with its text; nothing is marked.
TEST_F(MoveJobTest, ProcessStepListRefusals) {
  struct Row {
    const char* job;
    int state1;       // the job's second step's state (-1: leave it)
    bool moving;      // the first step is being moved already
    bool scale_across;
    bool main;
    int32_t code;
    const char* text;
  };
  const Row rows[] = {
      {"2", -1, false, false, false, MoveJobInboundTransaction::REFUSED,
       "vtmovejob: 2512-385 Cannot move job %J because interactive jobs cannot be moved.\n"},
      {"3", Step::RUNNING, false, false, false, MoveJobInboundTransaction::NOT_IDLE,
       "vtmovejob: 2512-383 Cannot move job %J because step %J.1 is not in an idle state, current state is RUNNING.\n"},
      {"1", -1, true, false, false, MoveJobInboundTransaction::NOT_IDLE,
       "vtmovejob: 2512-388 Cannot move job %J because the job is already in the process of being moved.\n"},
      {"1", -1, false, true, true, MoveJobInboundTransaction::REFUSED,
       "vtmovejob: 2512-390 Cannot move job %J because it is a scale_across job on the main cluster.\n"},
  };
  for (const Row& r : rows) {
    restart("");
    const std::string job = schedd + "." + r.job;
    cmStep* first = step(std::string(r.job) + ".0");
    if (r.state1 >= 0) step(std::string(r.job) + ".1")->set_state(r.state1);
    if (std::string(r.job) == "2") first->job()->set_jobType(Job::INTERACTIVE);
    if (r.moving) first->set_flag(MoveJobInboundTransaction::BEING_MOVED);
    if (r.scale_across) first->stepVars().set_flags(first->stepVars().flags() | StepVars::SCALE_ACROSS);
    const uint32_t flags_before = step(std::string(r.job) + ".0")->flag_word();
    VtStream unused;
    TestMove t(unused, r.main);
    select(t, r.job);
    VtMoveJobParms record;
    record.job = job.c_str();
    int32_t code = 0;
    {
      SemaphoreGuard q = c->lockUpdateQueues("test");
      code = t.process_step_list(&t.selected, &record);
    }
    // The step goes back to what its queues hold before the model ends.
    if (r.state1 >= 0) step(std::string(r.job) + ".1")->set_state(Step::IDLE);
    std::string want = r.text;
    for (size_t p; (p = want.find("%J")) != std::string::npos;) want.replace(p, 2, job);
    EXPECT_EQ(r.code, code) << want;
    EXPECT_EQ(want, t.last_refusal.c_str());
    EXPECT_EQ(flags_before, first->flag_word()) << want;
    if (!r.moving) {
      EXPECT_FALSE(any_marked()) << want;
    }
  }
}

// A job whose steps may all move (idle and held; a scale-across step off the main cluster)
// has every step marked and held as being moved.
TEST_F(MoveJobTest, ProcessStepListMarksEveryStep) {
  {
    // Step 3.1 held by its user, through its queues.
    SemaphoreGuard q = c->lockUpdateQueues("test");
    cmStep* held = step("3.1");
    c->dequeue_step(held);
    held->set_flag(cmStep::USER_HOLD);
    c->enqueue_step(held);
  }
  ASSERT_EQ(Step::HOLD, step("3.1")->state());
  step("3.0")->stepVars().set_flags(step("3.0")->stepVars().flags() | StepVars::SCALE_ACROSS);
  VtStream unused;
  TestMove t(unused, false);
  select(t, "3");
  ASSERT_EQ(2, t.selected.size());
  VtMoveJobParms record;
  record.job = (schedd + ".3").c_str();
  {
    SemaphoreGuard q = c->lockUpdateQueues("test");
    EXPECT_EQ(0, t.process_step_list(&t.selected, &record));
  }
  for (const char* n : {"3.0", "3.1"}) {
    EXPECT_TRUE(step(n)->flag_is_set(MoveJobInboundTransaction::BEING_MOVED)) << n;
    EXPECT_EQ(Step::HOLD, step(n)->state()) << n;
  }
  EXPECT_FALSE(step("1.0")->flag_is_set(MoveJobInboundTransaction::BEING_MOVED));
}


// The move order of job 3 (an idle step and a held one, both marked), as the command
// builds it.
class MoveOrderTest : public MoveJobTest {
 protected:
  void SetUp() override {
    MoveJobTest::SetUp();
    cap.printer()->set_flags(cap.printer()->flags() | D_MUSTER);
    hold_3_1();
  }
  void hold_3_1() {
    SemaphoreGuard q = c->lockUpdateQueues("test");
    cmStep* held = step("3.1");
    c->dequeue_step(held);
    held->set_flag(cmStep::USER_HOLD);
    c->enqueue_step(held);
  }
  MoveJobOutboundTransaction* marked_order() {
    queued_before = step("3.0")->_user_class_rec->stepsQueued();
    VtStream unused;
    TestMove t(unused, false);
    select(t, "3");
    VtMoveJobParms record;
    record.job = (schedd + ".3").c_str();
    {
      SemaphoreGuard q = c->lockUpdateQueues("test");
      EXPECT_EQ(0, t.process_step_list(&t.selected, &record));
    }
    VtMoveJobParms* parms = new VtMoveJobParms();
    parms->job = record.job;
    parms->cluster = "c2";
    auto* order = new MoveJobOutboundTransaction(parms, schedd_m, t.selected);
    order->get_ref("test");
    return order;
  }
  bool marked(const char* n) { return step(n)->flag_is_set(MoveJobOutboundTransaction::BEING_MOVED); }
  // Both steps back as they were: unmarked, the idle one Idle and counted once, the held
  // one on hold.
  void expect_put_back(const std::string& what) {
    EXPECT_FALSE(marked("3.0")) << what;
    EXPECT_FALSE(marked("3.1")) << what;
    EXPECT_EQ(Step::IDLE, step("3.0")->state()) << what;
    EXPECT_EQ(Step::HOLD, step("3.1")->state()) << what;
    EXPECT_EQ(queued_before, step("3.0")->_user_class_rec->stepsQueued()) << what;
  }
  int32_t queued_before = 0;
};

// After each failed attempt: retried while the schedd is up, at most three times; then (or
// at once with the schedd down) given up with 2512-021 and every step put back.
TEST_F(MoveOrderTest, ReInitRetriesWhileTheScheddIsUpThenGivesUp) {
  struct Row {
    bool up;
    std::vector<int> answers;
  } rows[] = {{true, {1, 1, 1, 0}}, {false, {0}}};
  for (const Row& r : rows) {
    if (r.up)
      schedd_m->set_flag(cmMachine::SCHEDD_UP);
    else
      schedd_m->clear_flag(cmMachine::SCHEDD_UP);
    const int retries = cap.count_containing("will retry");
    const int gave_up = cap.count_containing("2512-021 Cannot connect to Vantrel_schedd on host " + schedd + ".");
    MoveJobOutboundTransaction* order = marked_order();
    for (size_t i = 0; i < r.answers.size(); ++i) {
      EXPECT_EQ(r.answers[i], order->reInit(static_cast<int>(i) + 1)) << r.up << " attempt " << i;
      if (i + 1 < r.answers.size()) {
        EXPECT_TRUE(marked("3.0") && marked("3.1")) << "attempt " << i;
      }
    }
    EXPECT_EQ(retries + static_cast<int>(r.answers.size()) - 1, cap.count_containing("will retry"));
    EXPECT_EQ(gave_up + 1, cap.count_containing("2512-021 Cannot connect to Vantrel_schedd on host " + schedd + "."));
    EXPECT_LE(1, cap.count_containing("Job " + schedd + ".3 cannot be moved, cannot connect to the schedd on " + schedd));
    expect_put_back(r.up ? "up" : "down");
    order->rel_ref("test");
  }
  schedd_m->set_flag(cmMachine::SCHEDD_UP);
}

// The order on a connection to a stand-in schedd, which reads it and answers (or closes
// without an answer): moved, the steps stay marked until their end reports; not moved or
// not known, they are put back; no answer is a failed attempt, for reInit to judge.
TEST_F(MoveOrderTest, TheScheddsAnswerDecides) {
  struct Row {
    int answer;   // -1: none
    int status;
    bool stays_marked;
  } rows[] = {{MoveJobOutboundTransaction::MOVED, 1, true},
              {MoveJobOutboundTransaction::NOT_MOVED, 1, false},
              {MoveJobOutboundTransaction::NOT_KNOWN, 1, false},
              {-1, 0, true}};
  for (const Row& r : rows) {
    restart("");
    hold_3_1();
    MoveJobOutboundTransaction* order = marked_order();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[0], 30);
    Socket::setTimeout(fds[1], 30);
    std::string job_read, cluster_read;
    int code_read = 0;
    std::thread schedd_side([&] {
      VtStream s(fds[1]);
      s.decode();
      TransActionHeader h;
      VtMoveJobParms got;
      Element* e = &got;
      if (!s.skiprecord() || !h.route(s) || !Element::route_decode(s, e) || e != &got) return;
      code_read = h.code();
      job_read = got.job.c_str();
      cluster_read = got.cluster.c_str();
      if (r.answer >= 0) {
        s.encode();
        int32_t a = r.answer;
        s.route(a);
        s.endofrecord(1);
      }
      ::shutdown(fds[1], SHUT_WR);
    });
    int status = 0;
    {
      VtStream cm_side(fds[0]);
      status = order->executeCommand(&cm_side);
      schedd_side.join();
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(143, code_read);
    EXPECT_EQ(schedd + ".3", job_read);
    EXPECT_EQ("c2", cluster_read);
    EXPECT_EQ(r.status, status) << r.answer;
    if (r.stays_marked) {
      EXPECT_TRUE(marked("3.0") && marked("3.1")) << r.answer;
    } else {
      expect_put_back("answer " + std::to_string(r.answer));
    }
    order->rel_ref("test");
  }
}

}  // namespace
