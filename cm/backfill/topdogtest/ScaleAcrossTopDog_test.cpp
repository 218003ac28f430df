// The scale-across top dogs of the main cluster: the regions of the release times, the
// candidate tests of the search space (main check, trip decision, what each cluster is
// asked, the evaluation), and the whole search of the backfill scheduler, against stand-in
// central managers of the local clusters on the loopback that answer the orders they get.
// The main cluster's model is a hand-built one over the backfill library: class batch, whose
// free initiators (what a scale-across main cluster counts) grow as its running steps end.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ScaleAcrossTopDogSearchSpace.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "cm/multicluster/ScaleAcrossClusterResources.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "cm/multicluster/TaskAllocation.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "model/Node.h"
#include "model/VtRunpolicy.h"
#include "tests/support/PrivateMunged.h"

// Regions compare and print in the tables (beside the type, for the look-up).
inline bool operator==(const ScaleAcrossTopDogSearchSpace::Region& a, const ScaleAcrossTopDogSearchSpace::Region& b) {
  return a.first == b.first && a.last == b.last && a.consume == b.consume;
}
inline std::ostream& operator<<(std::ostream& o, const ScaleAcrossTopDogSearchSpace::Region& r) {
  return o << "[" << r.first << ".." << r.last << " c=" << r.consume << "]";
}

namespace {

using Region = ScaleAcrossTopDogSearchSpace::Region;

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.3\n}\n"
    "class batch {\n}\n";

// ---- regions ----

TEST(ScaleAcrossTopDogRegions, ConsumeTimesCutTheReleaseTimes) {
  constexpr int N = ScaleAcrossTopDogSearchSpace::NO_DELTA;
  struct Case {
    const char* name;
    std::vector<int> release, consume;
    int w;
    std::vector<Region> regions;
  };
  const Case cases[] = {
      {"no release time, no region", {}, {50}, 10, {}},
      {"a single release time is one region", {30}, {35, 40}, 10, {{0, 0, N}}},
      {"no consume time: one region", {0, 10, 20}, {}, 10, {{0, 2, N}}},
      // W + R[1] = 20: a consume time there starts a region at 2 ...
      {"consume exactly at W + R[i] cuts after i", {0, 10, 20}, {20}, 10, {{0, 1, 20}, {2, 2, N}}},
      // ... and one at W + R[2] = 30 cuts nothing: from R[1] the step ends before it, and
      // past R[2] there is no later start to cut off.
      {"consume exactly at W + R[i+1] does not cut after i", {0, 10, 20}, {30}, 10, {{0, 2, N}}},
      {"just below W + R[i+1] cuts after i", {0, 10, 20}, {29}, 10, {{0, 1, 29}, {2, 2, N}}},
      {"consume before every end cuts nothing", {0, 10, 20}, {5}, 10, {{0, 2, N}}},
      {"each boundary keeps the first cut in consume order", {0, 10, 20, 30}, {25, 22, 15}, 10,
       {{0, 0, 15}, {1, 1, 25}, {2, 3, N}}},
      {"every gap cut", {0, 100, 200}, {50, 150}, 0, {{0, 0, 50}, {1, 1, 150}, {2, 2, N}}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(ScaleAcrossTopDogSearchSpace::regionsOf(t.release, t.consume, t.w), t.regions);
  }
}

// ---- the main cluster's model and the stand-in local clusters ----

// Stand-in central managers on every loopback address at one port: each scheduling order
// (credential checked) is acknowledged, kept as "<cluster> <inner class> <deltas>", and
// answered as `answer` says for that cluster: the answer is queued on the step and the
// step's scheduling states posted with the sender, as the Meta transaction does.
class StandInClusters {
 public:
  using Answer = std::function<MetaData*(const std::string& cluster, MetaData* order)>;
  bool start() {
    return peer_.start(nullptr, [this](int fd) { serve(fd); });
  }
  int port() const { return peer_.port(); }
  void stop() { peer_.stop(); }
  std::vector<std::string> orders() {
    std::lock_guard<std::mutex> g(m_);
    return orders_;
  }
  void clearOrders() {
    std::lock_guard<std::mutex> g(m_);
    orders_.clear();
  }
  std::map<std::string, VtMCluster*> byAddress;   // 127.0.0.2 -> east ...
  cmStep* step = nullptr;
  Answer answer;
  std::function<void()> beforePost;   // run before each answer is posted

 private:
  void serve(int fd) {
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    VtMCluster* cluster = byAddress[text];
    const std::string name = cluster ? cluster->name().c_str() : text;
    VtStream in(fd, true);
    for (;;) {
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) break;
      ContextList<MetaData> got(0, 0, true);
      if (!got.routeFastPath(in)) break;
      in.encode();
      int ack = 0;
      if (!in.route(ack) || !in.endofrecord(1)) break;
      ContextList<MetaData>::cursor_t cur = nullptr;
      while (cur != got.list().tail) {
        auto* wrapper = dynamic_cast<MetaOrderForScheduling*>(got.list().next(cur));
        if (!wrapper || !wrapper->metaData()) continue;
        MetaData* inner = wrapper->metaData();
        std::string shown = name + " " + inner->type_name();
        if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(inner))
          for (int i = 0; i < o->_proposed_start_time_deltas.size(); ++i)
            shown += " " + std::to_string(o->_proposed_start_time_deltas[i]);
        if (auto* o = dynamic_cast<MetaOrderSchedulingAid*>(inner))
          shown += " " + std::to_string(o->_time_delta_to_prior_T_NOW);
        {
          std::lock_guard<std::mutex> g(m_);
          orders_.push_back(shown);
        }
        MetaData* reply = answer ? answer(name, inner) : nullptr;
        if (!reply || !step) continue;
        if (beforePost) beforePost();
        ScaleAcrossClusterStates& states = step->getScaleAcross().schedulingStates();
        reply->setSenderCluster(cluster);
        reply->get_ref("StandInClusters");   // the queue's
        step->getScaleAcross().queueMetaData(reply, states);
        vt_lock_write("StandInClusters", step->_scale_across_lock, "_scale_across_lock");
        states.post(cluster);
        vt_unlock("StandInClusters", step->_scale_across_lock, "_scale_across_lock");
      }
    }
  }
  std::mutex m_;
  std::vector<std::string> orders_;
  mc_test::LoopbackPeer peer_;
};

