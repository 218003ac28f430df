// The records vtq keeps of a query answer: one VTQ_JOB per job, one VTQ_STEP per step, and
// below each step its nodes, tasks, task instances, CPU lists, machines, resource usage,
// adapter requirements and limits. Every listing reads these records; a few facts are read
// through the core-library object each job and step record keeps.
//
// Texts are owned strings (empty where the source has none); a list of sub-records is a
// vector of owned pointers in the source's order. Create_VTQ_JOB builds the tree of one
// job of an answer and Free_VTQ_JOB releases it; both happen while the answer lives, since
// the borrowed pointers (node, task, adapter_req) point into it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class Job;
class Step;
class Node;
class Task;
class AdapterReq;

struct _vtq_job;
struct _vtq_step;
struct _vtq_node;
struct _vtq_task;

// Bits of VTQ_STEP::flags.
constexpr int VTQ_USER_HOLD = 0x4;
constexpr int VTQ_SYSTEM_HOLD = 0x8;
constexpr int VTQ_CKPT_2 = 0x80;        // checkpoint 2, 3, 5
constexpr int VTQ_CKPT_3 = 0x100;
constexpr int VTQ_CKPT_5 = 0x200;
constexpr int VTQ_SERIAL = 0x400;       // job_type 0, 1, 2, 4
constexpr int VTQ_PARALLEL = 0x800;
constexpr int VTQ_PVM = 0x1000;
constexpr int VTQ_KETRA = 0x4000;
constexpr int VTQ_BATCH = 0x8000;       // interactive 0, 1
constexpr int VTQ_INTERACTIVE = 0x10000;
constexpr int VTQ_NODE_SHARED = 0x20000;          // node_usage 0, 1, 2, 3, 4
constexpr int VTQ_NODE_SHARED_STEP = 0x40000;
constexpr int VTQ_NODE_NOT_SHARED_STEP = 0x80000;
constexpr int VTQ_NODE_NOT_SHARED = 0x100000;
constexpr int VTQ_NODE_SLICE_NOT_SHARED = 0x4000000;
constexpr int VTQ_NO_RESTART = 0x200000;          // restart 0, nonzero
constexpr int VTQ_RESTART = 0x400000;
constexpr int VTQ_CKPT_IN_PROGRESS = 0x800000;
constexpr int VTQ_MOVE_JOB_HOLD = 0x8000000;      // a system hold set by a job move
constexpr int VTQ_FAVORED = 0x10000000;
constexpr int VTQ_DSTG_INBOUND = 0x20000000;      // step variables' flag bit 0x800
constexpr int VTQ_DSTG_OUTBOUND = 0x40000000;     // bit 0x1000 without 0x800

// The resource usage of a process: user and system time, then fourteen counters (max rss,
// shared, unshared data and stack size, minor and major faults, swaps, blocks in and out,
// messages sent and received, signals, voluntary and involuntary context switches).
struct vtq_rusage {
  int32_t utime_sec = 0, utime_usec = 0, stime_sec = 0, stime_usec = 0;
  int64_t counters[14] = {};
};

// The text form of a CpuUsage.
struct _vtq_task_cpu {
  std::string cpus;
};
using VTQ_TASK_CPU = _vtq_task_cpu;

// A machine: of a step (name only), of a node (name, state, CPU lists, virtual IP), of a
// task instance (name only).
struct _vtq_mach {
  std::string name;
  std::string state;     // a step's machine state name; empty when not looked up
  std::string vip;
  std::vector<VTQ_TASK_CPU*> cpus;
};
using VTQ_MACH = _vtq_mach;

struct _vtq_task_inst {
  int instance_id = 0;
  std::string state;
  VTQ_MACH* machine = nullptr;      // null when the instance has no machine
  std::vector<VTQ_TASK_CPU*> cpus;  // one entry
  _vtq_task* task_rec = nullptr;
};
using VTQ_TASK_INST = _vtq_task_inst;

struct _vtq_task {
  std::string name;
  int task_type = 0;                // 1 for the master task
  std::string executable, exec_args, exec_base, exec_path;
  std::string resources;
  int64_t exec_size = 0;
  std::vector<VTQ_TASK_INST*> instances;
  _vtq_node* node_rec = nullptr;
  Task* task = nullptr;             // borrowed
};
using VTQ_TASK = _vtq_task;

struct _vtq_node {
  std::string name;
  int node_min = 0, node_max = 0;
  std::string requirements, preferences;
  std::vector<VTQ_MACH*> machines;  // with state and CPU lists
  std::vector<VTQ_TASK*> tasks;
  _vtq_step* step_rec = nullptr;
  std::vector<bool> candidates;     // analysis: machine indexes that meet the node type
  Node* node = nullptr;             // borrowed
  // Analysis: per-fabric lines of the machines refused by and assigned to the node type.
  std::vector<std::vector<std::string>> node_reject_messages, node_assigned_messages;
  std::string resources;            // name(amount) entries, blank-separated
};
using VTQ_NODE = _vtq_node;

struct _vtq_usage {
  std::string machine_name;         // the first allocated machine
  double machine_speed = 0;
  vtq_rusage starter_rusage;
  vtq_rusage step_rusage;
};
using VTQ_USAGE = _vtq_usage;

struct _vtq_adapter_req {
  std::string name, comm;
  int subsystem = 0;                // 1 user space, else IP
  int sharing = 0;                  // 1 step shared, 2 not shared, else shared
  int comm_level = 0;
  int instances = 0;
  int rcxt_blocks = 0;
  AdapterReq* adapter_req = nullptr;   // borrowed
};
using VTQ_ADAPTER_REQ = _vtq_adapter_req;

