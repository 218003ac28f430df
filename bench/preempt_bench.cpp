// Scheduling by preemption (Hard::schedule_step_using_preemption) on a full cluster: M
// machines of 4 starters, each running 4 preemptable steps of class low (taken in as a
// schedd sends them again, so they hold their machines), and 100 waiting steps of class
// high, of 1 to 16 machines each, whose class may suspend low steps. Each high step is
// decided as the backfill pass decides it (vector map, the schedule_step in V0 that finds
// no solution) and then tried by preemption, under the locks the pass holds, in queue order.
// Afterwards every victim reports preempted, as its schedd would, and every starter is
// dispatched: the coordinator's containers are counted before, after the attempts and
// after the dispatch.
//
// Two builds of the same cluster on one fixed test clock (the victim ordering draws with
// the time as its seed, so both decide alike): one with the negotiation log counted (the
// solution tests, the minimization trials and the attempt's summary line), one without a
// log for the times. Printed per attempt; the counters are the targets' margins.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BackfillBenchCluster.h"
#include "cm/backfill/ClusterAvailabilityPreemptSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/StepScheduleResult.h"
#include "model/StepVars.h"
#include "model/VtClusterResources.h"
#include "model/VtRunpolicy.h"
#include "net/MachineQueue.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace {

constexpr int kStarters = 4;
constexpr int kHighSteps = 100;

int nodes_of(int i) { return 1 + (i * 7) % 16; }
long end_of(int machine, int k, int machines) { return 600 + ((machine * kStarters + k) * 997L) % (machines * 4L); }

using clock_type = std::chrono::steady_clock;
double us_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::micro>(clock_type::now() - t0).count();
}

// What one attempt did: from the log (counted build) and from the clock (timed build).
struct Attempt {
  int nodes = 0;
  bool started = false;
  int ps = -1, preempt = -1, search = -1, minimized = -1;   // the summary line
  int tests = 0;                                           // solution tests
  int trials = 0;                                          // minimization trials
  double attempt_us = 0, v0_us = 0, full_us = 0;
  // The parts of an attempt timed apart, in a preempt space of the bench's own: P_s
  // collected, every candidate released, and taken back.
  double retrieve_us = 0, release_us = 0, retake_us = 0;
  int ps_timed = -1;
  // The chosen victims (the starter's direct dependencies), their ids without the run's
  // schedd name, sorted.
  std::vector<std::string> victims;
};

// The starter's victims in the coordinator, as ids without the schedd's name (which names
// the run); the caller holds the coordinator's lock.
std::vector<std::string> victims_of(cmStep* starter) {
  std::vector<std::string> out;
  JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
  StartingPosition p = j.findStartingStep(starter);
  if (p == j.startingList().end()) return out;
  for (PreemptPendingPosition v : (*p)->directDependencies)
    if (*v && (*v)->step) {
      std::string id = (*v)->step->id().c_str();
      const size_t dot = id.find('.');
      out.push_back(dot == std::string::npos ? id : id.substr(dot));
    }
  std::sort(out.begin(), out.end());
  return out;
}

// FNV-1a over the attempts' victims, attempt by attempt.
uint64_t victims_digest(const std::vector<Attempt>& attempts) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const std::string& s) {
    for (unsigned char ch : s) h = (h ^ ch) * 1099511628211ull;
    h = (h ^ '|') * 1099511628211ull;
  };
  for (const Attempt& a : attempts) {
    for (const std::string& v : a.victims) mix(v);
    mix("#");
  }
  return h;
}

struct Containers {
  size_t starting = 0, pending = 0, to_be_preempted = 0;
  static Containers now() {
    JobStartPreemptCollection& j = JobStartPreemptCollection::theInstance();
    JobStartPreemptCollection::lock().p();
    Containers c{j.startingList().size(), j.preemptPendingSet().size(), j.toBePreemptedList().size()};
    JobStartPreemptCollection::lock().v();
    return c;
  }
  size_t total() const { return starting + pending + to_be_preempted; }
};

