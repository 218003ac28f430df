// The step commands (38 to 42, 134) run the way the listener runs them: a request record
// written by a client on one end of a socket pair, the command table's handler on the
// other with the connection's proven identity, the one-int answer read back. Two users
// (the test's own account and nobody), an administrator (daemon) and a daemon's
// connection; three jobs and a coscheduled pair.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/UserRec.h"
#include "cm/status/cmStatus.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "cm/usercmd/PrioCommand.h"
#include "model/VtMCluster.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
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

// Who sends: the owner of the test's jobs, another user, an administrator, a daemon of a
// configured machine, a connection that proves nobody.
enum Who { OWNER, OTHER, ADMIN, DAEMON, NOBODY_PROVEN };
const char* who_name(Who w) {
  switch (w) {
    case OWNER: return "owner";
    case OTHER: return "other user";
    case ADMIN: return "administrator";
    case DAEMON: return "daemon";
    default: return "unproven";
  }
}

class StepCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  void start(const std::string& extra) {
    // Ended steps stay in the model for the checks (the inactive queue's timer would take
    // them out at once).
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = daemon\n"
                            "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n" + extra);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    static int starts = 0;
    ++starts;
    name1 = "u" + std::to_string(starts) + "a";
    name2 = "u" + std::to_string(starts) + "b";
    schedd1 = machine(name1.c_str());
    schedd2 = machine(name2.c_str());
    from = static_cast<cmMachine*>(Machine::get_machine("client1"));
    take_in(schedd1, make_job(name1, "1", me().c_str(), 1, false));
    take_in(schedd1, make_job(name1, "2", "nobody", 1, false));
    take_in(schedd2, make_job(name2, "1", me().c_str(), 1, false));
    take_in(schedd1, make_job(name1, "3", me().c_str(), 2, true));
  }
  void TearDown() override {
    finish();
    cap.stop();
  }
  // A fresh model for the next row of a table.
  void restart(const std::string& extra = "") {
    finish();
    start(extra);
  }
  void finish() {
    // The user and group records outlive the model: every step leaves them first.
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
  static cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->set_flag(cmMachine::SCHEDD_UP);
    m->set_connected(1);
    return m;
  }
  cmJob* make_job(const std::string& schedd, const char* number, const char* owner, int steps, bool cosched) {
    const std::string id = schedd + "." + number;
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost(schedd.c_str());
    for (int n = 0; n < steps; ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(n);
      s->set_state(Step::IDLE);
      s->stepVars().set_group("cmdgroup");
      s->stepVars().set_step_class("cmdclass");
      s->stepVars().set_user_priority(50);
      if (cosched) s->stepVars().set_flags(s->stepVars().flags() | StepVars::COSCHEDULE);
      s->addNode(new Node());
      j->addStep(s);
    }
    return j;
  }
  void take_in(cmMachine* m, cmJob* job) {
    vt_test::intake_job(m, job);
    c->processPendingWork();
  }
  // The step of a test name: "1.0" is job 1 of the first schedd, "b1.0" of the second.
  std::string id(const std::string& n) const { return n[0] == 'b' ? name2 + "." + n.substr(1) : name1 + "." + n; }
  cmStep* step(const std::string& n) {
    string key(id(n).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  SimpleVector<string> names(std::initializer_list<std::string> l, bool as_ids = true) const {
    SimpleVector<string> v(0, 5);
    for (const std::string& n : l) v.insert(string((as_ids ? id(n) : n).c_str()));
    return v;
  }
  void identify(PeerIdentity& peer, int fd, Who who) {
    switch (who) {
      case OWNER: ASSERT_EQ(peer.setLocalPeer(fd), 0); break;
      case OTHER: peer.setCredential({uid_of("nobody"), uid_of("nobody"), ""}); break;
      case ADMIN: peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""}); break;
      case DAEMON:
        peer.setCredential({uid_of("nobody"), uid_of("nobody"), name1});
        peer.roles = ROLE_MASTER;
        break;
      case NOBODY_PROVEN: break;
    }
  }
  // One request; the answer, or NO_ANSWER when none came. handler_result gets the
  // handler's result.
  int request(int code, CmdParms& parms, Who who) {
    return vt_test::request_answer(
        code, [&](VtStream& s) { ASSERT_TRUE(s.route(parms)); },
        [&](PeerIdentity& peer, int fd) { identify(peer, fd, who); }, from, NO_ANSWER, &handler_result);
  }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string name1, name2;
  cmMachine* schedd1 = nullptr;
  cmMachine* schedd2 = nullptr;
  cmMachine* from = nullptr;
  int handler_result = -1;
};

