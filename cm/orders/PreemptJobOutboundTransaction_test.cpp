// The preempt order on a connected stream: its record as the schedd reads it, and the
// acknowledgement that decides whether it was delivered.
#include "cm/orders/PreemptJobOutboundTransaction.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/VtStream.h"
#include "net/TransAction.h"

namespace {

struct Received {
  int code = 0;
  uint32_t route_word = 0;
  std::string step, preemptor;
  int method = -1;
};

// Runs the order against a stand-in schedd that answers ack; the order's status.
int exchange(PreemptJobOutboundTransaction& tx, int ack, Received& got, bool answer = true) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread schedd([&] {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    string step, preemptor;
    int method = -1;
    if (!in.skiprecord() || !h.route(in) || !in.route(step) || !in.route(preemptor) || !in.route(method)) return;
    got.code = h.code();
    got.route_word = static_cast<uint32_t>(h.route_word);
    got.step = step.c_str();
    got.preemptor = preemptor.c_str();
    got.method = method;
    if (!answer) return;   // the stream closes without an answer
    in.encode();
    in.route(ack);
    in.endofrecord(1);
  });
  VtStream out(fds[0], true);
  int rc = tx.executeCommand(&out);
  schedd.join();
  (void)rc;
  return tx.status();
}

TEST(PreemptJobOutboundTransaction, RecordAndAcknowledgement) {
  struct Case {
    int ack;
    bool answer;
    int status;
  } cases[] = {{1, true, 1}, {0, true, 0}, {-1, false, 0}};
  for (const Case& k : cases) {
    PreemptJobOutboundTransaction tx(string("sched1.4.0"), string("sched1.9.0"), 2, string("sched1"));
    Received got;
    EXPECT_EQ(exchange(tx, k.ack, got, k.answer), k.status) << k.ack;
    EXPECT_EQ(got.code, 95);
    EXPECT_EQ(got.route_word, 0x3200005Fu);
    EXPECT_EQ(got.step, "sched1.4.0");
    EXPECT_EQ(got.preemptor, "sched1.9.0");
    EXPECT_EQ(got.method, 2);
  }
}

// The schedd's answer other than 1 is its refusal: the hook hears it once with the answer and
// the queue does not try the order again; an order that got no answer is tried again and
// nobody is told of a refusal.
TEST(PreemptJobOutboundTransaction, ARefusalIsToldOnceAndNotTriedAgain) {
  struct Case {
    int ack;
    bool answer;
    int calls, reinit;
  } cases[] = {{1, true, 0, 1}, {0, true, 1, 0}, {-3, true, 1, 0}, {0, false, 0, 1}};
  for (const Case& k : cases) {
    PreemptJobOutboundTransaction tx(string("sched1.4.0"), string("sched1.9.0"), 0, string("sched1"));
    std::vector<int> heard;
    tx.onRefusal([&](int ack) { heard.push_back(ack); });
    Received got;
    exchange(tx, k.ack, got, k.answer);
    ASSERT_EQ(static_cast<int>(heard.size()), k.calls) << k.ack << " " << k.answer;
    if (k.calls) EXPECT_EQ(heard[0], k.ack);
    EXPECT_EQ(tx.refused(), k.calls == 1);
    EXPECT_EQ(tx.reInit(1), k.reinit) << k.ack << " " << k.answer;
  }
}

}  // namespace
