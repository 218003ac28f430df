/*
 * Marks steps as favoured, or takes the mark away, on behalf of an administrator. do_command reads
 * the record, proves the requester and fills command_type and the name lists; perform checks the
 * requester's rights, answers the client and gathers the steps. check_step decides whether a step
 * qualifies, and process_step refiles it and queues an order for its schedd. The step changes run
 * under the update-queues lock.
 */
#include "cm/usercmd/OrderJobCommand.h"

#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Step.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/orders/JobFlagsCommand.h"
#include "cm/queues/QueueCheck.h"

OrderJobCommand::OrderJobCommand(VtStream& stream, Machine* machine) : UserCommand(stream, machine) {}

OrderJobCommand::~OrderJobCommand() {
  // Reached however the command ended, refusals included, and the model may be null by then.
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void OrderJobCommand::perform() {
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Vantrel administrator must issue ORDER_JOB command\n");
    answer(-1);
    return;
  }
  // Sent before the flag is looked at and the steps are gathered, so 0 tells the client that it
  // may issue the command, not that a step changed.
  answer(0);
  if (command_type != FAVOR && command_type != UNFAVOR) {
    dprintfx(D_ALWAYS, "Unknown order step command flag\n");
    return;
  }
  Vector<cmStep*> steps(0, 5);
  if (job_list.size() > 0) scan_cmdjoblist(&steps);
  if (step_list.size() > 0) scan_cmdsteplist(&steps);
  cmModel* c = cmModel::themodel;
  if (!c) {
    // The scans left a reference on each gathered step; with no model to work on, they are given
    // back here.
    release_refs(&steps);
    return;
  }
  SemaphoreGuard queues = c->lockUpdateQueues("OrderJobCommand::do_command");
  process_step_list(&steps);
}

// Returns 1 to accept the step, 0 to pass over it. step_found is set first, so a step that is
// refused still counts as found.
int OrderJobCommand::check_step(cmStep* step) {
  step_found = 1;
  if (completed_or_removed(step->state())) {
    dprintfx(D_ALWAYS, "Step %s is completed or removed\n", step->id().c_str());
    return 0;
  }
  if (command_type == UNFAVOR && !step->favored_job()) {
    dprintfx(D_ALWAYS, "Step %s not ordered\n", step->id().c_str());
    return 0;
  }
  if (command_type == FAVOR && step->favored_job()) {
    dprintfx(D_ALWAYS, "Step %s already ordered\n", step->id().c_str());
    return 0;
  }
  return 1;
}

void OrderJobCommand::process_step(cmStep* step) {
  static const char* const who = "virtual void OrderJobCommand::process_step(cmStep*)";
  cmModel* c = cmModel::themodel;
  step->writeLock(who, __LINE__);
  const bool show = Printer::enabled(D_QUEUE_COUNTS);
  if (show) {
    dprintfx(D_QUEUE_COUNTS, "Ordering step %s\n\nQueues before order step\n", step->id().c_str());
    c->show_queues(step);
  }
  // The step leaves its queues and the user's records while it still carries the mark it was filed
  // under; the mark changes only between removal and reinsertion.
  c->dequeue_step(step);
  c->remove_from_user_records(step);
  if (command_type == UNFAVOR) {
    step->clear_flag(cmStep::FAVORED_JOB);
    dprintfx(D_USERCMD_FLOW, "Unordered step %s\n", step->id().c_str());
  } else {
    step->set_flag(cmStep::FAVORED_JOB);
    dprintfx(D_USERCMD_FLOW, "Ordered step %s\n", step->id().c_str());
  }
  c->add_to_user(step);
  c->enqueue_step(step);
  c->setTapFlag();
  if (show) {
    dprintfx(D_QUEUE_COUNTS, "Queues after order step\n");
    c->show_queues(step);
  }
  // Built after the mark has changed, so the order is made from the step's new state.
  step->queueToSchedd(new JobFlagsCommand(step));
  step->unlock(who, __LINE__);
}

void OrderJobCommand::do_command() {
  dprintfx(D_USERCMD_FLOW, "Got OrderJob command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ OrderJob\n");
  VtFavorjobParms parms;
  if (!decode_request(parms, "OrderJob")) return;
  if (!initialize_for_usercommand("OrderJob", parms.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing OrderJob command\n");
    return;
  }
  command_type = parms.flag;
  if (!copy_names(step_list, parms.steps) || !copy_names(job_list, parms.jobs)) return;
  perform();
}
