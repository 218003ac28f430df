// MetaCmd (172) on its own: the receiver's acknowledgement (who is believed, the version
// rules), the direction and sender checks, what each class does at its handler (the step's
// arrival and scheduling states and received queue, the synchronisation), and the sender's
// acknowledgement check, version rule and retry limit.
#include "cm/multicluster/MetaTransaction.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterLinks.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/PeerIdentity.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Each cluster's central manager host is the first of its inbound hosts; an outbound host
// is a schedd's, not the central manager's.
const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n"
    "  outbound_hosts = 127.0.0.12\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.3\n"
    "  outbound_hosts = 127.0.0.13\n}\n"
    "multicluster north {\n  inbound_hosts = 127.0.0.4\n}\n";

class Counter : public ClusterLinks::Work {
 public:
  void markUp(VtMCluster* c) override {
    std::lock_guard<std::mutex> g(m);
    ups.push_back(c->name().c_str());
  }
  void markDown(VtMCluster* c) override {
    std::lock_guard<std::mutex> g(m);
    downs.push_back(c->name().c_str());
  }
  std::vector<std::string> up() {
    std::lock_guard<std::mutex> g(m);
    return ups;
  }
  std::vector<std::string> down() {
    std::lock_guard<std::mutex> g(m);
    return downs;
  }
  std::mutex m;
  std::vector<std::string> ups, downs;
};

template <class T>
T* with(T* m, const char* step) {
  m->_step_id = step;
  return m;
}

// Who sends: the machine the credential speaks for, its source and roles.
struct Peer {
  const char* machine;
  bool munge = true;
  uint32_t roles = ROLE_REMOTE_CLUSTER;
};
const Peer kEastCM{"127.0.0.2"};
const Peer kWestCM{"127.0.0.3"};
const Peer kMainCM{"127.0.0.1"};

// What the receiver did with one transaction.
constexpr int kMarker = 4242;
struct Outcome {
  int ack = 99;              // 99: none read
  bool extra_record = false; // an empty record followed the acknowledgement
  int status = -1;
  int handled = 0;
  int dropped = 0;
};

class MetaInboundTest : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS | D_NEGOTIATE);
    registerMetaCreators();
    ClusterLinks::instance().setWork(&counter);
  }
  void TearDown() override {
    finish();
    EXPECT_TRUE(ClusterLinks::instance().drain(10000));
    ClusterLinks::instance().setWork(nullptr);
  }
  // This central manager is cluster `self`.
  void start(const char* self, bool scale_across = true, int delay = 60, int timeout = 600) {
    vt_test::install_config(mc_test::cluster_config(self, kStanzas, timeout, delay, scale_across));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    // Files the cluster records from the stanzas.
    if (VtMCluster* own = VtConfig::this_cluster->getMCluster()) own->rel_ref("test");
    configuration_lock().v();
    take_clusters({"main", "east", "west", "north"}, self);
    if (HasFatalFailure()) return;
    ClusterSync::instance().reset();
  }
  void finish() {
    end_steps();
    ClusterSync::instance().reset();
    end_model({"main", "east", "west", "north"});
  }
  void set_state(ScaleAcrossClusterStates& st, cmStep* s, const char* n, ArrivalState a) {
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    st.state(clusters[n], a);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
  }
  ArrivalState state_of(ScaleAcrossClusterStates& st, cmStep* s, const char* n) {
    vt_lock_read("test", s->_scale_across_lock, "_scale_across_lock");
    ArrivalState a = st.state(clusters[n]);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    return a;
  }
  // The messages sent by `from` over a socket pair at the peer's version, run through the
  // inbound transaction as the listener would.
  Outcome receive(const std::vector<MetaData*>& messages, const Peer& from, int version = VT_PROTOCOL_VERSION) {
    Outcome o;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return o;
    {
      VtStream out(fds[0], false);
      out.encode();
      TransActionHeader h;
      h.route_word = MetaOutboundTransaction::CODE;
      h.version = version;
      h.route(out);
      ContextList<MetaData> list(0, 0, true);
      for (MetaData* m : messages) {
        ContextList<MetaData>::cursor_t cur = nullptr;
        list.insert_last(m, cur);
      }
      list.routeFastPath(out);
      out.endofrecord(1);
    }
    {
      VtStream in(fds[1], true);
      in.decode();
      TransActionHeader h;
      EXPECT_TRUE(in.skiprecord() && h.route(in));
      in.set_peer_version(h.version);
      PeerIdentity peer;
      struct sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7f000001);
      peer.setStreamPeer(reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (from.munge) peer.setCredential(PeerCredential::Identity{0, 0, from.machine});
      peer.roles = from.roles;
      auto* tx = new MetaInboundTransaction(in, nullptr);
      tx->get_ref("test");
      tx->set_listener_arg(&peer);
      tx->do_command();
      o.status = tx->status();
      o.handled = tx->handled();
      o.dropped = tx->dropped();
      tx->rel_ref("test");
      // A marker record after whatever the transaction wrote.
      in.encode();
      int marker = kMarker;
      in.route(marker);
      in.endofrecord(1);
    }
    VtStream back(fds[0], true);
    back.decode();
    int ack = 0;
    if (back.skiprecord() && back.route(ack)) o.ack = ack;
    int marker = 0;
    o.extra_record = !(back.skiprecord() && back.route(marker) && marker == kMarker);
    return o;
  }

  Counter counter;
};

