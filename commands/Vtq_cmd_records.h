// The records vtq keeps of a query answer: one VTQ_JOB per job, one VTQ_STEP per step, the
// step's machines. Only the fields the listings read so far are here; the copy from a
// query answer fills them.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct _vtq_job;

// Bits of VTQ_STEP::flags.
constexpr int VTQ_USER_HOLD = 0x4;
constexpr int VTQ_SYSTEM_HOLD = 0x8;
constexpr int VTQ_CKPT_IN_PROGRESS = 0x800000;
constexpr int VTQ_MOVE_JOB_HOLD = 0x8000000;   // a system hold set by a job move

// A machine of a step: its name and its state text.
struct _vtq_mach {
  std::string name;
  std::string state;
};
using VTQ_MACH = _vtq_mach;

struct _vtq_step {
  int job_number = 0;
  int step_number = 0;
  std::string id_host;        // the host part of the step's identifier
  int flags = 0;
  int state = 0;              // the step's state code (Vtq_cmd_status.h)
  int q_sysprio = 0;          // the queue's system priority
  std::string preempted_by;   // who preempted the step; empty: the user
  int fan_out = 0;            // of the tree of the step's hosts
  _vtq_job* job_rec = nullptr;
};
using VTQ_STEP = _vtq_step;

struct _vtq_job {
  int job_number = 0;
  time_t queue_date = 0;
  std::vector<VTQ_STEP*> steps;   // a slot may be null (a step left out)
};
using VTQ_JOB = _vtq_job;
