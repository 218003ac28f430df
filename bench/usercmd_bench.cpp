// The central manager's step commands on queues of 10,000 and 100,000 steps (jobs of 10
// steps), each request and its answer on a memory stream, served by the command table's
// handler from an administrator's connection: a job's priority (38), its hold and release
// (40) and its cancel (39), each user owning ten jobs; then the hold and release of one
// user's 1,000 steps (vthold -u) on the 10,000-step queue beside a bare loop doing the same
// queue moves.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommands.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Node.h"
#include "model/Step.h"
#include "net/PeerIdentity.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int kStepsPerJob = 10;
constexpr int kUserSteps = 1000;   // the steps of the user vthold -u names

// A central manager holding a queue of `steps` steps; the names of each queue are its own
// (the user and group records outlive a model).
struct Queue {
  std::unique_ptr<cmStatus> c;
  Machine* client = nullptr;
  PeerIdentity admin;
  std::string schedd, user;   // the schedd host, the user of the first kUserSteps steps
  int jobs = 0;

  explicit Queue(int steps) {
    static int made = 0;
    ++made;
    Printer::defPrinter()->set_log_file("/dev/null");
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nVANTREL_ADMIN = root\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    schedd = "sched" + std::to_string(made) + ".example.com";
    user = "holder" + std::to_string(made);
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(schedd.c_str()));
    m->set_flag(cmMachine::SCHEDD_UP);
    m->set_connected(1);
    client = Machine::get_machine("client1");
    admin.setCredential({0, 0, ""});
    jobs = steps / kStepsPerJob;
    for (int n = 0; n < jobs; n += 100) {
      std::vector<cmJob*> batch;
      for (int k = n; k < n + 100 && k < jobs; ++k) batch.push_back(make_job(k, made));
      vt_test::take_in(c.get(), batch, m);
    }
  }
  ~Queue() {
    vt_test::keep_records(c.get());
    c.reset();
    cmStatus::thestatus = nullptr;
  }
  cmJob* make_job(int n, int made) const {
    const std::string id = job(n);
    // Ten jobs per user at either size: a priority change passes the user's own steps in
    // the user's order, which grows with the user's steps, not with the queue's.
    const std::string owner =
        n * kStepsPerJob < kUserSteps ? user : "user" + std::to_string(made) + "_" + std::to_string(n / 10);
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner.c_str());
    j->set_queueDate(1700000000 + n);
    j->set_scheddHost(schedd.c_str());
    for (int s = 0; s < kStepsPerJob; ++s) {
      cmStep* step = new cmStep();
      step->set_id((id + "." + std::to_string(s)).c_str());
      step->set_number(s);
      step->set_state(Step::IDLE);
      step->stepVars().set_step_class("batch");
      step->stepVars().set_group(("dev" + std::to_string(made)).c_str());
      step->stepVars().set_user_priority(50);
      Node* node = new Node();
      node->set_instances(1, 1);
      step->addNode(node);
      j->addStep(step);
    }
    return j;
  }
  std::string job(int n) const { return schedd + "." + std::to_string(n + 1); }

  // The request record as the command sends it.
  static std::vector<char> request(int code, CmdParms& p) {
    VtStream out;
    TransActionHeader h;
    h.route_word = code;
    h.version = VT_PROTOCOL_VERSION;
    if (!h.route(out) || !out.route(p) || !out.endofrecord(1)) return {};
    return out.buffer();
  }
  // One request served as the listener serves it; the answer, or -100 for none.
  int serve(int code, const std::vector<char>& bytes) {
    VtStream s(bytes.data(), bytes.size());
    TransActionHeader in;
    if (!s.skiprecord() || !in.route(s)) return -100;
    s.set_route_flag(in.route_word);
    s.set_peer_version(in.version);
    UserCommands::commandHandler(code)(s, client, &admin);
    VtStream back(s.buffer().data(), s.buffer().size());
    int v = -100;
    if (!back.skiprecord() || !back.route(v)) return -100;
    return v;
  }
};

std::unique_ptr<Queue> g_queue;

Queue& queue(int steps) {
  if (!g_queue || g_queue->jobs * kStepsPerJob != steps) {
    g_queue.reset();
    g_queue = std::make_unique<Queue>(steps);
  }
  return *g_queue;
}

SimpleVector<string> one(const std::string& name) {
  SimpleVector<string> v(0, 5);
  v.insert(string(name.c_str()));
  return v;
}

