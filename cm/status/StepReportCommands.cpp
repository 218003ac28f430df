/*
 * Turns reports about a step's progress into state changes. The do_command methods read the fields
 * of a record and pass the step id and target state to reportStep, some with a dispatch time, a
 * state test and a callback that stores extra fields on the step. The do_work methods then lock
 * the step for write, check its state and move it, as a rule out of its queues, into the new state
 * and back into them. Completion, removal, vacate and reject share finish_terminating; under the
 * backfill scheduler the preempt coordinator is told of starts, ends, preemptions and resumes.
 */
#include "cm/status/StepReportCommands.h"

#include <algorithm>

#include "core/VtStream.h"
#include "cm/dispatch/Scheduler.h"
#include "cm/status/cmStatus.h"
#include "log/Printer.h"
#include "cm/model/PreemptKeysLog.h"
#include "cm/model/RejectedStepMach.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmStep.h"
#include "cm/orders/JobFlagsCommand.h"
#include "cm/model/ScaleAcrossIntake.h"
#include "cm/preempt/JobStartPreemptCollection.h"
#include "model/StepVars.h"

namespace {

constexpr uint64_t D_REPORT = 0x400;
constexpr uint64_t D_REPORT_DETAIL = 0x20000;

// False as well when there is no central manager object or no scheduler yet, so callers can use it
// without checks of their own.
bool backfill() {
  cmStatus* c = cmStatus::thestatus;
  return c && c->scheduler && c->scheduler->kind() == Scheduler::BACKFILL;
}

void tap() {
  if (cmStatus::thestatus) cmStatus::thestatus->setTapFlag();
}

// Locks the step for write around a do_work; a null step is only logged.
class StepWork {
 public:
  StepWork(cmStep* step, const char* who) : _step(step), _who(who) {
    if (_step == nullptr)
      dprintfx(D_ALWAYS, "%s: Attempt to lock null Step exclusive at line %d\n", who, __LINE__);
    else
      _step->writeLock(who, __LINE__);
  }
  ~StepWork() { release(); }
  // May be called early and more than once: _released makes the destructor's call do nothing after
  // an explicit release, so the step is unlocked a single time.
  void release() {
    if (_step && !_released) _step->unlock(_who, __LINE__);
    _released = true;
  }
  bool ok() const { return _step != nullptr; }

