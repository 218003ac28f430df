// The hand-built cluster of the backfill model's unit tests and benchmark, over the backfill
// library as it is: one machine m1 on the server path whose starters are the pool of slots,
// class batch that never limits a step, running steps that hold some of the slots until
// their end, idle steps of a given need. The real tracker, machine search and assignment
// act on it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilityVSpace.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/ReservationAllocation.h"
#include "cm/backfill/TopDog.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "model/Node.h"
#include "model/VtRunpolicy.h"
#include "sync/SemaphoreConfig.h"
#include "tests/support/VtConfigSupport.h"

namespace model_test {

class ModelPool {
 public:
  // The cluster at time now; no step may need more than `most` slots.
  void setUp(long now, int most = 1000) {
    vt_test::install_config("class batch {\n}\n");
    virtual_spaces()->reset(now);
    c = std::make_unique<cmDispatch>();
    {
      SemaphoreGuard g("test", c->classpath, "classpath", SemaphoreGuard::Write);
      cls = c->classpath.do_get(const_cast<char*>("batch"));
    }
    // The class never limits a step: the machine's starters do.
    cls->numMachAvail.setReal(16);
    cls->numInitAvail.setReal(most);
    most_tasks = most;
    ResourceAllocationList::instance().clear();
    persistentTopDogs().resize(0);
    hard = std::make_unique<Hard>();
    machine = new cmMachine();
    machine->get_ref("test");
    machine->set_name(string("m1"));
    VtRunpolicy* p = new VtRunpolicy();
    p->_start_expr = "LoadAvg < 4.0";
    p->_machine_mode = "general";
    machine->set_runpolicy(p);
    machine->set_disk(1000);
    machine->get_runclass(cls)->max_count = most;
    c->serverpath.do_enqueue(machine);
    machine->set_flag(cmMachine::ON_SERVERPATH);
  }
  void tearDown() {
    hard->deleteClusterAvailabilityVSpace();
    ResourceAllocationList::instance().clear();
    persistentTopDogs().resize(0);
    for (TopDog* td : top_dogs) delete td;
    top_dogs.clear();
    for (cmStep* s : steps) {
      string id = s->id();
      c->global_steppath.dequeue(&id);
      s->removeMachines();
      s->_class_rec = nullptr;
      s->rel_ref("test");
    }
    steps.clear();
    c->serverpath.do_dequeue(machine);
    if (RunClassRec* rc = static_cast<RunClassRec*>(machine->runclasspath.find(cls->name))) {
      machine->runclasspath.remove(cls->name);
      delete rc;
    }
    machine->rel_ref("test");
    hard.reset();
    vt_test::keep_records(c.get());
    c.reset();
    cmDispatch::thedispatch = nullptr;
    virtual_spaces()->reset(0);
  }

  // The pool: free_slots starters of m1, none taken.
  void pool(int free_slots) {
    machine->max_starters = free_slots;
    machine->runpolicy()->_max_starters = free_slots;
    machine->tasks_running.setReal(0);
    machine->steps_running.setReal(0);
    machine->get_runclass(cls)->tasks_running.setReal(0);
  }
  // A step of class batch needing `need` slots of m1 (one node of that many tasks) with a
  // hard limit of `limit` seconds (it is expected to take limit + 5). A running one holds its
  // slots on m1 until `end`, which adds them to the pool; an idle one placed on m1 (as a top
  // dog's or a consumer's step is) takes them only through its claims.
  cmStep* step(const char* id, int need, int limit, int state = Step::IDLE, long end = 0, bool placed = false) {
    cmStep* s = new cmStep();
    s->get_ref("test");
    s->set_id(id);
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(limit, limit);
    s->_class_rec = cls;
    s->set_state(state);
    s->max_cluster_tasks = most_tasks;
    Node* n = new Node();
    n->set_instances(1, 1);
    n->set_initiatorCount(need);
    s->addNode(n);
    BitVector* usable = new BitVector(hard->NumberOfBits);
    usable->set(machine->index);
    s->step_vector.insert(usable);
    if (state != Step::IDLE || placed) n->addMachine(machine, 1);
    if (state != Step::IDLE) {
      machine->max_starters += need;
      machine->runpolicy()->_max_starters = machine->max_starters;
      machine->tasks_running.increaseReal(need);
      machine->steps_running.increaseReal(1);
      machine->get_runclass(cls)->tasks_running.increaseReal(need);
      s->_expected_end_time = static_cast<int32_t>(end - 5);
      string key = s->id();
      EXPECT_EQ(c->global_steppath.enqueue(s, &key), 1);
    }
    steps.push_back(s);
    return s;
  }
  // The availability space, made as a pass makes it (the coordinator's lock held).
  ClusterAvailabilityVSpace* availability() {
    JobStartPreemptCollection::lock().p();
    ClusterAvailabilityVSpace* cas = hard->getClusterAvailabilityVSpace();
    JobStartPreemptCollection::lock().v();
    return cas;
  }
  // The top-dog search for the step, its lock held read-to-promote as the pass holds it.
  TopDog* topDogOf(cmStep* s) {
    s->stepLock().pr_promote();
    TopDog* td = hard->compute_top_dog_start_time(s);
    s->stepLock().v();
    return td;
  }
  // A top dog taken out of the model again, under its step's lock as in the pass.
  void removeTopDog(TopDog* td) {
    td->step->stepLock().pr_promote();
    hard->removeTopDogConsumer(td);
    td->step->stepLock().v();
  }
  int freeIn(int space) const { return machine->max_starters - machine->tasks_running.getVirtual(space); }

  std::unique_ptr<cmDispatch> c;
  ClassRec* cls = nullptr;
  std::unique_ptr<Hard> hard;
  cmMachine* machine = nullptr;
  std::vector<cmStep*> steps;
  std::vector<TopDog*> top_dogs;
  int most_tasks = 1000;
};

}  // namespace model_test
