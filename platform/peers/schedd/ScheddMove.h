// The central manager's move order (143): an administrator asked that an idle job of this
// schedd go to another cluster (docs/wire.md "Moving a job to another cluster").
//
// The schedd hands the job, as it stores it and with the owner it proved at submission, to
// the other cluster's inbound schedd through the remote submission (260), carrying a daemon
// credential made for the move in place of a user's. The job leaves this spool only once
// the other cluster answered that it stored it: its steps are then marked Removed ("moved to
// cluster <c> as <job>") in one whole-job store and reported. While the move is under way
// the schedd takes no start order for the job. Any other outcome keeps the job here as it
// was; the answer tells the central manager which, so that it puts the steps back.
#pragma once

#include <cstdint>
#include <string>

#include "net/InboundTransAction.h"

class CommandTable;

namespace ScheddMove {

constexpr int MOVE_JOB = 143;
// The answers (the central manager's MoveJobOutboundTransaction reads them).
enum : int32_t { NOT_MOVED = 0, MOVED = 1, NOT_KNOWN = 2 };
// The payload of the credential a move carries instead of the submitter's.
std::string movePayload(const std::string& cluster);

void fill(CommandTable& table);

}  // namespace ScheddMove

// 143 from the central manager: the request record (job, target cluster); answered one int
// once the move is decided.
class MoveJobOrderCommand : public InboundTransAction {
 public:
  MoveJobOrderCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};
