// The central manager's class query (QueryClasses, code 119) over 1,000 reported machines
// of 32 run classes each, answered into a memory stream; beside it a bare loop that sums
// the same numbers (each run class's free and maximum slots into its class's entry, found
// through an index of class names) and writes the four lists, with nothing else (no
// request, no locks, no class or run-class records).
#include <benchmark/benchmark.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "client/VtClassObject.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/model/cmMachine.h"
#include "cm/queues/ClassRec.h"
#include "cm/status/cmStatus.h"
#include "cm/usercmd/UserCommands.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "model/QueryParms.h"
#include "model/VtRunpolicy.h"
#include "net/TransAction.h"
#include "sync/Semaphore.h"
#include "sync/SemaphoreConfig.h"

namespace {

constexpr int kMachines = 1000;
constexpr int kClasses = 32;
constexpr int kInitiators = 4;
constexpr int kMaxStarters = 64;

struct Cluster {
  std::unique_ptr<cmStatus> c;
  Machine* client = nullptr;
  std::vector<VtMachine*> machines;   // in name order, as the query walks them

  Cluster() {
    Printer::defPrinter()->set_log_file("/dev/null");
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n");
    c = std::make_unique<cmStatus>();
    configuration_lock().p();
    vt_test::configure_dispatch(c.get());
    configuration_lock().v();
    client = Machine::get_machine("client1");
    std::vector<ClassRec*> classes;
    {
      ConfigReadGuard cg("bench");
      SemaphoreGuard g("bench", c->classpath, "classpath", SemaphoreGuard::Write);
      for (int k = 0; k < kClasses; ++k) classes.push_back(c->classpath.do_get(const_cast<char*>(class_name(k).c_str())));
    }
    for (int n = 0; n < kMachines; ++n) {
      char name[32];
      snprintf(name, sizeof name, "node%04d.example.com", n);
      cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
      m->setConfigCount(VtConfig::global_config_count.load());
      m->set_flag(cmMachine::REPORTED);
      m->set_startd_state(string("Idle"));
      VtRunpolicy* policy = new VtRunpolicy();
      policy->_max_starters = kMaxStarters;
      policy->_max_dstg_starters = -1;
      for (int k = 0; k < kClasses; ++k) {
        policy->addRunclass(new VtRunclass(string(class_name(k).c_str()), kInitiators));
        m->get_runclass(classes[k]);
      }
      m->set_runpolicy(policy);
      machines.push_back(m);
    }
  }
  static std::string class_name(int k) {
    char n[16];
    snprintf(n, sizeof n, "class%02d", k);
    return n;
  }
};

Cluster& cluster() {
  static Cluster* c = new Cluster();
  return *c;
}

std::vector<char> request() {
  QueryParms q;
  q.flags = QueryParms::QUERY_ALL;
  VtStream out;
  TransActionHeader h;
  h.route_word = 119;
  h.version = VT_PROTOCOL_VERSION;
  if (!h.route(out) || !out.route(q) || !out.endofrecord(1)) return {};
  return out.buffer();
}

void set_counters(benchmark::State& state, size_t bytes) {
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["ns_per_run_class"] =
      benchmark::Counter(static_cast<double>(kMachines) * kClasses * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One answer on a memory stream that holds the request and takes the reply.
std::vector<char> answer(const std::vector<char>& bytes, CommandHandler handler, Machine* client) {
  VtStream s(bytes.data(), bytes.size());
  TransActionHeader in;
  if (!s.skiprecord() || !in.route(s)) return {};
  s.set_route_flag(in.route_word);
  s.set_peer_version(in.version);
  handler(s, client, nullptr);
  return s.buffer();
}

void BM_QueryClasses(benchmark::State& state) {
  Cluster& cl = cluster();
  const std::vector<char> bytes = request();
  if (bytes.empty()) {
    state.SkipWithError("request not written");
    return;
  }
  CommandHandler handler = UserCommands::commandHandler(119);
  size_t reply = 0;
  for (auto _ : state) {
    reply = answer(bytes, handler, cl.client).size();
    benchmark::DoNotOptimize(reply);
  }
  // Untimed: every class with the sums of every machine.
  const std::vector<char> a = answer(bytes, handler, cl.client);
  VtStream s(a.data(), a.size());
  s.decode();
  std::vector<VtClassObject*> objects;
  int32_t ending = -1;
  const bool read = s.skiprecord() && VtClassObject::readAnswer(s, objects, ending) == 1;
  bool right = read && objects.size() == kClasses;
  for (VtClassObject* o : objects) {
    right = right && o->free_slots == kMachines * kInitiators && o->maximum_slots == kMachines * kInitiators;
    delete o;
  }
  if (!right) {
    state.SkipWithError("the reply does not hold every class with its sums");
    return;
  }
  set_counters(state, reply);
}

// A list of ints in the array form, as the answer writes it.
bool write_ints(VtStream& s, std::vector<int32_t>& v) {
  int32_t type = VT_TYPE_ARRAY, element = VT_TYPE_INT, n = static_cast<int32_t>(v.size());
  if (!xdr_int(s.xdr(), &type) || !xdr_int(s.xdr(), &element) || !xdr_int(s.xdr(), &n)) return false;
  for (int32_t& x : v)
    if (!xdr_int(s.xdr(), &x)) return false;
  return true;
}

// The same sums, each run class into its class's entry through an index of names, and the
// four lists written. Not inlined: an instruction count can name it.
__attribute__((noinline)) size_t sum_classes(const std::vector<VtMachine*>& machines) {
  std::unordered_map<std::string, int> index;
  SimpleVector<string> names(0, 5);
  std::vector<int32_t> free, max, constraints;
  for (VtMachine* m : machines) {
    VtRunpolicy* policy = m->runpolicy();
    const int32_t limit = policy->_max_starters < 0 ? INT_MAX : policy->_max_starters;
    UiList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) {
      auto [at, added] = index.try_emplace(rc->_name.c_str(), names.size());
      if (added) {
        names.insert(rc->_name);
        free.push_back(0);
        max.push_back(0);
        constraints.push_back(0);
      }
      const int32_t n = rc->_initiators < limit ? rc->_initiators : limit;
      free[at->second] += n;
      max[at->second] += n;
    }
  }
  VtStream s;
  s.encode();
  ElementArray list(names);
  Element* ending = Element::allocate_int(0);
  bool ok = s.route(static_cast<Element&>(list)) && write_ints(s, max) && write_ints(s, free) &&
            write_ints(s, constraints) && s.route(*ending) && s.endofrecord(1);
  ending->deallocate();
  return ok ? s.buffer().size() : 0;
}

void BM_BareSum(benchmark::State& state) {
  Cluster& cl = cluster();
  size_t reply = 0;
  for (auto _ : state) {
    reply = sum_classes(cl.machines);
    if (!reply) {
      state.SkipWithError("lists not written");
      return;
    }
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, reply);
}

}  // namespace

BENCHMARK(BM_QueryClasses)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSum)->Unit(benchmark::kMillisecond);
