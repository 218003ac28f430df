// Scheduling by preemption, the parts that stand alone: the prefix search over a released
// P_s (k and the number of solution tests), the preempt availability space's choice of
// consumers on a small cluster (classification, skips and tracker methods), victim
// disposal with a scripted trial (sparing, the single victim, the must-go rule), and the
// attempt itself over the real ordering, trial and coordinator: its refusals before any
// victim is chosen, and two of three running steps chosen, sent their orders, the starter
// registered waiting for them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/JobSortHeuristic.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/PreemptKeysLog.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "cm/queues/PreemptClassRec.h"
#include "model/StepVars.h"
#include "model/VtRunpolicy.h"
#include "sync/Clock.h"

namespace {

using Space = ClusterAvailabilityPreemptSpace;
using PRT = PreemptResourcesTracker;

// ---- the prefix search ----

// A consumer that only records whether the cursor has released it.
struct Released : ResourceUpdatingContainer {
  bool released = false;
  long getStartTime() override { return 0; }
  long getExpectedEndTime() override { return 0; }
  void increaseVirtualResources() override { if (active) released = true; }
  void decreaseVirtualResources() override { if (active) released = false; }
  void increaseVirtualResources(int, int) override { increaseVirtualResources(); }
  void decreaseVirtualResources(int, int) override { decreaseVirtualResources(); }
  const char* name() override { return "released"; }
  int type() override { return CMSTEP; }
  void dprintfMe() override {}
};

// A space over n such consumers in which the step fits once every needed one is released.
class ScriptedSpace : public ClusterAvailabilitySpace {
 public:
  ScriptedSpace(int n, std::set<int> needed) : ClusterAvailabilitySpace(nullptr), _needed(std::move(needed)) {
    for (int i = 0; i < n; ++i) _consumers.push_back(new Released());
    _consumer_count = n;
    _empty = n == 0;
    setStep(&_step);
  }
  void retrieveResourceContainers() override {}
  Accumulator* trySchedule() override {
    ++tests;
    for (int i : _needed)
      if (!released(i)) return nullptr;
    Accumulator* a = new Accumulator(1);
    a->get_ref("test");
    return a;
  }
  bool released(int i) const { return static_cast<Released*>(_consumers[i])->released; }

  int tests = 0;

 private:
  std::set<int> _needed;
  cmStep _step;
};

// The attempt's search: the full test at the last index, then the lower bound over the
// others, the space left at k. k is the last needed consumer (the last one when only it is
// needed), and the tests stay within ceil(log2 |P_s|) + 1.
TEST(PreemptPrefixSearch, ShortestPrefixWithinTheTestBound) {
  struct Case {
    int n;
    std::set<int> needed;
    int k;
  } cases[] = {
      {1, {0}, 0},       {2, {0}, 0},         {2, {1}, 1},       {3, {1}, 1},           {3, {0, 1}, 1},
      {5, {4}, 4},       {5, {}, 0},          {8, {0}, 0},       {8, {2, 5}, 5},        {16, {15}, 15},
      {100, {37}, 37},   {1000, {999}, 999},  {4000, {0}, 0},    {4000, {1234, 7}, 1234}, {4000, {3998}, 3998},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + " k=" + std::to_string(c.k));
    ScriptedSpace space(c.n, c.needed);
    space.setCurrentIndex(space.iter(c.n - 1));
    ASSERT_EQ(space.solutionExistsAtCurrentIndex(), 1);
    const int k = Hard::searchPreemptPrefix(space);
    space.setCurrentIndex(space.iter(k));
    EXPECT_EQ(k, c.k);
    EXPECT_EQ(space.solutionIndex(), k);
    ASSERT_NE(space.solution(), nullptr);
    const int bound = static_cast<int>(std::ceil(std::log2(static_cast<double>(c.n)))) + 1;
    EXPECT_LE(space.tests, bound);
    EXPECT_EQ(space.tests, space.probes());
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(space.released(i), i <= k) << i;
  }
}

// ---- the rules of the retrieval ----

