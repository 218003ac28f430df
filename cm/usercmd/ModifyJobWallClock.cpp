#include "cm/usercmd/ModifyJobInboundTransaction.h"

#include "log/Printer.h"
#include "model/CmdParms.h"

ModifyOutcome ModifyJobInboundTransaction::modify_wall_clock(cmStep*) {
  return ModifyOutcome::refused(LIMIT_NOT_ABOVE);
}

int64_t ModifyJobInboundTransaction::extend_wall_clock_limit(int64_t limit, int64_t increment) {
  constexpr int64_t UNLIMITED = 2147483647;
  if (limit > UNLIMITED) return -1;
  if (increment < 0 || limit > INT64_MAX - increment) return UNLIMITED;
  const int64_t sum = limit + increment;
  if (sum < 0) return sum;
  return sum > UNLIMITED ? UNLIMITED : sum;
}

int ModifyJobInboundTransaction::extend_hard_wall_clock_limit(cmStep*, int64_t, int) { return 0; }
int ModifyJobInboundTransaction::extend_soft_wall_clock_limit(cmStep*, int64_t, int) { return 0; }
