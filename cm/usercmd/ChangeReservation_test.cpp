// The change (124) and remove (125) reservation requests: the checks of a change as a table
// (request x requester x clock -> code), the change applied to the reservation's fields and
// timer queues, the removal's selection, owner test and occurrence marks, and the requests
// served as the listener serves them.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/UserRec.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/ChangeReservationInboundTransaction.h"
#include "cm/usercmd/RemoveReservationInboundTransaction.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "core/VtStream.h"
#include "model/CmdParms.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "model/VtRunpolicy.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Runs change and removal requests against a model that is built and torn down for each test. Some
// tests fill a transaction by hand and call its checks or its remove directly, on a fixed clock;
// others send a record through the request path and compare the answer and the reservation
// afterwards. The fixture owns the model and a reference to each reservation it adds, and clears
// the indexes before it lets go of either. Helpers supply free machines and put a reservation on
// them, because plain host names have no machine behind them.
constexpr int NO_ANSWER = -100;
constexpr int64_t NOW = 1800000000;
constexpr int64_t HOUR = 3600;

// An account missing from the system gives the uid -1, so the administrator's cases depend on a
// local account named daemon.
uid_t uid_of(const char* name) {
  struct passwd* pw = getpwnam(name);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// add() and add_recurring() put reservations into the shared reservation paths and note them in
// held. clear() empties both, so a test can run it between table rows and use the same id again.
class ReservationRequests : public ::testing::Test {
 protected:
  void SetUp() override { start("SCHEDULER_TYPE = BACKFILL\n"); }
  void TearDown() override { finish(); }
  // The scheduler line is a parameter so that a test can rebuild the model under another
  // scheduler. The settings matter to the tests: daemon is the administrator, set-up takes 300
  // seconds, the advance time is 30 minutes, and user short may reserve at most 7200 seconds.
  void start(const std::string& scheduler) {
    Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
    vt_test::install_config(scheduler +
                            "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = daemon\n"
                            "RESERVATION_SETUP_TIME = 300\nRESERVATION_MIN_ADVANCE_TIME = 30\n"
                            "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
                            "user short {\n  max_reservation_duration = 7200\n}\n");
    c = std::make_unique<cmStatus>();
    // The dispatch set-up reads the configuration just installed, so it runs under the
    // configuration lock.
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    from = static_cast<cmMachine*>(Machine::get_machine("rclient1"));
  }
  // The order matters: the reservations go first, then the queue actions are waited for, and only
  // then does the model go. The static pointer is cleared last so that it does not point at a
  // freed model.
  void finish() {
    clear();
    // A removal queue action may still be running on the model about to go.
    reservation_paths()->awaitQueueActions();
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }

  // A one-time reservation of alice's, WAITING, starting in a day for two hours on n1..n3.
  cmReservation* add(const char* id, const char* owner = "alice", int state = cmReservation::WAITING,
                     int64_t start = NOW + 24 * HOUR) {
    // With the defaults, the start is NOW + 86400, set-up begins 300 seconds before it and the
    // window lasts 7200 seconds. n1 to n3 are bare names with no machines attached, which is
    // enough for checks that only compare host names.
    cmReservation* r = new cmReservation(id);
    r->owner = owner;
    r->group = "staff";
    r->state = state;
    r->start_time = start;
    r->setup_lead = 300;
    r->setup_time = start - 300;
    r->duration = 2 * HOUR;
    for (const char* h : {"n1", "n2", "n3"}) r->reserved_nodes.insert(string(h));
    reservation_paths()->add(r, false);
    r->get_ref("test");   // the test's own, so that a timer's removal cannot free it
    // clear() releases the test's reference through this list, so a reservation created some other
    // way must be cleaned up by its own test.
    held.push_back(r);
    return r;
  }
  // A daily recurring reservation whose current occurrence (index 0) is a WAITING copy.
  cmReservation* add_recurring(const char* id, int copy_state = cmReservation::WAITING) {
    // The schedule has to be set before timeAtIndex(0) can give the start, here the first 10:00
    // counted from NOW. The occurrence's window and owner are then filled in by hand to match the
    // parent.
    cmReservation* r = add(id);
    r->recurring = Reservation::RECURRING;
    r->recurrence = "0 10 * * *";
    r->schedule.set(string("0 10 * * *"), NOW);
    r->start_time = r->schedule.timeAtIndex(0);
    r->setup_time = r->start_time - 300;
    r->duration = HOUR;
    r->createFirstOccurrence(0);
    cmReservation* copy = r->current_occurrence();
    // Callers that need the occurrence assert that it is not null, since this helper goes on
    // without one.
    if (copy) {
      copy->state = copy_state;
      copy->owner = r->owner;
      copy->start_time = r->start_time;
      copy->setup_time = r->setup_time;
      copy->duration = r->duration;
    }
    return r;
  }

  // Every reservation out of the indexes and queues, and the test's references released.
  void clear() {
    {
      // The machines outlive the test: none keeps a reservation of it.
      SemaphoreGuard q = c->lockUpdateQueues("test");
      // Only the reservations in held are covered. The copy that stands for an occurrence is not
      // among them, so tests that give it machines remove them themselves.
      for (cmReservation* r : held) r->removeAllMachines();
      reservation_paths()->clear();
    }
    // The references go last, after the paths have let go, so that the pointers stay valid through
    // the steps above.
    for (cmReservation* r : held) r->rel_ref("test");
    held.clear();
  }

  std::unique_ptr<cmStatus> c;
  cmMachine* from = nullptr;
  std::vector<cmReservation*> held;
};

// ---- the checks ----

struct CheckRow {
  // Named in the trace, so that a failing row can be told from the others.
  const char* what;
  // Runs after the common fields are set and can therefore override them, as the rows that change
  // the requester or the clock do.
  std::function<void(ChangeReservationInboundTransaction&)> request;
  bool admin;
  int expected;
};

// Covers refusals and accepted changes on a WAITING one-time reservation of alice's. For example,
// a start at NOW + 900 is 15 minutes ahead, less than the 30 required, and is refused for her but
// accepted from an administrator. In the 32-bit row, 2147483000 plus 60 minutes is 2147486600,
// above the limit of 2147483647.
TEST_F(ReservationRequests, ChangeChecksAnswerTheirCode) {
  const std::vector<CheckRow> rows = {
      {"unknown reservation", [](auto& t) { t.reservation_id = "h.99.r"; t.duration_kind = 2; t.duration = 60; },
       false, RESERVATION_NOT_EXIST},
      {"nothing asked", [](auto&) {}, false, 0},
      {"duration by the owner", [](auto& t) { t.duration_kind = 3; t.duration = 1800; }, false, 0},
      {"not the owner", [](auto& t) { t.requester_name = "bob"; t.duration_kind = 3; t.duration = 60; }, false,
       RESERVATION_NO_PERMISSION},
      {"owner change by the owner", [](auto& t) { t.owner_change = 1; t.new_owner = "bob"; }, false,
       RESERVATION_NO_PERMISSION},
      {"owner change by an administrator", [](auto& t) { t.owner_change = 1; t.new_owner = "bob"; }, true, 0},
      {"the same owner", [](auto& t) { t.owner_change = 1; t.new_owner = "alice"; }, false, 0},
      {"empty owner", [](auto& t) { t.owner_change = 1; t.new_owner = ""; }, true, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"group change by the owner", [](auto& t) { t.group_change = 1; t.new_group = "other"; }, false, 0},
      {"empty user list", [](auto& t) { t.user_list_kind = 12; }, false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"zero duration", [](auto& t) { t.duration_kind = 2; t.duration = 0; }, false,
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"negative expiration", [](auto& t) { t.expiration = -5; }, false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"start in the past", [](auto& t) { t.start_time_kind = 0; t.start_time = NOW - 10; }, false,
       RESERVATION_TOO_CLOSE},
      {"start within the advance time", [](auto& t) { t.start_time_kind = 0; t.start_time = NOW + 900; }, false,
       RESERVATION_TOO_CLOSE},
      {"the same start by an administrator", [](auto& t) { t.start_time_kind = 0; t.start_time = NOW + 900; }, true,
       0},
      {"start moved by an hour", [](auto& t) { t.start_time_kind = 1; t.start_time = HOUR; }, false, 0},
      {"now + advance past the 32-bit times",
       [](auto& t) { t.now = 2147483000; t.min_advance_minutes = 60; t.start_time_kind = 1; t.start_time = 60; },
       true, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no nodes", [](auto& t) { t.node_kind = 4; t.number_of_nodes = 0; }, false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"zero nodes added", [](auto& t) { t.node_kind = 5; t.number_of_nodes = 0; }, false, 0},
      {"removing every node", [](auto& t) { t.node_kind = 5; t.number_of_nodes = -3; }, false,
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"deleting every host", [](auto& t) {
         // Kind 8 is DEL_HOSTS. The three names are all that add() reserves, so nothing would be
         // left.
         t.node_kind = 8;
         for (const char* h : {"n1", "n2", "n3"}) t.node_list_input.insert(string(h));
       }, false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"deleting a host not reserved", [](auto& t) { t.node_kind = 8; t.node_list_input.insert(string("n9")); },
       false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"adding a reserved host", [](auto& t) { t.node_kind = 7; t.node_list_input.insert(string("n2")); }, false,
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"empty host list", [](auto& t) { t.node_kind = 6; }, false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no step id", [](auto& t) { t.node_kind = 9; }, false, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"unknown step", [](auto& t) { t.node_kind = 9; t.job_step = "h.1.0"; }, false, RESERVATION_STEP_NOT_EXIST},
      {"Ketra c-nodes without Ketra", [](auto& t) { t.node_kind = 21; t.number_of_kt_cnodes = 2; }, false,
       RESERVATION_NO_RESOURCES},
      {"single occurrence of a one-time reservation",
       [](auto& t) { t.single_occurrence = true; t.duration_kind = 3; t.duration = 60; }, false,
       RESERVATION_NOT_EXIST},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from a fresh reservation, because clear() at the end of the previous row
    // removed the one with this id.
    add("h.1.r");
    // The constructor needs a stream, so one end of a socket pair serves; the checks report
    // through their return value and no answer is read from the other end.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      VtStream s(fds[0]);
      ChangeReservationInboundTransaction t(s, from);
      // The frame is not run here, so the values it would supply, such as the requester, the clock
      // and the settings, are set by hand.
      t.reservation_id = "h.1.r";
      t.requester_name = "alice";
      t.now = NOW;
      t.setup_time_config = 300;
      t.min_advance_minutes = 30;
      t.administrator = row.admin;
      row.request(t);
      int code = t.checkRequest();
      // The limits are checked only after a request has passed, because they build on what
      // checkRequest worked out.
      if (code == 0) code = t.checkLimits();
      EXPECT_EQ(code, row.expected);
    }
    close(fds[0]);
    close(fds[1]);
    clear();
  }
}

// The same two checks, now with the reservation's state and the owner's limit as the variables. An
// active reservation refuses a new start or an absolute node count but accepts added nodes. For
// user short, 3 hours is 10800 seconds against a limit of 7200 and is refused, while 3600 passes.
TEST_F(ReservationRequests, ChangeStateAndLimitChecks) {
  struct Row {
    const char* what;
    int state;
    const char* owner;
    std::function<void(ChangeReservationInboundTransaction&)> request;
    int expected;
  } rows[] = {
      {"completed", cmReservation::COMPLETE, "alice", [](auto& t) { t.duration_kind = 3; t.duration = 60; },
       -21},
      {"start of an active one", cmReservation::ACTIVE, "alice",
       [](auto& t) { t.start_time_kind = 1; t.start_time = 60; }, -21},
      {"node count of an active one", cmReservation::ACTIVE, "alice",
       [](auto& t) { t.node_kind = 4; t.number_of_nodes = 2; }, -21},
      {"nodes added to an active one", cmReservation::ACTIVE, "alice",
       [](auto& t) { t.node_kind = 5; t.number_of_nodes = 1; }, 0},
      {"shared mode of an active shared one", cmReservation::ACTIVE_SHARED, "alice", [](auto& t) { t.shared = 1; },
       -21},
      {"duration above the owner's limit", cmReservation::WAITING, "short",
       [](auto& t) { t.duration_kind = 2; t.duration = 3 * 3600; }, RESERVATION_TOO_LONG},
      {"duration within the owner's limit", cmReservation::WAITING, "short",
       [](auto& t) { t.duration_kind = 2; t.duration = 3600; }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cmReservation* r = add("h.2.r", row.owner, row.state);
    // The reservation was built by hand, so the user and group records the limits are taken from
    // are attached by hand too.
    r->user_rec = c->do_get_user(row.owner);
    r->group_rec = c->do_get_group("staff");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      VtStream s(fds[0]);
      ChangeReservationInboundTransaction t(s, from);
      t.reservation_id = "h.2.r";
      t.requester_name = row.owner;
      t.now = NOW;
      t.setup_time_config = 300;
      t.min_advance_minutes = 30;
      row.request(t);
      int code = t.checkRequest();
      if (code == 0) code = t.checkLimits();
      EXPECT_EQ(code, row.expected);
    }
    close(fds[0]);
    close(fds[1]);
    // The records are detached again before clear() lets the reservation go.
    r->user_rec = nullptr;
    r->group_rec = nullptr;
    clear();
  }
}

// A longer daily window would overlap the next occurrence.
TEST_F(ReservationRequests, RecurringDurationThatOverlapsItsNextOccurrenceIsRefused) {
  add_recurring("h.3.r");
  // The occurrences start daily at 10:00. Two hours end at 12:00, well before the next one; 24
  // hours end at 10:00 the next day, when that occurrence's set-up has been due since 09:55.
  for (auto [duration, expected] : {std::pair<int, int>{2 * 3600, 0}, {24 * 3600, RESERVATION_OCCURRENCE_OVERLAP}}) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      VtStream s(fds[0]);
      ChangeReservationInboundTransaction t(s, from);
      t.reservation_id = "h.3.r";
      t.requester_name = "alice";
      t.now = NOW;
      t.setup_time_config = 300;
      t.duration_kind = 2;
      t.duration = duration;
      EXPECT_EQ(t.checkRequest(), expected) << duration;
    }
    close(fds[0]);
    close(fds[1]);
  }
}

