/*
 * Prints the long listing of one job step as a fixed sequence of labelled lines, each a message of
 * catalog set 14 with its default text. DisplayStepLong goes through the job record, the step
 * record and the step's core object in output order and calls helpers for the Ketra values, the
 * limits and the node sections where those belong. Most text values are escaped by vtq_shown on
 * their way to the printer. The globals schedd_query and query_main choose between variants of the
 * lines, so they must be set before the call. Machines met while the node sections print are
 * collected for the host tree that ends the listing.
 */
#include "commands/Vtq_cmd_long.h"

#include <stdio.h>

#include <string>
#include <vector>

#include "client/CmFile.h"
#include "commands/Vtq_cmd_format.h"
#include "commands/Vtq_cmd_negotiator.h"
#include "commands/Vtq_cmd_options.h"
#include "commands/Vtq_cmd_status.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/VtMCluster.h"

// Read while printing, by the helpers as well as by DisplayStepLong, so a value left over from one
// listing changes the next.
int schedd_query = 0;
// Has an effect only together with the step's SCALE_ACROSS flag; for other steps the listing is
// the same with 0 and 1.
int query_main = 0;

namespace {

// Step types of the record's job_type.
enum { TYPE_SERIAL = 0, TYPE_PARALLEL = 1, TYPE_PVM = 2, TYPE_KETRA = 4 };

// Passed as the format itself, so it must not contain a percent sign.
const char kSeparator[] =
    "--------------------------------------------------------------------------------\n";

// One catalog line of set 14 with a text value (shown escaped).
void text_line(int id, const char* fmt, const std::string& value) {
  dprintfx(0x83, 14, id, fmt, vtq_shown(value).c_str());
}

// The value goes into a %1$d, so a wider number has to be brought into int range by the caller, as
// is done for the step's cpu total.
void int_line(int id, const char* fmt, int value) { dprintfx(0x83, 14, id, fmt, value); }

// A time of 0 is not taken as unset: it prints as the first second of 1970. A line that has to
// stay empty must make that choice itself and use text_line, as the completion date does.
void date_line(int id, const char* fmt, time_t when) { text_line(id, fmt, NLS_Time_r(when)); }

// Any nonzero value counts as yes. Lines that print "Yes" and "No" with a capital do not use this.
const char* yes_no(int v) { return v ? "yes" : "no"; }


// The states in which the completion date is shown. Rejected and not-run steps are in this set but
// not in coded_state: they print a date with an empty completion code.
bool completed_state(int state) {
  return state == VTQ_COMPLETED || state == VTQ_REJECTED || state == VTQ_REMOVED ||
         state == VTQ_CANCELED || state == VTQ_NOT_RUN || state == VTQ_TERMINATED;
}

// For a state outside this set the code line is still printed, but empty, so a number held in
// completion_code does not pass for a result.
bool coded_state(int state) {
  return state == VTQ_COMPLETED || state == VTQ_REMOVED || state == VTQ_CANCELED ||
         state == VTQ_TERMINATED;
}

// Looks at the first entry of the first node and does not search further, so the result is null
// when that node is null or has no tasks, even if a later node has some. The entry itself may be
// null too; callers test the result before using it.
const VTQ_TASK* first_task(const VTQ_STEP* step) {
  if (step->nodes.empty() || !step->nodes[0] || step->nodes[0]->tasks.empty()) return nullptr;
  return step->nodes[0]->tasks[0];
}

// The task whose resources the step shows: of a parallel step any task but the master,
// of any other its master task (tasks are untyped outside parallel steps: then the first).
const VTQ_TASK* resource_task(const VTQ_STEP* step) {
  // Remembers the first non-null task as the fallback for steps that are not parallel.
  const VTQ_TASK* first = nullptr;
  for (const VTQ_NODE* n : step->nodes) {
    if (!n) continue;
    for (const VTQ_TASK* t : n->tasks) {
      if (!t) continue;
      if (!first) first = t;
      // Both sides are truth values: a parallel step accepts a task that is not the master, any
      // other step accepts the master. With a master and a worker in a parallel step, the master
      // gives true == false and is passed over, the worker gives true == true and is returned.
      if ((step->job_type == TYPE_PARALLEL) == (t->task_type != Task::MASTER)) return t;
    }
  }
  // A parallel step with nothing but a master task gets null, which leaves its Resources line
  // empty instead of showing the master's resources.
  return step->job_type == TYPE_PARALLEL ? nullptr : first;
}

// An unknown job type gives an empty name, not an error. The interactive suffix is added whatever
// the type, for example "Serial (Interactive)".
std::string step_type_name(const VTQ_STEP* step) {
  std::string name;
  switch (step->job_type) {
    case TYPE_SERIAL: name = "Serial"; break;
    case TYPE_PARALLEL: name = step->mpich ? "MPICH Parallel" : "General Parallel"; break;
    case TYPE_PVM: name = "PVM3"; break;
    case TYPE_KETRA: name = "Ketra"; break;
    default: break;
  }
  if (step->flags & VTQ_INTERACTIVE) name += " (Interactive)";
  return name;
}

// The directory to print before the checkpoint file name. It is empty without a directory or when
// the file is an absolute path: "/ckpt" with "build.ckpt" gives "/ckpt/", "/ckpt/" with
// "/abs/file" gives "". With an empty file name the directory is still returned.
std::string checkpoint_prefix(const VTQ_STEP* step) {
  if (step->ckpt_dir.empty() || (!step->ckpt_file.empty() && step->ckpt_file[0] == '/'))
    return "";
  std::string prefix = step->ckpt_dir;
  // The check above has ruled out an empty directory, so back() has a character to look at. A
  // slash already there is not doubled.
  if (prefix.back() != '/') prefix += "/";
  return prefix;
}

// A number of the Ketra lines: in decimal when above 0, else empty.
std::string positive(int32_t n) { return n > 0 ? std::to_string(n) : std::string(); }

// A shape as "XxYxZ" when its first side is above 0, else empty.
std::string shape_text(const int32_t* shape) {
  // Only the first side decides; the others are printed as they stand. {1, 1, 2} gives "1x1x2",
  // {0, 4, 4} gives "". The pointer must lead to three numbers.
  if (shape[0] <= 0) return "";
  return std::to_string(shape[0]) + "x" + std::to_string(shape[1]) + "x" + std::to_string(shape[2]);
}

// The caller supplies the text for a value that is none of the three: the requested wiring shows
// "Unknown" then, the allocated one stays empty.
const char* wiring_text(int32_t connection, const char* other) {
  switch (connection) {
    case StepVars::KT_MESH: return "MESH";
    case StepVars::KT_TORUS: return "TORUS";
    case StepVars::KT_PREFER_TORUS: return "PREFER TORUS";
    default: return other;
  }
}

const char* partition_type_name(int32_t type) {
  // Indexed directly by the partition type, so the names must stand in the numeric order of the
  // StepVars constants. The range test relies on the same order; a new type needs its name here
  // and, if it comes last, a new upper bound.
  static const char* const names[] = {"HPC", "HTC_SMP", "HTC_DUAL", "HTC_VN", "HTC_LINUX_SMP"};
  return type >= StepVars::KT_HPC && type <= StepVars::KT_HTC_LINUX_SMP ? names[type] : "<unknown>";
}

// An empty list gives an empty string, and there is no comma at either end: R000 and R001 give
// "R000,R001".
std::string joined(const SimpleVector<string>& names) {
  std::string text;
  for (int i = 0; i < names.size(); ++i) {
    if (i) text += ",";
    text += names[i].c_str();
  }
  return text;
}

// The Ketra lines: the request from the step variables, the partition the step holds from
// the step.
void ketra_lines(const VTQ_STEP* step) {
  // Stands in for a missing core object, so such a step still prints the full set of Ketra lines
  // from default values and nothing below has to test for null. It is shared between calls and
  // therefore const.
  static const Step none;
  const Step& s = step->step ? *step->step : none;
  // v is what the job asked for, s what the step holds. The same quantity often exists in both, as
  // with size, shape and wiring, so mixing them up would still compile.
  const StepVars& v = s.stepVars();
  // A partition state is shown only for a step that holds a partition. Without an id the state
  // line stays empty, even if the core object has a state set.
  const bool allocated = !s.ktPartitionId().empty();
  text_line(697, "     Size Requested: %1$s\n", positive(v.kt_size()));
  text_line(698, "     Size Allocated: %1$s\n", positive(s.ktSize()));
  text_line(699, "    Shape Requested: %1$s\n", shape_text(v.kt_shape()));
  text_line(700, "    Shape Allocated: %1$s\n", shape_text(s.ktShape()));
  text_line(701, "   Wiring Requested: %1$s\n", wiring_text(v.kt_connection(), "Unknown"));
  text_line(702, "   Wiring Allocated: %1$s\n", wiring_text(s.ktConnection(), ""));
  text_line(704, "             Rotate: %1$s\n", (v.flags() & StepVars::KT_ROTATE) ? "True" : "False");
  text_line(709, "   Ketra Status: %1$s\n", Step::ktJobStateName(s.ktJobState()));
  text_line(705, "   Ketra Job Id: %1$s\n", positive(s.ktJobId()));
  text_line(708, "Partition Requested: %1$s\n", v.kt_partition().c_str());
  text_line(706, "Partition Allocated: %1$s\n", s.ktPartitionId().c_str());
  text_line(816, "  KT Partition Type: %1$s\n", partition_type_name(v.kt_partition_type()));
  text_line(795, " KT Partition State: %1$s\n",
            allocated ? Step::ktPartitionStateName(s.ktPartitionState()) : "");
  text_line(799, "Base Partition List: %1$s\n", joined(s.ktBPList()));
  text_line(798, "     IONodes Per BP: %1$s\n", joined(s.ktIONodeList()));
  text_line(751, "    KT Requirements: %1$s\n", v.kt_requirements().c_str());
  text_line(707, "         Error Text: %1$s\n", s.ktErrorText().c_str());
}

// With null limits all 28 lines are still printed, but with empty values, so the layout of the
// listing does not depend on the limits record.
void limit_lines(const VTQ_LIMITS* limits) {
  enum Kind { TIME, BYTES, UNITS };
  struct Pair {
    int hard_id;
    const char* hard_text;
    int soft_id;
    const char* soft_text;
    Kind kind;
    int64_t hard, soft;
  };
  // Lets the table be filled without testing each value for null. Its numbers never reach the
  // output, because formatting below is skipped when limits is null.
  VTQ_LIMITS none;
  const VTQ_LIMITS& l = limits ? *limits : none;
  // The order of this table is the order of the output; the message numbers do not follow it. It
  // holds copies of this step's values, so it cannot be made static.
  const Pair pairs[] = {
      {429, "    Ckpt Hard Limit: %1$s\n", 431, "    Ckpt Soft Limit: %1$s\n", TIME, l.ckpt_hard,
       l.ckpt_soft},
      {53, "     Cpu Hard Limit: %1$s\n", 55, "     Cpu Soft Limit: %1$s\n", TIME, l.cpu.hard,
       l.cpu.soft},
      {57, "    Data Hard Limit: %1$s\n", 59, "    Data Soft Limit: %1$s\n", BYTES, l.data.hard,
       l.data.soft},
      {779, "      As Hard Limit: %1$s\n", 780, "      As Soft Limit: %1$s\n", BYTES, l.as.hard,
       l.as.soft},
      {781, "   Nproc Hard Limit: %1$s\n", 782, "   Nproc Soft Limit: %1$s\n", UNITS,
       l.nproc.hard, l.nproc.soft},
      {783, " Memlock Hard Limit: %1$s\n", 784, " Memlock Soft Limit: %1$s\n", BYTES,
       l.memlock.hard, l.memlock.soft},
      {785, "   Locks Hard Limit: %1$s\n", 786, "   Locks Soft Limit: %1$s\n", UNITS,
       l.locks.hard, l.locks.soft},
      {787, "  Nofile Hard Limit: %1$s\n", 788, "  Nofile Soft Limit: %1$s\n", UNITS,
       l.nofile.hard, l.nofile.soft},
      {61, "    Core Hard Limit: %1$s\n", 63, "    Core Soft Limit: %1$s\n", BYTES, l.core.hard,
       l.core.soft},
      {65, "    File Hard Limit: %1$s\n", 67, "    File Soft Limit: %1$s\n", BYTES, l.file.hard,
       l.file.soft},
      {69, "   Stack Hard Limit: %1$s\n", 71, "   Stack Soft Limit: %1$s\n", BYTES,
       l.stack.hard, l.stack.soft},
      {73, "     Rss Hard Limit: %1$s\n", 75, "     Rss Soft Limit: %1$s\n", BYTES, l.rss.hard,
       l.rss.soft},
      {77, "Step Cpu Hard Limit: %1$s\n", 79, "Step Cpu Soft Limit: %1$s\n", TIME,
       l.step_cpu.hard, l.step_cpu.soft},
      {81, "Wall Clk Hard Limit: %1$s\n", 83, "Wall Clk Soft Limit: %1$s\n", TIME,
       l.wall_clock.hard, l.wall_clock.soft},
  };
  for (const Pair& p : pairs) {
    // Declared inside the loop so that both start empty for each pair; without limits they are
    // printed that way.
    std::string hard, soft;
    if (limits) {
      switch (p.kind) {
        case TIME: FormatTimeLimit(hard, p.hard), FormatTimeLimit(soft, p.soft); break;
        case BYTES: FormatByteLimit(hard, p.hard), FormatByteLimit(soft, p.soft); break;
        case UNITS: FormatUnitLimit(hard, p.hard), FormatUnitLimit(soft, p.soft); break;
      }
    }
    text_line(p.hard_id, p.hard_text, hard);
    text_line(p.soft_id, p.soft_text, soft);
  }
}

// The lines of a node's machines; with collect, the machines go to the host tree.
void machine_lines(const VTQ_STEP* step, const VTQ_NODE* node, bool pvm,
                   std::vector<VTQ_MACH*>& tree) {
  // A separate message without arguments serves a node that has no machines, so that no bare
  // colons are printed.
  if (node->machines.empty()) {
    dprintfx(0x83, 14, 139, "   Allocated Hosts :\n");
    return;
  }
  // Tells whether a host has been printed yet, not the position in the list: if the first entry is
  // null, the next machine still gets the line with the heading.
  bool first = true;
  for (VTQ_MACH* m : node->machines) {
    if (!m) continue;
    std::string name = m->name, state, cpus;
    // PVM3 hosts carry no state and the fixed cpu text -1, as in "node2.example.com::-1". They are
    // not collected for the host tree either.
    if (pvm) {
      cpus = "-1";
    } else {
      if (schedd_query && !m->vip.empty() && step->quindle_job) name += "(VIP=" + m->vip + ")";
      // Without schedd_query the state stays empty and the line reads "host::cpus". A machine in
      // state SOME_RUNNING is listed as plain RUNNING.
      if (schedd_query) state = m->state == "SOME_RUNNING" ? "RUNNING" : m->state;
      // The text brings a comma before each entry, so cpus 0-1 and 4-5 come out as ":,0-1,4-5" at
      // the end of the host line.
      FormatCpuList(m->cpus, cpus);
      // Stores the record's own pointer; nothing is copied or handed over. Because this depends on
      // schedd_query, the host tree does too.
      if (schedd_query) tree.push_back(m);
    }
    if (first)
      dprintfx(0x83, 14, 137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", vtq_shown(name).c_str(),
               vtq_shown(state).c_str(), vtq_shown(cpus).c_str());
    else
      dprintfx(0x83, 14, 138, "                   + %1$s:%2$s:%3$s\n", vtq_shown(name).c_str(),
               vtq_shown(state).c_str(), vtq_shown(cpus).c_str());
    first = false;
  }
}

void task_lines(const VTQ_STEP* step, const VTQ_NODE* node) {
  for (const VTQ_TASK* t : node->tasks) {
    if (!t) continue;
    NewLine();
    // The executable and its arguments are listed for the master task alone; other tasks show just
    // their instances.
    bool master = t->task_type == Task::MASTER;
    if (master) {
      dprintfx(0x83, 14, 308, "   Master Task\n");
      dprintfx(0x83, 14, 309, "   -----------\n");
      NewLine();
      text_line(143, "      Executable   : %1$s\n", t->executable);
      text_line(144, "      Exec Args    : %1$s\n", t->exec_args);
    } else {
      dprintfx(0x83, 14, 140, "   Task\n");
      dprintfx(0x83, 14, 141, "   ----\n");
      NewLine();
    }
    text_line(145, "      Num Task Inst: %1$s\n", std::to_string(t->instances.size()));
    // A task without instances still gets one Task Instance line, with an empty value.
    if (t->instances.empty()) {
      text_line(146, "      Task Instance: %1$s\n", "");
      continue;
    }
    for (const VTQ_TASK_INST* inst : t->instances) {
      std::string text = FormatTaskInstance(inst);
      // On this path the comma is added even without an address, so the instance text ends in
      // "VIP=" plus the value plus "," or in "," alone.
      if (master && step->quindle_job && schedd_query) {
        if (!step->quindle_vip.empty()) text += "VIP=" + step->quindle_vip;
        text += ",";
      }
      text_line(146, "      Task Instance: %1$s\n", text);
    }
  }
}

// The node sections of a parallel (all lines) or PVM3 step (no tasks, no host tree).
void node_sections(const VTQ_STEP* step, bool main_view, bool scale_across) {
  bool pvm = step->job_type == TYPE_PVM;
  // Printed before the test for nodes, so a step without any still ends its listing with this
  // rule.
  dprintfx(0x83, 14, 366, kSeparator);
  if (step->nodes.empty()) return;
  // Filled across all nodes: the step gets a single host tree after the last node section, not one
  // per node.
  std::vector<VTQ_MACH*> tree;
  for (const VTQ_NODE* node : step->nodes) {
    if (!node) continue;
    dprintfx(0x83, 14, 129, "Node\n");
    dprintfx(0x83, 14, 130, "----\n");
    NewLine();
    text_line(131, "   Name            : %1$s\n", node->name);
    text_line(132, "   Requirements    : %1$s\n", node->requirements);
    text_line(133, "   Preferences     : %1$s\n", node->preferences);
    // "UNSPECIFIED" is treated like an empty value and leads to the minimum and maximum lines.
    // With real blocking, node_max is printed as the total number of tasks instead.
    if (!step->blocking.empty() && step->blocking != "UNSPECIFIED") {
      text_line(363, "   Blocking        : %1$s\n", step->blocking);
      int_line(364, "   Total Tasks     : %1$d\n", node->node_max);
    } else {
      int_line(134, "   Node minimum    : %1$d\n", node->node_min);
      int_line(135, "   Node maximum    : %1$d\n", node->node_max);
    }
    int_line(136, "   Node actual     : %1$d\n", static_cast<int>(node->machines.size()));
    machine_lines(step, node, pvm, tree);
    // A scale-across step lists its hosts but not its tasks, whether or not it is viewed from the
    // main cluster.
    if (!pvm && !scale_across) task_lines(step, node);
  }
  // Leaves before the second rule, so a PVM3 listing ends with its last node section.
  if (pvm) return;
  // Viewed from the main cluster the hosts come by cluster, from the cluster attributes of
  // the answer; the step carries none, so no cluster reports hosts.
  dprintfx(0x83, 14, 366, kSeparator);
  if (main_view) return;
  // Besides a positive fan-out this needs collected machines, which exist only when schedd_query
  // was set.
  if (step->fan_out > 0 && !tree.empty()) DisplayStepHTreePreorder(tree, step->fan_out, 0, 0, 1, nullptr);
}

}  // namespace

