// status/ReservationSyncInboundTransaction.h: the reservation exchange (132) that a schedd
// of protocol 132 or lower starts after the central manager's prompt (131): its list in,
// the answer list out, then its acknowledgement (not interpreted). Only the reservations
// whose schedd host is the sending schedd are taken.
#pragma once

#include "net/InboundTransAction.h"

class ReservationSyncInboundTransaction : public InboundTransAction {
 public:
  static constexpr int CODE = 132;
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};
