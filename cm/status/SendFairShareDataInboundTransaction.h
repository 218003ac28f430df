// status/SendFairShareDataInboundTransaction.h: sendFairShareData (153), a schedd's whole
// fair share table. Record: the table's name (string), then the table in its routed form
// (FairShareHashtable::routeFastPath). Answer: one int, the fair share interval when fair
// share is on, 0 when it is off (the table is read and dropped), -1 when the name or the
// table cannot be read (nothing is merged); then the end of the record. An accepted table
// is merged into the central manager's table after the answer, as the contributions of the
// sending machine's schedd.
#pragma once

#include <cstdint>
#include <memory>

#include "core/string.h"
#include "net/InboundTransAction.h"

class FairShareHashtable;

class SendFairShareDataInboundTransaction : public InboundTransAction {
 public:
  static constexpr int32_t CODE = 153;
  // The answer when the record cannot be read.
  static constexpr int32_t RECEIVE_FAILED = -1;

  SendFairShareDataInboundTransaction(VtStream& stream, Machine* machine);
  ~SendFairShareDataInboundTransaction() override;

  void do_command() override;

  // What a schedd's table is answered with now, and what the ScheddInfo (19) answer
  // carries: FAIR_SHARE_INTERVAL while fair share is on (the central manager's table
  // made), else 0.
  static int32_t acknowledgement();

  // The sending schedd's machine name, the table name it sent and the table as read (the
  // transaction's own, deleted with it; null before it is read).
  string schedd_name;
  string table_name;
  std::unique_ptr<FairShareHashtable> table;
  // The answer written (or to be written).
  int32_t ack = 0;
};
