// orders/VerifyJobsOutboundTransaction.h: the order (50) to a startd to verify the jobs it
// runs: an empty record, no answer.
#pragma once

#include "net/OutboundTransAction.h"

class VerifyJobsOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 50;
  VerifyJobsOutboundTransaction() : OutboundTransAction(CODE, VT_STREAM_SOCKET) {}
  void do_command() override;
};
