// The analysis banner (the step's evaluation banner, the verdict and its basic
// requirements) and the reports that print, fabric by fabric, the lines the
// pseudo-assignments left for every machine.
#include "client/CmFile.h"
#include "commands/Vtq_cmd_analysis.h"
#include "log/Printer.h"
#include "model/Node.h"
#include "model/VtResource.h"

namespace {

// Prints the analysis text for one job step: first a banner with the verdict and the step's
// requirements, then, fabric by fabric, the message lists stored on the step and its node types.
// Both reports begin with the banner, which vtqa.banner_printed lets through once, so a check that
// has already refused the step is not followed by a second verdict. They then take their fabrics
// from shown_fabrics and treat a missing list as an empty one. The messages must be in place
// before a report is called, since nothing here computes them. An empty vtqa.host_list switches
// the wording to the whole cluster.
bool with_host_list() { return !vtqa.host_list.empty(); }

// The text goes in as an argument and not as the format, so a percent sign in it prints as it
// stands. No newline is added here; a line break has to come with the stored text.
void list_line(const std::string& s) {
  PrintBlankSpaces(3);
  dprintfx(0x83, 14, 408, "%1$s", s.c_str());
}
void list_lines(const std::vector<std::string>& v) {
  for (const std::string& s : v) list_line(s);
}

// The number of names in the host list picks the wording: 0 speaks of the cluster, 1 of the
// machine, 2 or more of the machines.
void verdict(int success) {
  const size_t hosts = vtqa.host_list.size();
  if (success) {
    if (hosts == 0) dprintfx(0x83, 14, 287, "This Vantrel cluster has sufficient resources to run this job step.\n");
    else if (hosts == 1) dprintfx(0x83, 14, 530, "The machine in the specified host list has sufficient resources to run this job step.\n");
    else dprintfx(0x83, 14, 529, "The machines in the specified host list have sufficient resources to run this job step.\n");
    dprintfx(0x83, 14, 288, "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present time.\n");
  } else {
    if (hosts == 0) dprintfx(0x83, 14, 289, "This Vantrel cluster does not have sufficient resources at the present time to run this job step.\n");
    else if (hosts == 1) dprintfx(0x83, 14, 541, "The machine in the specified host list does not have sufficient resources to run this job step.\n");
    else dprintfx(0x83, 14, 540, "The machines in the specified host list do not have sufficient resources to run this job step.\n");
  }
}

// The adapter requirements as "name(mode,sharing,level)" items; the listings' own
// formatter takes their place when the records carry it.
std::string adapter_reqs_text(const VTQ_STEP* step) {
  // An item comes out as "(sn0,US,not_shared)" for subsystem 1 and sharing 2. Any other subsystem
  // value reads IP, and a sharing value other than 1 or 2 reads shared.
  std::string out;
  for (const VTQ_ADAPTER_REQ* r : step->adapter_reqs) {
    if (!r) continue;
    if (!out.empty()) out += " ";
    out += "(" + r->name + "," + (r->subsystem == 1 ? "US" : "IP") + "," +
           (r->sharing == 2 ? "not_shared" : r->sharing == 1 ? "step_shared" : "shared") + ")";
  }
  return out;
}

// The first node's per-task requirements as "name(amount)" items.
std::string task_resources_text(const VTQ_STEP* step) {
  std::string out;
  // A step without nodes, or with a null first node, gives an empty string; the banner then prints
  // its label with nothing after it.
  if (step->nodes.empty() || !step->nodes[0] || !step->nodes[0]->node) return out;
  VtResourceList& reqs = step->nodes[0]->node->resourceReqs();
  VtResourceList::cursor_t cur;
  // Zero amounts are kept and SCHEDULE_BY_RESOURCES is not consulted, so the text can name more
  // resources than the resource checks test.
  for (VtResource* r = reqs.getFirstResource(cur); r; r = reqs.getNextResource(cur)) {
    if (!out.empty()) out += " ";
    out += std::string(r->name().c_str()) + "(" + std::to_string(r->total()) + ")";
  }
  return out;
}

// Chooses between the plain wording and the one that names a switch fabric. In a cluster with a
// single fabric even a step with a switch requirement gets the plain wording.
bool per_fabric(const VTQ_STEP* step) {
  return (StepHasSwitchRequirement(step) || StepHasMultilinkRequirement(step)) && vtqa.cluster_swf_count >= 2;
}

void fabric_header(const VTQ_STEP* step, int f) {
  NewLine();
  if (!per_fabric(step)) {
    if (with_host_list()) dprintfx(0x83, 14, 536, "Status of machines in specified host list:\n");
    else dprintfx(0x83, 14, 537, "Status of machines in the Vantrel cluster:\n");
  } else {
    // f is an index into the per-fabric lists, while the number shown is what Real_NID returns for
    // it; the two need not be equal.
    const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
    if (with_host_list()) dprintfx(0x83, 14, 735, "Status of machines in host list connected to switch fabric number %1$llu:\n", nid);
    else dprintfx(0x83, 14, 730, "Status of machines connected to switch fabric number %1$llu:\n", nid);
  }
}

// The fabrics a report shows: fabric 0 of a step without switch requirements, else each
// fabric that host-list machines are connected to (fabric 0 when there is none, so that
// the machines are named all the same).
std::vector<int> shown_fabrics(const VTQ_STEP* step) {
  std::vector<int> out;
  const bool networked = StepHasSwitchRequirement(step) || StepHasMultilinkRequirement(step);
  // A step with switch requirements also falls back to index 0 when the cluster counts no fabrics,
  // so the reports still make one pass.
  if (!networked || vtqa.cluster_swf_count == 0) return {0};
  // The machine table may be shorter than the fabric count, hence the size test before the index.
  // With 3 fabrics and machines on 0 and 2 the result is {0, 2}.
  for (int f = 0; f < vtqa.cluster_swf_count; ++f)
    if (f < static_cast<int>(vtqa.fabricn_hostlist_machines.size()) && !vtqa.fabricn_hostlist_machines[f].empty())
      out.push_back(f);
  if (out.empty()) out.push_back(0);
  return out;
}

// Gives the list for fabric f, or an empty one when f is out of range, so a message table need not
// have an entry for every fabric.
const std::vector<std::string>& at(const std::vector<std::vector<std::string>>& v, int f) {
  // Static, so that the reference returned for a missing entry stays valid after the call.
  static const std::vector<std::string> none;
  return f >= 0 && f < static_cast<int>(v.size()) ? v[f] : none;
}

void fabric_lines(const VTQ_STEP* step, int f) {
  for (const std::string& s : at(step->fabric_messages, f)) list_line(s);
}

// The step's evaluation banner.
void evaluation_banner(const VTQ_STEP* step) {
  NewLine();
  dprintfx(0x83, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n", step->id_host.c_str(),
           step->job_number, step->step_number);
}

}  // namespace

