// The central manager's machine record: setters and their changed-field bits, the
// machine mode, the reservation list field, the name order, a machine going down, its
// expression variables beside a step's and its adapters.
#include "cm/model/cmMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtTestSupport.h"
#include "config/Expression.h"
#include "core/ValueElement.h"
#include "cm/model/cmModel.h"
#include "core/VtStream.h"
#include "config/CpuManager.h"
#include "config/McmManager.h"
#include "config/PCoreManager.h"
#include "cm/model/cmStep.h"
#include "model/VtAdapterManager.h"
#include "model/VtSwitchAdapter.h"

namespace {

class MachineModel : public vt_test::PrinterCaptureTest {
 protected:
  void SetUp() override {
    vt_test::PrinterCaptureTest::SetUp();
    c = std::make_unique<cmModel>();
  }
  void TearDown() override {
    c.reset();
    cmModel::themodel = nullptr;
  }
  std::unique_ptr<cmModel> c;
};

TEST_F(MachineModel, SettersMarkOnlyRealChanges) {
  cmMachine m;
  struct Case {
    const char* what;
    int32_t code;
    std::function<void(cmMachine&)> set;
  } cases[] = {
      {"architecture", VT_MACHINE_ARCHITECTURE, [](cmMachine& x) { x.set_architecture(string("x86_64")); }},
      {"custom metric", VT_MACHINE_CUSTOM_METRIC, [](cmMachine& x) { x.set_custom_metric(3); }},
      {"disk", VT_MACHINE_DISK, [](cmMachine& x) { x.set_disk(int64_t(1) << 40); }},
      {"load average", VT_MACHINE_LOAD_AVERAGE, [](cmMachine& x) { x.set_load_average(0.5); }},
      {"opsys", VT_MACHINE_OPSYS, [](cmMachine& x) { x.set_opsys(string("Linux")); }},
      {"startd state", VT_MACHINE_STARTD_STATE, [](cmMachine& x) { x.set_startd_state(string("Idle")); }},
      {"microseconds", VT_MACHINE_STARTD_MICROSEC_TIME, [](cmMachine& x) { x.set_startd_microsec_time(9); }},
      {"large pages", VT_MACHINE_LARGE_PAGE_FREE, [](cmMachine& x) { x.set_large_page_free(7); }},
  };
  for (const Case& k : cases) {
    m.clearChangedFields();
    k.set(m);
    EXPECT_TRUE(m.fieldChanged(k.code)) << k.what;
    m.clearChangedFields();
    k.set(m);   // the same value again
    EXPECT_FALSE(m.fieldChanged(k.code)) << k.what;
  }
  m.clearChangedFields();
  m.set_hierarchical_level_delay(-3.0);
  EXPECT_EQ(m.hierarchical_level_delay(), 0.0);
  EXPECT_FALSE(m.fieldChanged(VT_MACHINE_HIERARCHICAL_LEVEL_DELAY));   // 0.0 was stored already
  m.set_hierarchical_level_delay(2.5);
  EXPECT_TRUE(m.fieldChanged(VT_MACHINE_HIERARCHICAL_LEVEL_DELAY));
}

// The machine's expression variables by name (names are case-sensitive); other names go
// to the machine's fields.
TEST_F(MachineModel, ExpressionVariablesByName) {
  cmMachine m;
  m.set_name(string("vars1"));
  m.set_load_average(1.5);
  m.set_architecture(string("x86_64"));
  m.set_opsys(string("Linux"));
  m.set_disk(int64_t(1) << 40);
  m.set_keyboard_idle(12);
  m.set_custom_metric(3);
  SimpleVector<string> features(0, 2);
  features.insert(string("gpu"));
  m.set_features(features);
  auto text = [&m](const char* name) {
    Element* e = m.fetch(name);
    if (!e) return std::string("none");
    string v;
    e->to_string(v);
    e->deallocate();
    return std::string(v.c_str());
  };
  struct Row {
    const char* name;
    const char* value;
  } rows[] = {
      {"LoadAvg", "1.5"}, {"Machine", "vars1"}, {"Arch", "x86_64"}, {"OpSys", "Linux"},
      {"Disk", "1099511627776"}, {"KeyboardIdle", "12"}, {"CustomMetric", "3"}, {"Feature", "gpu"},
      {"loadavg", "none"}, {"Machines", "none"}, {"L", "none"}, {"", "none"},
  };
  for (const Row& r : rows) EXPECT_EQ(text(r.name), r.value) << r.name;
  EXPECT_EQ(m.fetch(static_cast<const char*>(nullptr)), nullptr);

  // The same values without elements: fetch_value answers each of them, "none" for the rest.
  auto value = [&m](const char* name) {
    VariableValue v;
    int answer = m.fetch_value(name, v);
    if (answer == Context::FETCH_NONE) return std::string("none");
    if (answer != Context::FETCH_VALUE) return std::string("element");
    char b[40];
    switch (v.kind) {
      case VariableValue::INT: return std::to_string(v.i);
      case VariableValue::FLOAT: snprintf(b, sizeof b, "%.15g", v.f); return std::string(b);
      case VariableValue::STRING: return std::string(v.s);
      case VariableValue::STRINGS: break;
    }
    std::string all;
    for (int i = 0; i < v.strings->size(); ++i) all += (i ? " " : "") + std::string((*v.strings)[i].c_str());
    return all;
  };
  for (const Row& r : rows) EXPECT_EQ(value(r.name), r.value) << r.name;
  // A field's name, and a name the record holds as an attribute, are left to fetch(name).
  EXPECT_EQ(value("MachineArchitecture"), "element");
  m.addAttribute("Extra", Element::allocate_int(4));
  EXPECT_EQ(value("Extra"), "element");
  EXPECT_EQ(text("Extra"), "4");
}

// One parse kept over evaluations answers as a fresh one whatever records are asked, in
// whatever order, and after a record gains an attribute of the name.
TEST_F(MachineModel, KeptParseAnswersForAnyRecordsInAnyOrder) {
  cmMachine m;
  m.set_name(string("m1"));
  m.set_load_average(2.5);
  cmStep s;
  s.UserPrio = 7;
  s.QDate = 42;
  auto answer = [](const Expression& e, Context* a, Context* b) {
    ExprValue v;
    int rc = e.evaluate(v, a, b, nullptr);
    if (rc == EXPR_UNKNOWN_VARIABLE) return std::string("unknown");
    if (rc != EXPR_OK) return std::string(expr_status_text(rc));
    char f[40];
    switch (v.kind) {
      case ExprValue::INT: return std::to_string(v.i);
      case ExprValue::FLOAT: snprintf(f, sizeof f, "%g", v.f); return std::string(f);
      default: return v.s;
    }
  };
  // Each text is evaluated in the orders below one after the other, on one parse.
  struct Order {
    Context* a;
    Context* b;
  } orders[] = {{&s, &m}, {&m, &s}, {&m, nullptr}, {&s, nullptr}, {&s, &m}};
  struct Row {
    const char* text;
    const char* answers[5];
  } rows[] = {
      {"V = LoadAvg", {"2.5", "2.5", "2.5", "unknown", "2.5"}},
      {"V = userprio", {"7", "7", "unknown", "7", "7"}},
      {"V = Machine == \"m1\"", {"1", "1", "1", "unknown", "1"}},
      {"V = QDATE + 1", {"43", "43", "unknown", "43", "43"}},
  };
  std::vector<ExprPtr> kept;
  for (const Row& r : rows) {
    kept.emplace_back(scan(r.text));
    ASSERT_TRUE(kept.back()) << r.text;
    for (size_t k = 0; k < std::size(orders); ++k)
      EXPECT_EQ(answer(*kept.back(), orders[k].a, orders[k].b), r.answers[k]) << r.text << " order " << k;
  }
  // Attributes come after the records' own variables and before their fields.
  s.addAttribute("LoadAvg", Element::allocate_int(3));
  m.addAttribute("userprio", Element::allocate_int(9));
  EXPECT_EQ(answer(*kept[0], &s, &m), "3");
  EXPECT_EQ(answer(*kept[0], &m, &s), "2.5");
  EXPECT_EQ(answer(*kept[1], &m, &s), "9");
  EXPECT_EQ(answer(*kept[1], &s, &m), "7");
}

TEST_F(MachineModel, StatusCopiedFromAnotherRecord) {
  cmMachine from, to;
  from.set_disk(100);
  from.set_load_average(1.5);
  from.set_startd_running(2);
  to.update_status_from_startd(from);
  EXPECT_EQ(to.disk(), 100);
  EXPECT_EQ(to.load_average(), 1.5);
  EXPECT_EQ(to.startd_running(), 2);
  EXPECT_TRUE(to.fieldChanged(VT_MACHINE_DISK));
}

// A startd's report read into the machine record of that name: each field through its
// setter, so a second identical report changes nothing.
TEST_F(MachineModel, StartdReportTravelsAndMarksWhatChanged) {
  cmMachine sent;
  sent.set_startd_state(string("Idle"));
  sent.set_load_average(0.75);
  sent.set_disk(int64_t(3) << 33);
  sent.set_opsys(string("Linux"));
  sent.set_startd_running(1);
  VtRunpolicy* p = new VtRunpolicy();
  p->_max_starters = 2;
  p->addRunclass(new VtRunclass(string("small"), 2));
  sent.set_runpolicy(p);
  sent.resources().add(new VtResource(string("ConsumableCpus"), 4));

  VtStream out;
  ASSERT_TRUE(out.route(sent));
  ASSERT_TRUE(out.endofrecord(1));
  cmMachine known;
  for (int pass = 0; pass < 2; ++pass) {
    known.clearChangedFields();
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    Element* target = &known;
    ASSERT_TRUE(Element::route_decode(in, target));
    EXPECT_EQ(known.startd_state(), string("Idle"));
    EXPECT_EQ(known.load_average(), 0.75);
    EXPECT_EQ(known.disk(), int64_t(3) << 33);
    ASSERT_NE(known.runpolicy(), nullptr);
    EXPECT_EQ(known.runpolicy()->runclass(string("small"))->_initiators, 2);
    ASSERT_NE(known.resources().find(string("ConsumableCpus")), nullptr);
    EXPECT_EQ(known.fieldChanged(VT_MACHINE_STARTD_STATE), pass == 0) << pass;
    EXPECT_EQ(known.fieldChanged(VT_MACHINE_DISK), pass == 0) << pass;
  }
  EXPECT_EQ(known.resources().count(), 1);   // a report replaces the list
  sent.set_runpolicy(nullptr);
  known.set_runpolicy(nullptr);
}

TEST_F(MachineModel, ModeReservationsAndNameOrder) {
  cmMachine a, b;
  a.set_name("beta");
  b.set_name("alpha");
  EXPECT_FALSE(a.isExclusive());   // no run policy yet
  VtRunpolicy* p = new VtRunpolicy();
  p->_machine_mode = "exclusive";
  a.set_runpolicy(p);
  EXPECT_TRUE(a.isExclusive());
  p->_machine_mode = "shared";
  EXPECT_FALSE(a.isExclusive());

  std::unique_ptr<Element> e(a.fetch(VT_MACHINE_RESERVATIONS));
  ElementArray* ids = dynamic_cast<ElementArray*>(e.get());
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->count(), 0);
  EXPECT_EQ(ids->element_type(), VT_TYPE_STRING);

