// The bind request (126) run the way the listener runs it: the request record written by a
// client on one end of a socket pair, the command table's handler on the other with the
// connection's proven identity, the one-int answer read back; then where the steps went.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "model/Node.h"
#include "model/Reservation.h"
#include "model/ReservationRequests.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"

namespace {

// Passed to request_answer as its last argument. It equals none of the codes these tests expect,
// so it cannot pass for one of them.
constexpr int NO_ANSWER = -100;

// The account the test process runs as, which owns jobs 1 and 3. A uid with no passwd entry gives
// an empty name.
std::string me() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}
uid_t uid_of(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Which identity request() gives the peer: OWNER is taken from the socket, OTHER is nobody, and
// ADMIN is daemon, the account start() lists in VANTREL_ADMIN.
enum Who { OWNER, OTHER, ADMIN };

// The fixture gives each test its own cmStatus, one connected schedd and three jobs of one step
// each. start() and finish() form a pair that a test may run again in its body to change the
// configuration or to begin afresh; TearDown closes the last pair.
class JobBindTest : public ::testing::Test {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\n"); }
  void start(const std::string& extra) {
    // The configuration is installed before the cmStatus is built and the dispatch configured. An
    // empty extra leaves SCHEDULER_TYPE unset.
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = daemon\n" + extra);
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    installReservationExchange();
    // The counter runs across tests, so each start names a new schedd (jb1, jb2, ...) and the job,
    // step and reservation ids built on that name match nothing from an earlier start.
    static int starts = 0;
    name = "jb" + std::to_string(++starts);
    schedd = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->set_connected(1);
    from = static_cast<cmMachine*>(Machine::get_machine("client1"));
    take_in(make_job("1", me().c_str(), 0));
    take_in(make_job("2", "nobody", 0));
    take_in(make_job("3", me().c_str(), 4));   // a Ketra step
  }
  void TearDown() override {
    finish();
    cap.stop();
  }
  // The jobs are collected first and terminated only when the walk is over, so the index does not
  // change under the cursor. The extra reference keeps each job alive until its steps have been
  // terminated.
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
    reservation_paths()->clear();
    uninstallReservationExchange();
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }
  cmJob* make_job(const char* number, const char* owner, int job_type) {
    const std::string id = name + "." + number;
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost(name.c_str());
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(Step::IDLE);
    s->set_jobType(job_type);
    s->stepVars().set_group("cmdgroup");
    s->stepVars().set_step_class("cmdclass");
    s->stepVars().set_wallClock(3600, -1);
    s->addNode(new Node());
    j->addStep(s);
    return j;
  }
  // The pending work is run at once, so that step() can find the job's step in global_steppath as
  // soon as this returns.
  void take_in(cmJob* job) {
    vt_test::intake_job(schedd, job);
    c->processPendingWork();
  }
  // Finds a step by its short name: under schedd jb3, "1.0" means jb3.1.0. The found reference is
  // given back here, so the caller borrows the pointer and may use it only while the model holds
  // the step.
  cmStep* step(const char* n) {
    string key((name + "." + n).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  // A reservation of this schedd owned by rowner, usable by the listed users.
  cmReservation* reservation(const char* number, int state, int mode, std::vector<std::string> users = {}) {
    std::string id = name + "." + number + ".r";
    auto* r = new cmReservation(id.c_str());
    r->get_ref("test");
    r->schedd_host = name.c_str();
    r->owner = "rowner";
    r->state = state;
    r->mode = mode;
    for (const std::string& u : users) r->users.insert(string(u.c_str()));
    reservation_paths()->add(r, false);
    // The test's own reference ends here. The pointer returned is borrowed and must not be used
    // once finish() has cleared the paths.
    r->rel_ref("test");
    return r;
  }
  int request(VtBindParms& parms, Who who) {
    return vt_test::request_answer(
        126, [&](VtStream& s) { ASSERT_TRUE(s.route(parms)); },
        [&](PeerIdentity& peer, int fd) {
          if (who == OWNER) {
            // The identity comes from the connection itself, so it is the account me() names.
            EXPECT_EQ(peer.setLocalPeer(fd), 0);
          }
          if (who == OTHER) peer.setCredential({uid_of("nobody"), uid_of("nobody"), ""});
          if (who == ADMIN) peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""});
        },
        from, NO_ANSWER);
  }
  // The bind (or unbind) of the named steps; the answer.
  int bind(Who who, const std::string& rid, std::vector<const char*> steps, int method = 0, int unbind = 0) {
    VtBindParms p;
    p.reservation_id = rid.c_str();
    for (const char* s : steps) p.steps.insert(string((name + "." + s).c_str()));
    p.binding_method = method;
    p.unbind = unbind;
    return request(p, who);
  }
  // Compares the object found with s itself; the reference from find is released first because
  // only the address matters.
  static bool waiting_in(cmReservation* r, cmStep* s) {
    cmStep* f = r->reswaitpath.find(s);
    if (f) f->rel_ref();
    return f == s;
  }

  // Declared first and therefore destroyed last, so it outlives the cmStatus.
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmStatus> c;
  std::string name;
  cmMachine* schedd = nullptr;
  cmMachine* from = nullptr;
};

