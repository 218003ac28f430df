// usercmd/UserCommands.h: the handlers of the user command layer by code, for the frame's
// command table.
#pragma once

#include <cstdint>

#include "process/CommandTable.h"

class UserCommands {
 public:
  // The handler of a user command code, or null when the layer does not handle the code.
  static CommandHandler commandHandler(int32_t code);
  // The handler that reads a record refused for its peer's role and answers it with the
  // command's refusal (-1 for 38 to 42 and 95; -7 for 134; -41 for 155); null for a code
  // without one.
  static CommandHandler commandRefusal(int32_t code);
};