  cmMachine* arr[] = {&a, &b};
  qsort(arr, 2, sizeof arr[0], mach_compare_qsort);
  EXPECT_EQ(arr[0], &b);
  a.set_runpolicy(nullptr);
}

TEST_F(MachineModel, ConsumableCpusComeFromTheResourceList) {
  cmMachine m;
  m.set_name("node-cpus");
  m.resources().add(new VtResource(string("ConsumableCpus"), 16));
  m.cmInit(string("node-cpus"));
  EXPECT_EQ(m.consumable_cpus, 16);
}

TEST_F(MachineModel, MachineDownTakesSchedddAndStartdDown) {
  cmMachine m;
  m.set_name("node-down");
  m.set_flag(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::STARTD_UP);
  m.set_schedd_state(0);
  m.set_startd_state(string("Idle"));
  // The caller holds "Update Queues" and the machine lock.
  auto down = [&] {
    SemaphoreGuard queues = c->lockUpdateQueues("test");
    m.writeLock("test");
    m.machine_down();
    m.unlock("test");
  };
  down();
  EXPECT_FALSE(m.flag_is_set(cmMachine::SCHEDD_CONNECTED | cmMachine::SCHEDD_UP | cmMachine::STARTD_UP));
  EXPECT_EQ(m.schedd_state(), cmMachine::SCHEDD_NOT_AVAILABLE);
  EXPECT_EQ(m.startd_state(), string("Down"));
  EXPECT_GT(m.lastUpdate(), 0);
  EXPECT_EQ(count_containing("Startd on machine node-down is down"), 1);
  EXPECT_EQ(count_containing("Schedd on machine node-down is down"), 1);
  down();   // already down: nothing more is logged
  EXPECT_EQ(count_containing("Startd on machine node-down is down"), 1);
}

}  // namespace

