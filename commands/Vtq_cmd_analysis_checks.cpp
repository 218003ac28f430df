// Host-list checks of machines, classes and limits, and the per-machine tests the
// pseudo-assignments share (state, expressions, image size, not-shared steps).
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "client/CmFile.h"
#include "commands/Vtq_cmd_analysis.h"
#include "config/Expression.h"
#include "config/StanzaType.h"
#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/ValueElement.h"
#include "log/Printer.h"
#include "model/MachineVariables.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMachine.h"
#include "sync/SemaphoreConfig.h"

namespace {

// Tests whether a job step could start on the known machines and prints the reason when it could
// not. The step-wide checks return 0 when they find no obstacle, 1 after printing the failure
// banner and the reason, and -1 when they lack the input to judge. They share per-machine tests
// that answer 1, 0 or -1 and print nothing, which the blocking assignment uses as well.
// ComputeConfigAvailableInitiators fills the class lists of the machine records, so it has to run
// before the checks that read them. Machines, limits and switches come from the global vtqa.
bool with_host_list() { return !vtqa.host_list.empty(); }


// Adds the indent and the newline itself, so the text passed in must not end with one.
void machine_line(const std::string& line) {
  PrintBlankSpaces(3);
  dprintfx(0x83, 15, 6, "%1$s\n", line.c_str());
}

// A machine in an expression: its own variables by name (Machine, Arch, OpSys, ...), then
// the fields it routes.
class MachineVariables : public Context {
 public:
  // Keeps a bare pointer and tests nothing, so the machine must be non-null and outlive the
  // object. Both evaluators check rec->machine before they build one on the stack.
  explicit MachineVariables(VtMachine* m) : _m(m) {}
  Element* fetch(const char* name) override {
    switch (machine_variable(name)) {
      case MV_LOAD_AVG: return Element::allocate_float(_m->load_average());
      case MV_MACHINE: return Element::allocate_string(_m->name());
      case MV_ARCH: return Element::allocate_string(_m->architecture());
      case MV_OPSYS: return Element::allocate_string(_m->opsys());
      case MV_DISK: return Element::allocate_int64(_m->disk());
      case MV_KEYBOARD_IDLE: return Element::allocate_int(_m->keyboard_idle());
      case MV_CUSTOM_METRIC: return Element::allocate_int(_m->custom_metric());
      case MV_FEATURE: return new ElementArray(_m->features());
      default: return _m->fetch(name);
    }
  }
  Element* fetch(VT_Specification id) override { return _m->fetch(id); }

 private:
  VtMachine* _m;
};

}  // namespace

// A record without a machine reads as Down, so callers can ask for the state without checking the
// pointer first.
std::string vtq_startd_state(const VTQ_MACH_INFO* rec) {
  return rec && rec->machine ? std::string(rec->machine->startd_state().c_str()) : std::string("Down");
}

// Busy counts just when preemption_value is 1. CreateBlockingRecords and MachineAvailabilityCheck
// spell out the same condition, so a change here has to be made there too.
bool vtq_state_unavailable(const std::string& s) {
  return s == "Down" || s == "Drain" || s == "Suspend" || s == "Flush" ||
         (s == "Busy" && vtqa.preemption_value == 1);
}

// Returns the truth value as 1 or 0, and -1 if the expression cannot be evaluated. Callers reject
// a machine on 0 alone, so keep the two apart: merging -1 into 0 would turn an unknown result into
// a refusal.
int vtq_eval_requirements(const Expression* e, const VTQ_MACH_INFO* rec) {
  if (!e || !rec || !rec->machine) return -1;
  MachineVariables vars(rec->machine);
  int value = 0;
  if (evaluate_bool(e, &value, &vars) < 0) return -1;
  return value ? 1 : 0;
}