// ---- the acknowledgement

// Who is believed, and the version rules: 0 for another cluster's central manager proven by
// its credential on its central manager host, -1 (messages dropped unhandled) for anyone
// else and at a cluster without scale-across; a peer below 181 gets one more, empty record
// after an accepted acknowledgement.
TEST_F(MetaInboundTest, OnlyAProvenCentralManagerOfAnotherClusterIsAcknowledged) {
  struct Row {
    const char* what;
    bool scale_across;
    Peer from;
    int version;
    int ack;
    bool extra;
    const char* line;
  };
  const char* unlocated = "ERROR - can not locate cluster with CM machine";
  const Row rows[] = {
      {"main's central manager", true, kMainCM, VT_PROTOCOL_VERSION, 0, false, nullptr},
      {"main's central manager at 181", true, kMainCM, 181, 0, false, nullptr},
      {"main's central manager at 180", true, kMainCM, 180, 0, true, nullptr},
      {"east's schedd host", true, {"127.0.0.12"}, VT_PROTOCOL_VERSION, -1, false, unlocated},
      {"a host no stanza names", true, {"127.0.0.9"}, VT_PROTOCOL_VERSION, -1, false, unlocated},
      {"main's host without a credential", true, {"127.0.0.1", false}, VT_PROTOCOL_VERSION, -1, false, unlocated},
      {"main's host without the role", true, {"127.0.0.1", true, ROLE_SCHEDD}, VT_PROTOCOL_VERSION, -1, false,
       unlocated},
      {"refused at 180", true, {"127.0.0.9"}, 180, -1, false, unlocated},
      {"no scale-across here", false, kMainCM, VT_PROTOCOL_VERSION, -1, false,
       "ERROR - Non-scale-across cluster does not accept MetaTransactions."},
  };
  for (const Row& r : rows) {
    start("west", r.scale_across);
    clear();
    // The main cluster's order synchronises west once it is accepted, never before.
    Outcome o = receive({MetaOrderSynchronize::createNew()}, r.from, r.version);
    EXPECT_EQ(o.ack, r.ack) << r.what;
    EXPECT_EQ(o.extra_record, r.extra) << r.what;
    EXPECT_EQ(o.status, r.ack == 0 ? 1 : 0) << r.what;
    EXPECT_EQ(o.handled, r.ack == 0 ? 1 : 0) << r.what;
    EXPECT_EQ(ClusterSync::instance().synchronized(), r.ack == 0) << r.what;
    if (r.line) EXPECT_EQ(logged(r.line), 1) << r.what;
    finish();
  }
}

