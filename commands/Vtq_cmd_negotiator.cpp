/*
 * Explains in text why a job step is not running. Process_VTQDS_Step branches on the step's state
 * and prints through the smaller functions; for Idle and Not Queued steps NegotiatorFlagCheck
 * takes its sentence from GetNegotiatorMessage, which finds the first matching row of that state's
 * table and fills in the names. The condition bits are read through conditions() and are a
 * different word from step->flags, which carries the system hold. The int results steer later
 * output: "waiting to be scheduled" appears only after NegotiatorFlagCheck returned 0.
 */
#include "commands/Vtq_cmd_negotiator.h"

#include <strings.h>

#include "client/CmFile.h"
#include "commands/Vtq_cmd_format.h"
#include "commands/Vtq_cmd_long.h"
#include "commands/Vtq_cmd_status.h"
#include "core/string.h"
#include "log/Printer.h"
#include "model/Step.h"
#include "sync/Clock.h"

namespace {

// Which names a sentence takes, in argument order: OWNER_CLASS passes the owner as %1$s and the
// class as %2$s.
enum Value { NONE, OWNER, GROUP, CLASS, OWNER_CLASS, OWNER_GROUP };

// One table row: the condition to test, and the catalog message of set 14 to print when it holds.
struct Sentence {
  uint32_t bit;     // 0: the data staging dependency
  int id;
  const char* text;
  // Must agree with the placeholders in text, since render passes exactly the names chosen here
  // and the compiler cannot check the match.
  Value values;
};

// In the order they are tested: the first condition set decides.
const Sentence kNotQueued[] = {
    {VTQ_COND_SCHEDD_DOWN, 182,
     "The Vantrel_schedd daemon of the machine that schedules this job step is down.\n", NONE},
    {VTQ_COND_DEPENDENCY, 184, "This job step has a dependency which is not yet resolved.\n",
     NONE},
    {0, VTQ_MSG_DSTG_DEPENDENCY,
     "This job step has a data staging dependency which is not yet resolved.\n", NONE},
    {VTQ_COND_MAXQUEUED_USER, 722,
     "User = %1$s has reached the maximum number of job steps allowed in the queue.\n", OWNER},
    {VTQ_COND_MAXQUEUED_GROUP, 723,
     "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n", GROUP},
    {VTQ_COND_MAXQUEUED_CLASS, 724,
     "User = %1$s has reached the maximum number of job steps allowed in the queue for class "
     "%2$s.\n",
     OWNER_CLASS},
    {VTQ_COND_MAXQUEUED_JOBS, 186,
     "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n",
     OWNER_GROUP},
};

// Row order matters here as well: a step with both VTQ_COND_USER_JOBS and VTQ_COND_USER_TASKS
// (flags 0x8000100) gets sentence 190, not 727. Bits that appear only in kNotQueued, such as
// VTQ_COND_DEPENDENCY, yield no sentence for an Idle step.
const Sentence kIdle[] = {
    {VTQ_COND_SCHEDD_JOBS, 189,
     "The scheduling machine associated with this job step is at the max_jobs_scheduled "
     "limit.\n",
     NONE},
    {VTQ_COND_CLASS_JOBS, 188, "Class = %1$s has reached the maximum number jobs allowed running.\n",
     CLASS},
    {VTQ_COND_USER_JOBS, 190, "User = %1$s has reached the maximum number jobs allowed running.\n",
     OWNER},
    {VTQ_COND_GROUP_JOBS, 191,
     "Group = %1$s has reached the maximum number jobs allowed running.\n", GROUP},
    {VTQ_COND_USER_CLASS_JOBS, 725,
     "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
     OWNER_CLASS},
    {VTQ_COND_CLASS_TASKS, 726,
     "Class = %1$s has reached the maximum number of total tasks allowed running.\n", CLASS},
    {VTQ_COND_USER_TASKS, 727,
     "User = %1$s has reached the maximum number of total tasks allowed running.\n", OWNER},
    {VTQ_COND_GROUP_TASKS, 728,
     "Group = %1$s has reached the maximum number of total tasks allowed running.\n", GROUP},
    {VTQ_COND_USER_CLASS_TASKS, 729,
     "User = %1$s has reached the maximum number of total tasks allowed running in class "
     "%2$s.\n",
     OWNER_CLASS},
};

// The flag word and the central manager's queue limit marks (docs/wire.md, 40117).
uint32_t conditions(const VTQ_STEP* step) {
  // A bit set in either word counts: 0x20 in one and 0x40 in the other give 0x60. Without a
  // core-library Step the result is 0, so every bit test on it fails.
  return step && step->step ? step->step->flag_word() | step->step->queryFlags() : 0;
}

// A step waits on its data staging when it has a data staging dependency.
bool dstg_dependency(const VTQ_STEP* step) { return !step->data_stg_dependency.empty(); }

// Needs a non-null step, but job_rec may be null, which leaves the owner empty. The names are held
// in locals so that the c_str() pointers stay valid during the formatting call.
std::string render(const Sentence& s, const VTQ_STEP* step) {
  std::string owner = vtq_shown(step->job_rec ? step->job_rec->owner : "");
  std::string group = vtq_shown(step->group);
  std::string cls = vtq_shown(step->class_name);
  string out;
  switch (s.values) {
    case NONE: dprintfToBuf(out, 0x83, 14, s.id, s.text); break;
    case OWNER: dprintfToBuf(out, 0x83, 14, s.id, s.text, owner.c_str()); break;
    case GROUP: dprintfToBuf(out, 0x83, 14, s.id, s.text, group.c_str()); break;
    case CLASS: dprintfToBuf(out, 0x83, 14, s.id, s.text, cls.c_str()); break;
    case OWNER_CLASS:
      dprintfToBuf(out, 0x83, 14, s.id, s.text, owner.c_str(), cls.c_str());
      break;
    case OWNER_GROUP:
      dprintfToBuf(out, 0x83, 14, s.id, s.text, owner.c_str(), group.c_str());
      break;
  }
  return out.c_str();
}

// N is deduced from the array, so a table can grow without an end marker. The result points into a
// static table and stays valid after the call.
template <size_t N>
const Sentence* first_set(const Sentence (&table)[N], const VTQ_STEP* step) {
  uint32_t flags = conditions(step);
  // A row with bit 0 could never match through the mask, so it asks for the data staging
  // dependency instead. With flags 0x20 and such a dependency, a Not Queued step gets the data
  // staging sentence, because that row stands before the one for 0x20.
  for (const Sentence& s : table)
    if (s.bit ? (flags & s.bit) != 0 : dstg_dependency(step)) return &s;
  return nullptr;
}

// The two counts exist only to satisfy the call; their values are dropped.
std::string state_text(const VTQ_STEP* step) {
  int active = 0, idle = 0;
  return GetStepStatus(step->state, step->flags, 1, &active, &idle, step->preempted_by);
}

void state_line(const VTQ_STEP* step) {
  dprintfx(3, "Step state                       : %s\n", vtq_shown(state_text(step)).c_str());
}

// All conditions must hold: the step asked for scale_across (in any letter case), this cluster
// takes part without being the main one, and the core-library Step carries the SCALE_ACROSS flag.
// The pointer is tested before stepVars() is reached.
bool waits_on_main_cluster(const VTQ_STEP* step, const VtqdsSetting& setting) {
  return strcasecmp(step->cluster_option.c_str(), "scale_across") == 0 &&
         setting.scale_across_local && step->step &&
         (step->step->stepVars().flags() & StepVars::SCALE_ACROSS) != 0;
}

}  // namespace

