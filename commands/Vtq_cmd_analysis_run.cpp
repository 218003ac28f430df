// The analysis of one step: the host-list checks in a fixed order, then the
// pseudo-assignment on each switch fabric, then the report under the step's banner.
#include "commands/Vtq_cmd_analysis.h"

#include <algorithm>

namespace {

// The checks of the whole host list, in order, up to the first that prints a reason;
// true when one did.
bool host_list_checks(VTQ_STEP* step) {
  bool failed = false;
  // Each check runs only while none has failed.
  auto run = [&failed](auto check) {
    if (!failed) failed = check() == 1;
  };
  // A step bound to an active reservation passes: the check decides without a line.
  if (BasicReservationCheck(step) == 1 && vtqa.banner_printed) return true;
  run([&] { return BasicReservationCheck2(step); });
  run([&] { return MachineAvailabilityCheck(step); });
  run([&] { return ClassGroupUserCheck(step); });
  run([&] { return StartClassCheck(step); });
  run([&] { return MaxTotalTasksChecks(step); });
  run([&] { return CheckMachineForZORMLimit(step); });
  run([&] { return StartExprCheck(step); });
  run([&] { return SerialStepRequirementCheck(step); });
  run([&] { return ExecDirectoryCheck(step); });
  run([&] { return ImageSizeCheck(step); });
  const std::vector<REQUIRED_RES> node_reqs = CreateNodeConsResRequirements(step);
  std::vector<REQUIRED_RES> floating, machine;
  CreateTaskConsResRequirements(step, node_reqs, floating, machine);
  const int n = MinRequiredInitiators(step);
  run([&] { return GlobalNodeResRequirementCheck(step, node_reqs); });
  run([&] { return BasicMachineResRequirementCheck(step, machine, n); });
  run([&] { return FloatingResRequirementCheck(step, floating, n); });
  run([&] { return AdapterRequirementCheck1(step); });
  run([&] { return AdapterRequirementCheck2(step); });
  run([&] { return AdapterRequirementCheck3(step); });
  return failed;
}

}  // namespace

int vtq_analyse_step(VTQ_STEP* step) {
  // A host list that names no machine of the query is the caller's to refuse.
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  vtqa.banner_printed = false;
  Set_VTQDS_MessageBuffers(step);
  const bool failed = host_list_checks(step);

  const bool blocking = vtq_step_is_blocking(step);
  if (blocking && CreateBlockingRecords(step) != 0) return -1;
  const std::vector<REQUIRED_RES> node_reqs = CreateNodeConsResRequirements(step);
  std::vector<REQUIRED_RES> floating, task_reqs;
  CreateTaskConsResRequirements(step, node_reqs, floating, task_reqs);
  REQ_SW_ADAPTER_INFO info;
  REQ_SW_ADAPTER sw;
  ComputeSwitchRequirements(step, info);
  ComputeNonStripedAdapterRequirements(info, sw);
  const bool networked = StepHasSwitchRequirement(step) || StepHasMultilinkRequirement(step);

  // Every fabric is offered the whole host list (renumbered from 0), so that a machine
  // that is not connected to a fabric is named with that reason; a step without switch
  // or multilink requirements, or a cluster without fabrics, has one list.
  std::vector<VTQ_MACH_INFO> whole;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    whole.push_back(*rec);
    whole.back().index = static_cast<int>(whole.size()) - 1;
  }
  const int fabric_count = networked && vtqa.cluster_swf_count > 0 ? vtqa.cluster_swf_count : 1;
  int result = -1;
  for (int f = 0; f < fabric_count; ++f) {
    std::vector<VTQ_MACH_INFO*> machines;
    for (VTQ_MACH_INFO& rec : whole) machines.push_back(&rec);
    const int* swp = networked ? sw : nullptr;
    const int rc = blocking ? PseudoAssignBlockingStep(step, f, &node_reqs, &task_reqs, &machines, swp)
                            : PseudoAssignNonBlockingStep(step, f, &node_reqs, &task_reqs, &machines, swp);
    result = std::max(result, rc);
  }
  if (failed) result = 0;
  if (blocking)
    Print_VTQDS_BlockingReport(step, result == 1);
  else
    Print_VTQDS_NonBlockingReport(step, result == 1);
  return result;
}
