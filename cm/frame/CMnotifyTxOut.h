// The start notice (transaction 67) that the central manager queues to the master of its
// own host: an empty record after the transaction header.
#pragma once

#include "net/OutboundTransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
 public:
  static constexpr int CODE = 67;

  CMnotifyTxOut() : OutboundTransAction(CODE, VT_STREAM_SOCKET) {}
  void do_command() override;
  // Runs without the run-control token.
  void set_thread_control() override;
};