std::string state_of(cmStep* s) { return Step::stateName(s->state()); }

// Cancel: requester x step -> answer, state, log line. One step of another user among the
// named ones refuses the whole request, wherever it stands in the list.
TEST_F(StepCommandTest, CancelAnswersForTheWholeSelection) {
  const struct Row {
    Who who;
    std::vector<std::string> steps;
    int answer;
    std::vector<std::string> removed;   // Remove Pending afterwards
    const char* line;
  } rows[] = {
      {OWNER, {"1.0"}, 0, {"1.0"}, "Removed step"},
      {OTHER, {"1.0"}, -1, {}, "cannot remove step"},
      {OWNER, {"1.0", "2.0"}, -1, {}, "User %s cannot remove step"},
      {OWNER, {"2.0", "1.0"}, -1, {}, "User %s cannot remove step"},
      {ADMIN, {"1.0", "2.0"}, 0, {"1.0", "2.0"}, "Removed step"},
      {OTHER, {"2.0"}, 0, {"2.0"}, "Removed step"},
      {DAEMON, {"1.0"}, -1, {}, "cannot remove step"},
      {OWNER, {"9.0"}, 0, {}, "does not exist"},
  };
  for (const Row& r : rows) {
    restart();
    cap.printer()->add_flags(0x20000);
    VtCancelParms p;
    for (const std::string& s : r.steps) p.steps.insert(string(id(s).c_str()));
    EXPECT_EQ(request(39, p, r.who), r.answer) << who_name(r.who) << " " << r.steps[0];
    for (const char* n : {"1.0", "2.0", "b1.0"}) {
      bool removed = std::find(r.removed.begin(), r.removed.end(), n) != r.removed.end();
      EXPECT_EQ(state_of(step(n)), removed ? "REMOVE_PENDING" : "IDLE") << who_name(r.who) << " " << n;
    }
    std::string line = r.line;
    if (line.find("%s") != std::string::npos) line = "User " + me() + " cannot remove step " + id("2.0");
    EXPECT_GE(cap.count_containing(line), 1) << line;
  }
}

// Cancel by user, by host and with both: the host filter keeps only the listed schedds'
// jobs; a user named twice is no error; a coscheduled pair goes together.
TEST_F(StepCommandTest, CancelSelectsByUsersHostsAndTheHostFilter) {
  const struct Row {
    std::vector<std::string> users, hosts;
    std::vector<std::string> removed;
  } rows[] = {
      {{"me"}, {}, {"1.0", "b1.0", "3.0", "3.1"}},
      {{"me", "me"}, {}, {"1.0", "b1.0", "3.0", "3.1"}},
      {{"me"}, {"b"}, {"b1.0"}},
      {{}, {"b"}, {"b1.0"}},
      {{}, {"b", ""}, {"b1.0"}},
      {{}, {"b", "", "a"}, {"b1.0"}},
  };
  for (const Row& r : rows) {
    restart();
    VtCancelParms p;
    for (const std::string& u : r.users) p.users.insert(string(u == "me" ? me().c_str() : u.c_str()));
    for (const std::string& h : r.hosts)
      p.hosts.insert(string(h == "a" ? name1.c_str() : h == "b" ? name2.c_str() : h.c_str()));
    EXPECT_EQ(request(39, p, OWNER), 0);
    for (const char* n : {"1.0", "2.0", "b1.0", "3.0", "3.1"}) {
      bool removed = std::find(r.removed.begin(), r.removed.end(), n) != r.removed.end();
      EXPECT_EQ(state_of(step(n)), removed ? "REMOVE_PENDING" : "IDLE") << r.users.size() << r.hosts.size() << n;
    }
  }
}

// A user named twice selects each of the user's steps twice, each with its own reference.
class CountingScan : public PrioCommand {
 public:
  using PrioCommand::PrioCommand;
  int check_step(cmStep*) override { return 1; }
};

TEST_F(StepCommandTest, AUserNamedTwiceSelectsEachStepTwice) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream daemon(fds[0]);
    CountingScan scan(daemon, from);
    scan.user_list.insert(string("nobody"));
    scan.user_list.insert(string("nobody"));
    Vector<cmStep*> steps(0, 5);
    cmStep* s = step("2.0");
    const int refs = s->display_ref();
    scan.scan_userlist(&steps);
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[0], s);
    EXPECT_EQ(steps[1], s);
    EXPECT_EQ(s->display_ref(), refs + 2);
    UserCommand::release_refs(&steps);
    EXPECT_EQ(s->display_ref(), refs);
  }
  close(fds[0]);
  close(fds[1]);
}

