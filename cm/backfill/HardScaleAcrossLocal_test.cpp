// A local cluster's side of a scale-across step on a backfill scheduler of its own, with a
// stand-in main central manager on the loopback that keeps every answer: the shares for
// proposed start times, the assignment now or as a persistent top dog, the start with the
// main cluster's dispatch time, the scheduling aid, the top-dog limits, the orders it does
// not handle and the post step's answers while the step stays synchronised.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/HardScaleAcrossLocal.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ClusterSync.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "cm/multicluster/MetaData.h"
#include "cm/multicluster/MultiClusterTestSupport.h"
#include "cm/multicluster/ScaleAcrossScheduling.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/PreemptContainers.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "model/VtRunpolicy.h"
#include "net/MachineQueue.h"
#include "net/TransAction.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/PrivateMunged.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

const char* const kStanzas =
    "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
    "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n}\n";
const char* const kBackfill =
    "SCHEDULER_TYPE = BACKFILL\nMIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n"
    "SYSPRIO = 0 - QDate\n";

// The main cluster's central manager: each answer a MetaCmd brings (credential checked) is
// kept as one line: "MaxSubStep <step> [<start>/<index>:<nodes>]...",
// "SchedulingAid <step> c=<consume,...> r=<release,...> f=<flags>", or the type name.
class StandInMain {
 public:
  bool start() { return peer_.start("127.0.0.1", [this](int fd) { serve(fd); }); }
  int port() const { return peer_.port(); }
  std::vector<std::string> answers() {
    std::lock_guard<std::mutex> g(m_);
    return answers_;
  }

 private:
  static std::string ints(const Vector<int>& v) {
    std::string s;
    for (int i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
  }
  static std::string line(MetaData* m) {
    auto* w = dynamic_cast<MetaResponseForScheduling*>(m);
    if (!w || !w->metaData()) return m->type_name();
    MetaData* inner = w->metaData();
    std::string s = std::string(inner->type_name() + 12) + " " + w->_step_id.c_str();   // past "MetaResponse"
    if (auto* r = dynamic_cast<MetaResponseMaxSubStep*>(inner)) {
      ContextList<MetaResourceAllocation>::cursor_t cur = nullptr;
      while (MetaResourceAllocation* a = r->_max_sub_steps.list().next(cur))
        s += " " + std::to_string(a->_start_time_delta) + "/" + std::to_string(a->_index_start_time_delta) + ":" +
             std::to_string(a->getNodeCount());
    } else if (auto* r = dynamic_cast<MetaResponseSchedulingAid*>(inner)) {
      s += " c=" + ints(r->_resource_consume_time_deltas) + " r=" + ints(r->_resource_release_time_deltas) +
           " f=" + std::to_string(r->_flags);
    }
    return s;
  }
  void serve(int fd) {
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
        while (cur != got.list().tail) answers_.push_back(line(got.list().next(cur)));
      }
      in.encode();
      int ack = 0;
      if (!in.route(ack) || !in.endofrecord(1)) break;
    }
  }
  std::mutex m_;
  std::vector<std::string> answers_;
  mc_test::LoopbackPeer peer_;
};

