// The reservation query (127): the selections, the two records of the answer and the
// refusal under another scheduler kind, served the way a listener serves vtqres.
#include "cm/usercmd/QueryReservationsInboundTransaction.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Element.h"
#include "core/VtStream.h"
#include "model/QueryParms.h"
#include "model/Reservation.h"
#include "model/ReservationRc.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/backfill/Hard.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommandTestSupport.h"
#include "cm/usercmd/UserCommands.h"

namespace {

struct Answer {
  // Means no count was read at all, which keeps a broken exchange apart from both 0 and the
  // refusal code.
  int count = -1000;
  std::vector<std::string> ids;   // the reservations of the second record
  bool second_record = false;
};

// Every test starts with a booted BACKFILL model and no reservations. A test may call boot again
// to go on under another scheduler type.
class QueryReservationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_reservation_routing();
    boot("BACKFILL");
  }
  void TearDown() override { stop(); }

  // Stops whatever ran before, so it can be called in the middle of a test. The configuration text
  // is installed before cmStatus is created, and the dispatch set-up runs with the configuration
  // lock held.
  void boot(const std::string& type) {
    stop();
    Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nSCHEDULER_TYPE = " + type + "\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    client = Machine::get_machine("qrclient");
  }
  // Also runs before the first boot, hence the null tests. The reservations are cleared first, so
  // those added before a second boot do not survive it. The static pointers are set to null so
  // that nothing reaches the destroyed object through them.
  void stop() {
    reservation_paths()->clear();
    if (client) client->rel_ref(nullptr);
    client = nullptr;
    if (!c) return;
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
    cmModel::themodel = nullptr;
  }

  // The reference taken here keeps r alive while its fields are filled and it is handed to the
  // index; it is given back once the add is done.
  static void add(const char* id, const char* owner, const char* group, std::vector<const char*> hosts, int state) {
    auto* r = new cmReservation(id);
    r->get_ref(nullptr);
    r->owner = owner;
    r->group = group;
    for (const char* h : hosts) r->reserved_nodes.insert(string(h));
    r->state = state;
    reservation_paths()->add(r, false);
    r->rel_ref(nullptr);
  }

  // Runs the exchange in sequence over a socket pair: the request is written to one end, served
  // from the other, and the answer is read after that. The records wait in the socket buffers in
  // between, so they have to stay small.
  Answer query(const QueryParms& q) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket::setTimeout(fds[1], 30);
    Answer a;
    {
      VtStream cs(fds[1]), daemon(fds[0]);
      PeerIdentity peer;
      EXPECT_EQ(peer.setLocalPeer(fds[0]), 0);
      vt_test::write_user_command(cs, 127, [&](VtStream& s) {
        ASSERT_TRUE(s.route(static_cast<Element&>(const_cast<QueryParms&>(q))));
      }, false);
      vt_test::serve_user_command(daemon, &peer, client);
      // Ends the daemon's side of the stream, so a read past the answer meets end of file instead
      // of waiting for the timeout.
      shutdown(fds[0], SHUT_WR);
      cs.decode();
      int v = 0;
      if (cs.skiprecord() && cs.route(v)) a.count = v;
      // A negative count is a refusal, so no second record is looked for.
      if (a.count >= 0 && cs.skiprecord()) {
        a.second_record = true;
        for (int i = 0; i < a.count; ++i) {
          Element* e = nullptr;
          // An early end leaves ids shorter than count, which the comparisons in the tests then
          // show.
          if (!Element::route_decode(cs, e) || !e) break;
          if (auto* r = dynamic_cast<Reservation*>(e)) {
            a.ids.push_back(r->id.c_str());
            r->get_ref(nullptr);   // a decoded record holds no reference yet
            r->rel_ref(nullptr);
          } else {
            delete e;
          }
        }
      }
    }
    // The streams were destroyed at the end of the inner block, so the descriptors are closed
    // after their last use.
    close(fds[0]);
    close(fds[1]);
    return a;
  }
  Answer query(int32_t flags) {
    QueryParms q(0);
    q.flags = flags;
    return query(q);
  }

  std::unique_ptr<cmStatus> c;
  Machine* client = nullptr;
  vt_test::PrinterCapture cap;
};

TEST_F(QueryReservationsTest, NoReservationsIsZeroAndAnEmptyRecord) {
  Answer a = query(QueryParms::QUERY_ALL);
  EXPECT_EQ(a.count, 0);
  EXPECT_TRUE(a.second_record);
}

TEST_F(QueryReservationsTest, Selections) {
  // Added out of id order, so the sorted result below comes from the index and not from the order
  // of insertion.
  add("b.2.r", "bob", "staff", {"node2"}, cmReservation::COMPLETE);
  add("a.1.r", "alice", "staff", {"node1", "node2"}, cmReservation::WAITING);
  add("c.3.r", "carol", "other", {"node3"}, cmReservation::CANCEL);
  using V = std::vector<std::string>;
  // Every reservation in id order, the ended ones included.
  EXPECT_EQ(query(QueryParms::QUERY_ALL).ids, (V{"a.1.r", "b.2.r", "c.3.r"}));
  {
    QueryParms q(0);
    q.flags = QueryParms::QUERY_RESERVATION | QueryParms::QUERY_ALL;
    q.list(QueryParms::RESERVATIONS).insert(string("c.3.r"));
    q.list(QueryParms::RESERVATIONS).insert(string("nowhere.9.r"));
    Answer a = query(q);
    EXPECT_EQ(a.count, 1);
    EXPECT_EQ(a.ids, (V{"c.3.r"}));
    // The capture spans the whole test. The QUERY_ALL query before this one turned nothing away,
    // so the single line comes from this query.
    EXPECT_EQ(cap.count_containing("Reservation a.1.r is not on the specified list"), 1);
    EXPECT_EQ(cap.count_containing("Reservation b.2.r is not on the specified list"), 1);
  }
  {
    QueryParms q(0);
    // Both filters must hold: node2 alone would also match a.1.r, whose owner is alice, so only
    // b.2.r is left.
    q.flags = QueryParms::QUERY_HOST | QueryParms::QUERY_USER;
    q.list(QueryParms::HOSTS).insert(string("node2"));
    q.list(QueryParms::USERS).insert(string("bob"));
    EXPECT_EQ(query(q).ids, (V{"b.2.r"}));
  }
  {
    QueryParms q(0);
    q.flags = QueryParms::QUERY_GROUP;
    q.list(QueryParms::GROUPS).insert(string("staff"));
    EXPECT_EQ(query(q).ids, (V{"a.1.r", "b.2.r"}));
  }
}

TEST_F(QueryReservationsTest, AnotherSchedulerIsRefused) {
  add("a.1.r", "alice", "staff", {"node1"}, cmReservation::WAITING);
  boot("HOLD_AND_DEFER");
  Answer a = query(QueryParms::QUERY_ALL);
  // The refusal code arrives as the count itself.
  EXPECT_EQ(a.count, RESERVATION_NOT_BACKFILL);
  EXPECT_FALSE(a.second_record);
}

}  // namespace