 private:
  cmStep* _step;
  const char* _who;
  bool _released = false;
};

bool in(int state, std::initializer_list<int> states) {
  for (int s : states)
    if (s == state) return true;
  return false;
}

// The common end of the completion, removal, vacate and reject: the caller holds the step
// lock and has taken the step out of its queues.
void finish_terminating(cmStep* step, int new_state) {
  cmStatus* c = cmStatus::thestatus;
  cmStatus::make_state(step, new_state);
  if (c->scheduler) c->scheduler->manage_wallclockqueue(step);
  if (step->flag_word() & cmStep::IMMEDIATE) {
    // Runs from the end so that a removal does not shift the entries still to be visited. With the
    // step at indexes 1 and 2, index 2 goes first and index 1 is still in place.
    for (int i = c->immediate_steps_list.size() - 1; i >= 0; --i)
      if (c->immediate_steps_list[i] == step) c->immediate_steps_list.remove(i);
  }
  if (backfill()) {
    // The coordinator learns of the end with the step out of its queues and hands a
    // starter that no longer waits on once the step is queued again (the pending-work
    // step holds the coordinator's lock).
    JobStartPreemptCollection& coordinator = JobStartPreemptCollection::theInstance();
    // The result is kept across enqueue_step because the second handler needs it; the two calls
    // belong together, with the queueing between them.
    StartingPosition r = coordinator.terminateSuccessEventHandler(step);
    c->enqueue_step(step);
    coordinator.postTerminateSuccessEventHandler(step, r);
  } else {
    c->enqueue_step(step);
  }
  step->dispatched(0);
  tap();
}

// The rejection record of the step's rejecting machine: the machine is not offered the
// step again until the reject queue lets the record go. The machine is looked up among the
// step's assigned machines, which are still held (the caller holds the step lock and has
// taken the step out of its queues, before it gives its machines back).
void record_rejection(cmStep* step) {
  static const char* const who = "static void JobRejectedCommand::do_work(cmStep*)";
  const char* sid = step->id().c_str();
  string name = step->_rejecting_machine;
  // The smaller of the two counts bounds the scan, so neither unassigned nor missing slots are
  // read: 3 machines assigned with 2 slots gives 2. No array gives 0, and the loop does not run.
  const int32_t assigned = step->_run_machines ? std::min(step->_machines_assigned, step->_run_machine_slots) : 0;
  bool among = false;
  for (int32_t i = 0; i < assigned && !among; ++i)
    among = step->_run_machines[i] && step->_run_machines[i]->name() == name;
  if (!among) {
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s in list of assigned machines for step %s\n",
             name.c_str(), sid);
    // A step of one node is held on the machine it was assigned first.
    if (step->nodeCount() == 1 && assigned > 0 && step->_run_machines[0]) name = step->_run_machines[0]->name();
  }
  Machine* found = Machine::find_machine(name.c_str(), 1);
  cmMachine* m = dynamic_cast<cmMachine*>(found);
  if (m == nullptr) {
    // The machine exists but is not a cmMachine, so its reference is given back here; the release
    // at the end covers only m.
    if (found) found->rel_ref(who);
    dprintfx(D_ALWAYS, "Cannot find cm_machine for rejecting machine %s\n", name.c_str());
    // With the name unknown, the assigned machine can stand in only when there is exactly one;
    // with two or more nothing tells which one rejected the step, and no record is made.
    if (assigned != 1 || !step->_run_machines[0]) return;
    m = step->_run_machines[0];
    // Taken so that the rel_ref at the end balances on this path too, as it does for a machine
    // that came from find_machine.
    m->get_ref(who);
  }
  dprintfx(0x4000, "Adding rejected_step_mach to rejectqueue for step %s on machine %s\n", sid, m->name().c_str());
  bool known = false;
  UiList<RejectedStepMach>::cursor_t cur = nullptr;
  // The whole list is walked to find an earlier record for the same machine, so a repeated
  // rejection does not add a second one.
  for (RejectedStepMach* r = step->_rejected_machines.next(cur); r; r = step->_rejected_machines.next(cur))
    if (r->machine == m) known = true;
  if (known) {
    dprintfx(D_ALWAYS, "Job %s for machine %s already in reject queue.\n", sid, m->name().c_str());
  } else {
    RejectedStepMach* r = new RejectedStepMach(step, m);
    cur = nullptr;
    // The one record goes both on the step's own list, which the duplicate check above reads, and
    // into the reject queue.
    step->_rejected_machines.insert_first(r, cur);
    cmStatus::thestatus->reject_queue.enqueue(r);
  }
  m->rel_ref(who);
}

bool starting_accepts(int s) { return in(s, {Step::PENDING, Step::RESUME_PENDING}); }
// PENDING is accepted besides STARTING, so a started report still counts when no starting report
// was applied before it.
bool started_accepts(int s) { return in(s, {Step::PENDING, Step::STARTING}); }
// REMOVE_PENDING is accepted here but not for a vacate: a step may complete by itself while its
// removal is under way, but it must not go back to idle then.
bool completed_accepts(int s) {
  return in(s, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::REMOVE_PENDING, Step::VACATE_PENDING,
                Step::PREEMPTED, Step::PREEMPT_PENDING, Step::RESUME_PENDING});
}
bool vacated_accepts(int s) {
  return in(s, {Step::PENDING, Step::STARTING, Step::RUNNING, Step::VACATE_PENDING, Step::PREEMPTED,
                Step::PREEMPT_PENDING, Step::RESUME_PENDING});
}
bool rejected_accepts(int s) { return vacated_accepts(s); }

