/*
 * Preempts or resumes steps on an administrator's command. do_command proves the requester, reads
 * the record, settles type and method, answers, and then gathers steps by user, host, job or step
 * name. check_step filters by host, state and scheduler kind, while process_step carries out the
 * resume, the takeover of a system-preempted step, or the chosen preemption method. The gathered
 * steps are processed under the update-queues lock, and preempt_type, preempt_method and
 * host_filter must be set before the scans start.
 */
#include "cm/usercmd/PreemptJobInboundTransaction.h"

#include "config/VtCluster.h"
#include "config/VtConfig.h"
#include "core/VtStream.h"
#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/StepVars.h"
#include "sync/Clock.h"
#include "sync/SemaphoreConfig.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/preempt/JobStartPreemptCollection.h"

namespace {

constexpr uint64_t D_FULLDEBUG = 1ULL << 17;
// Bit 41 does not fit a 32-bit int, so the mask has to be built from 1ULL.
constexpr uint64_t D_USER_REQUEST = 1ULL << 41;
const char* const who_process = "virtual void PreemptJobInboundTransaction::process_step(cmStep*)";

// Without a model or a scheduler the answer is HOLD_AND_DEFER, so callers need no null check of
// their own.
int32_t scheduler_kind() {
  cmModel* c = cmModel::themodel;
  return c && c->scheduler ? c->scheduler->kind() : SchedulerBase::HOLD_AND_DEFER;
}

const char* sid(cmStep* s) { return s->id().c_str(); }

// The request's users, each once: a user named twice selects that user's steps once, so
// that no step is acted on twice.
void copy_users(Vector<string>& to, const SimpleVector<string>& from) {
  // Compares each name with those already kept: "ann, bob, ann" leaves "ann, bob", in the order
  // first seen.
  for (int i = 0; i < from.size(); ++i) {
    bool seen = false;
    for (int j = 0; j < to.size() && !seen; ++j) seen = to[j] == from[i];
    if (!seen) to.insert(from[i]);
  }
}

}  // namespace

PreemptJobInboundTransaction::~PreemptJobInboundTransaction() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

// The method value is the index, so the names must stay in the order of the method constants.
// Values outside 0 to USER_HOLD give "unknown" instead of reading past the table.
const char* PreemptJobInboundTransaction::preemptMethodName(int32_t method) {
  static const char* const names[] = {"suspend", "vacate", "remove", "system_hold", "user_hold"};
  return method >= 0 && method <= USER_HOLD ? names[method] : "unknown";
}

