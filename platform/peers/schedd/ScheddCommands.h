// The schedd's transactions: the command table of the inbound ones and SubmitJob (240), the
// submission of a job by a command of this host (docs/wire.md).
#pragma once

#include "net/InboundTransAction.h"

class CommandTable;

namespace ScheddCommands {
// Writes the schedd's entries into the table.
void fill(CommandTable& table);
}  // namespace ScheddCommands

// 240: the job, the job command file's name and text, the monitor program and argument,
// the cluster list and option. The owner is the uid the kernel names for the connection.
// Answered with the result, the schedd's host, the job number, the step count and a message.
class SubmitJobCommand : public InboundTransAction {
 public:
  // Longest message an answer carries.
  static constexpr size_t MAX_MESSAGE = 4096;

  SubmitJobCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

 private:
  int answer(int32_t result, int32_t number, int32_t steps, const std::string& message);
};