int vtq_eval_start(const VTQ_STEP* step, const VTQ_MACH_INFO* rec) {
  if (!rec || !rec->machine || !rec->machine->runpolicy()) return -1;
  const string& text = rec->machine->runpolicy()->_start_expr;
  if (text.empty()) return -1;
  // scan is given an assignment, as in CreateStepRequirementExpr, so the bare expression gets a
  // name in front: LoadAvg <= 1 becomes START = LoadAvg <= 1.
  std::string assignment = std::string("START = ") + text.c_str();
  ExprPtr e(scan(assignment.c_str(), nullptr));
  if (!e) return -1;
  MachineVariables vars(rec->machine);
  int value = 0;
  // Both the step and the machine are passed as contexts, so the expression can refer to either.
  // Without a step the first of them is null.
  if (evaluate_bool(e.get(), &value, step ? step->step : nullptr, &vars) < 0) return -1;
  return value ? 1 : 0;
}

// Job type 0 needs one initiator. A blocking step of type 1 or 2 needs node_max of its first node,
// the same number that PseudoAssignBlockingStep places. Otherwise the nodes are summed as
// initiatorCount(0) times node_min: 2 * 3 and 1 * 4 give 10. The sum is kept in 64 bits and capped
// at VTQ_NO_LIMIT before it becomes an int.
int MinRequiredInitiators(const VTQ_STEP* step) {
  if (!step) return 0;
  if (step->job_type == 0) return 1;
  if ((step->job_type == 1 || step->job_type == 2) && vtq_step_is_blocking(step))
    return step->nodes.empty() || !step->nodes[0] ? 0 : step->nodes[0]->node_max;
  int64_t n = 0;
  for (const VTQ_NODE* node : step->nodes)
    if (node && node->node) n += static_cast<int64_t>(node->node->initiatorCount(0)) * node->node_min;
  return n > VTQ_NO_LIMIT ? VTQ_NO_LIMIT : static_cast<int>(n);
}

// Works out, for each machine with a run policy, how many initiators of each configured class are
// free. Entries are appended to rec->classes, so run it once per loaded set of machines; a second
// run would list each class twice.
int ComputeConfigAvailableInitiators() {
  for (auto& recp : vtqa.cluster_all_machines) {
    VTQ_MACH_INFO* rec = recp.get();
    if (!rec->machine) continue;
    const bool usable = rec->startd_runs_here && !vtq_state_unavailable(vtq_startd_state(rec));
    int64_t in_use = 0, dstg_in_use = 0;
    for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_classes) {
      // The data_stage class is counted apart because it draws on its own maximum,
      // _max_dstg_starters, and must not use up the ordinary starters.
      if (strcasecmp(a.name.c_str(), "data_stage") == 0)
        dstg_in_use += a.count;
      else
        in_use += a.count;
    }
    VtRunpolicy* policy = rec->machine->runpolicy();
    if (!policy) continue;
    // A negative maximum means no limit, and the result does not go below 0: a maximum of 4 with 6
    // in use leaves 0.
    auto free_of = [](int64_t max, int64_t used) {
      if (max < 0) max = VTQ_NO_LIMIT;
      return max - used < 0 ? int64_t(0) : max - used;
    };
    const int64_t free_starters = free_of(policy->_max_starters, in_use);
    const int64_t free_dstg = free_of(policy->_max_dstg_starters, dstg_in_use);
    ContextList<VtRunclass>::cursor_t cur = nullptr;
    while (VtRunclass* rc = policy->_classes.list().next(cur)) {
      VTQ_MACH_CLASS c;
      c.name = rc->_name.c_str();
      c.configured = rc->_initiators;
      c.drained = (rc->_drain & VtRunclass::DRAIN_CLASS) ? 2 : 0;
      const bool dstg = strcasecmp(c.name.c_str(), "data_stage") == 0;
      // The state of the machine rules out ordinary classes only; data_stage goes on to the drain
      // test and the count.
      if (!dstg && !usable) {
        c.available = 0;
      } else if (c.drained) {
        c.available = 0;
      } else {
        int64_t used = 0;
        for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_classes)
          if (a.name == c.name) used = a.count;
        int64_t avail = c.configured - used;
        if (avail < 0) avail = 0;
        // The free initiators of the class are also held to the free starters of the whole
        // machine: 5 configured with 1 in use and 3 free starters give min(4, 3) = 3.
        avail = std::min(avail, dstg ? free_dstg : free_starters);
        c.available = static_cast<int>(avail);
      }
      rec->classes.push_back(c);
    }
  }
  return 0;
}