// Under the external scheduler every idle interactive step named is turned away (Not Run);
// the others are cancelled.
TEST_F(StepCommandTest, TheExternalSchedulerTurnsAwayEveryIdleInteractiveStep) {
  restart("SCHEDULER_TYPE = API\n");
  for (const char* n : {"1.0", "b1.0"}) step(n)->job()->set_jobType(Job::INTERACTIVE);
  VtCancelParms p;
  p.steps = names({"1.0", "3.0", "b1.0"});
  p.message = "not scheduled";
  EXPECT_EQ(request(39, p, OWNER), 0);
  EXPECT_EQ(state_of(step("1.0")), "NOT_RUN");
  EXPECT_EQ(state_of(step("b1.0")), "NOT_RUN");
  EXPECT_EQ(state_of(step("3.0")), "REMOVE_PENDING");
  EXPECT_EQ(state_of(step("3.1")), "REMOVE_PENDING");
  string m;
  EXPECT_NE(std::string(step("1.0")->getMessages(m).c_str()).find("not scheduled"), std::string::npos);
}

// Priority: the permitted steps change whatever the answer; the answer is -1 when any
// selected step failed the owner test or none was examined.
TEST_F(StepCommandTest, PriorityChangesThePermittedStepsAndAnswersForAll) {
  const struct Row {
    Who who;
    int type, value;
    std::vector<std::string> steps;
    int answer;
    int p10, p20;   // user priorities afterwards
  } rows[] = {
      {OWNER, 0, 70, {"1.0"}, 0, 70, 50},
      {OWNER, 0, 150, {"1.0"}, 0, 100, 50},
      {OWNER, 0, -5, {"1.0"}, 0, 0, 50},
      {OWNER, 1, -30, {"1.0"}, 0, 20, 50},
      {OWNER, 1, 80, {"1.0"}, 0, 100, 50},
      {OWNER, 0, 70, {"2.0", "1.0"}, -1, 70, 50},
      {OWNER, 0, 70, {"1.0", "2.0"}, -1, 70, 50},
      {ADMIN, 0, 10, {"1.0", "2.0"}, 0, 10, 10},
      {OTHER, 0, 10, {"1.0"}, -1, 50, 50},
      {OWNER, 0, 10, {"9.0"}, -1, 50, 50},
  };
  for (const Row& r : rows) {
    restart();
    VtPrioParms p;
    p.prio_type = r.type;
    p.prio_value = r.value;
    for (const std::string& s : r.steps) p.steps.insert(string(id(s).c_str()));
    EXPECT_EQ(request(38, p, r.who), r.answer) << who_name(r.who) << r.value;
    EXPECT_EQ(step("1.0")->stepVars().user_priority(), r.p10) << who_name(r.who) << r.value;
    EXPECT_EQ(step("2.0")->stepVars().user_priority(), r.p20) << who_name(r.who) << r.value;
  }
  // A type out of range: no answer, nothing changed.
  VtPrioParms bad;
  bad.prio_type = 2;
  bad.prio_value = 1;
  bad.steps = names({"1.0"});
  EXPECT_EQ(request(38, bad, OWNER), NO_ANSWER);
  EXPECT_EQ(cap.count_containing("Unknown priority command type"), 1);
}

TEST(CalcNewPrio, RelativeAndAbsoluteWithinZeroToHundred) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream s(fds[0]);
    PrioCommand p(s, nullptr);
    const struct {
      int type, value, old, expected;
    } rows[] = {{0, 150, 3, 100}, {0, 101, 3, 100}, {0, -1, 3, 0}, {0, 42, 99, 42}, {1, -30, 20, 0},
                {1, 10, 95, 100}, {1, 10, 20, 30},  {1, 0, 7, 7},   {1, 2147483647, 50, 100},
                {1, -2147483647 - 1, 50, 0}};
    for (const auto& r : rows) {
      p.command_type = r.type;
      p.command_value = r.value;
      EXPECT_EQ(p.calc_new_prio(r.old), r.expected) << r.type << " " << r.value << " " << r.old;
    }
  }
  close(fds[0]);
  close(fds[1]);
}