// Each text takes the step id as its one argument. Those handed to reportStep along with a state
// test are used again by the matching do_work.
const char* const STARTING_REFUSAL = "Step %s not found in pending or resume pending state by JobStarting command.\n";
const char* const STARTED_REFUSAL = "Step %s not found in pending queue by JobStarted command.\n";
const char* const COMPLETED_REFUSAL =
    "Step %s found neither pending, starting, running, preempted, preempt pending, resume pending, nor remove "
    "pending by JobCompleted command.\n";
const char* const VACATED_REFUSAL =
    "Step %s found neither pending, starting, running, vacate pending preempt pending, preempted, nor resume "
    "pending by JobVacated command.\n";
const char* const REJECTED_REFUSAL = "Step %s found to be not pending or running by JobRejected command.\n";

}  // namespace

// ---- Starting (114, 179) ----

void JobStartingInboundTransaction::do_command() {
  dprintfx(D_REPORT, "Got JobStarting command\n");
  string id;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Got JobStarting command for %s\n", "(unreadable)");
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobStarting command\n");
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, "Got JobStarting command for %s errorCode %d \n", id.c_str(), 1);
  // No state test goes along, so the check against PENDING and RESUME_PENDING is made in do_work.
  reportStep("JobStarting", id, nullptr, nullptr, nullptr, Step::STARTING);
}

void JobStartingInboundTransaction::do_work(cmStep* step) {
  StepWork w(step, "static void JobStartingInboundTransaction::do_work(cmStep*)");
  if (!w.ok()) return;
  if (!starting_accepts(step->state())) {
    dprintfx(D_ALWAYS, STARTING_REFUSAL, step->id().c_str());
    return;
  }
  // The step leaves its queues while it still has the old state and enters them with the new one;
  // the write lock covers all three calls, so no other holder of the lock sees it halfway.
  cmStatus::thestatus->dequeue_step(step);
  cmStatus::make_state(step, Step::STARTING);
  cmStatus::thestatus->enqueue_step(step);
}

// ---- Started (9, 175) ----

void JobStartedCommand::do_command() {
  dprintfx(D_REPORT, "Got JobStarted command\n");
  string id;
  int32_t dispatch_time = 0;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobStarted command\n");
    _status = 0;
    return;
  }
  if (!readInt(dispatch_time)) {
    dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s JobStarted command\n", id.c_str());
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, "Got JobStarted command for %s errorCode %d \n", id.c_str(), 1);
  // The state test is passed on here and made again in do_work, under the step's write lock.
  reportStep("JobStarted", id, &dispatch_time, started_accepts, STARTED_REFUSAL, Step::RUNNING);
}

void JobStartedCommand::do_work(cmStep* step) {
  StepWork w(step, "static void JobStartedCommand::do_work(cmStep*)");
  if (!w.ok()) return;
  if (!started_accepts(step->state())) {
    dprintfx(D_ALWAYS, STARTED_REFUSAL, step->id().c_str());
    return;
  }
  cmStatus::thestatus->dequeue_step(step);
  cmStatus::make_state(step, Step::RUNNING);
  cmStatus::thestatus->enqueue_step(step);
  // The coordinator is called without this function's lock on the step; the destructor then finds
  // the lock already released.
  w.release();
  // A victim chosen while it was starting gets its order now.
  if (backfill()) JobStartPreemptCollection::theInstance().startSuccessEventHandler(step);
  tap();
}

// ---- Completed (10, 178) ----

void JobCompletedCommand::do_command() {
  dprintfx(D_REPORT, "Got JobCompleted command\n");
  string id;
  int32_t dispatch_time = 0;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobCompleted command\n");
    _status = 0;
    return;
  }
  if (!readInt(dispatch_time)) {
    dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s JobCompleted command\n", id.c_str());
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, "Got JobCompleted command for %s\n", id.c_str());
  int32_t code = 0;
  if (!readInt(code)) {
    dprintfx(D_ALWAYS, "Cannot receive JobCompleted completion code for step %s\n", id.c_str());
    // An unreadable completion code does not lose the report: the step still completes, with 1000
    // as its code. The id and the dispatch time, in contrast, are required.
    code = 1000;
  }
  reportStep("JobCompleted", id, &dispatch_time, nullptr, nullptr, Step::COMPLETED,
             [code](cmStep* s) { s->_pending_completion_code = code; });
}

