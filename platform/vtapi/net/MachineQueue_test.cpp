/*
 * Runs stream and local queues end to end on real delivery threads. An EchoOut travels through a
 * StreamMachineQueue over loopback to a StandIn, which records its int and answers it plus one,
 * while a Trace counts the callbacks the queue made on it; LocalWork does its work without a peer.
 * The queue owns the transaction but the test owns the Trace, so a Trace has to outlive its
 * transaction: tests wait, for instance with drain or on destroyed, before they judge the counts
 * or let the Trace go. Credentials come from one munged shared by the test program and configured
 * before the first test.
 */
#include "net/MachineQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/PrivateMunged.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/VtTestSupport.h"
#include "net/OutboundTransAction.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransActionCounter.h"
#include "core/VtStream.h"

namespace {

using vt_test::eventually;

// Connection retries over loopback get a longer bound than the default.
constexpr int kBoundMs = 10000;

// A daemon stand-in: reads transaction records (header, one int) and answers each int
// plus one, one connection after the other.
class StandIn {
 public:
  ~StandIn() { stop(); }
  // Port 0 lets the system pick a free port, which port() then reports. The socket listens before
  // the thread exists, so a queue may connect as soon as this returns true.
  bool start(int port) {
    string err;
    _sock = Socket::listenInet(port, err);
    if (!_sock) return false;
    _running = true;
    _thread = std::thread([this] { run(); });
    return true;
  }
  // Closing the socket makes accept_peer give up, which ends run; the socket is deleted after the
  // join because run still uses it. While a connection is being served the join waits for that
  // connection to end first. A second call does nothing.
  void stop() {
    if (!_running) return;
    _sock->close();
    _thread.join();
    delete _sock;
    _sock = nullptr;
    _running = false;
  }
  int port() const { return _sock->localPort(); }
  std::vector<int> received() {
    std::lock_guard<std::mutex> g(_m);
    return _received;
  }
  // The machine each connection's credential spoke for.
  std::vector<std::string> machines() {
    std::lock_guard<std::mutex> g(_m);
    return _machines;
  }

 private:
  void run() {
    for (;;) {
      // Every connection opens with the sender's credential.
      PeerCredential::Identity who;
      // A result of -1 ends the thread. Another negative value skips that connection, which then
      // shows up neither in machines() nor in ended().
      int fd = vt_test::accept_peer(*_sock, who);
      if (fd == -1) return;
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> g(_m);
        _machines.push_back(who.machine);
      }
      _current_fd = fd;
      VtStream s(fd, true);
      for (;;) {
        s.decode();
        TransActionHeader h;
        int v = 0;
        if (!s.skiprecord() || !h.route(s) || !xdr_int(s.xdr(), &v)) break;
        {
          std::lock_guard<std::mutex> g(_m);
          // Stored before the answer goes out, so once a transaction has its ack, received()
          // already holds its value.
          _received.push_back(v);
        }
        s.encode();
        int ack = v + 1;
        if (!xdr_int(s.xdr(), &ack) || !s.endofrecord(1)) break;
      }
      // Cleared while s is still in scope, so a later closeCurrent finds -1 and does nothing. The
      // count rises last: a test that sees ended() grow knows this connection is no longer served.
      _current_fd = -1;
      ++_ended;
    }
  }

