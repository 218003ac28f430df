// The placement of a scale-across step over clusters: the clusters' offers to the shares
// each chosen cluster must provide, by nodes (one or two node types), by packing and by
// blocking, the improvement by swapping clusters, the explanations of a step that does not
// fit, and the refusal of a step no method can place. Then the placement ordered: the
// assignment (and for a start now the start order) reaching each chosen cluster's central
// manager, a stand-in on its own loopback address, and the step dispatched on the main
// cluster's own machine.
#include "cm/multicluster/MetaScheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/QueueTestSupport.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/MachineQueue.h"
#include "net/TransAction.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtTestSupport.h"

namespace {

// A node set: node count, tasks per node, set id.
struct Set {
  int nodes;
  int tasks;
  int id;
};
// One cluster's allocation (an offer, or a share of the placement).
struct Share {
  const char* cluster;
  std::vector<Set> sets;
};
// A node requirement: tasks per node, minimum and maximum count.
struct Req {
  int tasks;
  int min;
  int max;
};

// "east[2x4#4 1x2#4] west[]": per allocation its cluster and node sets (nodes x tasks # id).
std::string text(ContextList<MetaResourceAllocation>& list) {
  std::string out;
  ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
  while (MetaResourceAllocation* a = list.list().next(cur)) {
    if (!out.empty()) out += " ";
    out += std::string(a->_cluster_name.c_str()) + "[";
    ContextList<TaskAllocation>::cursor_t tc = nullptr;
    bool first = true;
    while (TaskAllocation* t = a->_task_allocations.list().next(tc)) {
      auto* n = static_cast<TaskNodeAllocation*>(t);
      out += (first ? "" : " ") + std::to_string(n->_node_count) + "x" + std::to_string(n->_tasks_per_node) + "#" +
             std::to_string(n->_node_set_id);
      first = false;
    }
    out += "]@" + std::to_string(a->_start_time_delta) + "/" + std::to_string(a->_index_start_time_delta);
  }
  return out;
}

std::string reasons() {
  std::string out;
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out += SchedulingReasons::reasons[i].c_str();
  return out;
}

// The offers, each at start delta 7 and index 3 (a result copies both).
void fill(ContextList<MetaResourceAllocation>& list, const std::vector<Share>& offers) {
  ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
  for (const Share& s : offers) {
    MetaResourceAllocation* a = MetaResourceAllocation::createNew();
    a->_cluster_name = s.cluster;
    a->_start_time_delta = 7;
    a->_index_start_time_delta = 3;
    for (const Set& set : s.sets) {
      TaskNodeAllocation* t = TaskNodeAllocation::createNew();
      t->_node_count = set.nodes;
      t->_tasks_per_node = set.tasks;
      t->_node_set_id = set.id;
      ContextList<TaskAllocation>::cursor_t tc = nullptr;
      a->_task_allocations.insert_last(t, tc);
    }
    list.insert_last(a, cur);
  }
}

class MetaPlacement : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS);
    model = std::make_unique<cmModel>();
    SchedulingReasons::clear();
  }
  void TearDown() override {
    if (step) step->rel_ref("test");
    SchedulingReasons::clear();
    model.reset();
    cmModel::themodel = nullptr;
  }
  cmStep* makeStep(int32_t blocking, const std::vector<Req>& reqs) {
    if (step) step->rel_ref("test");
    step = new cmStep();
    step->get_ref("test");
    step->set_id("main.1.0");
    step->stepVars().set_blocking(blocking);
    for (const Req& r : reqs) {
      Node* node = new Node();
      node->set_initiatorCount(r.tasks);
      node->set_instances(r.min, r.max);
      step->addNode(node);
    }
    return step;
  }
  std::unique_ptr<cmModel> model;
  cmStep* step = nullptr;
};

