// The blocking pseudo-assignment: every machine judged once for the step
// (CreateBlockingRecords), then the step's tasks placed block by block on the machines of
// one switch fabric, with a line for every machine.
#include <cstdlib>

#include "commands/Vtq_cmd_analysis.h"
#include "config/Expression.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "model/VtMachine.h"

namespace {

// Judges whether a blocking job step could start now and collects the text that explains the
// answer. CreateBlockingRecords runs first: it gives each machine one verdict for the step and
// shares it with the host-list and per-fabric entries. PseudoAssignBlockingStep then copies those
// verdicts for one switch fabric, lowers the task counts by adapters and consumable resources,
// deals out whole blocks and looks for room for the remainder. ReasonLine turns a verdict into a
// message for a machine that takes no task. Nothing is printed here; the lines go into the step's
// message lists, indexed by fabric.
bool with_host_list() { return !vtqa.host_list.empty(); }

// The leading "= " is part of the text because message 590 puts the value straight between
// parentheses, as in (= 2048 KB).
std::string kb(int64_t v) { return "= " + std::to_string(v) + " KB"; }

// A machine without a run policy gives "unknown", which equals neither "batch" nor "interactive",
// so the mode tests in CreateBlockingRecords do not reject it.
std::string machine_mode(const VTQ_MACH_INFO* rec) {
  VtRunpolicy* p = rec->machine ? rec->machine->runpolicy() : nullptr;
  return p ? std::string(p->_machine_mode.c_str()) : std::string("unknown");
}

}  // namespace

// Maps the blocking text to a number: 0 for no blocking, -1 for UNLIMITED, otherwise the block
// size read by atoi. "4" gives 4, while text that does not begin with a number gives 0, which
// PseudoAssignBlockingStep answers with -1.
int vtq_step_blocking(const VTQ_STEP* step) {
  if (!step) return 0;
  if (step->blocking.empty() || step->blocking == "UNSPECIFIED") return 0;
  if (step->blocking == "UNLIMITED") return -1;
  return atoi(step->blocking.c_str());
}

// Tests the text and not the number, so UNLIMITED counts as blocking although vtq_step_blocking
// gives it a negative value. MinRequiredInitiators uses this to choose how it counts.
bool vtq_step_is_blocking(const VTQ_STEP* step) {
  return step && !step->blocking.empty() && step->blocking != "UNSPECIFIED";
}