// A lone newline means "no reason found", and NegotiatorFlagCheck compares against exactly that
// text, so both must change together.
std::string GetNegotiatorMessage(const VTQ_STEP* step) {
  if (!step || !step->step) return "\n";
  const Sentence* s = nullptr;
  if (step->state == VTQ_NOT_QUEUED)
    s = first_set(kNotQueued, step);
  else if (step->state == VTQ_IDLE)
    s = first_set(kIdle, step);
  return s ? render(*s, step) : "\n";
}

void Print_VTQDS_SimpleBanner(const VTQ_STEP* step) {
  if (!step) return;
  NewLine();
  dprintfx(0x83, 14, 579, "===== EVALUATIONS FOR JOB STEP %1$s.%2$d.%3$d =====\n\n",
           vtq_shown(step->id_host).c_str(), step->job_number, step->step_number);
}

int NegotiatorFlagCheck(const VTQ_STEP* step) {
  if (!step) return -1;
  state_line(step);
  // Every condition the sentences test is tested here, so that a step held back by any of
  // them is said to be, not to be waiting to be scheduled.
  std::string s = GetNegotiatorMessage(step);
  if (s != "\n") {
    dprintfx(3, "%s", s.c_str());
    // Tested apart from the sentence, which names only the first condition: with the schedd down
    // and a dependency pending, sentence 182 is printed and the dependency expression still
    // follows.
    if ((conditions(step) & VTQ_COND_DEPENDENCY) && !step->dependency.empty())
      dprintfx(0x83, 14, 185,
               "The following dependency expression is associated with this job step: %1$s\n",
               vtq_shown(step->dependency).c_str());
    // This also reaches Idle steps, whose table has no data staging row, but only once another
    // condition has produced a sentence.
    if (dstg_dependency(step))
      dprintfx(0x83, 14, 808,
               "The following data staging dependency expression is associated with this job "
               "step: %1$s\n",
               vtq_shown(step->data_stg_dependency).c_str());
    return 1;
  }
  // The preempt list is consulted only when no condition gave a sentence; an empty one means that
  // nothing known holds the step back.
  if (step->preempt_wait_list.empty()) return 0;
  dprintfx(0x83, 14, 629,
           "This job step is scheduled to run but is waiting for the following job steps to be "
           "preempted:\n");
  for (const std::string& waited : step->preempt_wait_list)
    dprintfx(3, "\t%s\n", vtq_shown(waited).c_str());
  return 1;
}