 public:
  // Connections that have ended; closes the one being served, as a peer's idle time does.
  int ended() const { return _ended.load(); }
  // Shuts the socket down without closing the descriptor, which run's stream is still using; run's
  // blocked read fails and it leaves the inner loop by itself.
  void closeCurrent() {
    int fd = _current_fd.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::atomic<int> _current_fd{-1};
  std::atomic<int> _ended{0};
  Socket* _sock = nullptr;
  bool _running = false;
  std::thread _thread;
  std::mutex _m;
  std::vector<int> _received;
  std::vector<std::string> _machines;
};

// What one transaction went through; it outlives the transaction.
struct Trace {
  // Atomic because the delivery thread counts while the test thread polls.
  std::atomic<int> enqueued{0}, dequeued{0}, requeued{0}, purged{0}, reinits{0}, starts{0};
  std::atomic<int> acked{0}, dropped{0};
  std::atomic<int> last_delay_attempt{0};
  std::atomic<bool> destroyed{false};
};

// Sends one int, expects it back plus one, and notes in the Trace what the queue called. The Mode
// picks the failure: THROW fails in do_command on each attempt, REFUSE_RETRY fails nothing itself
// but declines another attempt when one has failed.
class EchoOut : public OutboundTransAction {
 public:
  enum Mode { ECHO, THROW, REFUSE_RETRY };
  EchoOut(int value, Trace& t, Mode m = ECHO)
      : OutboundTransAction(77, VT_STREAM_SOCKET), _value(value), _t(t), _mode(m) {}
  // The last write to the Trace: a test that sees destroyed set can read the other counts as
  // final.
  ~EchoOut() override { _t.destroyed = true; }
  void set_thread_control() override {}
  void do_command() override {
    // executeCommand has routed the header by now, but no record has been ended, so the peer gets
    // no complete transaction.
    if (_mode == THROW) throw std::runtime_error("cannot build the record");
    int v = _value;
    _status = xdr_int(_stream->xdr(), &v) && _stream->endofrecord(1);
    if (!_status) return;
    _stream->decode();
    int ack = 0;
    // A wrong answer fails the attempt just as a broken stream does: value 10 succeeds with an ack
    // of 11 and nothing else.
    _status = _stream->skiprecord() && xdr_int(_stream->xdr(), &ack) && ack == _value + 1;
    if (_status) _t.acked = 1;
  }
  void enqueued(MachineQueue* q) override {
    OutboundTransAction::enqueued(q);
    ++_t.enqueued;
  }
  void dequeued() override {
    OutboundTransAction::dequeued();
    ++_t.dequeued;
  }
  void requeue() override { ++_t.requeued; }
  void purge() override { ++_t.purged; }
  void dropped() override { ++_t.dropped; }
  // Keeps the number of the latest failed attempt and leaves the queue's own pause unchanged.
  int retryDelayMs(int attempt, int queue_delay_ms) override {
    _t.last_delay_attempt = attempt;
    return queue_delay_ms;
  }
  void start() override { ++_t.starts; }
  int reInit(int) override {
    ++_t.reinits;
    return _mode == REFUSE_RETRY ? 0 : 1;
  }

 private:
  int _value;
  Trace& _t;
  Mode _mode;
};

// Finds a port where nobody listens by opening one and closing it again, so connecting to it is
// refused until a test starts a StandIn there. Returns -1 when no port could be opened.
int dead_port() {
  StandIn s;
  if (!s.start(0)) return -1;
  int p = s.port();
  s.stop();
  return p;
}

int count(TransActionCounter& c, TransActionCounter::countType k) { return c.getData(k); }

// Stream queues make their credentials with the test program's munged.
class MungeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    vt_test::PrivateMunged& m = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(m.running()) << m.why();
    // The name given here becomes the payload of the credentials, which is why StandIn::machines()
    // is expected to hold "localhost".
    PeerCredential::configure(m.socket(), "localhost");
  }
};
::testing::Environment* const munge_environment =
    ::testing::AddGlobalTestEnvironment(new MungeEnvironment);