// Later calls return at once whatever their success value, so the first caller's verdict stands.
// Nothing here clears the flag; a further banner needs it reset first.
void Print_VTQDS_Banner(VTQ_STEP* step, int success) {
  if (!step || vtqa.banner_printed) return;
  vtqa.banner_printed = true;
  // With evaluation_banner_out set, the text starts at SUMMARY. The flag is read here but not set.
  if (!vtqa.evaluation_banner_out) evaluation_banner(step);
  dprintfx(0x83, 14, 286, "SUMMARY\n");
  NewLine();
  verdict(success);
  NewLine();
  dprintfx(0x83, 14, 290, "ANALYSIS\n");
  NewLine();
  dprintfx(0x83, 14, 291, "Basic Requirements :\n");
  NewLine();
  if (!step->class_name.empty()) dprintfx(0x83, 14, 292, "   Class : %1$s\n", log_escaped(step->class_name).c_str());
  if (!step->nodes.empty())
    dprintfx(0x83, 14, 293, "   Machine : %1$s\n", step->nodes[0] ? log_escaped(step->nodes[0]->requirements).c_str() : "");
  if (!step->adapter_reqs.empty())
    dprintfx(0x83, 14, 294, "   Network/Adapter : %1$s\n", log_escaped(adapter_reqs_text(step)).c_str());
  dprintfx(0x83, 14, 379, "   Consumable Resource : %1$s\n", task_resources_text(step).c_str());
  dprintfx(0x83, 14, 778, "            (Per-Node) : %1$s\n", "");
  // A blocking step ends here after its block size and task total, so the part for each node type
  // is printed for the other steps alone.
  if (vtq_step_is_blocking(step)) {
    const int b = vtq_step_blocking(step);
    // -1 stands for unlimited blocking. The named string keeps the characters alive for the call
    // that prints them.
    const std::string btext = b == -1 ? "UNLIMITED" : std::to_string(b);
    dprintfx(0x83, 14, 381, "   Blocking : %1$s\n", btext.c_str());
    dprintfx(0x83, 14, 382, "   Total Tasks : %1$d\n", step->nodes.empty() || !step->nodes[0] ? 0 : step->nodes[0]->node_max);
    return;
  }
  // Null nodes are passed over but still use up an index, so the type numbers agree with those in
  // the non-blocking report.
  for (size_t j = 0; j < step->nodes.size(); ++j) {
    const VTQ_NODE* node = step->nodes[j];
    if (!node) continue;
    NewLine();
    dprintfx(0x83, 14, 295, "Requirements of Node Type %1$d :\n", static_cast<int>(j));
    NewLine();
    dprintfx(0x83, 14, 296, "   Minimum Instance(s) : %1$d\n", node->node_min);
    dprintfx(0x83, 14, 297, "   Number of Initiator(s)/Task(s) : %1$d\n", node->node ? node->node->initiatorCount(0) : 0);
  }
}

// Called by checks that refuse the step, ahead of their own message. The flag is tested here as
// well so that a second refusal does not print the blank line again.
void vtq_fail_banner(VTQ_STEP* step) {
  if (!step || vtqa.banner_printed) return;
  Print_VTQDS_Banner(step, 0);
  NewLine();
}

