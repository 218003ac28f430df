// The lines of vtq's standard listing kept with their sort keys, their order, and the
// counts of steps by state with the summary line that ends a listing.
#pragma once

#include <string>
#include <vector>

#include "commands/Vtq_cmd_records.h"

// One finished line of the standard listing (without its newline).
struct VTQ_STATUS_LINE {
  int rank;          // of the step's state (status_line_rank); larger first
  int sysprio;       // the step's q_sysprio; larger first
  int queue_date;    // its job's; earlier first
  std::string text;
};

// The rank of a state code in the standard listing: running 15, starting 14, pending 13,
// idle 12 (its second code 11), hold 10, not queued 9, remove pending 3, removed 2,
// completed 1, every other state 6.
int status_line_rank(int state);
// A line of step with its keys.
VTQ_STATUS_LINE make_status_line(const VTQ_STEP& step, std::string text);

// Sort order of two lines (as qsort's comparison, on pointers to line pointers): rank,
// then system priority falling, then queue date rising; -1 when a comes first.
int Comp_QS_Lines(const void* a, const void* b);
// Prints the lines in that order, one per line through the catalog.
void DisplayQueryStatusLines(const std::vector<VTQ_STATUS_LINE*>& lines);

// Steps of an answer counted by state.
struct VtqStepCounts {
  int total = 0, waiting = 0, pending = 0, running = 0, held = 0, preempted = 0;
  // Counts the step; false for a state no listing shows (above 22).
  bool add(const VTQ_STEP& step);
  VtqStepCounts& operator+=(const VtqStepCounts& o);
};

// The summary line of a listing: "in query" when the query named jobs, users, hosts,
// classes or reservations (query_all_jobs 0), else "in queue".
void print_step_summary(const VtqStepCounts& counts, int query_all_jobs);
