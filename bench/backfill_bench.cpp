// One backfill pass (Hard::backfillPass) over a synthetic cluster: S idle steps of 1 to 8
// nodes with mixed wall clock limits, M machines of 4 starters, 3 running steps on each
// machine (a quarter of the starters free) ending at staggered times, MAX_TOP_DOGS 10.
// The cluster is built again, untimed, before every pass (the pass starts steps and makes
// top dogs). Beside it a bare loop on the same data: first fit over arrays of free slots,
// and for each of the first ten steps that do not fit a lower-bound search in the sorted
// end times. Figures per step-machine pair; the pass's resident set over 100 passes and
// the probe count of its top-dog searches in benchmarks of their own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/BackfillBenchCluster.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtRunpolicy.h"
#include "net/MachineQueue.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

constexpr int kStarters = 4;
constexpr int kRunningPerMachine = 3;
constexpr int kTopDogs = 10;

int nodes_of(int i) { return 1 + (i * 7) % 8; }
long limit_of(int i) { return 60 + (i * 131) % 3600; }
long end_of(int machine, int k, int machines) { return 60 + ((machine * kRunningPerMachine + k) * 997L) % (machines * 3L); }

long rss_kb() {
  long kb = 0;
  if (FILE* f = fopen("/proc/self/status", "r")) {
    char line[256];
    while (fgets(line, sizeof line, f))
      if (sscanf(line, "VmRSS: %ld", &kb) == 1) break;
    fclose(f);
  }
  return kb;
}

struct Cluster {
  std::unique_ptr<cmDispatch> c;
  Hard* hard = nullptr;
  cmMachine* schedd = nullptr;

  Cluster(int steps, int machines, int run) {
    c = bench_cluster::dispatch(
        "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\nSYSPRIO = 0 - QDate\nMAX_TOP_DOGS = 10\n"
        "NEGOTIATOR_CYCLE_TIME_LIMIT = 0\n",
        hard);
    const std::string sname = "bsched" + std::to_string(run);
    schedd = bench_cluster::schedd(sname);
    ClassRec* batch;
    {
      SemaphoreGuard g("bench", c->classpath, "classpath", SemaphoreGuard::Write);
      batch = c->classpath.do_get(const_cast<char*>("batch"));
    }
    std::vector<cmMachine*> ms;
    for (int i = 0; i < machines; ++i) {
      char name[64];
      snprintf(name, sizeof name, "b%dm%d", run, i);
      cmMachine* m = bench_cluster::machine(c.get(), name, kStarters, {batch});
      ms.push_back(m);
    }
    const std::string owner = "bfuser" + std::to_string(run);
    // The running steps, as a schedd sends them again, one job each.
    std::vector<std::pair<std::string, long>> ends;
    for (int i = 0; i < machines; ++i)
      for (int k = 0; k < kRunningPerMachine; ++k) {
        const std::string id = sname + ".r" + std::to_string(i * kRunningPerMachine + k);
        bench_cluster::running_step(c.get(), schedd, sname, id, owner, "batch", ms[i]);
        ends.emplace_back(id + ".0", end_of(i, k, machines));
      }
    const long now = time(nullptr);
    for (auto& e : ends) {
      string key(e.first.c_str());
      if (cmStep* s = c->global_steppath.find_r(&key)) {
        s->_expected_end_time = static_cast<int32_t>(now + e.second);
        s->rel_ref();
      }
    }
    // The idle steps, jobs of 100 steps.
    for (int first = 0; first < steps; first += 100) {
      cmJob* j = new cmJob();
      const std::string id = sname + ".i" + std::to_string(first);
      j->set_id(id.c_str());
      j->set_owner(owner.c_str());
      j->set_queueDate(1700000000 + first);
      j->set_scheddHost(sname.c_str());
      for (int n = 0; n < 100 && first + n < steps; ++n) {
        cmStep* s = new cmStep();
        s->set_id((id + "." + std::to_string(n)).c_str());
        s->set_number(n);
        s->set_state(Step::IDLE);
        s->stepVars().set_group("staff");
        s->stepVars().set_step_class("batch");
        s->stepVars().set_wallClock(limit_of(first + n), -1);
        Node* node = new Node();
        node->set_instances(nodes_of(first + n), nodes_of(first + n));
        node->set_initiatorCount(1);
        s->addNode(node);
        j->addStep(s);
      }
      vt_test::take_in(c.get(), {j}, schedd);
    }
  }
  // The idle steps the pass started (left neither idle nor running) and its top dogs.
  int started() {
    int n = 0;
    c->global_steppath.scan(
        [](cmStep* s, void* a, void*) {
          if (s->state() != Step::IDLE && s->state() != Step::RUNNING) ++*static_cast<int*>(a);
        },
        &n, nullptr);
    return n;
  }
  int top_dogs() { return hard->previousTopDogs().size(); }
  // A digest of where the pass put the steps it started (each started step's id and its
  // machines in solution order), so that runs of changed code can be compared.
  double placement() {
    uint32_t h = 2166136261u;
    auto mix = [&h](const char* p) {
      for (; *p; ++p) h = (h ^ static_cast<unsigned char>(*p)) * 16777619u;
      h = (h ^ 0xffu) * 16777619u;
    };
    std::pair<uint32_t*, decltype(mix)*> arg{&h, &mix};
    c->global_steppath.scan(
        [](cmStep* s, void* a, void*) {
          if (s->state() == Step::IDLE || s->state() == Step::RUNNING) return;
          auto& m = *static_cast<std::pair<uint32_t*, decltype(mix)*>*>(a);
          (*m.second)(s->id().c_str());
          for (int32_t i = 0; s->_run_machines && i < s->_machines_assigned; ++i)
            if (s->_run_machines[i]) (*m.second)(s->_run_machines[i]->name().c_str());
        },
        &arg, nullptr);
    return static_cast<double>(h % 1000000u);   // six digits, as the counters print them
  }
  ~Cluster() {
    if (MachineQueue* q = schedd->queueFor(VtMachine::SCHEDD)) q->stop();
    for (int i = 0; i < hard->previousTopDogs().size(); ++i) delete hard->previousTopDogs()[i];
    hard->previousTopDogs().clear();
    vt_test::keep_records(c.get());
    c.reset();
    cmDispatch::thedispatch = nullptr;
  }
};

