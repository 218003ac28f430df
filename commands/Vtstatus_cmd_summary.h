// vtstatus's cluster summary under the standard and -f listings: machines, jobs and running
// tasks per architecture and operating system with their totals, the central manager that
// serves and its scheduler, the cluster name, the Ketra machine, and the machines marked
// submit-only, absent, or present but not on the machine list.
#pragma once

#include "core/SimpleVector.h"
#include "core/string.h"
#include "util/Vector.h"

class VtMachine;
struct MACH_STATUS_SHORT;

// One name of the cluster's machine list (malloc'd).
struct MACH_STATUS_SUMMARY {
  char* name;
  int schedd_avail;
  int startd_avail;
  int submit_only;
  int total_jobs;
  int running_tasks;
  int present;   // the machine answered the machine query
};

// One architecture and operating system pair, or "Unknown Arch" (malloc'd).
struct ARCH_OPSYS_SUMMARY {
  char* label;
  int machines;
  int jobs;
  int running_tasks;
};

// The null-terminated summary of the cluster's machine list (cluster: the object of the C
// query of kind 3). Never null; out of memory ends the command.
MACH_STATUS_SUMMARY** CreateMachStatusSummary(void* cluster);
// The same of a list of names: each named machine of the configuration (every name while
// cluster_is_remote is set) gets a record.
MACH_STATUS_SUMMARY** CreateMachStatusSummaryOf(const SimpleVector<string>& names);
// Marks the record's machine present, or appends its name to unlisted.
void UpdateMachStatusSummary(MACH_STATUS_SHORT* record, MACH_STATUS_SUMMARY** summary, Vector<string>& unlisted);
// Counts the machine under its pair (the first call of a pass makes the array); 0.
int AppendToArchOpsysSummary(VtMachine* machine, ARCH_OPSYS_SUMMARY*** list);
// The same for a machine's architecture, operating system and counts.
int AppendToArchOpsys(const char* arch, const char* opsys, int jobs, int running, ARCH_OPSYS_SUMMARY*** list);
// Prints the summary (cluster may be null: no scheduler text, no Ketra lines).
void DisplaySummary(MACH_STATUS_SUMMARY** summary, ARCH_OPSYS_SUMMARY** list, Vector<string>& unlisted,
                    string& clusterName, void* cluster);
// The scheduler line.
void ProcessClusterSchedulerTypeInfo(void* cluster);

void FreeMachStatusSummary(MACH_STATUS_SUMMARY** summary);
// Frees the array and empties cur_len (first_trip is the caller's).
void FreeArchOpsysSummary(ARCH_OPSYS_SUMMARY** list);