// Adds up the initiators of the step's class over the host list; both the configured and the
// available total must reach the step's minimum. A shortage of configured initiators is reported
// first, even if the available ones fall short too. With a need of 8, 10 configured and 6
// available, the message is the one about available initiators and shows 6.
int ClassGroupUserCheck(VTQ_STEP* step) {
  if (!step || step->class_name.empty()) return -1;
  const int need = MinRequiredInitiators(step);
  int64_t configured = 0, available = 0;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    const VTQ_MACH_CLASS* c = nullptr;
    for (const VTQ_MACH_CLASS& k : rec->classes)
      if (k.name == step->class_name) c = &k;
    if (!c) continue;
    configured += c->configured;
    available += c->available;
  }
  if (configured >= need && available >= need) return 0;
  vtq_fail_banner(step);
  dprintfx(0x83, 14, 584, "The class of this job step is \"%1$s\".\n", log_escaped(step->class_name).c_str());
  // Picks the total that fell short and caps it, because the message takes an int while the sums
  // are 64-bit.
  const int shown = static_cast<int>(std::min<int64_t>(configured < need ? configured : available, VTQ_NO_LIMIT));
  if (configured < need) {
    if (with_host_list())
      dprintfx(0x83, 14, 557, "Total number of configured initiators of this class on machines in specified host list: %1$d\n", shown);
    else
      dprintfx(0x83, 14, 558, "Total number of configured initiators of this class on all machines in the cluster: %1$d\n", shown);
    dprintfx(0x83, 14, 559, "Minimum number of initiators of this class required by job step: %1$d\n", need);
    dprintfx(0x83, 14, 560, "The number of configured initiators of this class is not sufficient for this job step.\n");
  } else {
    if (with_host_list())
      dprintfx(0x83, 14, 561, "Total number of available initiators of this class on machines in specified host list: %1$d\n", shown);
    else
      dprintfx(0x83, 14, 562, "Total number of available initiators of this class on all machines in the cluster: %1$d\n", shown);
    dprintfx(0x83, 14, 559, "Minimum number of initiators of this class required by job step: %1$d\n", need);
    dprintfx(0x83, 14, 564, "The number of available initiators of this class is not sufficient for this job step.\n");
  }
  return 1;
}

// One machine that can start the class is enough for 0. The reasons of the others are gathered as
// the loop goes and printed only if no machine will do, so a passing check prints nothing.
int MachineAvailabilityCheck(VTQ_STEP* step) {
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  std::vector<std::string> lines;
  bool some_fine = false;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    if (!rec->machine) return -1;
    const char* name = rec->machine->name().c_str();
    std::string state = vtq_startd_state(rec);
    // Drain is split for the message: with no running step the machine is Drained, otherwise
    // Draining. The test below lists the states itself because vtq_state_unavailable does not know
    // these two names.
    if (state == "Drain") state = rec->running_steps < 1 ? "Drained" : "Draining";
    if (state == "Down" || state == "Suspend" || state == "Flush" || state == "Drained" ||
        state == "Draining" || (state == "Busy" && vtqa.preemption_value == 1)) {
      lines.push_back(vtq_catalog_line(310, "%1$s : The state of the startd daemon on this machine is %2$s.", name,
                                       state.c_str()));
      continue;
    }
    const VTQ_MACH_CLASS* c = nullptr;
    for (const VTQ_MACH_CLASS& k : rec->classes)
      if (k.name == step->class_name && k.configured > 0) c = &k;
    if (!c) {
      lines.push_back(vtq_catalog_line(311, "%1$s : This machine does not support job class = %2$s.", name,
                                       log_escaped(step->class_name).c_str()));
    } else if (c->available < 1) {
      lines.push_back(vtq_catalog_line(
          313, "%1$s : No initiator of job class = %2$s is available on this machine at the present time.", name,
          log_escaped(step->class_name).c_str()));
    } else if (c->drained) {
      lines.push_back(vtq_catalog_line(312, "%1$s : Job class = %2$s on this machine is in %3$s state.", name,
                                       log_escaped(step->class_name).c_str(), "Drained/Draining"));
    } else {
      some_fine = true;
    }
  }
  if (some_fine) return 0;
  vtq_fail_banner(step);
  dprintfx(0x83, 14, 584, "The class of this job step is \"%1$s\".\n", log_escaped(step->class_name).c_str());
  if (with_host_list())
    dprintfx(0x83, 14, 555, "No machine in the specified host list can start a job step of this class at the present time.\n");
  else
    dprintfx(0x83, 14, 556, "No machine in the Vantrel cluster can start a job step of this class at the present time.\n");
  NewLine();
  for (const std::string& l : lines) machine_line(l);
  return 1;
}

