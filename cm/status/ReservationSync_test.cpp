// The reservation exchange an older schedd starts (132), served by the status layer's
// handler over a socket pair: the schedd's list and its acknowledgement written ahead, the
// answer list read back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/Element.h"
#include "core/VtStream.h"
#include "model/Reservation.h"
#include "net/TransAction.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmMachine.h"
#include "cm/reservation/ReservationExchange.h"
#include "cm/reservation/ReservationPaths.h"
#include "cm/reservation/cmReservation.h"
#include "cm/status/cmStatus.h"

namespace {

// Gives both sides of the exchange the same owner, times and node, so that two copies with one id
// differ only in update_count, which shows later whose copy came back.
void fill(Reservation* r, const char* id, const char* schedd, int64_t start, int update_count) {
  r->id = id;
  r->schedd_host = schedd;
  r->owner = "ann";
  r->start_time = start;
  r->setup_time = start;
  r->duration = 3600;
  r->update_count = update_count;
  r->reserved_nodes.insert(string("n1"));
}

TEST(ReservationSync, AnOlderScheddsExchangeTakesOnlyItsOwnReservations) {
  vt_test::install_config("SCHEDULER_TYPE = BACKFILL\n");
  auto c = std::make_unique<cmStatus>();
  configuration_lock().p();
  // The dispatch setup runs with the configuration lock held, and the lock is released before the
  // exchange begins.
  vt_test::configure_dispatch(c.get());
  configuration_lock().v();
  vt_test::PrinterCapture cap;
  const int64_t start = Clock::now() + 36000;
  auto* mine = new cmReservation("rs1.1.r");
  // The test takes its own reference on both reservations, because it still reads
  // theirs->update_count after the exchange; the matching rel_ref calls stand at the end.
  mine->get_ref("test");
  fill(mine, "rs1.1.r", "rs1", start, 5);
  reservation_paths()->add(mine, false);
  auto* theirs = new cmReservation("rs2.1.r");
  theirs->get_ref("test");
  fill(theirs, "rs2.1.r", "rs2", start, 5);
  reservation_paths()->add(theirs, false);
  Machine* peer_machine = Machine::get_machine("rs1");

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<std::string> back;
  int marker = 0;
  {
    VtStream peer(fds[1]), daemon(fds[0]);
    peer.encode();
    TransActionHeader h;
    // The header is written by hand as the schedd would send it; the daemon side reads it back
    // below before the handler runs.
    h.route_word = 132;
    h.version = VT_PROTOCOL_VERSION;
    ASSERT_TRUE(h.route(peer));
    // The schedd's own reservation with an older copy, and another schedd's.
    for (const char* id : {"rs1.1.r", "rs2.1.r"}) {
      auto* r = new Reservation();
      r->get_ref("test");
      // The third character of the id picks the schedd: "rs1.1.r" has '1' there and gets rs1,
      // "rs2.1.r" has '2' and gets rs2. The update count of 1 is older than the 5 held by the
      // central manager.
      fill(r, id, id[2] == '1' ? "rs1" : "rs2", start, 1);
      Element* e = r;
      ASSERT_TRUE(Element::route_decode(peer, e));
      r->rel_ref("test");
    }
    // An int element in place of a reservation ends the schedd's list.
    Element* end = Element::allocate_int(0);
    ASSERT_TRUE(Element::route_decode(peer, end));
    end->deallocate();
    ASSERT_TRUE(peer.endofrecord(1));
    int ack = 1;
    ASSERT_TRUE(peer.route(ack));
    ASSERT_TRUE(peer.endofrecord(1));
    // Everything the schedd has to say is already written, acknowledgement included, so one thread
    // can play both sides. Closing the write side makes a surplus read by the handler meet end of
    // file instead of blocking.
    shutdown(fds[1], SHUT_WR);

    daemon.decode();
    ASSERT_TRUE(daemon.skiprecord());
    TransActionHeader in;
    ASSERT_TRUE(in.route(daemon));
    daemon.set_route_flag(in.route_word);
    daemon.set_peer_version(in.version);
    // The handler comes from the command table, so the test also covers the registration of code
    // 132.
    CommandHandler handler = cmStatus::commandHandler(132);
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler(daemon, peer_machine, nullptr), 1);
    shutdown(fds[0], SHUT_WR);

    peer.decode();
    ASSERT_TRUE(peer.skiprecord());
    // The bound of 10 keeps an answer without an end marker from looping on; normally the int
    // element after the reservations breaks out.
    for (int n = 0; n < 10; ++n) {
      Element* got = nullptr;
      if (!Element::route_decode(peer, got) || !got) break;
      if (Reservation* x = dynamic_cast<Reservation*>(got)) {
        back.push_back(std::string(x->id.c_str()) + "#" + std::to_string(x->update_count));
        Context::discard(got);
        continue;
      }
      got->to_int(marker);
      got->deallocate();
      break;
    }
  }
  close(fds[0]);
  close(fds[1]);
  // The schedd gets the newer copy of its own; the other schedd's is neither answered nor
  // changed.
  EXPECT_EQ(back, (std::vector<std::string>{"rs1.1.r#5"}));
  // The marker started at 0, so -1 can only have come from the int that ends the answer list.
  EXPECT_EQ(marker, -1);
  EXPECT_EQ(cap.count_containing("Reservation rs2.1.r names the schedd rs2 but was sent by the schedd on rs1"), 1);
  EXPECT_EQ(theirs->update_count, 5);
  // The schedd's acknowledgement, its own record, was read.
  EXPECT_EQ(cap.count_containing("Error Receiving acknowldegement"), 0);
  // The paths are emptied before the test drops its own references.
  reservation_paths()->clear();
  mine->rel_ref("test");
  theirs->rel_ref("test");
  c.reset();
  cmStatus::thestatus = nullptr;
}

}  // namespace
