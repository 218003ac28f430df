// The status layer's base: the pending status updates of steps, the pending work they
// make with the received jobs, and the handlers of the inbound transactions by code.
#include "cm/status/cmStatus.h"

#include "log/Printer.h"
#include "process/CommandDriver.h"
#include "sync/SemaphoreConfig.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "cm/status/CmCkptUpdateInboundTransaction.h"
#include "cm/status/InboundColTransAction.h"
#include "cm/status/InboundScheddTransAction.h"
#include "cm/status/MoveSpoolJobsInboundTransaction.h"
#include "cm/status/ReservationSyncInboundTransaction.h"
#include "cm/status/SendFairShareDataInboundTransaction.h"
#include "cm/status/StepLimitInboundTransaction.h"
#include "cm/status/StepReportCommands.h"

cmStatus* cmStatus::thestatus = nullptr;

cmStatus::cmStatus() {
  thestatus = this;
  // Hands this object to the model as its pending work, so that processPendingWork can be reached
  // through the PendingWork interface; the destructor withdraws it by installing null.
  installPendingWork(this);
}

cmStatus::~cmStatus() {
  installPendingWork(nullptr);
  // Cleared only while it still points here, so destroying one object does not wipe a pointer that
  // a later constructor has set.
  if (thestatus == this) thestatus = nullptr;
}

// Counts both pairs of lists under one read lock. The sum is a snapshot: a listener may record
// another update as soon as the guard ends.
int cmStatus::pendingStatusUpdates() {
  VT_READ_GUARD(g, pending_status_update_lock, "pending_status_update_lock");
  return fastpath_pending_steps.size() + pending_steps.size();
}

void cmStatus::processPendingWork() {
  static const char* const who = "void cm::processPendingWork()";
  // The two counts are taken under separate locks, one after the other. Whatever arrives after its
  // count was read as zero may stay pending until a later call.
  int n;
  {
    SemaphoreGuard g(who, new_jobs_lock, "new_jobs_list", SemaphoreGuard::Read);
    n = new_jobs_list.size();
  }
  int s = pendingStatusUpdates();
  if (n <= 0 && s <= 0) return;

  // With jobs but no reports, no step update has to be applied, so "serverpath" is not taken and
  // "Update Queues" is enough.
  if (s <= 0) {
    SemaphoreGuard queues = lockUpdateQueues(who);
    if (scheduler) dispatcher()->processNewJobs();
    return;
  }

  SemaphoreGuard path(who, serverpath, "serverpath", SemaphoreGuard::Write);
  SemaphoreGuard queues = lockUpdateQueues(who);
  if (scheduler && scheduler->kind() == Scheduler::BACKFILL) {
    // Taken last of the three, in the documented lock order, and held only for this block, so it
    // is free again before processNewJobs runs.
    SemaphoreGuard jspc(who, JobStartPreemptCollection::lock(),
                        "JobStartPreemptCollection", SemaphoreGuard::Write);
    processPendingStatusUpdates();
  } else {
    processPendingStatusUpdates();
  }
  // "serverpath" is let go as soon as the updates are in, while "Update Queues" stays held to the
  // end. With n = 3 and s = 2, the two updates are applied under both locks and the jobs are then
  // handed over under the queues lock alone.
  path.release();
  if (n > 0 && scheduler) dispatcher()->processNewJobs();
}

int cmStatus::processPendingStatusUpdates() {
  SimpleVector<cmStep*> fast_steps(0, 5), steps(0, 5);
  SimpleVector<int> fast_codes(0, 5), codes(0, 5);
  {
    // All four lists are taken in one hold of the lock, so entry i of a step list still belongs to
    // entry i of its code list. The updates are applied after the block ends, so listeners can go
    // on recording meanwhile and no do_work runs under this lock.
    VT_WRITE_GUARD(g, pending_status_update_lock, "pending_status_update_lock");
    fastpath_pending_steps.assign(&fast_steps);
    fastpath_pending_codes.assign(&fast_codes);
    pending_steps.assign(&steps);
    pending_codes.assign(&codes);
  }
  int applied = 0;
  // Fast-path steps come first, even when an ordinary step's report was recorded earlier. The
  // result counts entries handled, unknown codes included: one fast and two ordinary entries
  // return 3.
  for (int i = 0; i < fast_steps.size(); ++i, ++applied)
    processPendingStatusUpdate(fast_steps[i], fast_codes[i]);
  for (int i = 0; i < steps.size(); ++i, ++applied)
    processPendingStatusUpdate(steps[i], codes[i]);
  return applied;
}

// Step and code go in under the same lock hold, which keeps the parallel lists aligned. A null
// step is accepted and goes to the ordinary lists.
void cmStatus::pendingStatusUpdate(cmStep* step, int code) {
  {
    VT_WRITE_GUARD(g, pending_status_update_lock, "pending_status_update_lock");
    if (step && step->fast_path) {
      fastpath_pending_steps.insert(step);
      fastpath_pending_codes.insert(code);
    } else {
      pending_steps.insert(step);
      pending_codes.insert(code);
    }
  }
  // Raised after the update is in the lists, so a thread that reacts to the flag finds it there.
  setTapFlag();
}

