/*
 * Turns the codes and numbers of a step into the short texts of a listing and prints a step's
 * hosts as a flattened tree. State texts start from a table indexed by the state code, and the
 * hold, checkpoint and preemption rules then replace some of them. The two tree functions share
 * one recursive walk that hands each entry to a callback, which collects or prints it.
 */
#include "commands/Vtq_cmd_status.h"

#include <stdio.h>

#include <cstdint>

#include "client/ArgList.h"
#include "log/Printer.h"

int W_option = 0;

namespace {

// The longest status text: what the listings' status buffer held.
constexpr size_t MAX_STATUS = 63;
constexpr size_t MAX_ID = 1023;

struct StateText {
  const char* code;
  const char* text;
};

// The position is the state code, so the entries must stay in the order of VtqStepState, 0 to 22;
// Idle stands twice because 0 and 15 both show it.
const StateText kStates[] = {
    {"I", "Idle"},           {"P", "Pending"},          {"ST", "Starting"},
    {"R", "Running"},        {"CP", "Complete Pending"}, {"XP", "Reject Pending"},
    {"RP", "Remove Pending"}, {"VP", "Vacate Pending"},  {"C", "Completed"},
    {"X", "Rejected"},       {"RM", "Removed"},         {"V", "Vacated"},
    {"CA", "Canceled"},      {"NR", "Not Run"},         {"TX", "Terminated"},
    {"I", "Idle"},           {"SX", "Submission Error"}, {"H", "User Hold"},
    {"D", "Deferred"},       {"NQ", "Not Queued"},      {"E", "Preempted (user-initiated)"},
    {"EP", "Preempt Pending (user-initiated)"},         {"MP", "Resume Pending"},
};

// The hold rules of the idle and hold codes; null when the step is held by nobody.
const char* held(int flags, bool lng) {
  bool user = flags & VTQ_USER_HOLD;
  bool move = flags & VTQ_MOVE_JOB_HOLD;
  // A move-job hold counts as a system hold; only the long text tells the two apart.
  bool system = (flags & VTQ_SYSTEM_HOLD) || move;
  if (user && system)
    return lng ? (move ? "User & System Hold (Move Job)" : "User & System Hold") : "HS";
  if (user) return lng ? "User Hold" : "H";
  if (system) return lng ? (move ? "System Hold (MoveJob)" : "System Hold") : "S";
  return nullptr;
}

// A part of an identifier cut to keep characters, the last of them a hyphen.
std::string cut(const std::string& s, long keep) {
  // A keep worked out from a column width can be zero or negative, and the cast to size_t would
  // turn a negative one into a huge count.
  if (keep < 1) keep = 1;
  std::string out = s.substr(0, static_cast<size_t>(keep));
  out.back() = '-';
  return out;
}

}  // namespace

std::string GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          const std::string& agent) {
  *active = 0;
  *idle = 0;
  bool lng = form == 1;
  // The range is tested before the table is indexed; both outputs are already 0 here.
  if (state < 0 || state > VTQ_RESUME_PENDING) return lng ? "Unknown" : "?";
  std::string text = lng ? kStates[state].text : kStates[state].code;
  switch (state) {
    case VTQ_IDLE:
    case VTQ_IDLE2:
    case VTQ_HOLD:
      // With no hold bit set the table's text stays, so a step in VTQ_HOLD still reads User Hold.
      if (const char* h = held(flags, lng)) text = h;
      break;
    case VTQ_RUNNING:
      if (flags & VTQ_CKPT_IN_PROGRESS) text = lng ? "Checkpointing" : "CK";
      break;
    case VTQ_PREEMPTED:
      if (lng && !agent.empty()) {
        // The head has 28 characters, so 63 - 28 - 1 leaves 34 for the agent.
        const std::string head = "Preempted (system-initiated-";
        // The agent is cut so that the closing parenthesis stays.
        text = head + agent.substr(0, MAX_STATUS - head.size() - 1) + ")";
      }
      break;
    case VTQ_PREEMPT_PENDING:
      if (lng && !agent.empty()) text = "Preempt Pending (system-initiated)";
      break;
    default:
      break;
  }
  // These follow the code alone: an idle step on hold still sets *idle.
  if (state == VTQ_PENDING || state == VTQ_STARTING || state == VTQ_RUNNING) *active = 1;
  if (state == VTQ_IDLE || state == VTQ_IDLE2) *idle = 1;
  return text;
}

