// The orders to a reservation's schedd (124, 125) against a stand-in schedd on a socket
// pair: what each record carries, that its fields are those of sending time, and the
// acknowledgement.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Reservation.h"
#include "net/TransAction.h"
#include "sync/Thread.h"
#include "tests/support/VtTestSupport.h"
#include "util/Vector.h"

#include "cm/reservation/ReservationOrders.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"

namespace {

constexpr int64_t T = 1900000000LL;

// What the stand-in schedd saw of one order.
struct Seen {
  int code = -1;
  bool body_read = false;
};

// Sends tx over a socket pair; the stand-in schedd reads the header and the body with
// read_body, then answers ack (no answer when ack is null: it closes instead). Returns
// the transaction's status.
int deliver(OutboundTransAction* tx, const std::function<bool(VtStream&)>& read_body, const int* ack, Seen& seen) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
  std::thread schedd([&] {
    {
      VtStream in(fds[1], true);
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) return;
      seen.code = h.route_word & 0xffffff;
      seen.body_read = read_body(in);
      if (ack) {
        int v = *ack;
        in.encode();
        in.route(v);
        in.endofrecord(1);
      }
    }
    shutdown(fds[1], SHUT_RDWR);
  });
  {
    VtStream out(fds[0], true);
    tx->executeCommand(&out);
  }
  schedd.join();
  close(fds[0]);
  close(fds[1]);
  return tx->status();
}

std::string text_of(Reservation* r) {
  string t;
  r->Reservation::to_string(t);
  return t.c_str();
}

class OrdersTest : public ::testing::Test {
 protected:
  void TearDown() override { reservation_paths()->clear(); }
};

// 124 carries the whole reservation, first occurrence included, as it stands when the
// order is sent: later changes, a new update count, and a reservation that has left the
// indexes meanwhile (the order's reference keeps it).
TEST_F(OrdersTest, TheChangeOrderCarriesTheWholeReservationAsItIsAtSending) {
  auto* r = new cmReservation("s1.4.r");
  r->get_ref("test");
  r->schedd_host = "s1";
  r->owner = "ann";
  r->group = "staff";
  r->start_time = r->setup_time = T;
  r->duration = 3600;
  r->reserved_nodes.insert(string("n1"));
  ASSERT_EQ(r->setReservationRecurrence(string("0 10 * * *"), T), 0);
  auto* copy = new cmReservation();
  copy->setData(r);
  copy->occurrence = true;
  copy->setOccurrenceID(0);
  r->setFirstOccurrence(copy);
  reservation_paths()->add(r, false);

  auto* tx = new ChangeReservationOutboundTransaction(r);
  tx->get_ref("test");
  // Changed after the order was made, then dropped from the indexes and by the test.
  r->writeLock("test");
  r->reserved_nodes.insert(string("n2"));
  r->users.insert(string("bob"));
  r->state = Reservation::ACTIVE;
  r->unlock("test");
  r->incrementReservationUpdateCount();
  r->incrementReservationUpdateCount();
  const std::string expected = text_of(r);
  reservation_paths()->clear();
  r->rel_ref("test");

  Reservation* got = nullptr;
  Seen seen;
  const int ack = 0;
  EXPECT_EQ(deliver(tx, [&](VtStream& in) {
              Element* e = nullptr;
              if (!Element::route_decode(in, e) || !e) return false;
              got = dynamic_cast<Reservation*>(e);
              if (!got) Context::discard(e);
              return got != nullptr;
            }, &ack, seen), 1);
  EXPECT_EQ(seen.code, ChangeReservationOutboundTransaction::CODE);
  ASSERT_TRUE(seen.body_read);
  ASSERT_NE(got, nullptr);
  got->get_ref("test");
  EXPECT_EQ(text_of(got), expected);
  EXPECT_EQ(got->update_count, 2);
  EXPECT_EQ(got->state, Reservation::ACTIVE);
  ASSERT_EQ(got->reserved_nodes.size(), 2);
  EXPECT_STREQ(got->reserved_nodes[1].c_str(), "n2");
  ASSERT_NE(got->first_occurrence, nullptr);
  EXPECT_EQ(got->first_occurrence->current_occurrence_id, 0);
  got->rel_ref("test");
  tx->rel_ref("test");   // the last reference on r goes with it
}