// ---- the requests served ----

// One request of code with the record; the answer, or NO_ANSWER.
template <class Parms>
int serve(cmMachine* from, int code, Parms& parms, bool admin) {
  // Sends the record as a client would and reads back the one int. NO_ANSWER stands for a request
  // that got none, so it must differ from every code a test expects.
  return vt_test::request_answer(
      code, [&](VtStream& s) { ASSERT_TRUE(s.route(parms)); },
      [&](PeerIdentity& peer, int fd) {
        // An administrator is played by giving the peer daemon's uid; otherwise the peer is the
        // local process at the other end of the socket.
        if (admin)
          peer.setCredential({uid_of("daemon"), uid_of("daemon"), ""});
        else
          EXPECT_EQ(peer.setLocalPeer(fd), 0);
      },
      from, NO_ANSWER);
}

// A record that is not the request's is answered -5 and changes nothing.
TEST_F(ReservationRequests, UndecodableRequestsAnswerMinus5) {
  cmReservation* r = add("h.8.r", "daemon");
  // Both request codes are tried with a record of another type. The reservation's state and
  // duration are compared afterwards to show that nothing was applied.
  for (int code : {124, 125}) {
    SCOPED_TRACE(code);
    VtMoveJobParms wrong;
    const int answer = serve(from, code, wrong, true);
    EXPECT_EQ(answer, RESERVATION_UNKNOWN_OUTCOME);
  }
  EXPECT_EQ(r->state, cmReservation::WAITING);
  EXPECT_EQ(r->duration, 2 * HOUR);
}

