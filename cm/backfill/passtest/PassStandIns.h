// What the stand-ins of the pieces the backfill pass calls answer and record.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class cmStep;

struct PassStandIns {
  static PassStandIns& get();
  void reset();

  std::vector<std::string> searched;              // steps the machine search was asked for, in order
  std::vector<std::string> assigned;              // steps assigned in V0
  std::set<std::string> fits;                     // steps the search finds machines for now
  std::map<std::string, long> top_dog_starts;     // steps that become top dogs, at that start
  std::function<void(cmStep*)> on_search;         // runs inside the machine search
  bool reservation_changed = false;
};
