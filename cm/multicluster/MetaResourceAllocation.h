// MetaResourceAllocation: a local cluster's share of a scale-across step, the node sets it
// takes on (a list of TaskAllocation records) and its start time relative to T_NOW. The
// cluster name stays with the holder; only the deltas and the list travel (fast path).
#pragma once

#include <cstdint>

#include "cm/multicluster/TaskAllocation.h"
#include "core/Context.h"
#include "core/string.h"
#include "util/ContextList.h"

class Accumulator;
class cmStep;

enum : int32_t { VT_TYPE_META_RESOURCE_ALLOCATION = 158 };

// Field codes of MetaResourceAllocation.
enum : int32_t {
  VT_META_RA_TASK_ALLOCATIONS = 119001,
  VT_META_RA_START_TIME_DELTA = 119002,
  VT_META_RA_INDEX_START_TIME_DELTA = 119003,
};

class MetaResourceAllocation : public Context {
 public:
  static MetaResourceAllocation* createNew() { return new MetaResourceAllocation(); }
  ~MetaResourceAllocation() override = default;

  int sub_type() const override { return VT_TYPE_META_RESOURCE_ALLOCATION; }
  const char* type_name() const override { return "MetaResourceAllocation"; }
  int encode(VtStream&) override { return 0; }
  // _start_time_delta, _index_start_time_delta (XDR ints), then _task_allocations in the
  // list's fast-path form; a read empties the list first.
  int routeFastPath(VtStream& s) override;

  virtual Element* key() { return Element::allocate_int(0); }
  virtual int matches(Element*) { return 0; }
  virtual int enableRoute() { return 1; }

  // The share a solution of this cluster stands for, for a step without host list and task
  // geometry: one node set per distinct tasks-per-node value (the node's initiatorCount for
  // a step without blocking, else the machine's task count), in order of first appearance,
  // its set id the tasks per node; each set holds the solution's machine allocations. The
  // name is this cluster's (empty when it has no multicluster record; the caller holds the
  // configuration lock for read). One reference for the caller. Null (logged) for a step
  // without blocking that has a host list or a task geometry.
  static MetaResourceAllocation* createMap(cmStep* step, Accumulator* solution);

  // The solution for this ordered share, built from the machines of the cluster's earlier
  // answer (made by createMap from the solution earlier): each ordered node set takes its
  // node count of machine allocations from the front of the earlier set with the same id,
  // which keeps the rest. A set that is missing or too small there is logged and left out.
  // One reference ("trim") for the caller; null (logged) for a step createMap refuses.
  Accumulator* trim(cmStep* step, Accumulator* earlier, MetaResourceAllocation* answer);

  // The text form: out becomes prefix, the header, the cluster name and the two deltas;
  // prefix gets "\t>>>" appended and prefixes the node sets and their machines.
  string& format(string& out, string& prefix);

  // Over the node sets (the walk stops at the first entry that is no node set): the nodes,
  // and the nodes times their tasks per node.
  int getNodeCount();
  int computeTotalTasks();

  // Counts references, does not own its members.
  ContextList<TaskAllocation> _task_allocations{0, 0, true};
  int32_t _start_time_delta = 0;
  int32_t _index_start_time_delta = 0;
  string _cluster_name;   // never sent
};
