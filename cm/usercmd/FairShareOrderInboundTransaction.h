// usercmd/FairShareOrderInboundTransaction.h: FairShareOrder (155), an administrator's order
// about the central manager's fair share table: SAVE it to a file, RESTORE it from a file or
// RESET it. Record: a VtFairShareParms. Answer: one int reply code (FairShareRequest), then
// the end of the record; exactly one answer per order.
//
// The requester, the scheduler and fair share being on are tested before the record is read
// (-41, -39, -40); a record that cannot be read answers -6. SAVE writes only a new file in
// an absolute save directory (openSaveFile), renamed onto its name once written whole;
// -43 otherwise, no file left. RESTORE and RESET need every contributing schedd up and at
// least one of them (-38); RESTORE reads only a regular file named by an absolute path
// (openRestoreFile; -42), then the table is cleared and the restored table goes to the
// first schedd up (FairShareOrderOutboundTransaction RESTORE), RESET to every other one;
// RESET clears the table and orders every schedd up to reset. The answer 0 means the
// orders were queued. Any other operation answers 0 and does nothing.
#pragma once

#include <cstdint>

#include "model/VtFairShareParms.h"

#include "cm/usercmd/UserCommand.h"

class FairShareOrderInboundTransaction : public UserCommand {
 public:
  FairShareOrderInboundTransaction(VtStream& stream, Machine* machine);
  // Taps the negotiation thread.
  ~FairShareOrderInboundTransaction() override;

  void do_command() override;
  // The answer of a requester the command table refused (not an administrator): -41.
  void refuse();

  // The order as read.
  VtFairShareParms request;
  // The answer written.
  int32_t reply = 0;

 private:
  void send(int32_t code);
  int32_t save();
  int32_t restore_or_reset();
};