namespace {
// A startd report of n CPUs in two MCMs, MCM 1 listed with the id given.
void sendReport(VtStream& out, int n, int second_mcm_id) {
  cmMachine sent;
  CpuManager* cpus = CpuManager::allocate();
  BitArray all(n);
  for (int c = 0; c < n; ++c) all.set(c);
  cpus->setAvailCpus(all);
  McmManager* mcms = McmManager::allocate();
  for (int i = 0; i < 2; ++i) {
    VtMcm* x = VtMcm::allocate();
    x->setMcmId(i == 0 ? 0 : second_mcm_id);
    BitArray b(n);
    for (int c = i * n / 2; c < (i + 1) * n / 2; ++c) b.set(c);
    x->setCpus(b);
    mcms->addMcm(x);
  }
  sent.setCpuDescription(cpus, mcms, nullptr, 1, 0);
  ASSERT_TRUE(out.route(sent));
  ASSERT_TRUE(out.endofrecord(1));
}
}  // namespace

// The CPU description travels in the startd report; an inconsistent one is refused with a
// message naming the machine, and the machine keeps the description it had.
TEST_F(MachineModel, StartdReportCarriesTheCpuDescriptionAndARefusedOneKeepsTheLast) {
  cmMachine known;
  known.set_name("node-x");
  struct Row {
    int cpus, second_mcm_id;
    bool accepted;
    int in_force;   // CPUs of the description in force afterwards
  } rows[] = {{4, 1, true, 4}, {8, 3, false, 4}, {8, 1, true, 8}, {6, 0, false, 8}};
  for (const Row& r : rows) {
    VtStream out;
    sendReport(out, r.cpus, r.second_mcm_id);
    VtStream in(out.buffer().data(), out.buffer().size());
    ASSERT_TRUE(in.skiprecord());
    cmMachine report;
    Element* target = &report;
    ASSERT_TRUE(Element::route_decode(in, target));
    ASSERT_TRUE(report.hasCpuDescription());
    int before = count_containing("the CPU and MCM description is refused");
    known.update_status_from_startd(report);
    EXPECT_FALSE(report.hasCpuDescription());   // handed over either way
    EXPECT_EQ(count_containing("the CPU and MCM description is refused") - before, r.accepted ? 0 : 1)
        << r.cpus;
    ASSERT_NE(known.cpuMgr(), nullptr);
    EXPECT_EQ(known.cpuMgr()->cpuCount(), r.in_force) << r.cpus;
    EXPECT_EQ(known.mcmMgr()->count(), 2);
    EXPECT_EQ(known.get_smt_state(), 1);
    EXPECT_EQ(known.get_rset_support_type(), 0);
    EXPECT_EQ(known.getPCoreMgrSiblingCnt(), -1);   // no core manager
  }
  EXPECT_EQ(count_containing("Machine node-x: the CPU and MCM description is refused (MCM 3 is listed at position 1"), 1);
}

