// One hold-and-defer pass (cm::do_negotiations) over a synthetic cluster: S idle steps of
// one class, M machines on the server path, every step's requirements false on every
// machine, so the pass looks at each step-machine pair and starts nothing; the same pass
// once every class is deferred; one pass alone; beside them a bare loop that sorts the same steps and tests
// the same pairs, and one that evaluates the parsed requirement for each pair.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "core/ValueElement.h"
#include "config/Expression.h"
#include "core/VtStream.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/VtRunpolicy.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/RequirementsExpression.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RecordTree.h"
#include "cm/queues/RunClassRec.h"
#include "sync/SemaphoreConfig.h"

namespace {

const char* const kRequirement = "(Machine == \"nowhere\")";

// A central manager with the machines and the steps, built once per size.
struct Cluster {
  std::unique_ptr<cmDispatch> c;
  std::vector<cmMachine*> machines;

  Cluster(int steps, int nmachines, int run) {
    vt_test::install_config(
        "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nSYSPRIO = 0 - QDate\n"
        "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
    c = std::make_unique<cmDispatch>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    cmMachine* schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->max_jobs_scheduled = -1;
    ClassRec* batch;
    {
      SemaphoreGuard g("bench", c->classpath, "classpath", SemaphoreGuard::Write);
      batch = c->classpath.do_get(const_cast<char*>("batch"));
    }
    for (int i = 0; i < nmachines; ++i) {
      char name[64];
      snprintf(name, sizeof name, "r%dm%d", run, i);
      cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
      m->max_starters = 1;
      m->set_swap_space(1 << 20);
      m->set_disk(1 << 20);
      m->machprio = m->new_machprio = static_cast<float>(i % 97);
      VtRunpolicy* p = new VtRunpolicy();
      p->_start_expr = "LoadAvg < 1000";
      m->set_runpolicy(p);
      m->get_runclass(batch)->max_count = 1;
      c->serverpath.do_enqueue(m);
      m->set_flag(cmMachine::ON_SERVERPATH);
      machines.push_back(m);
    }
    // Jobs of 100 steps each, taken in as a schedd's send does.
    for (int first = 0; first < steps; first += 100) {
      cmJob* j = new cmJob();
      std::string id = "sched1.r" + std::to_string(run) + "j" + std::to_string(first);
      j->set_id(id.c_str());
      // User records outlive a central manager: one user per cluster keeps the user's
      // class queue to this cluster's steps.
      j->set_owner(("benchuser" + std::to_string(run)).c_str());
      j->set_queueDate(1700000000 + first);
      j->set_scheddHost("sched1");
      for (int n = 0; n < 100 && first + n < steps; ++n) {
        cmStep* s = new cmStep();
        s->set_id((id + "." + std::to_string(n)).c_str());
        s->set_number(n);
        s->set_state(Step::IDLE);
        s->stepVars().set_step_class("batch");
        Node* node = new Node();
        node->set_instances(1, 1);
        node->set_requirements(string(kRequirement));
        s->addNode(node);
        j->addStep(s);
      }
      vt_test::take_in(c.get(), {j}, schedd);
    }
  }

  // A pass looks at every class again, as after a change of its steps.
  void rescan() {
    for (cmMachine* m : machines)
      for (void* p = m->runclasspath.first(); p; p = m->runclasspath.next()) {
        RunClassRec* r = static_cast<RunClassRec*>(p);
        r->flags &= ~RunClassRec::RUN_SCANNED;
        r->run_stamp = 0;
        r->defer_stamp = 0;
      }
  }
};

// The time per step-machine pair of one iteration, as the counter "ns_per_pair".
void set_ns_per_pair(benchmark::State& state, int steps, int machines) {
  state.counters["ns_per_pair"] = benchmark::Counter(
      static_cast<double>(steps) * machines * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_HoldAndDeferPass(benchmark::State& state) {
  static int run = 0;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  Printer::defPrinter()->set_log_file("/dev/null");
  Cluster cluster(steps, machines, ++run);
  for (auto _ : state) {
    state.PauseTiming();
    cluster.rescan();
    state.ResumeTiming();
    cluster.c->do_negotiations();
  }
  state.counters["pairs"] = static_cast<double>(steps) * machines;
  set_ns_per_pair(state, steps, machines);
}

// One pass alone (cm::negotiate_machs, pass 0, the pass that records what it examined), with
// what the cycle does before its passes (the rescan of every class, the resource inventories,
// the cycle's two locks) done untimed.
void BM_HoldAndDeferOnePass(benchmark::State& state) {
  static int run = 3000;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  Printer::defPrinter()->set_log_file("/dev/null");
  Cluster cluster(steps, machines, ++run);
  Vector<cmMachine*> dispatched(0, 5);
  for (auto _ : state) {
    state.PauseTiming();
    cluster.rescan();
    {
      SemaphoreGuard path = cluster.c->lockServerpath("bench");
      SemaphoreGuard queues = cluster.c->lockUpdateQueues("bench");
      for (cmMachine* m : cluster.machines) {
        m->writeLock("bench");
        Scheduler::consumableResourceInventoryForMachine(m);
        m->unlock("bench");
      }
      Scheduler::consumableResourceInventoryForCluster();
      state.ResumeTiming();
      benchmark::DoNotOptimize(cluster.c->negotiate_machs(&dispatched, 0));
      state.PauseTiming();
    }
    dispatched.clear();
    state.ResumeTiming();
  }
  set_ns_per_pair(state, steps, machines);
}

// The same cluster without the rescan: after the first pass every class is deferred on
// every machine (examined to the end, no step changed since), as in a steady state.
void BM_HoldAndDeferPassDeferred(benchmark::State& state) {
  static int run = 2000;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  Printer::defPrinter()->set_log_file("/dev/null");
  Cluster cluster(steps, machines, ++run);
  cluster.c->do_negotiations();
  for (auto _ : state) cluster.c->do_negotiations();
  set_ns_per_pair(state, steps, machines);
}

// The same steps sorted by their priority and each tested on each machine with the same
// requirement, as a plain program would.
void BM_BareSortAndMatch(benchmark::State& state) {
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  struct S {
    int prio;
    std::string machine;   // the machine the requirement names
  };
  std::vector<S> queue;
  for (int i = 0; i < steps; ++i) queue.push_back({(i * 7919) % steps, "nowhere"});
  std::vector<std::string> names;
  for (int i = 0; i < machines; ++i) {
    char name[32];
    snprintf(name, sizeof name, "m%d", i);
    names.emplace_back(name);
  }
  for (auto _ : state) {
    std::vector<S> q = queue;
    std::sort(q.begin(), q.end(), [](const S& a, const S& b) { return a.prio > b.prio; });
    int found = 0;
    for (const std::string& m : names)
      for (const S& s : q) found += s.machine == m;
    benchmark::DoNotOptimize(found);
  }
  set_ns_per_pair(state, steps, machines);
}

// A second baseline, beside the bare loop: the same steps and machines as the pass, the
// steps sorted by their priority and the one parse of their REQUIREMENTS evaluated for each
// pair with the machine, the step and its job as the pass does, and nothing else.
void BM_ParsedRequirementPerPair(benchmark::State& state) {
  static int run = 1000;
  const int steps = static_cast<int>(state.range(0)), machines = static_cast<int>(state.range(1));
  Printer::defPrinter()->set_log_file("/dev/null");
  Cluster cluster(steps, machines, ++run);
  std::vector<cmStep*> queue;
  {
    SemaphoreGuard g("bench", cluster.c->classpath, "classpath", SemaphoreGuard::Write);
    RecordTree& q = cluster.c->classpath.do_get(const_cast<char*>("batch"))->queued;
    for (void* o = q.first(); o != nullptr; o = q.next()) queue.push_back(static_cast<cmStep*>(o));
  }
  string text;
  RequirementsExpression::compose(string(kRequirement), text);
  ExprPtr requirement(scan(text.c_str()));
  for (auto _ : state) {
    std::vector<cmStep*> q = queue;
    std::sort(q.begin(), q.end(),
              [](const cmStep* a, const cmStep* b) { return a->sysprio() > b->sysprio(); });
    int found = 0;
    for (cmMachine* m : cluster.machines)
      for (cmStep* s : q) {
        int value = 0;
        if (evaluate_bool(requirement.get(), &value, m, s, s->job()) >= 0) found += value;
      }
    benchmark::DoNotOptimize(found);
  }
  set_ns_per_pair(state, steps, machines);
}

// Up to a million pairs: a pass over 10000 steps x 1000 machines takes minutes.
void Sizes(benchmark::internal::Benchmark* b) {
  for (int s : {100, 1000, 10000})
    for (int m : {10, 100, 1000})
      if (static_cast<int64_t>(s) * m <= 1000000) b->Args({s, m});
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_HoldAndDeferPass)->Apply(Sizes);
BENCHMARK(BM_HoldAndDeferOnePass)->Apply(Sizes);
BENCHMARK(BM_HoldAndDeferPassDeferred)->Apply(Sizes);
BENCHMARK(BM_BareSortAndMatch)->Apply(Sizes);
BENCHMARK(BM_ParsedRequirementPerPair)->Apply(Sizes);
