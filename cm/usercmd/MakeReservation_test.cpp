// The make request (123): its checks and limits as a table (request x records x clock ->
// code) on the transaction itself, and the refusals the handler answers before any check,
// served the way a listener serves a schedd's record.
#include "cm/usercmd/MakeReservationInboundTransaction.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/VtStream.h"
#include "model/RecurringSchedule.h"
#include "model/ReservationRc.h"
#include "model/ReservationRequests.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/backfill/Hard.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/model/cmMachine.h"
#include "model/Node.h"
#include "model/VtRunpolicy.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/UserRec.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"

namespace {

// Small enough that a start a day ahead (1900086400) and an expiration 30 days ahead (1902592000)
// still fit a signed 32-bit time; past 2147483647 a check could refuse the request for another
// reason than the one a row tests.
constexpr int64_t NOW = 1900000000;   // a fixed clock
int64_t fixed_now() { return NOW; }

// Gives a test a freshly configured central manager and two machines, mkschedd and mkother, and
// drives the make request in two ways. send() passes a whole record through a socket pair to the
// command handler and returns its one-int answer; other tests fill a transaction by hand and call
// its checks and makeReservation() themselves. Both ways share the reservation paths, the user and
// group records and the static clock, so a test that changes one of these has to set or restore
// it.
class MakeReservationTest : public ::testing::Test {
 protected:
  void SetUp() override { boot("BACKFILL", ""); }
  void TearDown() override { stop(); }

  // May be called again inside a test to change the configuration: it tears the old manager down
  // first, so machine and record pointers taken before the call must not be used after it.
  void boot(const std::string& type, const std::string& extra) {
    stop();
    Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
    // The setup time is in seconds and the minimum advance in minutes, so 600 and 10 both come to
    // 600 seconds. The extra text goes last, on lines of its own, and must end each line itself.
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nSCHEDULER_TYPE = " + type +
                            "\nRESERVATION_SETUP_TIME = 600\nRESERVATION_MIN_ADVANCE_TIME = 10\n" + extra);
    c = std::make_unique<cmStatus>();
    // configure_dispatch runs under the configuration lock; p and v are paired by hand, so nothing
    // between them may return early.
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    schedd = Machine::get_machine("mkschedd");
    other = Machine::get_machine("mkother");
    // Every boot puts the fixed clock back, so a test that wants another clock must set it after
    // its last boot.
    MakeReservationInboundTransaction::now = fixed_now;
  }
  // Takes the state down in reverse: reservations first, while the machines and the manager still
  // exist, then the two machine references, then the manager. It can run twice in a row, because
  // the pointers it gives up are nulled.
  void stop() {
    reservation_paths()->clear();
    // Goes through the addresses of the members, not copies, so that the nulling reaches schedd
    // and other and a second stop() does not release them again.
    for (Machine** m : {&schedd, &other})
      if (*m) {
        (*m)->rel_ref(nullptr);
        *m = nullptr;
      }
    // On the first boot of a test there is no manager yet, and the steps below need one.
    if (!c) return;
    vt_test::keep_records(c.get());
    c.reset();
    // The manager is owned by c, so the global pointers are cleared by hand; otherwise they could
    // go on naming the object that was just destroyed.
    cmStatus::thestatus = nullptr;
    cmModel::themodel = nullptr;
  }

  // A valid one-time request: 2 nodes for an hour, a day ahead, from alice of the group
  // staff through mkschedd.
  static void fill(VtMakeReservationParms& p) {
    p.start_time = NOW + 86400;
    p.duration = 3600;
    p.data_type = RESERVATION_BY_NODE;
    p.number_of_nodes = 2;
    p.mode = 0;
    p.owner = "alice";
    p.vt_group = "staff";
    p.schedd_host = "mkschedd";
    p.submit_host = "mkschedd";
    // With the schedd host this number makes the id mkschedd.7.r, the one that the
    // repeated-request and node-count tests look for.
    p.reservation_number = 7;
  }
  // The record names mkschedd whichever machine sends it, so passing other produces the host
  // mismatch.
  int send_request(Machine* from) {
    VtMakeReservationParms p;
    fill(p);
    return send(from, p);
  }