// The reason code picks the text, v supplies the class name, and fabric matters just for the
// switch requirement message. Each catalog line built here ends in a newline, which some cases add
// outside the catalog text; a new case has to keep that up.
std::string ReasonLine(const VTQ_MACH_INFO* rec, const VTQ_BLOCKING_REC& v, const VTQ_STEP* step, int fabric) {
  const char* name = rec && rec->machine ? rec->machine->name().c_str() : "";
  auto state = [&](const char* s) {
    return vtq_catalog_line(386, "%1$s : The state of Vantrel_startd daemon is \"%2$s\".\n", name, s);
  };
  // The verdict holds a reason code but no reservation text, so the matching test is run again to
  // obtain it. If the test does not return 0 this time, a general line is used: the waiting
  // reservation text for test 3, the active reservation text for tests 1 and 2.
  auto reservation = [&](int test) {
    std::string why;
    int rc = test == 1 ? MachinesReservationTest1(rec, step, why)
             : test == 2 ? MachinesReservationTest2(rec, step, why) : MachinesReservationTest3(rec, step, why);
    if (rc == 0) return why;
    return test == 3 ? vtq_catalog_line(644, "%1$s : Machine has a waiting reservation that is not compatible with this job step.\n", name)
                     : vtq_catalog_line(643, "%1$s : Machine has an active reservation that is not compatible with this job step.\n", name);
  };
  switch (v.reason) {
    case VTQ_REASON_DOWN: return state("Down");
    case VTQ_REASON_DRAIN: return state("Drain");
    case VTQ_REASON_BUSY: return state("Busy");
    case VTQ_REASON_SUSPEND: return state("Suspend");
    case VTQ_REASON_FLUSH: return state("Flush");
    case VTQ_REASON_WINDOWS:
      return vtq_catalog_line(388, "%1$s : The number of available user space adapter windows is insufficient.\n", name);
    case VTQ_REASON_RESOURCES:
      return vtq_catalog_line(389, "%1$s : The amount of available consumable resources is insufficient.\n", name);
    case VTQ_REASON_REQUIREMENTS:
      return vtq_catalog_line(390, "%1$s : The requirements expression of the job step evaluates to FALSE.\n", name);
    case VTQ_REASON_START:
      return vtq_catalog_line(391, "%1$s : The START expression of this machine evaluates to FALSE.", name) + "\n";
    case VTQ_REASON_BATCH_ON_INTERACTIVE:
      return vtq_catalog_line(392, "%1$s : Machine is configured to run only interactive jobs and can not run a batch job step.\n", name);
    case VTQ_REASON_INTERACTIVE_ON_BATCH:
      return vtq_catalog_line(393, "%1$s : Machine is configured to run only batch jobs and can not run a non-batch job step.\n", name);
    case VTQ_REASON_STEP_LIMIT:
      return vtq_catalog_line(454, "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are enforced has been exceeded.", name, 64) + "\n";
    case VTQ_REASON_START_CLASS:
      return vtq_catalog_line(519, "%1$s : The START_CLASS[%2$s] expression evaluates to FALSE on this machine.", name,
                              step ? log_escaped(step->class_name).c_str() : "") + "\n";
    case VTQ_REASON_NOT_SHARED_RUNNING:
      return vtq_catalog_line(521, "%1$s : A job step with the specification \"node_usage = not_shared\" is running on this machine.", name) + "\n";
    case VTQ_REASON_NOT_CONNECTED:
      return vtq_catalog_line(563, "%1$s : Machine has no adapter connected to the switch. Job step has switch adapter requirements.\n", name);
    case VTQ_REASON_EXEC_SPACE:
      return vtq_catalog_line(590, "%1$s : The free disk space of Vantrel \"execute\" directory (%2$s) is less than the size of the executable of this job step (%3$s).\n",
                              name, kb(rec ? rec->execute_free_kb : 0).c_str(),
                              kb(step && step->step ? step->step->execSize() : 0).c_str());
    case VTQ_REASON_IMAGE_SIZE:
      return vtq_catalog_line(601, "%1$s : This machine can not meet the \"image_size\" requirement (%2$s) of this job step.\n", name,
                              (std::to_string(step ? step->image_size : 0) + " KB").c_str());
    case VTQ_REASON_NETWORK_TYPE:
      return vtq_catalog_line(607, "%1$s : This machine can not meet one or more adapter requirement(s) of this job step.\n", name);
    // The parameter is the internal fabric index; Real_NID turns it into the number that the
    // message shows, so the two must not be swapped.
    case VTQ_REASON_IP_SWITCH:
      return vtq_catalog_line(739, "%1$s : This machine can not meet the switch adapter requirement(s) of job step using switch fabric number %2$llu.\n",
                              name, static_cast<unsigned long long>(Real_NID(fabric)));
    case VTQ_REASON_NOT_ALONE:
      return vtq_catalog_line(610, "%1$s : This job step has the specification \"node_usage = not_shared\". However, there is another job step running on this machine.\n", name);
    case VTQ_REASON_ADAPTER_MEMORY:
      return vtq_catalog_line(613, "%1$s : The amount of available user space adapter memory is insufficient.\n", name);
    case VTQ_REASON_RES1: return reservation(1);
    case VTQ_REASON_RES2: return reservation(2);
    case VTQ_REASON_RES3: return reservation(3);
    case VTQ_REASON_RCXT:
      return vtq_catalog_line(692, "%1$s : The number of available user space adapter rCxt blocks is insufficient.\n", name);
    // VTQ_REASON_CLASS ends up here, as does a code without a case of its own. A new reason code
    // therefore needs its own case, or it is reported as a lack of initiators.
    default:
      return vtq_catalog_line(387, "%1$s : No initiator of job class \"%2$s\" is available.\n", name, log_escaped(v.class_name).c_str());
  }
}