// Hard and soft limit pairs.
struct vtq_limit_pair64 {
  int64_t hard = 0, soft = 0;
};
struct _vtq_limits {
  vtq_limit_pair64 cpu, data, core, file, rss, stack, step_cpu, wall_clock;
  int32_t ckpt_hard = 0, ckpt_soft = 0;
  vtq_limit_pair64 as, nproc, memlock, locks, nofile;
};
using VTQ_LIMITS = _vtq_limits;

struct _vtq_switch {};
using VTQ_SWITCH = _vtq_switch;

struct _vtq_step {
  int job_number = 0;
  int step_number = 0;
  std::string id_host;              // the host part of the step's identifier
  std::string step_name;
  int job_type = 0;                 // 0 serial, 1 parallel, 2 PVM, 3 NQS, 4 Ketra
  int mpich = 0;
  int interactive = 0;
  time_t dispatch_time = 0, eligibility_time = 0, completion_date = 0;
  int completion_code = 0;
  int flags = 0;
  int state = 0;                    // the step's state code (Vtq_cmd_status.h)
  int user_priority = 0, system_priority = 0;
  int user_hold_time = 0;
  int class_sysprio = 0, group_sysprio = 0, user_sysprio = 0;
  int q_sysprio = 0;                // the queue's system priority
  int previous_q_sysprio = 0;
  std::vector<VTQ_MACH*> machines;  // name only
  std::string tracker, tracker_args, umask;
  int node_usage = 0;               // 0 shared .. 4 slice not shared
  std::string dependency, data_stg_dependency, task_geometry;
  VTQ_USAGE* usage = nullptr;       // null when no machine is allocated
  int bulk_transfer = 0;
  std::vector<_vtq_adapter_req*> adapter_reqs;
  std::string account;
  std::string blocking;             // "UNSPECIFIED", "UNLIMITED" or the factor; empty without step variables
  VTQ_LIMITS* limits = nullptr;
  int checkpoint = 0;
  std::string class_name, comment, env, err;
  int64_t image_size = 0;
  std::string iwd, shell, group;
  int hold = 0;
  std::string in, out;
  int notification = 0;
  std::string notify_user;
  int restart = 0;
  time_t hold_until = 0;
  int windows = 0;                  // always 0
  VTQ_SWITCH* switch_rec = nullptr; // always null
  std::vector<VTQ_NODE*> nodes;
  _vtq_job* job_rec = nullptr;
  Step* step = nullptr;             // the core-library step; its job (held by the job record) owns it
  time_t ckpt_start_time = 0, good_ckpt_time = 0;
  int ckpt_elapse_time = 0;
  time_t fail_ckpt_time = 0;
  int ckpt_accum_time = 0;
  int restart_same_nodes = 0, restart_from_ckpt = 0;
  std::string ckpt_dir, ckpt_file, ckpt_exec_dir;
  std::string reservation_id, requested_res_id;   // empty when none
  int large_page = 0;
  int preemptable = 0;
  std::vector<std::string> preempt_wait_list;   // the steps this one waits on to preempt
  std::string rset, mcm_affinity, task_affinity;
  int cpus_per_core = 0, parallel_threads = 0;
  std::string preempted_by;         // empty: preempted by the user
  int coschedule = 0, smt_required = 0;
  int quindle_job = 0;
  int quindle_job_id = 0;           // -1 when the id text is not a number
  std::string quindle_vip;
  // The client-side analysis keeps its per-fabric message buffers here: one list of lines
  // per switch fabric (index: the fabric's virtual index; one list without fabrics), made
  // afresh by Set_VTQDS_MessageBuffers (Vtq_cmd_analysis.h).
  std::vector<std::vector<std::string>> spare_messages, fabric_messages, summary_messages,
      basic_messages, spare_nonblocking_messages, block_messages, task_messages,
      reject_messages;
  time_t considered_at = 0;         // 0: never considered
  int fan_out = 0;
  std::string recurring;            // "True" or "False"
  std::string stripe_min_networks;  // "True" or "False"
  std::string reservation_soft;     // "(soft)" or empty
  std::string cluster_option;
  std::string preempt_history;      // lines of five '#'-separated fields
  int top_dog = 0;                  // 1: the central manager keeps the step as a top dog
};
using VTQ_STEP = _vtq_step;

struct _vtq_job {
  int version = 10;
  int job_number = 0;
  std::string job_name, schedd_host, submit_host;
  time_t queue_date = 0, completion_date = 0;
  int job_type = 1;                 // 1; 2 or 4 by the first parallel or PVM step
  std::string owner;
  int uid = 0;
  std::string unix_group;
  int gid = 0;
  std::string dce_principal;
  std::vector<VTQ_STEP*> steps;     // a slot may be null (a step left out)
  Job* job = nullptr;               // held with a reference
  std::string scheduling_cluster, submitting_cluster, sending_cluster, requested_cluster;
  std::string schedd_history, outbound_schedds, submitting_user;
  int queue_key = 0;
};
using VTQ_JOB = _vtq_job;

// The tree of one job of an answer; Free_VTQ_JOB releases what it holds (then delete the
// record). Both take null.
VTQ_JOB* Create_VTQ_JOB(Job* job);
void Free_VTQ_JOB(VTQ_JOB* job);
// One step of jobrec (which holds job_number and job already); Update_VTQ_STEP sets its
// windows to 0; Free_VTQ_STEP releases what it holds (then delete the record).
VTQ_STEP* Create_VTQ_STEP(Step* step, VTQ_JOB* jobrec);
void Update_VTQ_STEP(VTQ_STEP* step);
void Free_VTQ_STEP(VTQ_STEP* step);
