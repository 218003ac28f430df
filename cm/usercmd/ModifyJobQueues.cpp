// How a step is queued and accounted: JOB_CLASS (4) moves it to another class, ACCOUNT_NO
// (5) replaces its account, PREEMPTABLE (6) marks it preemptable or not, SYSPRIO (7) pins
// its SYSPRIO, STARTDATE (20) changes when it may start. Types 4, 7 and 20 take the step
// out of its queues and class records and put it back, so that every limit and ordering
// sees the new value; 5 and 6 change only its data.
#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include "config/ClassAdmission.h"
#include "config/StanzaType.h"
#include "config/VtConfig.h"
#include "log/Printer.h"
#include "log/VtAssert.h"
#include "model/CmdParms.h"
#include "model/Job.h"
#include "model/StepVars.h"
#include "sync/Semaphore.h"

#include "cm/model/cmModel.h"
#include "cm/model/cmStep.h"
#include "cm/queues/AuxClassRec.h"
#include "cm/queues/ClassRec.h"
#include "cm/queues/RecordStanza.h"
#include "cm/queues/UserRec.h"

namespace {

const char* sid(cmStep* s) { return s->id().c_str(); }

const char* const who_class = "ModifyOutcome ModifyJobInboundTransaction::modify_class(cmStep*)";

// Either direction of staging is enough; the step need not have both flags.
bool data_stage_step(cmStep* step) {
  return (step->stepVars().flags() & (StepVars::DSTG_IN | StepVars::DSTG_OUT)) != 0;
}

// Puts it back: counted and queued again, its limits and SYSPRIO evaluated anew, and a
// scheduling cycle asked for.
void put_back(cmModel* c, cmStep* step) {
  // The user's records are filled before the step is queued. Callers must have taken the step out
  // first and stored the new value already, since what happens here works from the step's present
  // data.
  c->add_to_user(step);
  c->enqueue_step(step);
  c->setTapFlag();
  step->recreate_step_vector = 1;
}

}  // namespace

// Checks everything that can be refused first, while the step is still in its queues, then takes
// it out, swaps class name, class records and priority, and puts it back. A refusal therefore
// leaves the step and its queues as they were.
ModifyOutcome ModifyJobInboundTransaction::modify_class(cmStep* step) {
  cmModel* c = cmModel::themodel;
  string new_class;
  value_string(0, new_class);
  dprintfx(D_USERCMD_FLOW, "Modify JOB_CLASS to be %s\n", log_escaped(new_class.c_str()).c_str());
  const string old_class = step->stepVars().step_class();
  // Neither into nor out of this class: the test covers the old name as well as the new one.
  if (old_class == "data_stage" || new_class == "data_stage") {
    dprintfx(D_ALWAYS, "Class \"%s\" cannot be changed to \"%s\"\n", log_escaped(old_class.c_str()).c_str(),
             log_escaped(new_class.c_str()).c_str());
    return ModifyOutcome::refused(DATA_STAGE_CLASS);
  }
  const StanzaTrees* config = VtConfig::current();
  const string group = step->stepVars().group();
  // A step without a job is checked with an empty owner name instead of following a null pointer.
  const string owner = step->job() ? step->job()->owner() : string("");
  // Both checks run before either refusal, so the log shows both problems when user and group are
  // both barred. The reply carries one code only, and the user's comes first.
  const bool group_ok = parse_group_in_class(group.c_str(), new_class.c_str(), config) != 0;
  if (!group_ok)
    dprintfx(D_ALWAYS, "Class \"%s\" is not valid for group \"%s\".\n", log_escaped(new_class.c_str()).c_str(),
             log_escaped(group.c_str()).c_str());
  const bool user_ok = parse_user_in_class(owner.c_str(), new_class.c_str(), config) != 0;
  if (!user_ok)
    dprintfx(D_ALWAYS, "Class \"%s\" is not valid for user \"%s\".\n", log_escaped(new_class.c_str()).c_str(),
             log_escaped(owner.c_str()).c_str());
  if (!user_ok) return ModifyOutcome::refused(CLASS_USER, string(), owner);
  if (!group_ok) return ModifyOutcome::refused(CLASS_GROUP, string(), group);

  // Asked once and kept, so that the listing before the change and the one after it appear
  // together or not at all.
  const bool show = Printer::enabled(D_USERCMD_FLOW);
  if (show) {
    dprintfx(D_USERCMD_FLOW, "queues before changing class name:\n");
    c->show_queues(step);
  }
  // Kept now because _user_class_rec is replaced below, while the queued limit of the class being
  // left has to be looked at again at the very end.
  AuxClassRec* old_user_class = step->_user_class_rec;
  // Its counts leave the old class's records too (which lets steps held back there move on).
  take_out_of_queues(step, true);
  step->stepVars().set_step_class(new_class);
  {
    // The write lock covers just the lookup in classpath and is released at the end of this block,
    // before the step's other records are touched.
    SemaphoreGuard g(who_class, c->classpath, "classpath", SemaphoreGuard::Write);
    step->_class_rec = c->classpath.do_get(const_cast<char*>(new_class.c_str()));
  }
  VT_ASSERT(step->_class_rec != nullptr, "No class record for the new class of a step.");
  // The user's and the group's records for a class are found through the class record, so these
  // lookups must follow the change of _class_rec.
  if (step->_user_rec) step->_user_class_rec = step->_user_rec->get_uclass(step->_class_rec);
  if (step->_group_rec) step->_group_class_rec = step->_group_rec->get_gclass(step->_class_rec);

  // The step is already out of its queues here, so a missing stanza can no longer be answered with
  // a refusal and is fatal instead.
  VtConfig* stanza = record_stanza(new_class.c_str(), VT_CLASS_STANZA);
  if (!stanza) {
    dprintfx(D_ALWAYS, "%s: Unable to find class stanza.\n", who_class);
    VT_FATAL("Unable to find class stanza.");
  }
  // Stored before calculate_sysprio() runs, so that the new class's priority is in place when the
  // SYSPRIO is worked out.
  step->ClassPrio = stanza->get_int("priority");
  // Gives back the reference held on the stanza, after its last use.
  stanza->rel_ref(who_class);

  const int32_t p = step->calculate_sysprio();
  step->set_newSysprio(p);
  // The new SYSPRIO takes effect while the step is out of the queues, so it is never reordered in
  // place.
  step->takeNewSysprio();
  put_back(c, step);
  // The step's departure may have made room for another of the same user's steps in the old class.
  // The limit is looked at again only if that record was marked as being at it.
  if (old_user_class && old_user_class->at_queued_limit && old_user_class->test_maxqueued(1))
    old_user_class->check_maxqueued();
  if (show) {
    dprintfx(D_USERCMD_FLOW, "queues after changing class name:\n");
    c->show_queues(step);
  }
  return ModifyOutcome::accepted();
}

