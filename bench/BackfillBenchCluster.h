// The cluster the backfill benchmarks build: machines of a fixed number of starters on the
// server path, and running steps taken in as a schedd sends them again (one job each).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/DispatchTestSupport.h"
#include "cm/dispatch/cmDispatch.h"
#include "tests/support/VtConfigSupport.h"
#include "cm/model/cmJob.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/QueueTestSupport.h"
#include "cm/queues/RunClassRec.h"
#include "model/Node.h"
#include "model/StepVars.h"
#include "model/VtRunpolicy.h"

namespace bench_cluster {

// A central manager configured from config under the backfill scheduler, whose Hard is put in
// hard.
inline std::unique_ptr<cmDispatch> dispatch(const char* config, Hard*& hard) {
  Scheduler::installKind(SchedulerBase::BACKFILL, &Hard::make);
  vt_test::install_config(config);
  auto c = std::make_unique<cmDispatch>();
  configuration_lock().p();
  vt_test::configure_dispatch(c.get());
  configuration_lock().v();
  hard = dynamic_cast<Hard*>(c->dispatcher());
  return c;
}

// The schedd machine name, up and reachable on loopback.
inline cmMachine* schedd(const std::string& name) {
  cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name.c_str()));
  m->set_flag(cmMachine::SCHEDD_UP);
  m->max_jobs_scheduled = -1;
  m->set_address(string("127.0.0.1"));
  m->setOwnDaemonPort(VtMachine::SCHEDD, 1);
  return m;
}

// A machine named name with the given starters, each class in classes allowed as many, put
// on the server path.
inline cmMachine* machine(cmDispatch* c, const char* name, int starters, const std::vector<ClassRec*>& classes) {
  cmMachine* m = static_cast<cmMachine*>(Machine::get_machine(name));
  m->max_starters = starters;
  m->set_swap_space(1 << 20);
  m->set_disk(1 << 20);
  m->set_architecture(string("x86"));
  VtRunpolicy* p = new VtRunpolicy();
  p->_start_expr = "LoadAvg < 1000";
  p->_max_starters = starters;
  p->_machine_mode = "general";
  m->set_runpolicy(p);
  for (ClassRec* cls : classes) m->get_runclass(cls)->max_count = starters;
  c->serverpath.do_enqueue(m);
  m->set_flag(cmMachine::ON_SERVERPATH);
  return m;
}

// A running one-task step id.0 of class cls on machine m, of its own job id, taken in.
inline void running_step(cmDispatch* c, cmMachine* schedd, const std::string& sname, const std::string& id,
                         const std::string& owner, const char* cls, cmMachine* m) {
  cmJob* j = new cmJob();
  j->set_id(id.c_str());
  j->set_owner(owner.c_str());
  j->set_queueDate(1600000000);
  j->set_scheddHost(sname.c_str());
  cmStep* s = new cmStep();
  s->set_id((id + ".0").c_str());
  s->set_state(Step::RUNNING);
  s->stepVars().set_group("staff");
  s->stepVars().set_step_class(cls);
  s->stepVars().set_wallClock(4000, 4000);
  Node* node = new Node();
  node->set_initiatorCount(1);
  node->addMachine(m, 1);
  s->addNode(node);
  s->addMachine(m);
  j->addStep(s);
  vt_test::take_in(c, {j}, schedd);
}

}  // namespace bench_cluster
