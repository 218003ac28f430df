#include "cm/usercmd/UserCommands.h"

#include "process/CommandDriver.h"

#include "cm/usercmd/CleanMachCommand.h"
#include "cm/usercmd/DaemonInfoInboundTransaction.h"
#include "cm/usercmd/PreemptJobInboundTransaction.h"
#include "cm/usercmd/QueryClasses.h"
#include "cm/usercmd/QueryClusters.h"
#include "cm/usercmd/QueryJobs.h"
#include "cm/usercmd/QueryMachines.h"

CommandHandler UserCommands::commandHandler(int32_t code) {
  switch (code) {
    case 119: return CommandDriver<QueryClasses>::run;
    case 18: return CommandDriver<QueryClusters>::run;
    case 31: case 147: return CommandDriver<QueryJobs>::run;
    case 32: return CommandDriver<QueryMachines>::run;
    case 95: return CommandDriver<PreemptJobInboundTransaction>::run;
    case 82: return CommandDriver<DaemonInfoInboundTransaction>::run;
    case 21: return CommandDriver<CleanMachCommand>::run;
    default: return nullptr;
  }
}
