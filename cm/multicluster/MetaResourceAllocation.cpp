#include "cm/multicluster/MetaResourceAllocation.h"

#include "cm/multicluster/MetaData.h"
#include "core/VtStream.h"

int MetaResourceAllocation::routeFastPath(VtStream& s) {
  static const char* const routine = __PRETTY_FUNCTION__;
  if (!metaRouted(s.route(_start_time_delta), VT_META_RA_START_TIME_DELTA, routine)) return 0;
  if (!metaRouted(s.route(_index_start_time_delta), VT_META_RA_INDEX_START_TIME_DELTA, routine))
    return 0;
  if (s.decoding()) _task_allocations.clearList();
  return metaRouted(metaRouteList(s, _task_allocations), VT_META_RA_TASK_ALLOCATIONS, routine);
}
