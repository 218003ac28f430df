// The non-blocking pseudo-assignment: the machines of one fabric screened against the
// step's basic requirements, then against each node type, then handed out to the node
// types in order, each taking its minimum number of machines.
#include "commands/Vtq_cmd_analysis.h"
#include "config/Expression.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"

namespace {

// Screens the machines of one fabric in two passes and then assigns them, leaving an explanation
// for each refusal in the step's message buffers. The first pass stops at a machine's first failed
// basic test and marks the record through basic_failed; the second tests the survivors against
// each node type and sets bits in that node's candidates. The assignment consumes those bits, so
// the passes can't be reordered. Bits are addressed by the record's index, not by its position in
// the list passed in.
bool with_host_list() { return !vtqa.host_list.empty(); }
std::string kb(int64_t v, bool eq) { return (eq ? "= " : "") + std::to_string(v) + " KB"; }

// The first basic requirement the machine fails, as its line; empty when it meets them.
std::string basic_failure(VTQ_STEP* step, VTQ_MACH_INFO* rec, int f, const std::vector<REQUIRED_RES>* node_reqs,
                          const Expression* req, bool user_space, bool ip_mode, const int* sw) {
  const char* name = rec->machine->name().c_str();
  const std::string& cls = step->class_name;
  // The lines the blocking report shows for the same reasons.
  auto reason_line = [&](int reason) {
    // Only the reason is set here; ReasonLine gets the machine, step and fabric separately.
    VTQ_BLOCKING_REC v;
    v.reason = reason;
    return ReasonLine(rec, v, step, f);
  };
  const std::string state = vtq_startd_state(rec);
  // Busy rules a machine out only when preemption_value is 1; with other values a Busy machine
  // goes on to the remaining tests.
  if (state == "Down" || state == "Drain" || state == "Suspend" || state == "Flush" ||
      (state == "Busy" && vtqa.preemption_value == 1))
    return vtq_catalog_line(525, "%1$s : The state of the Vantrel_startd daemon on this machine is \"%2$s\".", name,
                            state.c_str()) + "\n";
  std::string text;
  // Here 1 means failure, while the tests below that compare with 0 fail on 0. Keep the two
  // conventions apart when adding a test.
  if (node_reqs && MachineNodeResRequirementCheck(rec, *node_reqs, text) == 1)
    return vtq_catalog_line(638, "%1$s : Machine does not meet the consumable resource requirement: %2$s\n", name, text.c_str());
  // The reservation tests write the complete line into text, so it is returned as it stands,
  // without a catalog lookup.
  if (MachinesReservationTest1(rec, step, text) == 0) return text;
  if (MachinesReservationTest2(rec, step, text) == 0) return text;
  if (MachinesReservationTest3(rec, step, text) == 0) return text;
  // Without a Step object the executable size counts as 0, so a machine with zero or more KB free
  // passes.
  const int64_t exec = step->step ? step->step->execSize() : 0;
  if (exec > rec->execute_free_kb)
    return vtq_catalog_line(590, "%1$s : The free disk space of Vantrel \"execute\" directory (%2$s) is less than the size of the executable of this job step (%3$s).\n",
                            name, kb(rec->execute_free_kb, true).c_str(), kb(exec, true).c_str());
  if (ImageSizeRequirementIsOK(rec, step) == 0)
    return vtq_catalog_line(601, "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n", name,
                            kb(step->image_size, false).c_str());
  // Configured is tested before available, so a class the machine lacks is reported as
  // unsupported, not as having no free initiator. A machine with 2 configured and 0 available gets
  // the second line.
  if (ConfiguredInitiatorsCount(cls, rec) == 0)
    return vtq_catalog_line(277, "%1$s : class = %2$s is not supported by this machine.", name, log_escaped(cls).c_str()) + "\n";
  if (AvailableInitiatorsCount(cls, rec) == 0)
    return vtq_catalog_line(518, "%1$s : No initiator of class \"%2$s\" is currently available on this machine.", name, log_escaped(cls).c_str()) + "\n";
  // The limit is inclusive: 63 running steps pass and 64 are refused, provided both flags are set.
  if (vtqa.enforce_consumables && rec->step_limit_applies && rec->running_steps >= 64)
    return reason_line(VTQ_REASON_STEP_LIMIT);
  VtRunpolicy* p = rec->machine->runpolicy();
  // A machine without a run policy gets the mode "unknown", which matches neither mode test below,
  // so it passes both. The node type pass later skips such a machine without a message.
  const std::string mode = p ? p->_machine_mode.c_str() : "unknown";
  if (step->interactive && mode == "batch")
    return vtq_catalog_line(279, "%1$s : Job step is not batch. However, machine_mode of machine is batch.", name) + "\n";
  if (!step->interactive && mode == "interactive")
    return vtq_catalog_line(278, "%1$s : Job step is batch. However, machine_mode of machine is interactive.", name) + "\n";
  if (req && vtq_eval_requirements(req, rec) == 0)
    return vtq_catalog_line(390, "%1$s : The requirements expression of the job step evaluates to FALSE.\n", name);
  if (vtq_eval_start(step, rec) == 0)
    return vtq_catalog_line(391, "%1$s : The START expression of this machine evaluates to FALSE.", name) + "\n";
  if (vtqa.scheduler_is_backfill && EvalStartClassExpr(cls, rec) == 0)
    return reason_line(VTQ_REASON_START_CLASS);
  if (NetworkTypeNamesOK(rec, step) == 0)
    return vtq_catalog_line(603, "%1$s : This machine does not support one of the adapter specifications requested by this job step.\n", name);
  const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
  // Both flags come from sw and are false when it is null, so steps without switch needs skip this
  // test. It also means sw is non-null in the IP test that follows.
  if ((user_space || ip_mode) && MachineIsConnectedToFabric(rec, f) != 1)
    return vtq_catalog_line(738, "%1$s : This machine is not connected to the switch using switch fabric number %2$llu.\n", name, nid);
  if (ip_mode && MachineCanMeetNonUserSpaceSwitchRequirement(rec, sw, f) == 0)
    return reason_line(VTQ_REASON_IP_SWITCH);
  if ((step->node_usage == 2 || step->node_usage == 3) && MachineHasActiveStepsAfterPreemption(cls, rec) == 1)
    return reason_line(VTQ_REASON_NOT_ALONE);
  if (MachineHasNotSharedRunningTask(cls, rec) == 1)
    return reason_line(VTQ_REASON_NOT_SHARED_RUNNING);
  return std::string();
}

}  // namespace

