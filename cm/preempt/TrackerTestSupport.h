// Fixture of the resource tracker's tests and of the scheduler's that use it: a central
// manager under the backfill kind with the classes batch and data_stage, the schedd machine
// sched1, reported machines on the server path, idle steps of sched1 (with their user,
// group, class and class-user records) placed on given machines, and a snapshot of every
// counter the tracker may change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/model/SchedulerBase.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "cm/queues/UserRec.h"
#include "model/Node.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"
#include "tests/support/VtTestSupport.h"

namespace tracker_test {

using PRT = PreemptResourcesTracker;
typedef std::map<std::string, int> Counters;

// A node of a step: its tasks per machine and its machines with their instances.
struct NodeSpec {
  int initiators;
  std::vector<std::pair<const char*, int>> machines;
  int instances = 1;   // the node's instances (at least one per machine listed)
};

class TrackerFixture : public ::testing::Test {
 protected:
  // The central manager the test acts on: the model alone, or a layer above it.
  virtual std::unique_ptr<cmModel> make() { return std::make_unique<cmModel>(); }
  void SetUp() override {
    vt_test::install_config(
        "SCHEDULER_TYPE = BACKFILL\nMAX_CM_CYCLE_DELAY = 60\nMIN_CM_CYCLE_DELAY = 0\n"
        "NEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        "class batch {\n}\nclass data_stage {\n}\n");
    c = make();
    configuration_lock().p();
    vt_test::configure_model(c.get());
    configuration_lock().v();
    ASSERT_EQ(c->scheduler->kind(), SchedulerBase::BACKFILL);
    schedd = static_cast<cmMachine*>(Machine::get_machine("sched1"));
    schedd->set_flag(cmMachine::SCHEDD_UP);
    virtual_spaces()->reset(1000);
  }
  void TearDown() override {
    virtual_spaces()->reset(1000);
    vt_test::keep_records(c.get());
    c.reset();
    cmModel::themodel = nullptr;
  }

  // A reported machine on the server path with 8 starters and the class's run-class record.
  cmMachine* machine(const char* name) {
    cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
    m->max_starters = 8;
    m->set_flag(cmMachine::STEPS_RECOVERED | cmMachine::ON_SERVERPATH);
    m->clear_flag(cmMachine::ASSIGNED_THIS_PASS);
    for (const char* cls : {"batch", "data_stage"}) m->get_runclass(classRec(cls))->max_count = 8;
    if (std::find(known.begin(), known.end(), m) == known.end()) known.push_back(m);
    return m;
  }
  ClassRec* classRec(const char* name) {
    SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
    return c->classpath.do_get(const_cast<char*>(name));
  }
  // An idle step of sched1 taken in, then placed on its nodes' machines as the pass places it.
  cmStep* step(const std::string& id, const std::vector<NodeSpec>& nodes, const char* cls = "batch") {
    std::vector<cmStep*> steps = job(id, {nodes}, cls, 0);
    return steps.empty() ? nullptr : steps[0];
  }
  // A job of sched1 with one step per entry (id.0, id.1, ...), each with the step flags
  // given (StepVars::COSCHEDULE for a coscheduled job), taken in and placed.
  std::vector<cmStep*> job(const std::string& id, const std::vector<std::vector<NodeSpec>>& steps, const char* cls,
                           int flags) {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner("erin");
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    for (size_t i = 0; i < steps.size(); ++i) {
      cmStep* s = new cmStep();
      s->set_id((id + "." + std::to_string(i)).c_str());
      s->set_state(Step::IDLE);
      s->stepVars().set_group("staff");
      s->stepVars().set_step_class(cls);
      s->stepVars().set_wallClock(600, 600);
      if (flags) s->stepVars().set_flags(s->stepVars().flags() | flags);
      for (const NodeSpec& n : steps[i]) {
        Node* node = new Node();
        node->set_initiatorCount(n.initiators);
        const int instances = std::max<int>(n.instances, static_cast<int>(n.machines.size()));
        node->set_instances(instances, instances);
        s->addNode(node);
      }
      j->addStep(s);
    }
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    std::vector<cmStep*> out;
    for (size_t i = 0; i < steps.size(); ++i) {
      string key((id + "." + std::to_string(i)).c_str());
      cmStep* got = c->global_steppath.find_r(&key);
      EXPECT_NE(got, nullptr);
      if (!got) return {};
      got->rel_ref();
      ContextList<Node>::cursor_t nc = nullptr;
      for (const NodeSpec& n : steps[i]) {
        Node* node = got->nodes().list().next(nc);
        for (const auto& [name, instances] : n.machines) node->addMachine(machine(name), instances);
      }
      out.push_back(got);
    }
    return out;
  }

  // Every counter the tracker may change, real and per live space.
  Counters counters(cmStep* s, bool with_availability = false) {
    Counters out;
    VirtualSpaces* vs = virtual_spaces();
    auto put = [&](const std::string& name, ResourceAmount<int>& a) {
      out[name + ".R"] = a.getReal();
      for (int k = 0; k < vs->count(); ++k) out[name + ".V" + std::to_string(k)] = a.getVirtual(k);
    };
    for (cmMachine* m : known) {
      std::string n = m->name().c_str();
      put(n + ".steps", m->steps_running);
      put(n + ".tasks", m->tasks_running);
      put(n + ".dstg", m->dstg_tasks_run);
      put(n + ".excl", m->exclusive_use);
      put(n + ".batch", m->get_runclass(classRec("batch"))->tasks_running);
      put(n + ".data_stage", m->get_runclass(classRec("data_stage"))->tasks_running);
      out[n + ".vpre"] = m->virtuallyPreemptedStepCount;
    }
    put("schedd", schedd->steps_scheduled);
    put("user.steps", s->_user_rec->steps_running);
    put("user.tasks", s->_user_rec->cur_total_tasks);
    put("group.steps", s->_group_rec->steps_running);
    put("group.tasks", s->_group_rec->cur_total_tasks);
    put("uclass.steps", s->_user_class_rec->steps_running);
    put("uclass.tasks", s->_user_class_rec->cur_total_tasks);
    put("class.steps", s->_class_rec->steps_running);
    put("class.tasks", s->_class_rec->cur_total_tasks);
    if (with_availability) {
      put("class.machavail", s->_class_rec->numMachAvail);
      put("class.initavail", s->_class_rec->numInitAvail);
    }
    return out;
  }
  static Counters diff(const Counters& before, const Counters& after) {
    Counters d;
    for (const auto& [k, v] : after) {
      auto it = before.find(k);
      int was = it == before.end() ? 0 : it->second;
      if (v != was) d[k] = v - was;
    }
    return d;
  }
  static std::string text(const Counters& d) {
    std::string t;
    for (const auto& [k, v] : d) t += k + "=" + std::to_string(v) + " ";
    return t;
  }
  // Two live spaces: V0 at 1000, V1 at 2000 (a copy of V0).
  static void twoSpaces() {
    VirtualSpaces* vs = virtual_spaces();
    vs->_order[1] = 1;
    vs->_times[1] = 2000;
    vs->_count = 2;
  }

  std::unique_ptr<cmModel> c;
  cmMachine* schedd = nullptr;
  std::vector<cmMachine*> known;
};

// A running step counted again as the backfill scheduler counts it (the tracker's
// ASSIGN_STEP through countRunningStep).
class CountingScheduler : public SchedulerBase {
 public:
  CountingScheduler() : SchedulerBase(SchedulerBase::BACKFILL) {}
  bool countRunningStep(cmStep* step) override {
    PreemptResourcesTracker::lockMachinesOf(step, nullptr, false);
    PreemptResourcesTracker::decreaseRealResourcesBy(step, PreemptResourcesTracker::ASSIGN_STEP);
    PreemptResourcesTracker::unlockMachinesOf(step);
    return true;
  }
};

}  // namespace tracker_test