  // One 123 from the machine; the one int answered (-1000 when none).
  int send(Machine* from, const std::function<void(VtStream&)>& body) {
    int fds[2];
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method has to return
    // an int.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // fds[1] is the schedd's end and fds[0] the daemon's. The timeout keeps a lost answer from
    // hanging the test run.
    Socket::setTimeout(fds[1], 30);
    int answer = -1000;
    {
      // The streams live in this inner block so that they are gone before their descriptors are
      // closed below.
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      // The request is written completely before anything serves it, so it has to fit in the
      // socket's buffer; a much larger body would block here.
      vt_test::write_user_command(cs, 123, body, false);
      vt_test::serve_user_command(daemon, &peer, from);
      // Ends the daemon's side of the traffic, so a handler that answered nothing gives the reader
      // an end of file at once and not a wait for the timeout.
      shutdown(fds[0], SHUT_WR);
      cs.decode();
      int v = 0;
      // Both the record and the int must be readable; if either fails, the answer stays -1000 and
      // the caller's comparison with a result code fails.
      if (cs.skiprecord() && cs.route(v)) answer = v;
    }
    close(fds[0]);
    close(fds[1]);
    return answer;
  }
  int send(Machine* from, const VtMakeReservationParms& p) {
    // route() takes a non-const element because the same call also decodes; the cast lets a const
    // request be encoded. A failed ASSERT leaves only the lambda, so send() still goes on to read
    // an answer.
    return send(from, [&](VtStream& s) { ASSERT_TRUE(s.route(static_cast<Element&>(const_cast<VtMakeReservationParms&>(p)))); });
  }

  std::unique_ptr<cmStatus> c;
  Machine* schedd = nullptr;
  Machine* other = nullptr;
  // Belongs to the fixture and not to a boot, so its counts cover the log lines of the whole test,
  // across repeated boots.
  vt_test::PrinterCapture cap;
};

