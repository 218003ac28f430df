#include "preempt/JobStartPreemptCollection.h"

JobStartPreemptCollection& JobStartPreemptCollection::theInstance() {
  // Made on first use and never freed: timer and listener threads may still take its lock
  // while the process ends.
  static JobStartPreemptCollection* const instance = new JobStartPreemptCollection();
  return *instance;
}
