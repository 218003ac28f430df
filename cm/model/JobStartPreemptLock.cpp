/*
 * A function-local static makes concurrent first callers share one lock.
 */
#include "cm/model/JobStartPreemptLock.h"

JobStartPreemptLock& JobStartPreemptLock::theLock() {
  static JobStartPreemptLock* const instance = new JobStartPreemptLock();
  return *instance;
}
