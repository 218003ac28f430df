// model/JobStartPreemptLock.h: the read/write lock "JobStartPreemptCollection". The backfill
// scheduler's start coordinator (preempt/) works under it; the model takes it where a
// machine's steps change under that kind. One process-wide instance, made on first use and
// never destroyed: timer and listener threads may still take it while the process ends.
#pragma once

#include "sync/Semaphore.h"

class JobStartPreemptLock : public Semaphore {
 public:
  static JobStartPreemptLock& theLock();

  JobStartPreemptLock(const JobStartPreemptLock&) = delete;
  JobStartPreemptLock& operator=(const JobStartPreemptLock&) = delete;

 private:
  JobStartPreemptLock() : Semaphore(LockRank::JobStartPreempt, "JobStartPreemptCollection") {}
  ~JobStartPreemptLock() override = default;
};