namespace {
// The guard covers just the lookup. The caller owns the returned rule and goes on using it after
// the guard is gone. Both callers take null to mean that the class has no restriction.
std::unique_ptr<VtStartClass> start_class_rule(const std::string& cls) {
  ConfigReadGuard guard(__PRETTY_FUNCTION__);
  if (!VtConfig::this_cluster) return nullptr;
  return VtCluster::getCMStartclass(string(cls.c_str()));
}
}  // namespace

// Each term must stay below its limit, and the first that reaches it makes the result 0. If
// allclasses is limited to 3, then 2 in use passes, while 3 in use gives 3 >= 3 and FALSE. A class
// without a rule or without terms gives 1. Outside the backfill scheduler the answer is -1, so
// callers test for that scheduler first.
int EvalStartClassExpr(const std::string& cls, const VTQ_MACH_INFO* rec) {
  if (!vtqa.scheduler_is_backfill || cls.empty() || !rec) return -1;
  std::unique_ptr<VtStartClass> rule = start_class_rule(cls);
  if (!rule || rule->class_names.empty()) return 1;
  for (size_t i = 0; i < rule->class_names.size(); ++i) {
    const std::string& term = rule->class_names[i];
    // A term without a limit at the same index gets 0, which a count of 0 already reaches.
    const int limit = i < rule->limits.size() ? rule->limits[i] : 0;
    int64_t count = 0;
    if (strcasecmp(term.c_str(), "allclasses") == 0) {
      // Classes written with "!" are left out of the count.
      for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_classes)
        if (std::find(rule->excluded_classes.begin(), rule->excluded_classes.end(), a.name) ==
            rule->excluded_classes.end())
          count += a.count;
    } else {
      for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_classes)
        if (a.name == term) count = a.count;
    }
    if (count >= limit) return 0;
  }
  return 1;
}

int StartClassCheck(VTQ_STEP* step) {
  if (!vtqa.scheduler_is_backfill) return 0;
  if (!step) return -1;
  std::unique_ptr<VtStartClass> rule = start_class_rule(step->class_name);
  if (!rule) return 0;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines)
    if (EvalStartClassExpr(step->class_name, rec) != 0) return 0;
  vtq_fail_banner(step);
  if (with_host_list())
    dprintfx(0x83, 14, 553, "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to FALSE for all machines in the specified host list.\n", log_escaped(step->class_name).c_str());
  else
    dprintfx(0x83, 14, 554, "This job step can not be started since the START_CLASS expression for class \"%1$s\" evaluates to FALSE for all machines in the cluster.\n", log_escaped(step->class_name).c_str());
  return 1;
}

