// backfill/TopDog.h: a top dog, the claim of a step placed at its earliest future start.
// Smaller steps start now only around every top dog's claim, so no top dog is delayed.
// A top dog may persist from one backfill pass to the next (persistent). Negotiation
// thread only, inside the pass locks.
#pragma once

#include <cstdint>

#include "cm/backfill/ResourceConsumers.h"
#include "cm/model/ResourceAmount.h"

class cmStep;

class TopDog final : public ResourceAllocation {
 public:
  // Takes a reference on the step; the space index and start are the claim's.
  TopDog(cmStep* step, int32_t space, long start, long computed_at);
  // Clears the step's top-dog pointer when it still points to this top dog (a newer top
  // dog of the step is left alone) and releases the step.
  ~TopDog() override;

  // cmStep::expectedEndTime(start time).
  long expectedEndTime() override;
  // A new top-dog consumer (active, TERMINATE) on this top dog, owned by the caller.
  ResourceUpdatingContainer* createResourceUpdatingContainer() override;
  const char* name() override;

  // Enters the top dog into the model: the resource allocation list, the top-dog list of
  // every machine of its step, its class's top-dog count (a coscheduled step other than
  // the primary one is not counted), the cleared per-space counter, its consumer in the
  // availability space (when one exists), and the step's top-dog pointer.
  void recordUsage();
  // Takes it out of those lists again (not its resources: the caller gives them back).
  void removeUsage();
  // removeUsage, then removes its virtual space unless another allocation starts there.
  void preempt();

  // Whether the step counts toward its class's top-dog limit.
  static bool countsForClass(cmStep* step);

  cmStep* step;
  ResourceAmount<int> usage{USED};   // per-space counter, read by the start-class checks
  long computed_at;                  // V0's time of the pass that computed it
  bool persistent = false;           // survives into later passes
};

// The top dogs carried from one pass to the next.
SimpleVector<TopDog*>& persistentTopDogs();
