// What the scale-across scheduling keeps for one step beside its arrival and scheduling
// states (model/ScaleAcrossStepData.h): on the main cluster the local clusters' answers
// (ScaleAcrossClusterResources), on a local cluster its own solutions, one per proposed
// start time (ScaleAcrossLocalAccumulator). Hung on the step's data as its
// ScaleAcrossSchedulingPart, made on first use; only the negotiation thread reads or
// changes it.
#pragma once

#include <ctime>
#include <vector>

#include "cm/model/ScaleAcrossStepData.h"
#include "cm/multicluster/ScaleAcrossClusterResources.h"

class Accumulator;
class cmStep;

// One local solution: its start time (0: now) and a counted reference to its Accumulator.
class ScaleAcrossLocalAccumulator {
 public:
  explicit ScaleAcrossLocalAccumulator(time_t start) : _start(start) {}
  ~ScaleAcrossLocalAccumulator() { setAccumulator(nullptr); }
  ScaleAcrossLocalAccumulator(const ScaleAcrossLocalAccumulator&) = delete;
  ScaleAcrossLocalAccumulator& operator=(const ScaleAcrossLocalAccumulator&) = delete;

  // Takes a reference on acc (when not null) and releases the one held, when they differ.
  void setAccumulator(Accumulator* acc);
  Accumulator* accumulator() const { return _acc; }
  time_t startTime() const { return _start; }

 private:
  time_t _start;
  Accumulator* _acc = nullptr;
};

class ScaleAcrossScheduling : public ScaleAcrossSchedulingPart {
 public:
  ScaleAcrossScheduling() = default;
  ~ScaleAcrossScheduling() override { clearLocalSolutions(); }

  // The step's part (made on first use). The step must carry the scale-across flag.
  static ScaleAcrossScheduling& of(cmStep* step);

  // Releases every local solution.
  void clearLocalSolutions();

  ScaleAcrossClusterResources resources;
  std::vector<ScaleAcrossLocalAccumulator*> local_solutions;   // owned
};
