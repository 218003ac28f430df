// The process-wide configuration lock, traced with its own texts under D_LOCKING.
#pragma once

#include "sync/Semaphore.h"

class SemaphoreConfig : public Semaphore {
 public:
  SemaphoreConfig() : Semaphore(LockRank::Configuration, "Configuration") {}
  using Semaphore::p;
  using Semaphore::pr;
  using Semaphore::v;
  // `who` is the caller's signature text.
  void p(const char* who);
  void pr(const char* who);
  void v(const char* who);
};

// The process's configuration lock.
SemaphoreConfig& configuration_lock();