void JobCompletedCommand::do_work(cmStep* step) {
  StepWork w(step, "static void JobCompletedCommand::do_work(cmStep*)");
  if (!w.ok()) return;
  if (!completed_accepts(step->state())) {
    dprintfx(D_ALWAYS, COMPLETED_REFUSAL, step->id().c_str());
    return;
  }
  // The code was left on the step by the callback from do_command. It is copied to the exit code
  // before the pending field is cleared and before the step enters its final state.
  step->set_exitCode(step->_pending_completion_code);
  step->setExitCodeForDstgSteps();
  step->_pending_completion_code = 0;
  cmStatus::thestatus->dequeue_step(step);
  finish_terminating(step, Step::COMPLETED);
}

// ---- Removed (8, 176) ----

void JobRemovedCommand::do_command() {
  dprintfx(D_REPORT, "Got JobRemoved command\n");
  string id;
  int32_t dispatch_time = 0;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobRemoved command\n");
    _status = 0;
    return;
  }
  if (!readInt(dispatch_time)) {
    dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s JobRemoved command\n", id.c_str());
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, "Got JobRemoved command for %s\n", id.c_str());
  // The dispatch time has to be present in the record, but it is not passed on, so a removal is
  // not tied to a particular dispatch.
  reportStep("JobRemoved", id, nullptr, nullptr, nullptr, Step::REMOVED);
}

void JobRemovedCommand::do_work(cmStep* step) {
  StepWork w(step, "static void JobRemovedCommand::do_work(cmStep*)");
  if (!w.ok()) return;
  int before = step->state();
  if (in(before, {Step::NOT_RUN, Step::CANCELED, Step::COMPLETED, Step::TERMINATED})) {
    dprintfx(D_ALWAYS, "Step %s found already completed by JobRemoved command.\n", step->id().c_str());
    return;
  }
  // A second removal report for a step already REMOVED takes it on to CANCELED, without touching
  // the queues or the coordinator again.
  if (before == Step::REMOVED) {
    cmStatus::make_state(step, Step::CANCELED);
    return;
  }
  cmStatus::thestatus->dequeue_step(step);
  // A completion date set earlier is kept; only a zero one is filled in.
  if (step->completionDate() == 0) step->set_completionDate(int32_t(cmStatus::thestatus->now()));
  finish_terminating(step, Step::REMOVED);
  // The state from before the change decides. A step in REMOVE_PENDING passes through REMOVED and
  // ends CANCELED in this one call, while a RUNNING step stops at REMOVED.
  if (before == Step::REMOVE_PENDING) cmStatus::make_state(step, Step::CANCELED);
}

// ---- Vacated (12, 177) ----

void JobVacatedCommand::do_command() {
  dprintfx(D_REPORT, "Got JobVacated command\n");
  string id;
  int32_t dispatch_time = 0;
  int32_t hold = 0;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobVacated command\n");
    _status = 0;
    return;
  }
  if (!readInt(dispatch_time)) {
    dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s JobVacated command\n", id.c_str());
    _status = 0;
    return;
  }
  // The version is tested first, so nothing is read from a peer below 202, whose record is taken
  // to lack the flag: at 201 hold stays 0 and the report is a plain vacate.
  if (remoteVersion() >= 202 && !readInt(hold)) {
    dprintfx(D_ALWAYS, "Cannot receive hold_and_vacate flag for JobVacated command\n");
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, hold ? "Got JobHoldAndVacate command for %s\n" : "Got JobVacated command for %s\n",
           id.c_str());
  // The callback only ever sets the flag; a plain vacate leaves a hold request already stored on
  // the step in place.
  reportStep("JobVacated", id, &dispatch_time, vacated_accepts, VACATED_REFUSAL, Step::IDLE, [hold](cmStep* s) {
    if (hold) s->_hold_and_vacate = 1;
  });
}