// A record whose list cannot be read is not answered at all.
TEST_F(MetaInboundTest, AListThatDoesNotReadIsNotAnswered) {
  start("main");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    VtStream out(fds[0], false);
    out.encode();
    TransActionHeader h;
    h.route_word = 172;
    h.version = VT_PROTOCOL_VERSION;
    h.route(out);
    int junk[] = {0, 0, 1};   // a list header, and the record ends before its first member
    for (int& v : junk) out.route(v);
    out.endofrecord(1);
  }
  {
    VtStream in(fds[1], true);
    in.decode();
    TransActionHeader h;
    ASSERT_TRUE(in.skiprecord() && h.route(in));
    PeerIdentity peer;
    peer.setCredential(PeerCredential::Identity{0, 0, kEastCM.machine});
    peer.roles = ROLE_REMOTE_CLUSTER;
    auto* tx = new MetaInboundTransaction(in, nullptr);
    tx->get_ref("test");
    tx->set_listener_arg(&peer);
    tx->do_command();
    EXPECT_EQ(tx->status(), 0);
    tx->rel_ref("test");
  }
  VtStream back(fds[0], true);
  back.decode();
  int ack = 0;
  EXPECT_FALSE(back.skiprecord() && back.route(ack));
  EXPECT_EQ(logged("unable to receive the MetaData ContextList"), 1);
}

// A transaction from a cluster that is not marked up starts its up work first.
TEST_F(MetaInboundTest, ASenderNotMarkedUpIsMarkedUp) {
  start("main");
  clusters["east"]->clear_flag(CLUSTER_UP);
  Outcome o = receive({MetaResponseSynchronize::createNew()}, kEastCM);
  EXPECT_EQ(o.ack, 0);
  ASSERT_TRUE(ClusterLinks::instance().drain(10000));
  EXPECT_EQ(counter.up(), std::vector<std::string>{"east"});
  receive({MetaResponseSynchronize::createNew()}, kWestCM);   // west is up: nothing
  ASSERT_TRUE(ClusterLinks::instance().drain(10000));
  EXPECT_EQ(counter.up(), std::vector<std::string>{"east"});
}

// ---- the direction and sender checks

// The main cluster takes no order, a local cluster no response, and a local cluster takes
// orders only from the main cluster; a scheduling message at top level reaches no handler.
// The other messages of the same transaction are still handled.
TEST_F(MetaInboundTest, DirectionAndSenderChecks) {
  struct Row {
    const char* what;
    const char* self;
    Peer from;
    std::function<MetaData*()> make;
    bool handled;
    const char* line;
  };
  const Row rows[] = {
      {"order at main", "main", kEastCM, [] { return MetaOrderSynchronize::createNew(); }, false,
       "ERROR - MAIN does not accept MetaOrders."},
      {"unsynchronise at main", "main", kEastCM, [] { return MetaOrderUnSynchronize::createNew(); }, false,
       "ERROR - MAIN does not accept MetaOrders."},
      {"response at a local", "east", kMainCM, [] { return MetaResponseSynchronize::createNew(); }, false,
       "ERROR - LOCAL does not accept MetaResponses."},
      {"arrival at a local", "east", kMainCM, [] { return with(MetaResponseStepArrived::createNew(), "a.1.0"); },
       false, "ERROR - LOCAL does not accept MetaResponses."},
      {"order from another local", "east", kWestCM, [] { return MetaOrderSynchronize::createNew(); }, false,
       "MetaOrderSynchronize from cluster west, which is not the main cluster, dropped."},
      {"order from the main cluster", "east", kMainCM, [] { return MetaOrderSynchronize::createNew(); }, true,
       "SA: synchronization requested on [dispatch cycle]"},
      {"scheduling order at top level", "east", kMainCM,
       [] { return with(MetaOrderScheduleMaxSubStep::createNew(), "a.1.0"); }, false,
       "SA: receive unkown MetaInboundTransaction"},
      {"bare MetaData", "east", kMainCM, [] { return MetaData::createNew(); }, false,
       "SA: receive unkown MetaInboundTransaction"},
      {"bare MetaResponse at main", "main", kEastCM, [] { return MetaResponse::createNew(); }, false,
       "SA: receive unkown MetaInboundTransaction"},
  };
  for (const Row& r : rows) {
    start(r.self);
    // Each message beside one that is always handled: an order from main at a local
    // (unsynchronise), a listed cluster's synchronise response at main.
    MetaData* other = nullptr;
    if (std::string(r.self) == "main") {
      vt_lock_write("test", ClusterSync::instance().lock(), "_scale_across_lock");
      ClusterSync::instance().cycleStates().state(
          clusters[std::string(r.from.machine) == kEastCM.machine ? "east" : "west"], SENT);
      vt_unlock("test", ClusterSync::instance().lock(), "_scale_across_lock");
      other = MetaResponseSynchronize::createNew();
    } else if (std::string(r.from.machine) == kMainCM.machine) {
      other = MetaOrderUnSynchronize::createNew();
    }
    clear();
    std::vector<MetaData*> list{r.make()};
    if (other) list.push_back(other);
    Outcome o = receive(list, r.from);
    EXPECT_EQ(o.ack, 0) << r.what;
    EXPECT_EQ(o.handled, (r.handled ? 1 : 0) + (other ? 1 : 0)) << r.what;
    EXPECT_EQ(o.dropped, r.handled ? 0 : 1) << r.what;
    EXPECT_EQ(logged(r.line), 1) << r.what;
    finish();
  }
}

