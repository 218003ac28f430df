// status/StepLimitInboundTransaction.h: the step-limit report (90) of a startd whose step
// reached its hard or soft wall clock limit. Answered 1 when the report is taken (a known,
// running step whose startd is the peer), else 0; a taken report sends the matching
// step-limit order back to the step's startd.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/InboundTransAction.h"

class cmStep;
class cmMachine;

class StepLimitInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  // The peer may not send this code: the report is read and answered 0.
  void refuse() { _refused = true; }

  // Limit type 2 is the hard limit; every other value the soft one.
  static bool isHard(int32_t type) { return type == 2; }
  // Whether the report is taken: the step is running and the peer is its startd. Logs a
  // refusal. The caller holds the step's lock.
  static bool acceptable(cmStep* step, cmMachine* peer);

 private:
  bool _refused = false;
  int32_t _limit_type = 0;
  string _step_id;
  string _limit_name;
};
