// vtstatus -l: one block of label lines per machine, in the order the machine query hands
// the machines out, each block after a separator line.
#pragma once

#include <cstdint>

#include "core/string.h"

class VtMachine;

// One machine's long listing. A single zeroed record serves every machine: each text is a
// malloc'd copy (or null) that CreateMachStatusLong frees before it stores the next one.
struct MACH_STATUS_LONG {
  char* name;
  int running_tasks;
  int schedd_avail;            // 0 when the schedd state code is 7 (down)
  int startd_avail;            // 0 when the startd state text is "Down"
  char* state;                 // the startd state, "Drain" as "Draining" or "Drained"
  char* opsys;
  char* arch;
  char* machine;
  char* start;                 // the five control expressions of the run policy
  char* suspend;
  char* cont;
  char* vacate;
  char* kill;
  char* machine_mode;
  char* machprio;              // the cluster's MACHPRIO and SYSPRIO
  char* sysprio;
  int64_t virtual_memory;      // kb
  int entered_current_state;
  int64_t disk;                // kb
  int keyboard_idle;           // at most 9999
  int64_t tmp;                 // kb
  double load_average;         // never negative
  int64_t free_real_memory;    // mb
  int64_t pages_freed;
  int64_t pages_scanned;
  int64_t pages_paged_in;
  int64_t pages_paged_out;
  int64_t large_page_size;     // bytes
  int64_t large_page_count;
  int64_t free_large_page_count;
  int64_t total_memory;        // mb
  char* configured_classes;
  char* available_classes;
  char* draining_classes;
  char* drained_classes;
  char* pool;
  char* fabric_connectivity;
  char* adapter;
  char* feature;
  char* consumable_resources;
  char* mcms;
  char* rset_support_type;
  int64_t memory;              // mb
  int max_starters;
  int max_dstg_starters;       // a negative value as 2147483647
  int prestarted_starters;
  int config_time_stamp;       // 0 while the startd is down
  int cpus;
  double speed;
  char* subnet;
  double master_mach_priority;
  int custom_metric;
  int schedd_running;
  int schedd_pending;
  int schedd_starting;
  int schedd_idle;
  int schedd_unexpanded;
  int schedd_held;
  int schedd_removed;
  int schedd_removed_pending;
  int schedd_completed;
  int total_jobs;
  char* schedd_state;
  int time_stamp;
  char* running_steps;
  char* reservations;
  int reservation_permitted;
  char* smt;
  char* provision_node;
};

// Fills the record from the machine, its run policy and the cluster (the C query's cluster
// object, kind 3; null: no MACHPRIO or SYSPRIO). The cluster name is not shown.
void CreateMachStatusLong(VtMachine* machine, MACH_STATUS_LONG* record, string clusterName, void* cluster);

// Prints the record's block; null prints the separator line alone.
void DisplayLongFormat(MACH_STATUS_LONG* record);

// Frees the record's texts and zeroes it.
void FreeMachStatusLong(MACH_STATUS_LONG* record);