// Replaces the text only, with no check of the account and no requeueing.
ModifyOutcome ModifyJobInboundTransaction::modify_account(cmStep* step) {
  string account;
  value_string(0, account);
  dprintfx(D_USERCMD_FLOW, "Modify ACCOUNT_NO to be %s\n", log_escaped(account.c_str()).c_str());
  step->stepVars().set_account(account);
  return ModifyOutcome::accepted();
}

// Sets the step's state for 1 or 0 and keeps two marks in agreement: _preemptable and, as its
// opposite, the NOT_PREEMPTABLE bit in the step's flags. A 0 for a step that is not preemptable,
// or any other number, is accepted and changes nothing.
ModifyOutcome ModifyJobInboundTransaction::modify_preemptable(cmStep* step) {
  int32_t v = 0;
  value_int(0, v);
  if (v == 1) {
    if (data_stage_step(step)) {
      dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is data stage step\n", sid(step));
      return ModifyOutcome::refused(NOT_PREEMPTABLE);
    }
    if (step->stepVars().checkpoint() != StepVars::CKPT_NO) {
      dprintfx(D_ALWAYS, "Step %s cannot be made preemptable because it is checkpointable step\n", sid(step));
      return ModifyOutcome::refused(NOT_PREEMPTABLE);
    }
    step->_preemptable = 1;
    step->stepVars().set_flags(step->stepVars().flags() & ~StepVars::NOT_PREEMPTABLE);
  } else if (v == 0 && step->_preemptable) {
    // Checked only when a preemptable step is about to lose that property.
    if (step->overlapWithReservation(0)) {
      dprintfx(D_ALWAYS, "Step %s can not be made non preemptable because overlaps with an existing reservation\n",
               sid(step));
      return ModifyOutcome::refused(NOT_NON_PREEMPTABLE);
    }
    step->_preemptable = 0;
    step->stepVars().set_flags(step->stepVars().flags() | StepVars::NOT_PREEMPTABLE);
  }
  return ModifyOutcome::accepted();
}

ModifyOutcome ModifyJobInboundTransaction::modify_sysprio(cmStep* step) {
  cmModel* c = cmModel::themodel;
  int32_t v = 0;
  value_int(0, v);
  dprintfx(D_USERCMD_FLOW, "Modify SYSPRIO to be a fixed value %d\n", v);
  // The second argument is false here and for the start date, since the step stays in its class;
  // only modify_class passes true.
  ModifyJobInboundTransaction::take_out_of_queues(step, false);
  step->set_newSysprio(v);
  step->takeNewSysprio();
  // Every later evaluation keeps the value (cmStep::calculate_sysprio).
  step->set_flag(cmStep::SYSPRIO_FIXED);
  step->stepVars().fix_sysprio(v);   // travels with the job: the schedd keeps it
  put_back(c, step);
  return ModifyOutcome::accepted();
}

ModifyOutcome ModifyJobInboundTransaction::modify_startdate(cmStep* step) {
  cmModel* c = cmModel::themodel;
  int32_t t = 0;
  value_int(0, t);
  // Logged before the change, because the old date is gone once set_start_date() has run.
  dprintfx(D_USERCMD_FLOW, "Modify the startdate of step %s from %lld to %lld.\n", sid(step),
           static_cast<long long>(step->stepVars().start_date()), static_cast<long long>(t));
  ModifyJobInboundTransaction::take_out_of_queues(step, false);
  // Changed between leaving the queues and returning to them, so the step is placed by its new
  // date.
  step->stepVars().set_start_date(t);
  put_back(c, step);
  return ModifyOutcome::accepted();
}