TEST_F(ReservationRequests, OtherSchedulersAnswerMinus14AndChangeNothing) {
  // SetUp has already built a model under BACKFILL, so that one is torn down before the second is
  // built.
  finish();
  start("");
  cmReservation* r = add("h.4.r");
  VtRemoveReservationParms remove;
  // The removal names everything and the change is a plausible one, so a request that got past the
  // scheduler test would show in the state or the duration compared below.
  remove.reservation_ids.insert(string("all"));
  EXPECT_EQ(serve(from, 125, remove, true), RESERVATION_NOT_BACKFILL);
  VtChangeReservationParms change;
  change.reservation_id = "h.4.r";
  change.duration_kind = 2;
  change.duration = 60;
  EXPECT_EQ(serve(from, 124, change, true), RESERVATION_NOT_BACKFILL);
  EXPECT_EQ(r->state, cmReservation::WAITING);
  EXPECT_EQ(r->duration, 2 * HOUR);
}

// Users and modes need no machines chosen again.
TEST_F(ReservationRequests, ChangeOfUsersAndModesIsAppliedAndAnswered) {
  // The hosts n1 to n3 have no machines, so this passes only because neither the time nor the
  // nodes change and no selection is needed.
  cmReservation* r = add("h.5.r", "daemon");
  int count = r->update_count;
  VtChangeReservationParms change;
  change.reservation_id = "h.5.r";
  change.user_list_kind = Reservation::USERS_ADD;
  change.user_list.insert(string("carol"));
  change.shared = 1;
  change.binding_method = RESERVATION_BIND_FIRM;
  c->setConfiguredMaxCycleDelay(60);
  // The event is cleared and checked first, so that finding it posted afterwards can only come
  // from the change.
  c->negotiator_cycle_event.reset();
  ASSERT_EQ(c->negotiator_cycle_event.posted(), 0);
  EXPECT_EQ(serve(from, 124, change, true), 0);
  // The change asked for a negotiation cycle.
  EXPECT_NE(c->negotiator_cycle_event.posted(), 0);
  EXPECT_EQ(c->negotiator_tap.load(), 0);
  ASSERT_EQ(r->users.size(), 1);
  EXPECT_EQ(std::string(r->users[0].c_str()), "carol");
  EXPECT_TRUE(r->mode & Reservation::SHARED);
  EXPECT_TRUE(r->mode & Reservation::FIRM_BINDING);
  // The counter's exact step is left open; it only has to grow.
  EXPECT_GT(r->update_count, count);
  EXPECT_EQ(std::string(r->modified_by.c_str()), "daemon");
}