namespace {

VtAdapter* plainAdapter(const char* name, const char* type) {
  auto* a = new VtAdapter();
  a->setAdapterName(string(name));
  a->setNetworkType(string(type));
  return a;
}

VtSwitchAdapter* switchAdapter(const char* name, uint64_t net, bool ready, int32_t mcm) {
  auto* a = new VtSwitchAdapter();
  a->setAdapterName(string(name));
  a->setNetworkType(string("switch"));
  a->setNetworkId(net);
  a->setReady(ready);
  a->setMcmId(mcm);
  return a;
}

}  // namespace

// hasAdapter: an adapter of the machine's list of the same kind, name and network type
// (a switch adapter also on the same network); readiness, windows and MCM take no part.
TEST_F(MachineModel, HasAdapterByKindNameTypeAndNetwork) {
  cmMachine m;
  m.set_name(string("adp1"));
  m.addAdapter(plainAdapter("eth0", "ethernet"));
  m.addAdapter(switchAdapter("sw0", 7, true, 0));
  auto* mgr = new VtAdapterManager();
  mgr->setAdapterName(string("mgr"));
  mgr->setNetworkType(string("switch"));
  mgr->addAdapter(switchAdapter("m0", 9, true, -1));
  m.addAdapter(mgr);
  auto* other_mgr = new VtAdapterManager();
  other_mgr->setAdapterName(string("mgr"));
  other_mgr->setNetworkType(string("switch"));
  VtSwitchAdapter* switch_eth0 = switchAdapter("eth0", 0, true, -1);
  switch_eth0->setNetworkType(string("ethernet"));
  struct Case {
    const char* what;
    VtAdapter* given;
    int expected;
  } cases[] = {
      {"the same plain adapter", plainAdapter("eth0", "ethernet"), 1},
      {"another network type", plainAdapter("eth0", "multilink"), 0},
      {"another name", plainAdapter("eth1", "ethernet"), 0},
      {"the same switch adapter in another state", switchAdapter("sw0", 7, false, 3), 1},
      {"a switch adapter on another network", switchAdapter("sw0", 8, true, 0), 0},
      {"a plain adapter of a switch adapter's name and type", plainAdapter("sw0", "switch"), 0},
      {"a switch adapter of a plain adapter's name and type", switch_eth0, 0},
      {"the adapter manager", other_mgr, 1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(m.hasAdapter(k.given), k.expected) << k.what;
    delete k.given;
  }
  EXPECT_EQ(m.hasAdapter(nullptr), 0);
  cmMachine bare;
  VtAdapter* eth0 = plainAdapter("eth0", "ethernet");
  EXPECT_EQ(bare.hasAdapter(eth0), 0);
  delete eth0;
}