// Three transactions queued back to back arrive as 10, 20, 30. The peer is declared before the
// queue, so the queue goes first and closes its connection; the peer's join would otherwise wait
// for it.
TEST(MachineQueue, DeliversInOrderAndReleasesEachTransaction) {
  StandIn peer;
  ASSERT_TRUE(peer.start(0));
  TransActionCounter counter;
  StreamMachineQueue q("schedd queue", "127.0.0.1", peer.port(), &counter);
  Trace t[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(q.enqueue(new EchoOut(10 * (i + 1), t[i]), nullptr), 1);
  ASSERT_TRUE(q.drain(10000));
  EXPECT_EQ(peer.received(), (std::vector<int>{10, 20, 30}));
  ASSERT_FALSE(peer.machines().empty());
  for (const std::string& m : peer.machines()) EXPECT_EQ(m, "localhost");
  for (Trace& x : t) {
    EXPECT_EQ(x.acked, 1);
    EXPECT_EQ(x.enqueued, 1);
    EXPECT_EQ(x.dequeued, 1);
    EXPECT_EQ(x.purged, 0);
    EXPECT_TRUE(x.destroyed);
  }
  EXPECT_EQ(count(counter, TransActionCounter::TOTAL_OUT_TRANSACTIONS), 3);
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_OUT_TRANSACTIONS), 0);
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_CONNECTIONS), 0);
  // At least one: this test does not insist that a single connection carried all three.
  EXPECT_GE(count(counter, TransActionCounter::TOTAL_CONNECTIONS), 1);
}

// Transactions apart in time share one connection while it is kept open; one the peer has
// closed is replaced without a failed attempt; an idle one is closed after the keep time.
TEST(MachineQueue, AConnectionIsKeptOpenAcrossTransactionsForAWhile) {
  StandIn peer;
  ASSERT_TRUE(peer.start(0));
  TransActionCounter counter;
  StreamMachineQueue q("central manager queue", "127.0.0.1", peer.port(), &counter);
  // Far longer than the 10 second bound of the waits below, so the idle time cannot be what closes
  // the first connection.
  q.setKeepIdle(60000);
  Trace t[4];
  for (int i = 0; i < 2; ++i) {
    // Naming the same destination again (as each enqueue of a central manager's queue
    // does) keeps the connection.
    q.setDestination("127.0.0.1", peer.port());
    ASSERT_EQ(q.enqueue(new EchoOut(i, t[i]), nullptr), 1);
    ASSERT_TRUE(eventually([&] { return t[i].destroyed.load(); }, kBoundMs)) << i;
  }
  EXPECT_EQ(peer.machines().size(), 1u);
  EXPECT_EQ(count(counter, TransActionCounter::TOTAL_CONNECTIONS), 1);
  EXPECT_EQ(peer.ended(), 0);
  // The peer closes it (its idle time): the next transaction opens a new one at once.
  peer.closeCurrent();
  // The next transaction must not be queued before the peer has really let go, or it could still
  // travel over the first connection.
  ASSERT_TRUE(eventually([&] { return peer.ended() == 1; }, kBoundMs));
  ASSERT_EQ(q.enqueue(new EchoOut(2, t[2]), nullptr), 1);
  ASSERT_TRUE(eventually([&] { return t[2].destroyed.load(); }, kBoundMs));
  EXPECT_EQ(t[2].acked, 1);
  EXPECT_EQ(t[2].requeued, 0);
  EXPECT_EQ(peer.machines().size(), 2u);
  // Kept no longer than the keep time.
  q.setKeepIdle(50);
  // This one reuses the second connection, so the total stays at 2 while four values arrive; the
  // shorter keep time then closes it and ended() reaches 2.
  ASSERT_EQ(q.enqueue(new EchoOut(3, t[3]), nullptr), 1);
  EXPECT_TRUE(eventually([&] { return peer.ended() == 2; }, kBoundMs));
  EXPECT_EQ(peer.received(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_OUT_TRANSACTIONS), 0);
  EXPECT_EQ(count(counter, TransActionCounter::TOTAL_CONNECTIONS), 2);
}