class LocalScaleAcross : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::PrivateMunged& munged = vt_test::PrivateMunged::shared();
    if (!munged.running()) GTEST_SKIP() << "no munged";
    PeerCredential::configure(munged.socket(), "127.0.0.1");
    registerMetaCreators();
    ASSERT_TRUE(main_cm.start());
    start(600);
  }
  void start(int timeout, const std::string& extra = "") {
    ++serial_;
    VtMCluster::setCentralManagerPort(main_cm.port());
    Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
    vt_test::install_config(mc_test::cluster_config("east", kStanzas, timeout, 60, true, kBackfill + extra));
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    hard = dynamic_cast<Hard*>(c->dispatcher());
    ASSERT_NE(hard, nullptr);
    for (const char* n : {"main", "east"}) {
      VtMCluster* r = VtMCluster::find(n);
      ASSERT_NE(r, nullptr) << n;
      clusters.push_back(r);
      r->rel_ref("test");
    }
    clusters[0]->set_flag(CLUSTER_UP);
    clusters[0]->set_flag(CLUSTER_CM_CONTACT);
    ClusterSync::instance().reset();
    Printer::defPrinter()->set_capture(cap.collector());
    cap.printer()->add_flags(D_NEGOTIATE | D_SCALE_ACROSS);
    schedd_name = "lsched" + std::to_string(serial_);
    schedd = static_cast<cmMachine*>(Machine::get_machine(schedd_name.c_str()));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->max_jobs_scheduled = -1;
    schedd->set_address(string("127.0.0.1"));
    schedd->setOwnDaemonPort(VtMachine::SCHEDD, 1);
    for (int i = 0; i < 2; ++i) exec(("lm" + std::to_string(i)).c_str());
  }
  void TearDown() override {
    if (!c) return;
    if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->purge();
    for (VtMCluster* r : clusters) r->stopCMQueue();
    ClusterSync::instance().reset();
    Printer::defPrinter()->set_capture(nullptr);
    cap.clear();
    hard->do_dispatching_post_process();
    for (int i = 0; i < hard->previousTopDogs().size(); ++i) delete hard->previousTopDogs()[i];
    hard->previousTopDogs().clear();
    persistentTopDogs().resize(0);
    JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
    for (StartingCMStepContainer* s : j.startingList()) delete s;
    j.startingList().clear();
    vt_test::keep_records(c.get());
    c.reset();
    cmDispatch::thedispatch = nullptr;
    for (const char* n : {"main", "east"})
      if (VtMCluster* r = VtMCluster::find(n)) {
        VtMCluster::remove(r);
        r->rel_ref("test");
      }
    clusters.clear();
    VtMCluster::setCentralManagerPort(0);
  }

  ClassRec* batch() {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>("batch"));
  }
  void exec(const char* name) {
    const std::string own = std::string(name) + "_" + std::to_string(serial_);
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(own.c_str()));
    m->max_starters = 1;
    m->set_swap_space(1 << 20);
    m->set_disk(1 << 20);
    m->set_architecture(string("x86"));
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 1000";
    p->_max_starters = 1;
    p->_machine_mode = "general";
    m->set_runpolicy(p);
    m->get_runclass(batch())->max_count = 1;
    c->serverpath.do_enqueue(m);
    m->set_flag(cmMachine::ON_SERVERPATH);
  }
  // A scale-across step of one node on `nodes` machines, taken in through the intake.
  cmStep* submit(const std::string& id, int nodes = 2, int32_t queue_date = 1700000000) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(("erin" + std::to_string(serial_)).c_str());
    j->set_queueDate(queue_date);
    j->set_scheddHost(schedd_name.c_str());
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(Step::IDLE);
    s->stepVars().set_group(("staff" + std::to_string(serial_)).c_str());
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(100, -1);
    // A copy the main cluster distributed: the only scale-across step a local cluster decides.
    s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS | ScaleAcrossArrival::DISTRIBUTED_COPY);
    Node* node = new Node();
    node->set_instances(nodes, nodes);
    node->set_initiatorCount(1);
    s->addNode(node);
    j->addStep(s);
    vt_test::take_in(c.get(), {j}, schedd);
    string key((id + ".0").c_str());
    cmStep* got = c->global_steppath.find_r(&key);
    EXPECT_NE(got, nullptr);
    if (got) got->rel_ref();
    if (got) got->initializeScaleAcrossStepData();
    return got;
  }
  // The pass's model for now, the step's machine map, T_NOW at V0.
  void prepare(cmStep* s) {
    {
      SemaphoreGuard path = c->lockServerpath("test");
      SemaphoreGuard queues = c->lockUpdateQueues("test");
      time_t now = Clock::now();
      int a = 0, b = 0, d = 0;
      hard->initializeResources(now, a, b, d, false, nullptr);
    }
    s->stepLock().pr_promote();
    hard->create_vector_map(s);
    s->unlock("test", __LINE__);
    t_now = virtual_spaces()->time(0);
    ClusterSync::instance().setTNow(t_now);
    virtual_spaces()->setRange(0, virtual_spaces()->last());
  }
  // f under the locks the pass's decision holds.
  template <class F>
  void decide(cmStep* s, F f) {
    JobStartPreemptCollection::lock().p();
    s->stepLock().pr_promote();
    f();
    s->unlock("test", __LINE__);
    JobStartPreemptCollection::lock().v();
  }
  // Orders queued on the step as the inbound transaction queues them.
  void queue(cmStep* s, MetaData* order) {
    ScaleAcrossStepData& sa = s->getScaleAcross();
    sa.queueMetaData(order, sa.schedulingStates());
    vt_lock_write("test", s->_scale_across_lock, "_scale_across_lock");
    sa.schedulingStates().post(nullptr);
    vt_unlock("test", s->_scale_across_lock, "_scale_across_lock");
  }
  MetaOrderScheduleMaxSubStep* maxSub(std::initializer_list<int> deltas) {
    auto* o = MetaOrderScheduleMaxSubStep::createNew();
    o->get_ref("test");
    o->setSenderCluster(clusters[0]);
    for (int d : deltas) o->_proposed_start_time_deltas.insert(d);
    return o;
  }
  MetaOrderAssignResources* assign(int start, int index, int nodes) {
    auto* o = MetaOrderAssignResources::createNew();
    o->get_ref("test");
    o->setSenderCluster(clusters[0]);
    MetaResourceAllocation* a = MetaResourceAllocation::createNew();
    a->get_ref("test");
    a->_start_time_delta = start;
    a->_index_start_time_delta = index;
    TaskNodeAllocation* set = TaskNodeAllocation::createNew();
    set->_node_count = nodes;
    set->_tasks_per_node = 1;
    set->_node_set_id = 1;
    ContextList<TaskAllocation>::cursor_t cur = nullptr;
    a->_task_allocations.insert_last(set, cur);
    o->setMetaResourceAllocation(a);
    a->rel_ref("test");
    return o;
  }
  MetaOrderSchedulingAid* aid(int delta) {
    auto* o = MetaOrderSchedulingAid::createNew();
    o->get_ref("test");
    o->setSenderCluster(clusters[0]);
    o->_time_delta_to_prior_T_NOW = delta;
    return o;
  }
  MetaOrderStartStep* startOrder(time_t dispatch) {
    auto* o = MetaOrderStartStep::createNew();
    o->get_ref("test");
    o->setSenderCluster(clusters[0]);
    o->_dispatch_time = dispatch;
    return o;
  }
  void sync_on(cmStep* s) {
    for (const char* id : {"", s->id().c_str()}) {
      MetaOrderSynchronize* o = MetaOrderSynchronize::createNew();
      o->get_ref("test");
      o->_step_id = id;
      ClusterSync::instance().orderSynchronize(o, clusters[0]);
      o->rel_ref("test");
    }
  }
  // Waits for n answers at the stand-in.
  std::vector<std::string> answers(size_t n) {
    EXPECT_TRUE(vt_test::eventually([&] { return main_cm.answers().size() >= n; }, 30000, 10))
        << main_cm.answers().size();
    return main_cm.answers();
  }
  std::vector<time_t> localStarts(cmStep* s) {
    std::vector<time_t> out;
    for (ScaleAcrossLocalAccumulator* l : ScaleAcrossScheduling::of(s).local_solutions) out.push_back(l->startTime());
    return out;
  }
  std::string at(int delta) { return std::to_string(delta) + "/" + std::to_string(delta) + ":2"; }

  StandInMain main_cm;
  vt_test::PrinterCapture cap;
  std::unique_ptr<cmDispatch> c;
  Hard* hard = nullptr;
  cmMachine* schedd = nullptr;
  std::string schedd_name;
  std::vector<VtMCluster*> clusters;
  time_t t_now = 0;
  static inline int serial_ = 0;
};

