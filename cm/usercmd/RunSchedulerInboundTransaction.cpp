/*
 * Decodes an administrator's request for a negotiation cycle, answers it, and only then asks the
 * model for the cycle. do_command reads the record and establishes the requester, then hands over
 * to perform, which decides on the reply and acts on it.
 */
#include "cm/usercmd/RunSchedulerInboundTransaction.h"

#include "log/Printer.h"
#include "model/CmdParms.h"

#include "cm/model/cmModel.h"

RunSchedulerInboundTransaction::RunSchedulerInboundTransaction(VtStream& stream, Machine* machine)
    : UserCommand(stream, machine) {}

RunSchedulerInboundTransaction::~RunSchedulerInboundTransaction() = default;

void RunSchedulerInboundTransaction::perform() {
  static const char* const who = "virtual void RunSchedulerInboundTransaction::do_command()";
  cmModel* c = cmModel::themodel;
  int32_t reply = ACCEPTED;
  // The requester is checked first, so a non-administrator gets -7 whatever the interval is.
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "%s: %s has no permissions to issue RunScheduler command\n", who,
             log_escaped(requester().c_str()).c_str());
    reply = NOT_ADMINISTRATOR;
  } else if (!c || c->configuredMaxCycleDelay() != 0) {
    dprintfx(D_ALWAYS, "%s: Negotiator interval must be zero to issue RunScheduler command\n", who);
    reply = INTERVAL_NOT_ZERO;
  }
  answer(reply);
  // A null model was refused above with INTERVAL_NOT_ZERO, so c can be used from here on.
  if (reply != ACCEPTED) return;
  dprintfx(D_NEGOTIATE, "%s: Posting event to do negotiation.\n", who);
  c->requestNegotiatorCycle(nullptr, false);
}

void RunSchedulerInboundTransaction::do_command() {
  static const char* const who = "virtual void RunSchedulerInboundTransaction::do_command()";
  CmdParms parms;
  if (!decode_request(parms, "RunScheduler")) return;
  dprintfx(D_USER_REQUEST_ARRIVAL, "@@@ RunScheduler\n");
  if (!initialize_for_usercommand("RunScheduler", parms.user_name)) {
    dprintfx(D_ALWAYS, "%s: Error found processing RunSchedulerCommand.\n", who);
    return;
  }
  perform();
}