void JobVacatedCommand::do_work(cmStep* step) {
  StepWork w(step, "static void JobVacatedCommand::do_work(cmStep*)");
  if (!w.ok()) return;
  if (step->_hold_and_vacate) {
    // Cleared before the checks, so a request is used up even when the step is finished or already
    // on hold.
    step->_hold_and_vacate = 0;
    if (in(step->state(), {Step::COMPLETED, Step::NOT_RUN, Step::REMOVED, Step::REMOVE_PENDING, Step::CANCELED}))
      dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
    else if (step->flag_word() & cmStep::USER_HOLD)
      dprintfx(D_ALWAYS, "Step %s already on user hold\n", step->id().c_str());
    else {
      dprintfx(D_REPORT_DETAIL, "processing hold_and_vacate for step %s.\n", step->id().c_str());
      cmStatus* c = cmStatus::thestatus;
      // The hold is applied between dequeue and enqueue and does not depend on the vacate being
      // accepted. An IDLE step gets the hold and its JobFlagsCommand here, and is then refused by
      // the state test below.
      c->dequeue_step(step);
      step->set_flag(cmStep::USER_HOLD);
      step->_user_hold_time = static_cast<int32_t>(c->now());
      c->enqueue_step(step);
      c->setTapFlag();
      step->queueToSchedd(new JobFlagsCommand(step));
    }
  }
  if (!vacated_accepts(step->state())) {
    dprintfx(D_ALWAYS, VACATED_REFUSAL, step->id().c_str());
    return;
  }
  cmStatus::thestatus->dequeue_step(step);
  // Set before finish_terminating, so the mark is already there when the state changes to IDLE and
  // the step is queued again.
  step->_vacate_reported = 1;
  finish_terminating(step, Step::IDLE);
  // A distributed copy back to idle reports its arrival to the main cluster again.
  const uint32_t vars = step->stepVars().flags();
  // The state is read again after finish_terminating, so an arrival is reported only if the step
  // really ended up IDLE.
  if ((vars & StepVars::SCALE_ACROSS) && (vars & StepVars::NO_JOB_KEY) && step->state() == Step::IDLE)
    if (ScaleAcrossIntake* sa = cmStatus::thestatus->scaleAcrossIntake()) sa->stepArrived(step->id());
}

// ---- Rejected (11, 174) ----

void JobRejectedCommand::do_command() {
  dprintfx(D_REPORT, "Got JobRejected command\n");
  string id, machine;
  int32_t dispatch_time = 0;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobRejected command\n");
    _status = 0;
    return;
  }
  if (!readInt(dispatch_time)) {
    dprintfx(D_ALWAYS, "Cannot receive dispatch_time for step %s JobRejected command\n", id.c_str());
    _status = 0;
    return;
  }
  if (!readString(machine)) {
    dprintfx(D_ALWAYS, "Cannot receive rejecting machine name for JobRejected command for step %s\n", id.c_str());
    _status = 0;
    return;
  }
  dprintfx(0x28000, "Got JobRejected command for %s on machine \"%s\"\n", id.c_str(), machine.c_str());
  // The callback holds its own copy of the machine name, so it does not depend on this function's
  // local string.
  reportStep("JobRejected", id, &dispatch_time, rejected_accepts, REJECTED_REFUSAL, Step::IDLE,
             [machine](cmStep* s) { s->_rejecting_machine = machine; });
}

void JobRejectedCommand::do_work(cmStep* step) {
  StepWork w(step, "static void JobRejectedCommand::do_work(cmStep*)");
  if (!w.ok()) return;
  if (!rejected_accepts(step->state())) {
    dprintfx(D_ALWAYS, REJECTED_REFUSAL, step->id().c_str());
    return;
  }
  cmStatus::thestatus->dequeue_step(step);
  // Must come before finish_terminating, since the record is built from the step's assigned
  // machines. With an external scheduler, or with no machine name, the step goes back to idle
  // without a record.
  if (!cmStatus::thestatus->external_scheduler && step->_rejecting_machine.length() > 0) record_rejection(step);
  finish_terminating(step, Step::IDLE);
  // Cleared last, because record_rejection reads it, and so that a later rejection does not start
  // from an old name.
  step->_rejecting_machine = string();
}