void Print_VTQDS_BlockingReport(VTQ_STEP* step, int success) {
  if (!step) return;
  Print_VTQDS_Banner(step, success);
  const int b = vtq_step_blocking(step);
  for (int f : shown_fabrics(step)) {
    fabric_header(step, f);
    fabric_lines(step, f);
    // Unlimited blocking has no block size to put in these sentences, so the block part is left
    // out, and so is the summary further down.
    if (b != -1) {
      // An empty block list is stated in words, unlike the empty task and reject lists below,
      // which drop their section.
      if (at(step->block_messages, f).empty()) {
        NewLine();
        const unsigned long long nid = static_cast<unsigned long long>(Real_NID(f));
        if (!per_fabric(step)) {
          if (with_host_list()) dprintfx(0x83, 14, 546, "No machine in the specified host list can run a block of %1$d task(s) of this job step.\n", b);
          else dprintfx(0x83, 14, 398, "No machine in the Vantrel cluster can run a block of %1$d task(s) of this job step.\n", b);
        } else {
          if (with_host_list()) dprintfx(0x83, 14, 736, "No machine in host list connected to switch fabric %1$llu can run a block of %2$d task(s) of this job step.\n", nid, b);
          else dprintfx(0x83, 14, 732, "No machine connected to switch fabric %1$llu can run a block of %2$d task(s) of this job step.\n", nid, b);
        }
      } else {
        NewLine();
        dprintfx(0x83, 14, 401, "The following machine(s) can run some blocks of %1$d task(s) of this job step:\n", b);
        NewLine();
        list_lines(at(step->block_messages, f));
      }
    }
    if (!at(step->task_messages, f).empty()) {
      NewLine();
      dprintfx(0x83, 14, 400, "The following machine(s) can run some tasks of this job step:\n");
      NewLine();
      list_lines(at(step->task_messages, f));
    }
    if (!at(step->reject_messages, f).empty()) {
      NewLine();
      dprintfx(0x83, 14, 544, "The following machine(s) can not run any task of this job step:\n");
      NewLine();
      list_lines(at(step->reject_messages, f));
    }
    if (b != -1 && !at(step->summary_messages, f).empty()) {
      NewLine();
      // No newline is added, so a summary line must bring its own; the non-blocking report puts
      // one in its format.
      for (const std::string& s : at(step->summary_messages, f)) dprintfx(0x83, 14, 408, "%1$s", s.c_str());
    }
  }
}

// The sections go from machines that fail the basic requirements, through those a node type
// refuses and those it can take, to the ones left over. An empty list drops its heading too, so a
// fabric without messages shows just its header.
void Print_VTQDS_NonBlockingReport(VTQ_STEP* step, int success) {
  if (!step) return;
  Print_VTQDS_Banner(step, success);
  for (int f : shown_fabrics(step)) {
    fabric_header(step, f);
    fabric_lines(step, f);
    const std::vector<std::string>& basic = at(step->basic_messages, f);
    if (!basic.empty()) {
      NewLine();
      if (basic.size() == 1) dprintfx(0x83, 14, 303, "The following machine is unable to meet the Basic Requirements.\n");
      else dprintfx(0x83, 14, 304, "The following machines are unable to meet the Basic Requirements.\n");
      NewLine();
      list_lines(basic);
    }
    for (size_t j = 0; j < step->nodes.size(); ++j) {
      const VTQ_NODE* node = step->nodes[j];
      // For a null node the reference does not bind to the empty temporary: at() finds no entry in
      // it and returns its static list, which stays valid.
      const std::vector<std::string>& rej = node ? at(node->node_reject_messages, f) : at({}, f);
      if (rej.empty()) continue;
      NewLine();
      if (rej.size() == 1) dprintfx(0x83, 14, 538, "The following machine is unable to meet the requirements of Node Type %1$d.\n", static_cast<int>(j));
      else dprintfx(0x83, 14, 539, "The following machines are unable to meet the requirements of Node Type %1$d.\n", static_cast<int>(j));
      NewLine();
      list_lines(rej);
    }
    // A second pass over the nodes, so that the refusals of all node types come before the first
    // assignment.
    for (size_t j = 0; j < step->nodes.size(); ++j) {
      const VTQ_NODE* node = step->nodes[j];
      const std::vector<std::string>& as = node ? at(node->node_assigned_messages, f) : at({}, f);
      if (as.empty()) continue;
      NewLine();
      dprintfx(0x83, 14, 413, "The following machine(s) can be assigned to Node Type %1$d.\n", static_cast<int>(j));
      NewLine();
      list_lines(as);
    }
    const std::vector<std::string>& spare = at(step->spare_nonblocking_messages, f);
    if (!spare.empty()) {
      NewLine();
      dprintfx(3, "%s", "The following machine(s) meet the requirements but are not assigned to a node type.\n");
      NewLine();
      list_lines(spare);
    }
    const std::vector<std::string>& summary = at(step->summary_messages, f);
    if (!summary.empty()) {
      NewLine();
      // The format ends the line here, so a summary text that carried its own newline would leave
      // a blank line after it.
      for (const std::string& s : summary) dprintfx(0x83, 15, 6, "%1$s\n", s.c_str());
    }
  }
}
