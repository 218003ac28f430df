// cmStatus: the status layer's base of `cm`, on the dispatching core's (cmStatus::thestatus
// is the one object, set by its constructor). The inbound transactions of the schedds and
// startds hand their step reports here; the negotiation thread applies them with the
// received jobs (the PendingWork it installs in the model). It also knows which listener
// is the collector port, and which transaction class handles each code.
//
// Lock order: "serverpath" (write), "Update Queues", "JobStartPreemptCollection" (write;
// backfill only), machine locks, "new_jobs_list", "pending_status_update_lock".
#pragma once

#include <cstdint>

#include "core/SimpleVector.h"
#include "net/ListenInfo.h"
#include "process/CommandTable.h"
#include "sync/Semaphore.h"

#include "cm/dispatch/cmDispatch.h"
#include "cm/model/PendingWork.h"

class cmStatus : public cmDispatch, public PendingWork {
 public:
  cmStatus();
  ~cmStatus() override;

  static cmStatus* thestatus;

  // Applies the pending status updates (under "serverpath", "Update Queues" and, under the
  // backfill kind, "JobStartPreemptCollection") and hands the received jobs to the
  // scheduler.
  void processPendingWork() override;
  int pendingStatusUpdates();
  // Records one status update of a step; the caller's step reference goes with it.
  void pendingStatusUpdate(cmStep* step, int code);
  int processPendingStatusUpdates();
  void processPendingStatusUpdate(cmStep* step, int code);

  // The handler of an accepted code, or null while its transaction class is not part of
  // the daemon.
  static CommandHandler commandHandler(int32_t code);
  // The handler that answers a record refused for its peer's role with the code's failure
  // answer; null for a code that has none (the connection is then closed).
  static CommandHandler commandRefusal(int32_t code);

  SimpleVector<cmStep*> pending_steps{0, 5};
  SimpleVector<int> pending_codes{0, 5};
  SimpleVector<cmStep*> fastpath_pending_steps{0, 5};
  SimpleVector<int> fastpath_pending_codes{0, 5};
  Semaphore pending_status_update_lock{LockRank::PendingStatus, "pending_status_update_lock"};

  // The collector port's listener (machine reports), which the frame opens.
  InetListenInfo collector_listen_info;
};
