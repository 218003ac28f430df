// The Ketra step search by shape beside a bare loop over the same placements, rotations
// and counters: an 11x11x11 shape on an 11x11x11 machine, 2x2x2 on 4x4x4 and 5x5x5 on
// 11x11x11. Every BP carries a reuse weight, so that the search makes a candidate of every
// placement that fits and weighs it; the figure to compare is the time per candidate.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cm/dispatch/SchedulingReasons.h"
#include "cm/ketra/KtModelTestSupport.h"
#include "cm/ketra/cmKtSchedule.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmStep.h"

namespace {

// Holds one machine with the table, fit tests and step a search needs. The machine is declared
// first because the table and the fit tests are built on it: members are destroyed in reverse
// order, so it outlives both.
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

// Builds the fixture of a side on first use and keeps it for the whole run, so later callers don't
// pay for the topology again. The array has 12 slots, so side must lie in 0 to 11. The step is
// shared too and keeps the shape and connection last set, which is why callers that search set
// both first.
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
    // A fresh scheduler for each pass, so that candidatesMade is added once per search. Its
    // construction is part of the measured time. The settings equal those named reuse in
    // searchDigest.
    cmKtScheduler sched(f.machine, *f.table, *f.fit, nullptr, {true, true, true, 0});
    KtSolution sol;
    benchmark::DoNotOptimize(sched.schedule_ketra(&f.step, sol, 0));
    candidates += sched.candidatesMade;
    // The reasons are static, not part of the scheduler, so they are emptied after each search;
    // otherwise one pass's reasons would still be there in the next.
    SchedulingReasons::clear();
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(candidates) / state.iterations());
  // Rate and invert together give elapsed time divided by the total of candidates: 2,000
  // candidates in 1 ms show as 500 ns each.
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
      // The tables are indexed by connection, dimension and length less one: a side of 5 is read
      // from entry 4. Each entry lists the wirings for that length.
      auto& LX = m.sizeToWirings[KT_MESH][KT_DIM_X][sh.x - 1];
      auto& LY = m.sizeToWirings[KT_MESH][KT_DIM_Y][sh.y - 1];
      auto& LZ = m.sizeToWirings[KT_MESH][KT_DIM_Z][sh.z - 1];
      for (auto& wx : LX)
        for (auto& wy : LY)
          for (auto& wz : LZ) {
            // One placement is one choice of wiring in each dimension, so a shape counts the
            // product of the three list lengths.
            ++placements;
            for (int x = 0; x < wx.bp_mask.size(); ++x) {
              if (!wx.bp_mask[x]) continue;
              for (int y = 0; y < wy.bp_mask.size(); ++y) {
                if (!wy.bp_mask[y]) continue;
                // A Z line is fixed by x and y alone, so its wires are read once here, before the
                // walk along z. Y lines are fixed by x and z, and X lines by y and z, hence their
                // separate loops below. With two positions set in each mask, that makes 8 BPs and
                // 4 lines per dimension.
                for (int i : wz.wireIndexes) sum += m.wireLine(KT_DIM_Z, x, y)[i]->exclusive.getVirtual();
                for (int z = 0; z < wz.bp_mask.size(); ++z) {
                  if (!wz.bp_mask[z]) continue;
                  cmKtBP* bp = m.bpAt(x, y, z);
                  sum += bp->drained + bp->state + bp->exclusive.getVirtual() + bp->steps_running.getVirtual() +
                         bp->reserved.getVirtual();
                }
              }
            }
            // The test of the x mask sits in the inner loop's condition, so an x outside the
            // placement ends that loop at once.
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
    // Using the sum keeps the compiler from dropping the reads, which have no other effect.
    benchmark::DoNotOptimize(sum);
  }
  state.counters["candidates"] = benchmark::Counter(static_cast<double>(placements) / state.iterations());
  state.counters["per_candidate"] =
      benchmark::Counter(static_cast<double>(placements), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The arguments are the machine's side, then the shape's side. Both benchmarks take the same pairs
// so that their per_candidate figures can be set side by side.
BENCHMARK(BM_ScheduleByShape)->Args({11, 11})->Args({4, 2})->Args({11, 5})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareLoop)->Args({11, 11})->Args({4, 2})->Args({11, 5})->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// Times the check of a single placement, without the search around it. It takes the first wiring
// of each dimension, so the machine must have at least one for length s.
void BM_CheckSolutionOnly(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0)), s = static_cast<int>(state.range(1));
  Fixture& f = fixture(side);
  cmKtMachine& m = f.machine;
  auto& wx = m.sizeToWirings[KT_MESH][KT_DIM_X][s - 1][0];
  auto& wy = m.sizeToWirings[KT_MESH][KT_DIM_Y][s - 1][0];
  auto& wz = m.sizeToWirings[KT_MESH][KT_DIM_Z][s - 1][0];
  for (auto _ : state) benchmark::DoNotOptimize(m.check_solution(wx, wy, wz, &f.step, 0, false));
}
// Times the making of one candidate: allocation, wiring, the reuse weights if the third argument
// is not 0, and release. The loop has no delete; the partition's lifetime is left to the reference
// taken and given back in each pass.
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
// Each shape runs without and with the reuse weights; the difference between the two times is the
// cost of compute_reuse_weight_vector.
BENCHMARK(BM_CandidateOnly)->Args({11, 11, 0})->Args({11, 11, 1})->Args({11, 5, 0})->Args({11, 5, 1})->Unit(benchmark::kMicrosecond);
}  // namespace