TEST(PreemptSpaceRules, StateClassificationAndTrackerMethod) {
  struct Case {
    int state;
    bool on_list;
    Space::Candidate expected;
  } cases[] = {
      {Step::PENDING, true, Space::RUNNING},           {Step::RUNNING, true, Space::RUNNING},
      {Step::STARTING, false, Space::RUNNING},         {Step::STARTING, true, Space::ON_PREEMPT_LIST},
      {Step::RESUME_PENDING, false, Space::RUNNING},   {Step::RESUME_PENDING, true, Space::ON_PREEMPT_LIST},
      {Step::COMPLETE_PENDING, false, Space::TERMINATING}, {Step::REJECT_PENDING, false, Space::TERMINATING},
      {Step::REMOVE_PENDING, false, Space::TERMINATING},   {Step::VACATE_PENDING, false, Space::TERMINATING},
      {Step::VACATE_PENDING, true, Space::ON_PREEMPT_LIST}, {Step::IDLE, false, Space::OTHER_STATE},
      {Step::PREEMPTED, false, Space::OTHER_STATE},    {Step::PREEMPT_PENDING, true, Space::OTHER_STATE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Space::classifyRunningState(c.state, c.on_list, c.on_list), c.expected)
        << Step::stateName(c.state) << " listed " << c.on_list;
  // A terminating candidate counts everything it holds whatever the rule says.
  EXPECT_EQ(Space::trackerMethodFor(Space::RUNNING, PreemptClassRec::SUSPEND), PRT::SUSPEND);
  EXPECT_EQ(Space::trackerMethodFor(Space::RUNNING, PreemptClassRec::VACATE), PRT::TERMINATE);
  EXPECT_EQ(Space::trackerMethodFor(Space::TERMINATING, PreemptClassRec::SUSPEND), PRT::TERMINATE);
  // A starting step's end saturates when its limit is huge or absent.
  EXPECT_EQ(Space::startingExpectedEnd(1000, 600), 1600);
  EXPECT_EQ(Space::startingExpectedEnd(1000, LLONG_MAX), INT_MAX);
  EXPECT_EQ(Space::startingExpectedEnd(1000, INT_MAX - 10), INT_MAX);
  EXPECT_EQ(Space::startingExpectedEnd(1000, -1), INT_MAX);
}

// ---- on a small cluster ----

// Step ids grow from test to test (the program's earlier tests leave their steps in the
// step index, which a new id sorting before them would reorder).
// Classes batch, data_stage, high (may preempt batch when enough is freed, by suspending)
// and top (may preempt all of batch it needs, by vacating); machines m1..m4.
class PreemptCluster : public tracker_test::TrackerFixture {
 protected:
  std::unique_ptr<cmModel> make() override {
    auto m = std::make_unique<cmDispatch>();
    m->scheduler = new Hard();
    return m;
  }
  void SetUp() override {
    vt_test::install_config(
        "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\nPREEMPTION_SUPPORT = 2\n"
        "class batch {\n}\nclass data_stage {\n}\n"
        "class high {\npreempt_class = ENOUGH:suspend(batch)\n}\n"
        "class top {\npreempt_class = ALL:vacate(batch)\n}\n");
    c = make();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    virtual_spaces()->reset(1000);
  }
  // The held steps give their resources back; the model's queues take leave of idle steps
  // only: the others are made idle again, then every step ends, so that a later test meets
  // none in its user's records.
  void TearDown() override {
    for (cmStep* s : holding) {
      s->writeLock("test", __LINE__);
      s->decrement_count();
      s->unlock("test", __LINE__);
    }
    // The schedd outlives the model: the steps' requirement filled on its count goes too.
    schedd->steps_scheduled.resetRequirement();
    for (cmStep* s : moved) s->set_state(Step::IDLE);
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
  }
  cmStep* running(const std::string& id, const char* m, int state = Step::RUNNING, const char* cls = "batch") {
    cmStep* s = step(id, {{1, {{m, 1}}}}, cls);
    s->set_state(state);
    moved.push_back(s);
    return s;
  }
  std::vector<cmStep*> moved;
  // The step holds what it runs on, now and in every space, until the test ends: the
  // machines and the schedd outlive the model.
  void hold(cmStep* s) {
    PRT::decreaseRealResourcesBy(s, PRT::TERMINATE);
    holding.push_back(s);
  }
  std::vector<cmStep*> holding;
  // P_s of the space's step retrieved under the locks the pass holds around it; its size.
  static int32_t retrieve(Space& space) {
    cmStep* starter = space.getStep();
    JobStartPreemptCollection::lock().p();
    starter->stepLock().pr_promote();
    space.retrieveResourceContainers();
    starter->unlock("test", __LINE__);
    JobStartPreemptCollection::lock().v();
    return space.consumerCount();
  }
  // P_s of the starter as "id:method" entries in P_s order (a list as its members in []).
  std::string ps(cmStep* starter) {
    Space space(starter, static_cast<Hard*>(c->scheduler));
    retrieve(space);
    std::string t;
    auto entry = [](ResourceUpdatingContainer* rc) {
      auto* sc = dynamic_cast<ResourceUpdatingCMStepContainer*>(rc);
      return sc ? std::string(sc->_step->id().c_str()) + ":" + PRT::toString(sc->_method) : std::string("?");
    };
    for (ResourceUpdatingContainer* rc : *space.candidates()) {
      if (auto* list = dynamic_cast<ResourceUpdatingContainerList*>(rc)) {
        t += "[";
        for (int32_t i = 0; i < list->size(); ++i) t += (i ? " " : "") + entry(list->member(i));
        t += "] ";
      } else {
        t += entry(rc) + " ";
      }
    }
    empty = space.empty();
    return t;
  }
  bool empty = false;
};

TEST_F(PreemptCluster, RunningStepsTakenIntoPs) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_NEGOTIATE | D_AFFINITY);
  cmStep* starter = step("xqh", {{1, {{"m1", 1}}}}, "high");
  EXPECT_EQ(ps(starter), "");
  EXPECT_TRUE(empty);
  EXPECT_EQ(cap.count_containing("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 0"), 1);

  running("xqr", "m1");
  running("xqp", "m2", Step::PENDING);
  running("xqs", "m3", Step::STARTING);
  running("xqrp", "m4", Step::REMOVE_PENDING);
  running("xqi", "m1", Step::IDLE);
  running("xqsame", "m2", Step::RUNNING, "high");   // never between steps of one class
  running("xqnp", "m3")->_preemptable = 0;
  running("xqres", "m4")->set_reservationIds(string("r1.0.r"), string(""));
  running("xqmpl", "m1")->_mpl_id = -1;
  running("xqrel", "m2")->_preempt_released = 1;
  cap.clear();
  // Index order of the step ids; a remove-pending step is given up wholly.
  EXPECT_EQ(ps(starter), "xqp.0:SUSPEND xqr.0:SUSPEND xqrp.0:TERMINATE xqs.0:SUSPEND ");
  EXPECT_FALSE(empty);
  EXPECT_EQ(cap.count_containing("skip IDLE step xqi.0"), 1);
  EXPECT_EQ(cap.count_containing("skip non-preemptable step xqnp.0"), 1);
  EXPECT_EQ(cap.count_containing("skip step xqres.0 which is bound to a reservation."), 1);
  EXPECT_EQ(cap.count_containing("mpl=-1 resPr=F"), 1);
  EXPECT_EQ(cap.count_containing("step xqrel.0 mpl=0 resPr=T"), 1);
  EXPECT_EQ(cap.count_containing("xqsame.0(r"), 0);
  EXPECT_EQ(cap.count_containing("BF PR:   - xqr.0(r,RUNNING) in E rule, using SUSPEND"), 1);
  EXPECT_EQ(cap.count_containing("|P_s| = 4"), 1);

  // Under a vacate rule every candidate counts all it holds; the rule kind shows as A.
  cmStep* t = step("xqt", {{1, {{"m1", 1}}}}, "top");
  cap.clear();
  EXPECT_EQ(ps(t), "xqp.0:TERMINATE xqr.0:TERMINATE xqrp.0:TERMINATE xqs.0:TERMINATE ");
  EXPECT_EQ(cap.count_containing("BF PR:   - xqr.0(r,RUNNING) in A rule, using TERMINATE"), 1);
}

// ---- victim disposal ----

// The trial answers from a list of steps the starter fits beside; every call is recorded,
// and so is every starter preempted.
struct ScriptedActions : Hard::PreemptVictimActions {
  std::set<std::string> fits_beside;
  std::vector<std::string> trials;
  std::vector<std::string> starters;
  void preemptStarting(ResourceUpdatingContainer* rc) override { starters.push_back(rc->occupantStep()->id().c_str()); }
  bool fitsWithout(cmStep*, ResourceUpdatingContainer* rc) override {
    std::string id = rc->occupantStep()->id().c_str();
    trials.push_back(id);
    return fits_beside.count(id) > 0;
  }
};

class Disposal : public PreemptCluster {
 protected:
  void TearDown() override {
    for (ResourceUpdatingContainer* rc : consumers) delete rc;
    consumers.clear();
    PreemptCluster::TearDown();
  }
  void add(cmStep* s, PRT::_backfill_preempt_method m = PRT::SUSPEND) {
    consumers.push_back(new ResourceUpdatingCMStepContainer(s, 1000, 1600, m));
  }
  // Disposes of consumers 0 .. k, the cursor having released them.
  std::string dispose(cmStep* starter, int k) {
    for (int i = 0; i <= k; ++i) consumers[i]->increaseVirtualResources();
    out = PreemptOutcome();
    // Under the starter's lock, as the attempt calls it: it gives the lock up and takes it
    // again around each top-dog's.
    starter->writeLock("test", __LINE__);
    static_cast<Hard*>(c->scheduler)->disposePreemptVictims(starter, consumers, k, actions, out);
    starter->unlock("test", __LINE__);
    std::string t;
    for (int i = 0; i < out.victims.size(); ++i) t += std::string(out.victims[i]->id().c_str()) + " ";
    return t;
  }
  std::vector<ResourceUpdatingContainer*> consumers;
  ScriptedActions actions;
  PreemptOutcome out;
};

// Greedy in P_s order: the first victim, not needed, is spared and takes its resources
// again; the last one still counted is preempted without a trial; consumers after k are
// left alone.
TEST_F(Disposal, SparesVictimsTheStarterFitsBeside) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_AFFINITY);
  cmStep* starter = step("xsh", {{1, {{"m4", 1}}}}, "high");
  cmStep* a = running("xsa", "m1");
  cmStep* b = running("xsb", "m2");
  cmStep* z = running("xsz", "m3");
  for (cmStep* v : {a, b, z}) {
    hold(v);
    add(v, PRT::TERMINATE);
  }
  const tracker_test::Counters before = counters(a);
  actions.fits_beside = {"xsa.0", "xsb.0"};
  EXPECT_EQ(dispose(starter, 1), "xsb.0 ");
  EXPECT_EQ(actions.trials, std::vector<std::string>({"xsa.0"}));
  EXPECT_EQ(out.n, 1);
  EXPECT_EQ(consumers[0]->active, 0);
  EXPECT_EQ(consumers[1]->active, 1);
  EXPECT_EQ(consumers[2]->active, 0);
  EXPECT_EQ(cap.count_containing("PMPT LOG: step xsa.0 will not be preempted"), 1);
  EXPECT_EQ(cap.count_containing("PMPT LOG: step xsb.0 will be preempted"), 1);
  EXPECT_EQ(cap.count_containing("step xsz.0 will"), 0);
  // The spared victim holds its resources again; the chosen one is still released.
  consumers[1]->decreaseVirtualResources();
  EXPECT_EQ(tracker_test::TrackerFixture::text(diff(before, counters(a))), "");
}

