// The schedd's fair share transactions with the central manager (docs/wire.md, "The
// schedd's fair share table"): 153, its whole table to the central manager, and 155, the
// central manager's RESET or RESTORE of it.
#pragma once

#include <cstdint>
#include <memory>

#include "net/InboundTransAction.h"
#include "net/OutboundTransAction.h"

class FairShareHashtable;

// 153: the table name, then the schedd's table in its routed form; the central manager
// answers one int: its FAIR_SHARE_INTERVAL (taken), 0 (fair share off there: dropped) or -1
// (it could not read the table).
class SendFairShareDataOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int SEND_FAIR_SHARE_DATA = 153;

  SendFairShareDataOutboundTransaction()
      : OutboundTransAction(SEND_FAIR_SHARE_DATA, VT_STREAM_SOCKET) {}
  void do_command() override;
  void set_thread_control() override;
  // No longer under way: the schedd may send the next.
  void dequeued() override;

 private:
  bool _told = false;
};

// 155: from the central manager of the configuration only: the order (int: 0 RESET, 1
// RESTORE), for RESTORE the table name and the table in its routed form. RESET empties the
// schedd's table, RESTORE replaces it by the table read; either is saved, and answered 0.
// Answered -1, nothing changed: another peer (logged, nothing more is read), an order that
// cannot be read, another order code.
class FairShareOrderInboundCommand : public InboundTransAction {
 public:
  static constexpr int FAIR_SHARE_ORDER = 155;

  FairShareOrderInboundCommand(VtStream& s, Machine* m) : InboundTransAction(s, m) {}
  void do_command() override;
  void set_thread_control() override;

  // Reads the order after the header: 1 with the order and, for RESTORE, the table read; 0
  // for a record that cannot be read or another order code (why in why; table null).
  static int readOrder(VtStream& s, int32_t& order, std::unique_ptr<FairShareHashtable>& table,
                       const char*& why);
};
