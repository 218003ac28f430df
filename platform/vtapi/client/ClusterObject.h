// ClusterObject: the object the C query of kind 3 hands out (vt_get_objs), the cluster
// record of the answer with the cursor of its floating resources (codes 2800, 2801).
#pragma once

#include "model/ClusterStatus.h"

struct ClusterObject : ClusterStatus {
  VtResourceList::cursor_t cursor = nullptr;
};