// The sequence of the calls is the output format. Most lines are printed even without a value, so
// that the labels stay in place; those that are left out stand under a condition here or in a
// helper.
void DisplayStepLong(int, VTQ_STEP* step, int mode, Job*) {
  if (!step || !step->job_rec) return;
  const VTQ_JOB* job = step->job_rec;
  // May be null. scale_across tests for that and ketra_lines puts a default object in its place;
  // since main_view can only be true with a core object, the code under it uses the pointer
  // directly.
  Step* core = step->step;
  const bool scale_across = core && (core->stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
  const bool main_view = scale_across && query_main;
  // Escaped once here for the headings and the step id, which call the printer directly and so
  // bypass the escaping in text_line.
  const std::string host = vtq_shown(step->id_host);
  const VTQ_TASK* task0 = first_task(step);
  // Can be null even when the list is not empty, so later uses test the pointer and not the list.
  const VTQ_NODE* node0 = step->nodes.empty() ? nullptr : step->nodes[0];
  // These types show command, arguments, requirements and preferences at step level. For parallel
  // and PVM3 steps the requirements and preferences appear in each node section.
  const bool serial_like = step->job_type == TYPE_SERIAL || step->job_type == TYPE_KETRA;

  dprintfx(0x83, 14, 9, "===== Job Step %1$s.%2$d.%3$d =====\n", host.c_str(), step->job_number,
           step->step_number);
  dprintfx(0x83, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", host.c_str(), step->job_number,
           step->step_number);
  text_line(11, "           Job Name: %1$s\n", job->job_name);
  text_line(12, "          Step Name: %1$s\n", step->step_name);
  int_line(13, "  Structure Version: %1$d\n", job->version);
  text_line(14, "              Owner: %1$s\n", job->owner);
  date_line(15, "         Queue Date: %1$s\n", job->queue_date);
  // GetStepStatus needs somewhere to put these two counts; the listing does not use them.
  int active = 0, idle = 0;
  text_line(16, "             Status: %1$s\n",
            GetStepStatus(step->state, step->flags, 1, &active, &idle, step->preempted_by));
  // The text in reservation_soft belongs to an id and is dropped without one; the blank between
  // the two values remains. The requested reservation below uses the same text with a test of its
  // own id.
  bool bound = !step->reservation_id.empty();
  dprintfx(0x83, 14, 625, "     Reservation ID: %1$s %2$s\n",
           vtq_shown(step->reservation_id).c_str(),
           bound ? vtq_shown(step->reservation_soft).c_str() : "");
  bool asked = !step->requested_res_id.empty();
  dprintfx(0x83, 14, 626, "  Requested Res. ID: %1$s %2$s\n",
           vtq_shown(step->requested_res_id).c_str(),
           asked ? vtq_shown(step->reservation_soft).c_str() : "");
  text_line(806, "          Recurring: %1$s\n", step->recurring);
  text_line(664, " Scheduling Cluster: %1$s\n", job->scheduling_cluster);
  text_line(665, " Submitting Cluster: %1$s\n", job->submitting_cluster);
  text_line(680, "    Sending Cluster: %1$s\n", job->sending_cluster);
  text_line(666, "  Requested Cluster: %1$s\n", job->requested_cluster);
  text_line(667, "     Schedd History: %1$s\n", job->schedd_history);
  text_line(668, "   Outbound Schedds: %1$s\n", job->outbound_schedds);
  text_line(669, "    Submitting User: %1$s\n", job->submitting_user);
  date_line(830, "   Eligibility Time: %1$s\n", step->eligibility_time);
  date_line(17, "      Dispatch Time: %1$s\n", step->dispatch_time);
  if ((step->flags & (VTQ_DSTG_INBOUND | VTQ_DSTG_OUTBOUND)) && task0)
    text_line(807, "Data Staging Script: %1$s\n", task0->executable);
  // Does not use date_line, which would print a date for a step that has not ended.
  text_line(19, "    Completion Date: %1$s\n",
            completed_state(step->state) ? NLS_Time_r(step->completion_date) : "");
  text_line(20, "    Completion Code: %1$s\n",
            coded_state(step->state) ? std::to_string(step->completion_code) : "");
  text_line(696, "        Favored Job: %1$s\n", (step->flags & VTQ_FAVORED) ? "Yes" : "No");
  int_line(21, "      User Priority: %1$d\n", step->user_priority);
  int_line(22, "       user_sysprio: %1$d\n", step->user_sysprio);
  int_line(23, "      class_sysprio: %1$d\n", step->class_sysprio);
  int_line(24, "      group_sysprio: %1$d\n", step->group_sysprio);
  // Separate messages without a value, so the labels remain but no number is shown.
  if (schedd_query) {
    dprintfx(0x83, 14, 596, "    System Priority:\n");
    dprintfx(0x83, 14, 597, "          q_sysprio: \n");
    dprintfx(0x83, 14, 639, " Previous q_sysprio: \n");
  } else {
    int_line(25, "    System Priority: %1$d\n", step->system_priority);
    int_line(307, "          q_sysprio: %1$d\n", step->q_sysprio);
    int_line(640, " Previous q_sysprio: %1$d\n", step->previous_q_sysprio);
  }
  static const char* const notifications[] = {"Always", "Error", "Start", "Never", "Complete"};
  // notification is an index into the names, 4 giving "Complete". A number outside 0 to 4 prints
  // an empty value instead of reading past the array.
  text_line(26, "      Notifications: %1$s\n",
            step->notification >= 0 && step->notification <= 4
                ? notifications[step->notification] : "");
  std::string size;
  // The size is held in units of 1024 bytes: 2048 becomes 2097152 and prints as "2.00 mb". A
  // negative size counts as 0, and a size too large for the multiplication is set to INT64_MAX
  // first, because signed overflow is undefined.
  int64_t kb = step->image_size < 0 ? 0 : step->image_size;
  AbbreviatedByteFormat2(size, kb > INT64_MAX / 1024 ? INT64_MAX : kb * 1024);
  text_line(28, " Virtual Image Size: %1$s\n", size);
  text_line(602, "         Large Page: %1$s\n",
            step->large_page == 1 ? "Y" : step->large_page == 2 ? "M" : "N");
  text_line(750, "         Coschedule: %1$s\n", yes_no(step->coschedule));
  // Any value other than 0 and 1 prints as_is.
  text_line(753, "       SMT required: %1$s\n",
            step->smt_required == 0 ? "no" : step->smt_required == 1 ? "yes" : "as_is");
  text_line(755, "    Quindle Job: %1$s\n", yes_no(step->quindle_job));
  if (step->quindle_job) int_line(756, "  Quindle JobID: %1$d\n", step->quindle_job_id);
  // Only 3 and 5 have a text of their own; any other number, such as 2, prints "no".
  text_line(432, "     Checkpointable: %1$s\n",
            step->checkpoint == 3 ? "yes" : step->checkpoint == 5 ? "interval" : "no");
  date_line(421, "    Ckpt Start Time: %1$s\n", step->ckpt_start_time);
  date_line(422, "Good Ckpt Time/Date: %1$s\n", step->good_ckpt_time);
  int_line(423, "   Ckpt Elapse Time: %1$d seconds\n", step->ckpt_elapse_time);
  date_line(424, "Fail Ckpt Time/Date: %1$s\n", step->fail_ckpt_time);
  int_line(425, "    Ckpt Accum Time: %1$d seconds\n", step->ckpt_accum_time);
  // Directory and name are escaped separately because they go to the printer as two arguments,
  // which text_line cannot take.
  std::string prefix = vtq_shown(checkpoint_prefix(step));
  std::string file = vtq_shown(step->ckpt_file);
  if (step->quindle_job)
    dprintfx(0x83, 14, 754, "  Checkpoint SubDir: %1$s%2$s\n", prefix.c_str(), file.c_str());
  else
    dprintfx(0x83, 14, 426, "    Checkpoint File: %1$s%2$s\n", prefix.c_str(), file.c_str());
  text_line(682, "   Ckpt Execute Dir: %1$s\n", step->ckpt_exec_dir);
  text_line(517, "  Restart From Ckpt: %1$s\n", yes_no(step->restart_from_ckpt));
  text_line(427, " Restart Same Nodes: %1$s\n", yes_no(step->restart_same_nodes));
  text_line(30, "            Restart: %1$s\n", yes_no(step->restart));
  text_line(627, "        Preemptable: %1$s\n", yes_no(step->preemptable));
  int_line(628, " Preempt Wait Count: %1$d\n", static_cast<int>(step->preempt_wait_list.size()));
  date_line(31, "     Hold Job Until: %1$s\n", step->hold_until);
  std::string hold_time;
  text_line(800, "     User Hold Time: %1$s\n", FormatTimeLimit(hold_time, step->user_hold_time));
  text_line(711, "               RSet: %1$s\n", step->rset);
  text_line(712, "Mcm Affinity Option: %1$s\n", step->mcm_affinity);
  text_line(789, "      Task Affinity: %1$s\n", step->task_affinity);
  int_line(790, "      Cpus Per Core:  %1$d\n", step->cpus_per_core);
  int_line(797, "   Parallel Threads:  %1$d\n", step->parallel_threads);
  if (serial_like) {
    text_line(32, "                Cmd: %1$s\n", task0 ? task0->executable : "");
    text_line(33, "               Args: %1$s\n", task0 ? task0->exec_args : "");
  }
  // The mode decides here, not schedd_query. The two are set separately, so a caller wanting the
  // whole -x listing must set both.
  text_line(34, "                Env: %1$s\n", mode == VTQ_MODE_SCHEDD ? step->env : "");
  text_line(35, "                 In: %1$s\n", step->in);
  text_line(36, "                Out: %1$s\n", step->out);
  text_line(37, "                Err: %1$s\n", step->err);
  text_line(38, "Initial Working Dir: %1$s\n", step->iwd);
  text_line(39, "         Dependency: %1$s\n", step->dependency);
  text_line(40, "Data Stg Dependency: %1$s\n", step->data_stg_dependency);
  if (!step->task_geometry.empty())
    text_line(361, "      Task_geometry: %1$s\n", step->task_geometry);
  // Can be another task than task0: in a parallel step led by its master, task0 is the master
  // while the resources come from the first other task.
  const VTQ_TASK* rtask = resource_task(step);
  text_line(362, "          Resources: %1$s\n", rtask ? rtask->resources : "");
  text_line(777, "     Node Resources: %1$s\n", node0 ? node0->resources : "");
  if (serial_like) {
    text_line(41, "       Requirements: %1$s\n", node0 ? node0->requirements : "");
    text_line(42, "        Preferences: %1$s\n", node0 ? node0->preferences : "");
  }
  text_line(43, "          Step Type: %1$s\n", step_type_name(step));
  if (step->job_type == TYPE_SERIAL) {
    text_line(44, "     Min Processors: %1$s\n", "");
    text_line(45, "     Max Processors: %1$s\n", "");
  }
  if (step->job_type == TYPE_KETRA) ketra_lines(step);
  // Reads the step's own machine list. The hosts of parallel and PVM3 steps are taken from their
  // nodes further down.
  if (step->job_type == TYPE_SERIAL && !main_view)
    text_line(46, "     Allocated Host: %1$s\n",
              !step->machines.empty() && step->machines[0] ? step->machines[0]->name : "");
  // The slice flag is tested first, so it wins when both flags are set.
  text_line(342, "         Node Usage: %1$s\n",
            (step->flags & VTQ_NODE_SLICE_NOT_SHARED) ? "slice_not_shared"
            : (step->flags & VTQ_NODE_NOT_SHARED)     ? "not_shared"
                                                      : "shared");
  text_line(47, "    Submitting Host: %1$s\n", job->submit_host);
  text_line(656, "        Schedd Host: %1$s\n", job->schedd_host);
  char key[32] = "";
  // Zero-padded to at least six digits, 42 giving "000042". Without schedd_query the buffer keeps
  // its empty string and the line has no value.
  if (schedd_query) snprintf(key, sizeof key, "%06d", job->queue_key);
  text_line(670, "      Job Queue Key: %1$s\n", key);
  text_line(48, "        Notify User: %1$s\n", step->notify_user);
  text_line(49, "              Shell: %1$s\n", step->shell);
  text_line(50, "  Vantrel Group: %1$s\n", step->group);
  text_line(51, "              Class: %1$s\n", step->class_name);
  limit_lines(step->limits);
  text_line(84, "            Comment: %1$s\n", step->comment);
  text_line(85, "            Account: %1$s\n", step->account);
  text_line(86, "         Unix Group: %1$s\n", job->unix_group);
  if (step->job_type == TYPE_PARALLEL && schedd_query)
    int_line(87, " User Space Windows: %1$d\n", step->windows);
  // The format has no line end because the message text brings its own; adding one here would
  // leave a blank line.
  dprintfx(0x83, 14, 90, "Negotiator Messages: %1$s", GetNegotiatorMessage(step).c_str());
  text_line(621, "      Bulk Transfer: %1$s\n", step->bulk_transfer > 0 ? "Yes" : "No");
  text_line(209, "Adapter Requirement: %1$s\n", FormatAdapterReqList(step->adapter_reqs));
  int64_t cpus = accountingTotalConsumableUsed(core, "ConsumableCpus");
  // The total is 64 bits wide but the line prints an int, so a larger sum is shown as INT32_MAX
  // instead of wrapping round.
  int_line(417, "          Step Cpus: %1$d\n",
           cpus > INT32_MAX ? INT32_MAX : static_cast<int>(cpus));
  // One buffer serves the three memory lines; each call writes its result anew before the line is
  // printed.
  std::string bytes;
  text_line(500, "Step Virtual Memory: %1$s\n",
            AbbreviatedByteFormat3(bytes, accountingTotalConsumableUsed(core, "ConsumableVirtualMemory")));
  text_line(501, "   Step Real Memory: %1$s\n",
            AbbreviatedByteFormat3(bytes, accountingTotalConsumableUsed(core, "ConsumableMemory")));
  text_line(804, "Step Large Page Mem: %1$s\n",
            AbbreviatedByteFormat3(bytes, accountingTotalConsumableUsed(core, "ConsumableLargePageMemory")));
  // Needs both the mode and a usage record; with either one lacking, the whole detail block is
  // left out, heading included.
  if (mode == VTQ_MODE_SCHEDD && step->usage) {
    dprintfx(0x83, 14, 91, "--------------- Detail for %s.%d.%d ---------------\n", host.c_str(),
             step->job_number, step->step_number);
    text_line(92, "       Running Host: %1$s\n", step->usage->machine_name);
    dprintfx(0x83, 14, 93, "      Machine Speed: %1$f\n", step->usage->machine_speed);
    display_rusage_starter(step->usage->starter_rusage);
    display_rusage_step(step->usage->step_rusage);
  }
  text_line(801, "     Cluster Option: %1$s\n", step->cluster_option);
  std::string usages;
  // A network usage text ends with a line feed of its own and the format adds another, so a blank
  // line follows when there are usages.
  dprintfx(0x83, 14, 828, "     Network Usages: %1$s\n",
           vtq_shown(FormatNetworkUsage(core, usages), true).c_str());
  text_line(829, "Stripe Min Networks: %1$s\n", step->stripe_min_networks);
  if (main_view) {
    std::string clusters;
    // A null cursor starts the walk at the head of the list. Each name is followed by a blank, the
    // last one too; with no clusters the line has an empty value.
    ContextList<VtMCluster>::cursor_t c = nullptr;
    while (VtMCluster* mc = core->synchronizedClusters().list().next(c))
      clusters += std::string(mc->name().c_str()) + " ";
    text_line(811, "       Cluster List: %1$s\n", clusters);
  }
  // Seen from the main cluster without schedd_query, the listing ends here. With schedd_query the
  // node sections follow, but without tasks and host tree.
  if (main_view && !schedd_query) return;
  if (step->job_type == TYPE_PARALLEL || step->job_type == TYPE_PVM)
    node_sections(step, main_view, scale_across);
}