void set_ns_per_pair(benchmark::State& state, int steps, int machines) {
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(steps) * machines * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BackfillPass(benchmark::State& state) {
  static int run = 0;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  Printer::defPrinter()->set_log_file("/dev/null");
  long rss_first = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cluster = std::make_unique<Cluster>(steps, machines, ++run);
    state.ResumeTiming();
    cluster->hard->backfillPass();
    state.PauseTiming();
    state.counters["started"] = cluster->started();
    state.counters["top_dogs"] = cluster->top_dogs();
    state.counters["placement"] = cluster->placement();
    cluster.reset();
    if (!rss_first) rss_first = rss_kb();
    state.ResumeTiming();
  }
  state.counters["rss_kb_first"] = static_cast<double>(rss_first);
  state.counters["rss_kb_last"] = static_cast<double>(rss_kb());
  set_ns_per_pair(state, steps, machines);
}

// The pass's own memory: one cluster, 100 passes without a rebuild (after the first the
// free starters are taken, so each later pass walks every step and makes its top dogs
// again); the resident set after pass 2 and after pass 100.
void BM_BackfillPassMemory(benchmark::State& state) {
  static int run = 5000;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  Printer::defPrinter()->set_log_file("/dev/null");
  Cluster cluster(steps, machines, ++run);
  long after2 = 0;
  int passes = 0;
  for (auto _ : state) {
    cluster.hard->backfillPass();
    if (++passes == 2) after2 = rss_kb();
  }
  state.counters["rss_kb_pass2"] = static_cast<double>(after2);
  state.counters["rss_kb_last"] = static_cast<double>(rss_kb());
  state.counters["top_dogs"] = cluster.top_dogs();
}

// The top-dog searches of one pass, counted from the pass's own negotiation log (untimed
// figure, the log makes the pass slower): probes (tries of a step at a consumer's end) per
// top dog and per searched sub-interval, against log2 of the consumers.
void BM_BackfillTopDogProbes(benchmark::State& state) {
  static int run = 7000;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  double probes = 0, regions = 0, dogs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto cluster = std::make_unique<Cluster>(steps, machines, ++run);
    vt_test::PrinterCapture cap;
    cap.printer()->add_flags(D_NEGOTIATE);
    state.ResumeTiming();
    cluster->hard->backfillPass();
    state.PauseTiming();
    cap.stop();
    probes = cap.count_containing("BF PR: solutionExistsAtCurrentIndex()");
    regions = cap.count_containing("BF PR: binary searching region");
    dogs = cap.count_containing("BF PR: TopDog = ");
    cluster.reset();
    state.ResumeTiming();
  }
  state.counters["top_dogs"] = dogs;
  state.counters["probes_per_top_dog"] = dogs ? probes / dogs : 0;
  state.counters["probes_per_region"] = regions ? probes / regions : 0;
  state.counters["regions_per_top_dog"] = dogs ? regions / dogs : 0;
  state.counters["log2_consumers"] = std::log2(static_cast<double>(machines * kRunningPerMachine));
}

// The same data as plain arrays: free starters per machine, running end times per machine.
void BM_BareFirstFitAndEndSearch(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  std::vector<int> free0(machines, kStarters - kRunningPerMachine);
  std::vector<long> ends;
  for (int i = 0; i < machines; ++i)
    for (int k = 0; k < kRunningPerMachine; ++k) ends.push_back(end_of(i, k, machines));
  std::sort(ends.begin(), ends.end());
  for (auto _ : state) {
    std::vector<int> free = free0;
    int started = 0, dogs = 0;
    long found = 0;
    std::vector<int> picked;
    for (int i = 0; i < steps; ++i) {
      const int need = nodes_of(i);
      picked.clear();
      for (int m = 0; m < machines && static_cast<int>(picked.size()) < need; ++m)
        if (free[m] > 0) picked.push_back(m);
      if (static_cast<int>(picked.size()) == need) {
        for (int m : picked) --free[m];
        ++started;
      } else if (dogs < kTopDogs) {
        ++dogs;
        const long short_by = need - static_cast<long>(picked.size());
        // The earliest end after which enough starters are free (one freed per end).
        found += *std::lower_bound(ends.begin(), ends.end(), ends[short_by - 1]);
      }
    }
    benchmark::DoNotOptimize(started);
    benchmark::DoNotOptimize(found);
  }
  set_ns_per_pair(state, steps, machines);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({2500, 250});
  b->Args({10000, 1000});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_BackfillPass)->Apply(Sizes)->Iterations(3);
BENCHMARK(BM_BackfillPassMemory)->Args({2500, 250})->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BackfillTopDogProbes)->Apply(Sizes)->Iterations(1);
BENCHMARK(BM_BareFirstFitAndEndSearch)->Apply(Sizes);