// A longer window on free machines: the machines are chosen again (the same three), the
// duration changes, the reservation stays on the set-up queue at its set-up time.
// Three free machines chnode1..3 on the server path.
void free_machines(cmStatus* c) {
  for (const char* n : {"chnode1", "chnode2", "chnode3"}) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(n));
    // The starter limit is set on the machine and again in its run policy, so the two agree.
    m->max_starters = 2;
    VtRunpolicy* p = new VtRunpolicy();
    p->_max_starters = 2;
    m->set_runpolicy(p);
    // Machines are found by name and can already be on the path from an earlier call, so the flag
    // guards against queueing one twice. Flag and queue must change together.
    if (!m->flag_is_set(cmMachine::ON_SERVERPATH)) {
      c->serverpath.do_enqueue(m);
      m->set_flag(cmMachine::ON_SERVERPATH);
    }
  }
}

// The reservation holds the named machines and waits on the set-up queue.
void hold(cmStatus* c, cmReservation* r, std::initializer_list<const char*> hosts) {
  // Drops the bare names n1 to n3 that add() put there, so that only hosts with real machines are
  // left.
  r->reserved_nodes.resize(0);
  SimpleVector<string> names(0, 5);
  for (const char* n : hosts) names.insert(string(n));
  // Attaching the machines and joining the set-up queue happen under one hold of the update lock,
  // so that no other thread sees one without the other.
  SemaphoreGuard q = c->lockUpdateQueues("test");
  r->addMachines(names);
  reservation_paths()->reservationsetupqueue.enqueue(r);
}