// Hold: requester x type x step -> answer, hold bits, log line.
TEST_F(StepCommandTest, HoldTypesRequestersAndTheirBits) {
  constexpr uint32_t U = cmStep::USER_HOLD, S = cmStep::SYSTEM_HOLD;
  const struct Row {
    Who who;
    int type, origin;
    uint32_t before;   // the bits of 1.0 before
    int answer;
    uint32_t after;    // the hold bits of 1.0 after
    const char* line;
  } rows[] = {
      {OWNER, 0, 0, 0, 0, U, nullptr},
      {OTHER, 0, 0, 0, 0, 0, "cannot hold or release step"},
      {OTHER, 0, 2, 0, 0, 0, "claims origin 2"},
      {DAEMON, 0, 2, 0, 0, U, nullptr},
      {OWNER, 1, 0, 0, -1, 0, "cannot place steps in system hold"},
      {ADMIN, 1, 0, 0, 0, S, nullptr},
      {OWNER, 0, 0, U, 0, U, "already on user hold"},
      {ADMIN, 1, 0, S, 0, S, "already on system hold"},
      {OWNER, 2, 0, U, 0, 0, nullptr},
      {OWNER, 2, 0, 0, 0, 0, "not on hold"},
      {OWNER, 2, 0, S, 0, S, "cannot release step"},
      {OWNER, 2, 0, U | S, 0, S, nullptr},
      {ADMIN, 2, 0, U | S, 0, U, nullptr},
      {ADMIN, 2, 0, cmStep::MODIFY_HOLD | S, 0, cmStep::MODIFY_HOLD, nullptr},
      {DAEMON, 3, 2, cmStep::HOLD | U, 0, U, nullptr},
      {OWNER, 3, 0, cmStep::HOLD | U, 0, cmStep::HOLD | U, nullptr},
      {OWNER, 4, 0, 0, NO_ANSWER, 0, "Unknown hold command type"},
      {OWNER, -1, 0, 0, NO_ANSWER, 0, "Unknown hold command type"},
  };
  for (const Row& r : rows) {
    restart();
    if (r.before) {
      cmStep* s = step("1.0");
      SemaphoreGuard q = c->lockUpdateQueues("test");
      s->writeLock("test", __LINE__);
      c->dequeue_step(s);
      s->set_flag(r.before);
      if (r.before & U) s->_user_hold_time = static_cast<int32_t>(c->now()) - 100;
      c->enqueue_step(s);
      s->unlock("test", __LINE__);
    }
    VtHoldParms p;
    p.hold_type = r.type;
    p.origin = r.origin;
    p.steps = names({"1.0"});
    const std::string what = std::string(who_name(r.who)) + " type " + std::to_string(r.type) + " before " +
                             std::to_string(r.before);
    EXPECT_EQ(request(40, p, r.who), r.answer) << what;
    cmStep* s = step("1.0");
    EXPECT_EQ(s->flag_word() & cmStep::HOLD_FLAGS, r.after) << what;
    EXPECT_EQ(state_of(s), r.after ? "HOLD" : "IDLE") << what;
    if (r.line) {
      EXPECT_GE(cap.count_containing(r.line), 1) << what << ": " << r.line;
    }
    if (r.type == 2 && r.before == U && r.who == OWNER) {
      EXPECT_GE(s->_user_hold_accumulated, 100) << what;
      EXPECT_LE(s->_user_hold_accumulated, 110) << what;
      EXPECT_EQ(s->_user_hold_time, 0) << what;
    }
  }
}

// A coscheduled pair is held all or nothing: one of its steps refused leaves both.
TEST_F(StepCommandTest, ACoscheduledPairIsHeldAllOrNothing) {
  VtHoldParms p;
  p.hold_type = 0;
  p.steps = names({"3.0"});
  EXPECT_EQ(request(40, p, OWNER), 0);
  EXPECT_EQ(state_of(step("3.0")), "HOLD");
  EXPECT_EQ(state_of(step("3.1")), "HOLD");
  // Release 3.1 alone: both come back; then hold 3.0 while 3.1 is held already.
  VtHoldParms r;
  r.hold_type = 2;
  r.steps = names({"3.1"});
  EXPECT_EQ(request(40, r, OWNER), 0);
  EXPECT_EQ(state_of(step("3.0")), "IDLE");
  EXPECT_EQ(state_of(step("3.1")), "IDLE");
  VtHoldParms one;
  one.hold_type = 0;
  one.steps = names({"3.1"});
  {
    // 3.1 alone on user hold, as a schedd's report could leave it.
    cmStep* s = step("3.1");
    SemaphoreGuard q = c->lockUpdateQueues("test");
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    s->set_flag(cmStep::USER_HOLD);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
  }
  p.steps = names({"3.0"});
  EXPECT_EQ(request(40, p, OWNER), 0);
  EXPECT_EQ(state_of(step("3.0")), "IDLE");
  EXPECT_GE(cap.count_containing("already on user hold"), 1);
}