void ShowDeferredDiag(const VTQ_STEP* step) {
  if (!step) return;
  state_line(step);
  // Only a time still ahead explains the state: with hold_until equal to the current time, or 0
  // for unset, the fallback message is printed.
  if (step->hold_until > 0 && step->hold_until > Clock::now())
    dprintfx(0x83, 14, 181, "The job is being held until %1$s\n",
             NLS_Time_r(step->hold_until).c_str());
  else
    dprintfx(0x83, 14, 179,
             "The vtq command is unable to determine the reason why this job step is in this "
             "state.\n");
}

void ShowNonWaitingDiag(const VTQ_STEP* step) {
  if (!step) return;
  state_line(step);
  dprintfx(0x83, 14, 178,
           "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made "
           "to determine why this job step has not been started.\n");
}

int PrintConsResModifyHold(const VTQ_STEP* step) {
  // A step without its core-library Step has no condition bits and so also returns 0.
  if (!step || !(conditions(step) & VTQ_COND_MODIFY_HOLD)) return 0;
  dprintfx(0x83, 14, 177, "The status of job step is : %1$s\n",
           vtq_shown(state_text(step)).c_str());
  NewLine();
  dprintfx(0x83, 14, 810,
           "The ENFORCE_RESOURCE_SUBMISSION keyword is true. \nThis job step does not have the "
           "required consumable resources defined in either the\nresources or node_resources "
           "job command file keywords.\n\nIssue the vtmodify -k command to define the required "
           "consumable resources for those keywords.\n");
  NewLine();
  return 1;
}

// Only Idle and Not Queued steps get past the switch; other states are fully explained inside it.
void Process_VTQDS_Step(VTQ_STEP* step, const VtqdsSetting& setting) {
  if (!step) return;
  if (setting.long_flag)
    DisplayStepLong(4, step, 4, step->job_rec ? step->job_rec->job : nullptr);
  Print_VTQDS_SimpleBanner(step);
  switch (step->state) {
    case VTQ_DEFERRED:
      ShowDeferredDiag(step);
      return;
    case VTQ_IDLE:
    case VTQ_NOT_QUEUED:
      break;
    default:
      // On 1 the hold has been explained and the state shown, so returning here avoids adding that
      // no attempt was made to find the reason. On 0 nothing was printed and the general text
      // follows.
      if ((step->flags & VTQ_SYSTEM_HOLD) && PrintConsResModifyHold(step) == 1) return;
      ShowNonWaitingDiag(step);
      return;
  }
  // A warning only: the analysis below still runs.
  if (setting.scheduler_is_api) {
    NewLine();
    dprintfx(0x83, 14, 688,
             "The configuration keyword SCHEDULER_TYPE is set to API. vtq -s analysis may not be "
             "able to provide valid diagnostic information when an External Scheduler is "
             "used.\n");
    NewLine();
  }
  // Stays empty when there is no core-library Step, which sends the step into the messages.empty()
  // branch below.
  string messages;
  if (step->step) step->step->getMessages(messages);
  // Prints the state line and any reasons now; the result is kept to decide on the closing
  // sentence.
  int r = NegotiatorFlagCheck(step);
  // Ends the analysis here even when the main cluster's name is unknown; then the pointer to it is
  // left out, and messages and reservations are not shown either.
  if (waits_on_main_cluster(step, setting)) {
    if (!setting.main_cluster.empty())
      dprintfx(0x83, 14, 812,
               "This is a scale-across step: look on the main cluster %s for more information.\n",
               vtq_shown(setting.main_cluster).c_str());
    return;
  }
  // Without messages at most one explanation is added: a requested reservation comes before an
  // assigned one, and "waiting to be scheduled" needs r == 0. With r == 1 and no reservation
  // nothing more is printed, as the reason already stands above.
  if (messages.empty()) {
    if (!step->requested_res_id.empty()) {
      dprintfx(3, "Requested reservation ID         : %s\n",
               vtq_shown(step->requested_res_id).c_str());
      dprintfx(3, "The reservation does not exist or cannot be used by the step due to "
                  "permission or resource type mismatch related to Ketra.\n");
    } else if (!step->reservation_id.empty()) {
      dprintfx(3, "Reservation ID                   : %s\n",
               vtq_shown(step->reservation_id).c_str());
      dprintfx(3, "The step can only start after the reservation becomes active.\n");
    } else if (r == 0) {
      dprintfx(0x83, 14, 821, "This step is waiting to be scheduled.\n");
    }
    return;
  }
  dprintfx(3, "Considered for scheduling at     : %s\n", NLS_Time_r(step->considered_at).c_str());
  // step->step needs no test here: messages can only be non-empty if it was there to fill them.
  // Keep the early return above if this part is rearranged.
  if (step->top_dog)
    dprintfx(3, "Top dog estimated start time     : %s\n",
             NLS_Time_r(step->step->estimatedStartTime()).c_str());
  dprintfx(3, "\n%s\n", vtq_shown(messages.c_str(), true).c_str());
}
