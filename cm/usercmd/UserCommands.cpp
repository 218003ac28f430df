/*
 * Maps user command codes to handlers through two switch tables. commandHandler picks the class
 * that carries a command out, while commandRefusal picks one that only reads the request and
 * answers it negatively. Both hand out CommandDriver<T>::run, so adding a command means adding a
 * case that names its class. The refusal table covers a subset of the codes in the first table,
 * and the small classes in the unnamed namespace exist to fill it.
 */
#include "cm/usercmd/UserCommands.h"

#include "log/Printer.h"
#include "model/CmdParms.h"
#include "net/PeerIdentity.h"
#include "process/CommandDriver.h"

#include "cm/usercmd/ChangeReservationInboundTransaction.h"
#include "cm/usercmd/CleanMachCommand.h"
#include "cm/usercmd/DaemonInfoInboundTransaction.h"
#include "cm/usercmd/DrainCommands.h"
#include "cm/usercmd/FairShareOrderInboundTransaction.h"
#include "cm/usercmd/HoldCommand.h"
#include "cm/usercmd/JobBindInboundTransaction.h"
#include "cm/usercmd/ModifyJobInboundTransaction.h"
#include "cm/usercmd/MoveJobInboundTransaction.h"
#include "cm/usercmd/OrderJobCommand.h"
#include "cm/usercmd/OrderUserCommand.h"
#include "cm/usercmd/PreemptJobInboundTransaction.h"
#include "cm/usercmd/PrioCommand.h"
#include "cm/usercmd/QueryFairShareInboundTransaction.h"
#include "cm/usercmd/QueryClasses.h"
#include "cm/usercmd/QueryClusters.h"
#include "cm/usercmd/QueryKetra.h"
#include "cm/usercmd/MakeReservationInboundTransaction.h"
#include "cm/usercmd/QueryJobs.h"
#include "cm/usercmd/QueryMachines.h"
#include "cm/usercmd/QueryReservationsInboundTransaction.h"
#include "cm/usercmd/RemoveCommand.h"
#include "cm/usercmd/RemoveReservationInboundTransaction.h"
#include "cm/usercmd/RunSchedulerInboundTransaction.h"
#include "cm/usercmd/StartCommand.h"

namespace {

// A request refused for its peer's role: its record is read and answered with the
// command's refusal; nothing changes.
template <class Parms, int32_t REFUSAL>
class RefusedRequest : public UserCommand {
 public:
  using UserCommand::UserCommand;
  // The refusal value is a template argument because the handler is chosen by type alone and no
  // value can be passed to it. Each pair of record type and refusal therefore forms its own
  // handler.
  void do_command() override {
    Parms parms;
    // A record that does not decode gets no refusal: the method returns before answer, so the
    // requester reads no result code.
    if (!decode_request(parms, "Refused")) return;
    answer(REFUSAL);
  }
};

// A fair share order refused for its peer's role (not an administrator): -41.
class RefusedFairShareOrder : public FairShareOrderInboundTransaction {
 public:
  using FairShareOrderInboundTransaction::FairShareOrderInboundTransaction;
  // Only do_command is replaced, so the answer comes from the inherited refuse and the base's own
  // do_command is not entered.
  void do_command() override { refuse(); }
};

// A modify request refused for its peer's role: -1 and the acknowledgement vector.
class RefusedModify : public ModifyJobInboundTransaction {
 public:
  using ModifyJobInboundTransaction::ModifyJobInboundTransaction;
  // This cannot be a RefusedRequest, which answers with a single integer; the inherited
  // refuse_for_role also sends the vector.
  void do_command() override { refuse_for_role(); }
};

}  // namespace