// The shares answered for proposed start times: a first delta of 0 means now alone; future
// deltas move the step's one virtual space to each time, and each solution is kept with its
// start time.
TEST_F(LocalScaleAcross, MaximalSubStepsAnswerEachProposedStartTime) {
  struct Case {
    std::initializer_list<int> deltas;
    std::vector<int> answered;
    std::vector<int> kept;   // seconds after T_NOW, 0: now
  } cases[] = {
      {{0, 300}, {0}, {0}},
      {{60, 300}, {60, 300}, {60, 300}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.deltas.size()) + " deltas from " + std::to_string(*k.deltas.begin()));
    if (&k != cases) {
      TearDown();
      start(600);
    }
    const std::string id = "lx" + std::to_string(serial_);
    cmStep* s = submit(id);
    prepare(s);
    const size_t before = main_cm.answers().size();
    int vspace = -1;
    MetaOrderScheduleMaxSubStep* o = maxSub(k.deltas);
    decide(s, [&] { hard->schedule_scale_across_step_local(s, o, vspace); });
    o->rel_ref("test");
    std::string want = "MaxSubStep " + id + ".0";
    for (int d : k.answered) want += " " + at(d);
    EXPECT_EQ(answers(before + 1).back(), want);
    std::vector<time_t> kept;
    for (int d : k.kept) kept.push_back(d ? t_now + d : 0);
    EXPECT_EQ(localStarts(s), kept);
    if (k.answered[0] == 0) {
      EXPECT_EQ(vspace, -1);
      EXPECT_EQ(virtual_spaces()->count(), 1);
    } else {
      ASSERT_GT(vspace, 0);
      EXPECT_EQ(virtual_spaces()->time(vspace), t_now + 300);
      EXPECT_EQ(cap.count_containing("SA: START_TIME_DELTA[1] = 300 maps to START_TIME = "), 1);
    }
    EXPECT_FALSE(s->getScaleAcross().start_ordered);
    ScaleAcrossScheduling::of(s).clearLocalSolutions();
  }
}

