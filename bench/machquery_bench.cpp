// The central manager's machine query (QueryMachines, code 32) over 1,000 reported
// machines, answered into a memory stream: the full machines (data filter 0) and the short
// form (data filter 1); beside them a bare loop that writes the same machines, in the same
// form, into a memory stream with nothing else (no request, no reportability test, no
// locks, no facts).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "client/VtQueryMachines.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmMachine.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommands.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/QueryParms.h"
#include "model/VtMachine.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "net/TransAction.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int kMachines = 1000;

// A central manager that knows the machines, built once for every benchmark.
struct Cluster {
  std::unique_ptr<cmStatus> c;
  Machine* client = nullptr;
  std::vector<VtMachine*> machines;   // in name order, as the whole-cluster reply writes them

  Cluster() {
    Printer::defPrinter()->set_log_file("/dev/null");
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    client = Machine::get_machine("client1");
    std::vector<std::string> names;
    for (int n = 0; n < kMachines; ++n) {
      char name[32];
      snprintf(name, sizeof name, "node%04d.example.com", n);
      names.push_back(name);
    }
    for (const std::string& n : names) {
      cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(n.c_str()));
      fill(*m);
      machines.push_back(m);
    }
  }

  // A machine as a startd of a 16-CPU node reports it: states, load, memory, two run
  // classes, two consumable resources, one switch adapter.
  static void fill(cmMachine& m) {
    m.setConfigCount(VtConfig::global_config_count.load());
    m.set_flag(cmMachine::REPORTED);
    m.set_startd_state(string("Idle"));
    m.set_architecture(string("x86_64"));
    m.set_opsys(string("Linux"));
    m.set_cpus(16);
    m.set_load_average(0.5);
    m.set_real_memory(65536);
    m.set_swap_space(8 << 20);
    m.set_disk(100 << 20);
    m.set_keyboard_idle(3600);
    VtRunpolicy* policy = new VtRunpolicy();
    policy->_max_starters = 16;
    policy->addRunclass(new VtRunclass(string("batch"), 12));
    policy->addRunclass(new VtRunclass(string("short"), 4));
    m.set_runpolicy(policy);
    m.resources().add(new VtResource(string("ConsumableCpus"), 16));
    m.resources().add(new VtResource(string("ConsumableMemory"), 65536));
    VtSwitchAdapter* sw = new VtSwitchAdapter();
    sw->setAdapterName(string("sn0"));
    sw->setNetworkType(string("sn_single"));
    sw->windowIds().setTotalWindows(16);
    m.addAdapter(sw);
  }
};

Cluster& cluster() {
  static Cluster* c = new Cluster();
  return *c;
}

std::vector<char> request(bool short_form) {
  QueryParms q;
  q.flags = QueryParms::QUERY_ALL;
  if (short_form) q.options |= QueryParms::SHORT_MACHINES;
  VtStream out;
  TransActionHeader h;
  h.route_word = 32;
  h.version = VT_PROTOCOL_VERSION;
  if (!h.route(out) || !out.route(q) || !out.endofrecord(1)) return {};
  return out.buffer();
}

void set_counters(benchmark::State& state, size_t bytes) {
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["ns_per_machine"] =
      benchmark::Counter(static_cast<double>(kMachines) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One query answered by the command table's handler, as the listener runs it, on a memory
// stream that holds the request and takes the reply.
void run_query(benchmark::State& state, bool short_form) {
  Cluster& cl = cluster();
  const std::vector<char> bytes = request(short_form);
  if (bytes.empty()) {
    state.SkipWithError("request not written");
    return;
  }
  CommandHandler handler = UserCommands::commandHandler(32);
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
    handler(s, cl.client, nullptr);
    reply = s.buffer().size();
    benchmark::DoNotOptimize(reply);
  }
  // Untimed: the reply holds every machine.
  VtStream s(bytes.data(), bytes.size());
  TransActionHeader in;
  if (!s.skiprecord() || !in.route(s)) return;
  s.set_route_flag(in.route_word);
  s.set_peer_version(in.version);
  handler(s, cl.client, nullptr);
  const std::vector<char> answer = s.buffer();
  VtStream a(answer.data(), answer.size());
  a.decode();
  a.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  SimpleVector<VtMachine*> machines(0, 5);
  int32_t ending = -1;
  const bool read = a.skiprecord() && VtQueryMachines::readAnswer(a, machines, ending) == 1;
  const int n = machines.size();
  for (int i = 0; i < n; ++i) machines[i]->rel_ref("VtQueryMachines");
  if (!read || n != kMachines) {
    state.SkipWithError(("reply holds " + std::to_string(n) + " machines").c_str());
    return;
  }
  set_counters(state, reply);
}

// The same machines, each written as the answer writes one (its name, then the machine
// with empty facts), into one memory stream, and the ending integer. Not inlined: an
// instruction count can name it.
__attribute__((noinline)) size_t encode_machines(const std::vector<VtMachine*>& machines, bool short_form) {
  VtStream s;
  s.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  s.encode();
  const VtMachine::QueryFacts facts;
  for (VtMachine* m : machines) {
    Element* name = Element::allocate_string(m->name());
    int ok = s.route(*name) && m->routeQueryAnswer(s, facts, short_form);
    name->deallocate();
    if (!ok) return 0;
  }
  Element* e = Element::allocate_int(0);
  int ok = s.route(*e);
  e->deallocate();
  return ok && s.endofrecord(1) ? s.buffer().size() : 0;
}

void bare_loop(benchmark::State& state, bool short_form) {
  Cluster& cl = cluster();
  size_t reply = 0;
  for (auto _ : state) {
    reply = encode_machines(cl.machines, short_form);
    if (!reply) {
      state.SkipWithError("machine not written");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, reply);
}

void BM_QueryMachinesFull(benchmark::State& state) { run_query(state, false); }
void BM_QueryMachinesShort(benchmark::State& state) { run_query(state, true); }
void BM_BareEncodeFull(benchmark::State& state) { bare_loop(state, false); }
void BM_BareEncodeShort(benchmark::State& state) { bare_loop(state, true); }

}  // namespace

BENCHMARK(BM_QueryMachinesFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEncodeFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryMachinesShort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEncodeShort)->Unit(benchmark::kMillisecond);