// A job's priority up and down again, a job further on each time.
void BM_PrioJob(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  std::vector<std::vector<char>> up, down;
  for (int n = 0; n < 100; ++n) {
    VtPrioParms p;
    p.prio_type = VtPrioParms::PRIO_RELATIVE;
    p.jobs = one(q.job(q.jobs / 2 + n));
    p.prio_value = 1;
    up.push_back(Queue::request(38, p));
    p.prio_value = -1;
    down.push_back(Queue::request(38, p));
  }
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % up.size();
    if (q.serve(38, up[k]) != 0 || q.serve(38, down[k]) != 0) {
      state.SkipWithError("prio refused");
      return;
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// A job held and released.
void BM_HoldJob(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  std::vector<std::vector<char>> hold, release;
  for (int n = 0; n < 100; ++n) {
    VtHoldParms p;
    p.jobs = one(q.job(q.jobs / 2 + n));
    p.hold_type = VtHoldParms::HOLD_USER;
    hold.push_back(Queue::request(40, p));
    p.hold_type = VtHoldParms::HOLD_RELEASE;
    release.push_back(Queue::request(40, p));
  }
  size_t i = 0;
  for (auto _ : state) {
    const size_t k = i++ % hold.size();
    if (q.serve(40, hold[k]) != 0 || q.serve(40, release[k]) != 0) {
      state.SkipWithError("hold refused");
      return;
    }
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// A job cancelled, another each time (from the queue's last jobs backwards).
void BM_CancelJob(benchmark::State& state) {
  Queue& q = queue(static_cast<int>(state.range(0)));
  std::vector<std::vector<char>> cancel;
  for (int n = 0; n < 500; ++n) {
    VtCancelParms p;
    p.jobs = one(q.job(q.jobs - 1 - n));
    cancel.push_back(Queue::request(39, p));
  }
  size_t i = 0;
  for (auto _ : state) {
    if (i >= cancel.size() || q.serve(39, cancel[i++]) != 0) {
      state.SkipWithError("cancel refused");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// vthold -u and its release over one user's 1,000 steps.
void BM_HoldUser(benchmark::State& state) {
  Queue& q = queue(10000);
  VtHoldParms p;
  p.users = one(q.user);
  p.hold_type = VtHoldParms::HOLD_USER;
  const std::vector<char> hold = Queue::request(40, p);
  p.hold_type = VtHoldParms::HOLD_RELEASE;
  const std::vector<char> release = Queue::request(40, p);
  for (auto _ : state) {
    if (q.serve(40, hold) != 0 || q.serve(40, release) != 0) {
      state.SkipWithError("hold refused");
      return;
    }
  }
  state.SetItemsProcessed(2 * kUserSteps * state.iterations());
}

// The same queue moves with nothing else: each of the user's steps held and released
// under "Update Queues" and its write lock.
void BM_BareHoldLoop(benchmark::State& state) {
  Queue& q = queue(10000);
  cmModel* c = q.c.get();
  std::vector<cmStep*> steps;
  for (int n = 0; n * kStepsPerJob < kUserSteps; ++n)
    for (int s = 0; s < kStepsPerJob; ++s) {
      string id((q.job(n) + "." + std::to_string(s)).c_str());
      cmStep* step = c->global_steppath.find_r(&id);
      if (step) steps.push_back(step);
    }
  for (auto _ : state) {
    {
      SemaphoreGuard g = c->lockUpdateQueues("bench");
      for (cmStep* s : steps) {
        s->writeLock("bench", __LINE__);
        c->dequeue_step(s);
        s->set_flag(cmStep::USER_HOLD);
        c->enqueue_step(s);
        s->unlock("bench", __LINE__);
      }
    }
    {
      SemaphoreGuard g = c->lockUpdateQueues("bench");
      for (cmStep* s : steps) {
        s->writeLock("bench", __LINE__);
        c->dequeue_step(s);
        s->clear_flag(cmStep::USER_HOLD);
        c->remove_from_user_records(s);
        c->add_to_user(s);
        c->enqueue_step(s);
        s->unlock("bench", __LINE__);
      }
    }
  }
  for (cmStep* s : steps) s->rel_ref();
  state.SetItemsProcessed(2 * kUserSteps * state.iterations());
}

}  // namespace

BENCHMARK(BM_PrioJob)->Arg(10000);
BENCHMARK(BM_HoldJob)->Arg(10000);
BENCHMARK(BM_HoldUser);
BENCHMARK(BM_BareHoldLoop);
BENCHMARK(BM_CancelJob)->Arg(10000)->Iterations(500);
BENCHMARK(BM_PrioJob)->Arg(100000);
BENCHMARK(BM_HoldJob)->Arg(100000);
BENCHMARK(BM_CancelJob)->Arg(100000)->Iterations(500);
