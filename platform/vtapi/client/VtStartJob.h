// The external scheduler's start request (84): under SCHEDULER_TYPE = API an administrator's
// scheduler names a step and the machine of each of its tasks, optionally with the adapters
// each task uses, and the central manager starts the step there (a preempted step resumes
// on its own machines). The request travels the road of the job control requests
// (VtRequestCommands.h); the central manager answers after the work, with one int.
#pragma once

#include <cstdint>

class VtError;

// One network usage of the network usage form.
struct VtStartNetworkUsage {
  uint64_t network_id;     // of a "switch" usage; ignored for the others
  const char* network_type;   // "switch", "multilink" or "ethernet"
  const char* protocol;       // MPI, TIRP, MPI_TIRP, PVM
  const char* subsystem;      // "ip" or "us"
  int windows_per_instance;
  int instances_per_task;
  int exclusive;              // non-zero: the adapter is the task's alone
};

struct VtStartJobInfo {
  const char* step_id;   // host.job.step
  char** machines;       // NULL-terminated: one entry per task, in task order
  // The adapter usage form (all three NULL, or NULL-terminated and of one length): entry j
  // of each is one adapter window of a task, the entries of a task together.
  char** devices;
  char** protocols;
  char** subsystems;
  // The network usage form: network_usage_count entries (0: none).
  int network_usage_count;
  const VtStartNetworkUsage* network_usages;
};

// The results beside the central manager's answer: 0 started or resumed; a negative code
// of the central manager naming the first reason it was not (the start command's answers:
// -5 no such step, -7 not an administrator, -9 not idle or preempted, -10 a machine not
// available, -11 no initiator of the class, -12 requirements or adapters, -14 not the
// external scheduler, the adapter and network usage checks); VT_START_NOT_SENT when
// nothing was sent (an unknown version, no configuration, the central manager not reached,
// a request out of bounds); VT_START_UNKNOWN when it was written but no answer came.
enum : int { VT_START_NOT_SENT = 1, VT_START_UNKNOWN = 2 };

// Sends the request; the account of a failure goes to *error (null after success; the
// caller deletes it, or prints it with vt_error).
int vt_start_job(int version, VtError** error, const VtStartJobInfo* info);

// The cause of a central manager's answer of the start request, in words.
const char* vt_start_job_cause(int answer);
