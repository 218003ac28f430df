/*
 * Orders the finished lines of the standard listing and counts steps for the summary line below
 * it. A line takes its sort keys from the step when it is made, so sorting and printing need only
 * the line itself. The counts are gathered step by step, can be added together, and are printed
 * last.
 */
#include "commands/Vtq_cmd_summary.h"

#include <stdlib.h>

#include "client/CmFile.h"
#include "commands/Vtq_cmd_status.h"
#include "log/Printer.h"

int status_line_rank(int state) {
  switch (state) {
    case VTQ_RUNNING: return 15;
    case VTQ_STARTING: return 14;
    case VTQ_PENDING: return 13;
    case VTQ_IDLE: return 12;
    case VTQ_IDLE2: return 11;
    case VTQ_HOLD: return 10;
    case VTQ_NOT_QUEUED: return 9;
    case VTQ_REMOVE_PENDING: return 3;
    case VTQ_REMOVED: return 2;
    case VTQ_COMPLETED: return 1;
    // Rank 6 also takes codes outside the enum, placing them between not queued and remove
    // pending.
    default: return 6;
  }
}

VTQ_STATUS_LINE make_status_line(const VTQ_STEP& step, std::string text) {
  VTQ_STATUS_LINE line;
  line.rank = status_line_rank(step.state);
  line.sysprio = step.q_sysprio;
  // A step without a job record gets date 0, which sorts ahead of later dates among equal rank and
  // priority.
  line.queue_date = step.job_rec ? static_cast<int>(step.job_rec->queue_date) : 0;
  line.text = std::move(text);
  return line;
}

int Comp_QS_Lines(const void* a, const void* b) {
  // The sorted elements are themselves pointers, so qsort passes pointers to pointers.
  const VTQ_STATUS_LINE* x = *static_cast<VTQ_STATUS_LINE* const*>(a);
  const VTQ_STATUS_LINE* y = *static_cast<VTQ_STATUS_LINE* const*>(b);
  // The keys are compared, not subtracted, since a difference of two ints could overflow and turn
  // the order round.
  if (x->rank != y->rank) return x->rank > y->rank ? -1 : 1;
  if (x->sysprio != y->sysprio) return x->sysprio > y->sysprio ? -1 : 1;
  if (x->queue_date != y->queue_date) return x->queue_date < y->queue_date ? -1 : 1;
  return 0;
}

void DisplayQueryStatusLines(const std::vector<VTQ_STATUS_LINE*>& lines) {
  // Only the pointers are copied, so the caller's vector keeps its order.
  std::vector<VTQ_STATUS_LINE*> sorted(lines);
  if (!sorted.empty())
    qsort(sorted.data(), sorted.size(), sizeof(VTQ_STATUS_LINE*), Comp_QS_Lines);
  for (const VTQ_STATUS_LINE* l : sorted) dprintfx(0x83, 15, 6, "%1$s\n", l->text.c_str());
}

// Each counted step raises total and exactly one other count, so total stays the sum of the other
// five.
bool VtqStepCounts::add(const VTQ_STEP& step) {
  switch (step.state) {
    case VTQ_IDLE:
    case VTQ_IDLE2:
      ++total;
      // A hold bit moves an idle step from waiting to held, though its state code is still idle.
      if (step.flags & (VTQ_USER_HOLD | VTQ_SYSTEM_HOLD))
        ++held;
      else
        ++waiting;
      return true;
    case VTQ_PENDING:
    case VTQ_STARTING:
    case VTQ_PREEMPT_PENDING:
    case VTQ_RESUME_PENDING:
      ++total;
      ++pending;
      return true;
    case VTQ_RUNNING:
      ++total;
      ++running;
      return true;
    case VTQ_HOLD:
    case VTQ_DEFERRED:
    case VTQ_NOT_QUEUED:
      ++total;
      ++held;
      return true;
    case VTQ_PREEMPTED:
      ++total;
      ++preempted;
      return true;
    default:
      // The ended and pending-end states are shown, not counted; a code above the last
      // state is dropped.
      return step.state <= VTQ_RESUME_PENDING;
  }
}

VtqStepCounts& VtqStepCounts::operator+=(const VtqStepCounts& o) {
  total += o.total;
  waiting += o.waiting;
  pending += o.pending;
  running += o.running;
  held += o.held;
  preempted += o.preempted;
  return *this;
}

void print_step_summary(const VtqStepCounts& c, int query_all_jobs) {
  NewLine();
  if (query_all_jobs == 0)
    dprintfx(0x83, 14, 595, "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d "
             "running, %5$d held, %6$d preempted\n", c.total, c.waiting, c.pending, c.running,
             c.held, c.preempted);
  else
    dprintfx(0x83, 14, 511, "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d "
             "running, %5$d held, %6$d preempted\n", c.total, c.waiting, c.pending, c.running,
             c.held, c.preempted);
}