std::string CreateIdString(const VTQ_STEP* step, int width, int host_width, int number_width) {
  std::string h = trim_domain(step->id_host.c_str());
  std::string n = std::to_string(step->job_number) + "." + std::to_string(step->step_number);
  long lh = static_cast<long>(h.size()), ln = static_cast<long>(n.size());
  // One column goes to the dot. With widths 24, 18 and 5, a host of 25 letters and 123456.0 exceed
  // 23 together and each its own width, so they become 18 and 5 characters, 24 with the dot.
  if (!W_option && lh + ln > width - 1L) {
    if (lh > host_width && ln > number_width) {
      h = cut(h, host_width);
      n = cut(n, number_width);
    } else if (ln > number_width) {
      // The number gets what the host leaves: beside nodeABC that is 24 - 7 - 1 = 16 characters.
      n = cut(n, width - lh - 1);
    } else {
      h = cut(h, width - ln - 1);
    }
  }
  std::string id = h + "." + n;
  if (id.size() > MAX_ID) id.resize(MAX_ID);
  return id;
}

std::string CreateTimeString(const time_t* when, int with_year) {
  struct tm tm {};
  localtime_r(when, &tm);
  char buf[64];
  if (with_year == 1)
    snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", tm.tm_mon + 1, tm.tm_mday,
             tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  else
    snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
             tm.tm_min);
  return buf;
}

namespace {

// Visits the tree from index in preorder; the children beyond the last entry end a round.
template <typename Visit>
void preorder(int count, int fan_out, int64_t index, int depth, int64_t stride,
              const Visit& visit) {
  if (index >= count) return;
  visit(static_cast<int>(index), depth);
  for (int64_t k = 1; k <= fan_out; ++k) {
    int64_t child = index + k * stride;
    // Child indices rise with k, so the first one past the end rules out the rest, which also
    // stops a huge fan-out early.
    if (child >= count) break;
    preorder(count, fan_out, child, depth + 1, stride * fan_out, visit);
  }
}

}  // namespace

std::vector<int> host_tree_order(int count, int fan_out) {
  std::vector<int> order;
  preorder(count, fan_out, 0, 0, 1, [&](int i, int) { order.push_back(i); });
  return order;
}

void DisplayStepHTreePreorder(const std::vector<VTQ_MACH*>& machines, int fan_out, int index,
                              int depth, int stride, const char* cluster) {
  int count = static_cast<int>(machines.size());
  preorder(count, fan_out, index, depth, stride, [&](int i, int) {
    // A null machine still gets its line, with name and state empty.
    const VTQ_MACH* m = machines[static_cast<size_t>(i)];
    std::string name = m ? m->name : "";
    std::string state = m ? m->state : "";
    if (state == "SOME_RUNNING") state = "RUNNING";
    // The heading hangs on entry 0, so an empty list or a walk from a later index prints none.
    if (i == 0) {
      if (cluster) {
        dprintfx(0x83, 14, 819, "\nJob Step Status on Allocated Hosts, from cluster %1$s\n",
                 cluster);
      } else {
        dprintfx(0x83, 14, 774, "Job Step Status on Allocated Hosts \n");
        dprintfx(0x83, 14, 775, "----------------------------------\n\n");
      }
    }
    dprintfx(0x83, 14, 776, "    %1$s:%2$s\n", name.c_str(), state.c_str());
  });
}
