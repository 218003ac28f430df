// The dispatch-cycle synchronisation: the main cluster's synchronise and unsynchronise
// orders to stand-in central managers of its local clusters (which answers, which times out,
// which order each gets), and a local cluster's side: the orders and their state, the owed
// response, the wait for the next order, and the steps its pass deals with first.
#include "cm/multicluster/ClusterSync.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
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
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "process/VtNetProcess.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.3\n}\n";

using mc_test::DownHook;

// Stand-in central managers on every loopback address at one port: each MetaCmd record
// (credential checked) is read, acknowledged 0 and kept as "<address> <class> <step id>";
// then onRecord runs with the address the connection came to.
class StandInCMs {
 public:
  bool start() {
    return peer_.start(nullptr, [this](int fd) { serve(fd); });
  }
  int port() const { return peer_.port(); }
  std::vector<std::string> records() {
    std::lock_guard<std::mutex> g(m_);
    return records_;
  }
  std::function<void(const std::string&)> onRecord;

 private:
  void serve(int fd) {
    {
      struct sockaddr_in local {};
      socklen_t len = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      const std::string to = text;
      VtStream in(fd, true);
      for (;;) {
        in.decode();
        TransActionHeader h;
        if (!in.skiprecord() || !h.route(in)) break;
        ContextList<MetaData> got(0, 0, true);
        if (!got.routeFastPath(in)) break;
        {
          std::lock_guard<std::mutex> g(m_);
          ContextList<MetaData>::cursor_t cur = nullptr;
          while (cur != got.list().tail) {
            MetaData* m = got.list().next(cur);
            records_.push_back(to + " " + m->type_name() + " " + m->_step_id.c_str());
          }
        }
        in.encode();
        int ack = 0;
        if (!in.route(ack) || !in.endofrecord(1)) break;
        if (onRecord) onRecord(to);
      }
    }
  }
  std::mutex m_;
  std::vector<std::string> records_;
  mc_test::LoopbackPeer peer_;
};

// What a local pass supplies, recorded.
class FakePass : public ClusterSync::LocalPass {
 public:
  cmStep* idleScaleAcrossStep(const string& id) override {
    for (cmStep* s : idle)
      if (s->id() == id) {
        s->get_ref("FakePass");
        return s;
      }
    return nullptr;
  }
  bool hasTopDog(cmStep* s) override { return top_dogs.count(s->id().c_str()) != 0; }
  bool removeTopDogConsumer(cmStep* s) override {
    removed.push_back(s->id().c_str());
    return top_dogs[s->id().c_str()];
  }
  void setPersistentTopDogFudge(cmStep* s, int seconds) override {
    fudged.push_back(std::string(s->id().c_str()) + "=" + std::to_string(seconds));
  }
  void decideStep(cmStep* s, int&, time_t&, cmReservation*) override {
    decided.push_back(s->id().c_str());
    if (onDecide) onDecide(s);
  }
  void walkStep(cmStep* s) override {
    walked.push_back(s->id().c_str());
    if (onWalk) onWalk(s);
  }
  std::vector<cmStep*> idle;
  std::map<std::string, bool> top_dogs;   // a listed TopDog or not
  std::vector<std::string> removed, fudged, decided, walked;
  std::function<void(cmStep*)> onDecide, onWalk;
};

class ClusterSyncTest : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS | D_NEGOTIATE);
    registerMetaCreators();
    hook = std::make_unique<DownHook>();
  }
  void TearDown() override {
    finish();
    hook.reset();
    VtMCluster::setCentralManagerPort(0);
  }
  void start(const char* self, int timeout, int delay = 60) {
    vt_test::install_config(mc_test::cluster_config(self, kStanzas, timeout, delay));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    if (VtMCluster* own = VtConfig::this_cluster->getMCluster()) own->rel_ref("test");
    configuration_lock().v();
    take_clusters({"main", "east", "west"}, self);
    if (HasFatalFailure()) return;
    ClusterSync::instance().reset();
  }
  bool munge() {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    if (!munged.running()) return false;
    PeerCredential::configure(munged.socket(), "127.0.0.1");
    return true;
  }
  void finish() {
    for (auto& e : clusters) e.second->stopCMQueue();
    end_steps();
    ClusterSync::instance().reset();
    end_model({"main", "east", "west"});
  }
  void order(const char* step) {
    MetaOrderSynchronize* o = MetaOrderSynchronize::createNew();
    o->get_ref("test");
    o->_step_id = step;
    ClusterSync::instance().orderSynchronize(o, clusters["main"]);
    o->rel_ref("test");
  }
  void unorder() {
    MetaOrderUnSynchronize* o = MetaOrderUnSynchronize::createNew();
    o->get_ref("test");
    ClusterSync::instance().orderUnSynchronize(o, clusters["main"]);
    o->rel_ref("test");
  }
  std::string on() { return ClusterSync::instance().syncStep().c_str(); }
  bool stepTimer(cmStep* s) { return s->getScaleAcross().schedulingStates().timerRunning(); }

  std::unique_ptr<DownHook> hook;
};

