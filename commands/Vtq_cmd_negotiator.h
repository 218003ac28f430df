// The central manager's view of a waiting step: the sentence its condition flags give, and
// vtq -s's explanation of one step by its state (banner, state line, the central manager's
// reasons, its messages).
#pragma once

#include <cstdint>
#include <string>

#include "commands/Vtq_cmd_records.h"

// Condition bits the central manager sets in a step's flag word (the core-library Step's
// flag_word()) for what keeps it from being scheduled.
constexpr uint32_t VTQ_COND_MAXQUEUED_USER = 0x20;
constexpr uint32_t VTQ_COND_MAXQUEUED_GROUP = 0x40;
constexpr uint32_t VTQ_COND_MAXQUEUED_CLASS = 0x80;   // the owner's steps in the class
constexpr uint32_t VTQ_COND_USER_TASKS = 0x100;
constexpr uint32_t VTQ_COND_GROUP_TASKS = 0x200;
constexpr uint32_t VTQ_COND_CLASS_TASKS = 0x400;
constexpr uint32_t VTQ_COND_USER_CLASS_TASKS = 0x800;
constexpr uint32_t VTQ_COND_USER_CLASS_JOBS = 0x2000;
constexpr uint32_t VTQ_COND_MODIFY_HOLD = 0x8000;      // required consumables not defined
constexpr uint32_t VTQ_COND_SCHEDD_DOWN = 0x2000000;
constexpr uint32_t VTQ_COND_CLASS_JOBS = 0x4000000;
constexpr uint32_t VTQ_COND_USER_JOBS = 0x8000000;
constexpr uint32_t VTQ_COND_GROUP_JOBS = 0x10000000;
constexpr uint32_t VTQ_COND_MAXQUEUED_JOBS = 0x20000000;   // the owner or the group
constexpr uint32_t VTQ_COND_DEPENDENCY = 0x40000000;
constexpr uint32_t VTQ_COND_SCHEDD_JOBS = 0x80000000;

// Catalog id (set 14) of "This job step has a data staging dependency which is not yet
// resolved.": the first id after those vtq uses.
constexpr int VTQ_MSG_DSTG_DEPENDENCY = 831;

// The sentence of the first condition that keeps a Not Queued or Idle step from being
// scheduled, ending in a newline; "\n" for a null step, a step without its core-library
// Step, any other state, or no condition set. Owner, group and class are those of the
// records; names are shown escaped.
std::string GetNegotiatorMessage(const VTQ_STEP* step);

// What vtq -s needs of the command's set-up besides the steps.
struct VtqdsSetting {
  bool long_flag = false;          // -l: each step's long listing comes first
  bool scheduler_is_api = false;   // the local cluster's SCHEDULER_TYPE is API
  // The local cluster takes part in scale-across scheduling without being its main
  // cluster; main_cluster names the main one (empty when it is not known).
  bool scale_across_local = false;
  std::string main_cluster;
};

// An empty line and "===== EVALUATIONS FOR JOB STEP host.job.step =====".
void Print_VTQDS_SimpleBanner(const VTQ_STEP* step);
// The state line and the central manager's reasons from the condition flags and the
// preempt wait list: 1 when a reason was printed, 0 when there was none, -1 for a null
// step.
int NegotiatorFlagCheck(const VTQ_STEP* step);
// The state line and the hold-until time of a Deferred step (or that no reason is known).
void ShowDeferredDiag(const VTQ_STEP* step);
// The state line and that a step not waiting is not analysed.
void ShowNonWaitingDiag(const VTQ_STEP* step);
// 1 after explaining a hold for undefined consumable resources; 0, printing nothing, when
// the step is not held for that.
int PrintConsResModifyHold(const VTQ_STEP* step);

// vtq -s for one step of the central manager's answer: with long_flag its long listing,
// then the banner and the explanation that fits its state.
void Process_VTQDS_Step(VTQ_STEP* step, const VtqdsSetting& setting);
