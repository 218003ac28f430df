// The startd's side of a checkpoint (docs/wire.md, "Checkpoints"): the schedd's order for a
// running step (258 "CkptStep"), which becomes the checkpoint order (94) to the master of
// this machine, and the master's reports (93), which go on to the central manager and to
// the schedd that ordered the step.
#pragma once

#include "model/CkptOrder.h"
#include "model/CkptUpdateData.h"
#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

class CommandTable;

namespace StartdCkpt {
enum : int { CKPT_STEP = 258, CKPT_ORDER = 94, CKPT_UPDATE = 93 };
// Writes the entries of 258 and 93 into the table.
void fill(CommandTable& table);
}  // namespace StartdCkpt

// 258: a CkptStepOrder from the schedd that ordered the step (its machine's credential).
// Answered with CkptStepOrder's answer: ORDERED once the order to the master is queued.
class CkptStepCommand : public InboundTransAction {
 public:
  CkptStepCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 93 from the master of this machine: a checkpoint report, passed on; no answer.
class StartdCkptUpdateCommand : public CkptUpdateInboundTransaction {
 public:
  StartdCkptUpdateCommand(VtStream& s, Machine* m) : CkptUpdateInboundTransaction(s, m) {}
  void do_command() override;
  void set_thread_control() override;
};

// 94 to the master of this machine: the order's QuindleCkptParms; no answer. An order the
// queue gives up is reported as one that cannot be carried out (93, event 4), so that the
// schedd's request does not wait for it.
class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptOrderOutboundTransaction(const QuindleCkptParms& parms)
      : OutboundTransAction(StartdCkpt::CKPT_ORDER, VT_STREAM_SOCKET), _parms(parms) {}
  void do_command() override;
  void set_thread_control() override;
  void dequeued() override;

 private:
  QuindleCkptParms _parms;
  bool _sent = false;
  bool _told = false;
};