// Offers to shares, for every method: the chosen clusters in chosen order, each with what it
// must provide; the offers themselves stay as they were.
TEST_F(MetaPlacement, OffersBecomeShares) {
  struct Case {
    const char* what;
    int32_t blocking;
    std::vector<Req> reqs;
    std::vector<Share> offers;
    bool placed;
    const char* shares;    // the placement's text, when placed
    const char* reason;    // a text among the reasons ("": no reason at all; null: not looked at)
  } cases[] = {
      {"by nodes: larger offer first, the first type capped at its maximum", 0, {{2, 4, 4}},
       {{"east", {{3, 2, 2}}}, {"west", {{2, 4, 4}}}}, true, "west[2x2#4]@7/3 east[2x2#2]@7/3", nullptr},
      {"by nodes: type-2-only nodes serve the second type, wider ones the first", 0, {{4, 2, 2}, {2, 2, 2}},
       {{"east", {{2, 4, 4}, {2, 2, 2}, {1, 1, 1}}}}, true, "east[2x2#2 2x4#4]@7/3", nullptr},
      {"by nodes: wider nodes beyond the first type's minimum cover the second type", 0, {{4, 1, 3}, {2, 2, 2}},
       {{"east", {{3, 4, 4}}}}, true, "east[1x4#4 2x2#4]@7/3", nullptr},
      {"by nodes: an equal replacement replaces, one that leaves more over does not", 0, {{1, 3, 3}},
       {{"a", {{1, 8, 8}}}, {"b", {{2, 2, 2}}}, {"c", {{3, 1, 1}}}, {"d", {{2, 1, 1}}}}, true,
       "a[1x1#8]@7/3 d[2x1#1]@7/3", nullptr},
      {"by nodes: a replacement that assigns fewer is not made", 0, {{1, 2, 4}},
       {{"a", {{1, 8, 8}}}, {"b", {{3, 2, 2}}}, {"c", {{2, 1, 1}}}}, true, "a[1x1#8]@7/3 b[3x1#2]@7/3", nullptr},
      {"by nodes: too few nodes explain each cluster and type, placeholders left out", 0, {{4, 3, 3}, {2, 1, 1}},
       {{"east", {{1, 4, 4}}}, {"", {}}, {"west", {{1, 2, 2}}}}, false, "",
       "\nCluster east: can provide 1 nodes with 4 tasks per node, can provide 0 nodes with 2 tasks per node"
       "\nCluster west: can provide 0 nodes with 4 tasks per node, can provide 1 nodes with 2 tasks per node"
       "\nRequirements of Node Type 0 :\n   Minimum Instance(s) : 3\n   Number of Initiator(s)/Task(s)  : 4\n"
       "   Number of machine(s) meeting requirements of Node Type 0: 1\n"
       "\nRequirements of Node Type 1 :\n   Minimum Instance(s) : 1\n   Number of Initiator(s)/Task(s)  : 2\n"
       "   Number of machine(s) meeting requirements of Node Type 1: 1\n"},
      {"by nodes: three node types are not placed", 0, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       {{"east", {{9, 1, 1}}}}, false, "", ""},
      {"packing: 10 tasks from 3 nodes of 4", 1, {{1, 1, 10}}, {{"east", {{3, 4, 4}}}}, true,
       "east[2x4#4 1x2#4]@7/3", "Cluster east: can run 12 tasks\n"},
      {"packing: the wider node sets of each cluster first, clusters by their totals", 1, {{1, 1, 14}},
       {{"east", {{1, 2, 2}, {1, 4, 4}}}, {"west", {{2, 5, 5}}}}, true, "west[2x5#5]@7/3 east[1x4#4]@7/3", nullptr},
      {"packing: too few tasks", 1, {{1, 1, 13}}, {{"east", {{3, 4, 4}}}}, false, "",
       "tasks_requested = 13, tasks_available = 12\n"},
      {"blocking: remainder 0 fits anywhere", 4, {{1, 8, 8}}, {{"east", {{2, 4, 4}}}}, true, "east[2x4#4]@7/3",
       nullptr},
      {"blocking: a remainder needs room beside the blocks", 4, {{1, 9, 9}}, {{"east", {{2, 4, 4}}}}, false, "",
       "\nCluster east: can run 2 full blocks with 4 tasks per block"
       "\nblocks_requested = 2, blocks_available = 2, remainder = 1, remainder_available = FALSE\n"},
      {"blocking: 3 blocks on 4 free nodes land on 3 nodes", 2, {{1, 6, 6}}, {{"east", {{4, 4, 4}}}}, true,
       "east[3x2#4]@7/3", nullptr},
      {"blocking: the remainder goes to a node without a block once the blocks are placed", 4, {{1, 10, 10}},
       {{"east", {{3, 4, 4}}}}, true, "east[1x2#4 2x4#4]@7/3", nullptr},
      {"blocking: a swap of equal weight is not kept", 2, {{1, 4, 4}},
       {{"a", {{2, 2, 2}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}}, true, "a[2x2#2]@7/3", nullptr},
      {"blocking: a swap of lower weight is kept", 2, {{1, 4, 4}},
       {{"a", {{1, 4, 4}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}}, true, "b[2x2#2]@7/3", nullptr},
      {"blocking: the blocks spread over two clusters, one per node and sweep", 3, {{1, 15, 15}},
       {{"a", {{2, 6, 6}}}, {"b", {{1, 3, 3}}}}, true, "a[2x6#6]@7/3 b[1x3#3]@7/3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear();
    SchedulingReasons::clear();
    makeStep(c.blocking, c.reqs);
    ContextList<MetaResourceAllocation> offers(0, 0, true), output(0, 0, true);
    fill(offers, c.offers);
    const std::string before = text(offers);
    EXPECT_EQ(MetaScheduler::schedule_step(step, offers, output), c.placed);
    EXPECT_EQ(text(output), c.shares);
    EXPECT_EQ(text(offers), before);
    if (c.reason && *c.reason) {
      EXPECT_NE(reasons().find(c.reason), std::string::npos) << reasons();
    }
    if (c.reason && !*c.reason) {
      EXPECT_EQ(reasons(), "");
    }
    if (!c.placed && !c.reason) ADD_FAILURE() << "a failure names its reason";
    // A placeholder offer (no cluster name) is never explained.
    EXPECT_EQ(reasons().find("Cluster :"), std::string::npos) << reasons();
    EXPECT_EQ(count_containing("SA: MetaScheduler::schedule_step()\n"), 1);
  }
}

// Each improvement scan says what it tried: the equal swap is tried and dropped, the better
// one kept; a by-nodes replacement is logged with its new totals.
TEST_F(MetaPlacement, ImprovementsAreLogged) {
  struct Case {
    int32_t blocking;
    std::vector<Req> reqs;
    std::vector<Share> offers;
    std::vector<std::string> logged;
    std::vector<std::string> absent;
  } cases[] = {
      {2, {{1, 4, 4}}, {{"a", {{2, 2, 2}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}},
       {"SA: solution gives   weight 2.00\n", "SA: swap(0, 1) gives weight 2.00\n"}, {"SA: replace cluster"}},
      {2, {{1, 4, 4}}, {{"a", {{1, 4, 4}, {1, 1, 1}}}, {"b", {{2, 2, 2}}}},
       {"SA: solution gives   weight 16.00\n", "SA: swap(0, 1) gives weight 2.00\n", "SA: replace cluster 0 with 1\n"},
       {}},
      {2, {{1, 6, 6}}, {{"a", {{3, 2, 2}}}, {"b", {{1, 2, 2}}}},
       {"SA: swap(0, 1) gives weight INFT (NO SOLUTION)\n"}, {"SA: replace cluster"}},
      {0, {{1, 3, 3}}, {{"a", {{1, 8, 8}}}, {"b", {{2, 2, 2}}}, {"c", {{3, 1, 1}}}, {"d", {{2, 1, 1}}}},
       {"SA: solution found w/ 2 clusters; n1_total = 3, n2_total = 0, assigned = 3, leftover = 0\n",
        "SA: replace cluster 1 with 3;     n1_total = 3, n2_total = 0, assigned = 3, leftover = 0\n",
        "SA: solution TNA  1 node,  1 task/node, node_set_id 8 [a]\n"},
       {"SA: replace cluster 1 with 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged.front());
    clear();
    makeStep(c.blocking, c.reqs);
    ContextList<MetaResourceAllocation> offers(0, 0, true), output(0, 0, true);
    fill(offers, c.offers);
    EXPECT_TRUE(MetaScheduler::schedule_step(step, offers, output));
    for (const std::string& l : c.logged) EXPECT_EQ(count_containing(l), 1) << l;
    for (const std::string& l : c.absent) EXPECT_EQ(count_containing(l), 0) << l;
  }
}

// The check behind the by-nodes choice: (type-1 nodes, type-2 nodes, min1, max1, need2) to
// assigned and leftover.
TEST_F(MetaPlacement, NodeCheck) {
  struct Case {
    int a, b, c, d, e;
    bool ok;
    int assigned, leftover;
  } cases[] = {
      {1, 5, 2, 2, 1, false, 0, 0},   // too few type-1 nodes
      {3, 0, 2, 4, 2, false, 0, 0},   // one spare type-1 node for two type-2 needs
      {4, 0, 2, 4, 2, true, 4, 0},    // two type-1 nodes stand in for type 2
      {6, 3, 2, 3, 1, true, 4, 5},    // type-2 nodes and type-1 nodes beyond the maximum left over
      {2, 0, 2, 2, 0, true, 2, 0},
  };
  for (const Case& c : cases) {
    int assigned = -1, leftover = -1;
    EXPECT_EQ(MetaScheduler::check_schedule_by_nodes(c.a, c.b, c.c, c.d, c.e, assigned, leftover), c.ok)
        << c.a << " " << c.b;
    if (!c.ok) continue;
    EXPECT_EQ(assigned, c.assigned) << c.a << " " << c.b;
    EXPECT_EQ(leftover, c.leftover) << c.a << " " << c.b;
  }
}

// A host list or a task geometry without blocking has no method: refused with a reason
// that names why, nothing placed; with blocking the step is placed by its blocking.
TEST_F(MetaPlacement, MachineByMachineStepsAreRefused) {
  struct Case {
    const char* what;
    bool host_list;
    bool geometry;
    int32_t blocking;
    bool placed;
    const char* reason;
  } cases[] = {
      {"host list", true, false, 0, false,
       "Scale-across step main.1.0 has a host list and no blocking: it cannot be placed over clusters.\n"},
      {"task geometry", false, true, 0, false,
       "Scale-across step main.1.0 has a task geometry and no blocking: it cannot be placed over clusters.\n"},
      {"host list with blocking", true, false, 2, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SchedulingReasons::clear();
    makeStep(c.blocking, {{c.geometry ? 2 : 1, 2, 2}});
    if (c.host_list) {
      step->addHostList("h1");
      step->addHostList("h2");
    }
    if (c.geometry) step->set_taskGeometry("{(0,1) (2,3)}");
    ContextList<MetaResourceAllocation> offers(0, 0, true), output(0, 0, true);
    fill(offers, {{"east", {{2, 2, 2}}}});
    EXPECT_EQ(MetaScheduler::can_place(step), c.reason == nullptr);
    SchedulingReasons::clear();
    EXPECT_EQ(MetaScheduler::schedule_step(step, offers, output), c.placed);
    EXPECT_EQ(output.count(), c.placed ? 1 : 0);
    if (c.reason) {
      EXPECT_EQ(reasons(), c.reason);
    }
  }
}

// ---- the orders of a placement ----

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.3\n}\n";

// The central managers of the other clusters on the loopback, one port for all: each 172
// is filed under the address it reached, as "assign <sets>@<delta>" and "start <time>"
// per inner order; answered 0.
class StandInCMs {
 public:
  bool start() {
    return peer_.start(nullptr, [this](int fd) { serve(fd); });
  }
  int port() const { return peer_.port(); }
  bool wait_records(size_t n, int ms) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return records_ >= n; });
  }
  std::map<std::string, std::vector<std::string>> got() {
    std::lock_guard<std::mutex> g(m_);
    return got_;
  }

 private:
  void serve(int fd) {
    sockaddr_in self{};
    socklen_t len = sizeof self;
    char address[INET_ADDRSTRLEN] = "";
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0)
      inet_ntop(AF_INET, &self.sin_addr, address, sizeof address);
    VtStream in(fd, true);
    for (;;) {
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in) || h.code() != 172) break;
      in.set_peer_version(h.version);
      ContextList<MetaData> list(0, 0, true);
      if (!list.routeFastPath(in)) break;
      std::vector<std::string> orders;
      ContextList<MetaData>::cursor_t cur = nullptr;
      for (MetaData* m = list.list().next(cur); m; m = list.list().next(cur)) {
        auto* wrapper = dynamic_cast<MetaOrderForScheduling*>(m);
        MetaData* inner = wrapper ? wrapper->metaData() : nullptr;
        std::string text = std::string(m->_step_id.c_str()) + " ";
        if (auto* a = dynamic_cast<MetaOrderAssignResources*>(inner)) {
          ContextList<MetaResourceAllocation> one(0, 0, true);
          ContextList<MetaResourceAllocation>::cursor_t oc = nullptr;
          one.insert_last(a->metaResourceAllocation(), oc);
          text += "assign " + share_text(one);
        } else if (auto* st = dynamic_cast<MetaOrderStartStep*>(inner)) {
          text += "start " + std::to_string(st->_dispatch_time);
        } else {
          text += m->type_name();
        }
        orders.push_back(text);
      }
      in.encode();
      int32_t ack = 0;
      const bool answered = in.route(ack) && in.endofrecord(1);
      {
        std::lock_guard<std::mutex> g(m_);
        for (auto& o : orders) got_[address].push_back(o);
        ++records_;
        cv_.notify_all();
      }
      if (!answered) break;
    }
  }
  // The sets and delta of a share received (the name is never sent).
  static std::string share_text(ContextList<MetaResourceAllocation>& list) {
    std::string t = text(list);
    return t.substr(t.find('['));
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> got_;
  size_t records_ = 0;
  mc_test::LoopbackPeer peer_;
};

// The backfill model of the main cluster as the start needs it: an assignment puts the
// solution's machines on the step's first node, an unassignment takes them off; each call
// is recorded.
class StandInModel : public BackfillStartModel {
 public:
  bool verify_assigned_resources(cmStep*) override { return true; }
  int computeLastInterferingVirtualSpace(cmStep*) override { return 0; }
  void virtual_unassign_step(cmStep* step) override {
    calls.push_back("unassign");
    step->stepLock().promote();
    ContextList<Node>::cursor_t cur = nullptr;
    Node* first = step->nodes().list().next(cur);
    while (first && first->machineCount() > 0) first->removeMachine(first->machines().list().head->element->object);
    step->stepLock().demote();
  }
  void virtual_assign_step(cmStep* step, Accumulator* solution) override {
    std::string text = "assign";
    step->stepLock().promote();
    ContextList<Node>::cursor_t cur = nullptr;
    Node* first = step->nodes().list().next(cur);
    UiList<Machine_Allocation>::cursor_t mc = nullptr;
    while (Machine_Allocation* a = solution->runlist(0).next(mc)) {
      text += std::string(" ") + a->machine->name().c_str();
      if (first) first->addMachine(a->machine, a->num_tasks);
    }
    step->stepLock().demote();
    calls.push_back(text);
  }
  int completeUsageDataForJobStart(cmStep*) override { return 0; }
  void takeRealResources(cmStep*, bool) override { calls.push_back("real"); }
  void addStartedStep(cmStep*, int32_t) override { calls.push_back("started"); }
  bool removeStartingConsumer(cmStep*) override { return false; }
  void addStartingStep(cmStep*) override {}
  std::vector<std::string> calls;
};

class MetaPlacementOrders : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS);
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    ASSERT_TRUE(munged.running());
    PeerCredential::configure(munged.socket(), "127.0.0.1");
    registerMetaCreators();
    vt_test::install_config(mc_test::cluster_config("main", kStanzas));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    take_clusters({"main", "east", "west"}, "");
    if (HasFatalFailure()) return;
    // A schedd of its own each time: a queue opened to it is stopped for good at the end.
    static int runs = 0;
    schedd_name = "sd9q" + std::to_string(++runs);
    schedd = static_cast<cmMachine*>(Machine::get_machine(schedd_name.c_str()));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->rel_ref();   // the directory keeps it
    ASSERT_TRUE(cms.start());
    VtMCluster::setCentralManagerPort(cms.port());
    virtual_spaces()->reset(1700000123);
  }
  void TearDown() override {
    JobStartPreemptCollection::theInstance().setStartModel(nullptr);
    for (const char* n : {"east", "west"})
      if (clusters.count(n)) clusters[n]->stopCMQueue();
    VtMCluster::setCentralManagerPort(0);
    if (own) process.setOwnMachine(nullptr);
    if (schedd_opened) {
      if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->stop();
      schedd->setOwnDaemonPort(VtMachine::SCHEDD, 0);
    }
    if (c) vt_test::end_all_jobs(c.get());
    end_model({"main", "east", "west"});
  }
  // The step "<id>.0" of a job of the fixture's schedd, taken in as a schedd sends it: one
  // node of 4 tasks per machine, every named cluster RECEIVED in its arrival states.
  cmStep* step_with(const std::string& id, std::initializer_list<const char*> received) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("alice");
    j->set_queueDate(1700000000);
    j->set_scheddHost(schedd_name.c_str());
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(600, -1);
    s->stepVars().set_flags(StepVars::SCALE_ACROSS);
    Node* node = new Node();
    node->set_initiatorCount(4);
    node->set_instances(3, 3);
    s->addNode(node);
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    string key((id + ".0").c_str());
    cmStep* known = c->global_steppath.find_r(&key);
    if (!known) return nullptr;
    known->rel_ref();
    known->initializeScaleAcrossStepData();
    ScaleAcrossClusterStates& states = known->getScaleAcross().arrivalStates();
    vt_lock_write("test", known->_scale_across_lock, "_scale_across_lock");
    for (const char* n : received) states.state(clusters[n], RECEIVED);
    vt_unlock("test", known->_scale_across_lock, "_scale_across_lock");
    return known;
  }
  std::string states_of(cmStep* s) {
    ScaleAcrossClusterStates& st = s->getScaleAcross().arrivalStates();
    std::string out;
    vt_lock_read("test", s->_scale_across_lock, "_scale_across_lock");
    for (int i = 0; i < st.count(); ++i)
      out += std::string(st.entry(i)->cluster()->name().c_str()) + "=" + arrivalStateName(st.entry(i)->state()) + " ";
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
    return out;
  }
  // The placement ordered as the backfill pass orders it: "Update Queues" held, the step's
  // lock read-to-promote.
  void order(cmStep* s, const std::vector<Share>& shares, int32_t delta) {
    ContextList<MetaResourceAllocation> placement(0, 0, true);
    fill(placement, shares);
    c->update_queues_lock.p();
    s->stepLock().pr_promote();
    MetaScheduler::assign_and_start_step_main(s, placement, delta);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }
  static std::vector<std::string> assigned(cmStep* s) {
    std::vector<std::string> out;
    for (const string& n : s->getScaleAcross().assigned_clusters) out.push_back(n.c_str());
    return out;
  }

  StandInCMs cms;
  mc_test::DownHook process;
  cmMachine* own = nullptr;
  cmMachine* schedd = nullptr;
  std::string schedd_name;
  bool schedd_opened = false;
};

