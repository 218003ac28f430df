// orders/ModifyJobOutboundTransaction.h: the modify order (35) to the schedd of a step: the
// modify request record alone, routed by its own routing (route word major 3, minor 2); no
// answer is read. The order owns the record.
#pragma once

#include "net/OutboundTransAction.h"

class Context;

class ModifyJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 35;

  // Takes a reference on the request record, released with the order.
  explicit ModifyJobOutboundTransaction(Context* request);
  ~ModifyJobOutboundTransaction() override;
  void do_command() override;

 private:
  Context* _request;
};