// Favour job and favour user: administrators only (-1 for others, nothing changes); the
// marks set and taken away, a second favour logged.
TEST_F(StepCommandTest, FavourJobAndUserAreForAdministrators) {
  VtFavorjobParms j;
  j.flag = 0;
  j.steps = names({"1.0"});
  EXPECT_EQ(request(42, j, OWNER), -1);
  EXPECT_FALSE(step("1.0")->favored_job());
  EXPECT_EQ(request(42, j, ADMIN), 0);
  EXPECT_TRUE(step("1.0")->favored_job());
  EXPECT_EQ(request(42, j, ADMIN), 0);
  EXPECT_EQ(cap.count_containing("already ordered"), 1);
  j.flag = 1;
  EXPECT_EQ(request(42, j, ADMIN), 0);
  EXPECT_FALSE(step("1.0")->favored_job());

  VtFavoruserParms u;
  u.flag = 0;
  u.users.insert(string("nobody"));
  u.users.insert(string("newcomer"));
  EXPECT_EQ(request(41, u, OTHER), -1);
  EXPECT_FALSE(c->do_get_user("nobody")->rec_flags & UserRec::FAVORED);
  EXPECT_EQ(request(41, u, ADMIN), 0);
  EXPECT_TRUE(c->do_get_user("nobody")->rec_flags & UserRec::FAVORED);
  EXPECT_TRUE(c->do_get_user("newcomer")->rec_flags & UserRec::FAVORED);
  EXPECT_EQ(state_of(step("2.0")), "IDLE");
  u.flag = 1;
  EXPECT_EQ(request(41, u, ADMIN), 0);
  EXPECT_FALSE(c->do_get_user("nobody")->rec_flags & UserRec::FAVORED);
  EXPECT_EQ(request(41, u, ADMIN), 0);
  EXPECT_GE(cap.count_containing("User nobody not ordered"), 1);
}

// Run scheduler: -7 for a non-administrator whatever the interval, -4 for an interval
// above 0, 0 and the cycle event posted otherwise.
TEST_F(StepCommandTest, RunSchedulerAnswers) {
  CmdParms p;
  c->negotiator_cycle_event.reset();
  EXPECT_EQ(request(134, p, OWNER), -7);
  EXPECT_EQ(request(134, p, ADMIN), -4);
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
  c->setConfiguredMaxCycleDelay(0);
  EXPECT_EQ(request(134, p, OTHER), -7);
  EXPECT_FALSE(c->negotiator_cycle_event.posted());
  EXPECT_EQ(request(134, p, ADMIN), 0);
  EXPECT_TRUE(c->negotiator_cycle_event.posted());
}

// A connection that proves nobody gets no answer and changes nothing; the name a record
// carries is only logged; a record that cannot be read closes the connection.
TEST_F(StepCommandTest, IdentityIsTheConnectionsNeverTheRecords) {
  VtCancelParms p;
  p.steps = names({"2.0"});
  p.user_name = "nobody";
  EXPECT_EQ(request(39, p, NOBODY_PROVEN), NO_ANSWER);
  EXPECT_EQ(cap.count_containing("Error found processing Remove command."), 1);
  EXPECT_EQ(state_of(step("2.0")), "IDLE");
  EXPECT_EQ(request(39, p, OWNER), -1);
  EXPECT_EQ(state_of(step("2.0")), "IDLE");
  EXPECT_EQ(cap.count_containing("Remove request names the user nobody; it acts as " + me()), 1);
  // A priority record where a cancel record belongs.
  VtPrioParms wrong;
  wrong.steps = names({"1.0"});
  EXPECT_EQ(request(39, wrong, OWNER), NO_ANSWER);
  EXPECT_EQ(handler_result, 0);
  EXPECT_EQ(state_of(step("1.0")), "IDLE");
}