// The orders of one decision worked off in turn: an assignment now takes the trimmed share
// as the step's start solution and leaves no space behind; one naming no kept solution is
// an error that changes nothing; a future one makes a persistent top dog in the moved space,
// which stays with the previous T_NOW; an unassignment is not handled.
TEST_F(LocalScaleAcross, AssignmentsNowInTheFutureOrNamingNoSolution) {
  struct Case {
    const char* what;
    std::initializer_list<int> proposed;
    int start, index;
    bool assigned, top_dog;
    const char* logged;
  } cases[] = {
      {"now", {0}, 0, 0, true, false, "SA: MetaOrderAssignResources(%s) NOW"},
      {"no kept solution", {0}, 60, 60, false, false, "SA: ERROR: MetaOrderAssignStep expected acc at T="},
      {"future", {60, 300}, 300, 300, true, true, "SA: MetaOrderAssignResources(%s) SCALE_ACROSS_TOP_DOG in V1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (&k != cases) {
      TearDown();
      start(600);
    }
    const std::string id = "la" + std::to_string(serial_);
    cmStep* s = submit(id);
    prepare(s);
    queue(s, maxSub(k.proposed));
    queue(s, assign(k.start, k.index, 1));
    MetaOrderUnassignResources* unassign = MetaOrderUnassignResources::createNew();
    unassign->get_ref("test");
    queue(s, unassign);
    decide(s, [&] { hard->schedule_scale_across_step_local(s); });
    char text[256];
    snprintf(text, sizeof text, k.logged, (id + ".0").c_str());
    EXPECT_EQ(cap.count_containing(text), 1);
    EXPECT_EQ(s->_start_solution != nullptr, k.assigned);
    if (k.assigned) {
      EXPECT_EQ(s->_start_solution->runCount(0), 1);   // the ordered share: one of the two nodes
      EXPECT_EQ(cap.count_containing("SA: pick up mach_alloc, "), 1);
    }
    EXPECT_EQ(s->_top_dog != nullptr, k.top_dog);
    EXPECT_EQ(virtual_spaces()->count(), k.top_dog ? 2 : 1);
    EXPECT_EQ(s->getScaleAcross().previous_t_now, k.top_dog ? static_cast<int32_t>(t_now) : 0);
    if (k.top_dog) {
      EXPECT_TRUE(s->_top_dog->persistent);
      EXPECT_EQ(s->_top_dog->start_time, t_now + 300);
    }
    EXPECT_TRUE(ScaleAcrossScheduling::of(s).local_solutions.empty());
    EXPECT_EQ(cap.count_containing("SA: WARNING in void Hard::schedule_scale_across_step_local(cmStep*): Received "
                                   "unhandled order MetaOrderUnassignResources for step " + id + ".0."),
              1);
    EXPECT_EQ(cap.count_containing("SA: Hard::schedule_scale_across_step_local() DONE."), 1);
  }
}

