// The main cluster's scheduling of a scale-across step against stand-in central managers of
// its local clusters east and west: which steps each role decides, the step's pass (the
// global check, the step synchronisation, the start-now offer, the top-dog limits, the texts
// it leaves and the state it empties), the offers kept per cluster, an earlier top dog given
// back, and a whole pass that synchronises, offers and releases.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "cm/multicluster/TaskAllocation.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "net/MachineQueue.h"
#include "sync/Clock.h"
#include "tests/support/PrivateMunged.h"

namespace {

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n}\n"
    "multicluster west {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.3\n}\n";

const char* const kSettings =
    "SCHEDULER_TYPE = BACKFILL\nMIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n"
    "SYSPRIO = 0 - QDate\n";

// Stand-in central managers on every loopback address at one port: each Meta message of a
// MetaCmd record (credential checked) is kept as "<address> <class> <step id>", a scheduling
// order with its inner class and proposed deltas; after the acknowledgement onMessage sees
// the address and each message.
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
  // The records of the start-now exchange and the synchronisation: the top-dog search's
  // scheduling-aid orders left out.
  std::vector<std::string> exchange() {
    std::vector<std::string> out;
    for (const std::string& r : records())
      if (r.find("MetaOrderSchedulingAid") == std::string::npos) out.push_back(r);
    return out;
  }
  // Those that went to one address, in the order they arrived there.
  std::vector<std::string> to(const std::string& address) {
    std::vector<std::string> out;
    for (const std::string& r : exchange())
      if (r.rfind(address + " ", 0) == 0) out.push_back(r);
    return out;
  }
  std::function<void(const std::string&, MetaData*)> onMessage;

 private:
  static std::string text(const std::string& to, MetaData* m) {
    std::string t = to + " " + m->type_name() + " " + m->_step_id.c_str();
    if (auto* w = dynamic_cast<MetaOrderForScheduling*>(m); w && w->metaData()) {
      t += std::string(" ") + w->metaData()->type_name();
      if (auto* o = dynamic_cast<MetaOrderScheduleMaxSubStep*>(w->metaData()))
        for (int i = 0; i < o->_proposed_start_time_deltas.size(); ++i)
          t += " " + std::to_string(o->_proposed_start_time_deltas[i]);
    }
    return t;
  }
  void serve(int fd) {
    struct sockaddr_in local {};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, address, sizeof address);
    const std::string to = address;
    VtStream in(fd, true);
    for (;;) {
      in.decode();
      TransActionHeader h;
      if (!in.skiprecord() || !h.route(in)) break;
      ContextList<MetaData> got(0, 0, true);
      if (!got.routeFastPath(in)) break;
      std::vector<MetaData*> messages;
      ContextList<MetaData>::cursor_t cur = nullptr;
      while (cur != got.list().tail) messages.push_back(got.list().next(cur));
      {
        std::lock_guard<std::mutex> g(m_);
        for (MetaData* m : messages) records_.push_back(text(to, m));
      }
      in.encode();
      int ack = 0;
      if (!in.route(ack) || !in.endofrecord(1)) break;
      if (onMessage)
        for (MetaData* m : messages) onMessage(to, m);
    }
  }
  std::mutex m_;
  std::vector<std::string> records_;
  mc_test::LoopbackPeer peer_;
};

// One start-now offer of a cluster: its start-time delta, to tell offers apart a mark in its
// index delta, and the nodes of one node set it offers (none: an offer of nothing).
struct Offer {
  int delta;
  int mark;
  int nodes = 0;
  int tasks = 0;
};

