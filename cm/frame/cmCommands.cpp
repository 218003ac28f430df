// The central manager's command table: every accepted code gets its name from
// cmCommandTable and its handler, CommandDriver<T>::run, from the transaction class that
// handles it. A code whose class is not part of the daemon yet has its name but no
// handler, so the listener refuses its records. A record refused for its peer's role is
// answered by the code's refusal handler where the code has a failure answer.
#include "process/CommandDriver.h"
#include "cm/frame/cm.h"
#include "cm/frame/cmCommandTable.h"
#include "model/VtMachine.h"
#include "process/CommandTable.h"
#include "cm/status/InboundColTransAction.h"
#include "cm/status/InboundScheddTransAction.h"
#include "cm/status/StepReportCommands.h"
#include "cm/status/CmCkptUpdateInboundTransaction.h"
#include "cm/status/StepLimitInboundTransaction.h"
#include "cm/status/MoveSpoolJobsInboundTransaction.h"

namespace {

// A transaction refused for its peer's role: it reads its record and writes its failure
// answer, and changes nothing.
template <class T>
class Refused : public T {
 public:
  Refused(VtStream& stream, Machine* machine) : T(stream, machine) { this->refuse(); }
};

}  // namespace

CommandHandler cm::commandRefusal(int32_t code) {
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

CommandHandler cm::commandHandler(int32_t code) {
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
    case 90: return CommandDriver<StepLimitInboundTransaction>::run;
    case 93: return CommandDriver<CmCkptUpdateInboundTransaction>::run;
    case 156: return CommandDriver<MoveSpoolJobsInboundTransaction>::run;
    default: return nullptr;
  }
}

void cm::initialize(int argc, char** argv) {
  VtNetProcess::initialize(argc, argv);
  setPeerDirectory(this);
  CommandTable& table = commandTable();
  for (const cmCommandRow& row : cmCommandTable::rows)
    table.set(row.code, row.name, commandHandler(row.code), row.roles, commandRefusal(row.code));
}