// ---- main cluster

// A pass with no cluster to synchronise says so and stays unsynchronised.
TEST_F(ClusterSyncTest, NothingToSynchroniseLeavesThePassUnsynchronised) {
  start("main", 4);
  ClusterSync& sync = ClusterSync::instance();
  sync.beginPass({});
  sync.synchronizeWithLocalClusters(nullptr);
  EXPECT_FALSE(sync.synchronized());
  EXPECT_EQ(logged("SA: No synchronization required in this dispatch cycle"), 1);
  // A listed cluster that is down is no target either.
  clusters["east"]->clear_flag(CLUSTER_UP);
  sync.beginPass({clusters["east"]});
  sync.synchronizeWithLocalClusters(nullptr);
  EXPECT_FALSE(sync.synchronized());
  EXPECT_EQ(logged("SA: No synchronization required in this dispatch cycle"), 2);
}

// Of two local clusters one answers: after T/2 the other is TIMEOUT (and marked down), and
// only the one that answered is synchronised on the steps, each on the step when the step
// has arrived there, else on the dispatch cycle, and unsynchronised at the end.
TEST_F(ClusterSyncTest, OnlyTheClusterThatAnsweredFollowsThePass) {
  ASSERT_TRUE(munge());
  start("main", 2);
  StandInCMs cms;
  ASSERT_TRUE(cms.start());
  VtMCluster::setCentralManagerPort(cms.port());
  ClusterSync& sync = ClusterSync::instance();
  cms.onRecord = [&](const std::string& to) {
    if (to == "127.0.0.2") sync.responseSynchronize(clusters["east"]);
  };
  cmStep* here = make_step("m1.1", 1);
  cmStep* elsewhere = make_step("m1.2", 2);
  vt_lock_write("test", here->_scale_across_lock, "_scale_across_lock");
  here->getScaleAcross().arrivalStates().state(clusters["east"], RECEIVED);
  vt_unlock("test", here->_scale_across_lock, "_scale_across_lock");

  const time_t before = time(nullptr);
  sync.beginPass({clusters["east"], clusters["west"]});
  sync.synchronizeWithLocalClusters(nullptr);
  EXPECT_TRUE(sync.synchronized());
  EXPECT_GE(sync.tNow(), before);
  EXPECT_EQ(sync.cycleState(clusters["east"]), RECEIVED);
  EXPECT_EQ(sync.cycleState(clusters["west"]), TIMEOUT);
  EXPECT_EQ(hook->marked(), std::vector<std::string>{"west"});
  EXPECT_EQ(logged("SA: Synchronize: timeout waiting for synchronize responses"), 1);
  EXPECT_EQ(logged("SA: Timer started for [dispatch cycle]. Will timeout in 1 seconds"), 1);

  sync.synchronizeWithLocalClusters(here);
  EXPECT_EQ(on(), "m1.1.0");
  EXPECT_EQ(sync.cycleState(clusters["east"]), RECEIVED);
  EXPECT_EQ(logged("SA:     synchronizing with cluster east on m1.1.0"), 1);
  sync.synchronizeWithLocalClusters(elsewhere);
  EXPECT_EQ(on(), "m1.2.0");
  EXPECT_EQ(logged("SA: Synchronize: all synchronize responses arrived"), 2);
  EXPECT_EQ(logged("SA:     synchronizing with cluster west"), 1);   // the dispatch cycle only

  sync.unsynchronizeWithLocalClusters();
  EXPECT_FALSE(sync.synchronized());
  EXPECT_EQ(on(), "");
  ASSERT_TRUE(vt_test::eventually([&] { return cms.records().size() == 5; }, 20000, 10));
  std::vector<std::string> east, west;
  for (const std::string& r : cms.records()) (r.rfind("127.0.0.2", 0) == 0 ? east : west).push_back(r);
  EXPECT_EQ(east, (std::vector<std::string>{"127.0.0.2 MetaOrderSynchronize ", "127.0.0.2 MetaOrderSynchronize m1.1.0",
                                            "127.0.0.2 MetaOrderSynchronize ",
                                            "127.0.0.2 MetaOrderUnSynchronize "}));
  EXPECT_EQ(west, (std::vector<std::string>{"127.0.0.3 MetaOrderSynchronize "}));
}