// The first test that fails supplies the reason, so the order of the chain decides what the user
// reads: a machine that is Down and also short of disk space is reported as Down. Returns 0 when
// the verdicts are in place, and -1 without a step or class name or when a host-list entry cannot
// be matched.
int CreateBlockingRecords(VTQ_STEP* step) {
  if (!step || step->class_name.empty()) return -1;
  for (auto& rec : vtqa.cluster_all_machines) rec->blocking_rec.reset();
  // Parsed once and used for all machines. If the text does not parse, req is null and the
  // requirements test is skipped.
  ExprPtr req(CreateStepRequirementExpr(step));
  for (auto& recp : vtqa.cluster_all_machines) {
    VTQ_MACH_INFO* rec = recp.get();
    // Held by shared_ptr because the host-list and fabric entries are pointed at the same object
    // further down.
    auto b = std::make_shared<VTQ_BLOCKING_REC>();
    b->class_name = step->class_name;
    rec->blocking_rec = b;
    const std::string state = vtq_startd_state(rec);
    std::string why;
    int reason = 0;
    // Results are compared with exactly 0 or 1, so a test that answers -1 because it cannot judge
    // does not reject the machine. For example, a START expression that cannot be parsed gives -1
    // and the chain moves on to the next test.
    if (state == "Down") reason = VTQ_REASON_DOWN;
    else if (state == "Drain") reason = VTQ_REASON_DRAIN;
    else if (state == "Busy" && vtqa.preemption_value == 1) reason = VTQ_REASON_BUSY;
    else if (state == "Suspend") reason = VTQ_REASON_SUSPEND;
    else if (state == "Flush") reason = VTQ_REASON_FLUSH;
    else if (MachinesReservationTest1(rec, step, why) == 0) reason = VTQ_REASON_RES1;
    else if (MachinesReservationTest2(rec, step, why) == 0) reason = VTQ_REASON_RES2;
    else if (MachinesReservationTest3(rec, step, why) == 0) reason = VTQ_REASON_RES3;
    else if (NetworkTypeNamesOK(rec, step) == 0) reason = VTQ_REASON_NETWORK_TYPE;
    else if (step->step && step->step->execSize() > rec->execute_free_kb) reason = VTQ_REASON_EXEC_SPACE;
    else if (ImageSizeRequirementIsOK(rec, step) == 0) reason = VTQ_REASON_IMAGE_SIZE;
    else if (req && vtq_eval_requirements(req.get(), rec) == 0) reason = VTQ_REASON_REQUIREMENTS;
    else if (vtq_eval_start(step, rec) == 0) reason = VTQ_REASON_START;
    else if (vtqa.scheduler_is_backfill && EvalStartClassExpr(step->class_name, rec) == 0) reason = VTQ_REASON_START_CLASS;
    else if (MachineHasNotSharedRunningTask(step->class_name, rec) == 1) reason = VTQ_REASON_NOT_SHARED_RUNNING;
    else if ((step->node_usage == 2 || step->node_usage == 3) &&
             MachineHasActiveStepsAfterPreemption(step->class_name, rec) == 1)
      reason = VTQ_REASON_NOT_ALONE;
    else if (step->interactive && machine_mode(rec) == "batch") reason = VTQ_REASON_INTERACTIVE_ON_BATCH;
    else if (!step->interactive && machine_mode(rec) == "interactive") reason = VTQ_REASON_BATCH_ON_INTERACTIVE;
    if (reason == 0) {
      VTQ_MACH_CLASS* c = find_vtq_mach_class(step->class_name, rec->classes);
      // A machine that lacks the class and one whose initiators are all taken get the same reason.
      if (c && c->available > 0) {
        b->usable = 1;
        b->available_initiators = c->available;
      } else {
        reason = VTQ_REASON_CLASS;
      }
    }
    b->reason = reason;
  }
  std::vector<VTQ_MACH_INFO*> all;
  for (auto& r : vtqa.cluster_all_machines) all.push_back(r.get());
  // Entries are matched by machine name. A host-list name that is absent from the cluster is an
  // error here, while an unmatched fabric copy in the loop below just keeps the record it had.
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    if (!rec->machine) return -1;
    VTQ_MACH_INFO* c = find_vtq_mach_info(rec->machine->name().c_str(), all);
    if (!c) return -1;
    rec->blocking_rec = c->blocking_rec;
  }
  for (auto& list : vtqa.fabricn_hostlist_machines)
    for (VTQ_MACH_INFO& copy : list)
      if (VTQ_MACH_INFO* c = copy.machine ? find_vtq_mach_info(copy.machine->name().c_str(), all) : nullptr)
        copy.blocking_rec = c->blocking_rec;
  return 0;
}

