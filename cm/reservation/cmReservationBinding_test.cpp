// The binding of steps to reservations, driven through the model's queues: steps taken in
// from a schedd as the intake does, reservations entered into the index as the lifecycle
// does, the queues' calls made under "Update Queues" and the step's lock.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Job.h"
#include "model/Node.h"
#include "sync/Clock.h"
#include "model/Reservation.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/orders/SendAllJobsCommand.h"
#include "cm/reservation/ExchangeTestSupport.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/reservation/cmReservationBinding.h"

namespace {

// What a step brings with it when it arrives. reservation_id is a binding it already carries,
// requested an id it still asks for, and arrive() hands them to set_reservationIds in that order,
// so swapping the two strings turns a request into a carried binding. A method of 0 is used where
// the reservation's own mode is to decide.
struct Binding {
  const char* reservation_id;
  const char* requested;
  int method;
};

// Gives each test a model of its own with the binding installed. The work of SetUp and TearDown
// lives in start() and finish(), so that a test can change the configuration or begin with empty
// queues halfway through. Since TearDown calls finish() again, a test that calls finish() must
// call start() after it.
class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\n"); }
  void start(const std::string& config) {
    // The configuration is put in place before the model is built, and configure_model runs under
    // the configuration lock. The caller's lines come after the two fixed ones, so an empty config
    // leaves SCHEDULER_TYPE unset.
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n" + config);
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    installStepReservationBinding(c.get());
    cap.printer()->add_flags(D_RESERVATION);
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
  }
  void TearDown() override {
    finish();
    cap.stop();
  }
  // Takes the model down from the inside out: the jobs end and the index is emptied while the
  // model and its binding still exist, and only then is the model destroyed. themodel is a static
  // pointer, so it is cleared by hand to keep the next start() from meeting the old address.
  void finish() {
    vt_test::end_all_jobs(c.get());
    reservation_paths()->clear();
    uninstallStepReservationBinding(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
  }

  // A reservation owned by "rowner" that the users listed may use, in the index.
  cmReservation* reservation(const char* id, int state, int mode, std::vector<const char*> users = {}) {
    // The reference taken here only spans the entry into the index. Once it is released the
    // returned pointer is borrowed: the index keeps the reservation alive until finish() clears
    // it, and callers release nothing.
    auto* r = new cmReservation(id);
    r->get_ref("test");
    r->state = state;
    r->mode = mode;
    r->owner = "rowner";
    for (const char* u : users) r->users.insert(string(u));
    reservation_paths()->add(r, false);
    r->rel_ref("test");
    return r;
  }

  // One idle step of owner's job taken in from the schedd with the binding it carries.
  cmStep* arrive(const char* job, const char* owner, Binding b, int job_type = 0) {
    // Job "sched1.30" gets the single step "sched1.30.0". The binding has to be on the step before
    // take_in, because the intake and the first queueing already act on it. The result is looked
    // up by id in the model, so a step that was not taken in shows as null.
    cmJob* j = new cmJob();
    j->set_id(job);
    j->set_owner(owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((std::string(job) + ".0").c_str());
    s->set_state(Step::IDLE);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(3600, -1);
    s->set_jobType(job_type);
    s->set_reservationIds(string(b.reservation_id), string(b.requested));
    s->set_reservationBindingMethod(b.method);
    s->addNode(new Node());
    j->addStep(s);
    vt_test::take_in(c.get(), {j}, schedd);
    return step((std::string(job) + ".0").c_str());
  }
  cmStep* step(const char* id) {
    string key(id);
    // find_r returns the step with a reference, which is dropped at once. The pointer stays good
    // only while the model keeps the step.
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  bool orphan(cmStep* s) {
    // The lookup result is compared with the step itself, so null counts as not queued. The
    // reference that comes with a found step is released before the answer, or the step would
    // outlive its job.
    cmStep* f = c->orphanpath.find(s);
    if (f) f->rel_ref();
    return f == s;
  }
  bool global(cmStep* s) {
    cmStep* f = c->globalwaitpath.find(s);
    if (f) f->rel_ref();
    return f == s;
  }
  static bool waiting_in(cmReservation* r, cmStep* s) {
    // Asks the reservation's own queue of waiting steps and not the step's ids, so a step that
    // names the reservation without being queued there is noticed.
    cmStep* f = r->reswaitpath.find(s);
    if (f) f->rel_ref();
    return f == s;
  }
  std::string message(cmStep* s) {
    string m;
    s->getMessages(m);
    return m.c_str();
  }
  // Under the queues' locks as every caller holds them.
  template <class F>
  void locked(cmStep* s, F f) {
    // Update Queues is taken before the step's lock and released after it, the order used for
    // every step operation. f has to return normally, as the two releases are plain calls that
    // follow it.
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    f();
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }

  // TearDown stops the capture only after finish(), and a restart inside a test keeps it. Counts
  // of log lines therefore cover everything since the test began, not just the current model.
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmModel> c;
  // Borrowed from the machine records and fetched anew by each start(), so a copy of this pointer
  // must not be kept across a restart.
  cmMachine* schedd = nullptr;
};

constexpr int FIRM = Step::BIND_FIRM;
constexpr int SOFT = Step::BIND_SOFT;

// Arrival and queueing: where the step ends up, by what it carries and who may use the
// reservation.
TEST_F(BindingTest, ArrivingStepsAreBoundOnlyAsTheOwnerMay) {
  // Only ann is listed and rowner is the owner, which leaves mallory as the one user without
  // permission. All rows share this reservation.
  cmReservation* r = reservation("sched1.1.r", cmReservation::WAITING, Reservation::FIRM_BINDING, {"ann"});
  struct Row {
    const char* what;
    const char* owner;
    Binding binding;
    bool bound, orphaned, in_global;
    int state;
    const char* message;   // part of the step's message ("" none)
  } rows[] = {
      {"a request of a permitted user binds", "ann", {"", "sched1.1.r", 0}, true, false, false, Step::IDLE, ""},
      {"the owner of the reservation may use it", "rowner", {"", "sched1.1.r", 0}, true, false, false, Step::IDLE,
       ""},
      {"a binding carried by a step of another user is not taken", "mallory", {"sched1.1.r", "", FIRM}, false, true,
       false, Step::NOT_QUEUED, "has no permission to use reservation sched1.1.r"},
      {"a binding carried by a permitted user's step is taken again", "ann", {"sched1.1.r", "", FIRM}, true, false,
       false, Step::IDLE, ""},
      {"a request for an unknown reservation waits as an orphan", "ann", {"", "sched1.9.r", 0}, false, true, false,
       Step::NOT_QUEUED, "Reservation sched1.9.r does not exist."},
      {"a soft request stays in the global queues", "ann", {"", "sched1.1.r", SOFT}, false, false, true, Step::IDLE,
       ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row gets its own job, sched1.100, sched1.101 and so on. Steps of earlier rows stay
    // where they ended up, so the checks below look for this one step and never at queue lengths.
    std::string job = "sched1." + std::to_string(100 + n++);
    cmStep* s = arrive(job.c_str(), row.owner, row.binding);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(waiting_in(r, s), row.bound);
    // locate_bound_step gives a position, and a negative number when the step is absent. Queue and
    // bound list are checked together because a binding must be entered in both.
    EXPECT_EQ(r->locate_bound_step(s->id()) >= 0, row.bound);
    EXPECT_EQ(orphan(s), row.orphaned);
    // A firm-bound step's place in the global queues is the queues' own decision.
    if (!row.bound) {
      EXPECT_EQ(global(s), row.in_global);
    }
    EXPECT_EQ(s->state(), row.state);
    if (row.bound) {
      // Binding moves the id from the request to the reservation id. In the fourth row the carried
      // "sched1.1.r" first becomes a request again and then returns here, since ann may use the
      // reservation.
      EXPECT_STREQ(s->reservationId().c_str(), "sched1.1.r");
      EXPECT_STREQ(s->requestedResId().c_str(), "");
      EXPECT_EQ(s->reservationBindingMethod(), FIRM);   // the reservation's default
    }
    // An empty text means the row makes no claim about messages, not that the step has none.
    if (*row.message) {
      EXPECT_NE(message(s).find(row.message), std::string::npos) << message(s);
    }
  }
}

// A step that asked for a reservation before it existed is bound, and waits as an idle
// step, once the reservation is there and the step is queued again.
TEST_F(BindingTest, AnOrphanIsBoundWhenItsReservationComes) {
  cmStep* s = arrive("sched1.30", "ann", {"", "sched1.2.r", 0});
  ASSERT_TRUE(orphan(s));
  ASSERT_EQ(s->state(), Step::NOT_QUEUED);
  cmReservation* r = reservation("sched1.2.r", cmReservation::WAITING, Reservation::FIRM_BINDING, {"ann"});
  locked(s, [&] {
    // The step leaves the orphanpath, the queues and the user's records before it is entered
    // again, so that nothing holds it twice. enqueue_step comes last because it is the call that
    // finds the new reservation and binds the step.
    c->orphanpath.dequeue(s);
    c->dequeue_step(s);
    c->remove_from_user_records(s);
    c->add_to_user(s);
    c->enqueue_step(s);
  });
  EXPECT_FALSE(orphan(s));
  EXPECT_TRUE(waiting_in(r, s));
  EXPECT_EQ(s->state(), Step::IDLE);
  EXPECT_STREQ(s->reservationId().c_str(), "sched1.2.r");
  EXPECT_STREQ(s->requestedResId().c_str(), "");
}

TEST_F(BindingTest, AnotherSchedulerClearsTheStepsReservationIds) {
  // SetUp has already started a model with BACKFILL, so that one is taken down before a model
  // without a SCHEDULER_TYPE line is built.
  finish();
  start("");
  // The reservation is active and ann may use it, which leaves the scheduler as the only reason
  // for the step to lose its request.
  reservation("sched1.1.r", cmReservation::ACTIVE, Reservation::FIRM_BINDING, {"ann"});
  cmStep* s = arrive("sched1.5", "ann", {"", "sched1.1.r", 0});
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->requestedResId().c_str(), "");
  EXPECT_STREQ(s->reservationId().c_str(), "");
  EXPECT_TRUE(global(s));
  EXPECT_EQ(cap.count_containing("Advance Reservation does not support the HOLD_AND_DEFER scheduler"), 1);
}

TEST_F(BindingTest, UnbindingAllStepsReturnsWaitingStepsToTheGlobalQueues) {
  cmReservation* r = reservation("sched1.1.r", cmReservation::ACTIVE, Reservation::FIRM_BINDING, {"ann"});
  cmStep* a = arrive("sched1.7", "ann", {"", "sched1.1.r", 0});
  // Two steps are needed: unbinding the first changes bound_steps while the second is still to be
  // handled.
  cmStep* b = arrive("sched1.8", "ann", {"", "sched1.1.r", 0});
  ASSERT_TRUE(waiting_in(r, a) && waiting_in(r, b));
  // Update Queues is held for the whole call, while no step lock is taken by the caller here.
  c->update_queues_lock.p();
  r->unbind_all_steps();
  c->update_queues_lock.v();
  for (cmStep* s : {a, b}) {
    EXPECT_FALSE(waiting_in(r, s));
    EXPECT_STREQ(s->reservationId().c_str(), "");
    EXPECT_TRUE(global(s));
  }
  EXPECT_TRUE(r->bound_steps.empty());
}

TEST_F(BindingTest, AnUnboundStepLeavesItsReservationAndTheOrphanpath) {
  cmReservation* r = reservation("sched1.1.r", cmReservation::ACTIVE, Reservation::FIRM_BINDING, {"ann"});
  cmStep* bound = arrive("sched1.11", "ann", {"", "sched1.1.r", 0});
  // No reservation sched1.4.r is ever created, so this step waits as an orphan and has only a
  // request to clear, while the other has a real binding.
  cmStep* orphaned = arrive("sched1.12", "ann", {"", "sched1.4.r", 0});
  ASSERT_TRUE(orphan(orphaned));
  for (cmStep* s : {bound, orphaned}) {
    locked(s, [&] {
      // The step is taken out of the queues while it still carries its ids, and queued again only
      // after unbind_step has cleared them. With the request still set, enqueue_step would bind it
      // or make it an orphan once more.
      c->dequeue_step(s);
      c->remove_from_user_records(s);
      unbind_step(s);
      c->add_to_user(s);
      c->enqueue_step(s);
    });
    EXPECT_STREQ(s->reservationId().c_str(), "");
    EXPECT_STREQ(s->requestedResId().c_str(), "");
    EXPECT_FALSE(orphan(s));
  }
  EXPECT_FALSE(waiting_in(r, bound));
  EXPECT_LT(r->locate_bound_step(bound->id()), 0);
}

TEST_F(BindingTest, BindMessagesFollowTheReservationsState) {
  cmReservation* r = reservation("sched1.1.r", cmReservation::ACTIVE, Reservation::FIRM_BINDING, {"ann"});
  cmStep* s = arrive("sched1.20", "ann", {"", "sched1.1.r", 0});
  EXPECT_EQ(message(s), "");
  // The old messages are cleared and the state is changed directly on the record, so the text
  // found below can only come from the explicit setStepBindMessage call.
  s->clearMessages();
  r->state = cmReservation::SETUP;
  setStepBindMessage(string("sched1.1.r"), s, r);
  EXPECT_NE(message(s).find("can not start since the reservation is not active yet"), std::string::npos);
}

// The order 126: step id, reservation id, method, then the schedd's acknowledgement.
TEST(JobBindOrder, WritesItsFieldsAndReadsTheAcknowledgement) {
  // 1 and 0 are answers the peer really sends; -1 makes it leave without answering.
  for (int ack : {1, 0, -1}) {
    SCOPED_TRACE(ack);
    JobBindOutboundTransaction tx(string("h.3.0"), string("h.1.r"), 4);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string step, res;
    int method = -1;
    // The peer needs its own thread because executeCommand writes the order and then waits for the
    // answer on the same socket pair.
    std::thread peer([&] {
      VtStream in(fds[1], true);
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) return;
      string a, b;
      int32_t m = 0;
      // The fields are read in the order they are written, and the outer variables are set only
      // when all three arrive. A short record thus leaves method at -1 and fails the checks.
      if (in.route(a) && in.route(b) && in.route(m)) step = a.c_str(), res = b.c_str(), method = m;
      if (ack == -1) return;
      in.encode();
      int32_t v = ack;
      in.route(v);
      in.endofrecord(1);
    });
    {
      VtStream out(fds[0], true);
      tx.executeCommand(&out);
    }
    // The join must come before the checks, as the peer writes step, res and method without a
    // lock.
    peer.join();
    EXPECT_EQ(step, "h.3.0");
    EXPECT_EQ(res, "h.1.r");
    EXPECT_EQ(method, 4);
    // Any answer is taken; no answer fails the order.
    EXPECT_EQ(tx.status(), ack == -1 ? 0 : 1);
  }
}


// After a central manager restart the schedd's reset sends 131 (its reservations) and 25 (its
// jobs), each over its own connection. A step bound to a reservation comes back bound in
// either order: arriving first it waits on the orphanpath and the reservation's admission
// takes it from there; arriving second it is bound at once.
TEST_F(BindingTest, ABoundStepIsReboundWhicheverOfStepsAndReservationsComesFirst) {
  // One order over a socket pair: the schedd's side answers as Vantrel_schedd does.
  auto over_pair = [](OutboundTransAction& tx, std::function<void(VtStream&)> schedd_side) {
    int fds[2];
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void and this lambda returns the status.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread peer([&] {
      VtStream in(fds[1], true);
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) return;
      schedd_side(in);
    });
    {
      VtStream out(fds[0], true);
      tx.executeCommand(&out);
    }
    peer.join();
    return tx.status();
  };
  // Ten hours ahead, 36000 seconds, so the reservation cannot become due while the test runs.
  const int64_t begins = Clock::now() + 10 * 3600;
  auto send_jobs = [&](const char* job, const char* rid) {
    schedd->set_flag(cmMachine::SCHEDD_VERIFY_ACTIVE);
    auto* all = new SendAllJobsCommand(schedd);
    // The test's own reference keeps the order alive after it has run, since over_pair still reads
    // its status.
    all->get_ref("test");
    int status = over_pair(*all, [&](VtStream& in) {
      Job* j = new Job();
      j->set_id(job);
      j->set_owner("erin");
      j->set_queueDate(1700000000);
      j->set_scheddHost("sched1");
      Step* st = new Step();
      st->set_id((std::string(job) + ".0").c_str());
      st->set_state(Step::IDLE);
      st->stepVars().set_group("staff");
      st->stepVars().set_step_class("batch");
      st->stepVars().set_wallClock(3600, -1);
      // Here the id is a carried binding and the request is empty, the reverse of most steps in
      // the tests above.
      st->set_reservationIds(string(rid), string(""));
      st->set_reservationBindingMethod(Step::BIND_FIRM);
      st->addNode(new Node());
      j->addStep(st);
      in.encode();
      // The end element follows the last job and closes the list.
      ElementEnd end;
      in.route(*j);
      in.route(end);
      in.endofrecord(1);
      // The model's job was built from the stream, so the schedd side deletes the one it sent.
      delete j;
    });
    all->rel_ref("test");
    return status;
  };
  auto send_reservations = [&](const char* rid) {
    auto* tx = new SendAllReservationsOutboundTransaction(schedd);
    tx->get_ref("test");
    int status = over_pair(*tx, [&](VtStream& in) {
      auto* r = new Reservation();
      r->get_ref("test");
      r->id = rid;
      r->schedd_host = "sched1";
      // erin owns both the reservation and the job, so no list of users is needed.
      r->owner = "erin";
      r->start_time = begins;
      r->setup_time = begins;
      r->duration = 3600;
      r->state = Reservation::WAITING;
      r->mode = Reservation::FIRM_BINDING;
      r->reserved_nodes.insert(string("n1"));
      vt_test::schedd_side_of_exchange(in, r);
    });
    tx->rel_ref("test");
    return status;
  };

  for (bool steps_first : {true, false}) {
    SCOPED_TRACE(steps_first ? "steps first" : "reservations first");
    if (!steps_first) {
      finish();
      start("SCHEDULER_TYPE = BACKFILL\n");
    }
    installReservationExchange();
    schedd->setLastKnownVersion(VT_PROTOCOL_VERSION);
    // The capture still holds the first pass's lines, so the second pass uses other ids. With the
    // same step id its expected count of 0 would meet the line logged before.
    const char* rid = steps_first ? "sched1.3.r" : "sched1.4.r";
    const char* job = steps_first ? "sched1.70" : "sched1.71";
    const std::string sid = std::string(job) + ".0";
    if (steps_first) {
      ASSERT_EQ(send_jobs(job, rid), 1);
      cmStep* s = step(sid.c_str());
      ASSERT_NE(s, nullptr);
      EXPECT_TRUE(orphan(s));
      EXPECT_EQ(message(s), std::string("Reservation ") + rid + " does not exist.\n");
      EXPECT_EQ(s->state(), Step::NOT_QUEUED);
      ASSERT_EQ(send_reservations(rid), 1);
    } else {
      ASSERT_EQ(send_reservations(rid), 1);
      ASSERT_EQ(send_jobs(job, rid), 1);
    }
    cmStep* s = step(sid.c_str());
    ASSERT_NE(s, nullptr);
    string key(rid);
    // Unlike step(), this lookup keeps the reference, which is released after the last check.
    cmReservation* r = reservation_paths()->global_reservation_path.find_r(&key);
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(orphan(s));
    EXPECT_TRUE(waiting_in(r, s));
    EXPECT_EQ(s->state(), Step::IDLE);
    EXPECT_STREQ(s->reservationId().c_str(), rid);
    EXPECT_FALSE(global(s));
    // The end state is the same in both orders; this line shows which way the step took, once from
    // the orphanpath or bound on arrival.
    EXPECT_EQ(cap.count_containing(std::string("RES:enqueue_reservation: Step ") + sid +
                                   " has been removed from the orphanpath."),
              steps_first ? 1 : 0);
    r->rel_ref();
    uninstallReservationExchange();
  }
}

}  // namespace