void PreemptJobInboundTransaction::do_command() {
  static const char* const who = "PreemptCommand::do_command";
  VtStream& s = inbound_stream();
  dprintfx(D_ALWAYS, "Got Preempt command\n");
  dprintfx(D_USER_REQUEST, "@@@ PreemptJob\n");
  // The identity used from here on comes from this proof; the user name inside the request is only
  // logged.
  proveRequester();
  VtPreemptParms request;
  Element* record = &request;
  s.decode();
  if (!Element::route_decode(s, record)) {
    dprintfx(D_ALWAYS, "PreemptCommand cannot receive VtPreemptParms from %s; the connection is closed.\n",
             _machine ? _machine->name().c_str() : "");
    _status = 0;
    return;
  }
  if (requester().length() == 0) {
    // The connection proved no user: nothing is believed and nothing is answered.
    dprintfx(D_ALWAYS, "Error found processing Preempt command\n");
    return;
  }
  dprintfx(D_FULLDEBUG, "PreemptCommand from %s (the request names %s)\n", log_escaped(requester().c_str()).c_str(),
           log_escaped(request.user_name.c_str()).c_str());
  // A single named step takes precedence: the user, host, step and job lists of the same request
  // are then ignored.
  if (request.step.length() > 0) {
    step_list.insert(request.step);
  } else {
    // The decoder has held the lists to the request bounds already.
    copy_users(user_list, request.users);
    if (!copy_names(host_list, request.hosts) || !copy_names(step_list, request.steps) ||
        !copy_names(job_list, request.jobs))
      return;
  }
  preempt_type = request.preempt_type;
  preempt_method = request.method;
  // The default is replaced before the range check below, so a configured method is checked like
  // one named by the client. The configuration lock covers just this read, and with no cluster
  // configured the method is SUSPEND.
  if (preempt_method == VtPreemptParms::DEFAULT_METHOD) {
    ConfigReadGuard g("void PreemptJobInboundTransaction::do_command()");
    preempt_method = VtConfig::this_cluster ? VtConfig::this_cluster->default_preempt_method() : SUSPEND;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Vantrel administrator must issue PREEMPT command\n");
    answer(-1);
    return;
  }
  // A type or method the command cannot act on is refused as a whole, never answered as
  // accepted.
  if (preempt_type < PREEMPT || preempt_type > PREEMPT_SYSTEM ||
      (preempt_type != RESUME && (preempt_method < SUSPEND || preempt_method > USER_HOLD))) {
    // The method is not checked for a resume, which does not use it: method 99 passes with RESUME
    // but is refused with PREEMPT.
    dprintfx(D_ALWAYS, "Unknown preempt command type %d or method %d; nothing is preempted.\n", preempt_type,
             preempt_method);
    answer(-1);
    return;
  }
  // Sent before any step is looked up, so steps passed over later show up in the log and not in
  // the answer.
  answer(0);

  // Users (with hosts as their filter), else hosts alone, else jobs and steps.
  Vector<cmStep*> steps(0, 5);
  // Set before the scan because check_step reads it. It stays 0 when hosts are named alone, as
  // they are then the selection and not a filter.
  host_filter = 0;
  if (user_list.size() > 0) {
    host_filter = host_list.size() > 0;
    scan_userlist(&steps);
  } else if (host_list.size() > 0) {
    scan_hostlist(&steps);
  } else if (step_list.size() > 0) {
    if (job_list.size() > 0) scan_cmdjoblist(&steps);
    scan_cmdsteplist(&steps);
  } else if (job_list.size() > 0) {
    scan_cmdjoblist(&steps);
  } else {
    dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c) {
    // Gives back the references that the scans took, as no step will be processed.
    release_refs(&steps);
    return;
  }
  SemaphoreGuard queues = c->lockUpdateQueues(who);
  check_for_coschedule_steps(&steps);
  process_step_list(&steps);
}

int PreemptJobInboundTransaction::check_step(cmStep* step) {
  // Tested before step_found is set, so a step of a listed user that is not on a listed host does
  // not count as found.
  if (host_filter && !host_listed(step)) return 0;
  step_found = 1;
  const int state = step->state();
  if (preempt_type == RESUME) {
    if (state == Step::PREEMPTED) return 1;
    dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", sid(step));
    return 0;
  }
  // PREEMPTED is let through because process_step can turn a system-preempted step into a
  // user-preempted one.
  if (state != Step::RUNNING && state != Step::PENDING && state != Step::RESUME_PENDING && state != Step::STARTING &&
      state != Step::PREEMPTED) {
    dprintfx(D_ALWAYS,
             "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt command, "
             "so cannot preempt this step.\n",
             sid(step));
    return 0;
  }
  const int32_t kind = scheduler_kind();
  // The two checks below apply to the BACKFILL and API schedulers; under other kinds the state
  // alone decides here. process_step refuses data staging steps under every kind.
  if (kind != SchedulerBase::BACKFILL && kind != SchedulerBase::API) return 1;
  if (step->isDataStaging()) {
    dprintfx(D_ALWAYS, "Step %s is data stage step, the step will not be preempted.\n", sid(step));
    return 0;
  }
  if (step->_preemptable == 0) {
    dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", sid(step));
    return 0;
  }
  // Every step can be suspended here: its startd stops the step's process group.
  return 1;
}