TEST_F(ReservationRequests, ChangeOfTheDurationOnFreeMachines) {
  free_machines(c.get());
  // A served request gets its time from the frame and not from the test, so the start is set from
  // the real clock and not from NOW.
  const int64_t start = Clock::now() + 24 * HOUR;
  cmReservation* r = add("h.7.r", "daemon", cmReservation::WAITING, start);
  hold(c.get(), r, {"chnode1", "chnode2", "chnode3"});
  VtChangeReservationParms change;
  change.reservation_id = "h.7.r";
  // Kind 3 is a relative duration: 7200 seconds plus 1800 makes 9000.
  change.duration_kind = 3;
  change.duration = 1800;
  EXPECT_EQ(serve(from, 124, change, true), 0);
  EXPECT_EQ(r->duration, 2 * HOUR + 1800);
  EXPECT_EQ(r->reserved_nodes.size(), 3);
  EXPECT_EQ(r->setup_time, start - 300);
  EXPECT_TRUE(reservation_paths()->reservationsetupqueue.contains(r));
  // A reservation that is still waiting belongs on the set-up queue alone.
  EXPECT_FALSE(reservation_paths()->reservationendqueue.contains(r));
}

// Moved onto a window where another reservation holds one of its machines: refused with
// the host list's code, the window and machines as they were.
TEST_F(ReservationRequests, MoveOntoATakenMachineIsRefused) {
  free_machines(c.get());
  const int64_t start = Clock::now() + 24 * HOUR;
  cmReservation* r = add("h.9.r", "daemon", cmReservation::WAITING, start);
  hold(c.get(), r, {"chnode1", "chnode2"});
  // With S as the start, this reservation holds chnode2 from S+4h to S+6h. Moving the first one by
  // 3 hours gives S+3h to S+5h, which collides on chnode2.
  cmReservation* other = add("h.10.r", "daemon", cmReservation::WAITING, start + 4 * HOUR);
  hold(c.get(), other, {"chnode2", "chnode3"});
  VtChangeReservationParms change;
  change.reservation_id = "h.9.r";
  change.start_time_kind = 1;
  change.start_time = 3 * HOUR;
  EXPECT_EQ(serve(from, 124, change, true), RESERVATION_NO_RESOURCES);
  EXPECT_EQ(r->start_time, start);
  EXPECT_EQ(r->reserved_nodes.size(), 2);
  EXPECT_TRUE(reservation_paths()->reservationsetupqueue.contains(r));
  // Moved past the other one's end it is clear of it.
  change.start_time = 7 * HOUR;
  // The refused move left the start at S, so the relative 7 hours lead to S+7h. Even the set-up,
  // 300 seconds earlier, falls after the other one's end at S+6h.
  EXPECT_EQ(serve(from, 124, change, true), 0);
  EXPECT_EQ(r->start_time, start + 7 * HOUR);
  EXPECT_EQ(r->reserved_nodes.size(), 2);
  EXPECT_TRUE(reservation_paths()->reservationsetupqueue.contains(r));
}