// A top dog's start: each chosen cluster gets only its assignment, at the top dog's delta;
// a share of a cluster the step has no arrival state for sends nothing; the totals count
// what was ordered, the states and the assigned clusters stay.
TEST_F(MetaPlacementOrders, ATopDogsAssignmentsReachTheirClusters) {
  cmStep* s = step_with("sd9.1", {"east", "west"});
  order(s, {{"east", {{2, 4, 4}}}, {"ghost", {{5, 4, 4}}}, {"west", {{1, 2, 2}, {1, 4, 4}}}}, 30);
  ASSERT_TRUE(cms.wait_records(2, 30000));
  const auto got = cms.got();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count("127.0.0.2") ? got.at("127.0.0.2") : std::vector<std::string>{},
            std::vector<std::string>{"sd9.1.0 assign [2x4#4]@30/3"});
  EXPECT_EQ(got.count("127.0.0.3") ? got.at("127.0.0.3") : std::vector<std::string>{},
            std::vector<std::string>{"sd9.1.0 assign [1x2#2 1x4#4]@30/3"});
  EXPECT_EQ(logged("SA: MetaScheduler::assign_step_main() ERROR: can not locate cluster ghost in step_clusters\n"), 1);
  EXPECT_EQ(logged("SA: MetaScheduler::assign_step_main() queue MetaOrderAssignResources to cluster west, "
                   "tasks/nodes [6/2], start_time_delta 30\n"),
            1);
  EXPECT_EQ(s->getScaleAcross().total_nodes, 4);
  EXPECT_EQ(s->getScaleAcross().total_tasks, 14);
  EXPECT_EQ(states_of(s), "east=RECEIVED west=RECEIVED ");
  EXPECT_TRUE(assigned(s).empty());
  EXPECT_EQ(s->dispatchTime(), 0);
}