// The checks and limits of a request, each row on a transaction of its own.
TEST_F(MakeReservationTest, ChecksAndLimitsAnswerTheirCode) {
  // The defaults let the valid request through. For durations and expirations -1 means no limit.
  // For the counts 0 and -1 differ: 0 is a limit already reached, while -1 for both user and group
  // means no permission at all.
  struct Records {
    int32_t user_max = 5, group_max = 5;
    int32_t user_duration = -1, group_duration = -1;
    int32_t user_expiration = -1, group_expiration = -1;
  };
  // Each row alters the valid request or the records in one respect, so the code it gets can be
  // traced to that change.
  const struct Row {
    const char* what;
    std::function<void(MakeReservationInboundTransaction&)> change;
    Records records;
    int expected;
  } rows[] = {
      {"a valid request", [](MakeReservationInboundTransaction&) {}, {}, 0},
      {"start 0", [](MakeReservationInboundTransaction& t) { t.start_time = 0; }, {}, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"duration 0", [](MakeReservationInboundTransaction& t) { t.duration = 0; }, {}, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"mode 16", [](MakeReservationInboundTransaction& t) { t.mode = 16; }, {}, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"mode -1", [](MakeReservationInboundTransaction& t) { t.mode = -1; }, {}, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no owner", [](MakeReservationInboundTransaction& t) { t.owner = ""; }, {}, RESERVATION_REQUEST_DATA_NOT_VALID},
      {"no submit host", [](MakeReservationInboundTransaction& t) { t.submit_host = ""; }, {},
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"0 nodes", [](MakeReservationInboundTransaction& t) { t.number_of_nodes = 0; }, {},
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"an empty host list", [](MakeReservationInboundTransaction& t) { t.node_kind = RESERVATION_BY_HOSTLIST; }, {},
       RESERVATION_REQUEST_DATA_NOT_VALID},
      {"Ketra c-nodes", [](MakeReservationInboundTransaction& t) {
         // A c-node count is given, so the expected refusal is for lack of resources and not for
         // invalid data.
         t.node_kind = RESERVATION_BY_KT_CNODE;
         t.number_of_kt_cnodes = 32;
       }, {}, RESERVATION_NO_RESOURCES},
      // setup 600, advance 10 minutes: the start must be at least now + 600 both ways.
      {"start exactly now + advance and now = start - setup",
       [](MakeReservationInboundTransaction& t) { t.start_time = NOW + 600; }, {}, 0},
      {"one second earlier", [](MakeReservationInboundTransaction& t) { t.start_time = NOW + 599; }, {},
       RESERVATION_TOO_CLOSE},
      {"one second earlier, for an administrator", [](MakeReservationInboundTransaction& t) {
         // The administrator flag gives no exemption from the minimum advance: 599 seconds ahead
         // is refused just as for an ordinary user.
         t.start_time = NOW + 599;
         t.administrator = 1;
       }, {}, RESERVATION_TOO_CLOSE},
      {"the user's count reached", [](MakeReservationInboundTransaction&) {}, {0, 5}, RESERVATION_USER_LIMIT_EXCEEDED},
      {"the group's count reached", [](MakeReservationInboundTransaction&) {}, {5, 0},
       RESERVATION_GROUP_LIMIT_EXCEEDED},
      {"user and group may own none", [](MakeReservationInboundTransaction&) {}, {-1, -1}, RESERVATION_NO_PERMISSION},
      {"only the group may own some", [](MakeReservationInboundTransaction&) {}, {-1, 3}, 0},
      {"longer than the user's limit", [](MakeReservationInboundTransaction&) {}, {5, 5, 3599, -1},
       RESERVATION_TOO_LONG},
      {"as long as the group's limit", [](MakeReservationInboundTransaction&) {}, {5, 5, -1, 3600}, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      // The transaction needs a stream to be constructed, but nothing is sent over it here; the
      // checks are called directly.
      VtStream s(fds[0]);
      MakeReservationInboundTransaction t(s, schedd);
      VtMakeReservationParms p;
      fill(p);
      // No record is received, so the fields are copied by hand, including the id that goes with
      // schedd host and number.
      t.start_time = p.start_time;
      t.duration = p.duration;
      t.node_kind = p.data_type;
      t.number_of_nodes = p.number_of_nodes;
      t.owner = p.owner;
      t.vt_group = p.vt_group;
      t.schedd_host = p.schedd_host;
      t.submit_host = p.submit_host;
      t.reservation_number = p.reservation_number;
      t.reservation_id = "mkschedd.7.r";
      // Applied after the valid values, so the row's change wins.
      r.change(t);
      UserRec* u = c->do_get_user("alice");
      GroupRec* g = c->do_get_group("staff");
      // The records belong to the manager and outlive the row, so all six limits are written each
      // time; a limit left out would carry over from the row before.
      u->max_reservations = r.records.user_max;
      g->max_reservations = r.records.group_max;
      u->max_reservation_duration = r.records.user_duration;
      g->max_reservation_duration = r.records.group_duration;
      u->max_reservation_expiration = r.records.user_expiration;
      g->max_reservation_expiration = r.records.group_expiration;
      int code = t.checkRequest();
      // Limits are looked at only when the checks answered 0, the same order as in the handler, so
      // an invalid request never gets a limit's code.
      if (code == 0) code = t.checkLimits();
      EXPECT_EQ(code, r.expected);
    }
    close(fds[0]);
    close(fds[1]);
  }
}

// A recurring request: its expiration completed from the limits, and occurrences that
// would overlap refused.
TEST_F(MakeReservationTest, RecurringLimits) {
  // A positive completed value is an offset from the first start, and -1 means the request must
  // end up without an expiration.
  const struct Row {
    const char* what;
    const char* crontab;
    int64_t duration;
    int64_t expiration;
    int32_t user_expiration, group_expiration;
    int expected;
    int64_t completed;   // the expiration after the checks (0: not looked at)
  } rows[] = {
      // Setup 600: a daily recurrence leaves 86400 - 600 seconds between two windows.
      {"daily, exactly the room", "0 10 * * *", 86400 - 600, 0, -1, -1, 0, -1},
      {"daily, one second more", "0 10 * * *", 86400 - 600 + 1, 0, -1, -1, RESERVATION_OCCURRENCE_OVERLAP, 0},
      {"no expiration: the user's 10 days, the group's none", "0 10 * * *", 3600, 0, 864000, -1, 0, -1},
      {"no expiration: both limits", "0 10 * * *", 3600, 0, 864000, 172800, 0, 172800},
      {"expiration beyond the user's limit", "0 10 * * *", 3600, NOW + 30 * 86400, 86400, -1,
       RESERVATION_EXPIRE_TOO_LONG, 0},
      {"expiration beyond the group's limit", "0 10 * * *", 3600, NOW + 30 * 86400, -1, 86400,
       RESERVATION_EXPIRE_TOO_LONG, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      VtStream s(fds[0]);
      MakeReservationInboundTransaction t(s, schedd);
      t.recurrence = new RecurringSchedule(string(r.crontab), NOW + 86400);
      ASSERT_TRUE(t.recurrence->valid());
      // The first start comes from the schedule, at or after the time it was given, so the
      // expected expiration is counted from start_time and not from NOW.
      t.start_time = t.recurrence->firstStart();
      t.duration = r.duration;
      t.expiration = r.expiration;
      t.node_kind = RESERVATION_BY_NODE;
      t.number_of_nodes = 1;
      t.owner = "alice";
      t.vt_group = "staff";
      t.schedd_host = t.submit_host = "mkschedd";
      t.reservation_id = "mkschedd.7.r";
      UserRec* u = c->do_get_user("alice");
      GroupRec* g = c->do_get_group("staff");
      u->max_reservations = g->max_reservations = 5;
      // No duration limit, so the long daily rows can be refused only for overlap: 85800 seconds
      // plus 600 of setup fill the day exactly, and 85801 is one too many.
      u->max_reservation_duration = g->max_reservation_duration = -1;
      u->max_reservation_expiration = r.user_expiration;
      g->max_reservation_expiration = r.group_expiration;
      int code = t.checkRequest();
      if (code == 0) code = t.checkLimits();
      EXPECT_EQ(code, r.expected);
      // With limits of 864000 and 172800 seconds the smaller wins and the expiration is the start
      // plus two days. With 864000 for the user and none for the group it stays -1: one side
      // without a limit is enough.
      if (r.completed > 0) {
        EXPECT_EQ(t.expiration, t.start_time + r.completed);
      } else if (r.completed < 0) {
        EXPECT_EQ(t.expiration, -1);
      }
    }
    close(fds[0]);
    close(fds[1]);
  }
}

// The cluster's limit counts every reservation the central manager holds.
TEST_F(MakeReservationTest, TheClusterLimit) {
  // A limit of 0 is reached with no reservation in existence, so none has to be made first.
  boot("BACKFILL", "MAX_RESERVATIONS = 0\n");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream s(fds[0]);
    MakeReservationInboundTransaction t(s, schedd);
    t.owner = "alice";
    t.vt_group = "staff";
    t.duration = 3600;
    // Called without checkRequest(), which is why the start time and the node count can stay
    // unset.
    EXPECT_EQ(t.checkLimits(), RESERVATION_LIMIT_EXCEEDED);
  }
  close(fds[0]);
  close(fds[1]);
}

