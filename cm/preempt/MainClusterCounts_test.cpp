// The counts of a step on the scale-across main cluster, where the records alone count it:
// its start (the start coordinator's real count, or the count rebuilt for a running step)
// takes its tasks from the user, group, user-in-class and class records and the class's
// initiators, and no machine counter; its end gives back exactly that and lets go of every
// machine it is listed on.
#include <ctime>
#include <string>
#include <vector>

#include "cm/model/SchedulerBase.h"
#include "cm/model/ScaleAcrossStepData.h"
#include "cm/preempt/TrackerTestSupport.h"
#include "core/Element.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"

namespace {

using tracker_test::CountingScheduler;
using tracker_test::Counters;
using tracker_test::NodeSpec;
using PRT = PreemptResourcesTracker;

class MainClusterCounts : public tracker_test::TrackerFixture {
 protected:
  void SetUp() override {
    TrackerFixture::SetUp();
    vt_test::install_config(
        "CLUSTER_NAME = main\nSCALE_ACROSS_SCHEDULING = true\nSCHEDULER_TYPE = BACKFILL\n"
        "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        "class batch {\n}\nclass data_stage {\n}\n"
        "multicluster main {\n  main_scale_across_cluster = true\n  inbound_hosts = 127.0.0.1\n}\n"
        "multicluster east {\n  allow_scale_across_jobs = true\n  inbound_hosts = 127.0.0.2\n}\n");
    configuration_lock().p();
    c->readQueueSettings(VtConfig::this_cluster, 0);
    configuration_lock().v();
    ASSERT_TRUE(c->isScaleAcrossMain());
  }
  void TearDown() override {
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    TrackerFixture::TearDown();
    for (const char* n : {"main", "east"})
      if (VtMCluster* r = VtMCluster::find(n)) {
        VtMCluster::remove(r);
        r->rel_ref("test");
      }
  }
  // What the start takes: tasks of each record and the class's initiators, nothing else.
  static Counters taken(int tasks) {
    Counters d;
    for (const char* k : {"user.tasks", "group.tasks", "uclass.tasks", "class.tasks"}) {
      d[std::string(k) + ".R"] = tasks;
      d[std::string(k) + ".V0"] = tasks;
    }
    d["uclass.steps.R"] = d["uclass.steps.V0"] = 1;
    d["class.initavail.R"] = d["class.initavail.V0"] = -tasks;
    return d;
  }
  vt_test::PrinterCapture capture;
};

// An ordinary step counts its nodes' tasks; a scale-across step its total over the clusters
// (routed with its record, else the placement's), or its nodes' tasks when it has none.
// Counted at its start or rebuilt as a running step, its end leaves every counter where it
// was and no machine listing it; a step without a machine on its first node still gives
// its records back.
TEST_F(MainClusterCounts, AStepEndsWithEveryCounterWhereItsStartFoundIt) {
  struct Row {
    const char* what;
    bool scale_across;
    std::vector<NodeSpec> nodes;
    int32_t placed;   // the placement's total (0: none)
    int32_t routed;   // the total its record carries (0: none)
    int tasks;
  } rows[] = {
      {"ordinary", false, {{2, {{"m1", 1}, {"m2", 1}}}, {3, {{"m3", 1}}}}, 0, 0, 7},
      {"placed", true, {{1, {{"own", 1}}}, {1, {}}, {1, {}}}, 3, 0, 3},
      {"routed", true, {{1, {{"own", 1}}}, {1, {}}}, 3, 5, 5},
      {"no total", true, {{2, {{"own", 1}}}, {1, {}}}, 0, 0, 2},
      {"no main node", true, {{1, {}}, {1, {}}}, 4, 0, 4},
  };
  CountingScheduler counting;
  int n = 0;
  for (const Row& r : rows) {
    for (bool rebuilt : {false, true}) {
      SCOPED_TRACE(std::string(r.what) + (rebuilt ? ", rebuilt" : ", started"));
      std::vector<cmStep*> made = job("sched1." + std::to_string(900 + n++), {r.nodes}, "batch",
                                      r.scale_across ? StepVars::SCALE_ACROSS : 0);
      ASSERT_EQ(made.size(), 1u);
      cmStep* s = made[0];
      s->writeLock("test", __LINE__);
      if (r.scale_across) {
        s->initializeScaleAcrossStepData();
        s->getScaleAcross().total_tasks = r.placed;
        if (r.routed) s->insert(cmStep::VT_CMSTEP_SCALE_ACROSS_2, Element::allocate_int(r.routed));
      }
      std::vector<cmMachine*> listed;
      ContextList<Node>::cursor_t nc = nullptr;
      while (Node* node = s->nodes().list().next(nc)) {
        Node::machine_list_t::cursor_t uc = nullptr;
        while (auto* a = node->machines().list().next(uc)) {
          cmMachine* m = static_cast<cmMachine*>(a->object);
          s->addMachine(m);
          m->machine_steppath.insert(s);
          listed.push_back(m);
        }
      }
      const Counters before = counters(s, true);
      if (rebuilt) {
        SchedulerBase* kept = c->scheduler;
        c->scheduler = &counting;
        s->set_state(Step::RUNNING);
        s->set_dispatchTime(static_cast<int32_t>(time(nullptr)));
        s->increment_count();
        c->scheduler = kept;
      } else {
        PRT::decreaseRealResourcesBy(s, PRT::ASSIGN_STEP);
      }
      EXPECT_EQ(text(diff(before, counters(s, true))), text(taken(r.tasks)));
      EXPECT_EQ(mainClusterTasks(s), r.tasks);

      s->decrement_count();
      EXPECT_EQ(text(diff(before, counters(s, true))), "");
      for (cmMachine* m : listed) EXPECT_FALSE(m->machine_steppath.find(s)) << m->name().c_str();
      EXPECT_EQ(capture.count_containing("step " + std::string(s->id().c_str()) + " has no machine on its first node"),
                listed.empty() ? 1 : 0);
      s->set_state(Step::IDLE);
      s->unlock("test", __LINE__);
    }
  }
}

}  // namespace
