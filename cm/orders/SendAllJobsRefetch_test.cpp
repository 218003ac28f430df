// After a send-all (25) whose jobs were taken in, the main cluster asks the schedd to fetch
// its jobs again for every active scale-across cluster (116): a stand-in schedd on the
// loopback reads what the schedd machine's queue delivers.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/orders/RefetchJobsOutboundTx.h"
#include "cm/orders/SendAllJobsCommand.h"
#include "cm/queues/QueueTestSupport.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "model/VtMCluster.h"
#include "net/MachineQueue.h"
#include "net/PeerCredential.h"
#include "net/Socket.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"
#include "sync/Thread.h"
#include "tests/support/PeerSupport.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n}\n"
    "multicluster south {\n  allow_scale_across_jobs = true\n}\n"
    "multicluster north {\n}\n";
const char* const kClusters[] = {"main", "east", "west", "south", "north"};

// A schedd on the loopback: each 116 record's cluster names ("" for a record naming none),
// each answered 1.
class StandInSchedd {
 public:
  bool start() {
    string err;
    sock_ = Socket::listenInet(0, err, "127.0.0.1");
    if (!sock_) return false;
    thread_ = std::thread([this] {
      for (;;) {
        PeerCredential::Identity who;
        int fd = vt_test::accept_peer(*sock_, who);
        if (fd == -1) return;
        if (fd >= 0) serve(fd);
      }
    });
    return true;
  }
  ~StandInSchedd() {
    if (!sock_) return;
    sock_->close();
    thread_.join();
    delete sock_;
  }
  int port() const { return sock_ ? sock_->localPort() : 0; }
  std::vector<std::string> orders() {
    std::lock_guard<std::mutex> g(m_);
    return orders_;
  }

 private:
  void serve(int fd) {
    VtStream in(fd, true);
    for (;;) {
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in) || h.code() != RefetchJobsOutboundTx::CODE) return;
      int32_t flag = 0;
      if (!in.route(flag)) return;
      std::string names;
      if (flag) {
        Vector<string> v(0, 5);
        if (!v.route(in)) return;
        for (int i = 0; i < v.size(); ++i) names += std::string(i ? "," : "") + v[i].c_str();
      }
      {
        std::lock_guard<std::mutex> g(m_);
        orders_.push_back(names);
      }
      in.encode();
      int32_t ack = 1;
      if (!in.route(ack) || !in.endofrecord(1)) return;
    }
  }
  std::mutex m_;
  std::vector<std::string> orders_;
  Socket* sock_ = nullptr;
  std::thread thread_;
};

