// orders/PreemptJobOutboundTransaction.h: the preempt order (95) to a step's schedd: the
// step id, the preempting step's id (empty for a user preemption) and the preempt method;
// the schedd answers 1.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "net/OutboundTransAction.h"

class PreemptJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 95;

  PreemptJobOutboundTransaction(const string& step_id, const string& preemptor_id, int32_t method,
                                const string& schedd_name);
  // Writes the record, ends it and reads the acknowledgement: status 1 only for an ack of 1.
  void do_command() override;

  const string& step_id() const { return _step_id; }
  const string& preemptor_id() const { return _preemptor_id; }
  int32_t method() const { return _method; }

 private:
  string _step_id;
  string _preemptor_id;
  int32_t _method;
  string _schedd_name;   // for the messages
};
