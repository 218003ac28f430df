// fairshare/FairShareOrderOutbound.h: FairShareOrderOutboundTransaction (155 out), a fair
// share order of the central manager to a contributing schedd, queued on the schedd
// machine's outbound queue. Record: the order code (int: FairShare::ORDER_RESET 0,
// ORDER_RESTORE 1); for RESTORE also the table's name (string) and the table in its routed
// form. The schedd answers one int (0: done); the rest of its record is skipped. A RESTORE
// the schedd acknowledges with 0 is merged into the central manager's table as that
// schedd's contributions; any other answer leaves the table as it is.
#pragma once

#include <cstdint>
#include <memory>

#include "net/OutboundTransAction.h"

class FairShareHashtable;
class cmMachine;

class FairShareOrderOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 155;

  // Holds a reference on the schedd machine and takes the table (the restored table for
  // RESTORE; null for RESET), deleted with the transaction.
  FairShareOrderOutboundTransaction(int32_t order, FairShareHashtable* table, cmMachine* schedd);
  ~FairShareOrderOutboundTransaction() override;

  void do_command() override;

  int32_t order() const { return _order; }
  FairShareHashtable* table() const { return _table.get(); }
  // The schedd's answer; -1 until one was read.
  int32_t ack() const { return _ack; }

 private:
  int32_t _order;
  std::unique_ptr<FairShareHashtable> _table;
  cmMachine* _schedd;
  int32_t _ack = -1;
};