// ---- what the search chose, as a digest (equal before and after a speed change) ----

namespace {

// A running 64-bit hash: each byte is xored in, then multiplied, wrapping modulo 2^64. It depends
// on order, so the same items added in another sequence give another digest.
struct Digest {
  uint64_t h = 1469598103934665603ull;
  void add(const std::string& s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    // A closing byte after each item keeps the borders between items in the hash: "ab" then "c"
    // differs from "a" then "bc".
    h = (h ^ 0xff) * 1099511628211ull;
  }
  // Numbers are hashed as decimal text, so the result doesn't depend on the machine's byte order.
  void add(int64_t v) { add(std::to_string(v)); }
};

// One search and everything it decided: the answer, the candidates made, the chosen
// partition's shape, size, connection, type, BPs, wires, switches with their port
// connections, reuse weights and sets, and the reasons in order.
std::string digestSearch(Digest& d, cmKtMachine& m, cmKtPartitionManager& table, KtFitTests& fit, cmStep& step,
                         int mode, KtScheduleSettings settings) {
  // Reasons are cleared before the search so that none from an earlier one enters this digest, and
  // again at the end so that none is left for the next.
  SchedulingReasons::clear();
  cmKtScheduler sched(m, table, fit, nullptr, settings);
  KtSolution sol;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = sched.schedule_ketra(&step, sol, mode);
  // The time goes only into the returned text, never into the digest, which must come out equal
  // however fast the search runs.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  d.add(rc);
  d.add(sched.candidatesMade);
  // Without a partition the digest still covers the return code, the candidate count and the
  // reasons.
  if (cmKtPartition* p = sol.partition()) {
    // Packs the shape into one number with two decimal digits each for y and z: 2x5x3 gives 20503.
    // Shapes stay distinct while y and z are below 100.
    d.add(p->shape.x * 10000 + p->shape.y * 100 + p->shape.z);
    d.add(p->size);
    d.add(p->connection);
    d.add(p->partitionType);
    d.add(p->small);
    for (cmKtBP* bp : p->BPs) d.add(bp->id().c_str());
    for (cmKtWire* w : p->wires) d.add(w->id().c_str());
    for (int i = 0; i < p->bpIds.size(); ++i) d.add(p->bpIds[i].c_str());
    for (int i = 0; i < p->wireIds.size(); ++i) d.add(p->wireIds[i].c_str());
    UiList<KtSwitch>::cursor_t cur = nullptr;
    while (KtSwitch* k = p->switches.list().next(cur)) {
      d.add(k->id().c_str());
      d.add(k->bp_id.c_str());
      d.add(k->dim);
      UiList<KtPortConnection>::cursor_t cc = nullptr;
      while (KtPortConnection* c = k->connections.list().next(cc)) d.add(c->fromPort * 100 + c->toPort);
    }
    for (int32_t w : p->reuseWeights) d.add(w);
    // The prefix tells the two sets apart, so a name moving from one to the other changes the
    // digest.
    for (const std::string& s : p->w1Set) d.add("w1 " + s);
    for (const std::string& s : p->w2Set) d.add("w2 " + s);
  }
  for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) d.add(SchedulingReasons::reasons[i].c_str());
  char text[160];
  const int bps = sol.partition() ? static_cast<int>(sol.partition()->BPs.size()) : 0;
  snprintf(text, sizeof text, "rc %d, %lld candidates, %d BPs, %d reasons, %.1f ms", rc,
           static_cast<long long>(sched.candidatesMade), bps, SchedulingReasons::reasons.size(), ms);
  SchedulingReasons::clear();
  return text;
}