// What a local cluster offers: per start-time delta the nodes (of one task each) it holds.
struct Offers {
  std::map<int, int> nodes;
};

MetaResourceAllocation* allocationOf(int delta, int nodes) {
  MetaResourceAllocation* a = MetaResourceAllocation::createNew();
  a->_start_time_delta = delta;
  TaskNodeAllocation* t = TaskNodeAllocation::createNew();
  t->_node_count = nodes;
  t->_tasks_per_node = 1;
  t->_node_set_id = 1;
  ContextList<TaskAllocation>::cursor_t cur = nullptr;
  a->_task_allocations.insert_last(t, cur);
  return a;
}

// The search space with a placement of its own: the step fits when the offers hold `need`
// nodes together; each evaluated delta is kept.
class CountingSpace : public ScaleAcrossTopDogSearchSpace {
 public:
  CountingSpace(cmStep* s, const std::vector<VtMCluster*>& cl, Hard* h, int vspace, int32_t t_now, int need_nodes)
      : ScaleAcrossTopDogSearchSpace(s, cl, h, vspace, t_now), need(need_nodes) {}
  bool place(cmStep*, ContextList<MetaResourceAllocation>& offers,
             ContextList<MetaResourceAllocation>& output) override {
    int nodes = 0;
    ContextList<MetaResourceAllocation>::cursor_t cur = nullptr, out = nullptr;
    while (cur != offers.list().tail) {
      MetaResourceAllocation* a = offers.list().next(cur);
      nodes += a->getNodeCount();
      output.insert_last(a, out);
    }
    evaluated.push_back(nodes);
    return nodes >= need;
  }
  int need;
  std::vector<int> evaluated;   // nodes offered at each evaluation
};