// With a socket path that does not exist no credential can be made, so the one permitted attempt
// counts as a failed connection, the transaction is purged and the peer receives nothing.
TEST(MachineQueue, WithoutMungedNoConnectionIsOpened) {
  StandIn peer;
  ASSERT_TRUE(peer.start(0));
  vt_test::PrinterCapture log;
  PeerCredential::configure(vt_test::PrivateMunged::shared().file("no-such-socket"), "localhost");
  TransActionCounter counter;
  {
    StreamMachineQueue q("master queue", "127.0.0.1", peer.port(), &counter);
    q.setRetry(1, 0);
    Trace t;
    ASSERT_EQ(q.enqueue(new EchoOut(5, t), nullptr), 1);
    ASSERT_TRUE(eventually([&] { return t.destroyed.load(); }, kBoundMs));
    EXPECT_EQ(t.acked, 0);
    EXPECT_EQ(t.purged, 1);
  }
  // The settings are process-wide, so the working socket is put back for the tests that follow.
  // The queue is gone by now, and with it the thread that would read them.
  PeerCredential::configure(vt_test::PrivateMunged::shared().socket(), "localhost");
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_CONNECTIONS), 1);
  EXPECT_GE(log.count_containing("MUNGE: "), 1);
  EXPECT_TRUE(peer.received().empty());
}

// Starts with nobody listening and brings the peer up on the same port after two failed
// connections. The transaction is then delivered by a later attempt, and counts once as sent and
// not as failed, however many attempts it took.
TEST(MachineQueue, RetriesUntilThePeerComesUp) {
  int port = dead_port();
  ASSERT_GT(port, 0);
  TransActionCounter counter;
  StreamMachineQueue q("startd queue", "127.0.0.1", port, &counter);
  // 200 attempts with 20 ms between them leave about four seconds of pauses for the peer to
  // appear.
  q.setRetry(200, 20);
  Trace t;
  ASSERT_EQ(q.enqueue(new EchoOut(5, t), nullptr), 1);
  ASSERT_TRUE(eventually(
      [&] { return count(counter, TransActionCounter::FAILED_CONNECTIONS) >= 2; }, kBoundMs));
  StandIn peer;
  ASSERT_TRUE(peer.start(port));
  ASSERT_TRUE(eventually([&] { return t.destroyed.load(); }, kBoundMs));
  EXPECT_EQ(t.acked, 1);
  EXPECT_GE(t.requeued, 2);
  EXPECT_EQ(t.purged, 0);
  EXPECT_EQ(peer.received(), std::vector<int>{5});
  EXPECT_EQ(count(counter, TransActionCounter::TOTAL_OUT_TRANSACTIONS), 1);
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_OUT_TRANSACTIONS), 0);
}

// Covers both ways to run out of attempts: t uses up its three, while refused is dropped after its
// first because reInit returns 0.
TEST(MachineQueue, GivesUpAfterTheLastAttempt) {
  int port = dead_port();
  ASSERT_GT(port, 0);
  TransActionCounter counter;
  StreamMachineQueue q("master queue", "127.0.0.1", port, &counter);
  q.setRetry(3, 1);
  Trace t, refused;
  ASSERT_EQ(q.enqueue(new EchoOut(1, t), nullptr), 1);
  // reInit may end the retries sooner.
  ASSERT_EQ(q.enqueue(new EchoOut(2, refused, EchoOut::REFUSE_RETRY), nullptr), 1);
  ASSERT_TRUE(q.drain(10000));
  EXPECT_TRUE(t.destroyed);
  EXPECT_EQ(t.reinits, 2);   // after attempts 1 and 2; the third is the last
  EXPECT_EQ(t.requeued, 2);
  EXPECT_EQ(t.purged, 1);
  EXPECT_EQ(t.dequeued, 1);
  // It hears that it was given up, once, and was asked for each pause.
  EXPECT_EQ(t.dropped, 1);
  EXPECT_EQ(t.last_delay_attempt, 2);
  EXPECT_EQ(refused.dropped, 1);
  EXPECT_EQ(refused.reinits, 1);
  EXPECT_EQ(refused.purged, 1);
  EXPECT_TRUE(refused.destroyed);
  // Three failed connections for t and one for refused make 4, yet just two transactions failed.
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_CONNECTIONS), 4);
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_OUT_TRANSACTIONS), 2);
}

