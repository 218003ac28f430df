// vtstatus -F: the cluster's floating consumable resources (available and total, sorted
// by name, "*" on those not in SCHEDULE_BY_RESOURCES), and the SCHEDULE_BY_RESOURCES name
// list the resource texts of -l, -a and -R consult.
#pragma once

#include <cstdint>

#include "core/string.h"

// One row of the -F listing: the name as displayed (heap text), the amounts.
struct CLUSTER_RES {
  char* name;
  uint64_t total;
  uint64_t available;
};

// Points schedule_by_resources_list at a new list of copies of the cluster's
// SCHEDULE_BY_RESOURCES names (cluster: the object of the C query of kind 3).
void GetScheduleByResourcesList(void* cluster);
// Prints the -F listing of the cluster's floating resources; 2512-300 and exit code 1
// (set_rc) when a resource's data cannot be read.
void ProcessClusterResourceInfo(void* cluster);
// 0 when the two names are equal ignoring case (the look-up in schedule_by_resources_list).
int CmpNoCase(const string& a, const string& b);
// qsort order of CLUSTER_RES* rows: their displayed names in byte order; 0 when either is
// null.
int Comp_CLUSTER_RES(const void* a, const void* b);
