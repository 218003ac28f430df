// MetaResourceAllocation: a local cluster's share of a scale-across step, the node sets it
// takes on (a list of TaskAllocation records) and its start time relative to T_NOW. The
// cluster name stays with the holder; only the deltas and the list travel (fast path).
#pragma once

#include <cstdint>

#include "cm/multicluster/TaskAllocation.h"
#include "core/Context.h"
#include "core/string.h"
#include "util/ContextList.h"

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

  // Counts references, does not own its members.
  ContextList<TaskAllocation> _task_allocations{0, 0, true};
  int32_t _start_time_delta = 0;
  int32_t _index_start_time_delta = 0;
  string _cluster_name;   // never sent
};