// ---- local cluster

// The orders and the state they leave: a step order needs the dispatch cycle's first, which
// asks for a pass also without a cycle delay; a step order moves the synchronisation and
// ends the wait for the previous step's orders; an unknown step changes nothing;
// unsynchronise ends it all.
TEST_F(ClusterSyncTest, OrdersMoveTheLocalSynchronisation) {
  start("east", 600, 0);
  ClusterSync& sync = ClusterSync::instance();
  cmStep* s1 = make_step("e1.1", 1);
  cmStep* s2 = make_step("e1.2", 2);
  order("e1.1.0");
  EXPECT_FALSE(sync.synchronized());
  EXPECT_EQ(logged("no general synchonization established. Ignoring request."), 1);

  c->negotiator_cycle_event.reset();
  order("");
  EXPECT_TRUE(sync.synchronized());
  EXPECT_TRUE(sync.responseDue());
  EXPECT_EQ(on(), "");
  EXPECT_TRUE(sync.cycleStates().timerRunning());
  EXPECT_TRUE(c->negotiator_cycle_event.posted());   // the pass is asked for

  order("e1.1.0");
  EXPECT_EQ(on(), "e1.1.0");
  EXPECT_TRUE(stepTimer(s1));
  s1->getScaleAcross().event().reset();
  order("e1.2.0");
  EXPECT_EQ(on(), "e1.2.0");
  EXPECT_FALSE(stepTimer(s1));
  EXPECT_TRUE(s1->getScaleAcross().event().posted());
  EXPECT_TRUE(stepTimer(s2));
  EXPECT_EQ(logged("SA: unsynchronize the dispatch cycle on step e1.1.0, keep synchronization on step e1.2.0"), 1);

  order("e9.9.0");
  EXPECT_EQ(on(), "e1.2.0");
  EXPECT_TRUE(stepTimer(s2));
  EXPECT_EQ(logged("SA: receive MetaOrderSynchronize for non-existing step e9.9.0 from main"), 1);

  unorder();
  EXPECT_FALSE(sync.synchronized());
  EXPECT_FALSE(sync.responseDue());
  EXPECT_EQ(on(), "");
  EXPECT_FALSE(stepTimer(s2));
  EXPECT_FALSE(sync.cycleStates().timerRunning());
  EXPECT_EQ(logged("SA: unsynchronize the step e1.2.0"), 1);
}

// The owed response goes to the main cluster's central manager once.
TEST_F(ClusterSyncTest, TheOwedResponseGoesToMainOnce) {
  ASSERT_TRUE(munge());
  start("east", 600);
  StandInCMs cms;
  ASSERT_TRUE(cms.start());
  VtMCluster::setCentralManagerPort(cms.port());
  ClusterSync& sync = ClusterSync::instance();
  order("");
  sync.respondToMainWithSynchronization();
  EXPECT_FALSE(sync.responseDue());
  sync.respondToMainWithSynchronization();
  ASSERT_TRUE(vt_test::eventually([&] { return cms.records().size() == 1; }, 20000, 10));
  EXPECT_EQ(cms.records()[0], "127.0.0.1 MetaResponseSynchronize ");
  EXPECT_EQ(logged("SA: LOCAL queued MetaResponseSynchronize() to main."), 1);
  EXPECT_EQ(logged("SA: LOCAL is synchronized on [dispatch cycle]"), 2);
}

