// Cost of taking and releasing the read/write lock (Semaphore of count 1) when nobody else
// holds it, bare and through the traced forms with tracing off, and of a write take and
// release with several threads on the same lock.
#include <benchmark/benchmark.h>

#include <thread>

#include "sync/Semaphore.h"

namespace {

// The daemons run many threads; glibc's mutexes take a cheaper path while a process has
// only ever had one, so the first benchmarks would otherwise not show the daemons' cost.
const bool g_threaded = [] {
  std::thread([] {}).join();
  return true;
}();

void BM_WriteTakeRelease(benchmark::State& state) {
  static Semaphore sem(1, 0, 0);
  for (auto _ : state) {
    sem.p();
    sem.v();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteTakeRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReadTakeRelease(benchmark::State& state) {
  static Semaphore sem(1, 0, 0);
  for (auto _ : state) {
    sem.pr();
    sem.v();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadTakeRelease)->Threads(1)->Threads(4)->UseRealTime();

void BM_TryWriteRelease(benchmark::State& state) {
  Semaphore sem(1, 0, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(sem.try_p());
    sem.v();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TryWriteRelease);

void BM_TracedWriteTakeRelease(benchmark::State& state) {
  Semaphore sem(1, 0, 0);
  for (auto _ : state) {
    VT_WRITE_LOCK(sem, "bench");
    VT_UNLOCK(sem, "bench");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TracedWriteTakeRelease);

}  // namespace