// Refusals the handler answers before the checks: the scheduler kind, a record that does
// not decode, a schedd host that is not the sender. The daemon runs on; nothing is made.
TEST_F(MakeReservationTest, RefusalsBeforeTheChecks) {
  EXPECT_EQ(send_request(other), RESERVATION_NO_PERMISSION);
  EXPECT_EQ(cap.count_containing("names schedd host mkschedd but comes from mkother"), 1);
  // A single int stands where the request's fields should be, so the decoding fails partway; the
  // sender still gets an answer.
  EXPECT_EQ(send(schedd, [](VtStream& s) {
              int junk = 12345;
              ASSERT_TRUE(s.route(junk));
            }),
            RESERVATION_UNKNOWN_OUTCOME);
  EXPECT_EQ(reservation_paths()->global_reservation_path.count(), 0);
  // The same undecodable record now gets the scheduler's code and not the decoding one, which
  // shows that the scheduler kind is tested before the request is read.
  for (const char* type : {"HOLD_AND_DEFER", "API"}) {
    boot(type, "");
    EXPECT_EQ(send(schedd, [](VtStream& s) {
                int junk = 12345;
                ASSERT_TRUE(s.route(junk));
              }),
              RESERVATION_NOT_BACKFILL)
        << type;
  }
}

// A request with the id of a reservation that exists is answered 0 and changes nothing.
TEST_F(MakeReservationTest, ARepeatedRequestIsAnsweredZero) {
  auto* existing = new cmReservation("mkschedd.7.r");
  // The test holds a reference of its own while the reservation is added and gives it back
  // afterwards; it must not use the pointer after that.
  existing->get_ref(nullptr);
  existing->owner = "alice";
  reservation_paths()->add(existing, false);
  existing->rel_ref(nullptr);
  // Read after the existing reservation was set up, so any difference later could come only from
  // the repeated request.
  const int before = cmReservation::cur_total_reservations;
  EXPECT_EQ(send_request(schedd), 0);
  EXPECT_EQ(cap.count_containing("reservation mkschedd.7.r is already created"), 1);
  EXPECT_EQ(reservation_paths()->global_reservation_path.count(), 1);
  EXPECT_EQ(cmReservation::cur_total_reservations, before);
}

}  // namespace