// Waiting for the next order: the cycle timer's end drops a synchronisation still on the
// dispatch cycle; an order that moves it onto a step ends the wait and keeps it.
TEST_F(ClusterSyncTest, TheWaitForTheNextOrder) {
  start("east", 1);
  ClusterSync& sync = ClusterSync::instance();
  make_step("e1.1", 1);
  sync.waitNextScaleAcrossSynchronizeStep();   // not synchronised: returns at once
  EXPECT_EQ(logged("SA: unsynchronize [dispatch cycle]"), 1);
  order("");
  // The order's own post ends the first wait at once, as in the pass's loop.
  for (int i = 0; i < 2 && sync.synchronized(); ++i) sync.waitNextScaleAcrossSynchronizeStep();
  EXPECT_FALSE(sync.synchronized());
  EXPECT_EQ(logged("SA: timed out waiting for synchronize order"), 1);

  finish();
  start("east", 600);
  make_step("e1.1", 1);
  order("");
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    ClusterSync& s = ClusterSync::instance();
    while (s.synchronized() && s.syncStep().length() == 0) s.waitNextScaleAcrossSynchronizeStep();
    done = true;
  });
  // The second wait blocks: the first took the order's own post. The step order ends the
  // wait in every case, so the waiter is always joined.
  EXPECT_TRUE(vt_test::eventually([&] { return count_containing("SA: wait(), waiting for a post() to [dispatch cycle]") == 2; }, 30000));
  order("e1.1.0");
  EXPECT_TRUE(vt_test::eventually([&] { return done.load(); }, 30000));
  waiter.join();
  EXPECT_TRUE(ClusterSync::instance().synchronized());
  EXPECT_EQ(on(), "e1.1.0");
}

// The local pass reaching a scale-across step: a synchronised step further up the queue is
// decided first (its resources let go), the step itself then goes on as usual; one further
// down leaves the step to the pass; a step the pass does not hold releases the
// synchronisation.
TEST_F(ClusterSyncTest, ThePassDealsFirstWithTheStepTheMainClusterIsOn) {
  start("east", 600);
  ClusterSync& sync = ClusterSync::instance();
  cmStep* up = make_step("e1.1", 1);
  cmStep* cur = make_step("e1.5", 5);
  cmStep* down = make_step("e1.9", 9);
  cmStep* plain = make_step("e1.7", 7, false);
  FakePass pass;
  pass.idle = {up, cur, down};
  pass.top_dogs["e1.5.0"] = false;   // an entry but no TopDog listed
  int walk = 0;
  time_t when = 0;

  sync.processScaleAcrossSynchronization(pass, cur, walk, when, nullptr);
  EXPECT_EQ(logged("SA: LOCAL is not synchronized"), 1);

  order("");
  order("e1.1.0");
  up->getScaleAcross().previous_t_now = 77;
  // Deciding `up` out of turn, the main cluster moves on to `cur`.
  pass.onDecide = [&](cmStep*) { order("e1.5.0"); };
  sync.processScaleAcrossSynchronization(pass, cur, walk, when, nullptr);
  EXPECT_EQ(pass.decided, std::vector<std::string>{"e1.1.0"});
  EXPECT_EQ(pass.fudged, std::vector<std::string>{"e1.1.0=120"});
  EXPECT_EQ(up->getScaleAcross().previous_t_now, 0);
  EXPECT_EQ(pass.removed, std::vector<std::string>{"e1.5.0"});
  EXPECT_EQ(logged("expected to find TopDog object for step e1.5.0, but it was not found"), 1);
  EXPECT_FALSE(sync.responseDue());

  order("e1.9.0");
  pass.decided.clear();
  sync.processScaleAcrossSynchronization(pass, cur, walk, when, nullptr);
  EXPECT_TRUE(pass.decided.empty());
  EXPECT_EQ(logged("which is below current step e1.5.0"), 1);

  sync.processScaleAcrossSynchronization(pass, plain, walk, when, nullptr);
  EXPECT_EQ(logged("SA: LOCAL is synchronized, step e1.7.0 is not scale-across"), 1);

  pass.idle = {up, cur};
  cmStep* none = sync.getScaleAcrossSynchronizeStep(pass);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(sync.synchronized());
  EXPECT_EQ(logged("SA: ERROR: can not proceed under synchronization: step e1.9.0 not found."), 1);
}

// The end of a local pass walks the step the main cluster is on, alone, until the main
// cluster unsynchronises.
TEST_F(ClusterSyncTest, TheEndOfALocalPassFollowsTheOrders) {
  start("east", 600);
  ClusterSync& sync = ClusterSync::instance();
  cmStep* a = make_step("e1.1", 1);
  cmStep* b = make_step("e1.2", 2);
  FakePass pass;
  pass.idle = {a, b};
  order("");
  order("e1.1.0");
  pass.onWalk = [&](cmStep* s) {
    if (s == a) order("e1.2.0");
    else unorder();
  };
  sync.endOfLocalPass(pass);
  EXPECT_EQ(pass.walked, (std::vector<std::string>{"e1.1.0", "e1.2.0"}));
  EXPECT_FALSE(sync.synchronized());
}

}  // namespace
