// The texts vtq shows of a step: its state (short code or long text), its identifier cut to
// a column, a time, and the hosts of a step in the order of its fan-out tree.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "commands/Vtq_cmd_records.h"

// 1 with -W: identifiers are never shortened.
extern int W_option;

// Step state codes.
enum VtqStepState {
  VTQ_IDLE = 0, VTQ_PENDING = 1, VTQ_STARTING = 2, VTQ_RUNNING = 3, VTQ_COMPLETE_PENDING = 4,
  VTQ_REJECT_PENDING = 5, VTQ_REMOVE_PENDING = 6, VTQ_VACATE_PENDING = 7, VTQ_COMPLETED = 8,
  VTQ_REJECTED = 9, VTQ_REMOVED = 10, VTQ_VACATED = 11, VTQ_CANCELED = 12, VTQ_NOT_RUN = 13,
  VTQ_TERMINATED = 14, VTQ_IDLE2 = 15, VTQ_SUBMISSION_ERROR = 16, VTQ_HOLD = 17,
  VTQ_DEFERRED = 18, VTQ_NOT_QUEUED = 19, VTQ_PREEMPTED = 20, VTQ_PREEMPT_PENDING = 21,
  VTQ_RESUME_PENDING = 22,
};

// The state of a step as its long text (form 1) or its short code (any other form), with
// the hold and checkpoint bits of flags; agent is who preempted it (empty: the user). The
// text is at most 63 characters. *active becomes 1 for pending, starting and running,
// *idle 1 for the idle codes; both 0 otherwise.
std::string GetStepStatus(int state, int flags, int form, int* active, int* idle,
                          const std::string& agent);

// host.job.step of the step, the host without its domain; unless W_option is set, cut to
// width when longer (the host to host_width, the number to number_width, a hyphen at the
// end of each cut part). At most 1023 characters.
std::string CreateIdString(const VTQ_STEP* step, int width, int host_width, int number_width);

// "MM/DD hh:mm", or with with_year 1 "MM/DD/YYYY hh:mm", in local time.
std::string CreateTimeString(const time_t* when, int with_year);

// The order in which the tree of count hosts with the given fan-out is shown: entry i,
// reached with stride s, has the children i + s, i + 2s, ... i + fan_out*s, each passing
// the stride fan_out*s on; the walk is preorder from entry 0.
std::vector<int> host_tree_order(int count, int fan_out);

// Prints the hosts of a step with their states in host_tree_order from index (call with 0,
// 0, 1): at index 0 a heading first (naming cluster when given).
void DisplayStepHTreePreorder(const std::vector<VTQ_MACH*>& machines, int fan_out, int index,
                              int depth, int stride, const char* cluster);