// ---- the handlers

// An arrival report from a cluster the step was sent to makes it RECEIVED and wakes the
// negotiation thread, also with a cycle delay of 0; from a cluster the step was not sent
// to, or for a step that is not there, it changes nothing.
TEST_F(MetaInboundTest, AnArrivalReportPostsOnlyAClusterTheStepWasSentTo) {
  for (int delay : {60, 0}) {
    start("main", true, delay);
    cmStep* s = make_step("m1.1");
    ScaleAcrossClusterStates& st = s->getScaleAcross().arrivalStates();
    set_state(st, s, "east", SENT);
    c->negotiator_cycle_event.reset();
    clear();
    Outcome o = receive({with(MetaResponseStepArrived::createNew(), "m1.1.0")}, kWestCM);
    EXPECT_EQ(o.dropped, 1) << delay;
    EXPECT_EQ(logged("MetaResponseStepArrived for step m1.1.0 from cluster west, to which the step was not sent, "
                     "dropped."),
              1);
    EXPECT_EQ(state_of(st, s, "west"), NOT_FOUND);
    EXPECT_FALSE(c->negotiator_cycle_event.posted()) << delay;
    o = receive({with(MetaResponseStepArrived::createNew(), "m9.1.0")}, kEastCM);
    EXPECT_EQ(o.dropped, 1);
    EXPECT_EQ(logged("SA: receive MetaResponseStepArrived for non-existing step m9.1.0 from east"), 1);
    EXPECT_FALSE(c->negotiator_cycle_event.posted()) << delay;
    o = receive({with(MetaResponseStepArrived::createNew(), "m1.1.0")}, kEastCM);
    EXPECT_EQ(o.handled, 1) << delay;
    EXPECT_EQ(state_of(st, s, "east"), RECEIVED);
    EXPECT_TRUE(c->negotiator_cycle_event.posted()) << delay;
    finish();
  }
}

