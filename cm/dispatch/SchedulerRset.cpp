// Scheduler::check_rset_usage: the CPU affinity test that the free-slot count, the
// resource check and the vector map share, on the machine's resource-set check.
#include <climits>
#include <vector>

#include "cm/dispatch/MachineAllocation.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/RSetReq.h"
#include "model/RSetUsage.h"

bool Scheduler::rsetCheckApplies(const cmStep* step, const cmMachine* machine) {
  const RSetReq& req = step->rsetReq();
  return !(machine->get_rset_support_type() == RSET_NONE && req.type() == RSET_NONE && req.taskAffinity() == 0);
}

int Scheduler::check_rset_usage(cmStep* step, Node* node, Machine_Allocation* alloc,
                                VtAdapter::_can_service_when when, int& slots) {
  dprintfx(D_SCHED_TRACE, "check_rset_usage: Entered\n");
  const RSetReq& req = step->rsetReq();
  if (!req.requested() || !alloc || !alloc->machine) {
    slots = INT_MAX;
    dprintfx(D_SCHED_TRACE, "check_rset_usage: Exiting(%d)\n", __LINE__);
    return 0;
  }
  // The central manager's step keeps no fixed tasks-per-node count apart from its nodes:
  // the node's initiators are both the task sets needed and those wanted.
  const int32_t instances = node->initiatorCount(0);
  const int32_t total = instances;
  SimpleVector<RSetUsage*> usages(0, 5);
  int32_t count_met = 0, relaxed = 0;
  int result = alloc->machine->checkRSetUsage(req, instances, total, usages, when, count_met, relaxed);
  slots = count_met;
  if (when == VtAdapter::NOW && usages.size() > 0) {
    std::vector<CpuUsage*> cpus;
    for (int i = 0; i < usages.size(); ++i) cpus.push_back(usages[i]->cpuUsage());
    alloc->addUsages(cpus.data(), cpus.data() + cpus.size(), result, relaxed);
    const McmReq& mcm = req.mcmReq();
    if ((mcm._mem_option == McmReq::MEM_PREF || mcm._adapter_option == McmReq::ADP_PREF) && relaxed < -1)
      dprintfx(D_AFFINITY, "AFNT:#Scheduler# check_rset_usages pref_level %d \n", relaxed);
  }
  // The allocation holds references of its own; the test's wrappers go.
  deleteRSetUsages(usages);
  dprintfx(D_AFFINITY, "AFNT:#Scheduler# check_rset_usages %s rc_rset_ins %d rc_reason = %d\n",
           instances <= slots ? "PASSES" : "FAILS", slots, result);
  dprintfx(D_SCHED_TRACE, "check_rset_usage: Exiting(%d)\n", __LINE__);
  return result;
}