// A start now: the step is dispatched at V0's time, each chosen cluster gets its assignment
// and the start order with that time, exactly those clusters are RECEIVED and assigned; the
// step runs on the main cluster's own machine alone and is started through the coordinator.
TEST_F(MetaPlacementOrders, AStartNowOrdersAndDispatches) {
  own = static_cast<cmMachine*>(Machine::get_machine("cmhost"));
  ASSERT_NE(own, nullptr);
  own->rel_ref();   // the directory keeps it
  process.setOwnMachine(own);
  StandInModel model;
  JobStartPreemptCollection::theInstance().setStartModel(&model);
  // The schedd's queue takes the job start order (nothing listens: it waits there).
  schedd->set_address(string("127.0.0.1"));
  schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  schedd_opened = true;
  cmStep* s = step_with("sd9.2", {"east", "west"});
  order(s, {{"west", {{2, 4, 4}}}}, 0);
  ASSERT_TRUE(cms.wait_records(1, 30000));
  const auto got = cms.got();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got.count("127.0.0.3") ? got.at("127.0.0.3") : std::vector<std::string>{},
            (std::vector<std::string>{"sd9.2.0 assign [2x4#4]@0/3", "sd9.2.0 start 1700000123"}));
  EXPECT_EQ(s->dispatchTime(), 1700000123);
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_EQ(states_of(s), "east=NOT_SENT west=RECEIVED ");
  EXPECT_EQ(assigned(s), std::vector<std::string>{"west"});
  EXPECT_EQ(s->getScaleAcross().total_nodes, 2);
  EXPECT_EQ(s->getScaleAcross().total_tasks, 8);
  // The start now is the step's start order: a starter that waits for others may go.
  EXPECT_TRUE(s->getScaleAcross().start_ordered);
  ASSERT_FALSE(model.calls.empty());
  EXPECT_EQ(model.calls.front(), "assign cmhost");
  // The coordinator dispatched it: the kept solution taken over, then the start.
  EXPECT_NE(std::find(model.calls.begin(), model.calls.end(), "started"), model.calls.end());
  std::vector<std::string> machines;
  Step::machine_list_t::cursor_t mc = nullptr;
  while (auto* a = s->machineList().list().next(mc)) machines.push_back(a->object->name().c_str());
  EXPECT_EQ(machines, std::vector<std::string>{"cmhost"});
}

