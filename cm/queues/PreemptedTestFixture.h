// Test fixture of preemption through the queues: classes with preempt and start rules, a
// schedd machine, jobs routed through a memory VtStream into cm::receive_steps and taken
// in by the intake. A test of a layer above the model makes its own central manager.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/QueueTestSupport.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

// a: class b by vacate, then every class by suspend. b: a class literally named
// ALLCLASSES (preempt rules match "allclasses" exactly), start rules in any case.
// c: data_stage is skipped; a and b by remove. d: no rules.
inline const char* const kClasses =
    "MAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
    // A job whose steps have all ended stays while a test looks at them: the inactive
    // queue's thread would otherwise terminate it (and free its steps) at any moment.
    "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
    "class a {\n preempt_class = ALL:vacate(b) ENOUGH:suspend(allclasses)\n}\n"
    "class b {\n preempt_class = ALL:suspend(ALLCLASSES)\n start_class = ALLCLASSES(3) a(1) !c\n}\n"
    "class c {\n preempt_class = ENOUGH:remove(data_stage a, b)\n start_class = nosuch(2)\n}\n"
    "class d {\n}\n";

struct Spec {
  const char* cls;
  int state = Step::IDLE;
  uint32_t var_flags = 0;
};

class PreemptedTest : public ::testing::Test {
 protected:
  void SetUp() override { start(""); }
  // The central manager the test acts on: the model alone, or a layer above it.
  virtual std::unique_ptr<cmModel> make() { return std::make_unique<cmModel>(); }
  void start(const std::string& extra) {
    install_config(std::string(kClasses) + extra);
    c = make();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    cap.printer()->add_flags(D_QUEUE_DETAIL | D_QUEUE_COUNTS);
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
  }
  void TearDown() override {
    // The user and group records outlive the model: its steps leave them with it.
    vt_test::end_all_jobs(c.get());
    vt_test::keep_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
    cap.stop();
  }
  static void install_config(const std::string& text) { vt_test::install_config(text); }

  // A job of sched1; running steps run on sched1 with 2 tasks.
  void send(const std::string& id, const std::vector<Spec>& steps) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    for (size_t n = 0; n < steps.size(); ++n) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(n)).c_str());
      s->set_number(static_cast<int32_t>(n));
      s->set_state(steps[n].state);
      s->stepVars().set_group("staff");
      s->stepVars().set_step_class(steps[n].cls);
      s->stepVars().set_flags(steps[n].var_flags);
      Node* node = new Node();
      node->set_initiatorCount(2);
      s->addNode(node);
      if (steps[n].state != Step::IDLE) {
        node->addMachine(schedd, 1);
        s->addMachine(schedd);
      }
      j->addStep(s);
    }
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
  }
  cmStep* step(const std::string& id) {
    string key(id.c_str());
    cmStep* s = c->global_steppath.find_r(&key);
    if (s) s->rel_ref();
    return s;
  }
  ClassRec* cls(const char* name) {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>(name));
  }
  // Out of the queues, change, back in, as every caller does.
  void change(cmStep* s, int state) {
    s->get_ref("test");   // a step that ends Terminated leaves every index
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    c->dequeue_step(s);
    cmModel::make_state(s, state);
    c->enqueue_step(s);
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
    s->rel_ref("test");
  }
  template <class F>
  void locked(cmStep* s, F f) {
    c->update_queues_lock.p();
    s->writeLock("test", __LINE__);
    f();
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }
  // f under "Update Queues" and the step's lock read-to-promote.
  template <class F>
  void promotable(cmStep* s, F f) {
    c->update_queues_lock.p();
    s->stepLock().pr_promote();
    f();
    s->unlock("test", __LINE__);
    c->update_queues_lock.v();
  }
  std::string path(cmStep* s) {
    cmStep* sys = c->systempreemptedpath.find(s);
    if (sys) sys->rel_ref();
    string key = s->id();
    cmStep* usr = c->userpreemptedpath.find(&key);
    if (usr) usr->rel_ref();
    return std::string(sys == s ? "system" : "") + (usr == s ? "user" : "");
  }
  int logged(const std::string& text) { return cap.count_containing(text); }

  vt_test::PrinterCapture cap;
  std::unique_ptr<cmModel> c;
  cmMachine* schedd = nullptr;
};
