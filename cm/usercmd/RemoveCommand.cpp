/*
 * Cancels the steps a request names. do_command decodes and checks the request, then perform
 * selects the steps, sends the reply and acts on them, so the reply says whether the request was
 * accepted and not how each cancel went. check_step decides on one step and records in
 * owner_refused whether any was forbidden, which perform turns into a refusal of the whole
 * request. Accepted steps go one of three ways: turned away by not_run, terminated under the queue
 * lock, or put in forwarded by process_step and sent on after that lock is released.
 */
#include "cm/usercmd/RemoveCommand.h"

#include <ctime>

#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Step.h"

#include "cm/model/SchedulerBase.h"
#include "cm/model/cmMachine.h"
#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/multicluster/ScaleAcrossArrival.h"
#include "model/StepVars.h"
#include "net/PeerIdentity.h"

RemoveCommand::RemoveCommand(VtStream& stream, Machine* machine) : UserCommand(stream, machine) {}

RemoveCommand::~RemoveCommand() = default;

void RemoveCommand::perform() {
  Vector<cmStep*> steps(0, 5);
  if (!select_steps(&steps)) {
    dprintfx(D_ALWAYS, "Unknown remove command type.\n");
    return;
  }
  // One selected step the requester may not cancel refuses the whole request.
  const int32_t reply = owner_refused ? -1 : 0;
  answer(reply);
  cmModel* c = cmModel::themodel;
  if (reply != 0 || !c || steps.size() == 0) {
    // A refused request changes no step, but the references that came with the selection still
    // have to be given back.
    release_refs(&steps);
    return;
  }
  // Under the external scheduler an idle interactive step is turned away, every one of
  // them; the others are cancelled.
  Vector<cmStep*> cancel(0, 5);
  const bool external = c->scheduler && c->scheduler->kind() == SchedulerBase::API;
  for (int i = 0; i < steps.size(); ++i) {
    cmStep* s = steps[i];
    if (external && s->state() == Step::IDLE && s->isInteractive()) {
      // not_run takes the update-queue lock itself, so this loop runs before the guarded block
      // below. Its step is finished with here and loses its reference; the others carry theirs
      // into cancel.
      not_run(s);
      s->rel_ref("void RemoveCommand::do_command()");
    } else {
      cancel.insert(s);
    }
  }
  if (cancel.size() == 0) return;
  {
    SemaphoreGuard queues = c->lockUpdateQueues("RemoveCommand::do_command");
    check_for_coschedule_steps(&cancel);
    process_step_list(&cancel);
  }
  // The forwarded cancels wait for their command with no lock held.
  const PeerIdentity* p = peer();
  ScaleAcrossArrival::Requester who{requester().c_str(), p ? p->uid() : static_cast<uid_t>(-1)};
  for (cmStep* s : forwarded) {
    ScaleAcrossArrival::process_scale_across_step(s, "vtcancel", who);
    // Gives back the reference process_step took when it put the step on the list.
    s->rel_ref("RemoveCommand::forwarded");
  }
  forwarded.clear();
}

// Returns 1 to select the step and 0 to pass over it. The host filter comes first, so a step on
// another host can neither count as found nor refuse the request. Permission is tested before the
// state, so another user's step refuses the request even when it has already finished. For
// example, a request naming one's own step and somebody else's sets owner_refused, and perform
// answers -1 and cancels neither.
int RemoveCommand::check_step(cmStep* step) {
  if (host_filter && !host_listed(step)) return 0;
  step_found = 1;
  examined = 1;
  if (!check_permission(step)) {
    owner_refused = 1;
    dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", log_escaped(requester().c_str()).c_str(),
             step->id().c_str());
    return 0;
  }
  // Unlike a missing permission, a finished step is just left out; the other steps are still
  // cancelled.
  if (completed_or_removed(step->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
    return 0;
  }
  return 1;
}

void RemoveCommand::process_step(cmStep* step) {
  static const char* const who = "virtual void RemoveCommand::process_step(cmStep*)";
  if (step->stepVars().flags() & ScaleAcrossArrival::DISTRIBUTED_COPY) {
    // The list holds a reference of its own, so the step stays valid until the forwarding loop in
    // perform, whatever becomes of the selection's reference.
    step->get_ref("RemoveCommand::forwarded");
    forwarded.push_back(step);
    return;
  }
  step->writeLock(who, __LINE__);
  step->terminate(requester(), cmStep::REMOVE);
  step->unlock(who, __LINE__);
  dprintfx(D_USERCMD_FLOW, "Removed step %s, by user %s from machine %s\n", step->id().c_str(),
           log_escaped(requester().c_str()).c_str(), _machine ? _machine->name().c_str() : "");
}

void RemoveCommand::not_run(cmStep* step) {
  static const char* const who = "void RemoveCommand::not_run(cmStep*)";
  cmModel* c = cmModel::themodel;
  dprintfx(D_USERCMD_FLOW, "Got Remove command from external Scheduler.\n");
  if (message_text.length() > 0) {
    step->messages(message_text);
    string all;
    dprintfx(D_USERCMD_FLOW, "API step messages = %s\n", log_escaped(step->getMessages(all).c_str()).c_str());
  } else {
    char when[256];
    time_t now = ::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // When the text does not fit, strftime returns 0 and leaves the buffer's contents unspecified,
    // so it is made an empty string before being printed.
    if (strftime(when, sizeof when, "%c", &tm) == 0) when[0] = '\0';
    string line;
    dprintfToBuf(line, 0x82, 20, 47, "The job step was canceled by %s at: %s\n", "the external scheduler", when);
    step->messages(line);
  }
  if (c->send_job_not_run(step))
    dprintfx(D_ALWAYS,
             "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the external "
             "scheduler.\n",
             step->_schedd_machine ? step->_schedd_machine->name().c_str() : "", step->id().c_str());
  // The queue lock is taken before the step's write lock. The step leaves its queue before the
  // state changes and is queued again afterwards, so it is not filed under a state it no longer
  // has.
  SemaphoreGuard queues = c->lockUpdateQueues("RemoveCommand::do_command");
  step->writeLock(who, __LINE__);
  c->dequeue_step(step);
  if (step->state() != Step::NOT_RUN) cmModel::make_state(step, Step::NOT_RUN);
  c->enqueue_step(step);
  step->unlock(who, __LINE__);
}

void RemoveCommand::do_command() {
  dprintfx(D_USERCMD_FLOW, "Got Remove command.\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ Remove\n");
  VtCancelParms parms;
  if (!decode_request(parms, "Remove")) return;
  if (!initialize_for_usercommand("Remove", parms.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing Remove command.\n");
    return;
  }
  // The chain stops at the first list that cannot be copied or at a message over the limit, and
  // perform is then not reached, so no step is touched.
  if (!copy_names(user_list, parms.users) || !copy_names(host_list, parms.hosts) ||
      !copy_names(step_list, parms.steps) || !copy_names(job_list, parms.jobs) ||
      parms.message.length() > CmdParms::MAX_MESSAGE)
    return;
  message_text = parms.message;
  perform();
}
