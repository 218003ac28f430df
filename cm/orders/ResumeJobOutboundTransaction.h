// orders/ResumeJobOutboundTransaction.h: the resume order (96) to the schedd of a
// preempted step: the step id alone. The schedd answers 1.
#pragma once

#include "core/string.h"
#include "net/OutboundTransAction.h"

class ResumeJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 96;
  // Route-word versions 3/2.
  ResumeJobOutboundTransaction(const string& step_id, const string& schedd_name);
  void do_command() override;
  const string& stepId() const { return _step_id; }

 private:
  string _step_id;
  string _schedd_name;   // for messages
};
