// vtstatus's side of the machine query: the central manager's short answer for 1,000
// machines (data filter 1) read back and printed as the standard listing with its summary
// (records, sort, columns, lines, the arch/opsys and machine-list summary) into a printer
// that formats every line and writes none;
// beside it a bare decode of the same answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "client/VtQueryMachines.h"
#include "commands/Vtstatus_cmd_globals.h"
#include "commands/Vtstatus_cmd_short.h"
#include "commands/Vtstatus_cmd_summary.h"
#include "core/Element.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/VtMachine.h"
#include "model/VtResource.h"
#include "tests/support/VtConfigSupport.h"

namespace {

constexpr int kMachines = 1000;

std::string name_of(int n) {
  char name[32];
  snprintf(name, sizeof name, "node%04d.example.com", n);
  return name;
}

// The answer as the central manager writes it: each machine's name, then its short form
// with its facts, then the ending integer.
struct Answer {
  std::vector<char> bytes;
  SimpleVector<string> names{0, 5};

  Answer() {
    Printer::defPrinter()->set_log_file("/dev/null");
    std::string cfg;
    for (int n = 0; n < kMachines; ++n) cfg += "machine " + name_of(n) + " {\n  max_starters = 16\n}\n";
    vt_test::install_config(cfg);
    VtStream s;
    s.set_route_flag(VT_ROUTE_MACHINE_QUERY);
    s.encode();
    for (int n = 0; n < kMachines; ++n) {
      VtMachine m;
      m.set_name(string(name_of(n).c_str()));
      names.insert(m.name());
      m.set_startd_state(string(n % 7 ? "Idle" : "Running"));
      m.set_startd_running(n % 7 ? 0 : 4);
      m.set_architecture(string(n % 3 ? "x86_64" : "ppc64le"));
      m.set_opsys(string("Linux"));
      m.set_cpus(16);
      m.set_load_average(0.25 * (n % 40));
      m.set_real_memory(65536);
      m.set_swap_space(8 << 20);
      m.set_disk(100 << 20);
      m.set_keyboard_idle(3600);
      m.resources().add(new VtResource(string("ConsumableCpus"), 16));
      m.resources().add(new VtResource(string("ConsumableMemory"), 65536));
      VtMachine::QueryFacts facts;
      facts.startd_runs_here = 1;
      facts.running_steps = m.startd_running();
      facts.schedd_total_steps = n % 5;
      facts.schedd_active_steps = n % 3;
      Element* name = Element::allocate_string(m.name());
      const bool ok = s.route(*name) && m.routeQueryAnswer(s, facts, true);
      name->deallocate();
      if (!ok) return;
    }
    Element* e = Element::allocate_int(0);
    const bool ok = s.route(*e) && s.endofrecord(1);
    e->deallocate();
    if (ok) bytes = s.buffer();
  }
};

Answer& answer() {
  static Answer* a = new Answer();
  return *a;
}

// The answer read into machines, as the query object reads it; the count read, -1 when it
// does not read.
__attribute__((noinline)) int decode(const std::vector<char>& bytes, SimpleVector<VtMachine*>& machines) {
  VtStream a(bytes.data(), bytes.size());
  a.decode();
  a.set_route_flag(VT_ROUTE_MACHINE_QUERY);
  int32_t ending = -1;
  if (!a.skiprecord() || VtQueryMachines::readAnswer(a, machines, ending) != 1) return -1;
  return machines.size();
}

void release(SimpleVector<VtMachine*>& machines) {
  for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref("VtQueryMachines");
  machines.clear();
}

// What vtstatus does with the machines of one pass: a record each, the summary counts, the
// sort, the standard listing and the summary.
__attribute__((noinline)) void standard_listing(SimpleVector<VtMachine*>& machines, const SimpleVector<string>& names) {
  delete schedule_by_resources_list;
  schedule_by_resources_list = new SimpleVector<string>(0, 5);
  MACH_STATUS_SUMMARY** summary = CreateMachStatusSummaryOf(names);
  ARCH_OPSYS_SUMMARY** arch = nullptr;
  Vector<string> unlisted(0, 5);
  first_trip = 1;
  const int n = machines.size();
  std::vector<MACH_STATUS_SHORT*> records;
  records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    MACH_STATUS_SHORT* r = static_cast<MACH_STATUS_SHORT*>(calloc(1, sizeof(MACH_STATUS_SHORT)));
    CreateMachStatusShort(machines[i], r, string(""));
    records.push_back(r);
    UpdateMachStatusSummary(r, summary, unlisted);
    AppendToArchOpsysSummary(machines[i], &arch);
  }
  qsort(records.data(), records.size(), sizeof(MACH_STATUS_SHORT*), Name_Comp);
  Set_ShortFormat_Flags(records.data(), n);
  init_default_disp_recs();
  DisplayShortFormat(VTSTATUS_HEADER, nullptr);
  for (MACH_STATUS_SHORT* r : records) DisplayShortFormat(VTSTATUS_ROW, r);
  string cluster_name;
  DisplaySummary(summary, arch, unlisted, cluster_name, nullptr);
  for (MACH_STATUS_SHORT* r : records) {
    FreeMachStatusShort(r);
    free(r);
  }
  FreeArchOpsysSummary(arch);
  FreeMachStatusSummary(summary);
}

// A printer that formats every message and writes none.
class NullPrinter : public Printer {
 protected:
  void write_text(uint64_t, const char*) override {}
};

void set_counters(benchmark::State& state) {
  state.counters["reply_bytes"] = static_cast<double>(answer().bytes.size());
  state.counters["ns_per_machine"] =
      benchmark::Counter(static_cast<double>(kMachines) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_VtstatusDecodeAndStandardListing(benchmark::State& state) {
  Answer& a = answer();
  SimpleVector<VtMachine*> machines(0, 5);
  Printer* log = Printer::defPrinter();
  NullPrinter null;
  Printer::setDefPrinter(&null);
  for (auto _ : state) {
    if (decode(a.bytes, machines) != kMachines) {
      Printer::setDefPrinter(log);
      state.SkipWithError("the answer does not read");
      return;
    }
    standard_listing(machines, a.names);
    release(machines);
  }
  Printer::setDefPrinter(log);
  set_counters(state);
}

void BM_BareDecode(benchmark::State& state) {
  Answer& a = answer();
  SimpleVector<VtMachine*> machines(0, 5);
  for (auto _ : state) {
    if (decode(a.bytes, machines) != kMachines) {
      state.SkipWithError("the answer does not read");
      return;
    }
    benchmark::DoNotOptimize(machines[kMachines - 1]);
    release(machines);
  }
  set_counters(state);
}

}  // namespace

BENCHMARK(BM_VtstatusDecodeAndStandardListing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDecode)->Unit(benchmark::kMillisecond);