struct Cluster {
  std::unique_ptr<cmDispatch> c;
  Hard* hard = nullptr;
  cmMachine* schedd = nullptr;
  std::vector<cmStep*> high;   // in queue order
  std::vector<std::string> low;
  std::vector<cmMachine*> ms;
  long realAfterReports = 0;
  int pendingAfterReports = 0;

  // Steps counted running on the machines (real amounts), summed.
  long realSteps() const {
    long n = 0;
    for (cmMachine* m : ms) n += m->steps_running.getReal();
    return n;
  }
  // How many of the given steps are in the state.
  int inState(const std::vector<std::string>& ids, int state) {
    int n = 0;
    for (const std::string& id : ids) {
      string key(id.c_str());
      if (cmStep* s = c->global_steppath.find_r(&key)) {
        n += s->state() == state;
        s->rel_ref();
      }
    }
    return n;
  }
  std::vector<std::string> highIds() const {
    std::vector<std::string> ids;
    for (cmStep* s : high) ids.push_back(s->id().c_str());
    return ids;
  }

  Cluster(int machines, int run) {
    c = bench_cluster::dispatch(
        "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\nSYSPRIO = 0 - QDate\nMAX_TOP_DOGS = 10\n"
        "NEGOTIATOR_CYCLE_TIME_LIMIT = 0\nPREEMPTION_SUPPORT = 2\n"
        "class low {\n}\nclass high {\npreempt_class = ENOUGH:suspend(low)\n}\n",
        hard);
    const std::string sname = "psched" + std::to_string(run);
    schedd = bench_cluster::schedd(sname);
    ClassRec *lowc, *highc;
    {
      SemaphoreGuard g("bench", c->classpath, "classpath", SemaphoreGuard::Write);
      lowc = c->classpath.do_get(const_cast<char*>("low"));
      highc = c->classpath.do_get(const_cast<char*>("high"));
    }
    for (int i = 0; i < machines; ++i) {
      char name[64];
      snprintf(name, sizeof name, "p%dm%d", run, i);
      cmMachine* m = bench_cluster::machine(c.get(), name, kStarters, {lowc, highc});
      ms.push_back(m);
    }
    const std::string owner = "pruser" + std::to_string(run);
    // The running low steps, one job each, every starter taken.
    std::vector<std::pair<std::string, long>> ends;
    for (int i = 0; i < machines; ++i)
      for (int k = 0; k < kStarters; ++k) {
        const std::string id = sname + ".r" + std::to_string(i * kStarters + k);
        bench_cluster::running_step(c.get(), schedd, sname, id, owner, "low", ms[i]);
        ends.emplace_back(id + ".0", end_of(i, k, machines));
        low.push_back(id + ".0");
      }
    const long now = Clock::now();
    for (auto& e : ends) {
      string key(e.first.c_str());
      if (cmStep* s = c->global_steppath.find_r(&key)) {
        s->_expected_end_time = static_cast<int32_t>(now + e.second);
        s->rel_ref();
      }
    }
    // The waiting high steps, one job each, in submission order.
    for (int i = 0; i < kHighSteps; ++i) {
      cmJob* j = new cmJob();
      const std::string id = sname + ".h" + std::to_string(100 + i);
      j->set_id(id.c_str());
      j->set_owner(owner.c_str());
      j->set_queueDate(1700000000 + i);
      j->set_scheddHost(sname.c_str());
      cmStep* s = new cmStep();
      s->set_id((id + ".0").c_str());
      s->set_state(Step::IDLE);
      s->stepVars().set_group("staff");
      s->stepVars().set_step_class("high");
      s->stepVars().set_wallClock(600, 600);
      Node* node = new Node();
      node->set_instances(nodes_of(i), nodes_of(i));
      node->set_initiatorCount(1);
      s->addNode(node);
      j->addStep(s);
      vt_test::take_in(c.get(), {j}, schedd);
      string key((id + ".0").c_str());
      cmStep* got = c->global_steppath.find_r(&key);
      if (got) {
        got->rel_ref();
        high.push_back(got);
      }
    }
  }

