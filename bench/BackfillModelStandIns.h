// The hand-built cluster the backfill model's benchmark runs on: one pool of starter slots
// (free slots, kept now and per virtual space) that the stand-ins of the resource
// tracker, the step search and the assignment act on, so that the model's time line is
// measured apart from the machine selection and the tracker's counters.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "cm/model/ResourceAmount.h"

class cmStep;

namespace model_test {

struct World {
  // Free slots of the cluster; a step takes its need.
  ResourceAmount<int> slots{AVAILABLE};
  std::map<cmStep*, int> need;
  // Step searches made, assignments written and undone, methods the tracker was given.
  int tries = 0;
  std::vector<std::string> assigned, unassigned;
  std::vector<int> methods;
  // The fast-path interrupt is pending.
  bool fast_path = false;
};

World& world();
void resetWorld(int free_slots);

}  // namespace model_test