class MainScaleAcross : public mc_test::MultiClusterTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    p->add_flags(D_SCALE_ACROSS | D_NEGOTIATE);
    registerMetaCreators();
    hook = std::make_unique<mc_test::DownHook>();
  }
  void TearDown() override {
    finish();
    hook.reset();
    VtMCluster::setCentralManagerPort(0);
  }
  // The central manager of cluster self, T seconds of scale-across timeout, its pass's model
  // at now.
  void start(const char* self, int timeout = 4) {
    Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
    vt_test::install_config(mc_test::cluster_config(self, kStanzas, timeout, 60, true, kSettings));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    if (VtMCluster* own = VtConfig::this_cluster->getMCluster()) own->rel_ref("test");
    configuration_lock().v();
    hard = dynamic_cast<Hard*>(c->dispatcher());
    ASSERT_NE(hard, nullptr);
    // A cluster no multicluster stanza names files no cluster records.
    if (VtCluster* cl = VtConfig::this_cluster; cl && cl->multicluster()) {
      take_clusters({"main", "east", "west"}, self);
      if (HasFatalFailure()) return;
    }
    ClusterSync::instance().reset();
    time_t now = Clock::now();
    int free_machines = 0, free_dstg = 0, domains = 0;
    hard->initializeResources(now, free_machines, free_dstg, domains, true, nullptr);
    {
      SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
      batch = c->classpath.do_get(const_cast<char*>("batch"));
    }
    classRoom(64);
  }
  void finish() {
    if (schedd)
      if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->purge();
    for (auto& e : clusters) e.second->stopCMQueue();
    if (hard) {
      ResourceAllocationList& list = ResourceAllocationList::instance();
      for (int32_t i = list.count() - 1; i >= 0; --i)
        if (dynamic_cast<TopDog*>(list[i])) list.removeAt(i);
      for (int i = 0; i < hard->previousTopDogs().size(); ++i) delete hard->previousTopDogs()[i];
      hard->previousTopDogs().clear();
    }
    persistentTopDogs().clear();
    end_steps();
    ClusterSync::instance().reset();
    end_model({"main", "east", "west"});
    cmDispatch::thedispatch = nullptr;
    hard = nullptr;
    schedd = nullptr;
  }
  bool munge() {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    if (!munged.running()) return false;
    PeerCredential::configure(munged.socket(), "127.0.0.1");
    return true;
  }
  // The stand-ins answer as the local clusters do: every synchronise order of a cluster in
  // answering, and each start-now order of a cluster in offers with its offers (in one
  // answer, or one answer each when split).
  void standIns(StandInCMs& cms, std::vector<std::string> answering, std::map<std::string, std::vector<Offer>> offers,
                bool split = false) {
    cms.onMessage = [this, answering, offers, split](const std::string& to, MetaData* m) {
      const std::string name = to == "127.0.0.2" ? "east" : to == "127.0.0.3" ? "west" : "main";
      VtMCluster* from = clusters[name];
      if (dynamic_cast<MetaOrderSynchronize*>(m)) {
        for (const std::string& a : answering)
          if (a == name) ClusterSync::instance().responseSynchronize(from);
        return;
      }
      auto* w = dynamic_cast<MetaOrderForScheduling*>(m);
      if (!w || !dynamic_cast<MetaOrderScheduleMaxSubStep*>(w->metaData())) return;
      auto it = offers.find(name);
      if (it == offers.end()) return;
      cmStep* s = steps.count(w->_step_id.c_str()) ? steps[w->_step_id.c_str()] : queued(w->_step_id.c_str());
      if (!s) return;
      answer(s, from, it->second, split);
    };
  }
  // What the Meta transaction does with answers: each queued on the step, then one post of
  // the sender on its scheduling states.
  void answer(cmStep* s, VtMCluster* from, const std::vector<Offer>& offers, bool split) {
    ScaleAcrossStepData& d = s->getScaleAcross();
    auto one = [&](const std::vector<Offer>& list) {
      MetaResponseMaxSubStep* r = MetaResponseMaxSubStep::createNew();
      r->get_ref("test");   // the queue's
      r->_step_id = s->id();
      r->setSenderCluster(from);
      ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
      for (const Offer& o : list) {
        MetaResourceAllocation* a = MetaResourceAllocation::createNew();
        a->_start_time_delta = o.delta;
        a->_index_start_time_delta = o.mark;
        if (o.nodes > 0) {
          TaskNodeAllocation* t = TaskNodeAllocation::createNew();
          t->_node_count = o.nodes;
          t->_tasks_per_node = o.tasks;
          t->_node_set_id = o.tasks;
          ContextList<TaskAllocation>::cursor_t tc = nullptr;
          a->_task_allocations.insert_last(t, tc);
        }
        r->_max_sub_steps.insert_last(a, cur);
      }
      d.queueMetaData(r, d.schedulingStates());
    };
    if (split)
      for (const Offer& o : offers) one({o});
    else
      one(offers);
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    d.schedulingStates().post(from);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
  }
  // A scale-across step "<id>.0" of one node of two tasks in class batch, arrived at the
  // named clusters.
  cmStep* saStep(const std::string& id, std::vector<const char*> arrived = {}) {
    cmStep* s = make_step(id);
    s->set_state(Step::IDLE);
    s->stepVars().set_wallClock(100, -1);
    s->_class_rec = batch;
    Node* node = new Node();
    node->set_instances(1, 1);
    node->set_initiatorCount(2);
    s->addNode(node);
    arrive(s, arrived);
    return s;
  }
  void arrive(cmStep* s, const std::vector<const char*>& at) {
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    for (const char* n : at) s->getScaleAcross().arrivalStates().state(clusters[n], RECEIVED);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
  }
  // The dispatch cycle as synchronised: the clusters listed answered it.
  void cycleAnswered(std::vector<const char*> names) {
    ClusterSync& sync = ClusterSync::instance();
    std::vector<VtMCluster*> list;
    for (const char* n : names) list.push_back(clusters[n]);
    sync.beginPass(list);
    vt_lock_write("test", sync.lock(), "_scale_across_lock");
    for (VtMCluster* cl : list) sync.cycleStates().state(cl, RECEIVED);
    vt_unlock("test", sync.lock(), "_scale_across_lock");
  }
  // Free slots and machines of batch now: enough for the step, or none.
  void classRoom(int n) {
    batch->numMachAvail.setReal(n);
    batch->numInitAvail.setReal(n);
  }
  // The main cluster's decision of the step, under the locks the queue walk holds.
  void decideMain(cmStep* s) {
    JobStartPreemptCollection::lock().p();
    s->stepLock().pr_promote();
    hard->schedule_scale_across_step_main(s);
    s->stepLock().v();
    JobStartPreemptCollection::lock().v();
  }
  void decide(cmStep* s) {
    int index = 0;
    time_t scratch = 0;
    JobStartPreemptCollection::lock().p();
    s->stepLock().pr_promote();
    hard->do_dispatching_schedule_step(s, index, scratch, nullptr);
    hard->do_dispatching_post_schedule_step(s);
    s->stepLock().v();
    JobStartPreemptCollection::lock().v();
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t b = 0, e; b < text.size(); b = e + 1) {
      e = text.find('\n', b);
      if (e == std::string::npos) e = text.size();
      out.push_back(text.substr(b, e - b));
    }
    return out;
  }
  static std::string messages(cmStep* s) {
    string m;
    s->getMessages(m);
    return m.c_str();
  }
  static std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) out.push_back(SchedulingReasons::reasons[i].c_str());
    return out;
  }
  // A step of this cluster's queues, taken in from a schedd of the test.
  cmStep* queued(const std::string& id) {
    string key(id.c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  cmStep* submit(const std::string& id) {
    schedd = static_cast<cmMachine*>(Machine::get_machine("sasched"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->max_jobs_scheduled = -1;
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("sauser");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sasched");
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(Step::IDLE);
    s->stepVars().set_group("sagroup");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(100, -1);
    s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
    Node* node = new Node();
    node->set_instances(1, 1);
    node->set_initiatorCount(1);
    s->addNode(node);
    j->addStep(s);
    vt_test::take_in(c.get(), {j}, schedd);
    return queued(id + ".0");
  }

  std::unique_ptr<mc_test::DownHook> hook;
  Hard* hard = nullptr;
  ClassRec* batch = nullptr;
  cmMachine* schedd = nullptr;
};

// ---- which steps a cluster decides

// The main cluster decides only scale-across steps, another cluster none; a scale-across
// step on the main cluster is left with its distribution's status, then the reasons of its
// scheduling.
TEST_F(MainScaleAcross, EachClusterDecidesTheStepsOfItsRole) {
  const char* not_sa = "This is not a scale-across step. The main cluster does not schedule non scale-across steps.";
  const char* not_main = "This is a scale-across step but the scheduling cluster is not the main cluster.";
  const char* no_support =
      "This is a scale-across step but the current configuration does not support scale-across scheduling.";
  const struct Row {
    const char* self;
    bool scale_across;
    std::vector<std::string> lines;
  } rows[] = {
      {"main", false, {not_sa}},
      {"east", true, {not_main}},
      // No multicluster stanza names this cluster.
      {"solo", true, {no_support}},
      {"main", true,
       {"Cluster west: cluster is down", "No active clusters available for scale-across step r4.0",
        "Not enough resources to start now."}},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.self) + (r.scale_across ? " scale-across" : " ordinary"));
    if (n > 0) finish();
    start(r.self);
    cmStep* s = make_step("r" + std::to_string(++n), 0, r.scale_across);
    s->set_state(Step::IDLE);
    s->stepVars().set_wallClock(100, -1);
    s->_scale_across_reasons = "Cluster west: cluster is down\n";
    decide(s);
    std::string m = messages(s);
    ASSERT_FALSE(m.empty());
    m.pop_back();
    EXPECT_EQ(lines(m), r.lines) << m;
    EXPECT_EQ(s->consideredAt(), static_cast<int32_t>(virtual_spaces()->time(0)));
  }
}

// The smallest share the global check asks of this cluster: on the main cluster no node of
// its own (the class's free slots are what its task limit leaves); on a member cluster one
// node of a scale-across step's smallest share, unless a host list fixes its nodes.
TEST_F(MainScaleAcross, GlobalCheckAsksEachClusterForItsShare) {
  const struct Row {
    const char* self;
    bool scale_across;
    int32_t blocking;
    int min_instances;       // of the first node (3 to 5 instances of 2 tasks, then one of 3)
    const char* host;        // a host list entry, or null
    const char* required;    // the logged minimum and maximum
    int passes_from;         // the least free class slots that pass
  } rows[] = {
      {"main", true, 0, 3, nullptr, "nodes required[min/max] = 0/6, tasks required[min/max] = 9/13", 9},
      {"east", true, 0, 3, nullptr, "nodes required[min/max] = 1/6, tasks required[min/max] = 3/13", 3},
      {"east", true, StepVars::BLOCKING_UNLIMITED, 3, nullptr, "tasks required[min/max] = 1/13", 1},
      {"east", true, 4, 10, nullptr, "tasks required[min/max] = 2/", 2},
      {"east", true, 4, 8, nullptr, "tasks required[min/max] = 4/", 4},
      {"east", true, 0, 3, "h1", "nodes required[min/max] = 4/6, tasks required[min/max] = 9/13", 9},
      {"east", false, 0, 3, nullptr, "nodes required[min/max] = 4/6, tasks required[min/max] = 9/13", 9},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(n);
    if (n > 0) finish();
    start(r.self);
    clear();
    cmStep* s = make_step("g" + std::to_string(++n), 0, r.scale_across);
    s->stepVars().set_wallClock(100, -1);
    s->stepVars().set_blocking(r.blocking);
    s->_class_rec = batch;
    for (const auto& [tasks, low, high] : {std::tuple{2, r.min_instances, std::max(r.min_instances, 5)}, std::tuple{3, 1, 1}}) {
      Node* node = new Node();
      node->set_initiatorCount(tasks);
      node->set_instances(low, high);
      s->addNode(node);
    }
    if (r.host) s->addHostList(string(r.host));
    batch->numMachAvail.setReal(6);
    for (int free : {r.passes_from - 1, r.passes_from}) {
      SCOPED_TRACE(free);
      batch->numInitAvail.setReal(free);
      int nodes = 0, tasks = 0;
      EXPECT_EQ(hard->globalResource_check(s, nodes, tasks), free < r.passes_from);
    }
    EXPECT_EQ(logged(r.required), 2);
  }
}

// ---- one step's pass on the main cluster

// What the step's pass sends, leaves and logs, by whether the global check passes, whether a
// top dog may still be made, and where the step has arrived. Whatever the outcome the
// step's timer, scheduling states and offers are gone at the end.
TEST_F(MainScaleAcross, StepPassSynchronisesOffersAndEndsItsExchange) {
  ASSERT_TRUE(munge());
  const char* start_now = "Not enough resources to start now.";
  // The stand-ins leave the scheduling aid unanswered: the top-dog search finds no start.
  const char* no_top_dog = "Not enough resources for this step as top-dog.\n";
  const struct Row {
    const char* what;
    bool room;                        // the global check passes
    int max_top_dogs;
    std::vector<const char*> arrived;
    std::vector<std::string> sent;    // after the step's name: what east and west got
    std::vector<std::string> texts;   // the query messages' lines after the global check's
    std::vector<std::string> left;    // SchedulingReasons afterwards
    bool synchronised;                // the timer was armed and the clusters synchronised
    std::vector<Offer> offers = {{0, 1}};   // east's answer to the start-now order
    bool placed = false;              // the offers place the step: it starts now
  } rows[] = {
      {"placed over the clusters that hold the step and answered: it starts now",
       true, 1, {"east"},
       {"127.0.0.2 MetaOrderSynchronize $", "127.0.0.3 MetaOrderSynchronize ",
        "127.0.0.2 MetaOrderForScheduling $ MetaOrderScheduleMaxSubStep 0"},
       {}, {}, true, {{0, 1, 1, 2}}, true},
      {"offered to start now, not placed",
       true, 1, {"east"},
       {"127.0.0.2 MetaOrderSynchronize $", "127.0.0.3 MetaOrderSynchronize ",
        "127.0.0.2 MetaOrderForScheduling $ MetaOrderScheduleMaxSubStep 0"},
       {start_now}, {no_top_dog}, true},
      {"global check fails with room for a top dog: synchronised, no start-now order",
       false, 1, {"east"},
       {"127.0.0.2 MetaOrderSynchronize $", "127.0.0.3 MetaOrderSynchronize "},
       {start_now}, {no_top_dog}, true},
      {"no synchronised cluster: both reasons, no top dog",
       true, 1, {},
       {"127.0.0.2 MetaOrderSynchronize ", "127.0.0.3 MetaOrderSynchronize "},
       {"No active clusters available for scale-across step $", start_now}, {}, true},
      {"global check fails at the top-dog limit: nothing is sent",
       false, 0, {"east"}, {}, {start_now},
       {"This step can not become a top-dog. Global MAX_TOP_DOGS limit of 0 reached.\n"}, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (n > 0) finish();
    start("main");
    clear();
    StandInCMs cms;
    ASSERT_TRUE(cms.start());
    VtMCluster::setCentralManagerPort(cms.port());
    const std::string id = "p" + std::to_string(++n);
    const std::string sid = id + ".0";
    standIns(cms, {"east", "west"}, {{"east", r.offers}});
    c->max_top_dogs = r.max_top_dogs;
    if (!r.room) classRoom(0);
    cmStep* s = saStep(id, r.arrived);
    s->getScaleAcross().previous_t_now = 77;
    cycleAnswered({"east", "west"});
    SchedulingReasons::clear();

    decideMain(s);

    auto named = [&](std::string t) {
      for (size_t at; (at = t.find('$')) != std::string::npos;) t.replace(at, 1, sid);
      return t;
    };
    std::vector<std::string> sent;
    for (const std::string& t : r.sent) sent.push_back(named(t));
    ASSERT_TRUE(vt_test::eventually([&] { return cms.exchange().size() >= sent.size(); }, 20000, 10));
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
      std::vector<std::string> expected;
      for (const std::string& t : sent)
        if (t.rfind(std::string(address) + " ", 0) == 0) expected.push_back(t);
      EXPECT_EQ(cms.to(address), expected) << address;
    }
    // The texts end the query messages; a failed global check's verdict comes before them.
    std::vector<std::string> got = lines(messages(s));
    if (!got.empty() && got.back().empty()) got.pop_back();
    const bool verdict = std::find_if(got.begin(), got.end(), [](const std::string& l) {
                           return l.rfind("Global resources could not meet the minimum", 0) == 0;
                         }) != got.end();
    EXPECT_EQ(verdict, !r.room);
    got.erase(got.begin(), got.end() - std::min(got.size(), r.texts.size()));
    std::vector<std::string> texts;
    for (const std::string& t : r.texts) texts.push_back(named(t));
    EXPECT_EQ(got, texts);
    EXPECT_EQ(reasons(), r.left);
    EXPECT_EQ(logged("SA: global resources check did not pass for step " + sid), r.room ? 0 : 1);
    EXPECT_EQ(logged("SA: Timer started for " + sid + ". Will timeout in 4 seconds"), r.synchronised ? 1 : 0);
    EXPECT_EQ(logged("SA: Solution found for step " + sid), r.placed ? 1 : 0);
    EXPECT_EQ(logged("SA: NO SOLUTION after NOW and TOP-DOG for step " + sid), r.placed ? 0 : 1);
    ScaleAcrossStepData& d = s->getScaleAcross();
    EXPECT_EQ(d.previous_t_now, r.placed ? 77 : 0);
    EXPECT_FALSE(d.schedulingStates().timerRunning());
    EXPECT_EQ(d.schedulingStates().count(), 0);
    EXPECT_TRUE(ScaleAcrossScheduling::of(s).resources.records().empty());
    EXPECT_EQ(logged("SA: Hard::schedule_scale_across_step_main() DONE."), 1);
  }
}

// The start-now offers kept per cluster: ascending by start-time delta, a later offer for a
// delta replacing the earlier one, each named after the cluster it came from.
TEST_F(MainScaleAcross, LaterOfferOfAClusterForADeltaReplacesTheEarlier) {
  ASSERT_TRUE(munge());
  start("main");
  StandInCMs cms;
  ASSERT_TRUE(cms.start());
  VtMCluster::setCentralManagerPort(cms.port());
  standIns(cms, {}, {{"east", {{300, 1}, {0, 2}, {0, 3}}}}, true);
  cmStep* s = saStep("k1", {"east"});
  std::vector<VtMCluster*> to = {clusters["east"]};
  s->getScaleAcross().schedulingStates().startTimer(20);   // the step's pass arms it first
  s->stepLock().pr_promote();
  EXPECT_FALSE(hard->schedule_scale_across_now_main(s, to));
  s->stepLock().v();
  const auto& records = ScaleAcrossScheduling::of(s).resources.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]->cluster, clusters["east"]);
  std::vector<std::string> kept;
  for (MetaResourceAllocation* a : records[0]->by_start_time)
    kept.push_back(std::to_string(a->_start_time_delta) + "/" + std::to_string(a->_index_start_time_delta) + "/" +
                   a->_cluster_name.c_str());
  EXPECT_EQ(kept, (std::vector<std::string>{"0/3/east", "300/1/east"}));
  EXPECT_EQ(logged("SA: saveMetaResourceAllocation(): replace mra at start_time_delta = 0"), 1);
  EXPECT_EQ(logged("SA: save MetaResponseMaxSubStep for later processing"), 3);
  EXPECT_EQ(logged("SA: NO SOLUTION IN V0 :-("), 1);
  EXPECT_EQ(cms.exchange(), (std::vector<std::string>{"127.0.0.2 MetaOrderForScheduling k1.0 MetaOrderScheduleMaxSubStep 0"}));
}