// Compares the limits of class, group and owner with what is in use on the whole cluster, even
// when a host list was given. Index 0 is the class, 1 the group and 2 the user in names, types,
// limits, sums and what, so these arrays have to keep the same order.
int MaxTotalTasksChecks(VTQ_STEP* step) {
  if (!step || !step->job_rec || step->job_rec->owner.empty() || step->class_name.empty() || step->group.empty())
    return -1;
  if (!vtqa.scheduler_is_backfill) return 0;
  int limits[3] = {-1, -1, -1};
  {
    ConfigReadGuard guard(__PRETTY_FUNCTION__);
    const std::string names[3] = {step->class_name, step->group, step->job_rec->owner};
    const VT_Type types[3] = {VT_CLASS_STANZA, VT_GROUP_STANZA, VT_USER_STANZA};
    bool any = false;
    for (int i = 0; i < 3; ++i) {
      VtConfig* s = VtConfig::find_stanza(string(names[i].c_str()), types[i]);
      // A name without a stanza of its own falls back to the "default" stanza of its type. If that
      // is missing too, the limit stays at -1, which stands for no limit. If all three lookups
      // come to nothing, the function returns -1.
      if (!s) s = VtConfig::find_stanza(string("default"), types[i]);
      if (!s) continue;
      any = true;
      // The limit is copied out before rel_ref gives the stanza back; s must not be used after
      // that.
      limits[i] = s->get_int("max_total_tasks", -1);
      s->rel_ref();
    }
    if (!any) return -1;
  }
  if (limits[0] < 0 && limits[1] < 0 && limits[2] < 0) return 0;
  const int need = MinRequiredInitiators(step);
  int64_t sums[3] = {0, 0, 0};
  for (auto& rec : vtqa.cluster_all_machines) {
    for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_classes)
      if (a.name == step->class_name) sums[0] += a.count;
    for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_groups)
      if (a.name == step->group) sums[1] += a.count;
    for (const VTQ_MACH_ACTIVE_RECORD& a : rec->active_users)
      if (a.name == step->job_rec->owner) sums[2] += a.count;
  }
  static const char* const what[3] = {"class", "group", "user"};
  const std::string names[3] = {step->class_name, step->group, step->job_rec->owner};
  for (int i = 0; i < 3; ++i) {
    // Reaching the limit exactly is allowed: with a limit of 10 and 8 in use, a need of 2 passes,
    // while a need of 3 makes 11 and fails. The first limit exceeded is reported and the later
    // ones are not looked at.
    if (limits[i] < 0 || limits[i] >= sums[i] + need) continue;
    vtq_fail_banner(step);
    std::string first = std::string("This job step can not be started since the max_total_tasks limit of ") + what[i] +
                        " \"%1$s\" will be exceeded.\n";
    std::string second = std::string("max_total_tasks of \"%1$s\": %2$d; Minimum initiator(s) required: %3$d; "
                                     "Initiator(s) of this ") + what[i] + " in use: %4$d.\n";
    // The catalog numbers go in pairs by index: 547 and 548 for the class, 549 and 550 for the
    // group, 551 and 552 for the user.
    dprintfx(0x83, 14, 547 + 2 * i, first.c_str(), log_escaped(names[i]).c_str());
    dprintfx(0x83, 14, 548 + 2 * i, second.c_str(), log_escaped(names[i]).c_str(), limits[i], need,
             static_cast<int>(std::min<int64_t>(sums[i], VTQ_NO_LIMIT)));
    return 1;
  }
  return 0;
}

int StartExprCheck(VTQ_STEP* step) {
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    if (vtq_startd_state(rec) == "Down") return 0;
    // Compared with 0 so that a START expression that is missing or cannot be evaluated lets the
    // step through, just as a true one does.
    if (vtq_eval_start(step, rec) != 0) return 0;
  }
  vtq_fail_banner(step);
  if (with_host_list())
    dprintfx(0x83, 14, 568, "This job step can not be started since the START expression(s) of all the machine(s) in the host list evaluate(s) to FALSE.\n");
  else
    dprintfx(0x83, 14, 569, "This job step can not be started since the START expressions of all the machines in the cluster evaluate to FALSE.\n");
  return 1;
}