namespace {

// A reservation that admission refuses is answered -3 and leaves no reservation and no
// counted unit behind.
TEST_F(MakeReservationTest, AFailedAdmissionLeavesNothingBehind) {
  // The hook is static and shared by the whole process, so the real admission is kept here and put
  // back at the end of the test.
  auto* const real = MakeReservationInboundTransaction::admit;
  MakeReservationInboundTransaction::admit = [](cmReservation*, bool, bool* failed) {
    *failed = true;
    return false;
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream s(fds[0]);
    MakeReservationInboundTransaction t(s, schedd);
    t.start_time = NOW + 86400;
    t.duration = 3600;
    t.owner = "alice";
    t.vt_group = "staff";
    t.schedd_host = t.submit_host = "mkschedd";
    t.reservation_number = 9;
    t.reservation_id = "mkschedd.9.r";
    // checkLimits() is not run here, so the user and group records are supplied by hand, as is the
    // machine selection below.
    t.user_rec = c->do_get_user("alice");
    t.group_rec = c->do_get_group("staff");
    cmMachine* node = static_cast<cmMachine*>(Machine::get_machine("mkfail1"));
    t.selection.selected = new Vector<cmMachine*>(0, 5);
    t.selection.selected->insert(node);
    const int user_before = t.user_rec->cur_total_reservations;
    const int total_before = cmReservation::cur_total_reservations;
    {
      // makeReservation() runs under the Update Queues lock, as in the handler; the block gives
      // the lock back before the results are examined.
      SemaphoreGuard queues = c->lockUpdateQueues("test");
      EXPECT_EQ(t.makeReservation(), RESERVATION_CREATE_FAILED);
    }
    EXPECT_EQ(reservation_paths()->global_reservation_path.count(), 0);
    EXPECT_EQ(t.user_rec->cur_total_reservations, user_before);
    EXPECT_EQ(cmReservation::cur_total_reservations, total_before);
    EXPECT_EQ(t.reservation, nullptr);
    EXPECT_EQ(cap.count_containing("makeReservation failed to admit reservation mkschedd.9.r"), 1);
    // The list is built for the caller, who has to delete it.
    Vector<string>* held = node->build_reservation_list();
    EXPECT_EQ(held->size(), 0) << "the machine is free again";
    delete held;
    node->rel_ref(nullptr);
  }
  close(fds[0]);
  close(fds[1]);
  MakeReservationInboundTransaction::admit = real;
}

}  // namespace