// ---- top dogs

// A step's earlier scale-across top dog is given back before it is planned anew; one that
// is not listed is an error that changes nothing; a step without one has its fudge cleared.
TEST_F(MainScaleAcross, EarlierTopDogIsReleasedAndPlannedAnew) {
  const struct Row {
    const char* what;
    bool listed;
    bool entry;
  } rows[] = {{"listed top dog", true, true}, {"entry without its top dog", false, true}, {"no top dog", false, false}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (n > 0) finish();
    start("main");
    c->max_top_dogs = 0;   // no exchange follows
    const std::string id = "t" + std::to_string(++n);
    cmStep* s = saStep(id);
    s->_wall_clock_adjustment = 120;
    TopDog* td = nullptr;
    // As in the pass: the model's top dogs and spaces change under "JobStartPreemptCollection".
    JobStartPreemptCollection::lock().p();
    if (r.entry) {
      const long now = virtual_spaces()->time(0);
      const int32_t k = hard->addVirtualSpace(now + 300);
      td = new TopDog(s, k, now + 300, now);
      td->persistent = true;
      if (r.listed) {
        td->recordUsage();
        persistentTopDogs().insert(td);
      } else {
        s->_top_dog = td;
      }
    }
    JobStartPreemptCollection::lock().v();
    const int spaces = virtual_spaces()->count();
    decideMain(s);
    EXPECT_EQ(logged("SA: schedule_scale_across_step_main(" + id +
                     ".0) step is TOP_DOG. Since will reschedule it, releasing resources."),
              r.entry ? 1 : 0);
    EXPECT_EQ(logged("expected to find TopDog object for step " + id + ".0, but it was not found"),
              r.entry && !r.listed ? 1 : 0);
    EXPECT_EQ(s->_wall_clock_adjustment, r.entry ? 120 : 0);
    if (r.listed) {
      // Out of the model and no longer carried to the next pass.
      EXPECT_EQ(s->_top_dog, nullptr);
      EXPECT_EQ(persistentTopDogs().size(), 0);
      EXPECT_EQ(ResourceAllocationList::instance().count(), 0);
      EXPECT_EQ(virtual_spaces()->count(), spaces - 1);
      EXPECT_EQ(batch->top_dogs, 0);
    }
    if (r.entry && !r.listed) {
      s->_top_dog = nullptr;
      delete td;
    }
  }
}