  // Each high step decided as the pass decides it, then tried by preemption. timed: also
  // time, in a preempt space of the bench's own that is put back before the attempt, the
  // collection of P_s, the release of every candidate, one solution test there (a
  // schedule_step that finds a solution) and the candidates taken back. each: called with
  // the step's index before its decision.
  void attempts(std::vector<Attempt>& out, bool timed, const std::function<void(size_t)>& each = nullptr) {
    SemaphoreGuard path = c->lockServerpath("bench");
    SemaphoreGuard queues = c->lockUpdateQueues("bench");
    time_t now = Clock::now();
    hard->setInterruptible(false);
    hard->initializeResources(now, hard->free_initiator_machines, hard->free_dstg_initiator_machines,
                              hard->number_of_domains, false, nullptr);
    VirtualSpaces* vs = virtual_spaces();
    StepScheduleResult result;
    out.resize(high.size());
    for (size_t i = 0; i < high.size(); ++i) {
      cmStep* s = high[i];
      Attempt& a = out[i];
      a.nodes = nodes_of(static_cast<int>(i));
      if (each) each(i);
      JobStartPreemptCollection::lock().p();
      s->stepLock().pr_promote();
      result.clear();
      StepScheduleResult::setCurrent(&result);
      hard->clearQueryData(s);
      SchedulingReasons::clear();
      vs->setRange(0, vs->last());
      VtClusterResources::floatingResources().initResolveResources();
      hard->create_vector_map(s);
      s->_schedule_now = 1;
      auto t0 = clock_type::now();
      Accumulator* sol = hard->schedule_step(s, 0);
      a.v0_us = us_since(t0);
      s->_schedule_now = 0;
      if (sol) {
        // Fits without preemption: not what this bench measures.
        sol->rel_ref("bench");
        fprintf(stderr, "preempt_bench: %s fits without preemption\n", s->id().c_str());
      }
      vs->setRange(0, 0);
      if (timed) {
        ClusterAvailabilityPreemptSpace space(s, hard);
        // Moves of its own: it neither prepares the attempt's nor reuses those of the
        // attempts before.
        space.setSharedMoves(false);
        vs->setRange(0, hard->computeLastInterferingVirtualSpace(s));
        auto t1 = clock_type::now();
        space.retrieveResourceContainers();
        a.retrieve_us = us_since(t1);
        a.ps_timed = space.consumerCount();
        if (space.consumerCount() > 0) {
          t1 = clock_type::now();
          space.setCurrentIndex(space.iter(space.consumerCount() - 1));
          a.release_us = us_since(t1);
          t1 = clock_type::now();
          (void)space.solutionExistsAtCurrentIndex();
          a.full_us = us_since(t1);
          t1 = clock_type::now();
          space.setCurrentIndex(space.iter(-1));
          a.retake_us = us_since(t1);
        }
        vs->setRange(0, 0);
      }
      auto t2 = clock_type::now();
      a.started = hard->schedule_step_using_preemption(s);
      a.attempt_us = us_since(t2);
      a.victims = victims_of(s);
      StepScheduleResult::setCurrent(nullptr);
      s->unlock("bench", __LINE__);
      JobStartPreemptCollection::lock().v();
    }
  }