namespace {

// A make by node count on three free machines: answered 0 once the reservation is admitted,
// WAITING with two machines and counted; the same request again is answered 0 and changes
// nothing.
TEST_F(MakeReservationTest, AMakeByNodeCount) {
  // The whole handler runs in this test, so alice's allowance comes from the configuration and not
  // from a record changed by hand.
  boot("BACKFILL", "user alice {\n  max_reservations = 3\n}\n");
  // Set after boot, which installs the fixed clock. The request's start is moved to match, since
  // the one from fill() is relative to NOW.
  MakeReservationInboundTransaction::now = [] { return static_cast<int64_t>(time(nullptr)); };
  std::vector<cmMachine*> nodes;
  for (const char* n : {"mknode1", "mknode2", "mknode3"}) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(n));
    m->max_starters = 2;
    VtRunpolicy* p = new VtRunpolicy();
    p->_max_starters = 2;
    m->set_runpolicy(p);
    // The machine is put on the server path and flagged as being there; the two have to agree.
    c->serverpath.do_enqueue(m);
    m->set_flag(cmMachine::ON_SERVERPATH);
    nodes.push_back(m);
  }
  VtMakeReservationParms p;
  fill(p);
  p.start_time = time(nullptr) + 86400;
  const int before = cmReservation::cur_total_reservations;
  EXPECT_EQ(send(schedd, p), 0);
  string id("mkschedd.7.r");
  // The lookup hands back a reference, which is released below once the reservation has been
  // examined.
  cmReservation* r = reservation_paths()->global_reservation_path.find_r(&id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->state, cmReservation::WAITING);
  EXPECT_EQ(r->reserved_nodes.size(), 2);
  // The request was sent with mode 0, so the firm binding is the default filled in on the way.
  EXPECT_EQ(r->mode & RESERVATION_BIND_FIRM, RESERVATION_BIND_FIRM);
  EXPECT_EQ(cmReservation::cur_total_reservations, before + 1);
  r->rel_ref(nullptr);
  // Same host and number, hence the same id. It counts as a repeat and not as a second
  // reservation, although alice's limit of 3 would leave room for one.
  EXPECT_EQ(send(schedd, p), 0);
  EXPECT_EQ(reservation_paths()->global_reservation_path.count(), 1);
  EXPECT_EQ(cmReservation::cur_total_reservations, before + 1);
  MakeReservationInboundTransaction::now = fixed_now;
}

}  // namespace

namespace {

// The clock plus the minimum advance beyond the records' 32-bit times is an invalid
// request, not one too close.
TEST_F(MakeReservationTest, TheAdvanceSumPastThirtyTwoBits) {
  // 2147483500 plus the advance of 600 is 2147484100, past 2147483647. The start below is the
  // largest 32-bit time and only 147 seconds ahead, so a plain comparison would call it too close.
  MakeReservationInboundTransaction::now = [] { return static_cast<int64_t>(2147483500); };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream s(fds[0]);
    MakeReservationInboundTransaction t(s, schedd);
    t.start_time = 2147483647;
    t.duration = 60;
    t.node_kind = RESERVATION_BY_NODE;
    t.number_of_nodes = 1;
    t.owner = "alice";
    t.vt_group = "staff";
    t.schedd_host = t.submit_host = "mkschedd";
    t.reservation_id = "mkschedd.8.r";
    EXPECT_EQ(t.checkRequest(), RESERVATION_REQUEST_DATA_NOT_VALID);
    // The 10 configured minutes appear in the log as 600 seconds.
    EXPECT_EQ(cap.count_containing("RESERVATION_MIN_ADVANCE_TIME = 600, current_time = 2147483500"), 1);
  }
  close(fds[0]);
  close(fds[1]);
  MakeReservationInboundTransaction::now = fixed_now;
}

}  // namespace

