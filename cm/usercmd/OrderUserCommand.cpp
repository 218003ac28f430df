/*
 * Marks users as favoured, or takes the mark away, on behalf of an administrator, and refiles
 * their steps around the change. do_command reads and proves the request, then perform handles one
 * user at a time under a single hold of the update-queues lock. For each user it gathers the
 * steps, dequeues them all, flips the mark on the user's record and enqueues them all again. The
 * gathered list carries the step references from the first pass to the second, which releases
 * them.
 */
#include "cm/usercmd/OrderUserCommand.h"

#include "log/Printer.h"
#include "model/CmdParms.h"
#include "model/Step.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/QueueCheck.h"
#include "cm/queues/UserRec.h"

namespace {

// The states in which a step sits in the queues of its state as well.
bool waiting(cmStep* step) {
  const int s = step->state();
  return s == Step::IDLE || s == Step::NOT_QUEUED || s == Step::PREEMPTED || s == Step::PREEMPT_PENDING;
}

// A step without a user record gives an empty name, so the trace lines can print it regardless.
const char* owner_of(cmStep* step) { return step->_user_rec ? step->_user_rec->name : ""; }

}  // namespace

OrderUserCommand::OrderUserCommand(VtStream& stream, Machine* machine) : UserCommand(stream, machine) {}

OrderUserCommand::~OrderUserCommand() {
  if (cmModel::themodel) cmModel::themodel->tapNegotiatorThread();
}

void OrderUserCommand::perform() {
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Vantrel administrator must issue ORDER_USER command\n");
    answer(-1);
    return;
  }
  // Goes out before the flag and the user list are checked, so an empty list is also answered with
  // 0 and then merely logged.
  answer(0);
  if (command_type != FAVOR && command_type != UNFAVOR) {
    dprintfx(D_ALWAYS, "Unknown order user command flag\n");
    return;
  }
  if (user_list.size() == 0) {
    dprintfx(D_ALWAYS, "No users in the userlist\n");
    return;
  }
  cmModel* c = cmModel::themodel;
  if (!c) return;
  SemaphoreGuard queues = c->lockUpdateQueues("OrderUserCommand::do_command");
  for (int i = 0; i < user_list.size(); ++i) {
    const char* name = user_list[i].c_str();
    UserRec* user = c->do_get_user(name);
    if (!user) continue;
    const bool favored = (user->rec_flags & UserRec::FAVORED) != 0;
    // A user whose mark is already as asked is skipped, which also covers repeated names:
    // favouring "ann, ann" refiles her steps once, and the second entry logs "already ordered".
    if (command_type == FAVOR && favored) {
      dprintfx(D_ALWAYS, "User %s already ordered\n", log_escaped(name).c_str());
      continue;
    }
    if (command_type == UNFAVOR && !favored) {
      dprintfx(D_ALWAYS, "User %s not ordered\n", log_escaped(name).c_str());
      continue;
    }
    Vector<cmStep*> steps(0, 5);
    c->scan_steps(&steps, user, this);
    // The mark sits on the record that the user's steps share, so every gathered step is taken out
    // before it changes and put back after. Flipping it between the two passes keeps any of them
    // from being filed under the old value.
    order_user_dequeue(&steps);
    if (command_type == FAVOR)
      user->rec_flags |= UserRec::FAVORED;
    else
      user->rec_flags &= ~UserRec::FAVORED;
    order_user_enqueue(&steps);
    dprintfx(D_USERCMD_FLOW, command_type == FAVOR ? "Ordered user %s\n" : "Unordered user %s\n",
             log_escaped(name).c_str());
  }
}

// Leaves the references on the steps, because order_user_enqueue still needs them. Each step's own
// lock is dropped between the two passes; the update-queues lock held by perform spans both.
int OrderUserCommand::order_user_dequeue(Vector<cmStep*>* steps) {
  static const char* const who = "int OrderUserCommand::order_user_dequeue(Vector<cmStep*>*)";
  cmModel* c = cmModel::themodel;
  const bool show = Printer::enabled(D_QUEUE_COUNTS);
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    step->writeLock(who, __LINE__);
    if (show) {
      dprintfx(D_QUEUE_COUNTS, "Ordering user %s; dequeuing step %s\n\nQueues before dequeue step\n", owner_of(step),
               step->id().c_str());
      c->show_queues(step);
    }
    // A step in another state, a running one for example, skips this and is moved in its
    // group-class queue alone.
    if (waiting(step)) c->dequeue_step(step);
    AuxClassRec* gc = step->_group_class_rec;
    // QUEUED_STEP tells which of the two group-class queues holds the step. The removal is itself
    // the argument of the check, so deleting the check would delete the removal.
    if (step->queue_flags & cmStep::QUEUED_STEP)
      QUEUE_CHECK(gc->queued.remove(step), "Step %s not in group class queue.", step->id().c_str());
    else
      QUEUE_CHECK(gc->not_queued.remove(step), "Step %s not in group class not queued queue.", step->id().c_str());
    if (show) {
      dprintfx(D_QUEUE_COUNTS, "Queues after dequeue step\n");
      c->show_queues(step);
    }
    step->unlock(who, __LINE__);
  }
  return 1;
}

// Mirrors order_user_dequeue in reverse order: the group-class queue first, then the queues of the
// step's state.
int OrderUserCommand::order_user_enqueue(Vector<cmStep*>* steps) {
  static const char* const who = "int OrderUserCommand::order_user_enqueue(Vector<cmStep*>*)";
  cmModel* c = cmModel::themodel;
  const bool show = Printer::enabled(D_QUEUE_COUNTS);
  for (int i = 0; i < steps->size(); ++i) {
    cmStep* step = (*steps)[i];
    step->writeLock(who, __LINE__);
    if (show) {
      dprintfx(D_QUEUE_COUNTS, "Ordering user %s; enqueuing step %s\n\nQueues before enqueue step\n", owner_of(step),
               step->id().c_str());
      c->show_queues(step);
    }
    AuxClassRec* gc = step->_group_class_rec;
    if (step->queue_flags & cmStep::QUEUED_STEP)
      QUEUE_CHECK(gc->queued.insert(step), "Step %s already in group class queue.", step->id().c_str());
    else
      QUEUE_CHECK(gc->not_queued.insert(step), "Step %s already in group class not queued queue.",
                  step->id().c_str());
    if (waiting(step)) {
      c->enqueue_step(step);
      // Set only when a waiting step was queued again; a user with nothing but running steps does
      // not set it.
      c->setTapFlag();
    }
    if (show) {
      dprintfx(D_QUEUE_COUNTS, "Queues after enqueue step\n");
      c->show_queues(step);
    }
    step->unlock(who, __LINE__);
    // Given back after the unlock, since the step must still exist while its lock is released.
    step->rel_ref(who);
  }
  // The pointers no longer have references behind them, so the list must not keep them.
  steps->clear();
  return 1;
}

void OrderUserCommand::do_command() {
  dprintfx(D_USERCMD_FLOW, "Got OrderUser command\n");
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ OrderUser\n");
  VtFavoruserParms parms;
  if (!decode_request(parms, "OrderUser")) return;
  if (!initialize_for_usercommand("OrderUser", parms.user_name)) {
    dprintfx(D_ALWAYS, "Error found processing OrderUser command\n");
    return;
  }
  command_type = parms.flag;
  if (!copy_names(user_list, parms.users)) return;
  perform();
}
