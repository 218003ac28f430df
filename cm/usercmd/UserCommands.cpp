#include "cm/usercmd/UserCommands.h"

#include "process/CommandDriver.h"

#include "cm/usercmd/QueryJobs.h"

CommandHandler UserCommands::commandHandler(int32_t code) {
  switch (code) {
    case 31: case 147: return CommandDriver<QueryJobs>::run;
    default: return nullptr;
  }
}