// Replaces the comparison Machine == machine.name by the constant (T), so that it no longer takes
// part in the evaluation. The characters are overwritten in place, which keeps the length: Machine
// == machine.a has 20 characters and becomes (T) with 17 blanks. Only the first "Machine" in the
// text is looked at. If it returns false, out is left untouched.
bool ModifyMachineRequirement(const std::string& text, std::string& out) {
  if (text.empty()) return false;
  std::string s = text;
  const size_t at = s.find("Machine");
  if (at == std::string::npos || s.find("==") == std::string::npos || s.find("machine.") == std::string::npos)
    return false;
  size_t i = at;
  // The count 7 is the length of "Machine". Blanking the name also frees the three places that (T)
  // takes at the end.
  for (int k = 0; k < 7; ++k) s[i++] = ' ';
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (s.compare(i, 2, "==") != 0) return false;
  s[i] = s[i + 1] = ' ';
  i += 2;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i < s.size()) {
    // The operand runs to the next space or tab, so a condition that follows after a blank, such
    // as && Arch == "x", stays in the text.
    size_t end = i;
    while (end < s.size() && s[end] != ' ' && s[end] != '\t') ++end;
    if (end - i < 8 || s.compare(i, 8, "machine.") != 0) return false;
    for (size_t k = i; k < end; ++k) s[k] = ' ';
  }
  s[at] = '(';
  s[at + 1] = 'T';
  s[at + 2] = ')';
  out = s;
  return true;
}

// The caller owns the result and must handle null, which stands for a missing step or a text that
// scan did not accept. Only the requirements of the first node are used. An empty text becomes ( 1
// == 1 ), which is true on every machine.
Expression* CreateStepRequirementExpr(const VTQ_STEP* step) {
  if (!step) return nullptr;
  std::string req = "( 1 == 1 )";
  if (!step->nodes.empty() && step->nodes[0] && !step->nodes[0]->requirements.empty())
    req = step->nodes[0]->requirements;
  std::string modified;
  if (ModifyMachineRequirement(req, modified)) req = modified;
  return scan(("STEP_REQUIREMENTS = " + req).c_str(), nullptr);
}

// Searches the whole cluster and not the host list. The first machine that is not Down and does
// not evaluate to FALSE ends the search with 0.
int SerialStepRequirementCheck(VTQ_STEP* step) {
  if (!step || vtqa.cluster_all_machines.empty()) return -1;
  ExprPtr e(CreateStepRequirementExpr(step));
  if (!e) return -1;
  for (auto& rec : vtqa.cluster_all_machines) {
    if (!rec->machine) return -1;
    if (vtq_startd_state(rec.get()) == "Down") continue;
    if (vtq_eval_requirements(e.get(), rec.get()) != 0) return 0;
  }
  vtq_fail_banner(step);
  dprintfx(0x83, 14, 194, "The requirements specified in the job command file can not be met by any host in the specified (or defaulted to) list of Vantrel hosts.\n");
  return 1;
}

namespace {
int64_t exec_size(const VTQ_STEP* step) { return step && step->step ? step->step->execSize() : 0; }
std::string kb(int64_t v, bool eq) { return (eq ? "= " : "") + std::to_string(v) + " KB"; }
}  // namespace

int ExecDirectoryCheck(VTQ_STEP* step) {
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  // The size is 0 when there is no underlying step object, and then a machine with no free space
  // at all still passes.
  const int64_t size = exec_size(step);
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines)
    if (rec->execute_free_kb >= size) return 0;
  vtq_fail_banner(step);
  dprintfx(0x83, 14, 587, "The size of the executable of this job step: %1$s.\n", kb(size, false).c_str());
  if (with_host_list())
    dprintfx(0x83, 14, 588, "No machine in the specified host list has enough disk space in the Vantrel \"execute\" directory to support this job step.\n");
  else
    dprintfx(0x83, 14, 589, "No machine in the Vantrel cluster has enough disk space in the \"execute\" directory to support this job step.\n");
  return 1;
}

// Returns 1 if the memory that the step may use covers image_size. With large_page 2, only large
// pages count, and without vm_paging_plus_real nothing counts, so just an image_size of 0 or less
// passes. With large_page 1, swap, real memory and large pages are added together; other values
// leave the large pages out. Negative readings are taken as 0.
int ImageSizeRequirementIsOK(const VTQ_MACH_INFO* rec, const VTQ_STEP* step) {
  if (!rec || !rec->machine || !step) return -1;
  const VtMachine* m = rec->machine;
  const int64_t swap = m->get_swap_space() < 0 ? 0 : m->get_swap_space();
  int64_t avail;
  if (!vtqa.vm_paging_plus_real) {
    avail = step->large_page != 2 ? swap : 0;
  } else {
    const int64_t lp_size = std::max<int64_t>(m->get_large_page_size(), 0);
    const int64_t lp_free = std::max<int64_t>(m->large_page_free(), 0);
    // All amounts are compared in KB. The page size times the free pages is divided by 1024, so 10
    // free pages of 16777216 bytes give 163840, while free real memory is multiplied by 1024.
    const int64_t large = lp_size * lp_free / 1024;
    const int64_t real = std::max<int64_t>(m->free_real_memory(), 0) * 1024;
    if (step->large_page == 2) avail = large;
    else if (step->large_page == 1) avail = swap + real + large;
    else avail = swap + real;
  }
  return avail >= step->image_size ? 1 : 0;
}

int ImageSizeCheck(VTQ_STEP* step) {
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    const int ok = ImageSizeRequirementIsOK(rec, step);
    // The first machine that does not answer 0 decides: 1 passes the step, and -1 makes the whole
    // check -1 without looking at later machines.
    if (ok != 0) return ok < 0 ? -1 : 0;
  }
  vtq_fail_banner(step);
  dprintfx(0x83, 14, 598, "The effective value of \"image_size\" of this job step: %1$s.\n",
           kb(step->image_size, false).c_str());
  if (with_host_list())
    dprintfx(0x83, 14, 599, "No machine in the specified host list can meet the image_size requirement of this job step.\n");
  else
    dprintfx(0x83, 14, 600, "No machine in the Vantrel cluster can meet the image_size requirement of this job step.\n");
  return 1;
}

// With enforcement off it returns 0 before looking at its arguments, so even a null step is
// accepted then.
int CheckMachineForZORMLimit(VTQ_STEP* step) {
  if (!vtqa.enforce_consumables) return 0;
  if (!step || vtqa.hostlist_machines.empty()) return -1;
  std::vector<std::string> lines;
  for (VTQ_MACH_INFO* rec : vtqa.hostlist_machines) {
    if (!rec->machine) return -1;
    // More than 63 is the same limit as the >= 64 in PseudoAssignBlockingStep, and the message
    // prints 64. All of these places have to change together.
    if (rec->step_limit_applies && rec->running_steps > 63)
      lines.push_back(vtq_catalog_line(454, "%1$s : The maximum number of steps (%2$d) that can be running when consumable resources are enforced has been exceeded.",
                                       rec->machine->name().c_str(), 64));
  }
  // A line is added just for a machine at the limit, so equal sizes mean that every machine is.
  // This holds only while each machine adds at most one line.
  if (lines.size() != vtqa.hostlist_machines.size()) return 0;
  vtq_fail_banner(step);
  if (with_host_list())
    dprintfx(0x83, 14, 570, "All machines in the specified host list have exceeded the maximum number of steps running when consumable resources are enforced.\n");
  else
    dprintfx(0x83, 14, 571, "All machines in the Vantrel cluster have exceeded the maximum number of steps running when consumable resources are enforced.\n");
  NewLine();
  for (const std::string& l : lines) machine_line(l);
  return 1;
}

// Looks at the steps already running and not at the one being judged. Either flag on one active
// step is enough for 1, and entries without a step_rec are passed over. The class name is only
// tested for being empty.
int MachineHasNotSharedRunningTask(const std::string& cls, const VTQ_MACH_INFO* rec) {
  if (cls.empty() || !rec) return -1;
  for (const VTQ_MACH_ACTIVE_JOBSTEP& a : rec->active_jobsteps)
    if (a.step_rec && (a.step_rec->flags & (VTQ_NODE_NOT_SHARED_STEP | VTQ_NODE_NOT_SHARED))) return 1;
  return 0;
}

// One entry in active_jobsteps is enough for 1. CreateBlockingRecords calls this just for
// node_usage 2 or 3 and compares with 1, so the -1 for missing input does not reject a machine.
int MachineHasActiveStepsAfterPreemption(const std::string& cls, const VTQ_MACH_INFO* rec) {
  if (cls.empty() || !rec) return -1;
  return rec->active_jobsteps.empty() ? 0 : 1;
}
