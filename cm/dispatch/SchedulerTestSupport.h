// Small fixtures of the scheduler's checks: a central manager with one class, machines
// with a run policy and the class's run-class record, and a step of that class.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"
#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/SchedulingReasons.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "model/AdapterReq.h"
#include "model/Node.h"
#include "cm/model/VirtualSpaces.h"
#include "model/VtClusterResources.h"
#include "model/VtRunpolicy.h"
#include "model/VtSwitchAdapter.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "sync/SemaphoreConfig.h"

namespace sched_test {

// A machine allocation held for the length of a check.
class AllocationRef {
 public:
  // The reference taken here is the one the destructor drops. No reference is taken on the
  // machine, so the machine has to outlive this object.
  explicit AllocationRef(cmMachine* m) : a(new Machine_Allocation()) {
    a->get_ref("test");
    a->machine = m;
  }
  ~AllocationRef() { a->rel_ref("test"); }
  // A copy would drop the single reference a second time in its own destructor.
  AllocationRef(const AllocationRef&) = delete;
  AllocationRef& operator=(const AllocationRef&) = delete;
  Machine_Allocation* operator->() const { return a; }
  Machine_Allocation* get() const { return a; }

 private:
  Machine_Allocation* a;
};

// Each check calls start() itself, since no SetUp does it, and then adds machines and adapters.
// The fixture holds one "test" reference on the step and on each machine, and TearDown gives them
// back before the class record and the dispatcher go.
class SchedulerFixture : public ::testing::Test {
 public:
  void start(const std::string& config = "") {
    vt_test::install_config("class batch {\n}\n" + config);
    virtual_spaces()->reset(0);
    c = std::make_unique<cmDispatch>();
    cls.reset(ClassRec::create("batch"));
    // A failed assertion returns from start() only, leaving s null; TearDown tests for that.
    ASSERT_TRUE(cls);
    SchedulingReasons::clear();
    s = new cmStep();
    s->get_ref("test");
    s->set_id("h.1.0");
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(3600, 3600);
    // A plain pointer into cls. The vector map looks up a machine's run-class record by this
    // record's name, and reads the step's own class name only when the pointer is null.
    s->_class_rec = cls.get();
    node = new Node();
    s->addNode(node);
  }
  void TearDown() override {
    SchedulingReasons::clear();
    if (s) {
      // Cleared first so that the step's release cannot reach the class record, which cls owns.
      s->_class_rec = nullptr;
      s->rel_ref("test");
      s = nullptr;
      node = nullptr;
    }
    for (cmMachine* m : machines) {
      // A machine made without the class has no record here. Otherwise the record leaves the path
      // before it is deleted, so the path never holds a dangling pointer.
      if (RunClassRec* rc = static_cast<RunClassRec*>(m->runclasspath.find(const_cast<char*>("batch")))) {
        m->runclasspath.remove(const_cast<char*>("batch"));
        delete rc;
      }
      m->rel_ref("test");
    }
    machines.clear();
    VtResourceList::cursor_t cur = nullptr;
    // The floating resources are reached through a static call and would otherwise carry over into
    // the next check.
    VtClusterResources::floatingResources().destroy(cur);
    cls.reset();
    c.reset();
    // The static pointer would otherwise still name the dispatcher just destroyed.
    cmDispatch::thedispatch = nullptr;
  }
  // A machine that can take the class: START true, 4 starters, 4 class initiators.
  cmMachine* machine(const char* name, bool with_class = true) {
    cmMachine* m = new cmMachine();
    m->get_ref("test");
    m->set_name(string(name));
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 4.0";
    p->_max_starters = 4;
    // The vector map refuses "batch" to interactive steps and "interactive" to batch steps; this
    // mode passes both.
    p->_machine_mode = "general";
    m->set_runpolicy(p);
    m->max_starters = 4;
    m->set_disk(1000);
    // Without the record the vector map gives the machine -1, the reason for an unsupported job
    // class.
    if (with_class) {
      RunClassRec* rc = new RunClassRec(cls.get());
      // The task count is capped by the smallest of resources, this and the policy's starters:
      // raising this to 6 still leaves 4. A node wanting 5 initiators gets -5 if resources
      // suffice.
      rc->max_count = 4;
      m->runclasspath.insert(rc, cls->name);
    }
    machines.push_back(m);
    return m;
  }
  // Null for a machine made with with_class false.
  RunClassRec* runclass(cmMachine* m) { return static_cast<RunClassRec*>(m->runclasspath.find(cls->name)); }
  // Call start() first, as the request is added to the step s.
  AdapterReq* adapter_req(const char* name, int network_type = 0, int mode = 0, int windows = 1) {
    AdapterReq* r = new AdapterReq();
    r->_name = name;
    r->_network_type = network_type;
    r->_mode = mode;
    r->_windows = windows;
    r->_protocol = "MPI";
    ContextList<AdapterReq>::cursor_t cur = nullptr;
    s->adapterReqs().insert_last(r, cur);
    return r;
  }
  static VtSwitchAdapter* switch_adapter(cmMachine* m, const char* name, const char* network, int windows,
                                         bool ready = true) {
    VtSwitchAdapter* a = new VtSwitchAdapter();
    a->setAdapterName(string(name));
    a->setNetworkType(string(network));
    a->setReady(ready);
    a->windowIds().setTotalWindows(windows);
    m->addAdapter(a);
    return a;
  }
  static VtAdapter* plain_adapter(cmMachine* m, const char* name, const char* network) {
    VtAdapter* a = new VtAdapter();
    a->setAdapterName(string(name));
    a->setNetworkType(string(network));
    m->addAdapter(a);
    return a;
  }
  static bool reason(const std::string& text) { return SchedulingReasons::contains(text.c_str()); }
  // Joins the texts in order with no separator; empty when no reason was recorded.
  static std::string reasons() {
    std::string all;
    for (int i = 0; i < SchedulingReasons::reasons.size(); ++i) all += SchedulingReasons::reasons[i].c_str();
    return all;
  }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmDispatch> c;
  std::unique_ptr<ClassRec> cls;
  cmStep* s = nullptr;
  Node* node = nullptr;
  std::vector<cmMachine*> machines;
};

}  // namespace sched_test