// Looking a code up runs nothing. The caller must test for null before using the result, since a
// code without a case, such as 999, falls to the default.
CommandHandler UserCommands::commandHandler(int32_t code) {
  switch (code) {
    case 119: return CommandDriver<QueryClasses>::run;
    case 18: return CommandDriver<QueryClusters>::run;
    // Both codes run the same class, so a change to QueryJobs affects both.
    case 31: case 147: return CommandDriver<QueryJobs>::run;
    case 32: return CommandDriver<QueryMachines>::run;
    case 150: return CommandDriver<QueryKetra>::run;
    case 38: return CommandDriver<PrioCommand>::run;
    case 39: return CommandDriver<RemoveCommand>::run;
    case 40: return CommandDriver<HoldCommand>::run;
    case 35: return CommandDriver<ModifyJobInboundTransaction>::run;
    case 41: return CommandDriver<OrderUserCommand>::run;
    case 42: return CommandDriver<OrderJobCommand>::run;
    case 134: return CommandDriver<RunSchedulerInboundTransaction>::run;
    case 95: return CommandDriver<PreemptJobInboundTransaction>::run;
    case 84: return CommandDriver<StartCommand>::run;

    case 143: return CommandDriver<MoveJobInboundTransaction>::run;
    case 82: return CommandDriver<DaemonInfoInboundTransaction>::run;
    case 21: return CommandDriver<CleanMachCommand>::run;
    case 45: return CommandDriver<DrainInboundTransaction>::run;
    case 46: return CommandDriver<ResumeInboundTransaction>::run;
    case 47: return CommandDriver<FlushInboundTransaction>::run;
    case 85: return CommandDriver<DrainClassInboundTransaction>::run;
    case 86: return CommandDriver<ResumeClassInboundTransaction>::run;
    case 154: return CommandDriver<QueryFairShareInboundTransaction>::run;
    case 155: return CommandDriver<FairShareOrderInboundTransaction>::run;
    case 126: return CommandDriver<JobBindInboundTransaction>::run;
    // Reservations: make (from a schedd) and query.
    case 123: return CommandDriver<MakeReservationInboundTransaction>::run;
    case 127: return CommandDriver<QueryReservationsInboundTransaction>::run;
    case 124: return CommandDriver<ChangeReservationInboundTransaction>::run;
    case 125: return CommandDriver<RemoveReservationInboundTransaction>::run;
    default: return nullptr;
  }
}

// Null here does not mean that the code is unknown: the queries, the drain and resume codes 45 to
// 47, 85 and 86, and the reservation codes 123 to 125 have handlers above but no refusal.
CommandHandler UserCommands::commandRefusal(int32_t code) {
  switch (code) {
    // The record type must be the one the command's clients send, or decoding fails and the
    // requester gets no answer instead of the refusal. For example, a refused code 40 is decoded
    // as VtHoldParms and then answered -1.
    case 38: return CommandDriver<RefusedRequest<VtPrioParms, -1>>::run;
    case 39: return CommandDriver<RefusedRequest<VtCancelParms, -1>>::run;
    case 40: return CommandDriver<RefusedRequest<VtHoldParms, -1>>::run;
    case 41: return CommandDriver<RefusedRequest<VtFavoruserParms, -1>>::run;
    case 42: return CommandDriver<RefusedRequest<VtFavorjobParms, -1>>::run;
    case 95: return CommandDriver<RefusedRequest<VtPreemptParms, -1>>::run;
    // The value comes from the command's own class, so this refusal follows that constant if it
    // changes. Code 134 does the same.
    case 84: return CommandDriver<RefusedRequest<StartParms, StartCommand::NOT_ADMINISTRATOR>>::run;
    case 35: return CommandDriver<RefusedModify>::run;
    case 143: return CommandDriver<RefusedRequest<VtMoveJobParms, -1>>::run;
    case 134: return CommandDriver<RefusedRequest<CmdParms, RunSchedulerInboundTransaction::NOT_ADMINISTRATOR>>::run;
    case 155: return CommandDriver<RefusedFairShareOrder>::run;
    default: return nullptr;
  }
}
