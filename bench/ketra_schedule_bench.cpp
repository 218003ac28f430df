// The Ketra step search by shape beside a bare loop over the same placements, rotations
// and counters: an 11x11x11 shape on an 11x11x11 machine, 2x2x2 on 4x4x4 and 5x5x5 on
// 11x11x11. Every BP carries a reuse weight, so that the search makes a candidate of every
// placement that fits and weighs it; the figure to compare is the time per candidate.
#include <benchmark/benchmark.h>

#include <memory>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtSchedule.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"

namespace {

struct Fixture {
  cmKtMachine machine;
  std::unique_ptr<cmKtPartitionManager> table;
  std::unique_ptr<KtMachineFitTests> fit;
  cmStep step;
  explicit Fixture(int side) {
    virtual_spaces()->reset(0);
    machine.initResources(kttest::torus(side, side, side, 1), KT_MODE_FULL);
    table = std::make_unique<cmKtPartitionManager>(&machine);
    fit = std::make_unique<KtMachineFitTests>(machine);
    for (cmKtBP* bp : machine.BPs)
      if (bp) bp->reuseWeight = 3;
    step.set_id("h.1.0");
    step.stepVars().set_step_class("batch");
  }
};

Fixture& fixture(int side) {
  static std::unique_ptr<Fixture> f[12];
  if (!f[side]) f[side] = std::make_unique<Fixture>(side);
  return *f[side];
}

void BM_ScheduleByShape(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), s = static_cast<int>(state.range(1));
  Fixture& f = fixture(side);
  f.step.stepVars().set_kt_shape(s, s, s);
  f.step.stepVars().set_kt_connection(KT_MESH);
  int64_t candidates = 0;
  for (auto _ : state) {
    cmKtScheduler sched(f.machine, *f.table, *f.fit, nullptr, {true, true, true, 0});
    KtSolution sol;
    benchmark::DoNotOptimize(sched.schedule_ketra(&f.step, sol, 0));
    candidates += sched.candidatesMade;
    SchedulingReasons::clear();
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(candidates) / state.iterations());
  state.counters["per_candidate"] =
      benchmark::Counter(static_cast<double>(candidates), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The same placements and rotations read bare: the shape's turns, the wirings of each
// dimension, every BP of the product and the wires of its lines, their counters only.
void BM_BareLoop(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), s = static_cast<int>(state.range(1));
  Fixture& f = fixture(side);
  cmKtMachine& m = f.machine;
  int64_t placements = 0;
  for (auto _ : state) {
    std::vector<Size3D> shapes;
    m.addValidRotationsOf(Size3D(s, s, s), shapes);
    int64_t sum = 0;
    for (const Size3D& sh : shapes) {
      auto& LX = m.sizeToWirings[KT_MESH][KT_DIM_X][sh.x - 1];
      auto& LY = m.sizeToWirings[KT_MESH][KT_DIM_Y][sh.y - 1];
      auto& LZ = m.sizeToWirings[KT_MESH][KT_DIM_Z][sh.z - 1];
      for (auto& wx : LX)
        for (auto& wy : LY)
          for (auto& wz : LZ) {
            ++placements;
            for (int x = 0; x < wx.bp_mask.size(); ++x) {
              if (!wx.bp_mask[x]) continue;
              for (int y = 0; y < wy.bp_mask.size(); ++y) {
                if (!wy.bp_mask[y]) continue;
                for (int i : wz.wireIndexes) sum += m.wireLine(KT_DIM_Z, x, y)[i]->exclusive.getVirtual();
                for (int z = 0; z < wz.bp_mask.size(); ++z) {
                  if (!wz.bp_mask[z]) continue;
                  cmKtBP* bp = m.bpAt(x, y, z);
                  sum += bp->drained + bp->state + bp->exclusive.getVirtual() + bp->steps_running.getVirtual() +
                         bp->reserved.getVirtual();
                }
              }
            }
            for (int x = 0; x < wx.bp_mask.size(); ++x)
              for (int z = 0; z < wz.bp_mask.size() && wx.bp_mask[x]; ++z)
                if (wz.bp_mask[z])
                  for (int i : wy.wireIndexes) sum += m.wireLine(KT_DIM_Y, x, z)[i]->exclusive.getVirtual();
            for (int y = 0; y < wy.bp_mask.size(); ++y)
              for (int z = 0; z < wz.bp_mask.size() && wy.bp_mask[y]; ++z)
                if (wz.bp_mask[z])
                  for (int i : wx.wireIndexes) sum += m.wireLine(KT_DIM_X, y, z)[i]->exclusive.getVirtual();
          }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(placements) / state.iterations());
  state.counters["per_candidate"] =
      benchmark::Counter(static_cast<double>(placements), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ScheduleByShape)->Args({11, 11})->Args({4, 2})->Args({11, 5})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLoop)->Args({11, 11})->Args({4, 2})->Args({11, 5})->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
void BM_CheckSolutionOnly(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), s = static_cast<int>(state.range(1));
  Fixture& f = fixture(side);
  cmKtMachine& m = f.machine;
  auto& wx = m.sizeToWirings[KT_MESH][KT_DIM_X][s - 1][0];
  auto& wy = m.sizeToWirings[KT_MESH][KT_DIM_Y][s - 1][0];
  auto& wz = m.sizeToWirings[KT_MESH][KT_DIM_Z][s - 1][0];
  for (auto _ : state) benchmark::DoNotOptimize(m.check_solution(wx, wy, wz, &f.step, 0, false));
}
void BM_CandidateOnly(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), s = static_cast<int>(state.range(1));
  Fixture& f = fixture(side);
  cmKtMachine& m = f.machine;
  auto& wx = m.sizeToWirings[KT_MESH][KT_DIM_X][s - 1][0];
  auto& wy = m.sizeToWirings[KT_MESH][KT_DIM_Y][s - 1][0];
  auto& wz = m.sizeToWirings[KT_MESH][KT_DIM_Z][s - 1][0];
  for (auto _ : state) {
    cmKtPartition* c = new cmKtPartition(&m);
    c->get_ref(nullptr);
    c->setWiring(wx, wy, wz, false);
    if (state.range(2)) c->compute_reuse_weight_vector();
    c->rel_ref(nullptr);
  }
}
BENCHMARK(BM_CheckSolutionOnly)->Args({11, 11})->Args({11, 5})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CandidateOnly)->Args({11, 11, 0})->Args({11, 11, 1})->Args({11, 5, 0})->Args({11, 5, 1})->Unit(benchmark::kMicrosecond);
}  // namespace
