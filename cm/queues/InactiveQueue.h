// queues/InactiveQueue.h: the time-delay queues of cm, one class per purpose, each
// ordered by its element's time key (dispatch/Orderings.h):
//   InactiveQueue       completed jobs, dropped after the remove-completed interval
//   RejectQueue         machine rejections of steps, forgotten after the reject-defer interval
//   DeferredQueue       deferred steps, by start date
//   AssignedQueue       idle steps holding assigned machines, for the parallel-hold interval
//   WallClockHardQueue  running steps, by the end of their hard wall clock limit
//   WallClockSoftQueue  running steps, by the end of their soft wall clock limit
// Every action takes "Update Queues" (write) before a step's write lock and runs without
// the queue's own lock.
#pragma once

#include "core/TimeDelayQueue.h"

class InactiveQueue : public TimeDelayQueue {
 public:
  InactiveQueue();
  ~InactiveQueue() override { stop(); }

  // Processes every due job under one hold of "Update Queues", then sleeps until the
  // next job is due (a day at most).
  void IntervalAction() override;
  // Stamps the job: now plus the delay.
  void set_timestamp(Context* job) override;
  int64_t get_timestamp(Context* job) override;
  // Terminates the job's steps. The caller holds "Update Queues".
  int process(Context* job) override;

  // Period in milliseconds until a key time, from now (seconds): a day at most.
  static int period_until(int64_t key, int64_t now);
};

class RejectQueue : public TimeDelayQueue {
 public:
  RejectQueue();
  ~RejectQueue() override { stop(); }
  void set_timestamp(Context* rejection) override;
  int64_t get_timestamp(Context* rejection) override;
  // Drops the rejection from its step; an idle step is stamped, its class marked for
  // rescan and a negotiation cycle requested.
  int process(Context* rejection) override;
};

class DeferredQueue : public TimeDelayQueue {
 public:
  DeferredQueue();
  ~DeferredQueue() override { stop(); }
  int64_t get_timestamp(Context* step) override;
  int process(Context* step) override;
};

class AssignedQueue : public TimeDelayQueue {
 public:
  AssignedQueue();
  ~AssignedQueue() override { stop(); }
  void set_timestamp(Context* step) override;
  int64_t get_timestamp(Context* step) override;
  int process(Context* step) override;
};

class WallClockHardQueue : public TimeDelayQueue {
 public:
  WallClockHardQueue();
  ~WallClockHardQueue() override { stop(); }
  int64_t get_timestamp(Context* step) override;
  int process(Context* step) override;
};

class WallClockSoftQueue : public TimeDelayQueue {
 public:
  WallClockSoftQueue();
  ~WallClockSoftQueue() override { stop(); }
  int64_t get_timestamp(Context* step) override;
  int process(Context* step) override;
};
