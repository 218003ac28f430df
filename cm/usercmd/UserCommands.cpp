#include "cm/usercmd/UserCommands.h"

#include "process/CommandDriver.h"

#include "cm/usercmd/DrainCommands.h"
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
    case 45: return CommandDriver<DrainInboundTransaction>::run;
    case 46: return CommandDriver<ResumeInboundTransaction>::run;
    case 47: return CommandDriver<FlushInboundTransaction>::run;
    case 85: return CommandDriver<DrainClassInboundTransaction>::run;
    case 86: return CommandDriver<ResumeClassInboundTransaction>::run;
    default: return nullptr;
  }
}
