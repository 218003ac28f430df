/*
 * Checks lock order with two lists kept per thread: the ranked locks held, and the inversions
 * currently declared. A take is compared with the held locks and then recorded, a release removes
 * the record, and a violation ends in VT_FATAL. Without VT_LOCK_RANKS the same functions are
 * empty, so callers need no conditionals.
 */
#include "sync/LockRank.h"

#ifdef VT_LOCK_RANKS

#include <cstdio>
#include <vector>

#include "log/VtAssert.h"
#include "sync/Semaphore.h"

namespace {

struct Held {
  const Semaphore* sem;
  bool write;
};

struct Allowed {
  LockRank taken;
  LockRank over;
};

// Thread-local, so the checks need no lock of their own; a lock must be released by the thread
// that took it for its record to go.
thread_local std::vector<Held> held_locks;
thread_local std::vector<Allowed> allowed_inversions;

const char* name_of(const Semaphore& s) { return s.rank_name() ? s.rank_name() : "(unnamed)"; }

bool inversion_allowed(LockRank taken, LockRank held) {
  for (const Allowed& a : allowed_inversions)
    if (a.taken == taken && held <= a.over) return true;
  return false;
}

[[noreturn]] void stop(const char* fmt, const Semaphore& taking, const Semaphore& holding) {
  char msg[256];
  snprintf(msg, sizeof msg, fmt, name_of(taking), int(taking.rank()), name_of(holding),
           int(holding.rank()));
  VT_FATAL(msg);
}

}  // namespace

namespace lock_order {

// Compares with every held lock, not just the newest, because locks may be released in any order.
// Holding ranks 1, 4 and 6 while taking rank 2, the first passes as lower, and the others pass
// only under a declaration reaching up to 6.
void taking(const Semaphore& sem, bool write) {
  if (sem.rank() == LockRank::Unranked) return;
  for (const Held& h : held_locks) {
    if (h.sem == &sem)
      stop("lock order: \"%s\" (rank %d) taken again by the thread that holds it (\"%s\", rank %d)",
           sem, *h.sem);
    LockRank r = h.sem->rank();
    if (r < sem.rank()) continue;
    if (r == sem.rank() && lock_rank_allows_several(r)) continue;
    if (inversion_allowed(sem.rank(), r)) continue;
    stop("lock order: \"%s\" (rank %d) taken while holding \"%s\" (rank %d)", sem, *h.sem);
  }
  // Recorded before the caller has the lock, so a thread still blocked on it already counts as
  // holding it.
  held_locks.push_back({&sem, write});
}

void taken(const Semaphore& sem, bool write) {
  if (sem.rank() != LockRank::Unranked) held_locks.push_back({&sem, write});
}

void released(const Semaphore& sem) {
  if (sem.rank() == LockRank::Unranked) return;
  // Searches from the newest record and removes one, so a lock recorded twice needs two releases.
  for (size_t i = held_locks.size(); i-- > 0;) {
    if (held_locks[i].sem == &sem) {
      held_locks.erase(held_locks.begin() + i);
      return;
    }
  }
}

void gaining_control() {
  for (const Held& h : held_locks) {
    // Update Queues has rank 4: holding serverpath, rank 3, passes, while a machine lock, rank 7,
    // stops the process.
    if (h.sem->rank() < LockRank::UpdateQueues) continue;
    char msg[256];
    snprintf(msg, sizeof msg, "lock order: the run-control token waited for while holding \"%s\" (rank %d)",
             name_of(*h.sem), int(h.sem->rank()));
    VT_FATAL(msg);
  }
}

}  // namespace lock_order

LockRankException::LockRankException(LockRank taken, LockRank over, LockRank serializer)
    : _taken(taken), _over(over) {
  bool serialized = false;
  // A read hold does not count, since other readers could then be inside at the same time.
  for (const Held& h : held_locks)
    if (h.sem->rank() == serializer && h.write) serialized = true;
  VT_ASSERT(serialized, "lock order: a declared inversion without the write hold that serializes it");
  allowed_inversions.push_back({taken, over});
}

LockRankException::~LockRankException() {
  // Removes a single match, so equal declarations may nest and the outer one stays in force.
  for (size_t i = allowed_inversions.size(); i-- > 0;) {
    if (allowed_inversions[i].taken == _taken && allowed_inversions[i].over == _over) {
      allowed_inversions.erase(allowed_inversions.begin() + i);
      return;
    }
  }
}

#else

namespace lock_order {
void taking(const Semaphore&, bool) {}
void taken(const Semaphore&, bool) {}
void released(const Semaphore&) {}
void gaining_control() {}
}  // namespace lock_order

LockRankException::LockRankException(LockRank taken, LockRank over, LockRank)
    : _taken(taken), _over(over) {}
LockRankException::~LockRankException() {}

#endif