// One occurrence of a recurring reservation made longer on the machines it holds: its own
// recurring reservation's plan for that occurrence does not stand in its way.
TEST_F(ReservationRequests, OneOccurrenceMadeLongerOnItsOwnMachines) {
  free_machines(c.get());
  // add_recurring() makes alice the owner; parent and copy are both handed to daemon, the account
  // the request comes from.
  cmReservation* r = add_recurring("h.12.r");
  r->owner = "daemon";
  cmReservation* copy = r->current_occurrence();
  ASSERT_NE(copy, nullptr);
  copy->owner = "daemon";
  {
    SimpleVector<string> names(0, 5);
    for (const char* n : {"chnode1", "chnode2"}) names.insert(string(n));
    // Parent and occurrence get the same two machines, which sets up the possible conflict between
    // the parent's plan and its own occurrence. Only the occurrence joins the set-up queue.
    SemaphoreGuard q = c->lockUpdateQueues("test");
    r->reserved_nodes.resize(0);
    r->addMachines(names);
    copy->reserved_nodes.resize(0);
    copy->addMachines(names);
    reservation_paths()->reservationsetupqueue.enqueue(copy);
  }
  VtChangeReservationParms change;
  // The request names the parent; with single_occurrence set, the change goes to its current
  // occurrence.
  change.reservation_id = "h.12.r";
  change.single_occurrence = 1;
  change.duration_kind = 3;
  change.duration = 1800;
  EXPECT_EQ(serve(from, 124, change, true), 0);
  // The occurrence grows from 3600 to 5400 seconds while the parent keeps 3600, which shows that
  // the two durations are separate.
  EXPECT_EQ(copy->duration, HOUR + 1800);
  EXPECT_EQ(r->duration, HOUR);
  EXPECT_EQ(copy->reserved_nodes.size(), 2);
  {
    SemaphoreGuard q = c->lockUpdateQueues("test");
    // The occurrence is not in held, so clear() would leave its machines attached.
    copy->removeAllMachines();
    // The occurrence's plan the change kept in the model goes with the test.
    ResourceAllocationList& list = ResourceAllocationList::instance();
    // Walking from the end keeps the remaining indexes valid while entries are removed, and each
    // entry is deleted only after it has left the list.
    for (int32_t i = list.count() - 1; i >= 0; --i) {
      ResourceAllocation* a = list[i];
      list.removeAt(i);
      delete a;
    }
  }
}

// The new duration would be acceptable on its own, but n9 is not a reserved host. One bad part has
// to stop the good part from being applied.
TEST_F(ReservationRequests, RefusedChangeLeavesTheReservationAsItWas) {
  cmReservation* r = add("h.6.r", "alice");
  VtChangeReservationParms change;
  change.reservation_id = "h.6.r";
  change.duration_kind = 2;
  change.duration = 60;
  // daemon is an administrator, not the owner; an unknown host list is refused.
  change.node_kind = 8;
  change.node_list_input.insert(string("n9"));
  EXPECT_EQ(serve(from, 124, change, true), RESERVATION_REQUEST_DATA_NOT_VALID);
  EXPECT_EQ(r->duration, 2 * HOUR);
  EXPECT_EQ(r->reserved_nodes.size(), 3);
}

