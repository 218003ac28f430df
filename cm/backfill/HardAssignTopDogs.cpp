// The resource tracker's view of the backfill model's top dogs.
#include "cm/backfill/Hard.h"
#include "cm/backfill/ResourceConsumers.h"
#include "cm/backfill/TopDog.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/PreemptResourcesTracker.h"

namespace {

// The counters are read through the model's own types without asking for their run-time
// type information, which the model's sources carry: the kind of an allocation is the kind
// of the consumer it makes.
class HardTopDogCounters : public PreemptResourcesTracker::TopDogCounters {
 public:
  __attribute__((no_sanitize("vptr"))) ResourceAmount<int>* counterOf(cmStep* step) override {
    return step && step->_top_dog ? &step->_top_dog->usage : nullptr;
  }
  __attribute__((no_sanitize("vptr"))) void eachAllocated(void (*f)(ResourceAmount<int>&, void*),
                                                          void* arg) override {
    ResourceAllocationList& list = ResourceAllocationList::instance();
    for (int32_t i = 0; i < list.count(); ++i) {
      ResourceUpdatingContainer* consumer = list[i]->createResourceUpdatingContainer();
      const bool top_dog = consumer && consumer->type() == ResourceUpdatingContainer::TOP_DOG;
      delete consumer;
      if (top_dog) f(static_cast<TopDog*>(list[i])->usage, arg);
    }
  }
};

}  // namespace

void Hard::installTopDogCounters() {
  // Made on first use and never freed: the tracker may be asked while the process ends.
  static HardTopDogCounters* const counters = new HardTopDogCounters();
  if (PreemptResourcesTracker::topDogCounters() != counters) PreemptResourcesTracker::setTopDogCounters(counters);
}