// The request's checks, in order: reservation, state, permission, method.
TEST_F(JobBindTest, RequestChecksAnswerTheirCodes) {
  // With firm mode and method 0 an accepted step goes to the reservation's own wait queue, which
  // is what waiting_in looks at below. A soft mode would leave it in the global queues.
  const int FIRM = Reservation::FIRM_BINDING;
  struct Row {
    const char* what;
    const char* rid;   // the number of the reservation named ("" none)
    int state;         // of reservation 1
    std::vector<std::string> users;
    Who who;
    int method;
    int answer;
  } rows[] = {
      {"a permitted user binds", "1", cmReservation::WAITING, {me()}, OWNER, 0, 0},
      {"no reservation named", "", cmReservation::WAITING, {me()}, OWNER, 0, -17},
      {"an unknown reservation", "7", cmReservation::WAITING, {me()}, OWNER, 0, -17},
      {"an occurrence of a one-time reservation", "1.r.2", cmReservation::WAITING, {me()}, OWNER, 0, -17},
      {"a cancelled reservation", "1", cmReservation::CANCEL, {me()}, OWNER, 0, -21},
      {"a complete reservation", "1", cmReservation::COMPLETE, {me()}, OWNER, 0, -21},
      {"a user the reservation does not list", "1", cmReservation::WAITING, {}, OWNER, 0, -19},
      {"an administrator may bind to any", "1", cmReservation::WAITING, {}, ADMIN, 0, 0},
      {"a binding method neither firm nor soft", "1", cmReservation::WAITING, {me()}, OWNER, 5, -18},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An accepted row changes both step and reservation, so each row gets a new model. The first
    // pass undoes the start made by SetUp.
    finish();
    start("SCHEDULER_TYPE = BACKFILL\n");
    cmReservation* r = reservation("1", row.state, FIRM, row.users);
    // A plain number gets the ".r" ending and a value with a dot is used as it stands: under jb4,
    // "1" becomes jb4.1.r and "1.r.2" becomes jb4.1.r.2. An empty value names no reservation.
    std::string rid = *row.rid ? name + "." + row.rid + (strchr(row.rid, '.') ? "" : ".r") : "";
    EXPECT_EQ(bind(row.who, rid, {"1.0"}, row.method), row.answer);
    EXPECT_EQ(waiting_in(r, step("1.0")), row.answer == 0);
    EXPECT_STREQ(step("1.0")->reservationId().c_str(), row.answer == 0 ? r->id.c_str() : "");
  }
}

TEST_F(JobBindTest, AnotherSchedulerAnswersMinus14) {
  finish();
  start("");
  // The reservation is open and lists the requester, as in the accepted row above, so only the
  // scheduler setting can cause the refusal.
  reservation("1", cmReservation::WAITING, Reservation::FIRM_BINDING, {me()});
  EXPECT_EQ(bind(OWNER, name + ".1.r", {"1.0"}), -14);
  EXPECT_STREQ(step("1.0")->reservationId().c_str(), "");
}

// Each step on its own: another user's step and a Ketra step are left as they were; the
// method by default follows the reservation's mode; unbinding returns the step.
TEST_F(JobBindTest, StepsAreCheckedOneByOne) {
  cmReservation* r = reservation("1", cmReservation::WAITING, 0, {me()});   // neither bit: soft
  // The answer is 0 although two of the three steps are left out: it covers the request's own
  // checks, and refusals of single steps show only in the log.
  EXPECT_EQ(bind(OWNER, r->id.c_str(), {"1.0", "2.0", "3.0"}), 0);
  EXPECT_STREQ(step("1.0")->reservationId().c_str(), r->id.c_str());
  EXPECT_EQ(step("1.0")->reservationBindingMethod(), Step::BIND_SOFT);
  EXPECT_FALSE(waiting_in(r, step("1.0")));   // a soft binding stays in the global queues
  EXPECT_STREQ(step("2.0")->reservationId().c_str(), "");   // another user's step
  EXPECT_STREQ(step("3.0")->reservationId().c_str(), "");   // a Ketra step
  EXPECT_EQ(cap.count_containing("has no permission to bind or unbind step " + name + ".2.0"), 1);
  EXPECT_EQ(cap.count_containing("Not binding KT step " + name + ".3.0"), 1);

  // Again with the same method: refused per step; firm: rebound.
  EXPECT_EQ(bind(OWNER, r->id.c_str(), {"1.0"}, Step::BIND_SOFT), 0);
  EXPECT_EQ(cap.count_containing("is already bound to reservation"), 1);
  // A different method on the same reservation is not a repeat: the step changes from soft to firm
  // and moves into the reservation's wait queue.
  EXPECT_EQ(bind(OWNER, r->id.c_str(), {"1.0"}, Step::BIND_FIRM), 0);
  EXPECT_EQ(step("1.0")->reservationBindingMethod(), Step::BIND_FIRM);
  EXPECT_TRUE(waiting_in(r, step("1.0")));

  // An unbind needs no reservation id, whereas a bind with an empty one is answered -17.
  EXPECT_EQ(bind(OWNER, "", {"1.0"}, 0, 1), 0);
  EXPECT_STREQ(step("1.0")->reservationId().c_str(), "");
  EXPECT_FALSE(waiting_in(r, step("1.0")));
  // A negative position means the reservation no longer lists the step as bound.
  EXPECT_LT(r->locate_bound_step(step("1.0")->id()), 0);
}

}  // namespace