  // Every victim reports preempted, as its schedd's JobPreempted would have it; then the
  // pass's own calls at its start and end.
  int reportVictims() {
    int reported = 0;
    {
      SemaphoreGuard queues = c->lockUpdateQueues("bench");
      for (const std::string& id : low) {
        string key(id.c_str());
        cmStep* s = c->global_steppath.find_r(&key);
        if (!s) continue;
        JobStartPreemptCollection::lock().p();
        s->writeLock("bench", __LINE__);
        if (s->state() == Step::PREEMPT_PENDING) {
          cmModel::make_state(s, Step::PREEMPTED);
          s->preempt_used_resources();
          JobStartPreemptCollection::theInstance().preemptSuccessEventHandler(s);
          ++reported;
        }
        s->unlock("bench", __LINE__);
        JobStartPreemptCollection::lock().v();
        s->rel_ref();
      }
    }
    realAfterReports = realSteps();
    pendingAfterReports = inState(highIds(), Step::PENDING);
    SemaphoreGuard path = c->lockServerpath("bench");
    SemaphoreGuard queues = c->lockUpdateQueues("bench");
    JobStartPreemptCollection::theInstance().removePreemptSuccessCMSteps();
    JobStartPreemptCollection::theInstance().startStartableCMSteps();
    return reported;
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

// The counted build: the negotiation log goes to a counter, line by line, attempt by attempt.
struct LogCounts {
  std::vector<Attempt>* out = nullptr;
  size_t current = 0;
  void line(const char* l) {
    if (!out || current >= out->size()) return;
    Attempt& a = (*out)[current];
    if (strstr(l, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?")) ++a.tests;
    else if (strstr(l, "BF PR: req=")) ++a.trials;   // one per trial of a step that is not coscheduled
    else if (const char* p = strstr(l, "BF PR: PREEMPT. |P_s|=")) {
      int save = 0;
      sscanf(p, "BF PR: PREEMPT. |P_s|=%d, preempt=%d, binary search=%d, minimization=%d, savings=%d", &a.ps,
             &a.preempt, &a.search, &a.minimized, &save);
    } else if (strstr(l, "BF PR: schedule_step_using_preemption(")) {
      // The attempt's first line: its counts start here.
      a.tests = 0;
      a.trials = 0;
    }
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_PreemptAttempts(benchmark::State& state) {
  static int run = 0;
  const int machines = static_cast<int>(state.range(0));
  TestClock clock(1800000000000);
  Printer* printer = Printer::defPrinter();
  printer->set_log_file("/dev/null");
  for (auto _ : state) {
    std::vector<Attempt> counted, timed;
    Containers before, afterAttempts, afterDispatch;
    int reported = 0, high_pending = 0, low_preempted = 0, pending_reported = 0;
    long real_before = 0, real_reported = 0, real_after = 0;
    {
      // Counted.
      auto cluster = std::make_unique<Cluster>(machines, ++run);
      LogCounts counts;
      counts.out = &counted;
      printer->set_capture([&counts](uint64_t, const char* l) { counts.line(l); });
      printer->set_flags(D_NEGOTIATE);
      cluster->attempts(counted, false, [&counts](size_t i) { counts.current = i; });
      printer->set_capture(nullptr);
      printer->set_flags(0);
      // The coordinator outlives the cluster: its starters and victims go before it does.
      cluster->reportVictims();
    }
    {
      // Timed.
      auto cluster = std::make_unique<Cluster>(machines, ++run);
      before = Containers::now();
      real_before = cluster->realSteps();
      cluster->attempts(timed, true);
      afterAttempts = Containers::now();
      reported = cluster->reportVictims();
      afterDispatch = Containers::now();
      real_after = cluster->realSteps();
      real_reported = cluster->realAfterReports;
      pending_reported = cluster->pendingAfterReports;
      high_pending = cluster->inState(cluster->highIds(), Step::PENDING);
      low_preempted = cluster->inState(cluster->low, Step::PREEMPTED);
    }
    // Per attempt. k is the index of the last chosen candidate (k + 1 chosen). The time
    // target's reference: one schedule_step of the step, the V0 one (no solution, as the
    // pass makes it before the attempt) and one with every candidate released (a solution).
    int over_bound = 0, over_k = 0, over_k1 = 0, over_v0 = 0, over_full = 0, started = 0, mismatched = 0;
    std::vector<double> r_v0, r_full, attempt_us, retrieve_us, move_us;
    printf("\n%-3s %5s %5s %7s %5s %5s %5s %6s %6s %10s %6s %7s %9s %9s %8s %8s\n", "#", "nodes", "|P_s|", "preempt",
           "k+1", "tests", "bound", "trials", "spared", "attempt_us", "v0_us", "full_us", "P_s_us", "moves_us",
           "x_v0", "x_full");
    for (size_t i = 0; i < timed.size(); ++i) {
      const Attempt& c = counted[i];
      const Attempt& t = timed[i];
      if (c.started != t.started || c.ps != t.ps_timed || c.victims != t.victims) ++mismatched;
      if (!t.started) {
        printf("%-3zu %5d  not started\n", i, t.nodes);
        continue;
      }
      ++started;
      const int bound = c.ps > 0 ? static_cast<int>(std::ceil(std::log2(static_cast<double>(c.ps)))) + 1 : 0;
      if (c.tests > bound) ++over_bound;
      if (c.trials > c.search - 1) ++over_k;
      if (c.trials > c.search) ++over_k1;
      const double n = c.tests + c.trials;
      const double x_v0 = t.attempt_us / (n * t.v0_us), x_full = t.attempt_us / (n * t.full_us);
      if (x_v0 > 2.0) ++over_v0;
      if (x_full > 2.0) ++over_full;
      r_v0.push_back(x_v0);
      r_full.push_back(x_full);
      attempt_us.push_back(t.attempt_us);
      retrieve_us.push_back(t.retrieve_us);
      move_us.push_back(t.release_us + t.retake_us);
      printf("%-3zu %5d %5d %7d %5d %5d %5d %6d %6d %10.0f %6.0f %7.0f %9.0f %9.0f %8.1f %8.1f\n", i, t.nodes, c.ps,
             c.preempt, c.search, c.tests, bound, c.trials, c.minimized, t.attempt_us, t.v0_us, t.full_us,
             t.retrieve_us, t.release_us + t.retake_us, x_v0, x_full);
    }
    if (getenv("VT_BENCH_PREEMPT_VICTIMS"))
      for (size_t i = 0; i < timed.size(); ++i) {
        printf("victims %zu:", i);
        for (const std::string& v : timed[i].victims) printf(" %s", v.c_str());
        printf("\n");
      }
    printf("victims digest %016llx\n", static_cast<unsigned long long>(victims_digest(timed)));
    printf("containers (starting, pending, to-be-preempted): before %zu %zu %zu, after the attempts %zu %zu %zu, "
           "after %d victims reported and the starters dispatched %zu %zu %zu\n",
           before.starting, before.pending, before.to_be_preempted, afterAttempts.starting, afterAttempts.pending,
           afterAttempts.to_be_preempted, reported, afterDispatch.starting, afterDispatch.pending,
           afterDispatch.to_be_preempted);
    printf("high steps Pending (start order sent) after the reports %d, after the pass's calls %d; low steps "
           "Preempted %d; steps counted running on the machines before %ld, after the reports %ld, after the "
           "pass's calls %ld\n",
           pending_reported, high_pending, low_preempted, real_before, real_reported, real_after);
    fflush(stdout);
    state.counters["started"] = started;
    state.counters["dispatched"] = high_pending;
    state.counters["mismatched"] = mismatched;
    state.counters["tests_over_bound"] = over_bound;
    state.counters["trials_over_k"] = over_k;
    state.counters["trials_over_k1"] = over_k1;
    state.counters["over_2x_v0"] = over_v0;
    state.counters["over_2x_full"] = over_full;
    state.counters["x_v0_median"] = median(r_v0);
    state.counters["x_full_median"] = median(r_full);
    state.counters["attempt_us_median"] = median(attempt_us);
    state.counters["P_s_us_median"] = median(retrieve_us);
    state.counters["moves_us_median"] = median(move_us);
    state.counters["containers_growth"] =
        static_cast<double>(afterDispatch.total()) - static_cast<double>(before.total());
  }
}

}  // namespace

BENCHMARK(BM_PreemptAttempts)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
