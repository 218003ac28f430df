// The machine vector map of one step (Scheduler::do_create_vector_map) over 1,000 machines
// of two MCMs each (16 CPUs, cores of two), every machine evaluated on every build: the
// step without a resource-set request, and the same step asking that each task set of two
// CPUs stay within one MCM.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "tests/support/VtConfigSupport.h"
#include "cm/backfill/Hard.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/dispatch/cmDispatch.h"
#include "cm/model/AffinityTestMachine.h"
#include "cm/model/VirtualSpaces.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RunClassRec.h"
#include "model/Node.h"
#include "model/VtRunpolicy.h"
#include "log/Printer.h"

namespace {

// Builds a cluster of model objects by hand, outside the timed loop, then times repeated map
// builds for its single step with a Hard scheduler. The benchmark's argument decides whether the
// step carries the resource-set request, so the two runs differ in that alone. Each run makes its
// own Cluster, whose destructor takes the objects apart again in dependency order.
constexpr int kMachines = 1000;

// The class record belongs to cls; the step and each machine's RunClassRec only borrow it. The
// step and the machines are held by a reference tagged "bench", which the destructor gives back.
struct Cluster {
  std::unique_ptr<cmDispatch> c;
  std::unique_ptr<ClassRec> cls;
  std::vector<cmMachine*> machines;
  cmStep* step = nullptr;

  explicit Cluster(bool affinity) {
    vt_test::install_config("class batch {\n}\n");
    virtual_spaces()->reset(0);
    c = std::make_unique<cmDispatch>();
    cls.reset(ClassRec::create("batch"));
    for (int i = 0; i < kMachines; ++i) {
      char name[32];
      snprintf(name, sizeof name, "m%d", i);
      cmMachine* m = new cmMachine();
      m->get_ref("bench");
      m->set_name(string(name));
      VtRunpolicy* p = new VtRunpolicy();
      p->_max_starters = 8;
      p->_machine_mode = "general";
      m->set_runpolicy(p);
      m->max_starters = 8;
      RunClassRec* rc = new RunClassRec(cls.get());
      rc->max_count = 8;
      m->runclasspath.insert(rc, cls->name);
      if (!affinity_test::describe(m->affinity, affinity_test::twoMcms(16))) abort();
      machines.push_back(m);
    }
    step = new cmStep();
    step->get_ref("bench");
    step->set_id("h.1.0");
    step->stepVars().set_step_class("batch");
    step->_class_rec = cls.get();
    Node* node = new Node();
    // With the affinity request below, four initiators at two CPUs each come to 8 of a machine's
    // 16 CPUs.
    node->set_initiatorCount(4);
    step->addNode(node);
    if (affinity) {
      RSetReq& r = step->rsetReq();
      r._type = RSET_MCM_AFFINITY;
      r._cpus_per_task = 2;
      r.mcmReq()._mem_option = McmReq::MEM_OTHER;
      r.mcmReq()._adapter_option = McmReq::ADP_OTHER;
    }
  }
  ~Cluster() {
    // The borrowed record is unlinked before the step's reference goes.
    step->_class_rec = nullptr;
    step->rel_ref("bench");
    for (cmMachine* m : machines) {
      // Looked up before the removal, as the pointer is still needed for the delete; cls must
      // outlive this loop because its name is the key.
      RunClassRec* rc = static_cast<RunClassRec*>(m->runclasspath.find(cls->name));
      m->runclasspath.remove(cls->name);
      delete rc;
      m->rel_ref("bench");
    }
    cls.reset();
    c.reset();
    // The static pointer would otherwise outlive the dispatcher destroyed just above.
    cmDispatch::thedispatch = nullptr;
  }
};

void BM_VectorMap(benchmark::State& state) {
  const bool affinity = state.range(0) != 0;
  Printer::defPrinter()->set_log_file("/dev/null");
  Cluster cluster(affinity);
  Hard scheduler;
  for (auto _ : state) {
    cluster.step->recreate_step_vector = 1;   // every machine is evaluated
    scheduler.do_create_vector_map(cluster.step);
    benchmark::DoNotOptimize(cluster.step->machine_usable);
  }
  // Checks the last build's count, so a run that turned machines away reports an error.
  if (cluster.step->machine_usable != kMachines) state.SkipWithError("not every machine is usable");
  state.SetItemsProcessed(state.iterations() * kMachines);
}
BENCHMARK(BM_VectorMap)->ArgName("affinity")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
