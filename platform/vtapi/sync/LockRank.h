// Ranks of the named locks. A thread takes ranked locks in increasing rank; in builds with
// VT_LOCK_RANKS (the sanitizer build) a lock taken out of rank, or taken again by the
// thread that holds it, stops the process naming both locks. Unranked locks are not
// checked.
#pragma once

#include <cstdint>

class Semaphore;

// The order of docs/architecture.md, lowest first.
enum class LockRank : uint8_t {
  Unranked = 0,
  Configuration,    // the configuration lock
  CloudServerPath,  // "Cloudserverpath"
  ServerPath,       // "serverpath"
  UpdateQueues,     // "Update Queues"
  JobStartPreempt,  // "JobStartPreemptCollection"
  MachineSync,      // "MachineSync", the machine directory
  Machine,          // each machine's lock; several may be held together
  NewJobs,          // "new_jobs_list"
  PendingStatus,    // "pending_status_update_lock"
};

// Ranks whose locks may be held several at a time (taken in one order among themselves,
// which their holders keep).
constexpr bool lock_rank_allows_several(LockRank r) { return r == LockRank::Machine; }

// The checks behind Semaphore's operations; no-ops without VT_LOCK_RANKS.
namespace lock_order {
// Before `sem` is taken for write (or read): stops on an out-of-rank take.
void taking(const Semaphore& sem, bool write);
// After a non-blocking take succeeded: records the hold without a check.
void taken(const Semaphore& sem, bool write);
// After the calling thread released its hold of `sem`.
void released(const Semaphore& sem);
// Before the calling thread waits for the run-control token: stops when it holds "Update
// Queues" or a lock ranked after it (the token comes first, docs/architecture.md).
void gaining_control();
}  // namespace lock_order

// A declared inversion: while it lives, the calling thread may take a lock of rank
// `taken` while it holds locks ranked up to `over`, because it holds a lock of rank
// `serializer` for write, which keeps every thread that takes them the other way round
// out. Constructing it without that hold stops the process.
class LockRankException {
 public:
  LockRankException(LockRank taken, LockRank over, LockRank serializer);
  ~LockRankException();
  LockRankException(const LockRankException&) = delete;
  LockRankException& operator=(const LockRankException&) = delete;

 private:
  [[maybe_unused]] LockRank _taken;
  [[maybe_unused]] LockRank _over;
};
