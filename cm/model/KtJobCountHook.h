// The step queues' hook for the Ketra job counts: every enqueue of a Ketra step (job type 4)
// reports +1 with the step's state, every dequeue -1. Null until the Ketra manager is made
// (then nothing is counted); the manager's owner installs it once, before steps are queued.
#pragma once

#include <atomic>

using KtJobCountFn = void (*)(int state, int delta);

extern std::atomic<KtJobCountFn> kt_job_count_hook;

// The queues' call: the step's job type and its state at the enqueue or dequeue.
inline void kt_count_queued_step(int jobType, int state, int delta) {
  if (jobType != 4) return;
  if (KtJobCountFn fn = kt_job_count_hook.load(std::memory_order_acquire)) fn(state, delta);
}