// An exception from do_command counts as a failed attempt and does not end the delivery thread:
// bad fails twice and is dropped, then good is delivered as the peer's only value.
TEST(MachineQueue, AFailingTransactionDoesNotStopTheOnesAfterIt) {
  StandIn peer;
  ASSERT_TRUE(peer.start(0));
  TransActionCounter counter;
  StreamMachineQueue q("schedd queue", "127.0.0.1", peer.port(), &counter);
  q.setRetry(2, 1);
  Trace bad, good;
  ASSERT_EQ(q.enqueue(new EchoOut(1, bad, EchoOut::THROW), nullptr), 1);
  ASSERT_EQ(q.enqueue(new EchoOut(8, good), nullptr), 1);
  ASSERT_TRUE(q.drain(10000));
  EXPECT_EQ(bad.purged, 1);
  EXPECT_TRUE(bad.destroyed);
  EXPECT_EQ(good.acked, 1);
  EXPECT_EQ(peer.received(), std::vector<int>{8});
  EXPECT_EQ(count(counter, TransActionCounter::FAILED_OUT_TRANSACTIONS), 1);
}

// Port 1 is never contacted, since the refusal comes first. The transaction still hears dequeued
// before it is destroyed, but start is not called.
TEST(MachineQueue, StoppedQueueRefusesAndReleasesAtOnce) {
  TransActionCounter counter;
  StreamMachineQueue q("schedd queue", "127.0.0.1", 1, &counter);
  q.stop();
  Trace t;
  EXPECT_EQ(q.enqueue(new EchoOut(1, t), nullptr), 0);
  EXPECT_TRUE(t.destroyed);   // before enqueue returned
  EXPECT_EQ(t.dequeued, 1);
  EXPECT_EQ(t.starts, 0);
}

TEST(MachineQueue, StopDropsWaitingTransactions) {
  int port = dead_port();
  ASSERT_GT(port, 0);
  TransActionCounter counter;
  Trace t[3];
  {
    StreamMachineQueue q("schedd queue", "127.0.0.1", port, &counter);
    // A million attempts 10 ms apart would take hours, so the retries cannot run out here and the
    // queue's destructor at the end of the block has to end them.
    q.setRetry(1000000, 10);
    for (Trace& x : t) ASSERT_EQ(q.enqueue(new EchoOut(1, x), nullptr), 1);
    // One requeue shows that the first transaction is between attempts, so the stop meets both a
    // retrying transaction and waiting ones; each is purged once.
    ASSERT_TRUE(eventually([&] { return t[0].requeued.load() >= 1; }, kBoundMs));
  }
  for (Trace& x : t) {
    EXPECT_TRUE(x.destroyed);
    EXPECT_EQ(x.purged, 1);
    EXPECT_EQ(x.acked, 0);
  }
}

// Needs no lock on the shared vector: the delivery thread alone appends, and the test reads it
// after drain.
class LocalWork : public OutboundTransAction {
 public:
  LocalWork(int v, std::vector<int>& out) : OutboundTransAction(12, VT_STREAM_SOCKET), _v(v), _out(out) {}
  void set_thread_control() override {}
  void do_command() override {
    // Succeeds only without a stream, which proves that the local queue opened none.
    _status = _stream == nullptr;
    _out.push_back(_v);
  }

 private:
  int _v;
  std::vector<int>& _out;
};

TEST(MachineQueue, LocalQueueRunsInThisProcessInOrder) {
  std::vector<int> ran;
  TransActionCounter counter;
  LocalMachineQueue q("local queue", &counter);
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(q.enqueue(new LocalWork(i, ran), nullptr), 1);
  ASSERT_TRUE(q.drain(10000));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(count(counter, TransActionCounter::TOTAL_OUT_TRANSACTIONS), 4);
  EXPECT_EQ(count(counter, TransActionCounter::TOTAL_CONNECTIONS), 0);
}

}  // namespace
