// Fixture of the trial and victim-ordering tests: the tracker's fixture under the backfill
// scheduler, with steps of users and groups of these tests' own. The user and group records
// outlive the model, so a step an earlier test left in a user's queue is never met, and
// every step leaves its class queues at the end.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/preempt/TrackerTestSupport.h"

namespace order_test {

class OrderFixture : public tracker_test::TrackerFixture {
 protected:
  std::unique_ptr<cmModel> make() override {
    auto m = std::make_unique<cmDispatch>();
    m->scheduler = new Hard();
    return m;
  }
  void SetUp() override {
    TrackerFixture::SetUp();
    saved_schedd_limit = schedd->max_jobs_scheduled;
    schedd->max_jobs_scheduled = -1;
    classRec("batch")->numInitAvail.setReal(64);
  }
  void TearDown() override {
    schedd->max_jobs_scheduled = saved_schedd_limit;
    std::vector<cmStep*> steps;
    BTreeManager<cmStep, string>::path_t path(0, 5);
    for (void* o = c->global_steppath.bt_path().locate_first(path); o; o = c->global_steppath.bt_path().locate_next(path))
      steps.push_back(static_cast<cmStep*>(o));
    for (cmStep* s : steps) {
      if (s->_user_class_rec) s->_user_class_rec->queued.remove(s);
      if (s->_group_class_rec) s->_group_class_rec->queued.remove(s);
    }
    TrackerFixture::TearDown();
  }
  Hard* hard() { return static_cast<Hard*>(c->scheduler); }

  // An idle step of sched1 of the given owner and group, one node per spec (instances: the
  // spec's, at least one per machine listed), placed on its machines.
  cmStep* step(const std::string& id, const std::vector<tracker_test::NodeSpec>& nodes, const char* owner = "trialuser",
               const char* group = "trialgroup") {
    cmJob* j = new cmJob();
    j->set_id(id.c_str());
    j->set_owner(owner);
    j->set_queueDate(1700000000);
    j->set_scheddHost("sched1");
    cmStep* s = new cmStep();
    s->set_id((id + ".0").c_str());
    s->set_state(Step::IDLE);
    s->stepVars().set_group(group);
    s->stepVars().set_step_class("batch");
    s->stepVars().set_wallClock(600, 600);
    for (const tracker_test::NodeSpec& n : nodes) {
      Node* node = new Node();
      node->set_initiatorCount(n.initiators);
      const int instances = std::max<int>(n.instances, static_cast<int>(n.machines.size()));
      node->set_instances(instances, instances);
      s->addNode(node);
    }
    j->addStep(s);
    EXPECT_EQ(vt_test::take_in(c.get(), {j}, schedd), 1);
    string key((id + ".0").c_str());
    cmStep* got = c->global_steppath.find_r(&key);
    if (!got) return nullptr;
    got->rel_ref();
    ContextList<Node>::cursor_t nc = nullptr;
    for (const tracker_test::NodeSpec& n : nodes) {
      Node* node = got->nodes().list().next(nc);
      for (const auto& [name, instances] : n.machines) node->addMachine(machine(name), instances);
    }
    return got;
  }

  int32_t saved_schedd_limit = 0;
};

}  // namespace order_test
