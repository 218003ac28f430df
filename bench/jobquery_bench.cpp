// The central manager's job query (QueryJobs, code 31) over a queue of 1,000 jobs of 10
// steps, answered into a memory stream: the whole reply (every field) and the reply with
// the standard listing's field list; beside them a bare loop that encodes the same jobs
// into a memory stream with nothing else. Then vtq's side of the standard reply: its
// decode and standard listing, beside a bare decode of the same reply.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "client/VtQueryJobs.h"
#include "commands/Vtq_cmd_columns.h"
#include "commands/Vtq_cmd_display.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommands.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/QueryParms.h"
#include "model/Step.h"
#include "net/TransAction.h"
#include "process/CommandDriver.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int kJobs = 1000;
constexpr int kStepsPerJob = 10;

// A central manager holding the queue, built once for every benchmark.
struct Queue {
  std::unique_ptr<cmStatus> c;
  Machine* client = nullptr;
  std::vector<Job*> jobs;   // in the step index's order, as the whole reply writes them

  Queue() {
    Printer::defPrinter()->set_log_file("/dev/null");
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    cmMachine* schedd = static_cast<cmMachine*>(Machine::get_machine("sched1.example.com"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    schedd->set_connected(1);
    client = Machine::get_machine("client1");
    for (int n = 0; n < kJobs; n += 50) {
      std::vector<cmJob*> batch;
      for (int k = n; k < n + 50 && k < kJobs; ++k) batch.push_back(make_job(k));
      vt_test::take_in(c.get(), batch, schedd);
    }
    Job* previous = nullptr;
    BT_Path::path_t path(0, 5);
    auto& index = c->global_steppath.bt_path();
    for (void* o = index.locate_first(path); o != nullptr; o = index.locate_next(path)) {
      Job* j = static_cast<cmStep*>(o)->job();
      if (j && j != previous) jobs.push_back(j);
      previous = j;
    }
  }

  // A job as vtsubmit makes one from a job command file of ten steps.
  static cmJob* make_job(int n) {
    const std::string id = "sched1.example.com." + std::to_string(n + 1);
    const std::string user = "user" + std::to_string(n % 40);
    const std::string home = "/home/" + user;
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(user.c_str());
    j->set_queueDate(1700000000 + n);
    j->set_scheddHost("sched1.example.com");
    j->set_submitHost("login1.example.com");
    for (int s = 0; s < kStepsPerJob; ++s) {
      cmStep* step = new cmStep();
      step->set_id((id + "." + std::to_string(s)).c_str());
      step->set_number(s);
      step->set_state(Step::IDLE);
      step->set_stepName(("step" + std::to_string(s)).c_str());
      step->set_umask("0022");
      if (s > 0) step->set_dependency(("step" + std::to_string(s - 1) + " == 0").c_str());
      StepVars& v = step->stepVars();
      v.set_step_class(n % 3 ? "batch" : "short");
      v.set_group("dev");
      v.set_account(("acct" + std::to_string(n % 7)).c_str());
      v.set_executable((home + "/bin/simulate").c_str());
      v.set_arguments(("-n 4 -i input." + std::to_string(s) + ".dat").c_str());
      v.set_initial_dir((home + "/run" + std::to_string(n)).c_str());
      v.set_input("/dev/null");
      v.set_output((home + "/run" + std::to_string(n) + "/out." + std::to_string(s)).c_str());
      v.set_error((home + "/run" + std::to_string(n) + "/err." + std::to_string(s)).c_str());
      v.set_shell("/bin/bash");
      v.set_environment(("PATH=/usr/local/bin:/usr/bin:/bin;HOME=" + home + ";SHELL=/bin/bash;LANG=C.UTF-8;USER=" +
                         user).c_str());
      v.set_notify_user(user.c_str());
      v.set_wallClock(3600, 3500);
      Node* node = new Node();
      node->set_instances(1, 1);
      node->set_requirements(string("(Arch == \"x86_64\") && (OpSys == \"Linux\")"));
      step->addNode(node);
      j->addStep(step);
    }
    return j;
  }
};

Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

// The request record as vtq sends it: the header, then the QueryParms.
std::vector<char> request(QueryParms& q) {
  VtStream out;
  TransActionHeader h;
  h.route_word = 31;
  h.version = VT_PROTOCOL_VERSION;
  if (!h.route(out) || !out.route(q) || !out.endofrecord(1)) return {};
  return out.buffer();
}

void set_counters(benchmark::State& state, size_t bytes) {
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["ns_per_step"] = benchmark::Counter(
      static_cast<double>(kJobs) * kStepsPerJob * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One query answered by the command table's handler, as the listener runs it, on a memory
// stream that holds the request and takes the reply.
void run_query(benchmark::State& state, QueryParms& q) {
  Queue& queue_ = queue();
  const std::vector<char> bytes = request(q);
  if (bytes.empty()) {
    state.SkipWithError("request not written");
    return;
  }
  CommandHandler handler = UserCommands::commandHandler(31);
  size_t reply = 0;
  for (auto _ : state) {
    VtStream s(bytes.data(), bytes.size());
    TransActionHeader in;
    if (!s.skiprecord() || !in.route(s)) {
      state.SkipWithError("request not read");
      return;
    }
    s.set_route_flag(in.route_word);
    s.set_peer_version(in.version);
    handler(s, queue_.client, nullptr);
    reply = s.buffer().size();
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, reply);
}

// The standard-field reply, made once.
const std::vector<char>& standard_reply() {
  static const std::vector<char> reply = [] {
    queue();
    QueryParms q;
    q.flags = QueryParms::QUERY_ALL;
    for (int32_t code : vtq_standard_fields()) q.fields.insert(code);
    const std::vector<char> bytes = request(q);
    VtStream s(bytes.data(), bytes.size());
    TransActionHeader in;
    if (bytes.empty() || !s.skiprecord() || !in.route(s)) return std::vector<char>();
    s.set_route_flag(in.route_word);
    s.set_peer_version(in.version);
    UserCommands::commandHandler(31)(s, queue().client, nullptr);
    return s.buffer();
  }();
  return reply;
}

// A printer that formats every message and writes none.
class NullPrinter : public Printer {
 protected:
  void write_text(uint64_t, const char*) override {}
};

// vtq reads jobs as the core library's own records: the central manager's allocators
// are set aside while a reply is read.
struct PlainRecords {
  Job* (*job)() = Job::_allocFcn;
  Step* (*step)() = Step::_allocFcn;
  PlainRecords() {
    Job::_allocFcn = nullptr;
    Step::_allocFcn = nullptr;
  }
  ~PlainRecords() {
    Job::_allocFcn = job;
    Step::_allocFcn = step;
  }
};

// vtq's side: the reply read as VtQueryJobs reads an answer (its checks, a reference on
// each job), the records made and the standard listing printed (Create_VTQ_JOB and
// DisplayJobInfo, into the log printer's /dev/null), the status lines and jobs released.
void BM_VtqDecodeAndStandardListing(benchmark::State& state) {
  const std::vector<char>& reply = standard_reply();
  if (reply.empty()) {
    state.SkipWithError("no reply");
    return;
  }
  PlainRecords plain;
  init_default_disp_recs();
  Printer* log = Printer::defPrinter();
  NullPrinter null;
  Printer::setDefPrinter(&null);
  size_t steps = 0;
  for (auto _ : state) {
    VtStream in(reply.data(), reply.size());
    in.set_route_flag(VT_ROUTE_QUERY_ANSWER);
    std::vector<Job*> jobs;
    int ending = -1;
    std::string why;
    if (!in.skiprecord() || VtQueryJobs::readAnswer(in, jobs, ending, why) != 0) {
      Printer::setDefPrinter(log);
      state.SkipWithError("reply not read");
      return;
    }
    steps = 0;
    for (Job* j : jobs) steps += static_cast<size_t>(j->stepCount());
    first_trip = 1;
    DisplayJobInfo(jobs, VTQ_FORMAT_STANDARD, VTQ_MODE_DEFAULT, 1);
    free_query_status_lines();
    for (Job* j : jobs) j->rel_ref("VtQueryJobs");
  }
  Printer::setDefPrinter(log);
  if (steps != static_cast<size_t>(kJobs) * kStepsPerJob) {
    state.SkipWithError(("steps lost: " + std::to_string(steps)).c_str());
    return;
  }
  set_counters(state, reply.size());
}

// A bare decode of the same reply: each element read into its record and released, up to
// the ending integer; no checks, no references, no records of vtq's.
__attribute__((noinline)) size_t decode_reply(const std::vector<char>& reply) {
  VtStream in(reply.data(), reply.size());
  in.set_route_flag(VT_ROUTE_QUERY_ANSWER);
  if (!in.skiprecord()) return 0;
  size_t jobs = 0;
  for (;;) {
    Element* e = nullptr;
    if (!Element::route_decode(in, e) || !e) return 0;
    const bool last = e->type() == VT_TYPE_INT;
    Context::discard(e);
    if (last) return jobs;
    ++jobs;
  }
}

void BM_BareDecodeLoop(benchmark::State& state) {
  const std::vector<char>& reply = standard_reply();
  PlainRecords plain;
  for (auto _ : state) {
    const size_t jobs = decode_reply(reply);
    if (jobs != static_cast<size_t>(kJobs)) {
      state.SkipWithError("reply not decoded");
      return;
    }
    benchmark::DoNotOptimize(jobs);
  }
  set_counters(state, reply.size());
}

void BM_QueryJobsWhole(benchmark::State& state) {
  QueryParms q;
  q.flags = QueryParms::QUERY_ALL;
  run_query(state, q);
}

void BM_QueryJobsStandardFields(benchmark::State& state) {
  QueryParms q;
  q.flags = QueryParms::QUERY_ALL;
  for (int32_t code : vtq_standard_fields()) q.fields.insert(code);
  run_query(state, q);
}

// The same jobs, each routed into one memory stream in their element form as a query answer
// writes them (its route word: the query-only fields too), and the
// ending integer: no request, no selection, no locks, no step checks.
// The bytes written, or 0 when a write failed. Not inlined: an instruction count can
// name it.
__attribute__((noinline)) size_t encode_jobs(const std::vector<Job*>& jobs) {
  VtStream s;
  s.set_route_flag(VT_ROUTE_QUERY_ANSWER);   // the query-only fields too, as in the answer
  for (Job* j : jobs)
    if (!s.route(*j)) return 0;
  Element* e = Element::allocate_int(0);
  int ok = s.route(*e);
  e->deallocate();
  return ok && s.endofrecord(1) ? s.buffer().size() : 0;
}

void BM_BareEncodeLoop(benchmark::State& state) {
  Queue& queue_ = queue();
  size_t reply = 0;
  for (auto _ : state) {
    reply = encode_jobs(queue_.jobs);
    if (!reply) {
      state.SkipWithError("job not written");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, reply);
  // Untimed: what the nested records of every step take alone (the step variables, the
  // node list) in the whole reply.
  VtStream vars, nodes;
  for (Job* j : queue_.jobs) {
    JobStepList::cursor_t cur = nullptr;
    for (Step* step = j->getFirstStep(cur); step; step = j->getNextStep(cur)) {
      vars.route(step->stepVars());
      nodes.route(step->nodes());
    }
  }
  vars.endofrecord(1);
  nodes.endofrecord(1);
  state.counters["step_vars_bytes"] = static_cast<double>(vars.buffer().size());
  state.counters["node_bytes"] = static_cast<double>(nodes.buffer().size());
}

}  // namespace

BENCHMARK(BM_QueryJobsWhole)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryJobsStandardFields)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEncodeLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VtqDecodeAndStandardListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecodeLoop)->Unit(benchmark::kMillisecond);
