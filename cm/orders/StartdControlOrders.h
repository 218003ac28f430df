// orders/StartdControlOrders.h: the central manager's orders to a startd about the startd
// itself: resume (46), after a drain, suspend or flush has ended, and flush (47): the startd
// vacates its steps and takes no new one until it is resumed. Both are an empty record with
// no answer.
#pragma once

#include "net/OutboundTransAction.h"

class ResumeCommand : public OutboundTransAction {
 public:
  static constexpr int CODE = 46;
  ResumeCommand() : OutboundTransAction(CODE, VT_STREAM_SOCKET) {}
  void do_command() override;
};

class FlushCommand : public OutboundTransAction {
 public:
  static constexpr int CODE = 47;
  FlushCommand() : OutboundTransAction(CODE, VT_STREAM_SOCKET) {}
  void do_command() override;
};
