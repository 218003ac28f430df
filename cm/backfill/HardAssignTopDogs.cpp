// The resource tracker's view of the backfill model's top dogs.
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"

namespace {

class HardTopDogCounters : public PreemptResourcesTracker::TopDogCounters {
 public:
  ResourceAmount<int>* counterOf(cmStep* step) override {
    return step && step->_top_dog ? &step->_top_dog->usage : nullptr;
  }
  void eachAllocated(void (*f)(ResourceAmount<int>&, void*), void* arg) override {
    ResourceAllocationList& list = ResourceAllocationList::instance();
    for (int32_t i = 0; i < list.count(); ++i)
      if (TopDog* td = dynamic_cast<TopDog*>(list[i])) f(td->usage, arg);
  }
};

}  // namespace

void Hard::installTopDogCounters() {
  // Made on first use and never freed: the tracker may be asked while the process ends.
  static HardTopDogCounters* const counters = new HardTopDogCounters();
  if (PreemptResourcesTracker::topDogCounters() != counters) PreemptResourcesTracker::setTopDogCounters(counters);
}
