// The schedd's side of a checkpoint (docs/wire.md, "Checkpoints"): a command's request (257
// "CkptRequest": the step's owner or an administrator, as the connection proves them), the
// order to the startd of the step's first machine (258 "CkptStep"), and that startd's
// reports of the checkpoint (93, passed on from its master). A waiting request is answered
// with the outcome; after a successful checkpoint the step is removed (type 1) or put on
// user hold at the central manager (40, origin 2) and vacated (type 2).
#pragma once

#include <cstdint>
#include <string>

#include "model/CkptUpdateData.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"
#include "peers/startd/CkptStepOrder.h"

class CommandTable;

namespace ScheddCkpt {
enum : int { CKPT_REQUEST = 257, CKPT_STEP = CkptStepOrder::CODE, CKPT_UPDATE = 93, HOLD = 40 };
// Writes the entries of 257 and 93 into the table.
void fill(CommandTable& table);
}  // namespace ScheddCkpt

// 257: a CkptRequestRecord. Answered with the result, the checkpoint result and a text: at
// once for a refusal, once the startd has the order without wait, else once the checkpoint
// has ended (at most CkptRequestRecord::WAIT_S seconds). A request that does not read gets
// no answer.
class CkptRequestCommand : public InboundTransAction {
 public:
  CkptRequestCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 93 from the startd of a step's machine: the checkpoint report (CkptUpdateData). Taken
// only from the machine the step's checkpoint was ordered from; no answer.
class ScheddCkptUpdateCommand : public CkptUpdateInboundTransaction {
 public:
  ScheddCkptUpdateCommand(VtStream& s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 258 to the startd of the step's first machine; its answer goes to the waiting request.
class CkptStepOutboundTransaction : public OutboundTransAction {
 public:
  CkptStepOutboundTransaction(const CkptStepOrder& order, std::string machine, uint64_t serial);
  void do_command() override;
  void set_thread_control() override;
  void dequeued() override;

 private:
  CkptStepOrder _order;
  std::string _machine;
  uint64_t _serial;
  bool _told = false;
  int32_t _answer = CkptStepOrder::CANNOT_ORDER;
  std::string _why;
  bool _answered = false;
};

// 40 to the central manager: a user hold (origin 2, a daemon's) of one step; the central
// manager answers one int (0 taken), which is logged.
class CkptHoldOutboundTransaction : public OutboundTransAction {
 public:
  CkptHoldOutboundTransaction(std::string step_id, std::string requester);
  void do_command() override;
  void set_thread_control() override;

 private:
  std::string _step_id;
  std::string _requester;
};
