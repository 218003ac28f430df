// The top-dog search of the backfill model over N running steps on one machine of N
// starters (each step holds one until its end, one second apart), for a step that needs
// half of them, over the backfill library as it is: the real tracker, machine search and
// assignment act on the machine (the cluster of the model's unit tests, ModelPool.h). The
// availability space is rebuilt once per size; each iteration searches with the step's
// lock held read-to-promote as the pass holds it; untimed, the top dog is taken out again
// and its space removed. The probes counter is the machine searches per top dog, read from
// their trace lines in one more search outside the timing, against log2(N). Beside it, a
// bare loop: a sorted array of end times and one lower bound on the freed count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "cm/backfill/modeltest/ModelPool.h"
#include "tests/support/VtTestSupport.h"

namespace {

constexpr long NOW = 100000;

struct Model : model_test::ModelPool {
  cmStep* waiting;

  explicit Model(int n) {
    setUp(NOW, n);
    pool(0);
    for (int i = 0; i < n; ++i) step(("r." + std::to_string(i) + ".0").c_str(), 1, 100, Step::RUNNING, NOW + 6 + i);
    waiting = step("w.1.0", n / 2, 100);
    availability();
  }
  ~Model() { tearDown(); }

  // Machine searches of one top-dog search, from the search's own trace lines.
  int probes() {
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(D_SCHED_TRACE);
    TopDog* td = topDogOf(waiting);
    cap.stop();
    if (td == nullptr) return -1;
    removeTopDog(td);
    delete td;
    int n = 0;
    for (const std::string& l : cap.lines)
      if (l.rfind("schedule_step: Entered", 0) == 0) ++n;
    return n;
  }
};

void BM_TopDogSearch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Model m(n);
  for (auto _ : state) {
    TopDog* td = m.topDogOf(m.waiting);
    if (td == nullptr) {
      state.SkipWithError("no top dog");
      break;
    }
    benchmark::DoNotOptimize(td->start_time);
    state.PauseTiming();
    m.removeTopDog(td);
    delete td;
    state.ResumeTiming();
  }
  state.counters["probes"] = m.probes();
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