// The top dogs counted against the global limit: a coscheduled job's only through its
// primary step.
TEST_F(MainScaleAcross, OnlyPrimaryCoscheduledTopDogsCountTowardTheLimit) {
  const char* limit = "This step can not become a top-dog. Global MAX_TOP_DOGS limit of 1 reached.\n";
  for (bool secondary : {true, false}) {
    SCOPED_TRACE(secondary ? "a secondary member's top dog" : "a primary member's top dog");
    if (!secondary) finish();
    start("main");
    c->max_top_dogs = 1;
    cmStep* other = make_step(secondary ? "cs1" : "cs2", 0, false);
    other->stepVars().set_flags(other->stepVars().flags() | StepVars::COSCHEDULE);
    other->_coschedule_secondary = secondary ? 1 : 0;
    const long now = virtual_spaces()->time(0);
    JobStartPreemptCollection::lock().p();
    auto* td = new TopDog(other, hard->addVirtualSpace(now + 60), now + 60, now);
    td->recordUsage();
    JobStartPreemptCollection::lock().v();
    cmStep* s = saStep(secondary ? "cs3" : "cs4");
    SchedulingReasons::clear();
    decideMain(s);
    EXPECT_EQ(reasons(), secondary ? std::vector<std::string>{} : std::vector<std::string>{limit});
    td->removeUsage();
    delete td;
  }
}

