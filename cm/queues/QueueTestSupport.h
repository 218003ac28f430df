// Test support of the model's layer: the model configured as the daemon configures it, and
// the user, group and class records kept reachable. Those records live as long as the
// process, but the process-wide lists are torn down at exit without them; a test that ends
// its model keeps them reachable from here, so that leak checks see them as live.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "core/VtStream.h"
#include "cm/model/SchedulerBase.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmStep.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmParams.h"
#include "cm/queues/ClassRec.h"

namespace vt_test {

// The scheduler object as the model sees it: a kind and the base operations.
class ModelScheduler : public SchedulerBase {
 public:
  explicit ModelScheduler(int32_t kind) : SchedulerBase(kind) {}
};

// What the daemon's configuration sets of the model (the caller holds the configuration
// lock): the maximum cycle delay, a scheduler object of the configured kind unless one is
// installed, the settings of the queues and the machines.
inline void configure_model(cmModel* c) {
  VtCluster* cluster = VtConfig::this_cluster;
  if (!cluster) return;
  bool replaced = false;
  const int32_t min_cycle_delay = cmParams::minCycleDelay(cluster->min_cycle_delay(), &replaced);
  c->setConfiguredMaxCycleDelay(cluster->max_cycle_delay());
  if (!c->scheduler) {
    const int type = cluster->scheduler_type();
    c->external_scheduler = type == VtCluster::API ? 1 : 0;
    c->scheduler = new ModelScheduler(SchedulerBase::kindOf(type));
  }
  c->readQueueSettings(cluster, min_cycle_delay);
  c->initMachines(cluster);
}

inline void keep_records(cmModel* c) {
  static std::vector<void*>* keep = new std::vector<void*>();
  c->classpath.scan([](ClassRec* r, void* v, void*) { static_cast<std::vector<void*>*>(v)->push_back(r); }, keep,
                    nullptr);
  BT_Path::path_t path(0, 5);
  for (void* r = cmModel::userpath.locate_first(path); r; r = cmModel::userpath.locate_next(path)) keep->push_back(r);
  for (void* r = cmModel::grouppath.locate_first(path); r; r = cmModel::grouppath.locate_next(path)) keep->push_back(r);
}

// The class index holds its records without references: a test whose machines made them
// frees them with the index.
inline void free_class_records(cmModel* c) {
  std::vector<ClassRec*> recs;
  BTreeManager<ClassRec, char>::path_t path(0, 5);
  for (void* o = c->classpath.bt_path().locate_first(path); o; o = c->classpath.bt_path().locate_next(path))
    recs.push_back(static_cast<ClassRec*>(o));
  for (ClassRec* r : recs) {
    c->classpath.do_dequeue(r->name);
    delete r;
  }
}

// Routes the jobs as one transaction record from peer (the jobs' records go with it), reads
// them back with receive_steps as a listener does and takes them in under "Update Queues";
// the result of receive_steps.
inline int take_in(cmModel* c, const std::vector<cmJob*>& jobs, Machine* peer, int code = 7) {
  VtStream out;
  for (cmJob* j : jobs) EXPECT_TRUE(out.route(*j));
  ElementEnd end;
  EXPECT_TRUE(out.route(end));
  EXPECT_TRUE(out.endofrecord(1));
  for (cmJob* j : jobs) Context::discard(j);
  VtStream in(out.buffer().data(), out.buffer().size());
  EXPECT_TRUE(in.skiprecord());
  Vector<cmJob*> got(0, 5);
  const int r = c->receive_steps(in, &got, code, peer);
  c->update_queues_lock.p();
  c->process_received_steps(&got);
  c->update_queues_lock.v();
  for (int i = 0; i < got.size(); ++i) got[i]->rel_ref("test");
  return r;
}

// Ends every job of the model before it goes: each step not ended yet Removed (the last first, so that no
// step waits on one already removed), giving its machines back as a step that ends does,
// then the job's steps terminated, all under "Update Queues". The user and class records
// outlive the model, and a later test must not meet these steps in their queues.
inline void end_all_jobs(cmModel* c) {
  std::vector<cmJob*> jobs;
  {
    BTreeManager<cmJob, string>::path_t path(0, 5);
    auto& index = c->jobpath.bt_path();
    for (void* o = index.locate_first(path); o; o = index.locate_next(path)) {
      static_cast<cmJob*>(o)->get_ref("test");
      jobs.push_back(static_cast<cmJob*>(o));
    }
  }
  c->update_queues_lock.p();
  for (cmJob* j : jobs) {
    std::vector<cmStep*> steps;
    JobStepList::cursor_t cur = nullptr;
    for (Step* st = j->getFirstStep(cur); st; st = j->getNextStep(cur))
      steps.insert(steps.begin(), static_cast<cmStep*>(st));
    for (cmStep* s : steps) {
      s->writeLock("test", __LINE__);
      const int st = s->state();
      const bool ended = st == Step::REMOVED || st == Step::COMPLETED || st == Step::CANCELED || st == Step::NOT_RUN;
      if (!ended) {
        c->dequeue_step(s);
        cmModel::make_state(s, Step::REMOVED);
        c->enqueue_step(s);
      }
      // Out of the wall clock queues, whose timer would read it once it is gone.
      c->wallclock_hard_queue.dequeue(s);
      c->wallclock_soft_queue.dequeue(s);
      s->unlock("test", __LINE__);
    }
    c->terminate_job_steps(j, "test");
  }
  c->update_queues_lock.v();
  for (cmJob* j : jobs) j->rel_ref("test");
}

}  // namespace vt_test