void PreemptJobInboundTransaction::process_step(cmStep* step) {
  // Both refusals come before any lock is taken, so they can return directly.
  if (step->stepVars().flags() & StepVars::SCALE_ACROSS) {
    dprintfx(D_ALWAYS, "Preemption is not supported for scale-across step %s. \n", sid(step));
    return;
  }
  if (step->isDataStaging()) {
    dprintfx(D_ALWAYS, "Preemption is not supported for data stage step %s. \n", sid(step));
    return;
  }
  cmModel* c = cmModel::themodel;
  const int32_t kind = scheduler_kind();
  const bool backfill = kind == SchedulerBase::BACKFILL;
  if (backfill) {
    (void)JobStartPreemptCollection::theInstance();
    // Under backfill the collection's lock is taken before the step's write lock and released
    // after it. Neither is held by a guard object, so a return added further down would leave them
    // locked.
    JobStartPreemptCollection::lock().p();
  }
  step->writeLock(who_process, __LINE__);
  const char* requester_name = requester().c_str();
  if (preempt_type == RESUME) {
    // Read before preempt_unhold, so that it describes the step as the command found it. An empty
    // _preemptor_id on a preempted step means that a user preempted it.
    const bool was_user_preempted = step->state() == Step::PREEMPTED && step->_preemptor_id.length() == 0;
    step->preempt_unhold();
    dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", sid(step), requester_name);
    // No hold-and-defer cycle resumes a step: its resume order goes out now.
    if (was_user_preempted && kind == SchedulerBase::HOLD_AND_DEFER && step->state() == Step::PREEMPTED &&
        !JobStartPreemptCollection::theInstance().dispatchStartSingleCMStepTransaction(step))
      dprintfx(D_ALWAYS, "Step %s stays preempted: its resume order could not be sent.\n", sid(step));
  } else if (preempt_type == PREEMPT && step->state() == Step::PREEMPTED) {
    // No method is applied here, preempt_method is just logged: the step moves from the
    // system-preempted queue to the user-preempted one. Clearing _preemptor_id makes a later
    // resume treat it as preempted by a user. If the step is not in the system queue, nothing but
    // the log changes.
    if (c && c->dequeue_systempreempted(step)) {
      step->_pmpt_log_by = "user";
      step->_pmpt_log_time = static_cast<int32_t>(Clock::now());
      step->_pmpt_log_end_time = -1;
      step->_pmpt_log_action = 0;
      step->_pmpt_log_cause = 1;
      step->generatePreemptionLog();
      step->_preemptor_id = "";
      c->enqueue_step_user_preempted(step);
      dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", sid(step),
               preemptMethodName(preempt_method), requester_name);
    } else {
      dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", sid(step));
    }
  } else {
    // The log entry is filled and generated before the step is terminated or suspended.
    step->_pmpt_log_by = "user";
    step->_pmpt_log_time = static_cast<int32_t>(Clock::now());
    step->_pmpt_log_end_time = -1;
    step->_pmpt_log_action = 0;
    step->_pmpt_log_cause = 0;
    step->generatePreemptionLog();
    // A copy, so that the replacement below holds for this step alone: when VACATE hits an
    // interactive and a batch step, the first is removed and the second is still vacated.
    int32_t method = preempt_method;
    if (step->isInteractive() && (method == VACATE || method == SYSTEM_HOLD || method == USER_HOLD)) {
      method = REMOVE;
      dprintfx(D_ALWAYS,
               "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n", sid(step));
    }
    switch (method) {
      // These four end the step through terminate, under the requester's proven name; they differ
      // in the action passed. SUSPEND alone keeps the step and holds it as preempted.
      case VACATE: step->terminate(requester(), cmStep::VACATE); break;
      case REMOVE: step->terminate(requester(), cmStep::REMOVE); break;
      case SYSTEM_HOLD: step->terminate(requester(), cmStep::VACATE_SYSTEM_HOLD); break;
      case USER_HOLD: step->terminate(requester(), cmStep::VACATE_USER_HOLD); break;
      case SUSPEND:
        // The order to the schedd carries the step's own method: a suspend by command
        // suspends, whatever method an earlier preemption left there.
        step->_preempt_method = SUSPEND;
        if (backfill)
          dprintfx(D_FULLDEBUG, "Step %s: the preemption coordinator keeps no victim container yet.\n", sid(step));
        // This value decides how a later resume sees the step. PREEMPT leaves it empty, so under
        // hold-and-defer the resume sends the order itself; PREEMPT_SYSTEM leaves a name of 7
        // characters, and that branch is skipped.
        step->_preemptor_id = preempt_type == PREEMPT ? "" : "Vantrel";
        step->userSuspendStep();
        step->preempt_hold();
        break;
    }
    dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", sid(step), preemptMethodName(method),
             requester_name);
  }
  // Released in the reverse order of locking. kind was read once at the top, so the collection's
  // lock is given back exactly when it was taken.
  step->unlock(who_process, __LINE__);
  if (backfill) JobStartPreemptCollection::lock().v();
}
