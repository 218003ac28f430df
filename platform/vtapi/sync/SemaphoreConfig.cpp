/*
 * Wraps the base lock operations with the configuration lock's own trace texts, and hands out the
 * one such lock the process shares. The lock state is read afresh for each trace line, without
 * holding it steady, so under contention a printed state can already be out of date.
 */
#include "sync/SemaphoreConfig.h"

#include "log/Printer.h"

void SemaphoreConfig::p(const char* who) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for write, (Current state is %s)\n",
             who, state());
  Semaphore::p();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Got Configuration write lock, (Current state is %s)\n", who, state());
}

void SemaphoreConfig::pr(const char* who) {
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "LOCK: %s: Attempting to lock Configuration for read, (Current state is %s)\n",
             who, state());
  Semaphore::pr();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING, "%s: Got Configuration read lock, (Current state is %s, shared locks = %d)\n",
             who, state(), shared_count());
}

void SemaphoreConfig::v(const char* who) {
  // The release comes before its trace, so the line shows what is left: after the last of one
  // reader leaves, "Unlocked" and 0.
  Semaphore::v();
  if (Printer::enabled(D_LOCKING))
    dprintfx(D_LOCKING,
             "LOCK: %s: Unlocked Configuration, (Current state is %s, remaining shared locks = %d)\n",
             who, state(), shared_count());
}

SemaphoreConfig& configuration_lock() {
  // Lives until exit: threads may still hold it while the process ends.
  static SemaphoreConfig* lock = new SemaphoreConfig();
  return *lock;
}