TEST_F(Disposal, SingleVictimAndMustGoAreNotTried) {
  cmStep* starter = step("xuh", {{1, {{"m1", 1}}}}, "high");
  cmStep* top = step("xut", {{1, {{"m1", 1}}}}, "top");
  cmStep* a = running("xua", "m1");
  cmStep* b = running("xub", "m2");
  add(a);
  add(b);
  actions.fits_beside = {"xua.0", "xub.0"};
  // k + 1 = 1: preempted whatever the trial would say.
  EXPECT_EQ(dispose(starter, 0), "xua.0 ");
  EXPECT_TRUE(actions.trials.empty());
  EXPECT_EQ(out.n, 1);
  consumers[0]->decreaseVirtualResources();
  consumers[1]->active = 1;
  // Under an ALL rule a victim on a machine of the starter goes without a trial; one
  // elsewhere is tried.
  EXPECT_EQ(dispose(top, 1), "xua.0 ");
  EXPECT_EQ(actions.trials, std::vector<std::string>({"xub.0"}));
  EXPECT_EQ(out.n, 1);
  consumers[0]->decreaseVirtualResources();
}

}  // namespace

// A starting step among the chosen consumers is preempted at once, never tried: it leaves
// the coordinator, carries the preemption (P, ST), and an idle one gives up its virtual
// assignment; it is no victim of the starter and not counted among those kept.
TEST_F(Disposal, StartingStepPreemptedAtOnce) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_AFFINITY);
  cmStep* starter = step("xvh", {{1, {{"m1", 1}}}}, "high");
  cmStep* t = step("xvs", {{1, {{"m2", 1}}}});
  consumers.push_back(new ResourceUpdatingStartingCMStepContainer(t, 1000, 1600, PRT::TERMINATE));
  add(running("xvr", "m3"));
  actions.fits_beside = {"xvr.0"};
  EXPECT_EQ(dispose(starter, 1), "");
  EXPECT_EQ(actions.starters, std::vector<std::string>({"xvs.0"}));
  EXPECT_EQ(actions.trials, std::vector<std::string>({"xvr.0"}));
  EXPECT_EQ(out.n, 1);
  EXPECT_EQ(consumers[0]->active, 0);
  EXPECT_EQ(cap.count_containing("PMPT LOG: PREEMPT. starting step xvs.0 preempted by xvh.0."), 1);
  EXPECT_EQ(cap.count_containing("PMPT LOG: step xvr.0 will not be preempted"), 1);
  const std::string log = t->_preemption_log.c_str();
  EXPECT_EQ(log.rfind("P#", 0), 0u) << log;
  EXPECT_NE(log.find("#xvh.0#"), std::string::npos) << log;
  EXPECT_NE(log.find("#ST#"), std::string::npos) << log;
  EXPECT_FALSE(t->usesMachine(machine("m2")));
}

// A chosen top dog leaves the model at once (the allocation list, its step, its virtual
// space when no other claim starts there) and its step waits to be computed again.
TEST_F(Disposal, TopDogPreemptedAndLeftForRecompute) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_NEGOTIATE);
  twoSpaces();
  cmStep* starter = step("xvxh", {{1, {{"m1", 1}}}}, "high");
  cmStep* t = step("xvxt", {{1, {{"m2", 1}}}});
  TopDog* td = new TopDog(t, 1, 2000, 1000);
  td->recordUsage();
  ASSERT_EQ(ResourceAllocationList::instance().find(td), 0);
  consumers.push_back(new ResourceUpdatingTopDogContainer(td));
  EXPECT_EQ(dispose(starter, 0), "");
  EXPECT_EQ(out.n, 1);
  EXPECT_EQ(consumers[0]->active, 0);
  EXPECT_EQ(ResourceAllocationList::instance().count(), 0);
  EXPECT_EQ(t->_top_dog, nullptr);
  EXPECT_EQ(virtual_spaces()->count(), 1);
  ASSERT_EQ(out.recompute.size(), 1);
  EXPECT_EQ(out.recompute[0], t);
  EXPECT_EQ(cap.count_containing("PMPT LOG: PREEMPT. top-dog xvxt.0 preempted by xvxh.0."), 1);
  const std::string log = t->_preemption_log.c_str();
  EXPECT_NE(log.find("#xvxh.0#"), std::string::npos) << log;
  EXPECT_NE(log.find("#TD#"), std::string::npos) << log;
}