class ScaleAcrossTopDogTest : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS | D_NEGOTIATE);
    registerMetaCreators();
    hook = std::make_unique<mc_test::DownHook>();
    vt_test::install_config(mc_test::cluster_config("main", kStanzas, 600));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    if (VtMCluster* own = VtConfig::this_cluster->getMCluster()) own->rel_ref("test");
    configuration_lock().v();
    take_clusters({"main", "east", "west"}, "main");
    if (HasFatalFailure()) return;
    ClusterSync::instance().reset();
    t_now = static_cast<int32_t>(ClusterSync::instance().tNow());
    virtual_spaces()->reset(t_now);
    {
      SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
      cls = c->classpath.do_get(const_cast<char*>("batch"));
    }
    cls->numMachAvail.setReal(16);
    ResourceAllocationList::instance().clear();
    persistentTopDogs().resize(0);
    hard = std::make_unique<Hard>();
    machine = new cmMachine();
    machine->get_ref("test");
    machine->set_name(string("m1"));
    VtRunpolicy* rp = new VtRunpolicy();
    rp->_start_expr = "LoadAvg < 4.0";
    rp->_machine_mode = "general";
    machine->set_runpolicy(rp);
    machine->get_runclass(cls)->max_count = 1000;
    machine->max_starters = 1000;
    rp->_max_starters = 1000;
    c->serverpath.do_enqueue(machine);
    machine->set_flag(cmMachine::ON_SERVERPATH);
    local = {clusters["east"], clusters["west"]};
    SchedulingReasons::clear();
  }
  void TearDown() override {
    if (hard) hard->deleteClusterAvailabilityVSpace();
    for (auto& e : clusters) e.second->stopCMQueue();
    // The stand-ins' thread posts to the steps ended below.
    cms.stop();
    ResourceAllocationList::instance().clear();
    persistentTopDogs().resize(0);
    for (cmStep* s : running) {
      string key = s->id();
      c->global_steppath.dequeue(&key);
      s->removeMachines();
      s->_class_rec = nullptr;
      s->rel_ref("test");
    }
    running.clear();
    for (auto& e : steps) {
      e.second->getScaleAcross().schedulingStates().cancelTimer();
      if (TopDog* td = e.second->_top_dog) delete td;
      e.second->_class_rec = nullptr;
    }
    if (machine) {
      c->serverpath.do_dequeue(machine);
      if (RunClassRec* rc = static_cast<RunClassRec*>(machine->runclasspath.find(cls->name))) {
        machine->runclasspath.remove(cls->name);
        delete rc;
      }
      machine->rel_ref("test");
    }
    hard.reset();
    end_steps();
    ClusterSync::instance().reset();
    end_model({"main", "east", "west"});
    virtual_spaces()->reset(0);
    hook.reset();
    VtMCluster::setCentralManagerPort(0);
  }

  bool standIns() {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    if (!munged.running()) return false;
    PeerCredential::configure(munged.socket(), "127.0.0.1");
    if (!cms.start()) return false;
    cms.byAddress = {{"127.0.0.2", clusters["east"]}, {"127.0.0.3", clusters["west"]}};
    VtMCluster::setCentralManagerPort(cms.port());
    return true;
  }

  // Free class initiators now; a running step holding `tasks` of them until t_now + end.
  void initiators(int now) { cls->numInitAvail.setReal(now); }
  void runningUntil(int tasks, int end) {
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->set_id(("r" + std::to_string(running.size()) + ".1.0").c_str());
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(1000, 1000);
    s->_class_rec = cls;
    s->set_state(Step::RUNNING);
    Node* n = new Node();
    n->set_instances(1, 1);
    n->set_initiatorCount(tasks);
    s->addNode(n);
    n->addMachine(machine, 1);
    s->_expected_end_time = t_now + end - 5;
    string key = s->id();
    EXPECT_EQ(c->global_steppath.enqueue(s, &key), 1);
    running.push_back(s);
  }
  // The scale-across step: `nodes` nodes of one task each (`tasks` tasks in one node with
  // nodes 0), `limit` seconds (it needs limit + 5).
  cmStep* saStep(int tasks, int limit, int nodes = 0, const char* id = "sa1") {
    cmStep* s = make_step(id);
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(limit, limit);
    s->_class_rec = cls;
    s->set_state(Step::IDLE);
    Node* n = new Node();
    n->set_instances(nodes > 0 ? nodes : 1, nodes > 0 ? nodes : 1);
    n->set_initiatorCount(nodes > 0 ? 1 : tasks);
    s->addNode(n);
    s->getScaleAcross().schedulingStates().startTimer(300);
    cms.step = s;
    return s;
  }
  ScaleAcrossClusterResources& res(cmStep* s) { return ScaleAcrossScheduling::of(s).resources; }
  // Aid answers of the clusters given to the step's resources as the aid exchange leaves
  // them: records of east and west, R and C merged, |R| empty slots each.
  void aid(cmStep* s, const std::map<std::string, std::pair<std::vector<int>, std::vector<int>>>& per) {
    std::vector<int> release, consume;
    for (VtMCluster* cl : local) {
      ClusterMetaResourceAllocations* r = res(s).do_get(cl);
      MetaResponseSchedulingAid* a = MetaResponseSchedulingAid::createNew();
      auto it = per.find(cl->name().c_str());
      if (it != per.end()) {
        for (int d : it->second.first) a->_resource_release_time_deltas[a->_resource_release_time_deltas.size()] = d;
        for (int d : it->second.second) a->_resource_consume_time_deltas[a->_resource_consume_time_deltas.size()] = d;
        release.insert(release.end(), it->second.first.begin(), it->second.first.end());
        consume.insert(consume.end(), it->second.second.begin(), it->second.second.end());
      }
      r->setAidAnswer(a);
    }
    std::sort(release.begin(), release.end());
    release.erase(std::unique(release.begin(), release.end()), release.end());
    std::sort(consume.begin(), consume.end());
    consume.erase(std::unique(consume.begin(), consume.end()), consume.end());
    for (VtMCluster* cl : local) res(s).do_get(cl)->resetReleaseSlots(static_cast<int>(release.size()));
    res(s).release_deltas = release;
    res(s).consume_deltas = consume;
  }
  // The stand-ins answer every max-sub-step order from the clusters' offers.
  struct Aid {
    std::vector<int> release, consume;
    int flags = 0;
  };
  // A cluster without an aid entry answers an empty aid, a silent one nothing.
  void answerFrom(std::map<std::string, Offers> offers, std::map<std::string, Aid> aids = {},
                  std::set<std::string> silent = {}) {
    cms.answer = [offers, aids, silent](const std::string& cluster, MetaData* order) -> MetaData* {
      if (silent.count(cluster)) return nullptr;
      if (auto* q = dynamic_cast<MetaOrderSchedulingAid*>(order)) {
        auto it = aids.find(cluster);
        MetaResponseSchedulingAid* r = MetaResponseSchedulingAid::createNew();
        r->_step_id = q->_step_id;
        if (it == aids.end()) return r;
        for (int d : it->second.release) r->_resource_release_time_deltas[r->_resource_release_time_deltas.size()] = d;
        for (int d : it->second.consume) r->_resource_consume_time_deltas[r->_resource_consume_time_deltas.size()] = d;
        r->_flags = it->second.flags;
        return r;
      }
      auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(order);
      if (!o) return nullptr;
      MetaResponseMaxSubStep* r = MetaResponseMaxSubStep::createNew();
      r->_step_id = o->_step_id;
      auto it = offers.find(cluster);
      ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
      for (int i = 0; i < o->_proposed_start_time_deltas.size(); ++i) {
        const int d = o->_proposed_start_time_deltas[i];
        if (it == offers.end()) continue;
        auto n = it->second.nodes.find(d);
        if (n != it->second.nodes.end() && n->second > 0) r->_max_sub_steps.insert_last(allocationOf(d, n->second), cur);
      }
      return r;
    };
  }
  // The availability space over the running steps, made as a pass makes it (the
  // coordinator's lock held); the search's virtual space as the top-dog search makes it.
  void availability() {
    JobStartPreemptCollection::lock().p();
    hard->getClusterAvailabilityVSpace();
    JobStartPreemptCollection::lock().v();
  }
  int searchSpace() {
    availability();
    return hard->addVirtualSpace(t_now + 1);
  }
  // The whole search under the locks of a step's decision in the pass: the coordinator's,
  // then the step's read-to-promote.
  bool search(cmStep* s) {
    JobStartPreemptCollection::lock().p();
    s->stepLock().pr_promote();
    const bool made = hard->schedule_scale_across_top_dog_main(s, local);
    s->stepLock().v();
    JobStartPreemptCollection::lock().v();
    return made;
  }
  // Deltas of the allocations in a cluster's slots ("-" empty, "p" an empty placeholder).
  std::vector<std::string> slots(cmStep* s, const char* cluster) {
    std::vector<std::string> out;
    for (MetaResourceAllocation* a : res(s).do_get(clusters[cluster])->by_release_index) {
      if (!a) out.push_back("-");
      else if (a->getNodeCount() == 0) out.push_back("p" + std::to_string(a->_start_time_delta));
      else out.push_back(std::to_string(a->_start_time_delta));
    }
    return out;
  }

  std::unique_ptr<mc_test::DownHook> hook;
  StandInClusters cms;
  ClassRec* cls = nullptr;
  std::unique_ptr<Hard> hard;
  cmMachine* machine = nullptr;
  std::vector<cmStep*> running;
  std::vector<VtMCluster*> local;
  int32_t t_now = 0;
};

