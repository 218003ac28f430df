// The link work of one cluster: the start routines' filters, the marks' "no action" cases,
// and the one worker per cluster that keeps the order of a flood of requests, drops a
// repeated waiting one and never runs two at once.
#include "cm/multicluster/ClusterLinks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Printer.h"
#include "model/VtMCluster.h"
#include "tests/support/VtTestSupport.h"

namespace {

// Records the work done, in order; can hold the first call until released.
class Recorder : public ClusterLinks::Work {
 public:
  void markUp(VtMCluster* c) override { note(c, "UP"); }
  void markDown(VtMCluster* c) override { note(c, "DOWN"); }
  void hold() { _hold = true; }
  void release() {
    std::lock_guard<std::mutex> g(_m);
    _hold = false;
    _cv.notify_all();
  }
  bool held() {
    std::lock_guard<std::mutex> g(_m);
    return _waiting > 0;
  }
  std::vector<std::string> done() {
    std::lock_guard<std::mutex> g(_m);
    return _done;
  }
  int most_at_once() const { return _most.load(); }

 private:
  void note(VtMCluster* c, const char* what) {
    int now = ++_in;
    int m = _most.load();
    while (now > m && !_most.compare_exchange_weak(m, now)) {
    }
    std::unique_lock<std::mutex> g(_m);
    ++_waiting;
    _cv.wait(g, [this] { return !_hold; });
    --_waiting;
    _done.push_back(std::string(c->name().c_str()) + " " + what);
    // The mark itself, so that the start routines' filters see the state.
    c->set_cluster_up(std::string(what) == "UP");
    --_in;
  }
  std::mutex _m;
  std::condition_variable _cv;
  bool _hold = false;
  int _waiting = 0;
  std::vector<std::string> _done;
  std::atomic<int> _in{0}, _most{0};
};

class ClusterLinksTest : public ::testing::Test {
 protected:
  void SetUp() override { links.setWork(&work); }
  void TearDown() override {
    work.release();
    EXPECT_TRUE(links.drain(10000));
    for (VtMCluster* c : made) c->rel_ref("test");
  }
  VtMCluster* cluster(const char* name, int32_t flags) {
    auto* c = new VtMCluster(string(name));
    c->get_ref("test");
    c->set_flag(flags);
    made.push_back(c);
    return c;
  }
  ClusterLinks links;
  Recorder work;
  std::vector<VtMCluster*> made;
};

// What a start routine does with an idle cluster, by its flags: nothing, or one worker.
TEST_F(ClusterLinksTest, TheStartRoutinesFilterByTheLinkState) {
  struct {
    const char* what;
    int32_t flags;
    ClusterLinks::Op op;
    std::vector<std::string> done;
  } rows[] = {
      {"up, already up", CLUSTER_UP | CLUSTER_CM_CONTACT, ClusterLinks::UP, {}},
      {"up, not in contact: contact asked for, not marked", 0, ClusterLinks::UP, {}},
      {"up, in contact", CLUSTER_CM_CONTACT, ClusterLinks::UP, {"c UP"}},
      {"down, already down", CLUSTER_CM_CONTACT, ClusterLinks::DOWN, {}},
      {"down, up", CLUSTER_UP, ClusterLinks::DOWN, {"c DOWN"}},
      {"reset, down: up only", CLUSTER_CM_CONTACT, ClusterLinks::RESET, {"c UP"}},
      {"reset, up: down then up, even without contact", CLUSTER_UP, ClusterLinks::RESET, {"c DOWN", "c UP"}},
  };
  for (const auto& r : rows) {
    ClusterLinks l;
    Recorder w;
    l.setWork(&w);
    VtMCluster* c = cluster("c", r.flags);
    if (r.op == ClusterLinks::UP) l.startClusterUpThread(c);
    if (r.op == ClusterLinks::DOWN) l.startClusterDownThread(c);
    if (r.op == ClusterLinks::RESET) l.startResetClusterThread(c);
    ASSERT_TRUE(l.drain(10000)) << r.what;
    EXPECT_EQ(w.done(), r.done) << r.what;
    EXPECT_EQ(l.threadsStarted(), r.done.empty() ? 0 : 1) << r.what;
  }
}

// The marks themselves: the second of two logs "No action taken" and changes nothing.
TEST_F(ClusterLinksTest, MarkingTwiceTakesNoActionTheSecondTime) {
  vt_test::PrinterCapture cap;
  if (Printer* p = cap.printer()) p->set_flags(p->flags() | D_MUSTER);
  VtMCluster* c = cluster("east", CLUSTER_CM_CONTACT);
  c->clear_changed();
  ClusterLinks::markClusterUp(c);
  ClusterLinks::markClusterUp(c);
  EXPECT_TRUE(c->flagIsSet(CLUSTER_UP));
  EXPECT_TRUE(c->field_changed(VT_MCLUSTER_FLAGS));
  ClusterLinks::markClusterDown(c);
  ClusterLinks::markClusterDown(c);
  EXPECT_FALSE(c->flagIsSet(CLUSTER_UP));
  EXPECT_TRUE(c->flagIsSet(CLUSTER_CM_CONTACT));   // never changed by the marks
  if (cap.printer()) {
    EXPECT_EQ(cap.count_containing("cm::markClusterUp: Cluster east is marked UP."), 1);
    EXPECT_EQ(cap.count_containing("cm::markClusterUp: Cluster east is already up. No action taken."), 1);
    EXPECT_EQ(cap.count_containing("cm::markClusterDown: Cluster east is marked DOWN."), 1);
    EXPECT_EQ(cap.count_containing("cm::markClusterDown: Cluster east is already down. No action taken."), 1);
  }
}

// A flood of notices from many threads while the cluster's worker is busy: one worker at a
// time, a short queue, the order kept, and the state last asked for reached.
TEST_F(ClusterLinksTest, AFloodOfRequestsRunsOnOneWorkerInOrder) {
  VtMCluster* c = cluster("east", CLUSTER_CM_CONTACT);
  VtMCluster* other = cluster("west", CLUSTER_CM_CONTACT);
  work.hold();
  links.startClusterUpThread(c);
  ASSERT_TRUE(vt_test::eventually([&] { return work.held(); }, 10000));
  // A request equal to the last waiting one is dropped; another kind waits behind it.
  links.startClusterDownThread(c);
  links.startClusterDownThread(c);
  EXPECT_EQ(links.pending("east"), 1);
  links.startClusterUpThread(c);
  EXPECT_EQ(links.pending("east"), 2);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 3 == 0) links.startResetClusterThread(c);
        else if ((i + t) % 3 == 1) links.startClusterDownThread(c);
        else links.startClusterUpThread(c);
      }
    });
  for (auto& s : senders) s.join();
  EXPECT_LE(links.pending("east"), ClusterLinks::MAX_PENDING);
  // The last word: down, then one more repeated down is dropped.
  links.startClusterDownThread(c);
  const int waiting = links.pending("east");
  links.startClusterDownThread(c);
  EXPECT_EQ(links.pending("east"), waiting);
  links.startClusterUpThread(other);   // another cluster has its own worker
  EXPECT_EQ(links.threadsStarted(), 2);
  work.release();
  ASSERT_TRUE(links.drain(10000));
  EXPECT_EQ(links.threadsStarted(), 2);
  EXPECT_LE(links.mostAtOnce(), 2);
  std::vector<std::string> east;
  for (const std::string& d : work.done())
    if (d.rfind("east ", 0) == 0) east.push_back(d);
  ASSERT_FALSE(east.empty());
  EXPECT_LE(static_cast<int>(east.size()), 1 + 2 * ClusterLinks::MAX_PENDING);
  EXPECT_EQ(east.front(), "east UP");
  EXPECT_EQ(east.back(), "east DOWN");
  EXPECT_FALSE(c->flagIsSet(CLUSTER_UP));
  EXPECT_TRUE(other->flagIsSet(CLUSTER_UP));
}

}  // namespace
