// Test fixture of machines driven by what their daemons report: startd and schedd reports
// routed through a memory stream into startdInfo and scheddInfo, on a central manager with
// a clock of its own (the model, or a layer above it).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "model/VtMachine.h"
#include "model/VtMachineGroupInstance.h"
#include "model/VtResource.h"
#include "model/VtRunpolicy.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"

namespace vt_test {

// The central manager of the test (the model, or a layer above it) on a clock of its own.
template <class Base>
class ClockCm : public Base {
 public:
  time_t now() const override { return clock ? clock : Base::now(); }
  time_t clock = 0;
};

// What a startd reports about its machine.
struct Report {
  const char* state = "Idle";
  double load = 0.5;
  int32_t max_starters = 2;
  int32_t initiators = 2;
  int32_t in_use = 0;
  const char* start = "LoadAvg < 4.0";
  int32_t configtime = 100;
  std::vector<const char*> features = {};
  int32_t cpus = 0;
  int64_t swap = 0;   // KiB
  int64_t real_memory = 0;   // MiB
  std::vector<std::pair<const char*, uint64_t>> resources = {};
};

// Machines filed for the test, reports in their wire form and the server path settled.
template <class Base>
class MachineReportsOf : public ::testing::Test {
 protected:
  void SetUp() override {
    vt_test::install_config("MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\nclass batch {\n}\nclass small {\n}\nmachine sd-sched {\n  schedd_runs_here = true\n}\n");
    c = std::make_unique<ClockCm<Base>>();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    c->clock = 50000;
  }
  void TearDown() override {
    for (cmMachine* m : filed) {
      settle(m);
      c->serverpath.dequeue(m);
      Machine::MachineSync.p();
      Machine::machineNamePath.remove(m);
      Machine::MachineSync.v();
      m->rel_ref("test");
    }
    // The class index holds its records without references; what the machines made goes
    // with it (steps of the schedd tests keep theirs).
    if (free_classes) free_class_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
  }

  cmMachine* add(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->setConfigCount(VtConfig::global_config_count.load());
    filed.push_back(m);
    return m;
  }

  // The report in its wire form, read by startdInfo as the local transaction replays it.
  static int report(cmMachine* m, const Report& r) {
    VtMachine sent;
    sent.set_startd_state(string(r.state));
    sent.set_load_average(r.load);
    sent.set_startd_configtime(r.configtime);
    SimpleVector<string> features(0, 5);
    for (const char* f : r.features) features.insert(string(f));
    sent.set_features(features);
    sent.set_cpus(r.cpus);
    sent.set_swap_space(r.swap);
    sent.set_real_memory(r.real_memory);
    for (const auto& [name, amount] : r.resources) sent.resources().add(new VtResource(string(name), amount));
    VtRunpolicy* p = new VtRunpolicy();
    p->_max_starters = r.max_starters;
    p->_start_expr = r.start;
    VtRunclass* rc = new VtRunclass(string("batch"), r.initiators);
    rc->_starters_in_use = r.in_use;
    p->addRunclass(rc);
    sent.set_runpolicy(p);
    VtStream out;
    VtMachineGroupInstance instance;
    instance.set_machine_group_name(string("default"));
    EXPECT_TRUE(out.route(instance));
    EXPECT_TRUE(out.route(sent));
    EXPECT_TRUE(out.endofrecord(1));
    sent.set_runpolicy(nullptr);
    VtStream in(out.buffer().data(), out.buffer().size());
    EXPECT_TRUE(in.skiprecord());
    return m->startdInfo(in);
  }

  // A schedd report with the schedd state given.
  static int schedd_report(cmMachine* m, int32_t state) {
    VtMachine sent;
    sent.set_schedd_state(state);
    VtStream out;
    EXPECT_TRUE(out.route(sent));
    EXPECT_TRUE(out.endofrecord(1));
    VtStream in(out.buffer().data(), out.buffer().size());
    EXPECT_TRUE(in.skiprecord());
    return m->scheddInfo(in);
  }

  // Waits (bounded) until no server path update of the machine is in flight.
  static bool settle(cmMachine* m) {
    for (int i = 0; i < 2000; ++i) {
      m->machineLock().p();
      bool busy = m->flag_is_set(cmMachine::SERVERPATH_CHANGE) || m->machprio != m->new_machprio;
      m->machineLock().v();
      if (!busy) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::unique_ptr<ClockCm<Base>> c;
  std::vector<cmMachine*> filed;
  bool free_classes = true;
};

}  // namespace vt_test
