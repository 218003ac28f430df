// The walks of the global step index when another cluster is marked up or down on the
// scale-across main cluster (ScaleAcrossLinks::clusterMarkedUp and clusterMarkedDown) over
// N steps of which 1 in 100 is a scale-across step sent to that cluster, beside a bare walk
// of the same index (each step collected with a reference, its flag tested, released).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossLinks.h"
#include "cm/queues/QueueTestSupport.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/StepVars.h"
#include "model/VtMCluster.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"

namespace {

constexpr int kOneInScaleAcross = 100;

// A main cluster's model with N steps in the global step index (one job each, owned here)
// and the record of the local cluster east, up and in contact.
struct Index {
  std::unique_ptr<cmModel> c;
  std::vector<cmJob*> jobs;
  std::vector<cmStep*> steps;
  VtMCluster* east = nullptr;

  explicit Index(int n) {
    Printer::defPrinter()->set_log_file("/dev/null");
    vt_test::install_config(
        "CLUSTER_NAME = main\nSCALE_ACROSS_SCHEDULING = true\nSCALE_ACROSS_TIMEOUT = 3600\n"
        "MAX_CM_CYCLE_DELAY = 60\n"
        "multicluster main {\n  main_scale_across_cluster = true\n}\n"
        "multicluster east {\n  allow_scale_across_jobs = true\n}\n");
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    east = VtConfig::this_cluster->getRemoteCluster(string("east"));
    configuration_lock().v();
    east->set_flag(CLUSTER_UP | CLUSTER_CM_CONTACT);
    for (int i = 0; i < n; ++i) {
      cmJob* j = new cmJob();
      j->get_ref("bench");
      const std::string id = "sched1." + std::to_string(i);
      j->set_id(id.c_str());
      cmStep* s = new cmStep();
      s->get_ref("bench");
      s->set_id((id + ".0").c_str());
      s->set_state(Step::IDLE);
      j->addStep(s);
      if (i % kOneInScaleAcross == 0) {
        s->stepVars().set_flags(s->stepVars().flags() | StepVars::SCALE_ACROSS);
        s->initializeScaleAcrossStepData();
        s->getScaleAcross().arrivalStates().state(east, SENT);
      }
      string key = s->id();
      c->global_steppath.enqueue(s, &key);
      jobs.push_back(j);
      steps.push_back(s);
    }
  }
  // The bare walk: every step of the index with a reference, then its scale-across flag
  // tested, then released.
  int bare() {
    static const char* const who = "bench";
    std::vector<cmStep*> all;
    vt_lock_read(who, c->global_steppath, "global_steppath");
    BT_Path::path_t path(0, 5);
    c->global_steppath.do_scan(
        path,
        [](cmStep* s, void* out, void*) {
          s->get_ref("bench");
          static_cast<std::vector<cmStep*>*>(out)->push_back(s);
        },
        &all, nullptr);
    vt_unlock(who, c->global_steppath, "global_steppath");
    int scale_across = 0;
    for (cmStep* s : all) {
      if ((s->stepVars().flags() & StepVars::SCALE_ACROSS) && s->hasScaleAcrossData()) ++scale_across;
      s->rel_ref(who);
    }
    return scale_across;
  }
};

// One index for every benchmark (the walks change no step's place in it); kept until exit.
Index& index_of(int n) {
  static Index* index = new Index(n);
  return *index;
}

void BM_BareIndexWalk(benchmark::State& state) {
  Index& x = index_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(x.bare());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Marked up with contact: every scale-across step's entry stays SENT and its arrival
// timer is started again.
void BM_ClusterMarkedUpWalk(benchmark::State& state) {
  Index& x = index_of(static_cast<int>(state.range(0)));
  for (auto _ : state) ScaleAcrossLinks::clusterMarkedUp(x.east);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Marked down: every scale-across idle step's entry becomes (and then stays) TIMEOUT; no
// step is pending, so no notice is sent.
void BM_ClusterMarkedDownWalk(benchmark::State& state) {
  Index& x = index_of(static_cast<int>(state.range(0)));
  for (auto _ : state) ScaleAcrossLinks::clusterMarkedDown(x.east);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_BareIndexWalk)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterMarkedUpWalk)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterMarkedDownWalk)->Arg(100000)->Unit(benchmark::kMillisecond);