// Knows only the local codes. A remote code such as 175 would end in the default branch, so it has
// to be recorded as its local twin, 9.
void cmStatus::processPendingStatusUpdate(cmStep* step, int code) {
  switch (code) {
    case 8: JobRemovedCommand::do_work(step); break;
    case 9: JobStartedCommand::do_work(step); break;
    case 10: JobCompletedCommand::do_work(step); break;
    case 11: JobRejectedCommand::do_work(step); break;
    case 12: JobVacatedCommand::do_work(step); break;
    case 98: JobPreemptedInboundTransaction::do_work(step); break;
    case 99: JobResumedInboundTransaction::do_work(step); break;
    case 114: JobStartingInboundTransaction::do_work(step); break;
    default:
      dprintfx(D_ALWAYS, "ERROR: This function does not process command %d for step %s\n", code,
               step ? step->id().c_str() : "(null)");
  }
  // Gives up the reference that came with pendingStatusUpdate, after an unknown code too. The step
  // must not be used past this point, as this may have been its last reference.
  if (step) step->rel_ref("void cm::processPendingStatusUpdate(cmStep*, AllCommands)");
}

namespace {

// A transaction refused for its peer's role: it reads its record and writes its failure
// answer, and changes nothing.
template <class T>
class Refused : public T {
 public:
  // Runs after T is fully built, so the refusal is set before anyone can call do_command on the
  // object. The "this->" is needed because refuse() comes from a base that depends on the template
  // parameter.
  Refused(VtStream& stream, Machine* machine) : T(stream, machine) { this->refuse(); }
};

}  // namespace

// Covers a subset of commandHandler: 90 gives a refusing handler, while 19 is handled there but
// gives null here. A new code whose class can write a failure answer needs a case in both
// switches.
CommandHandler cmStatus::commandRefusal(int32_t code) {
  switch (code) {
    case 7: return CommandDriver<Refused<JobNewCommand>>::run;
    case 171: return CommandDriver<Refused<RecurringJobArrivedCommand>>::run;
    case 114: case 179: return CommandDriver<Refused<JobStartingInboundTransaction>>::run;
    case 9: case 175: return CommandDriver<Refused<JobStartedCommand>>::run;
    case 10: case 178: return CommandDriver<Refused<JobCompletedCommand>>::run;
    case 8: case 176: return CommandDriver<Refused<JobRemovedCommand>>::run;
    case 12: case 177: return CommandDriver<Refused<JobVacatedCommand>>::run;
    case 11: case 174: return CommandDriver<Refused<JobRejectedCommand>>::run;
    case 98: return CommandDriver<Refused<JobPreemptedInboundTransaction>>::run;
    case 99: return CommandDriver<Refused<JobResumedInboundTransaction>>::run;
    case 90: return CommandDriver<Refused<StepLimitInboundTransaction>>::run;
    case 156: return CommandDriver<Refused<MoveSpoolJobsInboundTransaction>>::run;
    default: return nullptr;
  }
}

// Local and remote twins share one handler, so 9 and 175 return the same function.
CommandHandler cmStatus::commandHandler(int32_t code) {
  switch (code) {
    case 7: return CommandDriver<JobNewCommand>::run;
    case 171: return CommandDriver<RecurringJobArrivedCommand>::run;
    case 114: case 179: return CommandDriver<JobStartingInboundTransaction>::run;
    case 9: case 175: return CommandDriver<JobStartedCommand>::run;
    case 10: case 178: return CommandDriver<JobCompletedCommand>::run;
    case 8: case 176: return CommandDriver<JobRemovedCommand>::run;
    case 12: case 177: return CommandDriver<JobVacatedCommand>::run;
    case 11: case 174: return CommandDriver<JobRejectedCommand>::run;
    case 98: return CommandDriver<JobPreemptedInboundTransaction>::run;
    case 99: return CommandDriver<JobResumedInboundTransaction>::run;
    case 19: return CommandDriver<ScheddInfoInboundTransaction>::run;
    case 22: case 180: return CommandDriver<ScheddResetCommand>::run;
    case 23: return CommandDriver<ScheddInfoCommand>::run;
    case 24: return CommandDriver<ScheddShutdownCommand>::run;
    case 27: return CommandDriver<StartdShutdownCommand>::run;
    case 20: return CommandDriver<StartdInfoInboundTransaction>::run;
    case 120: return CommandDriver<SendAllAdaptersInboundTransaction>::run;
    case 169: return CommandDriver<SendCMDaemonsRunsHereInboundTransaction>::run;
    case 206: return CommandDriver<HeartbeatStatusInboundTransaction>::run;
    case 132: return CommandDriver<ReservationSyncInboundTransaction>::run;
    case 90: return CommandDriver<StepLimitInboundTransaction>::run;
    case 93: return CommandDriver<CmCkptUpdateInboundTransaction>::run;
    case 156: return CommandDriver<MoveSpoolJobsInboundTransaction>::run;
    case 153: return CommandDriver<SendFairShareDataInboundTransaction>::run;
    default: return nullptr;
  }
}