// 125: id, actual end, type and the occurrences whose history is pending, read when the
// order is sent.
TEST_F(OrdersTest, TheRemoveOrderCarriesItsFourFieldsAsTheyAreAtSending) {
  struct Row {
    const char* what;
    bool recurring;
    std::vector<int32_t> pending;
  } rows[] = {
      {"a one-time reservation", false, {}},
      {"a recurring one with one cancelled occurrence", true, {3}},
      {"a recurring one with several ended occurrences", true, {1, 2, 7}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto* r = new Reservation();
    r->get_ref("test");
    r->id = "s1.9.r";
    r->schedd_host = "s1";
    r->start_time = r->setup_time = T;
    r->duration = 600;
    if (row.recurring) {
      ASSERT_EQ(r->setReservationRecurrence(string("0 10 * * *"), T), 0);
    }
    auto* tx = new RemoveReservationOutboundTransaction(r);
    tx->get_ref("test");
    // Set after the order was made.
    r->setActualReservationEndTime(T + 300);
    SimpleVector<int32_t> ids(0, 5);
    for (int32_t id : row.pending) ids.insert(id);
    r->setHistoryPendingOccurrences(ids);
    r->rel_ref("test");

    std::string id;
    int32_t end = 0, type = -1;
    std::vector<int32_t> pending;
    Seen seen;
    const int ack = 0;
    EXPECT_EQ(deliver(tx, [&](VtStream& in) {
                string s;
                Vector<int32_t> list(0, 5);
                if (!in.route(s) || !in.route(end) || !in.route(type) || !list.route(in)) return false;
                id = s.c_str();
                for (int i = 0; i < list.size(); ++i) pending.push_back(list[i]);
                return true;
              }, &ack, seen), 1);
    EXPECT_EQ(seen.code, RemoveReservationOutboundTransaction::CODE);
    ASSERT_TRUE(seen.body_read);
    EXPECT_EQ(id, "s1.9.r");
    EXPECT_EQ(end, T + 300);
    EXPECT_EQ(type, row.recurring ? 1 : 0);
    EXPECT_EQ(pending, row.pending);
    tx->rel_ref("test");
  }
}

// Any acknowledgement is success; none is a failure of the order, logged.
TEST_F(OrdersTest, AnyAcknowledgementIsSuccessAndNoneIsAFailure) {
  const int minus_seven = -7, zero = 0;
  struct Row {
    const char* what;
    bool change;
    const int* ack;
    int status;
    const char* line;
  } rows[] = {
      {"124 answered -7", true, &minus_seven, 1, nullptr},
      {"124 unanswered", true, nullptr, 0,
       "RES: ChangeReservationOutboundTransaction::do_command: Error receiving ack from Schedd. ack=-1."},
      {"125 answered 0", false, &zero, 1, nullptr},
      {"125 unanswered", false, nullptr, 0,
       "RES: RemoveReservationOutboundTransaction::do_command: Error receiving ack from Schedd."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    vt_test::PrinterCapture cap;
    auto* r = new cmReservation("s1.2.r");
    r->get_ref("test");
    r->schedd_host = "s1";
    r->start_time = r->setup_time = T;
    r->duration = 600;
    OutboundTransAction* tx;
    if (row.change)
      tx = new ChangeReservationOutboundTransaction(r);
    else
      tx = new RemoveReservationOutboundTransaction(r);
    tx->get_ref("test");
    r->rel_ref("test");
    Seen seen;
    // The body is left unread: the acknowledgement follows whatever the schedd read.
    EXPECT_EQ(deliver(tx, [](VtStream&) { return true; }, row.ack, seen), row.status);
    if (row.line) {
      EXPECT_EQ(cap.count_containing(row.line), 1);
    }
    tx->rel_ref("test");
  }
}

// While an order waits for its schedd's acknowledgement, the rest of the daemon runs: the
// order does not hold the run-control token.
TEST_F(OrdersTest, AnOrderWaitingForItsAcknowledgementHoldsUpNoOne) {
  const int zero = 0;
  for (bool change : {true, false}) {
    SCOPED_TRACE(change ? "124" : "125");
    auto* r = new cmReservation("s1.3.r");
    r->get_ref("test");
    r->schedd_host = "s1";
    OutboundTransAction* tx;
    if (change)
      tx = new ChangeReservationOutboundTransaction(r);
    else
      tx = new RemoveReservationOutboundTransaction(r);
    tx->get_ref("test");
    r->rel_ref("test");
    std::atomic<bool> ran{false};
    std::thread other;
    Seen seen;
    // The stand-in schedd answers only once another thread took the token, or after 10 s.
    auto read_body = [&](VtStream&) {
      other = std::thread([&] {
        Thread::gainControl();
        ran = true;
        Thread::loseControl();
      });
      const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!ran && std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    };
    EXPECT_EQ(deliver(tx, read_body, &zero, seen), 1);
    EXPECT_TRUE(ran);
    Thread::loseControl();   // had the order taken it, the other thread gets it now
    other.join();
    tx->rel_ref("test");
  }
}

}  // namespace
