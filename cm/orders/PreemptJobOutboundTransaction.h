// orders/PreemptJobOutboundTransaction.h: the preempt order (95) to a step's schedd: the
// step id, the preempting step's id (empty for a user preemption) and the preempt method;
// the schedd answers 1.
#pragma once

#include <cstdint>
#include <functional>

#include "core/string.h"
#include "net/OutboundTransAction.h"

class PreemptJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int CODE = 95;

  PreemptJobOutboundTransaction(const string& step_id, const string& preemptor_id, int32_t method,
                                const string& schedd_name);
  // Writes the record, ends it and reads the acknowledgement: status 1 only for an ack of 1.
  // An answer other than 1 is the schedd's refusal: logged, the refusal hook called once,
  // and the order is not tried again.
  void do_command() override;
  // 0 after a refusal, else 1 (a failed delivery is tried again).
  int reInit(int) override { return _refused ? 0 : 1; }
  // Called with the schedd's answer when it refuses the order.
  void onRefusal(std::function<void(int)> hook) { _on_refusal = std::move(hook); }
  bool refused() const { return _refused; }

  const string& step_id() const { return _step_id; }
  const string& preemptor_id() const { return _preemptor_id; }
  int32_t method() const { return _method; }

 private:
  string _step_id;
  string _preemptor_id;
  int32_t _method;
  string _schedd_name;   // for the messages
  std::function<void(int)> _on_refusal;
  bool _refused = false;
};