class SendAllRefetchTest : public ::testing::Test {
 protected:
  // This cluster `self`; each cluster of `marked` gets the flags given.
  void start(const char* self, const std::vector<std::pair<const char*, int32_t>>& marked) {
    vt_test::install_config(std::string("CLUSTER_NAME = ") + self + "\nSCALE_ACROSS_SCHEDULING = true\n" + kStanzas);
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    VtConfig::this_cluster->getMCluster()->rel_ref("test");   // files the records
    configuration_lock().v();
    for (const auto& m : marked) {
      VtMCluster* r = VtMCluster::find(m.first);
      ASSERT_NE(r, nullptr) << m.first;
      r->set_flag(m.second);
      r->rel_ref("test");
    }
    schedd = static_cast<cmMachine*>(Machine::get_machine("refetch1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, peer.port());
    schedd->refreshDestinations();
  }
  void finish() {
    if (c) {
      vt_test::keep_records(c.get());
      c.reset();
    }
    cmModel::themodel = nullptr;
    for (const char* n : kClusters)
      if (VtMCluster* r = VtMCluster::find(n)) {
        VtMCluster::remove(r);
        r->rel_ref("test");
      }
  }
  void TearDown() override {
    if (schedd)
      if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->stop();
    finish();
  }

  // One send-all over a socket pair, answered with no jobs; its status.
  int send_all() {
    auto* all = new SendAllJobsCommand(schedd);
    all->get_ref("test");
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread answer([&] {
      VtStream in(fds[1], true);
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) return;
      in.encode();
      ElementEnd end;
      in.route(end);
      in.endofrecord(1);
    });
    {
      VtStream out(fds[0], true);
      all->executeCommand(&out);
      Thread::loseControl();   // as a queue's thread does after a transaction
    }
    answer.join();
    const int status = all->status();
    all->rel_ref("test");
    return status;
  }

  // The orders the schedd got after the first `from`, up to a marker order queued now: a
  // refetch the send-all queued arrives before it, as the queue delivers in order.
  std::vector<std::string> orders_before_marker(size_t from) {
    auto* marker = new RefetchJobsOutboundTx(schedd);
    marker->addCluster(string("marker"));
    EXPECT_EQ(schedd->queueSchedd(marker), 1);
    std::vector<std::string> got;
    EXPECT_TRUE(vt_test::eventually(
        [&] {
          got = peer.orders();
          return got.size() > from && got.back() == "marker";
        },
        30000, 10));
    if (got.size() <= from) return {};
    return std::vector<std::string>(got.begin() + from, got.end() - 1);
  }

  vt_test::PrinterCapture cap;
  StandInSchedd peer;
  std::unique_ptr<cmModel> c;
  cmMachine* schedd = nullptr;
};

constexpr int32_t UP = CLUSTER_UP, CONTACT = CLUSTER_CM_CONTACT;

// Only a scale-across cluster other than this one, marked up and in contact, is named, in
// the cluster list's order; a local cluster, or a main cluster without such a cluster,
// sends no refetch.
TEST_F(SendAllRefetchTest, TheMainClusterNamesItsActiveScaleAcrossClusters) {
  vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
  ASSERT_TRUE(munged.running());
  PeerCredential::configure(munged.socket(), "cm1");
  ASSERT_TRUE(peer.start());
  struct Row {
    const char* self;
    std::vector<std::pair<const char*, int32_t>> marked;
    std::vector<std::string> orders;
  } rows[] = {
      {"main",
       {{"main", UP | CONTACT}, {"east", UP | CONTACT}, {"west", UP}, {"south", CONTACT}, {"north", UP | CONTACT}},
       {"east"}},
      {"main", {{"west", UP | CONTACT}, {"east", UP | CONTACT}}, {"east,west"}},
      {"main", {{"west", UP}, {"south", CONTACT}, {"north", UP | CONTACT}}, {}},
      {"east", {{"main", UP | CONTACT}, {"west", UP | CONTACT}}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.self) + " " + std::to_string(&r - rows));
    start(r.self, r.marked);
    ASSERT_FALSE(HasFatalFailure());
    const size_t from = peer.orders().size();
    EXPECT_EQ(send_all(), 1);
    EXPECT_EQ(orders_before_marker(from), r.orders);
    finish();
  }
}

// The cluster's record answers the same list, with a reference on each member, and nothing
// without a record (no multicluster installation).
TEST_F(SendAllRefetchTest, TheActiveClustersComeWithTheirNames) {
  start("main", {{"east", UP | CONTACT}, {"south", UP | CONTACT}, {"west", UP}});
  ASSERT_FALSE(HasFatalFailure());
  ContextList<VtMCluster> list;
  std::vector<string> names;
  configuration_lock().pr("test");
  EXPECT_EQ(VtConfig::this_cluster->getActiveScaleAcrossClusters(list, &names), 2);
  configuration_lock().v("test");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_STREQ(names[0].c_str(), "east");
  EXPECT_STREQ(names[1].c_str(), "south");
  EXPECT_EQ(list.count(), 2);
  finish();

  vt_test::install_config("CLUSTER_NAME = alone\n");
  ContextList<VtMCluster> none;
  configuration_lock().pr("test");
  EXPECT_EQ(VtConfig::this_cluster->getActiveScaleAcrossClusters(none, &names), 0);
  configuration_lock().v("test");
  EXPECT_EQ(none.count(), 0);
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