// Returns -1 when the step is null or its buffers have no slot for the fabric, 0 when there are no
// machines or a node type can't get its minimum, and 1 otherwise. Set_VTQDS_MessageBuffers must
// have sized the buffers for a non-blocking step first, or the slot check fails.
int PseudoAssignNonBlockingStep(VTQ_STEP* step, int f, const std::vector<REQUIRED_RES>* node_reqs,
                                const std::vector<REQUIRED_RES>* task_reqs, const std::vector<VTQ_MACH_INFO*>* machines,
                                const int* sw) {
  if (!step) return -1;
  // A negative fabric number uses slot 0 for messages, while f itself is still handed on unchanged
  // to the tests.
  const size_t fi = f < 0 ? 0 : static_cast<size_t>(f);
  if (fi >= step->fabric_messages.size() || fi >= step->basic_messages.size() ||
      fi >= step->summary_messages.size() || fi >= step->spare_nonblocking_messages.size())
    return -1;
  if (!machines || machines->empty()) {
    const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
    step->fabric_messages[fi].push_back(
        with_host_list()
            ? vtq_catalog_line(737, "The number of machines in the specified host list connected to switch fabric number %1$llu is zero.\n", nid)
            : vtq_catalog_line(731, "The number of machines connected to switch fabric number %1$llu is zero.\n", nid));
    return 0;
  }
  const bool user_space = sw && sw[6] > 0;
  const bool ip_mode = sw && sw[7] == 1;
  // Rounds up to a multiple of 32 and always leaves spare room: 40 machines give 64 bits, and
  // exactly 32 also give 64.
  const size_t bits = (machines->size() / 32 + 1) * 32;
  // Earlier candidates are wiped here, so bits from a previous fabric can't leak into this one.
  for (VTQ_NODE* node : step->nodes)
    if (node) node->candidates.assign(bits, false);

  // The expression is built once and reused for the whole list; a null result simply skips the
  // requirements test.
  ExprPtr req(CreateStepRequirementExpr(step));
  for (VTQ_MACH_INFO* rec : *machines) {
    if (!rec) continue;
    // Cleared before the test because the record outlives this call and may still carry the mark
    // of an earlier run.
    rec->basic_failed = 0;
    if (!rec->machine) continue;
    std::string line = basic_failure(step, rec, f, node_reqs, req.get(), user_space, ip_mode, sw);
    if (line.empty()) continue;
    step->basic_messages[fi].push_back(line);
    rec->basic_failed = 1;
  }

  const std::string& cls = step->class_name;
  const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
  for (VTQ_MACH_INFO* rec : *machines) {
    if (!rec || !rec->machine || rec->basic_failed || !rec->machine->runpolicy()) continue;
    const char* name = rec->machine->name().c_str();
    const int max_starters = rec->machine->runpolicy()->_max_starters;
    // These counts depend only on class and machine, so they are taken once, outside the node type
    // loop.
    const int cfg = ConfiguredInitiatorsCount(cls, rec), avl = AvailableInitiatorsCount(cls, rec);
    for (size_t j = 0; j < step->nodes.size(); ++j) {
      VTQ_NODE* node = step->nodes[j];
      if (!node || fi >= node->node_reject_messages.size()) continue;
      std::vector<std::string>& rejects = node->node_reject_messages[fi];
      // Node types without a Node object are treated as needing one initiator.
      const int need = node->node ? node->node->initiatorCount(0) : 1;
      const int jj = static_cast<int>(j);
      // From here on each node type is judged separately: a continue rejects the machine for this
      // type only, with the first failing test giving the line. With need 4, configured 6 and
      // available 3, the machine passes the first two tests and gets message 524.
      if (max_starters < need) {
        rejects.push_back(vtq_catalog_line(522, "%1$s : Machine max_starters = %2$d. Node Type %3$d needs %4$d initiator(s) to support %5$d task(s).",
                                           name, max_starters, jj, need, need) + "\n");
        continue;
      }
      if (cfg < need) {
        rejects.push_back(vtq_catalog_line(523, "%1$s : Machine has %2$d configured initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d initiator(s) of this class.",
                                           name, cfg, log_escaped(cls).c_str(), jj, need) + "\n");
        continue;
      }
      if (avl < need) {
        rejects.push_back(vtq_catalog_line(524, "%1$s : Machine has %2$d available initiator(s) of class \"%3$s\". Node Type %4$d needs %5$d initiator(s) of this class.",
                                           name, avl, log_escaped(cls).c_str(), jj, need) + "\n");
        continue;
      }
      if (user_space) {
        // A negative window count is treated as 0, as is a negative memory count below.
        if (std::max(TaskCountUserSpaceWindows(rec, sw, f), 0) < need) {
          rejects.push_back(vtq_catalog_line(740, "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$llu for Node type %3$d. Insufficient adapter windows.\n",
                                             name, nid, jj));
          continue;
        }
        const bool rcxt = vtqa.use_rcxt_blocks_for_adapter_memory;
        // The flag picks both the way memory is counted and the matching message, so the two
        // choices must stay in step.
        const int m = rcxt ? TaskCountUserSpaceMemory(rec, sw, step, f) : TaskCountUserSpaceMemoryPreSorvane(rec, sw, step, f);
        if (std::max(m, 0) < need) {
          rejects.push_back(rcxt ? vtq_catalog_line(746, "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$llu for Node type %3$d. Insufficient adapter rCxt blocks.\n", name, nid, jj)
                                 : vtq_catalog_line(741, "%1$s : Can not meet the user space switch adapter requirement(s) using fabric number %2$llu for Node type %3$d. Insufficient adapter memory.\n", name, nid, jj));
          continue;
        }
      }
      // This check receives the reject list itself, so nothing is added here when it returns 0.
      if (task_reqs && MachineResRequirementCheck(step, node, rec, *task_reqs, rejects) == 0) continue;
      if (rec->index >= 0 && static_cast<size_t>(rec->index) < node->candidates.size()) node->candidates[rec->index] = true;
    }
  }

  // With no node types there is nothing to hand out, and the basic screening lines are the whole
  // result.
  if (step->nodes.empty()) return 1;
  auto machine_at = [&](size_t index) -> VTQ_MACH_INFO* {
    for (VTQ_MACH_INFO* rec : *machines)
      if (rec && rec->index == static_cast<int>(index)) return rec;
    return nullptr;
  };
  // Machines that meet a node type but are handed to none are named too.
  std::vector<bool> met(bits, false), taken(bits, false);
  // This snapshot has to be taken before the hand-out, because remove_assigned_machines clears
  // bits in the later node types.
  for (VTQ_NODE* node : step->nodes)
    if (node)
      for (size_t i = 0; i < bits; ++i) met[i] = met[i] || node->candidates[i];
  // Exits from the hand-out loop go through here, so spare machines are listed on failure as well
  // as on success. If types 0 and 1 accept {0,1,2} and {1,2,3} with minimums 2 and 1, type 0 takes
  // 0 and 1, type 1 takes 2, and 3 is spare.
  auto finish = [&](int result) {
    for (size_t i = 0; i < bits; ++i) {
      VTQ_MACH_INFO* rec = met[i] && !taken[i] ? machine_at(i) : nullptr;
      if (rec && rec->machine) step->spare_nonblocking_messages[fi].push_back(std::string(rec->machine->name().c_str()) + "\n");
    }
    return result;
  };
  int assigned_total = 0;
  std::vector<std::string>& summary = step->summary_messages[fi];
  for (size_t j = 0; j < step->nodes.size(); ++j) {
    VTQ_NODE* node = step->nodes[j];
    if (!node) continue;
    // Counts what earlier node types have left over, not all the machines that met this type.
    const int avail = count_available_machine(node);
    const int min = node->node_min;
    const int jj = static_cast<int>(j);
    // The first node type that falls short ends the run, and later ones are not examined. The
    // wording depends on whether any machine has been handed out yet.
    if (avail < min) {
      summary.push_back(assigned_total == 0
                            ? vtq_catalog_line(528, "The machine(s) available for assignment can not meet the requirements of Node Type %1$d.\n", jj)
                            : vtq_catalog_line(527, "The unassigned machine(s) can not meet the requirements of Node Type %1$d.\n", jj));
      summary.push_back(vtq_catalog_line(414, "Minimum machine instance(s) required: %1$d; Number of machine(s) meeting requirements: %2$d.\n", min, avail));
      return finish(0);
    }
    int count = 0;
    // Machines are taken in ascending index order. remove_assigned_machines walks the same bits in
    // the same order with the same minimum, and that is how it finds the machines picked here;
    // change both together.
    for (size_t i = 0; i < node->candidates.size(); ++i) {
      if (!node->candidates[i]) continue;
      VTQ_MACH_INFO* rec = machine_at(i);
      const char* name = rec && rec->machine ? rec->machine->name().c_str() : "";
      if (fi < node->node_assigned_messages.size()) node->node_assigned_messages[fi].push_back(std::string(name) + "\n");
      taken[i] = true;
      ++assigned_total;
      if (++count >= min) break;
    }
    if (j + 1 == step->nodes.size()) return finish(1);
    // Withdraws the picks from the later node types, so that no machine is handed out twice.
    for (size_t k = j + 1; k < step->nodes.size(); ++k)
      if (step->nodes[k]) remove_assigned_machines(node, step->nodes[k], min);
  }
  // Reached when the last node entry is null, since the loop then skips its own exit.
  return finish(1);
}
