// orders/RemoveDuplicateRemoteJobOutboundTransaction.h: the order (148) to a schedd to
// cancel a job it holds twice from another cluster. Record: the job id; the schedd answers
// one int, and only 1 counts as delivered. At most ATTEMPT_LIMIT attempts follow the first.
#pragma once

#include <cstdint>

#include "core/string.h"
#include "cm/orders/ScheddAckOutboundTransaction.h"

class cmMachine;

class RemoveDuplicateRemoteJobOutboundTransaction : public ScheddAckOutboundTransaction {
 public:
  static constexpr int CODE = 148;
  static constexpr int ATTEMPT_LIMIT = 5;

  // Holds a reference on the schedd machine.
  RemoveDuplicateRemoteJobOutboundTransaction(cmMachine* schedd, const string& job_id);

  void do_command() override;
  int reInit(int attempt) override;

  const string& jobId() const { return _job_id; }
  int attempts() const { return _attempts; }

 protected:
  bool routeOrder(VtStream& s) override { return s.route(_job_id); }

 private:
  string _job_id;
  int32_t _attempts = 0;
};