// A machine whose components carry mixed reuse weights and a few refusals: drained, down,
// busy BPs, a faulty wire, a switch down.
void mixMachine(cmKtMachine& m, uint32_t seed) {
  // A small generator with fixed arithmetic, so a seed gives the same machine on every platform.
  // It steps the seed modulo 2^32 and returns bits 16 to 30. Seed 4 becomes 119106029 and yields
  // 1817, so the first BP gets weight 1817 % 4 = 1. Adding or reordering a draw shifts all later
  // values and so changes the digests.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (cmKtBP* bp : m.BPs) {
    if (!bp) continue;
    bp->reuseWeight = static_cast<int32_t>(next() % 4);
    bp->currentPartitionId = ("P" + std::to_string(next() % 5)).c_str();
  }
  UiList<KtWire>::cursor_t cur = nullptr;
  while (KtWire* k = m.wireList.list().next(cur)) {
    cmKtWire* w = static_cast<cmKtWire*>(k);
    const uint32_t r = next() % 16;
    // Of the 16 draws only 1, 2 and 3 give a weight; 0 and 4 to 15 leave the wire at 0.
    w->reuseWeight = r < 4 ? static_cast<int32_t>(r) : 0;
    w->currentPartitionId = ("P" + std::to_string(next() % 5)).c_str();
  }
  // The fixed positions reach coordinate 3, so the machine needs a side of at least 4. The wires
  // and switch found by name below must exist, as their results are used directly.
  m.bpAt(0, 0, 0)->drained = true;
  m.bpAt(1, 2, 3 % m.machineSize.z)->state = KT_DOWN;
  m.bpAt(2, 1, 1)->exclusive.increaseReal(1);
  m.bpAt(3, 3, 2)->steps_running.increaseReal(1);
  m.findWire((std::string("ring_Y_") + kttest::bpId(1, 1, 0)).c_str())->state = KT_ERROR;
  m.findSwitch((std::string("Z_") + kttest::bpId(2, 3, 1)).c_str())->state = KT_DOWN;
  m.findWire((std::string("ring_Z_") + kttest::bpId(0, 3, 3)).c_str())->exclusive.increaseReal(1);
}