// Returns 1 if all tasks of the step fit on the given machines, 0 if they do not, and -1 on bad
// input or a failed adapter query. CreateBlockingRecords must have run before, since a machine
// without a blocking record ends the call with -1. The arguments node_reqs, task_reqs and sw may
// be null, which skips their tests. Messages are appended to what the lists already hold.
int PseudoAssignBlockingStep(VTQ_STEP* step, int f, const std::vector<REQUIRED_RES>* node_reqs,
                             const std::vector<REQUIRED_RES>* task_reqs, const std::vector<VTQ_MACH_INFO*>* machines,
                             const int* sw) {
  if (!step || !machines) return -1;
  // A negative fabric uses message slot 0, but f itself goes unchanged to the machine tests.
  const size_t fi = f < 0 ? 0 : static_cast<size_t>(f);
  if (fi >= step->fabric_messages.size() || fi >= step->summary_messages.size() || fi >= step->block_messages.size() ||
      fi >= step->task_messages.size() || fi >= step->reject_messages.size())
    return -1;
  std::vector<std::string>& fabric = step->fabric_messages[fi];
  std::vector<std::string>& summary = step->summary_messages[fi];
  std::vector<std::string>& blocks = step->block_messages[fi];
  std::vector<std::string>& tasks_lines = step->task_messages[fi];
  std::vector<std::string>& rejects = step->reject_messages[fi];
  // A fabric without machines is an ordinary "does not fit" and not an error, so it returns 0 with
  // a line of its own.
  if (machines->empty()) {
    const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
    fabric.push_back(with_host_list()
                         ? vtq_catalog_line(737, "The number of machines in the specified host list connected to switch fabric number %1$llu is zero.\n", nid)
                         : vtq_catalog_line(731, "The number of machines connected to switch fabric number %1$llu is zero.\n", nid));
    return 0;
  }
  const bool user_space = sw && sw[6] > 0;
  const bool ip_mode = sw && sw[7] == 1;
  const int b = vtq_step_blocking(step);
  // After this test b is -1 or positive, which the modulo and the divisions further down depend
  // on.
  if (b == 0 || (b != -1 && b < 1)) return -1;
  if (step->nodes.empty() || !step->nodes[0]) return -1;
  const int total = step->nodes[0]->node_max;
  if (total < 1) return -1;

  const size_t n = machines->size();
  // tasks[i] is how many tasks machine i could take. It stays 0 for a rejected machine, and the
  // loops at the end use that to choose between a task line and a reason line.
  std::vector<int> tasks(n, 0);
  // This fabric's verdicts: the machine-level ones of CreateBlockingRecords, then what
  // this fabric adds. Kept per call, so the next fabric judges each machine afresh.
  std::vector<VTQ_BLOCKING_REC> verdict(n);
  for (size_t i = 0; i < n; ++i) {
    VTQ_MACH_INFO* rec = (*machines)[i];
    if (!rec || !rec->blocking_rec) return -1;
    VTQ_BLOCKING_REC& v = verdict[i];
    v = *rec->blocking_rec;
    if (!v.usable || v.available_initiators < 1) {
      v.usable = 0;
      if (v.reason == 0) v.reason = VTQ_REASON_CLASS;
      continue;
    }
    // Starts at the free initiators, and each later limit can only lower it: 8 initiators, 6 by
    // windows and 10 by memory give 6. Once a code is set, the remaining tests are skipped, so the
    // first failure is the one reported.
    int t = v.available_initiators;
    int code = 0;
    if (vtqa.enforce_consumables && rec->step_limit_applies && rec->running_steps >= 64) code = VTQ_REASON_STEP_LIMIT;
    if (!code && (user_space || ip_mode)) {
      const int c = MachineIsConnectedToFabric(rec, f);
      // A negative answer is a failed query and ends the whole call, while 0 rejects this machine
      // alone. The other adapter counts follow the same rule.
      if (c < 0) return -1;
      if (c == 0) code = VTQ_REASON_NOT_CONNECTED;
    }
    if (!code && ip_mode) {
      const int c = MachineCanMeetNonUserSpaceSwitchRequirement(rec, sw, f);
      if (c < 0) return -1;
      if (c == 0) code = VTQ_REASON_IP_SWITCH;
    }
    if (!code && user_space) {
      const int w = TaskCountUserSpaceWindows(rec, sw, f);
      if (w < 0) return -1;
      if (w == 0) {
        code = VTQ_REASON_WINDOWS;
      } else {
        t = std::min(t, w);
        // The flag picks both the way adapter memory is counted and the reason given when it
        // allows no task, so the two choices have to change together.
        const bool rcxt = vtqa.use_rcxt_blocks_for_adapter_memory;
        const int m = rcxt ? TaskCountUserSpaceMemory(rec, sw, step, f) : TaskCountUserSpaceMemoryPreSorvane(rec, sw, step, f);
        if (m < 0) return -1;
        if (m == 0) code = rcxt ? VTQ_REASON_RCXT : VTQ_REASON_ADAPTER_MEMORY;
        else t = std::min(t, m);
      }
    }
    if (!code && node_reqs && !node_reqs->empty()) {
      std::string text;
      if (MachineNodeResRequirementCheck(rec, *node_reqs, text) == 1) code = VTQ_REASON_RESOURCES;
    }
    if (!code && task_reqs && !task_reqs->empty()) {
      const int64_t c64 = TaskCountMachineConsumRes(*task_reqs, rec->consum_res);
      // Clamped before the cast, so that a very large 64-bit count becomes VTQ_NO_LIMIT and does
      // not wrap to a negative number that would reject the machine.
      const int c = c64 > VTQ_NO_LIMIT ? VTQ_NO_LIMIT : c64 < INT32_MIN ? INT32_MIN : static_cast<int>(c64);
      if (c < 1) code = VTQ_REASON_RESOURCES;
      else t = std::min(t, c);
    }
    if (code) {
      v.usable = 0;
      v.reason = code;
      t = 0;
    }
    tasks[i] = t;
  }
  auto name_of = [&](size_t i) { return (*machines)[i]->machine ? (*machines)[i]->machine->name().c_str() : ""; };
  auto reject = [&](size_t i) { rejects.push_back(ReasonLine((*machines)[i], verdict[i], step, f)); };

  // UNLIMITED has no block size, so it is enough that the capacities add up: 3 + 0 + 5 covers a
  // total of 8. The sum is 64-bit because many large counts could overflow an int.
  if (b == -1) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      sum += tasks[i];
      if (tasks[i] > 0)
        tasks_lines.push_back(vtq_catalog_line(384, "%1$s : Number of task(s) = %2$d\n", name_of(i), tasks[i]));
      else
        reject(i);
    }
    return total <= sum ? 1 : 0;
  }
  // Splits the tasks into whole blocks and a remainder: 10 tasks in blocks of 4 give 8 in blocks
  // and r = 2. A total smaller than one block leaves total == r and is refused.
  const int r = total % b;
  if (total == r) return -1;
  // Blocks are taken from a copy, because the lines at the end still need the full capacities in
  // tasks.
  std::vector<int> avail(tasks);
  int placed = 0;
  bool more = true;
  // Each pass gives a machine at most one block. A pass that places nothing leaves more false,
  // which ends the loop when the machines are too small.
  while (more && placed < total - r) {
    more = false;
    for (size_t i = 0; i < n && placed < total - r; ++i) {
      if (avail[i] >= b) {
        avail[i] -= b;
        placed += b;
        more = true;
      }
    }
  }
  const bool full = placed == total - r;
  bool remainder_ok = full && r == 0;
  // The remainder must fit on a single machine. With 10 tasks in blocks of 4, capacities 5 and 6
  // leave 1 and 2, so r = 2 fits; 5 and 5 leave 1 and 1, and it fails. A machine with an unused
  // block has room for it, as r is below b, so the order of dealing does not change the answer.
  if (full && r != 0)
    for (size_t i = 0; i < n && !remainder_ok; ++i) remainder_ok = avail[i] >= r;
  // Written just when the blocks fit and the remainder does not. If the blocks themselves do not
  // fit, the per-machine lines are the whole explanation.
  if (full && !remainder_ok) {
    summary.push_back(vtq_catalog_line(394, "This job step has (%1$d = %2$d*%3$d + %4$d) task(s).\n", total, b, total / b, r));
    const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
    if ((user_space || ip_mode) && vtqa.cluster_swf_count > 1)
      summary.push_back(with_host_list()
                            ? vtq_catalog_line(733, "The %1$d \"remainder\" task(s) can not be assigned to the machines in host list connected to switch fabric %2$llu.\n", r, nid)
                            : vtq_catalog_line(734, "The %1$d \"remainder\" task(s) can not be assigned to the machines connected to switch fabric %2$llu.\n", r, nid));
    else
      summary.push_back(with_host_list()
                            ? vtq_catalog_line(533, "The %1$d \"remainder\" task(s) can not be assigned to the machines in the specified host list.\n", r)
                            : vtq_catalog_line(534, "The %1$d \"remainder\" task(s) can not be assigned to the machines in the Vantrel cluster.\n", r));
  }
  // The numbers show capacity and not the blocks dealt out above: 6 tasks with b = 4 reads 4*1 +
  // 2. The three loops separate machines with at least one block, with less than one block and
  // with no task, so each machine gets one line.
  for (size_t i = 0; i < n; ++i)
    if (tasks[i] >= b)
      blocks.push_back(vtq_catalog_line(397, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", name_of(i), b, tasks[i] / b, tasks[i] % b));
  for (size_t i = 0; i < n; ++i)
    if (tasks[i] > 0 && tasks[i] < b)
      tasks_lines.push_back(vtq_catalog_line(397, "%1$s : Number of tasks = %2$d*%3$d + %4$d\n", name_of(i), b, 0, tasks[i] % b));
  for (size_t i = 0; i < n; ++i)
    if (tasks[i] < 1) reject(i);
  return remainder_ok ? 1 : 0;
}