namespace {

class Attempt : public PreemptCluster {
 protected:
  void TearDown() override {
    // The coordinator lives for the process: its starters and victims go with the test,
    // each starter with the start solution the attempt kept for it.
    JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
    for (StartingCMStepContainer* s : j.startingList()) {
      if (s->step) {
        s->step->_start_waits_for_preemption = 0;
        s->step->_wait_list_open = 1;
        if (Accumulator* kept = s->step->_start_solution) {
          s->step->_start_solution = nullptr;
          kept->rel_ref("test");
        }
      }
      delete s;
    }
    j.startingList().clear();
    for (PreemptPendingCMStepContainer* v : j.preemptPendingSet()) delete v;
    j.preemptPendingSet().clear();
    j.toBePreemptedList().clear();
    for (cmMachine* m : onServerPath) c->serverpath.do_dequeue(m);
    PreemptCluster::TearDown();
  }
  std::vector<cmMachine*> onServerPath;
  // A step of sched1 running on the machine as the schedd reports one: taken in Running,
  // assigned to the machine, queued in its running queue and counted by the scheduler.
  cmStep* runningOn(const std::string& id, const char* name, const char* cls = "batch") {
    cmMachine* m = machine(name);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(Step::RUNNING);
    s->set_dispatchTime(static_cast<int32_t>(Clock::now()));
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class(cls);
    s->stepVars().set_wallClock(600, 600);
    Node* node = new Node();
    node->set_instances(1, 1);
    node->addMachine(m, 1);
    s->addNode(node);
    s->addMachine(m);
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    string key((id + ".0").c_str());
    cmStep* got = c->global_steppath.find_r(&key);
    EXPECT_NE(got, nullptr);
    if (got) got->rel_ref();
    return got;
  }
  // The attempt under the locks the pass holds around it, in V0.
  bool attempt(cmStep* s) {
    virtual_spaces()->setRange(0, 0);
    JobStartPreemptCollection::lock().p();
    s->stepLock().pr_promote();
    const bool r = static_cast<Hard*>(c->scheduler)->schedule_step_using_preemption(s);
    s->unlock("test", __LINE__);
    JobStartPreemptCollection::lock().v();
    return r;
  }
  // A waiting step of the class whose node asks for the given instances.
  cmStep* waiting(const std::string& id, const char* cls, int instances = 1) {
    cmStep* s = step(id, {{1, {}}}, cls);
    ContextList<Node>::cursor_t nc = nullptr;
    s->nodes().list().next(nc)->set_instances(instances, instances);
    return s;
  }
};

// Refused before any victim is chosen: bound to a reservation (whatever its rules), no
// preempt rules, nothing to preempt; and when releasing all of P_s still does not let the
// step fit, every consumer holds its resources again.
// A terminating step on the coordinator's preempt-pending set, or a starting one on its
// to-be-preempted list, is on its way out: P_s passes it over, whichever of the listed
// steps it is, and keeps every other (a running step counts as running, listed or not).
TEST_F(Attempt, StepsOnTheCoordinatorsListsPassedOver) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_NEGOTIATE | D_AFFINITY);
  const char* machines[] = {"m1", "m2", "m3", "m4"};
  // Terminating steps, every third of them listed (enough to share the look-up's slots),
  // then a running and a starting step, both listed as pending.
  constexpr int kTerminating = 40;
  std::vector<cmStep*> steps;
  for (int i = 0; i < kTerminating; ++i)
    steps.push_back(running("xzl" + std::to_string(i), machines[i % 4], i % 2 ? Step::REMOVE_PENDING : Step::VACATE_PENDING));
  steps.push_back(running("xzlr", "m1"));
  steps.push_back(running("xzls", "m2", Step::STARTING));
  cmStep* starter = step("xzlt", {{1, {{"m2", 1}}}}, "top");
  auto taken = [&](const std::string& ps) {
    std::string t;
    for (cmStep* s : steps) t += ps.find(std::string(s->id().c_str()) + ":") != std::string::npos ? "+" : "-";
    return t;
  };
  EXPECT_EQ(taken(ps(starter)), std::string(steps.size(), '+'));

  JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
  std::string expected;
  for (int i = 0; i < kTerminating; ++i) {
    if (i % 3 == 0) j.getPreemptPendingCMStepContainer(steps[i]);
    expected += i % 3 == 0 ? "-" : "+";
  }
  j.getPreemptPendingCMStepContainer(steps[kTerminating]);
  PreemptPendingCMStepContainer* starting = *j.getPreemptPendingCMStepContainer(steps[kTerminating + 1]);
  EXPECT_EQ(taken(ps(starter)), expected + "++");
  j.addToBePreemptedStep(starting);
  cap.clear();
  EXPECT_EQ(taken(ps(starter)), expected + "+-");
  EXPECT_EQ(cap.count_containing("skip on preempt list step"), (kTerminating + 2) / 3 + 1);
  EXPECT_EQ(cap.count_containing("skip on preempt list step xzl9.0"), 1);
}

TEST_F(Attempt, RefusalsLeaveEveryCounterAsItWas) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_NEGOTIATE | D_TIMER);
  cmStep* bound = waiting("xwa", "high");
  bound->set_reservationIds(string("r1.0.r"), string(""));
  EXPECT_FALSE(attempt(bound));
  EXPECT_EQ(cap.count_containing("BF PR: PREEMPT. xwa.0 is bound to reservation; preemption disabled for it."), 1);
  EXPECT_EQ(cap.count_containing("schedule_step_using_preemption: Exiting(1818)"), 1);

  EXPECT_FALSE(attempt(waiting("xwb", "batch")));
  EXPECT_EQ(cap.count_containing("BF PR: PREEMPT. xwb.0 has no preempt rules defined."), 1);
  EXPECT_EQ(cap.count_containing("schedule_step_using_preemption: Exiting(1826)"), 1);

  cmStep* alone = waiting("xwc", "top");
  EXPECT_FALSE(attempt(alone));
  EXPECT_EQ(cap.count_containing("BF PR: PREEMPT. There is nothing to be preempted."), 1);
  EXPECT_EQ(cap.count_containing("schedule_step_using_preemption: Exiting(1874)"), 1);

  cmStep* v1 = running("xwd", "m1");
  cmStep* v2 = running("xwe", "m2");
  hold(v1);
  hold(v2);
  const tracker_test::Counters before = counters(v1);
  cmStep* big = waiting("xwf", "top", 500);
  EXPECT_FALSE(attempt(big));
  EXPECT_EQ(cap.count_containing("BF PR: ClusterAvailabilityPreemptSpace - |P_s| = 2"), 1);
  EXPECT_EQ(cap.count_containing("BF PR: PREEMPT. If P_s is preempted, still no solution."), 1);
  EXPECT_EQ(cap.count_containing("schedule_step_using_preemption: Exiting(1904)"), 1);
  EXPECT_EQ(cap.count_containing("Preemption helps"), 0);
  EXPECT_EQ(tracker_test::TrackerFixture::text(diff(before, counters(v1))), "");
}

}  // namespace

namespace {

// Three batch steps run on three one-starter machines and a top step needs two machines:
// releasing all three gives it a solution; the first two are enough. Both share a machine
// with the starter under an ALL rule, so neither is tried: two of three are preempted (a
// vacate order each, Vacate Pending), the third runs on, and the starter waits for the two.
TEST_F(Attempt, TwoOfThreeVictimsChosen) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_NEGOTIATE | D_TIMER | D_AFFINITY);
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->NumberOfBits = 64;
  std::vector<cmStep*> low;
  BitVector* usable = new BitVector(hard->NumberOfBits);
  for (const char* name : {"n1", "n2", "n3"}) {
    low.push_back(runningOn(std::string("xy") + name, name));
    ASSERT_NE(low.back(), nullptr);
    ASSERT_EQ(low.back()->_machines_assigned, 1);
    cmMachine* m = machine(name);
    m->max_starters = 1;
    if (!m->runpolicy()) {
      VtRunpolicy* p = new VtRunpolicy();
      p->_start_expr = "LoadAvg < 4.0";
      p->_machine_mode = "general";
      m->set_runpolicy(p);
    }
    m->runpolicy()->_max_starters = 1;
    m->set_disk(1000);
    m->get_runclass(classRec("top"))->max_count = 1;
    c->serverpath.do_enqueue(m);
    onServerPath.push_back(m);
    usable->set(m->index);
    // Taken in, it holds its machine's one starter.
    ASSERT_EQ(m->steps_running.getReal(), 1) << name;
  }
  schedd->max_jobs_scheduled = -1;
  // The pass's inventory: the three machines and their starters are the class's.
  classRec("top")->numMachAvail.setReal(3);
  classRec("top")->numInitAvail.setReal(3);
  cmStep* high = waiting("xyh", "top", 2);
  high->step_vector[0] = usable;
  high->machine_usable = 3;
  high->max_cluster_tasks = 1000;
  EXPECT_TRUE(attempt(high));
  EXPECT_EQ(cap.count_containing("BF PR: PREEMPT. Preemption helps!!!!"), 1);
  EXPECT_EQ(cap.count_containing("BF PR: PREEMPT. |P_s|=3, preempt=2, binary search=2, minimization=0, savings=1"), 1);
  EXPECT_EQ(cap.count_containing("schedule_step_using_preemption: Exiting(2396)"), 1);
  // The full test, then the probes of indexes 1 and 0: ceil(log2 3) + 1 solution tests.
  EXPECT_EQ(cap.count_containing("BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?"), 3);
  EXPECT_EQ(cap.count_containing("PMPT LOG: step xyn1.0 will be preempted"), 1);
  EXPECT_EQ(cap.count_containing("PMPT LOG: step xyn2.0 will be preempted"), 1);
  EXPECT_EQ(cap.count_containing("xyn3.0 will"), 0);
  // The victims carry the preemption: preempted (P) by the starter while running (RN).
  EXPECT_NE(std::string(low[0]->_preemption_log.c_str()).find("#xyh.0#"), std::string::npos) << low[0]->_preemption_log.c_str();
  EXPECT_EQ(std::string(low[2]->_preemption_log.c_str()).find("xyh.0"), std::string::npos);
  EXPECT_NE(high->_start_solution, nullptr);
  // The coordinator sent the two orders and holds the starter until both victims are gone.
  EXPECT_EQ(low[0]->state(), Step::VACATE_PENDING);
  EXPECT_EQ(low[1]->state(), Step::VACATE_PENDING);
  EXPECT_EQ(low[2]->state(), Step::RUNNING);
  JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
  StartingPosition sp = j.findStartingStep(high);
  ASSERT_NE(sp, j.startingList().end());
  EXPECT_EQ((*sp)->directDependencies.size(), 2u);
  EXPECT_FALSE((*sp)->isIndependent());
  EXPECT_EQ(j.role(low[0]), 'p');
  EXPECT_EQ(j.role(low[2]), 'r');
}

}  // namespace