// Without the central manager's own machine a start now orders nothing and leaves the step
// as it was.
TEST_F(MetaPlacementOrders, AStartNowWithoutTheOwnMachineOrdersNothing) {
  StandInModel model;
  JobStartPreemptCollection::theInstance().setStartModel(&model);
  cmStep* s = step_with("sd9.3", {"east"});
  order(s, {{"east", {{1, 4, 4}}}}, 0);
  EXPECT_EQ(logged("step sd9.3.0 cannot be started: the central manager's own machine is not known"), 1);
  EXPECT_EQ(states_of(s), "east=RECEIVED ");
  EXPECT_EQ(s->dispatchTime(), 0);
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(cms.got().empty());
}

// A dispatched step received again gets the own machine back on its first node, once
// however often it comes, and as its machine list.
TEST_F(MetaPlacementOrders, AReceivedStepGetsItsMainNodeBack) {
  own = static_cast<cmMachine*>(Machine::get_machine("cmhost"));
  ASSERT_NE(own, nullptr);
  own->rel_ref();
  process.setOwnMachine(own);
  cmStep* s = step_with("sd9.4", {"east"});
  for (int i = 0; i < 2; ++i) {
    s->writeLock("test", __LINE__);
    MetaScheduler::reassign_step_main_node(s);
    s->unlock("test", __LINE__);
  }
  ContextList<Node>::cursor_t nc = nullptr;
  Node* first = s->nodes().list().next(nc);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->machineCount(), 1);
  EXPECT_NE(first->usageOn(own), nullptr);
  EXPECT_EQ(s->machineCount(), 1);
  s->writeLock("test", __LINE__);
  first->removeMachine(own);
  s->machineList().remove(own);
  s->unlock("test", __LINE__);
}

}  // namespace
