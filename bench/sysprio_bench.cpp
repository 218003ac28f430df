// The reread's SYSPRIO reset over N queued steps (cm::reconfig's walk of global_steppath:
// a reference and the write lock per step, each step's SYSPRIO evaluated under the new
// expression and the step filed anew when its keys change), beside the same walk without
// the reset. The reset alternates between two expressions that reverse the order, so every
// step changes its keys in every iteration; a third benchmark rereads the same expression,
// which evaluates every step and files none anew. The reset runs in bulk, and for the
// comparison step by step.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/Rebalance.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "sync/SemaphoreConfig.h"

namespace {

std::string settings(const char* sysprio) {
  return std::string("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nNEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n"
                     "SYSPRIO = ") +
         sysprio + "\n";
}

// A central manager with N idle steps of 100-step jobs, one user per job, taken in as a
// schedd's send does.
struct Queued {
  std::unique_ptr<cmModel> c;

  explicit Queued(int steps, int run) {
    vt_test::install_config(settings("0 - QDate"));
    c = std::make_unique<cmModel>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    cmMachine* schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->max_jobs_scheduled = -1;
    for (int first = 0; first < steps; first += 100) {
      cmJob* j = new cmJob();
      std::string id = "sched1.r" + std::to_string(run) + "j" + std::to_string(first);
      j->set_id(id.c_str());
      j->set_owner(("u" + std::to_string(run) + "_" + std::to_string(first)).c_str());
      j->set_queueDate(1700000000 + first);
      j->set_scheddHost("sched1");
      for (int n = 0; n < 100 && first + n < steps; ++n) {
        cmStep* s = new cmStep();
        s->set_id((id + "." + std::to_string(n)).c_str());
        s->set_number(n);
        s->set_state(Step::IDLE);
        s->stepVars().set_step_class("batch");
        // A group of its own: group records outlive a model, and the class-group queue of
        // a shared one would still hold the steps of the models before.
        s->stepVars().set_group(("g" + std::to_string(run)).c_str());
        s->addNode(new Node());
        j->addStep(s);
      }
      vt_test::take_in(c.get(), {j}, schedd);
    }
  }

  // The reread's reset itself, or the same walk of global_steppath (every step collected
  // with a reference, then each under its write lock) without it.
  enum Walk { PLAIN, RESET, RESET_BY_STEP };
  void walk(Walk how) {
    if (how != PLAIN) {
      Rebalance::reset_every_sysprio(how == RESET);
      return;
    }
    static const char* const who = "bench";
    SimpleVector<cmStep*> steps(0, 1024);
    BT_Path::path_t at(0, 5);
    c->global_steppath.scan(
        at,
        [](cmStep* s, void* v, void*) {
          s->get_ref(who);
          static_cast<SimpleVector<cmStep*>*>(v)->insert(s);
        },
        &steps, nullptr);
    for (int i = 0; i < steps.size(); ++i) {
      cmStep* s = steps[i];
      s->writeLock(who, __LINE__);
      s->unlock(who, __LINE__);
      s->rel_ref(who);
    }
  }
};

void BM_SteppathWalk(benchmark::State& state) {
  static int run = 0;
  Printer::defPrinter()->set_log_file("/dev/null");
  Queued q(static_cast<int>(state.range(0)), ++run);
  SemaphoreGuard queues = q.c->lockUpdateQueues("bench");
  for (auto _ : state) q.walk(Queued::PLAIN);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void reordering(benchmark::State& state, int run, Queued::Walk how) {
  Printer::defPrinter()->set_log_file("/dev/null");
  Queued q(static_cast<int>(state.range(0)), run);
  bool reversed = false;
  for (auto _ : state) {
    state.PauseTiming();
    reversed = !reversed;
    vt_test::install_config(settings(reversed ? "QDate" : "0 - QDate"));
    state.ResumeTiming();
    SemaphoreGuard queues = q.c->lockUpdateQueues("bench");
    q.walk(how);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SysprioResetReordering(benchmark::State& state) {
  static int run = 1000;
  reordering(state, ++run, Queued::RESET);
}

void BM_SysprioResetReorderingByStep(benchmark::State& state) {
  static int run = 3000;
  reordering(state, ++run, Queued::RESET_BY_STEP);
}

void BM_SysprioResetUnchanged(benchmark::State& state) {
  static int run = 2000;
  Printer::defPrinter()->set_log_file("/dev/null");
  Queued q(static_cast<int>(state.range(0)), ++run);
  SemaphoreGuard queues = q.c->lockUpdateQueues("bench");
  for (auto _ : state) q.walk(Queued::RESET);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_SteppathWalk)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SysprioResetReordering)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SysprioResetReorderingByStep)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SysprioResetUnchanged)->Arg(100000)->Unit(benchmark::kMillisecond);