// The start order: the step is started at once with the dispatch time the main cluster
// ordered, not the local time; the coordinator holds a scale-across starter until its start
// is ordered.
TEST_F(LocalScaleAcross, TheStartOrderGivesTheMainClustersDispatchTime) {
  cmStep* s = submit("ls1");
  cmStep* other = submit("ls2");
  prepare(s);
  const time_t ordered = t_now - 50;
  queue(s, maxSub({0}));
  queue(s, assign(0, 0, 2));
  queue(s, startOrder(ordered));
  decide(s, [&] { hard->schedule_scale_across_step_local(s); });
  EXPECT_TRUE(s->getScaleAcross().start_ordered);
  EXPECT_EQ(s->getScaleAcross().dispatch_time, static_cast<int32_t>(ordered));
  EXPECT_EQ(s->state(), Step::PENDING);
  EXPECT_EQ(s->dispatchTime(), static_cast<int32_t>(ordered));
  EXPECT_EQ(cap.count_containing("SA: requested time is \"UNKNOWN\""), 0);
  EXPECT_EQ(cap.count_containing("SA: requested time is \""), 1);

  // A registered scale-across starter waits for its start order, whatever its victims.
  StartingCMStepContainer waiting(other, PreemptResourcesTracker::TERMINATE, static_cast<int32_t>(Clock::now()));
  EXPECT_EQ(waiting.isIndependent(), 0);
  other->getScaleAcross().start_ordered = true;
  EXPECT_EQ(waiting.isIndependent(), 1);
  EXPECT_EQ(cap.count_containing("SA: step ls2.0 is not independent."), 1);
  EXPECT_EQ(cap.count_containing("SA: step ls2.0 is independent."), 1);
}

// The scheduling aid's T_NOW: the current time without a previous attempt or with a delta of
// -1, else the previous T_NOW moved on by the delta; it becomes the exchange's T_NOW.
TEST_F(LocalScaleAcross, TheSchedulingAidsTNow) {
  struct Case {
    int32_t previous;
    int delta;
    time_t want;   // 0: the current time
  } cases[] = {{0, -1, 0}, {0, 30, 0}, {1000, -1, 0}, {1000, 30, 1030}};
  cmStep* s = submit("lt1");
  prepare(s);
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.previous) + " " + std::to_string(k.delta));
    s->getScaleAcross().previous_t_now = k.previous;
    const size_t before = main_cm.answers().size();
    const time_t from = Clock::now();
    MetaOrderSchedulingAid* o = aid(k.delta);
    decide(s, [&] { hard->get_scale_across_scheduling_aid_local(s, o); });
    o->rel_ref("test");
    const time_t got = ClusterSync::instance().tNow();
    if (k.want) {
      EXPECT_EQ(got, k.want);
    } else {
      EXPECT_GE(got, from);
      EXPECT_LE(got, Clock::now());
    }
    EXPECT_EQ(answers(before + 1).back(), "SchedulingAid lt1.0 c= r= f=0");
  }
}

// The step's class at its MAX_TOP_DOGS: the aid is empty with flag 1 and future start times
// get no share; a start now still does.
TEST_F(LocalScaleAcross, ClassAtItsTopDogLimitGivesEmptyFutureAnswers) {
  cmStep* s = submit("lm1");
  prepare(s);
  batch()->max_top_dogs = 0;
  int vspace = -1;
  MetaOrderSchedulingAid* a = aid(-1);
  MetaOrderScheduleMaxSubStep* later = maxSub({60});
  MetaOrderScheduleMaxSubStep* now = maxSub({0});
  decide(s, [&] {
    hard->get_scale_across_scheduling_aid_local(s, a);
    hard->schedule_scale_across_step_local(s, later, vspace);
    hard->schedule_scale_across_step_local(s, now, vspace);
  });
  for (MetaData* m : std::initializer_list<MetaData*>{a, later, now}) m->rel_ref("test");
  EXPECT_EQ(answers(3), (std::vector<std::string>{"SchedulingAid lm1.0 c= r= f=1", "MaxSubStep lm1.0",
                                                   "MaxSubStep lm1.0 " + at(0)}));
  EXPECT_EQ(vspace, -1);
  EXPECT_EQ(cap.count_containing("SA: SchedulingAid will be empty: MAX_TOP_DOGS limit of 0 reached for class \"batch\"."),
            1);
  EXPECT_EQ(cap.count_containing("SA: TD This step can not become a top-dog. MAX_TOP_DOGS limit of 0 reached for "
                                 "class \"batch\"."),
            1);
}