uint64_t searchDigest(bool print, bool full) {
  Digest all;
  // Folds a case's digest into the total whether or not it is printed, so the returned value
  // doesn't depend on print. The name and the text are not hashed.
  auto line = [&](const char* name, Digest& d, const std::string& what) {
    if (print) printf("digest %-28s %016llx  (%s)\n", name, static_cast<unsigned long long>(d.h), what.c_str());
    all.add(static_cast<int64_t>(d.h));
  };
  const KtScheduleSettings reuse{true, true, true, 0}, plain{true, true, false, 0};
  const struct { int side, s; } cases[] = {{11, 11}, {4, 2}, {11, 5}};
  for (const auto& c : cases) {
    Fixture& f = fixture(c.side);
    f.step.stepVars().set_kt_shape(c.s, c.s, c.s);
    f.step.stepVars().set_kt_connection(KT_MESH);
    Digest d;
    const std::string what = digestSearch(d, f.machine, *f.table, *f.fit, f.step, 0, reuse);
    line(("bench " + std::to_string(c.side) + "/" + std::to_string(c.s)).c_str(), d, what);
  }
  for (int side : {4, 11}) {
    if (!full) break;
    virtual_spaces()->reset(0);
    cmKtMachine m;
    m.initResources(kttest::torus(side, side, side, 1), KT_MODE_FULL);
    cmKtPartitionManager table(&m);
    KtMachineFitTests fit(m);
    mixMachine(m, static_cast<uint32_t>(side));
    cmStep step;
    step.set_id("h.2.0");
    step.stepVars().set_step_class("batch");
    // A request gives either a shape, with size 0, or a size, with shape 0x0x0. Sizes count 512
    // for each BP: 8 BPs are 4096.
    struct Req { const char* name; int x, y, z, size; int conn; bool rotate; int mode; bool reuse; };
    const Req reqs[] = {
        {"2x2x2 mesh", 2, 2, 2, 0, KT_MESH, false, 0, true},
        {"2x2x2 torus", 2, 2, 2, 0, KT_TORUS, false, 0, true},
        {"1x2x3 prefer torus rotate", 1, 2, 3, 0, KT_PREFER_TORUS, true, 0, true},
        {"2x3x2 torus reservation", 2, 3, 2, 0, KT_TORUS, false, 1, true},
        {"3x3x3 mesh no reuse", 3, 3, 3, 0, KT_MESH, false, 0, false},
        {"size 8 BPs mesh", 0, 0, 0, 8 * 512, KT_MESH, false, 0, true},
        {"size 12 BPs torus", 0, 0, 0, 12 * 512, KT_TORUS, false, 0, true},
        {"4x4x4 mesh", 4, 4, 4, 0, KT_MESH, false, 0, true},
        {"5x5x5 mesh", 5, 5, 5, 0, KT_MESH, false, 0, true},
        {"2x5x3 torus rotate", 2, 5, 3, 0, KT_TORUS, true, 0, true},
    };
    for (const Req& r : reqs) {
      // One step serves all the requests, so shape, size, connection and flags are set each time,
      // zeros included; otherwise a request by size would still carry the shape of the one before.
      step.stepVars().set_kt_shape(r.x, r.y, r.z);
      step.stepVars().set_kt_size(r.size);
      step.stepVars().set_kt_connection(r.conn);
      step.stepVars().set_flags(r.rotate ? StepVars::KT_ROTATE : 0);
      Digest d;
      const std::string what = digestSearch(d, m, table, fit, step, r.mode, r.reuse ? reuse : plain);
      line((std::to_string(side) + " " + r.name).c_str(), d, what);
    }
  }
  if (print) printf("digest %-28s %016llx\n", "all", static_cast<unsigned long long>(all.h));
  return all.h;
}

// ---- the topology precomputation: time and memory per BP ----

size_t heapInUse() { return mallinfo2().uordblks; }

// One load of the machine (its model, then in full mode the precomputed topology tables),
// the machine destroyed untimed; time and heap per BP, full and query mode.
void BM_Precompute(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  const int mode = state.range(1) ? KT_MODE_FULL : KT_MODE_QUERY;
  const KtMachineValues values = kttest::torus(side, side, side, 1);
  size_t bytes = 0;
  for (auto _ : state) {
    const size_t before = heapInUse();
    auto* m = new cmKtMachine();
    benchmark::DoNotOptimize(m->initResources(values, mode));
    state.PauseTiming();
    // The heap is read before the delete, while the machine still holds its memory. Each pass
    // overwrites the value, so the counter shows the last load.
    bytes = heapInUse() - before;
    delete m;
    state.ResumeTiming();
  }
  const double bps = static_cast<double>(side) * side * side;
  state.counters["bps"] = bps;
  state.counters["kB_per_bp"] = static_cast<double>(bytes) / bps / 1024.0;
  // The constant BP count is multiplied by the iterations, then inverted into time per BP: a load
  // of 133.1 ms for 11x11x11, 1331 BPs, shows as 100 us.
  state.counters["per_bp"] =
      benchmark::Counter(bps, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Precompute)->Args({4, 1})->Args({4, 0})->Args({11, 1})->Args({11, 0})->Unit(benchmark::kMillisecond);

}  // namespace

// --kt_digest: only the digests, of the bench's searches and of searches on machines with
// mixed reuse weights and refusals (some two minutes before the speed work, seconds after).
int main(int argc, char** argv) {
  bool full = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--kt_digest") {
      full = true;
      // The flag is taken out by moving later arguments down one place, because the benchmark
      // library doesn't know it and ReportUnrecognizedArguments would end the run.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The three bench cases are digested in every run, with or without the flag. This also builds
  // the fixtures for sides 4 and 11 before any benchmark is timed.
  searchDigest(true, full);
  fflush(stdout);
  if (full) return 0;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