namespace {

// A request by job step: the step's checks, then the binding after creation of the job's
// steps that asked for "MAKERES" (firm, by the reservation's default); a step that asked
// for nothing is left alone.
TEST_F(MakeReservationTest, AMakeByJobStepBindsTheStepsThatAskedForIt) {
  installReservationExchange();
  // Adds the reservation messages to what is captured and keeps the flags already set.
  cap.printer()->set_flags(cap.printer()->flags() | D_RESERVATION);
  auto* mkschedd = static_cast<cmMachine*>(schedd);
  mkschedd->set_flag(cmMachine::SCHEDD_UP);
  mkschedd->set_connected(1);
  cmJob* j = new cmJob();
  j->set_id("mkschedd.3");
  j->set_owner("bob");
  j->set_queueDate(1700000000);
  j->set_scheddHost("mkschedd");
  for (const char* n : {"0", "1"}) {
    cmStep* st = new cmStep();
    st->set_id((std::string("mkschedd.3.") + n).c_str());
    st->set_state(Step::IDLE);
    st->stepVars().set_group("staff");
    st->stepVars().set_step_class("mkclass");
    st->stepVars().set_wallClock(3600, -1);
    st->addNode(new Node());
    // Only step 0 asks for the reservation about to be made; step 1 belongs to the same job and
    // shows that asking, not membership, decides the binding.
    if (n[0] == '0') st->set_reservationIds(string(""), string("MAKERES"));
    j->addStep(st);
  }
  vt_test::intake_job(schedd, j);
  c->processPendingWork();
  auto find = [&](const char* id) {
    string key(id);
    cmStep* st = c->global_steppath.find_r(&key);
    // Drops the lookup's reference at once, so the pointers are borrowed: they hold only as long
    // as the job exists, that is until it is terminated at the end.
    if (st) st->rel_ref();
    return st;
  };
  cmStep* asked = find("mkschedd.3.0");
  cmStep* plain = find("mkschedd.3.1");
  ASSERT_NE(asked, nullptr);
  ASSERT_NE(plain, nullptr);
  // Alice needs an allowance as well, because two rows have her request a reservation for bob's
  // step.
  for (const char* u : {"alice", "bob"}) c->do_get_user(u)->max_reservations = 5;
  c->do_get_group("staff")->max_reservations = 5;

  // The order matters: the last row makes the reservation and binds the step, which changes the
  // step the other rows look at.
  const struct Row {
    const char* what;
    const char* step;
    const char* owner;
    int32_t administrator, mode, recurring;
    int expected;
  } rows[] = {
      {"no such step", "mkschedd.9.0", "bob", 0, 0, 0, RESERVATION_STEP_NOT_EXIST},
      {"another owner's step", "mkschedd.3.0", "alice", 0, 0, 0, RESERVATION_NO_PERMISSION},
      {"another owner's step, for an administrator", "mkschedd.3.0", "alice", 1, 0, 0, 0},
      {"soft binding with a recurring job's step", "mkschedd.3.0", "bob", 0, RESERVATION_BIND_SOFT, 1,
       RESERVATION_SOFT_RECURRING_STEP},
      {"the owner's step", "mkschedd.3.0", "bob", 0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
      VtStream s(fds[0]);
      MakeReservationInboundTransaction t(s, schedd);
      t.start_time = NOW + 86400;
      t.duration = 3600;
      t.node_kind = RESERVATION_BY_JOBSTEP;
      t.job_step = r.step;
      t.owner = r.owner;
      t.administrator = r.administrator;
      t.mode = r.mode;
      t.vt_group = "staff";
      t.schedd_host = t.submit_host = "mkschedd";
      t.reservation_number = 7;
      t.reservation_id = "mkschedd.7.r";
      // All rows share the step, so the mark is set each time; the last row has to undo the 1 of
      // the row before it.
      asked->set_recurringMark(r.recurring);
      // Held from the checks through the creation, so the step found by the checks cannot change
      // before it is bound.
      SemaphoreGuard queues = c->lockUpdateQueues("test");
      int code = t.checkRequest();
      if (code == 0) code = t.checkLimits();
      EXPECT_EQ(code, r.expected);
      // The administrator's row stops after the checks. Creating there would use up the id
      // mkschedd.7.r and bind the step before the owner's row.
      if (code == 0 && !r.administrator) {
        t.selection.selected = new Vector<cmMachine*>(0, 5);
        t.selection.selected->insert(static_cast<cmMachine*>(Machine::get_machine("mkjs1")));
        EXPECT_EQ(t.makeReservation(), 0);
      }
    }
    close(fds[0]);
    close(fds[1]);
  }
  EXPECT_EQ(asked->reservationId(), string("mkschedd.7.r"));
  // Binding consumes the request: the step now carries the reservation's id and no longer asks for
  // one.
  EXPECT_EQ(asked->requestedResId(), string(""));
  EXPECT_EQ(asked->reservationBindingMethod(), Step::BIND_FIRM);
  EXPECT_EQ(plain->reservationId(), string(""));
  EXPECT_EQ(cap.count_containing("Not binding step mkschedd.3.1 to reservation mkschedd.7.r"), 1);
  string id("mkschedd.7.r");
  cmReservation* made = reservation_paths()->global_reservation_path.find_r(&id);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->bound_steps.size(), 1u);
  made->rel_ref(nullptr);
  {
    SemaphoreGuard q = c->lockUpdateQueues("test");
    // The job is taken down under the queue lock, and the borrowed step pointers are not used
    // after this.
    c->terminate_job_steps(static_cast<cmJob*>(asked->job()), "test");
  }
  // The reservations are cleared while the exchange is still installed, and only then is it
  // removed.
  reservation_paths()->clear();
  uninstallReservationExchange();
}

}  // namespace