// The post step answers every queued order empty; on a cluster synchronised on the step it
// goes on answering the orders that arrive until the step's timer ends, then drops the
// synchronisation; unsynchronised it answers once and returns.
TEST_F(LocalScaleAcross, ThePostStepAnswersUntilTheStepsTimerEnds) {
  for (bool synchronised : {true, false}) {
    SCOPED_TRACE(synchronised ? "synchronised" : "not synchronised");
    TearDown();
    start(6);
    const std::string id = "lp" + std::to_string(serial_);
    cmStep* s = submit(id);
    if (synchronised) sync_on(s);
    const size_t before = main_cm.answers().size();
    queue(s, maxSub({60}));
    queue(s, aid(-1));
    MetaOrderUnassignResources* unassign = MetaOrderUnassignResources::createNew();
    unassign->get_ref("test");
    queue(s, unassign);
    std::thread late;
    if (synchronised)
      late = std::thread([&] {
        // A further order once the first two are answered, well within the timer.
        if (vt_test::eventually([&] { return main_cm.answers().size() >= before + 2; }, 30000, 10))
          queue(s, maxSub({0}));
      });
    decide(s, [&] { hard->post_schedule_scale_across_step(s); });
    if (late.joinable()) late.join();
    std::vector<std::string> want = {"MaxSubStep " + id + ".0", "SchedulingAid " + id + ".0 c= r= f=0"};
    if (synchronised) want.push_back("MaxSubStep " + id + ".0");
    std::vector<std::string> got = answers(before + want.size());
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()), want);
    EXPECT_EQ(cap.count_containing("Received unhandled order MetaOrderUnassignResources for step " + id + ".0."), 1);
    EXPECT_EQ(cap.count_containing("SA: timeout waiting for orders for step " + id + ".0"), synchronised ? 1 : 0);
    EXPECT_FALSE(ClusterSync::instance().synchronized());
  }
}

// The pass of a synchronised local cluster: its start files the idle scale-across steps and
// their places, the walk reaching a step above the one the main cluster is on decides it as
// usual, the step the main cluster is on gets its fudge; the synchronisation is answered
// once, and the decision of that step waits for the main cluster's orders until the step's
// timer ends the synchronisation, so the end of the pass has nothing left to follow.
TEST_F(LocalScaleAcross, TheLocalPassFollowsTheStepTheMainClusterIsOn) {
  TearDown();
  start(2);
  cmStep* above = submit("lq1", 2, 1700000100);
  cmStep* on = submit("lq2", 2, 1700000200);
  const size_t before = main_cm.answers().size();
  sync_on(on);
  hard->backfillPass();
  EXPECT_EQ(cap.count_containing("SA: void Hard::initializeScaleAcrossIdleStepHash(): 2 idle scale-across step(s)."), 1);
  EXPECT_LT(above->queue_position, on->queue_position);
  EXPECT_EQ(cap.count_containing("SA: LOCAL is synchronized, step lq1.0 is scale-across. Will wait for orders from main."),
            1);
  EXPECT_EQ(cap.count_containing("which is below current step lq1.0"), 1);
  EXPECT_EQ(cap.count_containing("SA: synchronizing on step lq2.0 queue_position " + std::to_string(on->queue_position) +
                                 " which is the current step"),
            1);
  EXPECT_EQ(on->_wall_clock_adjustment, 120);
  EXPECT_EQ(above->_wall_clock_adjustment, 0);
  EXPECT_EQ(cap.count_containing("SA: timeout waiting for orders for step lq2.0"), 1);
  EXPECT_EQ(cap.count_containing("SA: timed out waiting for synchronize order"), 0);
  EXPECT_FALSE(ClusterSync::instance().synchronized());
  EXPECT_EQ(cap.count_containing("SA: LOCAL queued MetaResponseSynchronize() to main."), 1);
  std::vector<std::string> got = answers(before + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(before), got.end()),
            std::vector<std::string>{"MetaResponseSynchronize"});
}

}  // namespace
