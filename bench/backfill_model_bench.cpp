// The top-dog search of the backfill model over N running steps on a pool of N starter
// slots (one each, ending one second apart), for a step that needs half of them: the
// availability space is rebuilt once per size, each iteration searches, takes the top dog
// out again and removes its space. The probes counter is the number of step searches per
// top dog, against log2(N). Beside it, a bare loop: a sorted array of end times and one
// lower bound on the freed count. The model runs over pool stand-ins of the tracker, the
// machine search and the assignment (BackfillModelStandIns.cpp), so the figure is the
// model's own cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "bench/BackfillModelStandIns.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "model/Node.h"
#include "tests/support/VtConfigSupport.h"

namespace {

using model_test::world;

constexpr long NOW = 100000;

struct Model {
  std::unique_ptr<cmDispatch> c;
  std::unique_ptr<Hard> hard;
  cmMachine* machine;
  std::vector<cmStep*> running;
  cmStep* waiting;

  explicit Model(int n) {
    vt_test::install_config("class batch {\n}\n");
    virtual_spaces()->reset(NOW);
    c = std::make_unique<cmDispatch>();
    hard = std::make_unique<Hard>();
    machine = new cmMachine();
    machine->get_ref("bench");
    machine->set_name(string("m1"));
    model_test::resetWorld(0);
    for (int i = 0; i < n; ++i) {
      cmStep* s = new cmStep();
      s->get_ref("bench");
      s->set_id(("r." + std::to_string(i) + ".0").c_str());
      s->stepVars().set_wallClock(100, 100);
      s->set_state(Step::RUNNING);
      Node* node = new Node();
      s->addNode(node);
      node->addMachine(machine, 1);
      s->_expected_end_time = static_cast<int32_t>(NOW + 1 + i);
      string key = s->id();
      c->global_steppath.enqueue(s, &key);
      world().need[s] = 1;
      running.push_back(s);
    }
    waiting = new cmStep();
    waiting->get_ref("bench");
    waiting->set_id("w.1.0");
    waiting->stepVars().set_wallClock(100, 100);
    waiting->addNode(new Node());
    world().need[waiting] = n / 2;
    JobStartPreemptCollection::lock().p();
    hard->getClusterAvailabilityVSpace();
    JobStartPreemptCollection::lock().v();
  }
  ~Model() {
    hard->deleteClusterAvailabilityVSpace();
    for (cmStep* s : running) {
      string key = s->id();
      c->global_steppath.dequeue(&key);
      s->removeMachines();
      s->rel_ref("bench");
    }
    waiting->rel_ref("bench");
    machine->rel_ref("bench");
    hard.reset();
    c.reset();
    cmDispatch::thedispatch = nullptr;
  }
};

void BM_TopDogSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Model m(n);
  int probes = 0, searches = 0;
  for (auto _ : state) {
    world().tries = 0;
    TopDog* td = m.hard->compute_top_dog_start_time(m.waiting);
    if (td == nullptr) {
      state.SkipWithError("no top dog");
      break;
    }
    benchmark::DoNotOptimize(td->start_time);
    probes += world().tries;
    ++searches;
    state.PauseTiming();
    m.hard->removeTopDogConsumer(td);
    delete td;
    world().assigned.clear();
    world().unassigned.clear();
    world().methods.clear();
    state.ResumeTiming();
  }
  state.counters["probes"] = searches ? static_cast<double>(probes) / searches : 0;
  state.counters["log2_consumers"] = std::log2(static_cast<double>(n));
}
BENCHMARK(BM_TopDogSearch)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

void BM_BareSortedEndSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<long> ends(n);
  for (int i = 0; i < n; ++i) ends[i] = NOW + 6 + i;
  const int need = n / 2;
  for (auto _ : state) {
    std::vector<long> sorted = ends;
    std::sort(sorted.begin(), sorted.end());
    // Freed slots after index i is i + 1: the first index where that reaches the need.
    std::vector<int> idx(n);
    for (int i = 0; i < n; ++i) idx[i] = i;
    auto it = std::lower_bound(idx.begin(), idx.end(), need, [](int i, int v) { return i + 1 < v; });
    benchmark::DoNotOptimize(sorted[*it]);
  }
}
BENCHMARK(BM_BareSortedEndSearch)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace
