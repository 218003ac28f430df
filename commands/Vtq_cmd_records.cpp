/*
 * Copies a job of the model into a tree of plain records for vtq and takes that tree apart again.
 * Create_VTQ_JOB takes a reference on the job and builds a record per step, which in turn builds
 * its machines, limits, adapter requests and nodes, down to the task instances. Texts are copied,
 * but the records also keep bare pointers to the model's objects, and these rely on the job's
 * reference. Pointers back to a parent record do not own it. The Free_ functions empty a record
 * and leave deleting it to the caller.
 */
#include "commands/Vtq_cmd_records.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "model/CpuUsage.h"
#include "model/Job.h"
#include "model/Node.h"
#include "model/NodeMachineUsage.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/TaskVars.h"
#include "model/VtMachine.h"

namespace {

// A bit of the step flag word: the favor-job command marked the step.
constexpr uint32_t FAVORED_JOB_FLAG = 0x4;
// Bits of the step variables' flag word: a coscheduled step, data staging.
constexpr uint32_t VARS_COSCHEDULE = 0x20;
constexpr uint32_t VARS_DSTG_INBOUND = 0x800;
constexpr uint32_t VARS_DSTG_OUTBOUND = 0x1000;

std::string text(const string& s) { return std::string(s.c_str(), s.length()); }

// A soft limit above its hard limit is cut to it (-1: no limit).
vtq_limit_pair64 adjusted(int64_t hard, int64_t soft) {
  // With hard 100, a soft limit of 200 or -1 becomes 100 and one of 50 stays. A negative hard
  // limit cuts nothing, so a soft limit of 50 beside hard -1 is kept.
  if (hard >= 0 && (soft < 0 || soft > hard)) soft = hard;
  return {hard, soft};
}

// The amount of a memory resource with its unit: whole units where they divide.
std::string abbreviated_bytes(uint64_t n) {
  static const char* const units[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb"};
  int u = 0;
  double v = static_cast<double>(n);
  // Stops at the last unit at the latest, which keeps u inside units: 1048576 gives "1 mb", 1536
  // gives "1.500 kb" and 0 gives "0 b".
  while (v >= 1024.0 && u < 6) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  if (v == static_cast<double>(static_cast<uint64_t>(v)))
    snprintf(buf, sizeof buf, "%llu %s", static_cast<unsigned long long>(v), units[u]);
  else
    snprintf(buf, sizeof buf, "%.3f %s", v, units[u]);
  return buf;
}

bool is_memory_resource(const char* name) {
  return strcasecmp(name, "ConsumableMemory") == 0 || strcasecmp(name, "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name, "ConsumableLargePageMemory") == 0;
}

// "name(amount)" of a resource requirement; the memory resources abbreviated when asked.
std::string resource_entry(const VtResource& r, bool abbreviate) {
  // ConsumableMemory with 2147483648 gives "ConsumableMemory(2 gb)" when abbreviated and the plain
  // number otherwise. Other resources keep their digits either way.
  std::string amount = abbreviate && is_memory_resource(r.name().c_str())
                           ? abbreviated_bytes(r.total())
                           : std::to_string(static_cast<unsigned long long>(r.total()));
  return text(r.name()) + "(" + amount + ")";
}

// The entries of the list, each once, joined by single blanks.
std::string resources_text(VtResourceList& list, bool abbreviate) {
  std::vector<std::string> seen;
  std::string out;
  ContextList<VtResource>::cursor_t cur = nullptr;
  while (VtResource* r = list.list().next(cur)) {
    std::string e = resource_entry(*r, abbreviate);
    // Entries are compared as finished text, so one name with two different printed amounts
    // appears twice; the order is that of first appearance.
    if (std::find(seen.begin(), seen.end(), e) != seen.end()) continue;
    seen.push_back(e);
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

std::string cpu_text(const CpuUsage& u) {
  string s;
  return text(u.cpuBArray().to_string(s));
}

// Gives null for a null usage; the callers leave such a result out, so the CPU lists in the
// records hold no null entries.
VTQ_TASK_CPU* Create_VTQ_TASK_CPU(const CpuUsage* u) {
  if (!u) return nullptr;
  VTQ_TASK_CPU* c = new VTQ_TASK_CPU;
  c->cpus = cpu_text(*u);
  return c;
}

// A machine: name only without step and node; with a step its state there ("IDLE" when
// the step does not list it); with a node the CPU lists of the node's usage there.
VTQ_MACH* Create_VTQ_MACH(VtMachine* m, Step* step, Node* node) {
  if (!m) return nullptr;
  VTQ_MACH* rec = new VTQ_MACH;
  rec->name = text(m->name());
  if (step) {
    Step::machine_list_t::cursor_t cur = nullptr;
    Status* st = nullptr;
    // A machine listed without a status counts like one that is not listed: st stays null and the
    // state reads "IDLE".
    if (step->machineList().find(*m, cur) && cur && cur->element) st = cur->element->attribute;
    rec->state = st ? Step::stateName(st->_value) : "IDLE";
  }
  if (node) {
    if (NodeMachineUsage* u = node->usageOn(m)) {
      const SimpleVector<CpuUsage*>& cpus = u->cpuUsages();
      for (int i = 0; i < cpus.size(); ++i)
        if (VTQ_TASK_CPU* c = Create_VTQ_TASK_CPU(cpus[i])) rec->cpus.push_back(c);
    }
  }
  return rec;
}

// Deletes what the machine record owns but not the record itself; each caller deletes that
// afterwards.
void Free_VTQ_MACH(VTQ_MACH* m) {
  if (!m) return;
  for (VTQ_TASK_CPU*& c : m->cpus) delete c;
  m->cpus.clear();
}

void free_machines(std::vector<VTQ_MACH*>& machines) {
  for (VTQ_MACH*& m : machines) {
    Free_VTQ_MACH(m);
    delete m;
  }
  machines.clear();
}

// The model keeps no task instances: they are the tasks a node runs on each of its
// machines (tasks per machine times the node's instances there, cmStep::tasksOnMachine),
// the master task taking the first of the first machine's. An instance's CPU list is the
// machine's CPU usage of the same position, when there is one.
void add_task_instances(VTQ_TASK* t, Node& node, Step* step) {
  // Take a master and one other task, with 4 instances on each of machines A and B. The master
  // gets one instance on A with CPU usage 0. The other task skips that one, taking 3 on A (usages
  // 1 to 3, ids 0 to 2) and 4 on B (usages 0 to 3, ids 3 to 6).
  bool has_master = false;
  ContextList<Task>::cursor_t tc = nullptr;
  while (Task* k = node.tasks().list().next(tc)) has_master = has_master || k->taskType() == Task::MASTER;
  const bool master = t->task_type == Task::MASTER;
  constexpr int64_t MAX_INSTANCES = 1 << 20;   // a node's own bound
  int id = 0;
  bool first = true;
  Node::machine_list_t::cursor_t cur = nullptr;
  while (Node::machine_list_t::AttributedAssociation* a = node.machines().list().next(cur)) {
    NodeMachineUsage* u = a->attribute;
    // The cast widens the product to 64 bits before it is formed. A machine without a usage record
    // runs no instances.
    int64_t here = u ? static_cast<int64_t>(node.initiatorCount()) * u->machineCount() : 0;
    int64_t skip = 0;
    if (master) {
      // Only the first machine in the list can host the master: if none run there, the master gets
      // no instance at all, because first is cleared in any case.
      here = first && here > 0 ? 1 : 0;
    } else if (first && has_master && here > 0) {
      skip = 1;   // the master task's
      --here;
    }
    first = false;
    // The id runs on across the machines, so the bound limits the task's instances in total and
    // not those of one machine.
    for (int64_t i = 0; i < here && id < MAX_INSTANCES; ++i) {
      VTQ_TASK_INST* inst = new VTQ_TASK_INST;
      inst->instance_id = id++;
      inst->machine = Create_VTQ_MACH(a->object, nullptr, nullptr);
      inst->state = "IDLE";
      if (step) {
        Step::machine_list_t::cursor_t sc = nullptr;
        if (a->object && step->machineList().find(*a->object, sc) && sc && sc->element && sc->element->attribute)
          inst->state = Step::stateName(sc->element->attribute->_value);
      }
      const int64_t k = skip + i;
      // There may be fewer CPU usages than instances; an instance past the last one keeps an empty
      // CPU list.
      if (u && k < u->cpuUsages().size())
        if (VTQ_TASK_CPU* c = Create_VTQ_TASK_CPU(u->cpuUsages()[static_cast<int>(k)])) inst->cpus.push_back(c);
      inst->task_rec = t;
      t->instances.push_back(inst);
    }
  }
}

VTQ_TASK* Create_VTQ_TASK(Task* task, VTQ_NODE* noderec, Step* step) {
  if (!task) return nullptr;
  VTQ_TASK* t = new VTQ_TASK;
  t->task = task;
  t->name = std::to_string(task->index());
  t->task_type = task->taskType();
  if (step) {
    // TaskVars is made from the step alone, so all tasks of a step show the same executable,
    // arguments and size.
    TaskVars vars(*step);
    t->executable = text(vars.executable());
    t->exec_args = text(vars.execArgs());
    t->exec_base = text(vars.execBase());
    t->exec_path = text(vars.execPath());
    t->exec_size = vars.execSize();
  }
  // Every task of a node needs the node's amounts per task.
  if (noderec && noderec->node) t->resources = resources_text(noderec->node->resourceReqs(), true);
  t->node_rec = noderec;
  // Comes after task_type is set, which decides whether t is given the master's instance or the
  // rest.
  if (noderec && noderec->node) add_task_instances(t, *noderec->node, step);
  return t;
}

void Free_VTQ_TASK(VTQ_TASK* t) {
  if (!t) return;
  for (VTQ_TASK_INST*& i : t->instances) {
    if (i) {
      for (VTQ_TASK_CPU*& c : i->cpus) delete c;
      Free_VTQ_MACH(i->machine);
      delete i->machine;
    }
    delete i;
  }
  t->instances.clear();
}

VTQ_NODE* Create_VTQ_NODE(Node* node, VTQ_STEP* steprec, Step* step) {
  if (!node) return nullptr;
  VTQ_NODE* n = new VTQ_NODE;
  // Set before the tasks are built: Create_VTQ_TASK reaches the resources and machines through
  // noderec->node.
  n->node = node;
  n->name = text(node->name());
  n->node_min = node->minInstances();
  n->node_max = node->maxInstances();
  n->requirements = text(node->requirements());
  n->preferences = text(node->preferences());
  Node::machine_list_t::cursor_t cur = nullptr;
  while (Node::machine_list_t::AttributedAssociation* a = node->machines().list().next(cur))
    if (VTQ_MACH* m = Create_VTQ_MACH(a->object, step, node)) n->machines.push_back(m);
  // Amounts are given in full digits here, while the task records built below show the same
  // requirements abbreviated.
  n->resources = resources_text(node->resourceReqs(), false);
  ContextList<Task>::cursor_t tc = nullptr;
  while (Task* t = node->tasks().list().next(tc))
    if (VTQ_TASK* rec = Create_VTQ_TASK(t, n, step)) n->tasks.push_back(rec);
  n->step_rec = steprec;
  return n;
}

void Free_VTQ_NODE(VTQ_NODE* n) {
  if (!n) return;
  free_machines(n->machines);
  for (VTQ_TASK*& t : n->tasks) {
    Free_VTQ_TASK(t);
    delete t;
  }
  n->tasks.clear();
}

VtMachine* first_machine(Step* step) {
  Step::machine_list_t::cursor_t cur = nullptr;
  Step::machine_list_t::AttributedAssociation* a = step->machineList().list().next(cur);
  return a ? a->object : nullptr;
}

VTQ_USAGE* Create_VTQ_USAGE(Step* step) {
  if (!step) return nullptr;
  VtMachine* m = first_machine(step);
  // A step with no machine has no usage record at all, so readers of step records must expect a
  // null usage.
  if (!m) return nullptr;
  VTQ_USAGE* u = new VTQ_USAGE;
  u->machine_name = text(m->name());
  u->machine_speed = 0;   // the machine model keeps no speed
  auto copy = [](const VtRusage& from, vtq_rusage& to) {
    to.utime_sec = from.utime_sec;
    to.utime_usec = from.utime_usec;
    to.stime_sec = from.stime_sec;
    to.stime_usec = from.stime_usec;
    // The counter array of vtq_rusage must hold at least VtRusage::COUNTERS entries, as the loop
    // is bounded by the model's count.
    for (int i = 0; i < VtRusage::COUNTERS; ++i) to.counters[i] = from.counters[i];
  };
  copy(step->starterRusage(), u->starter_rusage);
  copy(step->stepRusage(), u->step_rusage);
  return u;
}

VTQ_ADAPTER_REQ* Create_VTQ_ADAPTER_REQ(AdapterReq* req) {
  if (!req) return nullptr;
  VTQ_ADAPTER_REQ* r = new VTQ_ADAPTER_REQ;
  r->adapter_req = req;
  r->name = text(req->_name);
  r->comm = text(req->_protocol);
  r->subsystem = req->_mode;
  r->sharing = req->_exclusive ? 2 : 0;
  r->instances = req->_instances;
  return r;
}

VTQ_LIMITS* Create_VTQ_LIMITS(const StepVars* v) {
  if (!v) return nullptr;
  VTQ_LIMITS* l = new VTQ_LIMITS;
  auto pair = [v](StepVars::Limit k) { return adjusted(v->limitHard(k), v->limitSoft(k)); };
  l->cpu = pair(StepVars::CPU_LIMIT);
  l->data = pair(StepVars::DATA_LIMIT);
  l->core = pair(StepVars::CORE_LIMIT);
  l->file = pair(StepVars::FILE_LIMIT);
  l->rss = pair(StepVars::RSS_LIMIT);
  l->stack = pair(StepVars::STACK_LIMIT);
  l->step_cpu = pair(StepVars::STEP_CPU_LIMIT);
  l->wall_clock = adjusted(v->wallClockHard(), v->wallClockSoft());
  // The checkpoint pair is 32 bits: a limit beyond that range counts as none.
  auto narrow = [](int64_t x) { return x > INT32_MAX ? -1 : static_cast<int32_t>(x); };
  // A hard limit of 3000000000 is above 2147483647 and becomes -1, while a soft limit of 600
  // beside it stays 600.
  vtq_limit_pair64 ck = pair(StepVars::CKPT_TIME_LIMIT);
  l->ckpt_hard = narrow(ck.hard);
  l->ckpt_soft = narrow(ck.soft);
  if (l->ckpt_hard >= 0 && (l->ckpt_soft < 0 || l->ckpt_soft > l->ckpt_hard)) l->ckpt_soft = l->ckpt_hard;
  l->as = pair(StepVars::AS_LIMIT);
  l->nproc = pair(StepVars::NPROC_LIMIT);
  l->memlock = pair(StepVars::MEMLOCK_LIMIT);
  l->locks = pair(StepVars::LOCKS_LIMIT);
  l->nofile = pair(StepVars::NOFILE_LIMIT);
  return l;
}

// Only 0 and 1 have words; any other value, negative ones included, is printed as its digits, so 4
// gives "4".
std::string blocking_text(int32_t b) {
  if (b == 0) return "UNSPECIFIED";
  if (b == 1) return "UNLIMITED";
  return std::to_string(b);
}

// The identifier text of a job cut before its last dot; a text without a dot stays whole.
std::string host_part(const std::string& id) {
  const size_t dot = id.rfind('.');
  return dot == std::string::npos ? id : id.substr(0, dot);
}

// Reads what follows the dot host_part cuts at: "host.dom.17" splits into "host.dom" and 17.
// Without a dot the whole text is read, and atoi gives 0 when it does not start with a number.
int job_number_of(const std::string& id) {
  const size_t dot = id.rfind('.');
  return atoi(dot == std::string::npos ? id.c_str() : id.c_str() + dot + 1);
}

// The items of a ";"-joined text.
std::vector<std::string> split_items(const std::string& env) {
  std::vector<std::string> out;
  size_t start = 0;
  // Runs at least once, so an empty text gives one empty item, and "A=1;;B=2" gives "A=1", "" and
  // "B=2". env_text drops the empty ones and makes "A=1 B=2" of it.
  for (;;) {
    const size_t semi = env.find(';', start);
    out.push_back(env.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return out;
}

// The environment as its NAME=value items joined by single blanks.
std::string env_text(const string& env) {
  std::string out;
  for (const std::string& item : split_items(text(env))) {
    if (item.empty()) continue;
    if (!out.empty()) out += ' ';
    out += item;
  }
  return out;
}

int step_flags(const VTQ_STEP& r, Step* step, const StepVars* vars) {
  int f = (step->flag_word() & FAVORED_JOB_FLAG) ? VTQ_FAVORED : 0;
  // Indexed by job type; type 3 has no flag and adds nothing, and the range check below keeps
  // other values out of the array.
  static const int job_types[] = {VTQ_SERIAL, VTQ_PARALLEL, VTQ_PVM, 0, VTQ_KETRA};
  if (r.job_type >= 0 && r.job_type <= 4) f |= job_types[r.job_type];
  f |= r.interactive ? VTQ_INTERACTIVE : VTQ_BATCH;
  const int32_t hold = step->holdType();
  if (hold & Step::HOLD_USER) f |= VTQ_USER_HOLD;
  // A move hold counts as a system hold too: HOLD_MOVE alone sets both VTQ_SYSTEM_HOLD and
  // VTQ_MOVE_JOB_HOLD.
  if (hold & (Step::HOLD_SYSTEM | Step::HOLD_MOVE)) f |= VTQ_SYSTEM_HOLD;
  if (hold & Step::HOLD_MOVE) f |= VTQ_MOVE_JOB_HOLD;
  if (r.checkpoint == 2) f |= VTQ_CKPT_2;
  if (r.checkpoint == 3) f |= VTQ_CKPT_3;
  if (r.checkpoint == 5) f |= VTQ_CKPT_5;
  f |= r.restart ? VTQ_RESTART : VTQ_NO_RESTART;
  static const int usages[] = {VTQ_NODE_SHARED, VTQ_NODE_SHARED_STEP, VTQ_NODE_NOT_SHARED_STEP,
                               VTQ_NODE_NOT_SHARED, VTQ_NODE_SLICE_NOT_SHARED};
  if (r.node_usage >= 0 && r.node_usage <= 4) f |= usages[r.node_usage];
  if (vars) {
    // When both staging bits are set, only the inbound flag is given.
    if (vars->flags() & VARS_DSTG_INBOUND)
      f |= VTQ_DSTG_INBOUND;
    else if (vars->flags() & VARS_DSTG_OUTBOUND)
      f |= VTQ_DSTG_OUTBOUND;
  }
  return f;
}

}  // namespace

// Needs a job record whose job and job_number are already set, since both are read here. Returns
// null without a step or a job record. The caller owns the result and ends it with Free_VTQ_STEP,
// then delete.
VTQ_STEP* Create_VTQ_STEP(Step* step, VTQ_JOB* jobrec) {
  if (!step || !jobrec) return nullptr;
  VTQ_STEP* r = new VTQ_STEP;
  r->step = step;   // kept alive by its job, which the job record holds
  r->job_number = jobrec->job_number;
  r->step_number = step->number();
  r->id_host = jobrec->job ? host_part(text(jobrec->job->id())) : std::string();
  r->step_name = text(step->stepName());
  r->job_type = step->jobType();
  r->interactive = step->job() && step->job()->jobType() == Job::INTERACTIVE ? 1 : 0;

  r->dispatch_time = step->dispatchTime();
  r->eligibility_time = step->eligibilityTime();
  r->completion_date = step->completionDate();
  r->completion_code = step->exitCode();
  r->state = step->state();
  r->user_priority = step->stepVars().user_priority();
  r->system_priority = step->sysprio();
  r->user_hold_time = step->userHoldTime();   // the central manager counts the current hold in
  r->class_sysprio = step->classSysprio();
  r->group_sysprio = step->groupSysprio();
  r->user_sysprio = step->userSysprio();
  r->q_sysprio = step->sysprio();
  r->previous_q_sysprio = step->previousSysprio();

  Step::machine_list_t::cursor_t cur = nullptr;
  // No step or node is passed, so these records carry names only; states and CPU lists are in the
  // machine records of the nodes.
  while (Step::machine_list_t::AttributedAssociation* a = step->machineList().list().next(cur))
    if (VTQ_MACH* m = Create_VTQ_MACH(a->object, nullptr, nullptr)) r->machines.push_back(m);

  r->tracker = text(step->tracker());
  r->tracker_args = text(step->trackerArgs());
  r->umask = text(step->umask());
  r->dependency = text(step->dependency());
  r->task_geometry = text(step->taskGeometry());
  // Sharing modes 3 and 4 use the machines alone: not shared.
  r->node_usage = step->_sharing >= 0 && step->_sharing <= 4 ? step->_sharing : 0;
  r->usage = Create_VTQ_USAGE(step);
  ContextList<AdapterReq>::cursor_t ac = nullptr;
  while (AdapterReq* a = step->adapterReqs().list().next(ac))
    if (VTQ_ADAPTER_REQ* rec = Create_VTQ_ADAPTER_REQ(a)) r->adapter_reqs.push_back(rec);
  r->reservation_id = text(step->reservationId());
  r->requested_res_id = text(step->requestedResId());
  r->preemptable = step->_preemptable;
  const SimpleVector<string>& wait = step->preemptWaitList();
  for (int i = 0; i < wait.size(); ++i) r->preempt_wait_list.push_back(text(wait[i]));

  const StepVars* vars = &step->stepVars();
  r->account = text(vars->account());
  r->blocking = blocking_text(vars->blocking());
  r->limits = Create_VTQ_LIMITS(vars);
  r->checkpoint = vars->checkpoint();
  r->class_name = text(vars->step_class());
  r->comment = text(vars->comment());
  r->env = env_text(vars->environment());
  r->err = text(vars->error());
  r->image_size = vars->image_size() < 0 ? 0 : vars->image_size();
  r->large_page = vars->large_page();
  r->iwd = text(vars->initial_dir());
  r->shell = text(vars->shell());
  r->group = text(vars->group());
  r->hold = vars->hold();
  r->in = text(vars->input());
  r->out = text(vars->output());
  r->notification = vars->notification();
  r->notify_user = text(vars->notify_user());
  r->hold_until = vars->start_date();
  r->ckpt_dir = text(vars->ckpt_dir());
  // One trailing slash goes, so "/ckpt/" becomes "/ckpt"; the size check keeps "/" itself from
  // turning empty.
  if (r->ckpt_dir.size() > 1 && r->ckpt_dir.back() == '/') r->ckpt_dir.pop_back();
  r->ckpt_file = text(vars->ckpt_file());
  r->ckpt_exec_dir = text(vars->ckpt_execute_dir());
  r->cluster_option = text(vars->cluster_option());
  r->coschedule = (vars->flags() & VARS_COSCHEDULE) ? 1 : 0;

  ContextList<Node>::cursor_t nc = nullptr;
  while (Node* n = step->nodes().list().next(nc))
    if (VTQ_NODE* rec = Create_VTQ_NODE(n, r, step)) r->nodes.push_back(rec);

  // step_flags reads job_type, interactive, checkpoint and node_usage from the record, so it must
  // come after all of them are filled in.
  r->flags = step_flags(*r, step, vars);
  r->job_rec = jobrec;
  r->preempted_by = text(step->_preemptor_id);
  r->preempt_history = text(step->_preemption_log);
  r->considered_at = step->consideredAt();
  r->recurring = step->recurringMark() ? "True" : "False";
  r->stripe_min_networks = "False";
  return r;
}

void Update_VTQ_STEP(VTQ_STEP* step) {
  if (step) step->windows = 0;
}

void Free_VTQ_STEP(VTQ_STEP* r) {
  if (!r) return;
  delete r->usage;
  r->usage = nullptr;
  free_machines(r->machines);
  for (VTQ_ADAPTER_REQ*& a : r->adapter_reqs) delete a;
  r->adapter_reqs.clear();
  for (VTQ_NODE*& n : r->nodes) {
    Free_VTQ_NODE(n);
    delete n;
  }
  r->nodes.clear();
  delete r->limits;
  r->limits = nullptr;
  // switch_rec and step are only forgotten, not deleted: the step is the model's and lives by the
  // job's reference.
  r->switch_rec = nullptr;
  r->step = nullptr;
}

VTQ_JOB* Create_VTQ_JOB(Job* job) {
  if (!job) return nullptr;
  VTQ_JOB* r = new VTQ_JOB;
  r->job = job;
  // Keeps the job and, through it, its steps alive while the records point at them; Free_VTQ_JOB
  // gives this reference back, so each record needs that call before it is deleted.
  job->get_ref("VTQ_JOB* Create_VTQ_JOB(Job*)");
  const std::string id = text(job->id());
  // Has to be known before the steps are built, because each step record copies it.
  r->job_number = job_number_of(id);
  r->job_name = id;
  r->schedd_host = text(job->scheddHost());
  r->submit_host = text(job->submitHost());
  r->queue_date = job->queueDate();
  r->completion_date = job->completionDate();
  r->owner = text(job->owner());
  // The owner's ids as the central manager's host knows the owner; none: 0 and empty.
  if (job->ownerUid() >= 0) {
    r->uid = job->ownerUid();
    r->unix_group = text(job->ownerGroup());
    r->gid = job->ownerGid() >= 0 ? job->ownerGid() : 0;
  }
  JobStepList::cursor_t cur = nullptr;
  for (Step* s = job->getFirstStep(cur); s; s = job->getNextStep(cur)) {
    VTQ_STEP* rec = Create_VTQ_STEP(s, r);
    Update_VTQ_STEP(rec);
    r->steps.push_back(rec);
  }
  // The first step of type 1 or 2 decides and the rest are not looked at: step types 0, 2, 1 give
  // 4, and types 0, 0 leave it at 1.
  r->job_type = 1;
  for (VTQ_STEP* s : r->steps) {
    if (!s) continue;
    if (s->job_type == 1) {
      r->job_type = 2;
      break;
    }
    if (s->job_type == 2) {
      r->job_type = 4;
      break;
    }
  }
  return r;
}

void Free_VTQ_JOB(VTQ_JOB* r) {
  if (!r) return;
  for (VTQ_STEP*& s : r->steps) {
    Free_VTQ_STEP(s);
    delete s;
  }
  r->steps.clear();
  // Comes after the step records are gone, since the job may go away with this reference and they
  // point into it. With job then set to null, a second call finds no steps and no reference to
  // release.
  if (r->job) r->job->rel_ref("void Free_VTQ_JOB(VTQ_JOB*)");
  r->job = nullptr;
}
