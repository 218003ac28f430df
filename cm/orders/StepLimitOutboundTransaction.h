// orders/StepLimitOutboundTransaction.h: the step-limit order (90) to the startd of a step's
// machine: the step has passed its hard or soft wall clock limit.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/OutboundTransAction.h"

class cmStep;

class StepLimitOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 90;
  enum : int32_t { HARD_WALL_CLOCK = 2, SOFT_WALL_CLOCK = 3 };

  StepLimitOutboundTransaction(const string& step_id, int32_t limit_type, const string& machine);
  void do_command() override;

  // Queues the order for the step's hard or soft limit to the startd of its first machine,
  // logged under who. The caller holds the step's lock. Answers the queue's result.
  static int sendFor(const char* who, cmStep* step, bool soft);

  const string& stepId() const { return _step_id; }
  int32_t limitType() const { return _limit_type; }
  // "Hard Wall Clock" for the hard limit, else "Soft Wall Clock".
  const char* limitName() const {
    return _limit_type == HARD_WALL_CLOCK ? "Hard Wall Clock" : "Soft Wall Clock";
  }

 private:
  string _step_id;
  int32_t _limit_type;
  string _machine;   // for messages
};