// The scheduling checks of both wrappers against the receiver's synchronisation, then the
// inner message queued on the step with its sender and the step's scheduling states posted.
TEST_F(MetaInboundTest, SchedulingWrappersNeedTheStepTheClusterIsSynchronisedOn) {
  struct Row {
    const char* what;
    bool synchronized;
    const char* on;      // the synchronisation's step ("": the dispatch cycle)
    const char* step;    // the wrapper's
    const char* line;    // nullptr: queued
  };
  const Row rows[] = {
      {"on the step", true, "s1.1.0", "s1.1.0", nullptr},
      {"no step id", true, "s1.1.0", "", "ERROR - receive ForScheduling request but no step id received."},
      {"not synchronised", false, "", "s1.1.0", "for step s1.1.0 but not synchronized. Request ignored."},
      {"on the dispatch cycle", true, "", "s1.1.0", "for step s1.1.0 but synchronized on [dispatch cycle]."},
      {"another step", true, "s2.1.0", "s1.1.0",
       "for step s1.1.0 but synchronized on different step s2.1.0. Request ignored."},
  };
  for (const Row& r : rows) {
    start("east");
    cmStep* s = make_step("s1.1");
    make_step("s2.1");
    if (r.synchronized) {
      receive({MetaOrderSynchronize::createNew()}, kMainCM);
      if (*r.on) receive({with(MetaOrderSynchronize::createNew(), r.on)}, kMainCM);
    }
    // A step's timer is started by its synchronise order; the post shows in the event.
    s->getScaleAcross().event().reset();
    clear();
    auto* w = with(MetaOrderForScheduling::createNew(), r.step);
    auto* inner = MetaOrderScheduleMaxSubStep::createNew();
    inner->_proposed_start_time_deltas.insert(30);
    w->setMetaData(inner);
    Outcome o = receive({w}, kMainCM);
    ScaleAcrossStepData& d = s->getScaleAcross();
    Context* got = d.popMetaData(d.schedulingStates());
    if (!r.line) {
      EXPECT_EQ(o.handled, 1) << r.what;
      ASSERT_NE(got, nullptr) << r.what;
      auto* m = dynamic_cast<MetaOrderScheduleMaxSubStep*>(got);
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->senderCluster(), clusters["main"]);
      ASSERT_EQ(m->_proposed_start_time_deltas.size(), 1);
      EXPECT_EQ(m->_proposed_start_time_deltas[0], 30);
      EXPECT_TRUE(d.event().posted()) << r.what;
    } else {
      EXPECT_EQ(o.dropped, 1) << r.what;
      EXPECT_EQ(got, nullptr) << r.what;
      EXPECT_FALSE(d.event().posted()) << r.what;
      EXPECT_EQ(logged(r.line), 1) << r.what;
    }
    if (got) got->rel_ref("test");
    finish();
  }
}

// At the main cluster a scheduling response is queued, and its cluster marked answered,
// only from a cluster the step's scheduling sent to.
TEST_F(MetaInboundTest, ASchedulingResponseCountsOnlyFromAClusterAsked) {
  start("main", true, 60, 2);
  cmStep* s = make_step("m1.1");
  ScaleAcrossStepData& d = s->getScaleAcross();
  set_state(d.schedulingStates(), s, "east", SENT);
  ClusterSync& sync = ClusterSync::instance();
  auto wrap = [] {
    auto* w = with(MetaResponseForScheduling::createNew(), "m1.1.0");
    w->setMetaData(MetaResponseSchedulingAid::createNew());
    return w;
  };
  // Not synchronised on the step yet: refused whoever sends.
  Outcome o = receive({wrap()}, kEastCM);
  EXPECT_EQ(o.dropped, 1);
  EXPECT_EQ(logged("for step m1.1.0 but not synchronized"), 1);
  // The pass synchronises on the step (east answered the dispatch cycle; the order goes
  // nowhere here and its answer times out after T/2).
  sync.beginPass({clusters["east"]});
  vt_lock_write("test", sync.lock(), "_scale_across_lock");
  sync.cycleStates().state(clusters["east"], RECEIVED);
  vt_unlock("test", sync.lock(), "_scale_across_lock");
  sync.synchronizeWithLocalClusters(s);
  ASSERT_TRUE(sync.synchronized());
  ASSERT_EQ(std::string(sync.syncStep().c_str()), "m1.1.0");
  o = receive({wrap()}, kWestCM);
  EXPECT_EQ(o.dropped, 1);
  EXPECT_EQ(logged("MetaResponseForScheduling for step m1.1.0 from cluster west, which the step's scheduling did "
                   "not ask, dropped."),
            1);
  EXPECT_EQ(d.queuedMetaData(d.schedulingStates()), 0);
  o = receive({wrap()}, kEastCM);
  EXPECT_EQ(o.handled, 1);
  EXPECT_EQ(state_of(d.schedulingStates(), s, "east"), RECEIVED);
  Context* got = d.popMetaData(d.schedulingStates());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(static_cast<MetaData*>(got)->senderCluster(), clusters["east"]);
  got->rel_ref("test");
}