// ---- the pass

// A pass on the main cluster, which has no machine of its own: its idle scale-across step
// has reached east, which the pass
// synchronises on the dispatch cycle, then on the step, offers it the step to start now and
// releases it at the end; west, where the step is not, is not asked.
TEST_F(MainScaleAcross, PassSynchronisesOffersAndReleasesTheClustersOfItsSteps) {
  ASSERT_TRUE(munge());
  start("main");
  StandInCMs cms;
  ASSERT_TRUE(cms.start());
  VtMCluster::setCentralManagerPort(cms.port());
  standIns(cms, {"east", "west"}, {{"east", {{0, 1}}}});
  cmStep* s = submit("sa1");
  ASSERT_NE(s, nullptr);
  arrive(s, {"east"});
  // main has no machine: batch offers what its task limit leaves.
  batch->max_total_tasks = 8;
  classRoom(0);
  hard->backfillPass();
  EXPECT_EQ(batch->numInitAvail.getReal(), 8);
  const std::vector<std::string> sent = {
      "127.0.0.2 MetaOrderSynchronize ", "127.0.0.2 MetaOrderSynchronize sa1.0",
      "127.0.0.2 MetaOrderForScheduling sa1.0 MetaOrderScheduleMaxSubStep 0", "127.0.0.2 MetaOrderUnSynchronize "};
  ASSERT_TRUE(vt_test::eventually([&] { return cms.exchange().size() >= sent.size(); }, 20000, 10));
  EXPECT_EQ(cms.exchange(), sent);
  EXPECT_FALSE(ClusterSync::instance().synchronized());
  EXPECT_EQ(logged("SA: save MetaResponseMaxSubStep for later processing"), 1);
  const std::vector<std::string> texts = lines(messages(s));
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Not enough resources to start now."), texts.end());
}

}  // namespace