// Hosts deleted from an ACTIVE reservation, or from the running occurrence of a recurring
// one, while a step bound to it runs on one of them: refused with -19, the machines as they
// were; a host with no bound step goes.
TEST_F(ReservationRequests, DeletingHostsThatRunBoundStepsIsRefused) {
  // Each row deletes hosts while a step bound to the changed reservation runs on chnode2. In the
  // second row chnode3 comes first and could go, yet all three hosts must remain, so a partial
  // deletion would be noticed.
  struct Row {
    const char* what;
    bool occurrence;                      // the change names occurrence 0 of a recurring one
    std::vector<const char*> deleted;
    int expected;
    int left;                             // reserved hosts after the change
  } rows[] = {
      {"the host of the bound step", false, {"chnode2"}, RESERVATION_NO_PERMISSION, 3},
      {"a free host and the bound step's", false, {"chnode3", "chnode2"}, RESERVATION_NO_PERMISSION, 3},
      {"a free host", false, {"chnode3"}, 0, 2},
      {"the occurrence's host of the bound step", true, {"chnode2"}, RESERVATION_NO_PERMISSION, 3},
      {"a free host of the occurrence", true, {"chnode1"}, 0, 2},
  };
  free_machines(c.get());
  cmMachine* busy = static_cast<cmMachine*>(Machine::get_machine("chnode2"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The window began ten minutes ago, so the reservation or its occurrence is running when the
    // change arrives.
    const int64_t start = Clock::now() - 600;
    cmReservation* r = add("h.11.r", "daemon", cmReservation::ACTIVE, start);
    cmReservation* changed = r;
    if (row.occurrence) {
      r->recurring = Reservation::RECURRING;
      r->recurrence = "0 10 * * *";
      // The schedule is counted from a day later, and the running occurrence then gets its window
      // by hand below.
      r->schedule.set(string("0 10 * * *"), start + 86400);
      r->createFirstOccurrence(0);
      changed = r->current_occurrence();
      changed->state = cmReservation::ACTIVE;
      changed->start_time = start;
      changed->setup_time = start - 300;
      changed->duration = HOUR;
    }
    // changed is the reservation itself or its occurrence, so the machines sit on whichever one
    // the request will alter.
    hold(c.get(), changed, {"chnode1", "chnode2", "chnode3"});
    cmStep* step = new cmStep();
    step->set_id("h.5.0");
    step->get_ref("test");
    // What binds the step is the id it carries, so for an occurrence it has to be the occurrence's
    // id, index included.
    step->set_reservationIds(row.occurrence ? string("h.11.r.0") : string("h.11.r"), string(""));
    // Being on the machine's step path is what makes the step count as running there.
    busy->machine_steppath.insert(step);

    VtChangeReservationParms change;
    change.reservation_id = row.occurrence ? "h.11.r.0" : "h.11.r";
    change.single_occurrence = row.occurrence;
    change.node_kind = 8;
    for (const char* h : row.deleted) change.node_list_input.insert(string(h));
    EXPECT_EQ(serve(from, 124, change, true), row.expected);
    EXPECT_EQ(changed->reserved_nodes.size(), row.left);
    bool kept = false;
    // No row may lose chnode2: it is either refused for deletion or not named at all.
    for (int i = 0; i < changed->reserved_nodes.size(); ++i) kept |= changed->reserved_nodes[i] == string("chnode2");
    EXPECT_TRUE(kept);

    // The step leaves the machine's path before its reference is released, so that the path never
    // holds a freed step. The machine itself is used again by the next row.
    busy->machine_steppath.remove(step);
    step->rel_ref("test");
    if (changed != r) {
      SemaphoreGuard q = c->lockUpdateQueues("test");
      changed->removeAllMachines();
    }
    clear();
  }
}

// ---- removal ----

class Removal : public ReservationRequests {
 protected:
  // Calls the transaction's remove directly with a chosen name and role, so requesters such as
  // alice and bob need no system account. No answer is read, and the tests look at the
  // reservations afterwards.
  void remove(std::initializer_list<const char*> ids, const char* who, bool admin, int64_t begin = 0,
              int64_t end = 0) {
    VtRemoveReservationParms q;
    for (const char* id : ids) q.reservation_ids.insert(string(id));
    q.begin_time = begin;
    q.end_time = end;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      VtStream s(fds[0]);
      RemoveReservationInboundTransaction t(s, from);
      t.remove(q, string(who), admin);
    }
    close(fds[0]);
    close(fds[1]);
  }
};

TEST_F(Removal, AllFromAUserCancelsOnlyThatUsersReservations) {
  cmReservation* mine = add("h.10.r", "alice");
  cmReservation* theirs = add("h.11.r", "bob");
  // For a requester who is no administrator, "all" covers only that user's own reservations. Both
  // the state and the remove queue are compared, since a cancelled reservation has to be on the
  // queue to be taken away.
  remove({"all"}, "alice", false);
  EXPECT_EQ(mine->state, cmReservation::CANCEL);
  EXPECT_EQ(theirs->state, cmReservation::WAITING);
  EXPECT_TRUE(reservation_paths()->reservationremovequeue.contains(mine));
  EXPECT_FALSE(reservation_paths()->reservationremovequeue.contains(theirs));
}