// A synchronise response counts only from a cluster this pass synchronises.
TEST_F(MetaInboundTest, ASynchroniseResponseCountsOnlyFromAListedCluster) {
  start("main");
  ClusterSync& sync = ClusterSync::instance();
  sync.beginPass({clusters["east"]});
  vt_lock_write("test", sync.lock(), "_scale_across_lock");
  sync.cycleStates().state(clusters["east"], SENT);
  vt_unlock("test", sync.lock(), "_scale_across_lock");
  Outcome o = receive({MetaResponseSynchronize::createNew()}, kWestCM);
  EXPECT_EQ(o.dropped, 1);
  EXPECT_EQ(sync.cycleState(clusters["west"]), NOT_FOUND);
  o = receive({MetaResponseSynchronize::createNew()}, kEastCM);
  EXPECT_EQ(o.handled, 1);
  EXPECT_EQ(sync.cycleState(clusters["east"]), RECEIVED);
}

// ---- the sender

// One outbound transaction over a socket pair at the peer's version; the peer reads the
// record and answers (may write nothing). The transaction's status.
// The int of the record that follows, read on the sender's stream afterwards, goes to next
// (0 when none reads).
int exchange(MetaOutboundTransaction* tx, int version, const std::function<void(VtStream&)>& answer,
             int* members = nullptr, int* next = nullptr) {
  return mc_test::exchange(
      tx,
      [&](VtStream& in) {
        ContextList<MetaData> got(0, 0, true);
        if (got.routeFastPath(in) && members) *members = got.count();
      },
      answer, [&](VtStream& out) { out.set_peer_version(version); },
      [&](VtStream& out) {
        int v = 0;
        out.decode();
        if (next) *next = out.skiprecord() && out.route(v) ? v : 0;
      });
}

// The acknowledgement: -1 fails only a transaction with the check set; a peer at 180 ends
// one more, empty record, which the sender reads (so the record after it, a marker here,
// is the next one read); no answer fails.
TEST(MetaOutbound, AcknowledgementAndVersionRules) {
  registerMetaCreators();
  vt_test::PrinterCapture cap;
  if (cap.printer()) cap.printer()->add_flags(D_SCALE_ACROSS);
  struct Row {
    const char* what;
    int version;
    bool check;
    int ack;       // 99: no answer
    bool extra;    // the peer ends one more, empty record
    int status;
  } rows[] = {
      {"taken", VT_PROTOCOL_VERSION, false, 0, false, 1},
      {"refused, no check", VT_PROTOCOL_VERSION, false, -1, false, 1},
      {"refused, check", VT_PROTOCOL_VERSION, true, -1, false, 0},
      {"taken, check", 181, true, 0, false, 1},
      {"180 with its empty record", 180, false, 0, true, 1},
      {"180 refusing, check not applied", 180, true, -1, true, 1},
      {"no answer", VT_PROTOCOL_VERSION, false, 99, false, 0},
  };
  for (const auto& r : rows) {
    auto* tx = new MetaOutboundTransaction();
    tx->setAckCheck(r.check);
    auto* arrived = with(MetaResponseStepArrived::createNew(), "m1.1.0");
    arrived->get_ref("test");
    tx->append(arrived);
    arrived->rel_ref("test");
    tx->append(MetaResponseSynchronize::createNew());
    int members = 0, next = 0;
    EXPECT_EQ(exchange(tx, r.version,
                       [&](VtStream& s) {
                         if (r.ack == 99) return;
                         int a = r.ack;
                         s.route(a);
                         s.endofrecord(1);
                         if (r.extra) s.endofrecord(1);
                         int marker = kMarker;
                         s.route(marker);
                         s.endofrecord(1);
                       },
                       &members, &next),
              r.status)
        << r.what;
    EXPECT_EQ(members, 2) << r.what;
    if (r.status) EXPECT_EQ(next, kMarker) << r.what;
  }
  EXPECT_EQ(cap.count_containing("SA: Receiving cluster was unable to accept the transaction."), 1);
}

