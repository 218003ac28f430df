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

// Holds the configuration lock for read for a scope; `who` is the holder's signature text.
class ConfigReadGuard {
 public:
  explicit ConfigReadGuard(const char* who) : _who(who) { configuration_lock().pr(_who); }
  ~ConfigReadGuard() { configuration_lock().v(_who); }
  ConfigReadGuard(const ConfigReadGuard&) = delete;
  ConfigReadGuard& operator=(const ConfigReadGuard&) = delete;

 private:
  const char* _who;
};