TEST_F(Removal, AnotherUsersOccurrenceIsNotMarked) {
  cmReservation* r = add_recurring("h.12.r");
  ASSERT_NE(r->current_occurrence(), nullptr);
  // The id names occurrence 3 of alice's reservation. Neither the list of cancelled occurrences
  // nor the pending history may show a trace of bob's attempt.
  remove({"h.12.r.3"}, "bob", false);
  EXPECT_EQ(r->cancelled_occurrences.size(), 0);
  EXPECT_EQ(r->HistoryPendingOccurrences.size(), 0);
  EXPECT_EQ(r->state, cmReservation::WAITING);
}

TEST_F(Removal, CancellingALaterOccurrenceKeepsTheReservationAlive) {
  cmReservation* r = add_recurring("h.13.r");
  cmReservation* copy = r->current_occurrence();
  ASSERT_NE(copy, nullptr);
  // Makes the reservation take its share of the counters first; otherwise the comparison of totals
  // after the removal would prove nothing.
  r->initializeCM(nullptr, nullptr);
  int32_t total = cmReservation::cur_total_reservations;
  // Occurrence 2 lies ahead of the current one, index 0, so it is only noted as cancelled, and
  // neither the parent nor the current copy changes state.
  remove({"h.13.r.2"}, "alice", false);
  EXPECT_EQ(r->state, cmReservation::WAITING);
  EXPECT_TRUE(r->holdsCounters());
  EXPECT_EQ(cmReservation::cur_total_reservations, total);
  EXPECT_EQ(copy->state, cmReservation::WAITING);
  ASSERT_EQ(r->cancelled_occurrences.size(), 1);
  EXPECT_EQ(r->cancelled_occurrences[0], 2);
  // Named again: "has been removed", nothing more.
  remove({"h.13.r.2"}, "alice", false);
  EXPECT_EQ(r->cancelled_occurrences.size(), 1);
}

TEST_F(Removal, CancellingTheCurrentOccurrenceMovesOnAndKeepsTheUnits) {
  cmReservation* r = add_recurring("h.17.r");
  cmReservation* copy = r->current_occurrence();
  ASSERT_NE(copy, nullptr);
  // The parent moves on to another occurrence during the removal, so the test holds its own
  // reference to keep the old copy readable afterwards.
  copy->get_ref("test");
  r->initializeCM(nullptr, nullptr);
  int32_t total = cmReservation::cur_total_reservations;
  remove({"h.17.r.0"}, "alice", false);
  EXPECT_EQ(copy->state, cmReservation::CANCEL);
  EXPECT_EQ(r->state, cmReservation::WAITING);
  EXPECT_TRUE(r->holdsCounters());
  EXPECT_EQ(cmReservation::cur_total_reservations, total);
  // The reservation must have moved on by itself: a new copy with index 1 takes the place of the
  // cancelled index 0, while the parent keeps its one share of the total.
  cmReservation* next = r->current_occurrence();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, copy);
  EXPECT_EQ(next->current_occurrence_id, 1);
  copy->rel_ref("test");
}

TEST_F(Removal, RemovedWholeEndsReservationAndOccurrence) {
  cmReservation* r = add_recurring("h.14.r");
  cmReservation* copy = r->current_occurrence();
  ASSERT_NE(copy, nullptr);
  copy->get_ref("test");
  // Named with and without an occurrence: removed whole.
  remove({"h.14.r.1", "h.14.r"}, "alice", false);
  EXPECT_EQ(r->state, cmReservation::CANCEL);
  EXPECT_EQ(copy->state, cmReservation::CANCEL);
  EXPECT_TRUE(reservation_paths()->reservationremovequeue.contains(r));
  copy->rel_ref("test");
}

TEST_F(Removal, ARequestNamingNothingRemovesNothing) {
  cmReservation* r = add("h.16.r", "alice");
  // Sent as an administrator, who could remove anything: an empty list must not be read as "all".
  remove({}, "alice", true);
  EXPECT_EQ(r->state, cmReservation::WAITING);
}

TEST_F(Removal, CompletedReservationIsNotTouched) {
  cmReservation* r = add("h.15.r", "alice", cmReservation::COMPLETE);
  // The owner names it directly, so only its COMPLETE state can be what holds the removal back. It
  // must not join the remove queue a second time either.
  remove({"h.15.r"}, "alice", false);
  EXPECT_EQ(r->state, cmReservation::COMPLETE);
  EXPECT_FALSE(reservation_paths()->reservationremovequeue.contains(r));
}

}  // namespace