// A request refused for its role is read and answered with the command's refusal.
TEST_F(StepCommandTest, ARefusalForTheRoleIsAnswered) {
  for (int code : {38, 39, 40, 41, 42, 95, 134}) {
    EXPECT_NE(UserCommands::commandHandler(code), nullptr) << code;
    EXPECT_NE(UserCommands::commandRefusal(code), nullptr) << code;
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream client(fds[1]), daemon(fds[0]);
    PeerIdentity peer;
    ASSERT_EQ(peer.setLocalPeer(fds[0]), 0);
    VtFavoruserParms u;
    u.users.insert(string("nobody"));
    VtPreemptParms preempt;
    preempt.steps.insert(string("1.0"));
    for (int code : {41, 95, 134}) {
      vt_test::write_user_command(client, code, [&](VtStream& s) {
        if (code == 41) ASSERT_TRUE(s.route(u));
        else if (code == 95) ASSERT_TRUE(s.route(preempt));
        else { CmdParms p; ASSERT_TRUE(s.route(p)); }
      }, true);
      daemon.decode();
      ASSERT_TRUE(daemon.skiprecord());
      TransActionHeader in;
      ASSERT_TRUE(in.route(daemon));
      daemon.set_route_flag(in.route_word);
      EXPECT_EQ(UserCommands::commandRefusal(code)(daemon, from, &peer), 1);
      client.decode();
      int v = 0;
      ASSERT_TRUE(client.skiprecord());
      ASSERT_TRUE(client.route(v));
      EXPECT_EQ(v, code == 134 ? -7 : -1) << code;
    }
  }
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(c->do_get_user("nobody")->rec_flags & UserRec::FAVORED);
  EXPECT_EQ(state_of(step("1.0")), "IDLE");
}

// A distributed copy of a scale-across step on a local cluster is neither cancelled nor
// held here: the owner's cancel and user hold run the command against the main cluster
// (a stand-in in RELEASEDIR/bin writes its arguments), a release is not forwarded, another
// user's cancel is refused before anything runs; the step stays as it was.
TEST_F(StepCommandTest, ADistributedCopyIsForwardedToTheMainCluster) {
  vt_test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
  for (const char* cmd : {"vtcancel", "vthold"}) {
    std::ofstream f(dir.file(std::string("bin/") + cmd));
    f << "#!/bin/sh\nprintf '%s|' " << cmd << " \"$@\" >> " << dir.file("runs") << "\necho >> " << dir.file("runs")
      << "\n";
    f.close();
    ASSERT_EQ(::chmod(dir.file(std::string("bin/") + cmd).c_str(), 0755), 0);
  }
  restart("CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\nRELEASEDIR = " + dir.path() +
          "\nmulticluster main {\n main_scale_across_cluster = true\n}\n"
          "multicluster east {\n allow_scale_across_jobs = true\n}\n");
  configuration_lock().p();
  ScaleAcrossArrival::configure(VtConfig::this_cluster);
  configuration_lock().v();
  cmStep* copy = step("1.0");
  copy->stepVars().set_flags(copy->stepVars().flags() | StepVars::SCALE_ACROSS | ScaleAcrossArrival::DISTRIBUTED_COPY);
  auto runs = [&] {
    std::ifstream f(dir.file("runs"));
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  };
  VtCancelParms other;
  other.steps = names({"1.0"});
  EXPECT_EQ(request(39, other, OTHER), -1);
  EXPECT_TRUE(runs().empty());
  VtCancelParms cancel;
  cancel.steps = names({"1.0"});
  EXPECT_EQ(request(39, cancel, OWNER), 0);
  VtHoldParms hold;
  hold.hold_type = 0;
  hold.steps = names({"1.0"});
  EXPECT_EQ(request(40, hold, OWNER), 0);
  VtHoldParms release;
  release.hold_type = 2;
  release.steps = names({"1.0"});
  copy->set_flag(cmStep::USER_HOLD);
  EXPECT_EQ(request(40, release, OWNER), 0);
  copy->clear_flag(cmStep::USER_HOLD);
  EXPECT_EQ(runs(), (std::vector<std::string>{"vtcancel|-X|main|" + id("1.0") + "|", "vthold|-X|main|" + id("1.0") + "|"}));
  EXPECT_EQ(state_of(copy), "IDLE");
  EXPECT_FALSE(copy->flag_is_set(cmStep::HOLD_FLAGS));
  EXPECT_GE(cap.count_containing("hold type 2 is not forwarded"), 1);
  ScaleAcrossArrival::configure(nullptr);
  for (const char* n : {"main", "east"})
    if (VtMCluster* r = VtMCluster::find(n)) {
      VtMCluster::remove(r);
      r->rel_ref("test");
    }
}

}  // namespace