// A stand-in central manager on the loopback that takes each connection's credential and
// closes it: every delivery attempt fails.
class Refuser {
 public:
  bool start() {
    string err;
    sock_ = Socket::listenInet(0, err, "127.0.0.2");
    if (!sock_) return false;
    thread_ = std::thread([this] {
      for (;;) {
        PeerCredential::Identity who;
        int fd = vt_test::accept_peer(*sock_, who);
        if (fd == -1) return;
        if (fd >= 0) ::close(fd);
        std::lock_guard<std::mutex> g(m_);
        ++attempts_;
        cv_.notify_all();
      }
    });
    return true;
  }
  ~Refuser() {
    if (!sock_) return;
    sock_->close();
    thread_.join();
    delete sock_;
  }
  int port() const { return sock_->localPort(); }
  bool waitAttempts(int n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return attempts_ >= n; });
  }
  int attempts() {
    std::lock_guard<std::mutex> g(m_);
    return attempts_;
  }

 private:
  Socket* sock_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  int attempts_ = 0;
};

// A transaction that cannot be delivered is tried four times; then its target is marked
// down, once.
TEST_F(MetaInboundTest, FourFailedAttemptsMarkTheTargetDown) {
  vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
  ASSERT_TRUE(munged.running());
  PeerCredential::configure(munged.socket(), "127.0.0.1");
  start("main");
  Refuser east;
  ASSERT_TRUE(east.start());
  VtMCluster::setCentralManagerPort(east.port());
  auto* tx = new MetaOutboundTransaction();
  tx->get_ref("test");
  tx->append(MetaOrderSynchronize::createNew());
  ASSERT_EQ(tx->queueCM(clusters["east"]), 1);
  ASSERT_TRUE(east.waitAttempts(4, 60000));
  ASSERT_TRUE(vt_test::eventually([&] { return counter.down().size() == 1; }, 30000));
  ASSERT_TRUE(ClusterLinks::instance().drain(10000));
  EXPECT_EQ(counter.down(), std::vector<std::string>{"east"});
  EXPECT_EQ(east.attempts(), 4);
  EXPECT_EQ(tx->retryCount(), 4);
  EXPECT_EQ(logged("Could not send MetaOutboundTransaction to CM on 127.0.0.2."), 1);
  tx->rel_ref("test");
  clusters["east"]->stopCMQueue();
  VtMCluster::setCentralManagerPort(0);
}

// queueMainCM sends to the cluster marked main; with none configured it sends nothing.
TEST_F(MetaInboundTest, QueueMainCMTakesTheMainCluster) {
  start("east");
  VtMCluster::setCentralManagerPort(0);
  auto* tx = new MetaOutboundTransaction();
  tx->get_ref("test");
  // No central manager port is known: the main cluster's record refuses it, but it was
  // the one asked.
  EXPECT_EQ(tx->queueMainCM(), 0);
  EXPECT_EQ(tx->target(), clusters["main"]);
  tx->rel_ref("test");
  finish();
  vt_test::install_config(std::string("CLUSTER_NAME = east\nSCALE_ACROSS_SCHEDULING = true\n") +
                          "multicluster east {\n  allow_scale_across_jobs = true\n}\n"
                          "multicluster west {\n  allow_scale_across_jobs = true\n}\n");
  c = std::make_unique<cmDispatch>();
  configuration_lock().p();
  vt_test::configure_dispatch(c.get());
  configuration_lock().v();
  tx = new MetaOutboundTransaction();
  tx->get_ref("test");
  clear();
  EXPECT_EQ(tx->queueMainCM(), 0);
  EXPECT_EQ(tx->target(), nullptr);
  EXPECT_EQ(logged("no main cluster is configured; the MetaCmd transaction is not sent."), 1);
  tx->rel_ref("test");
}

}  // namespace