// The main check follows the class's free initiators at each candidate's start: 2 now, 6
// once a running step's 4 end at 100; a step of 5 passes from 100 on. The space keeps its
// new index and the list's range is as before.
TEST_F(ScaleAcrossTopDogTest, MainCheckFollowsTheFreeInitiatorsAtEachStart) {
  initiators(2);
  runningUntil(4, 100);
  cmStep* s = saStep(5, 50);
  aid(s, {{"east", {{0, 50, 100, 150}, {}}}});
  const int k = searchSpace();
  ASSERT_GE(k, 1);
  VirtualSpaces* vs = virtual_spaces();
  const int32_t f = vs->first(), l = vs->last();
  CountingSpace space(s, local, hard.get(), k, t_now, 1);
  const bool expected[] = {false, false, true, true};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(space.checkMainResources(i), expected[i]);
    EXPECT_EQ(vs->time(space.virtualSpace()), t_now + res(s).release_deltas[static_cast<size_t>(i)]);
    EXPECT_EQ(vs->first(), f);
    EXPECT_EQ(vs->last(), l);
  }
}

// Orders the stand-ins got since the last call, sorted (the clusters' queues run apart).
#define TAKE_ORDERS()                                  \
  ([&] {                                               \
    std::vector<std::string> o = cms.orders();         \
    cms.clearOrders();                                 \
    std::sort(o.begin(), o.end());                     \
    return o;                                          \
  }())

