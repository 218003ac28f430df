// MetaScheduler: how the tasks of one scale-across step are split over the local clusters,
// given one offer (MetaResourceAllocation) per cluster for one start-time delta, and the
// main cluster's orders that follow a placement. Static operations, run on the scale-across
// main cluster's negotiation thread.
#pragma once

#include <cstdint>
#include <vector>

#include "cm/multicluster/MetaResourceAllocation.h"
#include "util/ContextList.h"

class cmStep;

class MetaScheduler {
 public:
  // The method for the step's shape (by nodes, by packing, by blocking); each result goes
  // into output with a reference. False when no placement was made (the explanation among
  // SchedulingReasons::reasons).
  // A step with a host list or a task geometry and no blocking is refused (can_place).
  static bool schedule_step(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                            ContextList<MetaResourceAllocation>& output);
  // Whether a method can place the step: false, with the reason added to
  // SchedulingReasons::reasons, for a host list or a task geometry without blocking, whose
  // tasks go machine by machine where node sets cannot say which.
  static bool can_place(cmStep* step);
  static bool schedule_by_nodes(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                ContextList<MetaResourceAllocation>& output);
  static bool check_schedule_by_nodes(int n1_total, int n2_total, int n1_min, int n1_max, int n2_required,
                                      int& assigned, int& leftover);
  static bool schedule_by_packing(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                  ContextList<MetaResourceAllocation>& output);
  static bool schedule_by_blocking(cmStep* step, ContextList<MetaResourceAllocation>& offers,
                                   ContextList<MetaResourceAllocation>& output);
  static bool assign_schedule_by_blocking(int tasks_requested, int blocking_factor,
                                          std::vector<MetaResourceAllocation*>& sorted_offers,
                                          std::vector<int>& chosen, std::vector<MetaResourceAllocation*>& results);
  static double compute_schedule_by_blocking_weight(std::vector<MetaResourceAllocation*>& results);

  // The placement ordered: each chosen cluster's central manager gets one MetaCmd with its
  // assignment and, for a start now (delta 0), the start order; an allocation whose cluster
  // has no arrival-state entry is logged and skipped. The step's totals are set. A start now
  // also dispatches the step at V0's time, makes exactly the clusters ordered RECEIVED (the
  // others NOT_SENT) and their names the assigned clusters, gives the step its main node
  // and registers it with the start coordinator; without the central manager's own machine
  // or the backfill scheduler it orders nothing (logged). A top dog's start (delta above 0)
  // changes only the totals and sends the assignments. The caller holds what the backfill
  // pass holds around a start ("serverpath", "Update Queues", the step's lock read-to-promote)
  // and not the step's "_scale_across_lock".
  static void assign_and_start_step_main(cmStep* step, ContextList<MetaResourceAllocation>& placement,
                                         int32_t start_time_delta);
  // The step assigned in the backfill model to the central manager's own machine alone (a
  // one-machine solution, kept as its start solution) and its machine list refreshed; the
  // caller holds the step's lock read-to-promote.
  static void assign_step_main_node(cmStep* step);
  // The own machine put back on the step's first node of a dispatched step received again,
  // and its machine list refreshed; the caller holds the step's write lock.
  static void reassign_step_main_node(cmStep* step);

  static void dprintf_MetaResourceAllocation(uint64_t flags, MetaResourceAllocation* a, const char* prefix);
};