// ---- Preempted (98) ----

void JobPreemptedInboundTransaction::do_command() {
  dprintfx(D_REPORT, "Got JobPreempted command\n");
  string id;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobPreempted command\n");
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, "Got JobPreempted command for %s errorCode %d \n", id.c_str(), 1);
  reportStep("JobPreempted", id, nullptr, nullptr, nullptr, Step::PREEMPTED);
}

void JobPreemptedInboundTransaction::do_work(cmStep* step) {
  StepWork w(step, "static void JobPreemptedInboundTransaction::do_work(cmStep*)");
  if (!w.ok()) return;
  // Only a step that was being preempted can become PREEMPTED; a late or repeated report changes
  // nothing.
  if (step->state() != Step::PREEMPT_PENDING) {
    dprintfx(D_ALWAYS, "Step %s not found in preempt pending state by JobPreempted command.\n", step->id().c_str());
    return;
  }
  if (step->isDataStaging()) {
    dprintfx(D_ALWAYS, "Step %s cannot be preempted since it is data stage step.\n", step->id().c_str());
    return;
  }
  // The state changes in place, without the dequeue and enqueue used for the other reports.
  cmStatus::make_state(step, Step::PREEMPTED);
  dprintfx(D_REPORT_DETAIL, "Step %s state changed to preempted\n", step->id().c_str());
  if (backfill()) {
    step->preempt_used_resources();
    JobStartPreemptCollection::theInstance().preemptSuccessEventHandler(step);
    // JobResumedInboundTransaction::do_work measures the length of the pause from this time.
    step->_last_preempt_time = int32_t(cmStatus::thestatus->now());
    preempt_keys::changed(step);
    // Its wall clock stands still until it resumes.
    cmStatus::thestatus->wallclock_hard_queue.dequeue(step);
    cmStatus::thestatus->wallclock_soft_queue.dequeue(step);
  }
}

// ---- Resumed (99) ----

void JobResumedInboundTransaction::do_command() {
  dprintfx(D_REPORT, "Got JobResumed command\n");
  string id;
  if (!readString(id)) {
    dprintfx(D_ALWAYS, "Cannot receive stepid for JobResumed command\n");
    _status = 0;
    return;
  }
  dprintfx(D_REPORT_DETAIL, "Got JobResumed command for %s errorCode %d \n", id.c_str(), 1);
  reportStep("JobResumed", id, nullptr, nullptr, nullptr, Step::RUNNING);
}

void JobResumedInboundTransaction::do_work(cmStep* step) {
  StepWork w(step, "static void JobResumedInboundTransaction::do_work(cmStep*)");
  if (!w.ok()) return;
  // A resume report in another state is dropped without a log line.
  if (step->state() != Step::RESUME_PENDING) return;
  cmStatus* c = cmStatus::thestatus;
  c->dequeue_step(step);
  cmStatus::make_state(step, Step::RUNNING);
  c->enqueue_step(step);
  if (backfill()) {
    // The time spent preempted is added to both ends: preempted at 1000 and resumed at 1600 passes
    // 600 to each adjustment. A zero or negative difference, as after a clock set back, changes
    // nothing.
    int32_t d = int32_t(c->now()) - step->_last_preempt_time;
    if (d > 0) {
      step->adj_expected_end_time(d);
      step->adj_soft_limit_end_time(d);
    }
    // Comes after the adjustments, so the wall clock queues, which the step left when it was
    // preempted, are managed with the moved end times.
    if (c->scheduler) c->scheduler->manage_wallclockqueue(step);
    w.release();
    // A victim chosen while it was resuming gets its order now.
    JobStartPreemptCollection::theInstance().startSuccessEventHandler(step);
  }
}