// Groups of candidates against two clusters, east releasing at 0, 100, 200 and west at 50,
// 200 (R = 0 50 100 200): each cluster is asked only for starts none of its answers covers
// (a covered or rejected probe asks a substitute among its own releases), two admitting
// candidates give the earlier position, and the best delta only decreases. The step needs 4
// nodes over the clusters.
TEST_F(ScaleAcrossTopDogTest, LowestCandidateAsksWhatNoAnswerCoversAndKeepsTheBestDelta) {
  ASSERT_TRUE(standIns());
  initiators(100);
  cmStep* s = saStep(1, 50);
  aid(s, {{"east", {{0, 100, 200}, {}}}, {"west", {{50, 200}, {}}}});
  answerFrom({{"east", {{{0, 1}, {50, 1}, {100, 3}, {200, 3}}}}, {"west", {{{100, 2}, {200, 2}}}}});
  const int k = searchSpace();
  ASSERT_GE(k, 1);
  CountingSpace space(s, local, hard.get(), k, t_now, 4);
  const std::string order = " MetaOrderScheduleMaxSubStep";
  struct Call {
    const char* name;
    std::vector<int> candidates;
    int position, best;
    std::vector<std::string> orders;
    std::vector<int> evaluated;   // nodes offered at each evaluation
  };
  const Call calls[] = {
      {"the last start admits", {3}, 0, 200, {"east" + order + " 200", "west" + order + " 200"}, {5}},
      // East's covered 200 asks its first empty release, 0, instead; west's answer for 100
      // also stands for 50. Both candidates admit: the first one is taken.
      {"two admit: the earlier", {2, 3}, 0, 100, {"east" + order + " 100 0", "west" + order + " 100"}, {5}},
      // Only west's slot of 0 is empty: east is not asked; west has nothing at 0.
      {"none admits: the best stays", {0, 1}, -1, 100, {"west" + order + " 0"}, {1, 3}},
      {"a later admitting start leaves the best", {3}, 0, 100, {}, {5}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    space.evaluated.clear();
    EXPECT_EQ(space.lowestCandidate(c.candidates), c.position);
    EXPECT_EQ(space.bestDelta(), c.best);
    EXPECT_EQ(TAKE_ORDERS(), c.orders);
    EXPECT_EQ(space.evaluated, c.evaluated);
  }
  ASSERT_NE(space.bestPlacement(), nullptr);
  EXPECT_EQ(space.bestPlacement()->count(), 2);
  // Each answer stands in every slot it covers; west's silence at 0 leaves its placeholder.
  EXPECT_EQ(slots(s, "east"), (std::vector<std::string>{"0", "0", "100", "200"}));
  EXPECT_EQ(slots(s, "west"), (std::vector<std::string>{"p0", "100", "100", "200"}));
  EXPECT_EQ(logged("SA: TD no need to compute resources on LOCALs, saved one trip!"), 1);
  EXPECT_EQ(logged("SA: active_cluster[0] = east will not be checked this iteration - no start times to check"), 1);
}

// Candidates the main cluster rejects (its free initiators suffice from 100 on) are never
// evaluated, though the clusters are asked for substitutes in their place; a group the main
// cluster rejects whole sends nothing.
TEST_F(ScaleAcrossTopDogTest, MainRejectedCandidatesAreNeverEvaluated) {
  ASSERT_TRUE(standIns());
  initiators(2);
  runningUntil(4, 100);
  cmStep* s = saStep(5, 50);
  aid(s, {{"east", {{0, 50, 100}, {}}}, {"west", {{0, 100}, {}}}});
  answerFrom({{"east", {{{0, 5}, {50, 5}, {100, 5}}}}, {"west", {{{0, 5}, {100, 5}}}}});
  const int k = searchSpace();
  ASSERT_GE(k, 1);
  CountingSpace space(s, local, hard.get(), k, t_now, 1);
  EXPECT_EQ(space.lowestCandidate({0, 1, 2}), 2);
  EXPECT_EQ(space.bestDelta(), 100);
  EXPECT_EQ(space.evaluated, std::vector<int>{10});
  EXPECT_EQ(TAKE_ORDERS(), (std::vector<std::string>{"east MetaOrderScheduleMaxSubStep 0 50 100",
                                                     "west MetaOrderScheduleMaxSubStep 0 100"}));
  EXPECT_EQ(logged("SA: proposedStartTimeDelta[0] = 0 will not be checked: MAIN does not pass resource check for it"),
            1);
  // Slots 0 and 1 hold answers that would fit; the main cluster still rules them out.
  EXPECT_EQ(space.lowestCandidate({0, 1}), -1);
  EXPECT_EQ(space.evaluated.size(), 1u);
  EXPECT_TRUE(TAKE_ORDERS().empty());
  EXPECT_EQ(logged("SA: TD solution not found at any time proposed so far due to MAIN resource constraints"), 1);
}

// The trip decision: a trip is saved only when every record holds an allocation at every
// candidate's index.
TEST_F(ScaleAcrossTopDogTest, TripIsSavedOnlyWhenEveryRecordHoldsEveryCandidate) {
  cmStep* s = saStep(1, 50);
  aid(s, {{"east", {{0, 50, 100}, {}}}, {"west", {{0, 100}, {}}}});
  CountingSpace space(s, local, hard.get(), 0, t_now, 1);
  struct Case {
    const char* name;
    std::vector<int> east, west;   // filled slots
    std::vector<int> candidates;
    bool trip;
  };
  const Case cases[] = {
      {"every record holds every candidate", {0, 1, 2}, {0, 1, 2}, {0, 2}, false},
      {"one record lacks one candidate", {0, 1, 2}, {0}, {0, 2}, true},
      {"slots beside the candidates do not count", {1}, {1}, {1}, false},
      {"nothing held", {}, {}, {0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [name, filled] : {std::pair<const char*, const std::vector<int>*>{"east", &c.east}, {"west", &c.west}}) {
      ClusterMetaResourceAllocations* r = res(s).do_get(clusters[name]);
      r->resetReleaseSlots(3);
      for (int u : *filled) r->setReleaseSlot(u, allocationOf(res(s).release_deltas[static_cast<size_t>(u)], 1));
    }
    EXPECT_EQ(space.needToCheckCandidates(c.candidates), c.trip);
  }
  res(s).clearRecords();
  EXPECT_FALSE(space.needToCheckCandidates({0}));
}

// What one cluster (east) is asked for each probe, and the placeholders that mark the
// asked starts in every slot they stand for (the step needs 55 seconds).
TEST_F(ScaleAcrossTopDogTest, ProposedStartTimesAndTheirPlaceholders) {
  cmStep* s = saStep(1, 50);
  struct Case {
    const char* name;
    std::vector<int> east_release, east_consume;
    bool east_aid;
    std::map<int, int> answered;   // slot -> delta of an answer already there
    std::vector<int> probes;
    std::vector<int> asked;
    std::vector<std::string> slots;
  };
  const std::vector<int> releases{0, 100, 200};   // with west's 50: R = 0 50 100 200
  const Case cases[] = {
      {"each empty candidate slot is asked", releases, {}, true, {}, {1, 2, 3}, {50, 100, 200},
       {"p50", "p50", "p100", "p200"}},
      {"a rejected probe asks the first empty release", releases, {}, true, {}, {-1}, {0}, {"p0", "p0", "-", "-"}},
      {"a filled probe asks a substitute, once per probe", releases, {}, true, {{2, 100}}, {2, 2}, {0, 200},
       {"p0", "p0", "100", "p200"}},
      {"a probe an earlier placeholder covers asks a substitute", releases, {}, true, {}, {0, 1}, {0, 100},
       {"p0", "p0", "p100", "-"}},
      {"a consume time before the next end narrows the placeholder", releases, {100}, true, {}, {0}, {0},
       {"p0", "-", "-", "-"}},
      {"without an aid answer: candidates only, standing for every slot", releases, {}, false, {}, {-1, 2}, {100},
       {"p100", "p100", "p100", "p100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    res(s).clearRecords();
    aid(s, {{"east", {c.east_release, c.east_consume}}, {"west", {{50}, {}}}});
    ClusterMetaResourceAllocations* r = res(s).do_get(clusters["east"]);
    if (!c.east_aid) r->setAidAnswer(nullptr);
    for (auto [u, d] : c.answered) r->setReleaseSlot(u, allocationOf(d, 1));
    CountingSpace space(s, local, hard.get(), 0, t_now, 1);
    MetaOrderScheduleMaxSubStep* order = MetaOrderScheduleMaxSubStep::createNew();
    order->get_ref("test");
    space.computeProposedStartTimeDeltas(c.probes, order, clusters["east"]);
    std::vector<int> asked;
    for (int i = 0; i < order->_proposed_start_time_deltas.size(); ++i)
      asked.push_back(order->_proposed_start_time_deltas[i]);
    order->rel_ref("test");
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(slots(s, "east"), c.slots);
    EXPECT_NE(r->aid_answer, nullptr);   // attached empty when missing
  }
}

// The range to search: one region is all of R; otherwise the region ends in groups of up
// to 3, the first region whose end admits; else the last region.
class ScriptedSpace : public ScaleAcrossTopDogSearchSpace {
 public:
  ScriptedSpace(cmStep* s, Hard* h, int admits_from)
      : ScaleAcrossTopDogSearchSpace(s, {}, h, 0, 0), from(admits_from) {}
  int lowestCandidate(const std::vector<int>& candidates) override {
    groups.push_back(candidates);
    for (size_t i = 0; i < candidates.size(); ++i)
      if (candidates[i] >= from) return static_cast<int>(i);
    return -1;
  }
  int from;
  std::vector<std::vector<int>> groups;
};

TEST_F(ScaleAcrossTopDogTest, RegionToSearchIsTheFirstWhoseEndAdmits) {
  cmStep* s = saStep(1, 50);
  res(s).release_deltas = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90};
  const std::vector<Region> five{{0, 1, 1}, {2, 3, 1}, {4, 5, 1}, {6, 7, 1}, {8, 9, ScaleAcrossTopDogSearchSpace::NO_DELTA}};
  struct Case {
    const char* name;
    std::vector<Region> regions;
    int admits_from;
    int first, last;
    std::vector<std::vector<int>> groups;
  };
  const Case cases[] = {
      {"one region: all of R, nothing asked", {{0, 9, ScaleAcrossTopDogSearchSpace::NO_DELTA}}, 0, 0, 9, {}},
      {"the second end of the first group", five, 3, 2, 3, {{1, 3, 5}}},
      {"the group before the last region", five, 7, 6, 7, {{1, 3, 5}, {7}}},
      {"no end admits: the last region", five, 100, 8, 9, {{1, 3, 5}, {7}}},
      {"two regions: the first end alone", {{0, 2, 1}, {3, 9, ScaleAcrossTopDogSearchSpace::NO_DELTA}}, 0, 0, 2,
       {{2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSpace space(s, hard.get(), c.admits_from);
    int first = -1, last = -1;
    space.chooseRange(c.regions, first, last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(space.groups, c.groups);
  }
}

// The scheduling aid: the clusters' release and consume deltas merged ascending without
// repeats, each record left with one empty slot per release delta (what it held released),
// the order carrying the seconds since the previous T_NOW; a cluster that does not answer
// in time counts as releasing and taking nothing, at no limit, and is timed out.
TEST_F(ScaleAcrossTopDogTest, SchedulingAidMergesTheClustersTimes) {
  ASSERT_TRUE(standIns());
  cmStep* s = saStep(1, 50);
  struct Case {
    const char* name;
    std::map<std::string, Aid> aids;
    std::set<std::string> silent;
    int previous_t_now;
    std::vector<int> release, consume;
    std::vector<std::string> orders;
    std::vector<std::string> timed_out;
  };
  const Case cases[] = {
      {"both answer",
       {{"east", {{100, 0, 50}, {300}, 0}}, {"west", {{50, 200}, {300, 10}, 1}}},
       {},
       0,
       {0, 50, 100, 200},
       {10, 300},
       {"east MetaOrderSchedulingAid -1", "west MetaOrderSchedulingAid -1"},
       {}},
      {"west is silent", {{"east", {{30}, {}, 0}}, {"west", {{60}, {70}, 1}}}, {"west"}, t_now - 40, {30}, {}, {"east MetaOrderSchedulingAid 40",
                                                                              "west MetaOrderSchedulingAid 40"},
       {"west"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answerFrom({}, c.aids, c.silent);
    s->getScaleAcross().previous_t_now = c.previous_t_now;
    // Fresh records, as the top-dog search leaves them, but for a filled slot in each.
    res(s).clearRecords();
    for (VtMCluster* cl : local) res(s).do_get(cl)->setReleaseSlot(5, allocationOf(7, 1));
    // A silent cluster is awaited until the step's timer ends; the other's answer, a
    // loopback exchange, comes long before.
    s->getScaleAcross().schedulingStates().startTimer(c.timed_out.empty() ? 300 : 5);
    hard->get_scale_across_scheduling_aid_main(s, local);
    EXPECT_EQ(res(s).release_deltas, c.release);
    EXPECT_EQ(res(s).consume_deltas, c.consume);
    for (VtMCluster* cl : local) {
      ClusterMetaResourceAllocations* r = res(s).do_get(cl);
      EXPECT_EQ(r->by_release_index, std::vector<MetaResourceAllocation*>(c.release.size(), nullptr));
      ASSERT_NE(r->aid_answer, nullptr);
      const bool answered = !c.silent.count(cl->name().c_str());
      const Aid& a = c.aids.at(cl->name().c_str());
      EXPECT_EQ(r->aid_answer->_flags, answered ? a.flags : 0);
      EXPECT_EQ(r->aid_answer->_resource_release_time_deltas.size(), answered ? static_cast<int>(a.release.size()) : 0);
    }
    EXPECT_EQ(TAKE_ORDERS(), c.orders);
    EXPECT_EQ(hook->marked(), c.timed_out);
  }
}

// Once the step's timer has ended (it bounds every wait of the step's pass) no order goes
// out, so nothing is awaited without a bound: the aid counts every cluster as silent, and a
// group is judged on the answers held.
TEST_F(ScaleAcrossTopDogTest, NoOrderOnceTheStepsTimerHasEnded) {
  ASSERT_TRUE(standIns());
  initiators(100);
  cmStep* s = saStep(1, 50);
  answerFrom({{"east", {{{0, 5}}}}, {"west", {{{0, 5}}}}}, {{"east", {{0}, {}, 0}}, {"west", {{0}, {}, 0}}});
  s->getScaleAcross().schedulingStates().cancelTimer();
  EXPECT_FALSE(search(s));
  EXPECT_TRUE(SchedulingReasons::contains("Not enough resources for this step as top-dog.\n"));
  EXPECT_TRUE(TAKE_ORDERS().empty());
  aid(s, {{"east", {{0, 100}, {}}}, {"west", {{0}, {}}}});
  res(s).do_get(clusters["east"])->setReleaseSlot(1, allocationOf(100, 2));
  const int k = searchSpace();
  ASSERT_GE(k, 1);
  CountingSpace space(s, local, hard.get(), k, t_now, 2);
  EXPECT_EQ(space.lowestCandidate({0, 1}), 1);
  EXPECT_EQ(space.evaluated, (std::vector<int>{0, 2}));
  EXPECT_TRUE(TAKE_ORDERS().empty());
  EXPECT_TRUE(hook->marked().empty());
}

// ---- the whole search ----

// No cluster reports a release time: no top dog, no virtual space, the reasons (the
// clusters at their own limit first); the aid order carries -1 without a previous T_NOW.
TEST_F(ScaleAcrossTopDogTest, NoReleaseTimeMakesNoTopDog) {
  ASSERT_TRUE(standIns());
  initiators(100);
  cmStep* s = saStep(1, 50);
  const std::string east_limit =
      "This step can not become a top-dog on cluster east. MAX_TOP_DOGS limit reached on this cluster.\n";
  const std::string west_limit =
      "This step can not become a top-dog on cluster west. MAX_TOP_DOGS limit reached on this cluster.\n";
  const std::string none = "Not enough resources for this step as top-dog.\n";
  struct Case {
    const char* name;
    int east_flags, west_flags;
    std::vector<int> east_consume;
    std::string reasons;
  };
  const Case cases[] = {
      {"no cluster releases", 0, 0, {40}, none},
      {"every cluster at its limit", 1, 1, {}, east_limit + west_limit + "MAX_TOP_DOGS limit reached on all local clusters.\n" + none},
      {"one of two at its limit", 1, 0, {}, east_limit + none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulingReasons::clear();
    answerFrom({}, {{"east", {{}, c.east_consume, c.east_flags}}, {"west", {{}, {}, c.west_flags}}});
    availability();
    const int spaces = virtual_spaces()->count();
    EXPECT_FALSE(search(s));
    std::string all;
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) all += SchedulingReasons::reasons[i].c_str();
    EXPECT_EQ(all, c.reasons);
    EXPECT_EQ(virtual_spaces()->count(), spaces);
    EXPECT_EQ(s->_top_dog, nullptr);
    EXPECT_EQ(TAKE_ORDERS(),
              (std::vector<std::string>{"east MetaOrderSchedulingAid -1", "west MetaOrderSchedulingAid -1"}));
  }
  EXPECT_EQ(logged("SA: schedule_scale_across_top_dog_main(sa1.0): MAX_TOP_DOGS limit reached on all local "
                   "clusters.\nNot enough resources for this step as top-dog.\n."),
            1);
}

// A claim in the future with a fixed end.
struct Claim : ResourceAllocation {
  explicit Claim(int32_t space) { space_index = space; }
  long expectedEndTime() override { return 1000000; }
  ResourceUpdatingContainer* createResourceUpdatingContainer() override { return nullptr; }
  const char* name() override { return "claim"; }
};

// The whole search for a step of 3 nodes, east releasing at 0 and 100, west at 0 and 200:
// with enough offered at 100 it becomes a persistent top dog there (its own space, the
// query message), without it no top dog and no space is left; either way the list's
// current and last interfering indexes are as before.
TEST_F(ScaleAcrossTopDogTest, SearchMakesATopDogAtTheEarliestCommonStart) {
  ASSERT_TRUE(standIns());
  initiators(100);
  struct Case {
    const char* id;
    std::map<std::string, Offers> offers;
    bool made;
  };
  const Case cases[] = {
      {"fits", {{"east", {{{0, 1}, {100, 2}}}}, {"west", {{{0, 1}, {200, 1}}}}}, true},
      {"never", {{"east", {{{0, 1}, {100, 1}}}}, {"west", {{{0, 1}, {200, 1}}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    SchedulingReasons::clear();
    cmStep* s = saStep(0, 50, 3, c.id);
    answerFrom(c.offers, {{"east", {{0, 100}, {}}}, {"west", {{0, 200}, {}}}});
    availability();
    VirtualSpaces* vs = virtual_spaces();
    vs->setRange(0, 0);
    const int spaces = vs->count();
    EXPECT_EQ(search(s), c.made);
    EXPECT_EQ(vs->first(), 0);
    EXPECT_EQ(vs->last(), 0);
    string messages;
    s->getMessages(messages);
    if (c.made) {
      ASSERT_NE(s->_top_dog, nullptr);
      EXPECT_TRUE(s->_top_dog->persistent);
      EXPECT_EQ(s->_top_dog->start_time, t_now + 100);
      EXPECT_EQ(vs->count(), spaces + 1);
      EXPECT_EQ(vs->time(s->_top_dog->space_index), t_now + 100);
      EXPECT_EQ(SchedulingReasons::reasons.size(), 0);
      EXPECT_NE(std::string(messages.c_str()).find("This step is top-dog.\nConsidered at: "), std::string::npos);
      EXPECT_NE(std::string(messages.c_str()).find("Will start by: "), std::string::npos);
    } else {
      EXPECT_EQ(s->_top_dog, nullptr);
      EXPECT_EQ(vs->count(), spaces);
      EXPECT_TRUE(SchedulingReasons::contains("Not enough resources for this step as top-dog.\n"));
      EXPECT_EQ(std::string(messages.c_str()).find("top-dog"), std::string::npos);
    }
    TAKE_ORDERS();
  }
}

// A start found whose space cannot be moved there (a claim starts in it by then): no top
// dog, and the search answers false.
TEST_F(ScaleAcrossTopDogTest, FoundStartWithoutItsSpaceIsNoTopDog) {
  ASSERT_TRUE(standIns());
  initiators(100);
  cmStep* s = saStep(0, 50, 3);
  answerFrom({{"east", {{{0, 2}, {100, 2}}}}, {"west", {{{0, 1}}}}}, {{"east", {{0, 100}, {}}}, {"west", {{0}, {}}}});
  availability();
  Claim claim(1);   // the search's space is V1: nothing else is in the list
  int answers = 0;
  cms.beforePost = [&] {
    if (++answers == 3) ResourceAllocationList::instance().append(&claim);
  };
  EXPECT_FALSE(search(s));
  EXPECT_EQ(s->_top_dog, nullptr);
  EXPECT_EQ(logged("SA: schedule_scale_across_top_dog_main(sa1.0): Solution found for top-dog."), 1);
  EXPECT_EQ(logged("SA: schedule_scale_across_top_dog_main(sa1.0) ERROR - can not move virtual space V1 to time 0."), 1);
  EXPECT_EQ(s->getScaleAcross().previous_t_now, 0);
  cms.beforePost = nullptr;
  ResourceAllocationList::instance().remove(&claim);
}
}  // namespace