namespace {

// A coscheduled job of one step per machine named (the steps hold no machine: P_s does not
// look), taken in together.
std::vector<cmStep*> coscheduledJob(cmModel* c, cmMachine* schedd, const std::string& id,
                                    const std::vector<const char*>& machines) {
  cmJob* j = new cmJob();
  j->set_id(id.c_str());
  j->set_owner("erin");
  j->set_queueDate(1700000000);
  j->set_scheddHost("sched1");
  for (size_t i = 0; i < machines.size(); ++i) {
    cmStep* s = new cmStep();
    s->set_id((id + "." + std::to_string(i)).c_str());
    s->set_state(Step::IDLE);
    s->stepVars().set_group("staff");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(600, 600);
    s->stepVars().set_flags(StepVars::COSCHEDULE);
    Node* node = new Node();
    node->set_instances(1, 1);
    s->addNode(node);
    j->addStep(s);
  }
  EXPECT_EQ(vt_test::take_in(c, {j}, schedd), 1);
  std::vector<cmStep*> steps;
  for (size_t i = 0; i < machines.size(); ++i) {
    string key((id + "." + std::to_string(i)).c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    EXPECT_NE(s, nullptr);
    if (!s) continue;
    s->rel_ref();
    steps.push_back(s);
  }
  return steps;
}

class CoscheduledPs : public PreemptCluster {};

// A coscheduled set is one list consumer however many of its steps the index holds; a set
// of which one step is bound to a reservation gives none.
TEST_F(CoscheduledPs, OneListPerSetAndNoneForABoundSet) {
  vt_test::PrinterCapture cap;
  Printer::defPrinter()->set_flags(D_NEGOTIATE | D_AFFINITY);
  for (cmStep* s : coscheduledJob(c.get(), schedd, "xzc", {"m1", "m2"})) {
    s->set_state(Step::RUNNING);
    moved.push_back(s);
  }
  std::vector<cmStep*> bound = coscheduledJob(c.get(), schedd, "xzd", {"m3", "m4"});
  for (cmStep* s : bound) {
    s->set_state(Step::RUNNING);
    moved.push_back(s);
  }
  bound[1]->set_reservationIds(string("r1.0.r"), string(""));
  cmStep* t = step("xzh", {{1, {{"m1", 1}}}}, "top");
  EXPECT_EQ(ps(t), "[xzc.0:TERMINATE xzc.1:TERMINATE] ");
  EXPECT_EQ(cap.count_containing("skip step xzd.1 which is bound to a reservation."), 1);
  EXPECT_EQ(cap.count_containing("xzd.0(r"), 0);
  EXPECT_EQ(cap.count_containing("|P_s| = 1"), 1);
}

// Every consumer of P_s, made in the space's block (a running step alone) or one by one (a
// coscheduled set's list), holds one reference to its step while it lives and gives it back
// once: when P_s is retrieved again, freed, or the space goes; with two spaces live on the
// thread at once, whichever goes first, each sees its own consumers to the end.
TEST_F(CoscheduledPs, EveryConsumerGivesItsStepBackOnce) {
  std::vector<cmStep*> steps = {running("xzr1", "m1"), running("xzr2", "m2")};
  for (cmStep* s : coscheduledJob(c.get(), schedd, "xzs", {"m3", "m4"})) {
    s->set_state(Step::RUNNING);
    moved.push_back(s);
    steps.push_back(s);
  }
  auto refs = [](cmStep* s) {
    const int n = s->get_ref("test");
    s->rel_ref("test");
    return n - 1;
  };
  cmStep* starter = step("xzt", {{1, {{"m1", 1}}}}, "top");
  Hard* hard = static_cast<Hard*>(c->scheduler);
  {
    // The pass's prepared moves hold a reference of their own from the first retrieval on.
    Space warm(starter, hard);
    EXPECT_EQ(retrieve(warm), 3);
  }
  std::vector<int> before;
  for (cmStep* s : steps) before.push_back(refs(s));
  auto expectHeld = [&](int by, const char* when) {
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(refs(steps[i]), before[i] + by) << when << " " << steps[i]->id().c_str();
  };
  auto names = [](Space& space) {
    std::string t;
    for (int32_t i = 0; i < space.consumerCount(); ++i) t += std::string(space.consumer(i)->name()) + " ";
    return t;
  };
  {
    auto first = std::make_unique<Space>(starter, hard);
    EXPECT_EQ(retrieve(*first), 3);
    expectHeld(1, "retrieved");
    EXPECT_EQ(retrieve(*first), 3);
    expectHeld(1, "retrieved again");
    Space second(starter, hard);
    EXPECT_EQ(retrieve(second), 3);
    expectHeld(2, "two spaces");
    first->freeAllocatedData();
    EXPECT_EQ(first->consumerCount(), 0);
    expectHeld(1, "first freed");
    EXPECT_EQ(retrieve(*first), 3);
    first.reset();
    expectHeld(1, "first gone");
    EXPECT_EQ(names(second), "xzr1.0 xzr2.0 ResourceUpdatingContainerList ");
    Space third(starter, hard);
    EXPECT_EQ(retrieve(third), 3);
    expectHeld(2, "a third after the first");
  }
  expectHeld(0, "every space gone");
}

}  // namespace

// The victim ordering takes a running candidate's rule kind from the retrieval of P_s: its
// ALL_ENOUGH sorter answers as the starter's rules do, A (kind 0) under top's rule, E
// (kind 1) under high's.
TEST_F(PreemptCluster, RetrievedRuleKindsReachTheVictimOrdering) {
  running("xzzk1", "m1");
  running("xzzk2", "m2");
  for (const char* cls : {"high", "top"}) {
    cmStep* starter = step(std::string("xzzs") + cls, {{1, {{"m3", 1}}}}, cls);
    Space space(starter, static_cast<Hard*>(c->scheduler));
    retrieve(space);
    ASSERT_EQ(space.consumerCount(), 2) << cls;
    std::vector<StepPosition*> positions;
    for (int32_t i = 0; i < space.consumerCount(); ++i) positions.push_back(new StepPosition(space.consumer(i), i));
    ALL_ENOUGH_Sorter all(starter, positions);
    const int expected = std::string(cls) == "top" ? 0 : 1;
    for (StepPosition* p : positions) {
      int kind = -1;
      ASSERT_TRUE(starter->getPreemptRuleForStep(p->step, kind)) << cls;
      EXPECT_EQ(kind, expected) << cls;
      EXPECT_EQ(p->rule, kind) << cls;
      EXPECT_EQ(all(p), kind == 0) << cls;
      delete p;
    }
  }
}

// The preemption attempts of a pass share each running step's prepared move: a later
// attempt's consumers find the move the first one prepared, and move every counter as
// consumers with moves of their own do, in both directions; a move a live consumer holds
// outlives the pass's end, which gives the steps' references back.
TEST_F(PreemptCluster, PreparedMovesSharedWithinThePass) {
  cmStep* v1 = running("xzzzm1", "m1");
  cmStep* v2 = running("xzzzm2", "m2");
  hold(v1);
  hold(v2);
  cmStep* starter = step("xzzzms", {{1, {{"m3", 1}}}}, "high");
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->deleteClusterAvailabilityVSpace();
  auto refs = [](cmStep* s) {
    const int n = s->get_ref("test") - 1;
    s->rel_ref("test");
    return n;
  };
  const int refs1 = refs(v1), refs2 = refs(v2);
  virtual_spaces()->setRange(0, 0);
  auto moveOf = [](Space& space, int32_t i) { return &static_cast<ResourceUpdatingCMStepContainer*>(space.consumer(i))->move(); };
  const tracker_test::Counters start = counters(v1, true);

  // Moves of their own: the counters with P_s released.
  tracker_test::Counters released;
  {
    Space own(starter, hard);
    own.setSharedMoves(false);
    ASSERT_EQ(retrieve(own), 2);
    own.setCurrentIndex(own.iter(1));
    released = counters(v1, true);
    EXPECT_FALSE(diff(start, released).empty());
    own.setCurrentIndex(own.iter(-1));
    EXPECT_EQ(text(diff(start, counters(v1, true))), "");
  }
  EXPECT_EQ(refs(v1), refs1);

  std::vector<PRT::PreparedMove*> first;
  {
    Space a(starter, hard);
    ASSERT_EQ(retrieve(a), 2);
    EXPECT_EQ(refs(v1), refs1 + 2);   // its consumer's and the pass's
    for (int32_t i = 0; i < 2; ++i) {
      EXPECT_FALSE(moveOf(a, i)->ready);
      first.push_back(moveOf(a, i));
    }
    a.setCurrentIndex(a.iter(1));
    EXPECT_EQ(text(diff(released, counters(v1, true))), "");
    a.setCurrentIndex(a.iter(-1));
    EXPECT_EQ(text(diff(start, counters(v1, true))), "");
  }
  EXPECT_EQ(refs(v1), refs1 + 1);
  EXPECT_EQ(refs(v2), refs2 + 1);

  {
    Space b(starter, hard);
    ASSERT_EQ(retrieve(b), 2);
    for (int32_t i = 0; i < 2; ++i) {
      EXPECT_EQ(moveOf(b, i), first[i]);
      EXPECT_TRUE(moveOf(b, i)->ready);
    }
    // The pass ends while the space lives: its consumers keep their moves.
    hard->deleteClusterAvailabilityVSpace();
    EXPECT_EQ(refs(v1), refs1 + 1);
    b.setCurrentIndex(b.iter(1));
    EXPECT_EQ(text(diff(released, counters(v1, true))), "");
    b.setCurrentIndex(b.iter(0));
    b.setCurrentIndex(b.iter(-1));
    EXPECT_EQ(text(diff(start, counters(v1, true))), "");
  }
  EXPECT_EQ(refs(v1), refs1);
  EXPECT_EQ(refs(v2), refs2);

  // The next pass prepares afresh.
  Space next(starter, hard);
  ASSERT_EQ(retrieve(next), 2);
  EXPECT_FALSE(moveOf(next, 0)->ready);
  hard->deleteClusterAvailabilityVSpace();
}

// The victim ordering counts a running step's machines once per pass, in the pass's
// prepared move of the step: a later attempt's NumberNodes sorter weighs each candidate as
// it counts afresh (a step on one machine, one on two, one whose two nodes share a
// machine), reading the count kept by the first; consumers with moves of their own, and
// the next pass, count afresh.
TEST_F(PreemptCluster, VictimMachineCountsKeptForThePass) {
  running("xzzn1", "m1");
  cmStep* two = step("xzzn2", {{1, {{"m2", 1}, {"m4", 1}}}}, "batch");
  two->set_state(Step::RUNNING);
  moved.push_back(two);
  cmStep* shared = step("xzzn3", {{1, {{"m5", 1}}}, {1, {{"m5", 1}}}}, "batch");
  shared->set_state(Step::RUNNING);
  moved.push_back(shared);
  cmStep* starter = step("xzzns", {{1, {{"m3", 1}}}}, "high");
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->deleteClusterAvailabilityVSpace();
  virtual_spaces()->setRange(0, 0);
  // Each candidate's step, its weight and the count its position's move keeps (-2: none).
  struct Weighed {
    std::string id;
    int32_t weight, kept;
  };
  // exact: every weight is the count the step gives now.
  auto weigh = [&](bool sharedMoves, bool exact = true) {
    Space space(starter, hard);
    space.setSharedMoves(sharedMoves);
    retrieve(space);
    std::vector<StepPosition> block;
    block.reserve(static_cast<size_t>(space.consumerCount()));
    std::vector<StepPosition*> positions;
    for (int32_t i = 0; i < space.consumerCount(); ++i) {
      block.emplace_back(space.consumer(i), i);
      positions.push_back(&block.back());
    }
    std::vector<Weighed> out;
    NumberNodes_Sorter nodes(starter, positions, 1);
    for (StepPosition* p : positions) {
      if (exact) {
        EXPECT_EQ(nodes.weights[p->position], stepMachines(p->step)) << p->step->id().c_str();
      }
      out.push_back({p->step->id().c_str(), nodes.weights[p->position], p->move ? p->move->machines_counted : -2});
    }
    return out;
  };
  auto text = [](const std::vector<Weighed>& w) {
    std::string t;
    for (const Weighed& x : w) t += x.id + "=" + std::to_string(x.weight) + "/" + std::to_string(x.kept) + " ";
    return t;
  };
  const std::string counted = "xzzn1.0=1/1 xzzn2.0=2/2 xzzn3.0=2/2 ";
  EXPECT_EQ(text(weigh(false)), "xzzn1.0=1/-2 xzzn2.0=2/-2 xzzn3.0=2/-2 ");
  EXPECT_EQ(text(weigh(true)), counted);
  // The second attempt reads the kept counts: a count the step would not give shows.
  {
    Space space(starter, hard);
    retrieve(space);
    ASSERT_EQ(space.consumerCount(), 3);
    StepPosition p(space.consumer(1), 0);
    ASSERT_NE(p.move, nullptr);
    EXPECT_EQ(p.move->machines_counted, 2);
    p.move->machines_counted = 7;
    std::vector<StepPosition*> one{&p};
    NumberNodes_Sorter nodes(starter, one, 1);
    EXPECT_EQ(nodes.weights[0], 7);
  }
  // It stands for the rest of the pass; the next pass counts afresh.
  EXPECT_EQ(text(weigh(true, false)), "xzzn1.0=1/1 xzzn2.0=7/7 xzzn3.0=2/2 ");
  hard->deleteClusterAvailabilityVSpace();
  EXPECT_EQ(text(weigh(true)), counted);
  hard->deleteClusterAvailabilityVSpace();
}

// The victim ordering ranks the tie-break once and keeps the ranks in the pass's prepared
// moves: each later attempt's order is the order the steps' keys give now. Every candidate
// weighs alike in both sorters here, so the order is the tie-break's. A step whose
// preemption count changes within the pass (its schedd refused its order), one met first
// after the ranking, and then more of them than the ranks cover, each take their place by
// their keys; a rank written into a move shows in the next attempt's order while no key
// changes (the ranks are read there).
TEST_F(PreemptCluster, VictimTieRanksKeptForThePassFollowTheKeys) {
  std::vector<cmStep*> all;
  auto add = [&](int i, int count, int time) {
    char id[16];
    snprintf(id, sizeof id, "xtk%02d", i);
    const std::string m = "m" + std::to_string(1 + i % 5);
    cmStep* s = running(id, m.c_str());
    s->_preempt_count = count;
    s->_last_preempt_time = time;
    all.push_back(s);
    return s;
  };
  // Counts and times against the id order; xtk05 is preempted once, last at 30.
  for (int i = 0; i < 17; ++i) add(i, i % 3 == 0 ? 1 : 0, (17 - i) * 10 % 70);
  cmStep* refused = all[5];
  refused->_preempt_count = 1;
  refused->_last_preempt_time = 30;
  cmStep* starter = step("xtks", {{1, {{"m6", 1}}}}, "high");
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->deleteClusterAvailabilityVSpace();
  virtual_spaces()->setRange(0, 0);

  auto byKeys = [&] {
    std::vector<cmStep*> v = all;
    std::stable_sort(v.begin(), v.end(), greater_than_heuristic_2);
    std::string t;
    for (cmStep* s : v) t += std::string(s->id().c_str()) + " ";
    return t;
  };
  // One attempt's order; edit: run on the positions before the sort.
  auto ordered = [&](const std::function<void(JobSortHeuristic&)>& edit = {}) {
    Space space(starter, hard);
    EXPECT_EQ(retrieve(space), static_cast<int32_t>(all.size()));
    JobSortHeuristic h(starter, space.candidates());
    if (edit) edit(h);
    h.sort();
    std::string t;
    for (ResourceUpdatingContainer* rc : *space.candidates())
      t += std::string(static_cast<ResourceUpdatingCMStepContainer*>(rc)->_step->id().c_str()) + " ";
    return t;
  };
  const std::string first = byKeys();
  EXPECT_EQ(ordered(), first);
  EXPECT_EQ(ordered(), first);

  // A rank kept in a move is what the next attempt reads: the first and last steps' ranks
  // swapped swap their places.
  uint64_t ranking = 0;
  const std::string head = first.substr(0, first.find(' ') + 1);
  const std::string tail = first.substr(first.rfind(' ', first.size() - 2) + 1);
  EXPECT_EQ(ordered([&](JobSortHeuristic& h) {
              PRT::PreparedMove *a = nullptr, *b = nullptr;
              for (StepPosition* p : h.positions) {
                ASSERT_NE(p->move, nullptr);
                if (!ranking) ranking = p->move->tie_ranking;
                EXPECT_EQ(p->move->tie_ranking, ranking) << "one ranking for every step";
                const std::string id = std::string(p->step->id().c_str()) + " ";
                if (id == head) a = p->move;
                if (id == tail) b = p->move;
              }
              ASSERT_TRUE(a && b);
              std::swap(a->tie_rank, b->tie_rank);
            }),
            tail + first.substr(head.size(), first.size() - head.size() - tail.size()) + head);
  EXPECT_NE(ranking, 0u);
  hard->deleteClusterAvailabilityVSpace();
  EXPECT_EQ(ordered(), first) << "the next pass ranks afresh";

  // The schedd refuses a step's preempt order: its count goes back by one within the pass.
  // (The fixture's running steps are in no queue of the model, which the take-back moves
  // them between: it runs without the model.)
  auto refuse = [&](cmStep* s) {
    s->set_state(Step::PREEMPT_PENDING);
    s->_queued_state = Step::RUNNING;
    cmModel::themodel = nullptr;
    s->takeBackPreemption(0);
    cmModel::themodel = c.get();
    ASSERT_EQ(s->state(), Step::RUNNING);
  };
  refuse(refused);
  ASSERT_EQ(refused->_preempt_count, 0);
  const std::string after = byKeys();
  ASSERT_NE(after, first);
  EXPECT_EQ(ordered(), after);

  // A step changed while out of P_s takes its place by its keys when it is back; so does
  // one changed before more changes than the log holds.
  cmStep* away = all[3];
  ASSERT_EQ(away->_preempt_count, 1);
  const auto preemptable = away->_preemptable;
  away->_preemptable = 0;
  all.erase(all.begin() + 3);
  EXPECT_EQ(ordered(), byKeys());
  refuse(away);
  EXPECT_EQ(ordered(), byKeys());
  all.insert(all.begin() + 3, away);
  away->_preemptable = preemptable;
  EXPECT_EQ(ordered(), byKeys());
  EXPECT_EQ(ordered(), byKeys());
  ASSERT_EQ(all[9]->_preempt_count, 1);
  refuse(all[9]);
  for (int i = 0; i < static_cast<int>(preempt_keys::kRing); ++i) {
    all[6]->_preempt_count = 1;
    refuse(all[6]);
  }
  EXPECT_EQ(ordered(), byKeys());

  // Steps met first after the ranking: one (compared by its keys), then four more (the
  // attempt ranks afresh).
  add(17, 0, 25);
  EXPECT_EQ(ordered(), byKeys());
  EXPECT_EQ(ordered(), byKeys());
  for (int i = 18; i < 22; ++i) add(i, i % 2, 45 - i);
  EXPECT_EQ(ordered(), byKeys());
  EXPECT_EQ(ordered(), byKeys());
  hard->deleteClusterAvailabilityVSpace();
}

// The cursor batches the moves of running steps with prepared moves: on random orders and
// walks of P_s, every counter of every machine and record, the run-class availability and
// the idle-machine count stand after each move where the consumer-by-consumer cursor
// leaves them. The cluster has a full machine (its idle and run-class crossings) with a
// step that was never counted there, steps
// sharing machines, a step over two machines, one whose two nodes share a machine, an
// exclusive step, a Pending and a Complete Pending step; the walks meet moves not yet
// prepared between prepared ones, under a suspend rule and a vacate rule.
TEST_F(PreemptCluster, BatchedCursorMovesLeaveEveryCounterAsSingleMoves) {
  std::vector<cmStep*> held;
  auto run = [&](const std::string& id, const std::vector<tracker_test::NodeSpec>& nodes, int state = Step::RUNNING) {
    cmStep* s = step(id, nodes);
    s->set_state(state);
    moved.push_back(s);
    held.push_back(s);
    return s;
  };
  for (int i = 0; i < 4; ++i) run("xbf" + std::to_string(i), {{2, {{"m1", 1}}}});   // m1 full
  run("xbs0", {{1, {{"m2", 1}}}});
  run("xbs1", {{3, {{"m2", 1}}}});
  run("xbtwo", {{1, {{"m2", 1}, {"m3", 1}}}});
  run("xbnodes", {{1, {{"m4", 1}}}, {2, {{"m4", 1}}}});
  run("xbexcl", {{1, {{"m5", 1}}}})->_sharing = 3;
  run("xbpend", {{2, {{"m3", 1}}}}, Step::PENDING);
  run("xbend", {{1, {{"m5", 1}}}}, Step::COMPLETE_PENDING);
  for (cmStep* s : held) hold(s);
  // One step not counted on m1: released with the others, it takes m1's tasks below 0,
  // past its free starters, where the idle count depends on each step's own move.
  run("xbghost", {{1, {{"m1", 1}}}});
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->deleteClusterAvailabilityVSpace();
  virtual_spaces()->setRange(0, 0);
  cmStep* v = held[0];
  auto snapshot = [&] {
    tracker_test::Counters out = counters(v, true);
    out["idle.V0"] = c->scheduler->idle_machines.getVirtual(0);
    return out;
  };
  const tracker_test::Counters start = snapshot();
  // With m1 past its free starters a walk there and back need not restore the idle count
  // (a move that steps over the full count is not counted, one back onto it is): each walk
  // starts from the idle count of the start.
  auto idleAsAtStart = [&] {
    ResourceAmount<int>& idle = c->scheduler->idle_machines;
    const int d = start.at("idle.V0") - idle.getVirtual(0);
    if (d > 0) idle.increaseVirtual(d, 0, 0);
    if (d < 0) idle.decreaseVirtual(-d, 0, 0);
  };

  std::mt19937 rng(20261229);
  for (const char* cls : {"high", "top"}) {
    cmStep* starter = step(std::string("xbst") + cls, {{1, {{"m6", 1}}}}, cls);
    for (int trial = 0; trial < 12; ++trial) {
      // The pass's prepared moves are dropped before the first four trials.
      if (trial < 4) hard->deleteClusterAvailabilityVSpace();
      Space single(starter, hard), batched(starter, hard);
      single.setBatchedMoves(false);
      const int32_t n = retrieve(single);
      ASSERT_EQ(n, static_cast<int32_t>(held.size())) << cls;
      ASSERT_EQ(retrieve(batched), n);
      std::vector<int32_t> order(n);
      for (int32_t i = 0; i < n; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (Space* s : {&single, &batched}) {
        std::vector<ResourceUpdatingContainer*> was = *s->candidates();
        for (int32_t i = 0; i < n; ++i) (*s->candidates())[i] = was[order[i]];
      }
      std::vector<int32_t> walk;
      for (int i = 0; i < 8; ++i) walk.push_back(static_cast<int32_t>(rng() % (n + 1)) - 1);
      walk.push_back(n - 1);
      walk.push_back(-1);
      // Trials 0 and 1 start with no move prepared, 2 and 3 with a third of P_s: the
      // walks then meet moves to prepare among prepared ones.
      if (trial == 2 || trial == 3) {
        single.setCurrentIndex(single.iter(n / 3));
        single.setCurrentIndex(single.iter(-1));
      }
      std::vector<tracker_test::Counters> seen;
      Space* first = trial % 2 == 0 ? &batched : &single;
      Space* second = first == &batched ? &single : &batched;
      idleAsAtStart();
      for (int32_t to : walk) {
        first->setCurrentIndex(first->iter(to));
        seen.push_back(snapshot());
      }
      idleAsAtStart();
      for (size_t i = 0; i < walk.size(); ++i) {
        second->setCurrentIndex(second->iter(walk[i]));
        ASSERT_EQ(text(diff(seen[i], snapshot())), "") << cls << " trial " << trial << " move " << i << " to " << walk[i];
      }
      idleAsAtStart();
      EXPECT_EQ(text(diff(start, snapshot())), "") << cls << " trial " << trial;
    }
  }
  // The batch applied the five steps of m1 at once: their summed tasks are its requirement.
  Space space(step("xbstlast", {{1, {{"m6", 1}}}}, "high"), hard);
  retrieve(space);
  space.setCurrentIndex(space.iter(space.consumerCount() - 1));
  EXPECT_EQ(static_cast<cmMachine*>(Machine::get_machine("m1"))->tasks_running.getAmountRequirement(), 9);
  space.setCurrentIndex(space.iter(-1));
  idleAsAtStart();
  EXPECT_EQ(text(diff(start, snapshot())), "");
  hard->deleteClusterAvailabilityVSpace();
}

// A running step's later batched moves in a pass take what its first one kept of the
// step; a run-class record made on one of its machines in between (the machine's run
// classes listed again) makes the next move read the step afresh: it resets the new
// record's requirement, as a consumer-by-consumer move does.
TEST_F(PreemptCluster, KeptMovesFollowTheMachinesRunClasses) {
  for (const char* id : {"xkr0", "xkr1"}) hold(running(id, "m2"));
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->deleteClusterAvailabilityVSpace();
  virtual_spaces()->setRange(0, 0);
  cmStep* starter = step("xkrst", {{1, {{"m6", 1}}}}, "high");
  cmMachine* m2 = static_cast<cmMachine*>(Machine::get_machine("m2"));
  const tracker_test::Counters start = counters(starter, true);
  // Each way its own class, so that each makes a record new to m2.
  for (const auto& [batched, cls] : {std::pair<bool, const char*>{true, "top"}, {false, "high"}}) {
    Space space(starter, hard);
    space.setBatchedMoves(batched);
    ASSERT_EQ(retrieve(space), 2);
    // The first walk prepares the moves, the second keeps what the batch reads.
    for (int i = 0; i < 2; ++i) {
      space.setCurrentIndex(space.iter(1));
      space.setCurrentIndex(space.iter(-1));
    }
    ASSERT_EQ(m2->runclasspath.find(classRec(cls)->name), nullptr) << cls;
    RunClassRec* made = m2->get_runclass(classRec(cls));
    made->tasks_running.increaseRequirement(5);
    space.setCurrentIndex(space.iter(1));
    EXPECT_EQ(made->tasks_running.getAmountRequirement(), 0) << (batched ? "batched" : "single");
    EXPECT_EQ(m2->get_runclass(classRec("batch"))->tasks_running.getVirtual(0), 0);
    space.setCurrentIndex(space.iter(-1));
    EXPECT_EQ(text(diff(start, counters(starter, true))), "");
  }
  hard->deleteClusterAvailabilityVSpace();
}

// The kept parts of a pass leave the top dog's counter to each attempt: a step that
// becomes a top dog after its part was kept, or stops being one, moves its top dog's usage
// in the next attempt as a consumer-by-consumer move does.
TEST_F(PreemptCluster, KeptMovesFollowTheStepsTopDog) {
  cmStep* v = running("xkt0", "m2");
  hold(v);
  hold(running("xkt1", "m3"));
  Hard* hard = static_cast<Hard*>(c->scheduler);
  hard->deleteClusterAvailabilityVSpace();
  virtual_spaces()->setRange(0, 0);
  cmStep* starter = step("xktst", {{1, {{"m6", 1}}}}, "high");
  TopDog td(v, 0, 2000, 1000);
  // The top dog's usage in V0 after the release of P_s, one way, and the counters after
  // P_s is taken back.
  auto released = [&](bool batched) {
    Space space(starter, hard);
    space.setBatchedMoves(batched);
    EXPECT_EQ(retrieve(space), 2);
    space.setCurrentIndex(space.iter(1));
    const int usage = td.usage.getVirtual(0);
    space.setCurrentIndex(space.iter(-1));
    return usage;
  };
  const tracker_test::Counters start = counters(v, true);
  const int none = td.usage.getVirtual(0);
  // The parts kept while v is no top dog: its top dog's usage stays.
  EXPECT_EQ(released(true), none);
  EXPECT_EQ(released(true), none);
  v->_top_dog = &td;
  const int single = released(false);
  EXPECT_NE(single, none);
  EXPECT_EQ(td.usage.getVirtual(0), none);
  EXPECT_EQ(released(true), single);
  EXPECT_EQ(td.usage.getVirtual(0), none);
  v->_top_dog = nullptr;
  EXPECT_EQ(released(true), none);
  EXPECT_EQ(text(diff(start, counters(v, true))), "");
  hard->deleteClusterAvailabilityVSpace();
}
